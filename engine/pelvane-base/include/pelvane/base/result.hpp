#pragma once
// A value or an error, for functions that can fail. Errors are plain values of the
// component's own error type; nothing throws across a component.

#include <cassert>
#include <utility>
#include <variant>

namespace pelvane {

template <class E>
struct Failure {
  E error;
};

// Wraps an error so that it converts into any Result<T, E>.
template <class E>
Failure<std::decay_t<E>> fail(E&& error) {
  return Failure<std::decay_t<E>>{std::forward<E>(error)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(T value) : m_state(std::in_place_index<0>, std::move(value)) {}
  template <class U>
  Result(Failure<U> failure) : m_state(std::in_place_index<1>, E(std::move(failure.error))) {}

  bool ok() const { return m_state.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(m_state); }
  const T& value() const& { assert(ok()); return std::get<0>(m_state); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(m_state)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!ok()); return std::get<1>(m_state); }
  const E& error() const& { assert(!ok()); return std::get<1>(m_state); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(m_state)); }

 private:
  std::variant<T, E> m_state;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class U>
  Result(Failure<U> failure) : m_error(E(std::move(failure.error))), m_failed(true) {}

  bool ok() const { return !m_failed; }
  explicit operator bool() const { return ok(); }

  const E& error() const& { assert(!ok()); return m_error; }
  E& error() & { assert(!ok()); return m_error; }
  E&& error() && { assert(!ok()); return std::move(m_error); }

 private:
  E m_error{};
  bool m_failed = false;
};

}  // namespace pelvane

#pragma once
// One value handed from any thread to one waiting task: the first send wins, closing wakes the
// waiter empty, and a waiter that gave up (deadline) closes it so that a late send is refused
// and the sender knows nobody took the value.

#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include "pelvane/transport/signal.hpp"

namespace pelvane::ffi {

template <class T>
class OneShot {
 public:
  // False when a value was given already or the channel is closed (the value is dropped).
  bool send(T value) {
    {
      std::lock_guard guard(m_lock);
      if (m_value || m_closed) return false;
      m_value.emplace(std::move(value));
    }
    m_signal.notify_all();
    return true;
  }
  // The sending end is gone without an answer, or the waiter went away.
  void close() {
    {
      std::lock_guard guard(m_lock);
      m_closed = true;
    }
    m_signal.notify_all();
  }
  bool closed() const {
    std::lock_guard guard(m_lock);
    return m_closed;
  }
  // The value; none when the channel closed unanswered or the deadline passed. Either way the
  // channel is closed afterwards.
  asio::awaitable<std::optional<T>> receive(std::optional<transport::SteadyTime> deadline) {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
      auto ticket = m_signal.subscribe(executor);
      {
        std::lock_guard guard(m_lock);
        if (m_value || m_closed) co_return take_locked();
      }
      if (!co_await ticket.wait(deadline)) {
        std::lock_guard guard(m_lock);
        co_return take_locked();  // a value that came with the deadline still counts
      }
    }
  }

 private:
  std::optional<T> take_locked() {
    std::optional<T> out = std::move(m_value);
    m_value.reset();
    m_closed = true;
    return out;
  }
  mutable std::mutex m_lock;
  std::optional<T> m_value;
  bool m_closed = false;
  transport::BroadcastSignal m_signal;
};

}  // namespace pelvane::ffi

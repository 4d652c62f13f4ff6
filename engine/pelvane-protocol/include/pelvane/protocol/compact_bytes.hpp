#pragma once
// A byte string that keeps up to 16 bytes inside itself. The file ids of resume lists use it:
// a peer's 1 MiB frame may carry 50,000 of them, and a heap block each would cost more than
// the bytes themselves. Longer values (which validation refuses) live on the heap. It reads
// like Bytes: contiguous, comparable, convertible from and to Bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>

#include "pelvane/base/bytes.hpp"

namespace pelvane::protocol {

class CompactBytes {
 public:
  using value_type = std::uint8_t;
  using size_type = std::size_t;
  using iterator = std::uint8_t*;
  using const_iterator = const std::uint8_t*;

  CompactBytes() = default;
  CompactBytes(const Bytes& bytes) { assign(bytes.data(), bytes.data() + bytes.size()); }
  CompactBytes(std::initializer_list<std::uint8_t> bytes) { assign(bytes.begin(), bytes.end()); }
  template <std::forward_iterator It>
  CompactBytes(It first, It last) {
    assign(first, last);
  }
  CompactBytes(const CompactBytes& other) { assign(other.begin(), other.end()); }
  CompactBytes(CompactBytes&& other) noexcept : m_size(other.m_size) {
    std::memcpy(&m_store, &other.m_store, sizeof m_store);
    other.m_size = 0;
  }
  CompactBytes& operator=(const CompactBytes& other) {
    if (this != &other) assign(other.begin(), other.end());
    return *this;
  }
  CompactBytes& operator=(CompactBytes&& other) noexcept {
    if (this != &other) {
      release();
      m_size = other.m_size;
      std::memcpy(&m_store, &other.m_store, sizeof m_store);
      other.m_size = 0;
    }
    return *this;
  }
  ~CompactBytes() { release(); }

  template <std::forward_iterator It>
  void assign(It first, It last) {
    const auto size = static_cast<std::size_t>(std::distance(first, last));
    release();
    std::uint8_t* out = m_store.inline_bytes;
    if (size > kInline) {
      out = new std::uint8_t[size];
      m_store.heap = out;
    }
    std::copy(first, last, out);
    m_size = static_cast<std::uint32_t>(size);
  }
  void clear() { release(); }

  std::size_t size() const { return m_size; }
  bool empty() const { return m_size == 0; }
  const std::uint8_t* data() const { return m_size > kInline ? m_store.heap : m_store.inline_bytes; }
  std::uint8_t* data() { return m_size > kInline ? m_store.heap : m_store.inline_bytes; }
  const_iterator begin() const { return data(); }
  const_iterator end() const { return data() + m_size; }
  iterator begin() { return data(); }
  iterator end() { return data() + m_size; }
  std::uint8_t operator[](std::size_t i) const { return data()[i]; }
  std::uint8_t& operator[](std::size_t i) { return data()[i]; }

  operator Bytes() const { return Bytes(begin(), end()); }

  friend bool operator==(const CompactBytes& a, const CompactBytes& b) {
    return a.m_size == b.m_size && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  static constexpr std::size_t kInline = 16;

  void release() {
    if (m_size > kInline) delete[] m_store.heap;
    m_size = 0;
  }

  union Store {
    std::uint8_t inline_bytes[kInline];
    std::uint8_t* heap;
  } m_store{};
  std::uint32_t m_size = 0;
};

static_assert(sizeof(CompactBytes) == sizeof(Bytes), "as small as the vector it replaces");

}  // namespace pelvane::protocol

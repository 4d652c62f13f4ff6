#pragma once
// Protocol Buffers wire primitives: varints, keys, UTF-8 checks and a bounds-unchecked writer
// used after the exact output size has been computed.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace pelvane::protocol::detail {

enum class WireType : std::uint8_t {
  varint = 0,
  fixed64 = 1,
  length_delimited = 2,
  start_group = 3,
  end_group = 4,
  fixed32 = 5,
};

std::string_view wire_type_name(WireType type);

inline std::size_t varint_size(std::uint64_t value) {
  std::size_t size = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++size;
  }
  return size;
}

inline std::size_t key_size(std::uint32_t number) {
  return varint_size(static_cast<std::uint64_t>(number) << 3);
}

// Reads a varint of at most 10 bytes that fits 64 bits; false when truncated or malformed.
inline bool read_varint(const std::uint8_t*& pos, const std::uint8_t* end, std::uint64_t& out) {
  std::uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos == end) return false;
    std::uint8_t byte = *pos++;
    if (i == 9 && byte > 1) return false;  // overflows 64 bits or runs past 10 bytes
    value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) {
      out = value;
      return true;
    }
  }
  return false;
}

class Writer {
 public:
  explicit Writer(std::uint8_t* out) : m_pos(out) {}

  void varint(std::uint64_t value) {
    while (value >= 0x80) {
      *m_pos++ = static_cast<std::uint8_t>(value | 0x80);
      value >>= 7;
    }
    *m_pos++ = static_cast<std::uint8_t>(value);
  }
  void key(std::uint32_t number, WireType type) {
    varint((static_cast<std::uint64_t>(number) << 3) | static_cast<std::uint64_t>(type));
  }
  void raw(const void* data, std::size_t size) {
    if (size == 0) return;
    std::memcpy(m_pos, data, size);
    m_pos += size;
  }
  std::uint8_t* position() const { return m_pos; }

 private:
  std::uint8_t* m_pos;
};

}  // namespace pelvane::protocol::detail

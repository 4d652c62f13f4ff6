/*
 * Turns bridge values into bytes and back. A Writer appends to one malloc'd block that grows on
 * demand and is finally handed out by release(). A Reader walks forward through its bytes and
 * latches the first failure, after which takes yield nothing, so callers may check once after
 * several steps. Record functions for both directions are generated from one field list, which
 * keeps their field order equal.
 */
#include "pelvane/ffi/bridge/codec.hpp"

#include <cstdlib>
#include <new>

#include "pelvane/base/utf8.hpp"

namespace pelvane::ffi::bridge {

Writer::Writer(std::size_t reserve) { reserve_for(reserve); }

// The source is left with a null block, so its destructor frees nothing and it can be written to
// again.
Writer::Writer(Writer&& other) noexcept
    : m_data(other.m_data), m_size(other.m_size), m_capacity(other.m_capacity) {
  other.m_data = nullptr;
  other.m_size = other.m_capacity = 0;
}

Writer& Writer::operator=(Writer&& other) noexcept {
  // Without this test a self-move would free the block and then keep pointing at it.
  if (this != &other) {
    std::free(m_data);
    m_data = other.m_data;
    m_size = other.m_size;
    m_capacity = other.m_capacity;
    other.m_data = nullptr;
    other.m_size = other.m_capacity = 0;
  }
  return *this;
}

Writer::~Writer() { std::free(m_data); }

void Writer::put(const void* data, std::size_t length) {
  // An untouched Writer has a null block, and memcpy must not be given null even for zero bytes.
  if (length == 0) return;
  reserve_for(length);
  std::memcpy(m_data + m_size, data, length);
  m_size += length;
}

// Doubles from at least 64 until the free part suffices: with 60 of 64 bytes used and 100 more
// needed, 128 leaves 68, so the result is 256.
void Writer::grow(std::size_t more) {
  std::size_t capacity = m_capacity < 64 ? 64 : m_capacity * 2;
  while (capacity - m_size < more) capacity *= 2;
  // Kept in a separate variable because a failed realloc leaves the old block valid; the Writer
  // still owns it when bad_alloc is thrown.
  auto* data = static_cast<std::uint8_t*>(std::realloc(m_data, capacity));
  if (data == nullptr) throw std::bad_alloc();
  m_data = data;
  m_capacity = capacity;
}

// The caller owns the block from here and must release it with free, as it comes from malloc or
// realloc.
OwnedBytes Writer::release() {
  OwnedBytes out{m_data, m_size};
  if (out.data == nullptr) {
    // An empty message still needs an address the finaliser can free.
    out.data = static_cast<std::uint8_t*>(std::malloc(1));
    if (out.data == nullptr) throw std::bad_alloc();
  }
  m_data = nullptr;
  m_size = m_capacity = 0;
  return out;
}

// Returns a pointer into the reader's own bytes, not a copy. On failure the position stays where
// it was.
const std::uint8_t* Reader::take(std::size_t length) {
  if (m_failed) return nullptr;
  if (length > remaining()) {
    fail("data ended before the value was complete: " + std::to_string(length) + " bytes needed at offset " +
         std::to_string(m_position) + ", " + std::to_string(remaining()) + " left");
    return nullptr;
  }
  const std::uint8_t* p = m_data + m_position;
  m_position += length;
  return p;
}

std::size_t Reader::take_length(std::size_t min_item_size) {
  const std::size_t at = m_position;
  const auto length = take_fixed<std::int32_t>();
  if (m_failed) return 0;
  // Checked before the cast, which would turn a negative length into a huge count.
  if (length < 0) {
    fail(std::string(kCapacityOverflow));
    return 0;
  }
  const auto count = static_cast<std::size_t>(length);
  // Dividing avoids the overflow a multiplication could have. With 10 bytes left and items of at
  // least 4, a count of 3 exceeds 2 and is refused before anything is allocated for it.
  if (min_item_size != 0 && count > remaining() / min_item_size) {
    fail("data ended before the value was complete: length " + std::to_string(count) + " at offset " +
         std::to_string(at) + " needs at least " + std::to_string(count * min_item_size) + " bytes, " +
         std::to_string(remaining()) + " left");
    return 0;
  }
  return count;
}

void Reader::fail(std::string message) {
  // Later failures are mostly consequences of the first, so its message is kept.
  if (m_failed) return;
  m_failed = true;
  m_failure = std::move(message);
}

std::string invalid_variant_text(std::string_view enum_name, std::int32_t position) {
  return "internal error: entered unreachable code: Invalid variant for " + std::string(enum_name) + ": " +
         std::to_string(position);
}

std::string end_check_text(std::int64_t written, std::size_t read) {
  return "argument bytes written and read differ: written " + std::to_string(written) + ", read " +
         std::to_string(read);
}

void read_value(Reader& r, std::string& v) {
  const std::size_t length = r.take_length(1);
  const std::uint8_t* p = r.take(length);
  // Covers a failed length as well: take_length then gives 0, and take on a failed reader gives
  // null. The target keeps its old value.
  if (p == nullptr) return;
  if (const std::size_t bad = utf8_error_offset(ByteView(p, length)); bad != length) {
    r.fail("text is not valid UTF-8: invalid sequence at byte " + std::to_string(bad) + " of " +
           std::to_string(length));
    return;
  }
  v.assign(reinterpret_cast<const char*>(p), length);
}

void read_value(Reader& r, std::vector<std::uint8_t>& v) {
  const std::size_t length = r.take_length(1);
  const std::uint8_t* p = r.take(length);
  if (p == nullptr) return;
  v.assign(p, p + length);
}

#define PELVANE_BRIDGE_WRITE_FIELD(kind, name) write_value(w, v.name);
// Returning after a failed field leaves the record partly filled, so callers must check failed()
// before using it.
#define PELVANE_BRIDGE_READ_FIELD(kind, name) \
  read_value(r, v.name);                      \
  if (r.failed()) return;
#define PELVANE_BRIDGE_WRITE_RECORD(Name, fields) \
  void write_value(Writer& w, const Name& v) { fields }
#define PELVANE_BRIDGE_READ_RECORD(Name, fields) \
  void read_value(Reader& r, Name& v) { fields }
// Reordering or adding a field in this list changes the byte layout in both directions.
PELVANE_BRIDGE_RECORDS(PELVANE_BRIDGE_WRITE_RECORD, PELVANE_BRIDGE_WRITE_FIELD)
PELVANE_BRIDGE_RECORDS(PELVANE_BRIDGE_READ_RECORD, PELVANE_BRIDGE_READ_FIELD)

}  // namespace pelvane::ffi::bridge

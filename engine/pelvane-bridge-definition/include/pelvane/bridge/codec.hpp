#pragma once
// The bridge's value codec: untagged, host byte order, no alignment. Texts, byte lists and
// lists carry a signed 32-bit length or count, optionals a presence byte, enumerations their
// 32-bit position, records their fields in declaration order.
//
// Writer owns a malloc'd buffer so that a finished message can be handed to the UI runtime and
// freed by the release entry point. Reader never throws: its first failure sticks, every later
// read yields zero values, and the caller checks failed() once at the end.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pelvane/ffi/bridge/records.hpp"

namespace pelvane::ffi::bridge {

// Bytes handed over by a Writer: free them with std::free.
struct OwnedBytes {
  std::uint8_t* data = nullptr;
  std::size_t length = 0;
};

class Writer {
 public:
  Writer() = default;
  explicit Writer(std::size_t reserve);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  Writer(Writer&& other) noexcept;
  Writer& operator=(Writer&& other) noexcept;
  ~Writer();

  void put(const void* data, std::size_t length);
  template <class T>
  void put_fixed(T value) {
    static_assert(std::is_trivially_copyable_v<T>);
    reserve_for(sizeof(T));
    std::memcpy(m_data + m_size, &value, sizeof(T));
    m_size += sizeof(T);
  }
  void put_length(std::size_t length) { put_fixed(static_cast<std::int32_t>(length)); }

  const std::uint8_t* data() const { return m_data; }
  std::size_t size() const { return m_size; }
  // Hands the bytes over; the writer is empty afterwards.
  OwnedBytes release();

 private:
  void reserve_for(std::size_t more) {
    if (m_capacity - m_size < more) grow(more);
  }
  void grow(std::size_t more);  // throws std::bad_alloc when memory runs out

  std::uint8_t* m_data = nullptr;
  std::size_t m_size = 0;
  std::size_t m_capacity = 0;
};

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t readable) : m_data(data), m_size(readable) {}

  bool failed() const { return m_failed; }
  const std::string& failure() const { return m_failure; }
  std::size_t position() const { return m_position; }
  std::size_t remaining() const { return m_size - m_position; }

  // The next `length` bytes, or nullptr after recording the data-ended failure.
  const std::uint8_t* take(std::size_t length);
  template <class T>
  T take_fixed() {
    T value{};
    if (const std::uint8_t* p = take(sizeof(T))) std::memcpy(&value, p, sizeof(T));
    return value;
  }
  // A signed 32-bit length or count of items that take at least `min_item_size` bytes each.
  // Negative: "capacity overflow". More than the remaining bytes can hold: data ended, before
  // anything is reserved for it.
  std::size_t take_length(std::size_t min_item_size);
  // Keeps the first failure only.
  void fail(std::string message);

 private:
  const std::uint8_t* m_data;
  std::size_t m_size;
  std::size_t m_position = 0;
  bool m_failed = false;
  std::string m_failure;
};

// Failure texts.
inline constexpr std::string_view kCapacityOverflow = "capacity overflow";
std::string invalid_variant_text(std::string_view enum_name, std::int32_t position);
std::string end_check_text(std::int64_t written, std::size_t read);

// Smallest encoding of each kind, used to bound counts before reserving.
constexpr std::size_t min_wire_size(std::type_identity<bool>) { return 1; }
constexpr std::size_t min_wire_size(std::type_identity<std::uint8_t>) { return 1; }
constexpr std::size_t min_wire_size(std::type_identity<std::uint16_t>) { return 2; }
constexpr std::size_t min_wire_size(std::type_identity<std::int32_t>) { return 4; }
constexpr std::size_t min_wire_size(std::type_identity<std::uint32_t>) { return 4; }
constexpr std::size_t min_wire_size(std::type_identity<std::uint64_t>) { return 8; }
constexpr std::size_t min_wire_size(std::type_identity<std::string>) { return 4; }
template <class T>
constexpr std::size_t min_wire_size(std::type_identity<std::vector<T>>) { return 4; }
template <class T>
constexpr std::size_t min_wire_size(std::type_identity<std::optional<T>>) { return 1; }
template <BridgeEnum E>
constexpr std::size_t min_wire_size(std::type_identity<E>) { return 4; }

#define PELVANE_BRIDGE_MIN_FIELD(kind, name) +min_wire_size(std::type_identity<kind>{})
#define PELVANE_BRIDGE_MIN_RECORD(Name, fields) \
  constexpr std::size_t min_wire_size(std::type_identity<Name>) { return 0 fields; }
PELVANE_BRIDGE_RECORDS(PELVANE_BRIDGE_MIN_RECORD, PELVANE_BRIDGE_MIN_FIELD)
#undef PELVANE_BRIDGE_MIN_RECORD
#undef PELVANE_BRIDGE_MIN_FIELD

// Writers.
inline void write_value(Writer& w, bool v) { w.put_fixed<std::uint8_t>(v ? 1 : 0); }
inline void write_value(Writer& w, std::uint8_t v) { w.put_fixed(v); }
inline void write_value(Writer& w, std::uint16_t v) { w.put_fixed(v); }
inline void write_value(Writer& w, std::int32_t v) { w.put_fixed(v); }
inline void write_value(Writer& w, std::uint32_t v) { w.put_fixed(v); }
inline void write_value(Writer& w, std::uint64_t v) { w.put_fixed(v); }
inline void write_value(Writer& w, std::string_view v) {
  w.put_length(v.size());
  w.put(v.data(), v.size());
}
inline void write_value(Writer& w, const std::string& v) { write_value(w, std::string_view(v)); }
inline void write_value(Writer& w, const char* v) { write_value(w, std::string_view(v)); }
inline void write_value(Writer& w, const std::vector<std::uint8_t>& v) {
  w.put_length(v.size());
  w.put(v.data(), v.size());
}
template <BridgeEnum E>
void write_value(Writer& w, E v) {
  w.put_fixed(static_cast<std::int32_t>(v));
}

#define PELVANE_BRIDGE_RECORD_IO_DECL(Name, fields) \
  void write_value(Writer& w, const Name& v);       \
  void read_value(Reader& r, Name& v);
#define PELVANE_BRIDGE_IGNORE_FIELD(kind, name)
PELVANE_BRIDGE_RECORDS(PELVANE_BRIDGE_RECORD_IO_DECL, PELVANE_BRIDGE_IGNORE_FIELD)
#undef PELVANE_BRIDGE_IGNORE_FIELD
#undef PELVANE_BRIDGE_RECORD_IO_DECL

template <class T>
void write_value(Writer& w, const std::vector<T>& v) {
  w.put_length(v.size());
  for (const T& item : v) write_value(w, item);
}
template <class T>
void write_value(Writer& w, const std::optional<T>& v) {
  write_value(w, v.has_value());
  if (v) write_value(w, *v);
}

// Readers.
inline void read_value(Reader& r, bool& v) { v = r.take_fixed<std::uint8_t>() != 0; }
inline void read_value(Reader& r, std::uint8_t& v) { v = r.take_fixed<std::uint8_t>(); }
inline void read_value(Reader& r, std::uint16_t& v) { v = r.take_fixed<std::uint16_t>(); }
inline void read_value(Reader& r, std::int32_t& v) { v = r.take_fixed<std::int32_t>(); }
inline void read_value(Reader& r, std::uint32_t& v) { v = r.take_fixed<std::uint32_t>(); }
inline void read_value(Reader& r, std::uint64_t& v) { v = r.take_fixed<std::uint64_t>(); }
void read_value(Reader& r, std::string& v);                // UTF-8 checked
void read_value(Reader& r, std::vector<std::uint8_t>& v);  // byte list, unchecked
template <BridgeEnum E>
void read_value(Reader& r, E& v) {
  const auto position = r.take_fixed<std::int32_t>();
  if (r.failed()) return;
  if (static_cast<std::uint32_t>(position) >= static_cast<std::uint32_t>(EnumInfo<E>::count)) {
    r.fail(invalid_variant_text(EnumInfo<E>::name, position));
    return;
  }
  v = static_cast<E>(position);
}
template <class T>
void read_value(Reader& r, std::vector<T>& v) {
  const std::size_t count = r.take_length(min_wire_size(std::type_identity<T>{}));
  v.clear();
  if (r.failed()) return;
  v.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    read_value(r, v.emplace_back());
    if (r.failed()) return;
  }
}
template <class T>
void read_value(Reader& r, std::optional<T>& v) {
  v.reset();
  if (r.take_fixed<std::uint8_t>() == 0 || r.failed()) return;
  read_value(r, v.emplace());
}

template <class T>
T read(Reader& r) {
  T value{};
  read_value(r, value);
  return value;
}

// Encodes one value on its own (tests, benchmarks, the UI side).
template <class T>
std::vector<std::uint8_t> encode(const T& value) {
  Writer w;
  write_value(w, value);
  return std::vector<std::uint8_t>(w.data(), w.data() + w.size());
}

// Decodes exactly one value from `data`, or the failure text.
template <class T>
std::optional<T> decode(const std::vector<std::uint8_t>& data, std::string* failure = nullptr) {
  Reader r(data.data(), data.size());
  T value = read<T>(r);
  if (!r.failed() && r.position() != data.size()) r.fail(end_check_text(static_cast<std::int64_t>(data.size()), r.position()));
  if (r.failed()) {
    if (failure) *failure = r.failure();
    return std::nullopt;
  }
  return value;
}

}  // namespace pelvane::ffi::bridge

#pragma once
// The bridge's value codec, used by both sides: untagged, host byte order, no alignment. Texts,
// byte lists and lists carry a signed 32-bit length or count, optionals a presence byte,
// enumerations their 32-bit position, records their fields in declaration order.
//
// Values are written to any ByteWriter. Writer owns a malloc'd buffer so that a finished message
// can be handed to the UI runtime and freed by the release entry point; the UI writes its
// arguments straight into a buffer the engine allocated.
//
// A reader never throws: its first failure sticks, every later read yields zero values, and the
// caller checks failed() once at the end. The two sides read the same bytes into the same
// values but word their failures in their own terms, and only the UI holds booleans to 0 and 1:
// Reader reads as the engine does, UiReader as the UI does.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pelvane/base/utf8.hpp"
#include "pelvane/bridge/records.hpp"

namespace pelvane::ffi::bridge {

// Bytes handed over by a Writer: free them with std::free.
struct OwnedBytes {
  std::uint8_t* data = nullptr;
  std::size_t length = 0;
};

// Where values are written: put appends bytes, put_fixed one trivially copyable value.
template <class W>
concept ByteWriter = requires(W& w, const void* data, std::size_t length) {
  w.put(data, length);
  w.put_fixed(std::int32_t{});
};

class Writer {
 public:
  Writer() = default;
  explicit Writer(std::size_t reserve) { reserve_for(reserve); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  Writer(Writer&& other) noexcept : m_data(other.m_data), m_size(other.m_size), m_capacity(other.m_capacity) {
    other.m_data = nullptr;
    other.m_size = other.m_capacity = 0;
  }
  Writer& operator=(Writer&& other) noexcept {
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
  ~Writer() { std::free(m_data); }

  void put(const void* data, std::size_t length) {
    if (length == 0) return;
    reserve_for(length);
    std::memcpy(m_data + m_size, data, length);
    m_size += length;
  }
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
  OwnedBytes release() {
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

 private:
  void reserve_for(std::size_t more) {
    if (m_capacity - m_size < more) grow(more);
  }
  // Throws std::bad_alloc when memory runs out.
  void grow(std::size_t more) {
    std::size_t capacity = m_capacity < 64 ? 64 : m_capacity * 2;
    while (capacity - m_size < more) capacity *= 2;
    auto* data = static_cast<std::uint8_t*>(std::realloc(m_data, capacity));
    if (data == nullptr) throw std::bad_alloc();
    m_data = data;
    m_capacity = capacity;
  }

  std::uint8_t* m_data = nullptr;
  std::size_t m_size = 0;
  std::size_t m_capacity = 0;
};

// The engine's failure texts.
inline constexpr std::string_view kCapacityOverflow = "capacity overflow";
inline std::string invalid_variant_text(std::string_view enum_name, std::int32_t position) {
  return "internal error: entered unreachable code: Invalid variant for " + std::string(enum_name) + ": " +
         std::to_string(position);
}
inline std::string end_check_text(std::int64_t written, std::size_t read) {
  return "argument bytes written and read differ: written " + std::to_string(written) + ", read " +
         std::to_string(read);
}

// How the engine reads the UI's arguments: any byte but 0 is true (and present); a failure goes
// back to the UI as the internal failure of the call, in these words.
struct EngineReading {
  static constexpr bool exact_booleans = false;
  static std::string data_ended(std::size_t needed, std::size_t at, std::size_t left) {
    return "data ended before the value was complete: " + std::to_string(needed) + " bytes needed at offset " +
           std::to_string(at) + ", " + std::to_string(left) + " left";
  }
  static std::string negative_length(std::int32_t, std::size_t) { return std::string(kCapacityOverflow); }
  static std::string length_past_end(std::size_t count, std::size_t at, std::size_t min_item_size, std::size_t left) {
    return "data ended before the value was complete: length " + std::to_string(count) + " at offset " +
           std::to_string(at) + " needs at least " + std::to_string(count * min_item_size) + " bytes, " +
           std::to_string(left) + " left";
  }
  static std::string invalid_variant(std::string_view enum_name, std::int32_t position) {
    return invalid_variant_text(enum_name, position);
  }
  static std::string invalid_text(std::size_t bad, std::size_t length) {
    return "text is not valid UTF-8: invalid sequence at byte " + std::to_string(bad) + " of " +
           std::to_string(length);
  }
  static std::string bytes_left(std::size_t size, std::size_t read) {
    return end_check_text(static_cast<std::int64_t>(size), read);
  }
};

// How the UI reads the engine's answers and stream items: a boolean or presence byte other than
// 0 and 1 fails.
struct UiReading {
  static constexpr bool exact_booleans = true;
  static std::string data_ended(std::size_t needed, std::size_t at, std::size_t left) {
    return "data ended: " + std::to_string(needed) + " bytes needed at offset " + std::to_string(at) + ", " +
           std::to_string(left) + " left";
  }
  static std::string negative_length(std::int32_t length, std::size_t at) {
    return "negative length " + std::to_string(length) + " at offset " + std::to_string(at);
  }
  static std::string length_past_end(std::size_t count, std::size_t at, std::size_t, std::size_t) {
    return "length " + std::to_string(count) + " at offset " + std::to_string(at) + " runs past the end";
  }
  static std::string invalid_boolean(std::uint8_t byte) {
    return "boolean byte " + std::to_string(byte) + " is neither 0 nor 1";
  }
  static std::string invalid_variant(std::string_view enum_name, std::int32_t position) {
    return "unknown " + std::string(enum_name) + " position " + std::to_string(position);
  }
  static std::string invalid_text(std::size_t, std::size_t) { return "text is not valid UTF-8"; }
  static std::string bytes_left(std::size_t size, std::size_t read) {
    return std::to_string(size - read) + " bytes left after the value";
  }
};

template <class Reading>
class BasicReader {
 public:
  BasicReader(const std::uint8_t* data, std::size_t readable) : m_data(data), m_size(readable) {}

  bool failed() const { return m_failed; }
  const std::string& failure() const { return m_failure; }
  std::size_t position() const { return m_position; }
  std::size_t remaining() const { return m_size - m_position; }

  // The next `length` bytes, or nullptr after recording the data-ended failure.
  const std::uint8_t* take(std::size_t length) {
    if (m_failed) return nullptr;
    if (length > remaining()) {
      fail(Reading::data_ended(length, m_position, remaining()));
      return nullptr;
    }
    const std::uint8_t* p = m_data + m_position;
    m_position += length;
    return p;
  }
  template <class T>
  T take_fixed() {
    T value{};
    if (const std::uint8_t* p = take(sizeof(T))) std::memcpy(&value, p, sizeof(T));
    return value;
  }
  // A signed 32-bit length or count of items that take at least `min_item_size` bytes each.
  // Negative, or more than the remaining bytes can hold: failed, before anything is reserved.
  std::size_t take_length(std::size_t min_item_size) {
    const std::size_t at = m_position;
    const auto length = take_fixed<std::int32_t>();
    if (m_failed) return 0;
    if (length < 0) {
      fail(Reading::negative_length(length, at));
      return 0;
    }
    const auto count = static_cast<std::size_t>(length);
    if (min_item_size != 0 && count > remaining() / min_item_size) {
      fail(Reading::length_past_end(count, at, min_item_size, remaining()));
      return 0;
    }
    return count;
  }
  // Keeps the first failure only.
  void fail(std::string message) {
    if (m_failed) return;
    m_failed = true;
    m_failure = std::move(message);
  }

 private:
  const std::uint8_t* m_data;
  std::size_t m_size;
  std::size_t m_position = 0;
  bool m_failed = false;
  std::string m_failure;
};

using Reader = BasicReader<EngineReading>;
using UiReader = BasicReader<UiReading>;

// The numbers that travel as they are held, in host byte order.
template <class T>
concept FixedKind = std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> ||
                    std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::uint32_t> ||
                    std::is_same_v<T, std::uint64_t>;

// Smallest encoding of each kind, used to bound counts before reserving.
constexpr std::size_t min_wire_size(std::type_identity<bool>) { return 1; }
template <FixedKind T>
constexpr std::size_t min_wire_size(std::type_identity<T>) { return sizeof(T); }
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

// Every writer and reader is declared before any is defined, so that each finds the others
// whatever namespace its writer comes from.
template <ByteWriter W>
void write_value(W& w, bool v);
template <ByteWriter W, FixedKind T>
void write_value(W& w, T v);
template <ByteWriter W>
void write_value(W& w, std::string_view v);
template <ByteWriter W>
void write_value(W& w, const std::string& v);
template <ByteWriter W>
void write_value(W& w, const char* v);
template <ByteWriter W>
void write_value(W& w, const std::vector<std::uint8_t>& v);
template <ByteWriter W, BridgeEnum E>
void write_value(W& w, E v);
template <ByteWriter W, class T>
void write_value(W& w, const std::vector<T>& v);
template <ByteWriter W, class T>
void write_value(W& w, const std::optional<T>& v);

template <class Reading>
void read_value(BasicReader<Reading>& r, bool& v);
template <class Reading, FixedKind T>
void read_value(BasicReader<Reading>& r, T& v);
template <class Reading>
void read_value(BasicReader<Reading>& r, std::string& v);  // UTF-8 checked
template <class Reading>
void read_value(BasicReader<Reading>& r, std::vector<std::uint8_t>& v);  // byte list, unchecked
template <class Reading, BridgeEnum E>
void read_value(BasicReader<Reading>& r, E& v);
template <class Reading, class T>
void read_value(BasicReader<Reading>& r, std::vector<T>& v);
template <class Reading, class T>
void read_value(BasicReader<Reading>& r, std::optional<T>& v);

#define PELVANE_BRIDGE_RECORD_IO_DECL(Name, fields) \
  template <ByteWriter W>                           \
  void write_value(W& w, const Name& v);            \
  template <class Reading>                          \
  void read_value(BasicReader<Reading>& r, Name& v);
#define PELVANE_BRIDGE_IGNORE_FIELD(kind, name)
PELVANE_BRIDGE_RECORDS(PELVANE_BRIDGE_RECORD_IO_DECL, PELVANE_BRIDGE_IGNORE_FIELD)
#undef PELVANE_BRIDGE_IGNORE_FIELD
#undef PELVANE_BRIDGE_RECORD_IO_DECL

// Writers.
template <ByteWriter W>
void write_value(W& w, bool v) {
  w.put_fixed(static_cast<std::uint8_t>(v ? 1 : 0));
}
template <ByteWriter W, FixedKind T>
void write_value(W& w, T v) {
  w.put_fixed(v);
}
template <ByteWriter W>
void write_value(W& w, std::string_view v) {
  w.put_fixed(static_cast<std::int32_t>(v.size()));
  w.put(v.data(), v.size());
}
template <ByteWriter W>
void write_value(W& w, const std::string& v) {
  write_value(w, std::string_view(v));
}
template <ByteWriter W>
void write_value(W& w, const char* v) {
  write_value(w, std::string_view(v));
}
template <ByteWriter W>
void write_value(W& w, const std::vector<std::uint8_t>& v) {
  w.put_fixed(static_cast<std::int32_t>(v.size()));
  w.put(v.data(), v.size());
}
template <ByteWriter W, BridgeEnum E>
void write_value(W& w, E v) {
  w.put_fixed(static_cast<std::int32_t>(v));
}
template <ByteWriter W, class T>
void write_value(W& w, const std::vector<T>& v) {
  w.put_fixed(static_cast<std::int32_t>(v.size()));
  for (const T& item : v) write_value(w, item);
}
template <ByteWriter W, class T>
void write_value(W& w, const std::optional<T>& v) {
  write_value(w, v.has_value());
  if (v) write_value(w, *v);
}

// Readers.
template <class Reading>
void read_value(BasicReader<Reading>& r, bool& v) {
  const auto byte = r.template take_fixed<std::uint8_t>();
  if constexpr (Reading::exact_booleans) {
    if (byte > 1) r.fail(Reading::invalid_boolean(byte));
    v = byte == 1;
  } else {
    v = byte != 0;
  }
}
template <class Reading, FixedKind T>
void read_value(BasicReader<Reading>& r, T& v) {
  v = r.template take_fixed<T>();
}
template <class Reading>
void read_value(BasicReader<Reading>& r, std::string& v) {
  const std::size_t length = r.take_length(1);
  const std::uint8_t* p = r.take(length);
  if (p == nullptr) return;
  if (const std::size_t bad = utf8_error_offset(ByteView(p, length)); bad != length) {
    r.fail(Reading::invalid_text(bad, length));
    return;
  }
  v.assign(reinterpret_cast<const char*>(p), length);
}
template <class Reading>
void read_value(BasicReader<Reading>& r, std::vector<std::uint8_t>& v) {
  const std::size_t length = r.take_length(1);
  const std::uint8_t* p = r.take(length);
  if (p == nullptr) return;
  v.assign(p, p + length);
}
template <class Reading, BridgeEnum E>
void read_value(BasicReader<Reading>& r, E& v) {
  const auto position = r.template take_fixed<std::int32_t>();
  if (r.failed()) return;
  if (static_cast<std::uint32_t>(position) >= static_cast<std::uint32_t>(EnumInfo<E>::count)) {
    r.fail(Reading::invalid_variant(EnumInfo<E>::name, position));
    return;
  }
  v = static_cast<E>(position);
}
template <class Reading, class T>
void read_value(BasicReader<Reading>& r, std::vector<T>& v) {
  const std::size_t count = r.take_length(min_wire_size(std::type_identity<T>{}));
  v.clear();
  if (r.failed()) return;
  v.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    read_value(r, v.emplace_back());
    if (r.failed()) return;
  }
}
template <class Reading, class T>
void read_value(BasicReader<Reading>& r, std::optional<T>& v) {
  v.reset();
  bool present = false;
  read_value(r, present);
  if (!present || r.failed()) return;
  read_value(r, v.emplace());
}

#define PELVANE_BRIDGE_WRITE_FIELD(kind, name) write_value(w, v.name);
#define PELVANE_BRIDGE_READ_FIELD(kind, name) \
  read_value(r, v.name);                      \
  if (r.failed()) return;
#define PELVANE_BRIDGE_WRITE_RECORD(Name, fields) \
  template <ByteWriter W>                         \
  void write_value(W& w, const Name& v) {         \
    fields                                        \
  }
#define PELVANE_BRIDGE_READ_RECORD(Name, fields)        \
  template <class Reading>                              \
  void read_value(BasicReader<Reading>& r, Name& v) {   \
    fields                                              \
  }
PELVANE_BRIDGE_RECORDS(PELVANE_BRIDGE_WRITE_RECORD, PELVANE_BRIDGE_WRITE_FIELD)
PELVANE_BRIDGE_RECORDS(PELVANE_BRIDGE_READ_RECORD, PELVANE_BRIDGE_READ_FIELD)
#undef PELVANE_BRIDGE_READ_RECORD
#undef PELVANE_BRIDGE_WRITE_RECORD
#undef PELVANE_BRIDGE_READ_FIELD
#undef PELVANE_BRIDGE_WRITE_FIELD

template <class T, class Reading>
T read(BasicReader<Reading>& r) {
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

// Decodes exactly one value from the bytes, or the failure text; the engine's reading unless
// another is named.
template <class T, class Reading = EngineReading>
std::optional<T> decode(const std::uint8_t* data, std::size_t size, std::string* failure = nullptr) {
  BasicReader<Reading> r(data, size);
  T value = read<T>(r);
  if (!r.failed() && r.position() != size) r.fail(Reading::bytes_left(size, r.position()));
  if (r.failed()) {
    if (failure) *failure = r.failure();
    return std::nullopt;
  }
  return value;
}
template <class T, class Reading = EngineReading>
std::optional<T> decode(const std::vector<std::uint8_t>& data, std::string* failure = nullptr) {
  return decode<T, Reading>(data.data(), data.size(), failure);
}

}  // namespace pelvane::ffi::bridge

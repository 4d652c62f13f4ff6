/*
 * Turns the definition's three macro lists into enums, structs, a text with its hash, and
 * declarations of the per-record codecs. Overloads of writeValue and readValue recurse through
 * lists, optionals and records down to fixed-size numbers, copied in this machine's byte order.
 * WireReader remembers a failure, so decodeExactly can read a whole value and look for an error
 * once at the end. Writing and reading must visit the parts of a value in the same order, because
 * the bytes carry no field names or type marks.
 */
#pragma once
// The UI's side of the bridge records: declared, encoded and decoded from the one bridge
// definition that the engine expands too, so the two sides cannot drift apart silently; the
// content hash of this side is taken over the same definition text.
//
// Arguments are written straight into an engine-allocated buffer (ArgumentWriter); answers are
// read strictly (WireReader): a length past the end, invalid UTF-8, an unknown enumeration
// position or bytes left over fail the whole value.

#include "pelvane/ffi/bridge/definition.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace pelvane::ui::bridge::wire {

using boolean = bool;
using u8 = std::uint8_t;
using u16 = std::uint16_t;
using i32 = std::int32_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using text = std::string;
using bytes = std::vector<std::uint8_t>;
// The container kinds are aliases too, so that PELVANE_UI_FIELD can use a field's kind directly as
// its C++ type.
template <class T>
using list = std::vector<T>;
template <class T>
using opt = std::optional<T>;

// Has no general body: just the enumerations of the definition get a name and a count, and
// WireEnum tests for that count to choose the enumeration codec.
template <class E>
struct EnumInfo;

// The enumerators are numbered from 0 in the order of the definition, and that position is what
// travels. Moving a value therefore changes the wire format, and the hash with it.
#define PELVANE_UI_ENUM_VALUE(value) value,
#define PELVANE_UI_ENUM(Name, values) enum class Name : std::int32_t { values };
PELVANE_BRIDGE_ENUMS(PELVANE_UI_ENUM, PELVANE_UI_ENUM_VALUE)
#undef PELVANE_UI_ENUM
#undef PELVANE_UI_ENUM_VALUE

#define PELVANE_UI_ENUM_COUNT(value) +1
#define PELVANE_UI_ENUM_INFO(Name, values)          \
    template <>                                     \
    struct EnumInfo<Name> {                         \
        static constexpr const char* name = #Name;  \
        static constexpr std::int32_t count = 0 values; \
    };
PELVANE_BRIDGE_ENUMS(PELVANE_UI_ENUM_INFO, PELVANE_UI_ENUM_COUNT)
#undef PELVANE_UI_ENUM_INFO
#undef PELVANE_UI_ENUM_COUNT

template <class E>
concept WireEnum = requires { EnumInfo<E>::count; };

// The braces give each field an initial value, so a fresh record holds zeros, false and empty
// containers before it is read into.
#define PELVANE_UI_FIELD(kind, name) kind name{};
#define PELVANE_UI_RECORD(Name, fields) \
    struct Name {                       \
        fields                          \
    };
// The structs are defined in list order, so a record held directly as a field must come before the
// record that holds it.
PELVANE_BRIDGE_RECORDS(PELVANE_UI_RECORD, PELVANE_UI_FIELD)
#undef PELVANE_UI_RECORD
#undef PELVANE_UI_FIELD

#define PELVANE_UI_TEXT_VALUE(value) " " #value
#define PELVANE_UI_TEXT_ENUM(Name, values) "enum " #Name " {" values " }\n"
#define PELVANE_UI_TEXT_FIELD(kind, name) " " #kind " " #name ";"
#define PELVANE_UI_TEXT_RECORD(Name, fields) "record " #Name " {" fields " }\n"
#define PELVANE_UI_TEXT_FUNCTION(id, name, args, result) "function " #id " " #name " " #args " -> " #result "\n"
inline constexpr char kDefinitionText[] = PELVANE_BRIDGE_ENUMS(PELVANE_UI_TEXT_ENUM, PELVANE_UI_TEXT_VALUE)
    PELVANE_BRIDGE_RECORDS(PELVANE_UI_TEXT_RECORD, PELVANE_UI_TEXT_FIELD)
        PELVANE_BRIDGE_FUNCTIONS(PELVANE_UI_TEXT_FUNCTION);
#undef PELVANE_UI_TEXT_VALUE
#undef PELVANE_UI_TEXT_ENUM
#undef PELVANE_UI_TEXT_FIELD
#undef PELVANE_UI_TEXT_RECORD
#undef PELVANE_UI_TEXT_FUNCTION

// 32-bit FNV-1a of the definition text as a signed value: the built-in content hash.
constexpr std::int32_t definitionHash() {
    std::uint32_t hash = 2166136261u;
    // The array ends with a zero byte that is not part of the text; i + 1 leaves it out of the
    // hash. The unsigned multiplication wraps modulo 2^32, as the hash needs.
    for (std::size_t i = 0; i + 1 < sizeof(kDefinitionText); ++i) {
        hash ^= static_cast<unsigned char>(kDefinitionText[i]);
        hash *= 16777619u;
    }
    // The bits are kept and just read as signed: 0xFFFFFFFF becomes -1, so a negative hash is
    // normal.
    return static_cast<std::int32_t>(hash);
}
inline constexpr std::int32_t kContentHash = definitionHash();

// ---- writing ----

using AllocFn = std::uint8_t* (*)(std::int32_t);
using ResizeFn = std::uint8_t* (*)(std::uint8_t*, std::int32_t, std::int32_t);

// Writes into a buffer from `alloc`, 8 bytes at first, grown through `resize` to twice its
// size or to what is needed. release() hands the buffer over.
class ArgumentWriter {
public:
    ArgumentWriter(AllocFn alloc, ResizeFn resize);
    // The buffer is held as a plain pointer, so a copy would leave two writers growing the same
    // memory.
    ArgumentWriter(const ArgumentWriter&) = delete;
    ArgumentWriter& operator=(const ArgumentWriter&) = delete;

    void put(const void* data, std::size_t length);
    template <class T>
    void putFixed(T value) {
        // The object's bytes are copied as they lie in memory, which rules out types such as
        // std::string that keep their content elsewhere.
        static_assert(std::is_trivially_copyable_v<T>);
        put(&value, sizeof value);
    }
    bool failed() const { return m_failed; }  // memory ran out, or more than 2 GiB
    std::uint8_t* data() const { return m_data; }
    std::int32_t capacity() const { return m_capacity; }
    std::int32_t size() const { return m_size; }

private:
    AllocFn m_alloc;
    ResizeFn m_resize;
    std::uint8_t* m_data = nullptr;
    // Bytes allocated; m_size below counts the bytes written. Both are signed 32-bit because the
    // engine's allocation functions take that type.
    std::int32_t m_capacity = 0;
    std::int32_t m_size = 0;
    bool m_failed = false;
};

// A boolean is one byte, 0 or 1, whatever the size of bool; the reader refuses other values.
inline void writeValue(ArgumentWriter& w, bool v) { w.putFixed<std::uint8_t>(v ? 1 : 0); }
inline void writeValue(ArgumentWriter& w, std::uint8_t v) { w.putFixed(v); }
inline void writeValue(ArgumentWriter& w, std::uint16_t v) { w.putFixed(v); }
inline void writeValue(ArgumentWriter& w, std::int32_t v) { w.putFixed(v); }
inline void writeValue(ArgumentWriter& w, std::uint32_t v) { w.putFixed(v); }
inline void writeValue(ArgumentWriter& w, std::uint64_t v) { w.putFixed(v); }
void writeValue(ArgumentWriter& w, const std::string& v);
template <WireEnum E>
void writeValue(ArgumentWriter& w, E v) {
    w.putFixed(static_cast<std::int32_t>(v));
}
template <class T>
void writeValue(ArgumentWriter& w, const std::vector<T>& v);
template <class T>
void writeValue(ArgumentWriter& w, const std::optional<T>& v);

// ---- reading ----

class WireReader {
public:
    // The bytes are borrowed, not copied, and must outlive the reader.
    WireReader(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
    bool failed() const { return m_failed; }
    const std::string& failure() const { return m_failure; }
    std::size_t position() const { return m_position; }
    // Relies on the position staying at or below the size; past it the unsigned subtraction would
    // wrap to a huge number.
    std::size_t remaining() const { return m_size - m_position; }
    const std::uint8_t* take(std::size_t length);
    template <class T>
    T takeFixed() {
        T v{};
        // Copied rather than read through a cast pointer, because values are packed without
        // padding: a number after a boolean starts at an odd offset. If take() gives null, the
        // zero value is returned.
        if (const std::uint8_t* p = take(sizeof(T))) std::memcpy(&v, p, sizeof(T));
        return v;
    }
    std::size_t takeLength(std::size_t minItemSize);
    void fail(std::string message);

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_position = 0;
    bool m_failed = false;
    std::string m_failure;
};

inline void readValue(WireReader& r, bool& v) {
    const auto b = r.takeFixed<std::uint8_t>();
    // A read that failed gives 0 and passes this test, so the text of the first failure is not
    // replaced.
    if (b > 1) r.fail("boolean byte " + std::to_string(b) + " is neither 0 nor 1");
    v = b == 1;
}
inline void readValue(WireReader& r, std::uint8_t& v) { v = r.takeFixed<std::uint8_t>(); }
inline void readValue(WireReader& r, std::uint16_t& v) { v = r.takeFixed<std::uint16_t>(); }
inline void readValue(WireReader& r, std::int32_t& v) { v = r.takeFixed<std::int32_t>(); }
inline void readValue(WireReader& r, std::uint32_t& v) { v = r.takeFixed<std::uint32_t>(); }
inline void readValue(WireReader& r, std::uint64_t& v) { v = r.takeFixed<std::uint64_t>(); }
void readValue(WireReader& r, std::string& v);
template <WireEnum E>
void readValue(WireReader& r, E& v) {
    const auto position = r.takeFixed<std::int32_t>();
    // Without this return a failed read would look like position 0 and set the first enumerator.
    if (r.failed()) return;
    // Three values allow positions 0 to 2; the cast below relies on this range.
    if (position < 0 || position >= EnumInfo<E>::count) {
        r.fail(std::string("unknown ") + EnumInfo<E>::name + " position " + std::to_string(position));
        return;
    }
    v = static_cast<E>(position);
}

#define PELVANE_UI_RECORD_IO(Name, fields)          \
    void writeValue(ArgumentWriter& w, const Name& v); \
    void readValue(WireReader& r, Name& v);
// Swallows the fields, so that the record list yields just two function declarations per record.
#define PELVANE_UI_NO_FIELD(kind, name)
PELVANE_BRIDGE_RECORDS(PELVANE_UI_RECORD_IO, PELVANE_UI_NO_FIELD)
#undef PELVANE_UI_RECORD_IO
#undef PELVANE_UI_NO_FIELD

template <class T>
void writeValue(ArgumentWriter& w, const std::vector<T>& v) {
    // The item count goes first as a 32-bit number; an empty list is therefore four zero bytes.
    w.putFixed(static_cast<std::int32_t>(v.size()));
    for (const T& item : v) writeValue(w, item);
}
template <class T>
void writeValue(ArgumentWriter& w, const std::optional<T>& v) {
    // An absent value is the single byte 0. A present u32 takes five bytes: 1, then the number.
    writeValue(w, v.has_value());
    if (v) writeValue(w, *v);
}

template <class T>
void readValue(WireReader& r, std::vector<T>& v) {
    // Every element takes at least one byte: a count past the end fails before reserving.
    const std::size_t count = r.takeLength(1);
    // Cleared before the failure test, so a bad count leaves an empty list and not the old items.
    v.clear();
    if (r.failed()) return;
    v.reserve(count);
    // Stops at the first failed element, which stays in the list half read; decodeExactly then
    // discards the whole value.
    for (std::size_t i = 0; i < count && !r.failed(); ++i) readValue(r, v.emplace_back());
}
template <class T>
void readValue(WireReader& r, std::optional<T>& v) {
    // A reused target must not keep its old value when the new one is absent.
    v.reset();
    bool present = false;
    readValue(r, present);
    if (present && !r.failed()) readValue(r, v.emplace());
}

// Decodes exactly one value from the bytes; a failure text otherwise.
template <class T>
std::optional<T> decodeExactly(const std::uint8_t* data, std::size_t size, std::string* failure) {
    WireReader r(data, size);
    T value{};
    readValue(r, value);
    // Checked just after a successful read, to keep an earlier failure's text. A boolean read from
    // two bytes fails here with one byte left over.
    if (!r.failed() && r.remaining() != 0) r.fail(std::to_string(r.remaining()) + " bytes left after the value");
    if (r.failed()) {
        if (failure) *failure = r.failure();
        return std::nullopt;
    }
    return value;
}

}  // namespace pelvane::ui::bridge::wire

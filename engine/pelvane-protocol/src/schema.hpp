#pragma once
// The schema machinery: each message has one field table (Schema<M>::fields, in ascending
// field number) from which the generic decoder, size computation and encoder are derived.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "pelvane/base/utf8.hpp"
#include "pelvane/protocol/codec.hpp"
#include "pelvane/protocol/errors.hpp"
#include "pelvane/protocol/messages.hpp"
#include "pelvane/protocol/validation.hpp"
#include "wire.hpp"

namespace pelvane::protocol::detail {

template <class M, class T>
struct Field {
  std::uint32_t number;
  std::string_view name;
  T M::*member;
};

template <class M, class T>
constexpr Field<M, T> field(std::uint32_t number, std::string_view name, T M::*member) {
  return {number, name, member};
}

// Specialised once per message with `name` and `fields`.
template <class M>
struct Schema;

template <class T>
concept Message = requires {
  Schema<T>::name;
  Schema<T>::fields;
};

// The oneof payload occupies tags 10..32; the variant index is the tag minus 9.
inline constexpr std::uint32_t kFirstPayloadTag = 10;
inline constexpr std::uint32_t kPayloadCount = std::variant_size_v<Payload> - 1;

template <class T>
inline constexpr bool is_varint_scalar =
    std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::int64_t> ||
    std::is_same_v<T, bool> || std::is_enum_v<T>;

// Length-delimited scalars: texts and byte strings.
template <class T>
inline constexpr bool is_byte_string =
    std::is_same_v<T, std::string> || std::is_same_v<T, Bytes> || std::is_same_v<T, CompactBytes>;

template <class T>
constexpr bool fields_ascending() {
  bool ok = true;
  std::uint32_t last = 0;
  std::apply([&](const auto&... f) { ((ok = ok && f.number > last, last = f.number), ...); }, Schema<T>::fields);
  return ok;
}

// ---------------------------------------------------------------------------------------
// Decoding

// A bounded decode (decode_frame) stores only what validation can look at, so that a hostile
// frame costs memory in proportion to its valid content:
//  - the payload's file list (ResumeQuery.files, ResumeMap.files) is not stored at all when
//    the wire holds more elements than the entry limit, and stops being stored after the
//    first element that breaks its own rules; unstored elements are counted;
//  - capability words, relay peers and verified ranges keep at most one element past their
//    limit;
//  - lists are reserved from a count of their records on the wire, so they never grow by
//    reallocation.
// Elements that are not stored are still decoded (into a scratch value and dropped), so every
// decoding failure, its trace and its offset are those of an unbounded decode.
struct FileListState {
  bool store = true;           // false: more elements than the entry limit
  bool stopped = false;        // an element broke its own rules; later ones are not stored
  std::uint64_t unstored = 0;  // elements decoded but not stored
};

class Decoder {
 public:
  explicit Decoder(const std::uint8_t* origin, bool bounded = false) : m_origin(origin), m_bounded(bounded) {}

  bool bounded() const { return m_bounded; }
  FileListState& file_list() { return m_file_list; }

  bool fail(const std::uint8_t* at, std::string description) {
    m_error.description = std::move(description);
    m_error.offset = static_cast<std::size_t>(at - m_origin);
    return false;
  }
  void push_trace(std::string_view message, std::string_view field) { m_error.trace.push_back({message, field}); }
  DecodeError take_error();

 private:
  const std::uint8_t* m_origin;
  bool m_bounded;
  FileListState m_file_list;
  DecodeError m_error;
};

// Cursor over one message's bytes.
struct Span {
  const std::uint8_t* pos;
  const std::uint8_t* end;
};

bool read_key(Span& in, Decoder& d, std::uint32_t& number, WireType& type);
bool read_length(Span& in, Decoder& d, Span& inner);
bool fail_wire_type(Decoder& d, const std::uint8_t* at, WireType got, WireType expected);
bool skip_field(Span& in, Decoder& d, std::uint32_t number, WireType type, const std::uint8_t* key_start, int budget);

template <Message M>
bool merge_message(M& msg, Span in, Decoder& d, int budget);

// Wire-level walking without decoding: false on malformed input (decoding then fails there).
bool scan_key(const std::uint8_t*& pos, const std::uint8_t* end, std::uint32_t& number, WireType& type);
bool scan_length(const std::uint8_t*& pos, const std::uint8_t* end, std::uint64_t& length);
bool scan_skip(const std::uint8_t*& pos, const std::uint8_t* end, std::uint32_t number, WireType type, int depth);

// Calls on_record(body) for each length-delimited record of `list_field` in `message`, in
// order, while it answers true. A malformed stretch ends the walk.
template <class F>
void walk_list_records(Span message, std::uint32_t list_field, F&& on_record) {
  const std::uint8_t* pos = message.pos;
  while (pos != message.end) {
    std::uint32_t number = 0;
    WireType type{};
    if (!scan_key(pos, message.end, number, type)) return;
    if (number == list_field && type == WireType::length_delimited) {
      std::uint64_t length = 0;
      if (!scan_length(pos, message.end, length)) return;
      if (!on_record(Span{pos, pos + length})) return;
      pos += length;
    } else if (!scan_skip(pos, message.end, number, type, kDecodeNestingLimit)) {
      return;
    }
  }
}

// The same over every record of payload member `tag` from `chain` on, up to the first record
// of another payload member: the records that merge into one payload.
template <class F>
void walk_chain_records(Span chain, std::uint32_t tag, std::uint32_t list_field, F&& on_record) {
  const std::uint8_t* pos = chain.pos;
  bool more = true;
  while (more && pos != chain.end) {
    std::uint32_t number = 0;
    WireType type{};
    if (!scan_key(pos, chain.end, number, type)) return;
    bool payload_member = number >= kFirstPayloadTag && number < kFirstPayloadTag + kPayloadCount;
    if (payload_member && number != tag) return;  // replaces the chain's payload
    if (payload_member && type == WireType::length_delimited) {
      std::uint64_t length = 0;
      if (!scan_length(pos, chain.end, length)) return;
      walk_list_records(Span{pos, pos + length}, list_field, [&](Span record) { return more = on_record(record); });
      pos += length;
    } else if (!scan_skip(pos, chain.end, number, type, kDecodeNestingLimit)) {
      return;
    }
  }
}

bool breaks_own_rules(const ResumeFile& file);
bool breaks_own_rules(const ResumeFileMap& file);

// Element caps of the lists whose count rule precedes their element rules: one element past
// the limit is enough for validation to refuse the list.
template <class T>
inline constexpr std::size_t kListCap = 0;  // no cap
template <>
inline constexpr std::size_t kListCap<std::string> = kMaxCapabilities + 1;
template <>
inline constexpr std::size_t kListCap<RelayPeerInfo> = kMaxRelayPeers + 1;
template <>
inline constexpr std::size_t kListCap<VerifiedRange> = kMaxVerifiedRanges + 1;

template <class T>
inline constexpr bool is_file_list_element = std::is_same_v<T, ResumeFile> || std::is_same_v<T, ResumeFileMap>;

// Reserves a message's nested lists before it is merged (bounded decodes only).
template <class M>
void reserve_lists(M&, Span) {}
inline void reserve_lists(ResumeFileMap& file, Span in) {
  std::uint64_t ranges = 0;
  walk_list_records(in, 3, [&](Span) { return ++ranges < kListCap<VerifiedRange>; });
  std::uint64_t wanted = std::min<std::uint64_t>(file.verified_ranges.size() + ranges, kListCap<VerifiedRange>);
  file.verified_ranges.reserve(static_cast<std::size_t>(wanted));
}

// Sets up the file list of a payload member that starts a new chain of merged records.
template <class P>
void start_payload_chain(P&, Span, std::uint32_t, Decoder& d) {
  d.file_list() = FileListState{};
}
template <class P>
  requires(std::is_same_v<P, ResumeQuery> || std::is_same_v<P, ResumeMap>)
void start_payload_chain(P& payload, Span chain, std::uint32_t tag, Decoder& d) {
  using File = typename decltype(payload.files)::value_type;
  constexpr std::uint32_t kFilesField = std::is_same_v<P, ResumeQuery> ? 5 : 3;
  d.file_list() = FileListState{};
  std::uint64_t records = 0;
  walk_chain_records(chain, tag, kFilesField, [&](Span) { return ++records <= kManifestEntryLimit; });
  if (records > kManifestEntryLimit) {
    d.file_list().store = false;
    return;
  }
  // Exactly the elements that will be stored: up to and including the first one that breaks
  // its own rules (or fails to decode). They are decoded twice; the list never reallocates.
  std::uint64_t storable = 0;
  walk_chain_records(chain, tag, kFilesField, [&](Span record) {
    ++storable;
    File probe_file;
    Decoder probe(record.pos, /*bounded=*/true);
    reserve_lists(probe_file, record);
    // The depth the element is decoded at: below the Envelope and the payload.
    if (!merge_message(probe_file, record, probe, kDecodeNestingLimit - 2)) return false;
    return !breaks_own_rules(probe_file);
  });
  payload.files.reserve(static_cast<std::size_t>(storable));
}

template <class T>
bool decode_value(T& value, Span& in, Decoder& d, WireType type, const std::uint8_t* key_start, int budget) {
  if constexpr (is_varint_scalar<T>) {
    if (type != WireType::varint) return fail_wire_type(d, key_start, type, WireType::varint);
    const std::uint8_t* start = in.pos;
    std::uint64_t raw = 0;
    if (!read_varint(in.pos, in.end, raw)) return d.fail(start, "invalid varint");
    if constexpr (std::is_same_v<T, bool>) {
      value = raw != 0;
    } else if constexpr (std::is_enum_v<T>) {
      value = static_cast<T>(static_cast<std::int32_t>(static_cast<std::uint32_t>(raw)));
    } else {
      value = static_cast<T>(raw);  // narrower numbers keep the low bits
    }
    return true;
  } else if constexpr (is_byte_string<T>) {
    if (type != WireType::length_delimited) return fail_wire_type(d, key_start, type, WireType::length_delimited);
    Span inner{};
    if (!read_length(in, d, inner)) return false;
    auto size = static_cast<std::size_t>(inner.end - inner.pos);
    if constexpr (std::is_same_v<T, std::string>) {
      if (!is_valid_utf8(ByteView(inner.pos, size))) return d.fail(inner.pos, "invalid string value: data is not UTF-8 encoded");
    }
    value.assign(inner.pos, inner.end);
    return true;
  } else if constexpr (Message<T>) {
    if (type != WireType::length_delimited) return fail_wire_type(d, key_start, type, WireType::length_delimited);
    Span inner{};
    if (!read_length(in, d, inner)) return false;
    if (budget <= 0) return d.fail(key_start, "recursion limit reached");
    if (d.bounded()) reserve_lists(value, inner);
    return merge_message(value, inner, d, budget - 1);
  } else {
    static_assert(sizeof(T) == 0, "no wire mapping for this field type");
  }
}

template <class T>
bool decode_value(std::optional<T>& value, Span& in, Decoder& d, WireType type, const std::uint8_t* key_start,
                  int budget) {
  if (!value) value.emplace();  // a repeated message occurrence merges into the present one
  return decode_value(*value, in, d, type, key_start, budget);
}

template <class T>
  requires(!std::is_same_v<T, std::uint8_t>)
bool decode_value(std::vector<T>& values, Span& in, Decoder& d, WireType type, const std::uint8_t* key_start,
                  int budget) {
  if (d.bounded()) {
    if constexpr (is_file_list_element<T>) {
      FileListState& list = d.file_list();
      if (!list.store || list.stopped) {
        ++list.unstored;
        T scratch;
        return decode_value(scratch, in, d, type, key_start, budget);
      }
      values.emplace_back();
      if (!decode_value(values.back(), in, d, type, key_start, budget)) return false;
      if (breaks_own_rules(values.back())) list.stopped = true;
      return true;
    } else if constexpr (kListCap<T> > 0) {
      if (values.size() >= kListCap<T>) {
        T scratch;
        return decode_value(scratch, in, d, type, key_start, budget);
      }
    }
  }
  values.emplace_back();
  return decode_value(values.back(), in, d, type, key_start, budget);
}

template <std::size_t I>
bool decode_payload_member(Payload& payload, Span& in, Decoder& d, WireType type, const std::uint8_t* key_start,
                           int budget) {
  // A different member replaces the one held; the same member again merges into it.
  if (payload.index() != I) {
    payload.template emplace<I>();
    if (d.bounded()) {
      start_payload_chain(std::get<I>(payload), Span{key_start, in.end},
                          kFirstPayloadTag + static_cast<std::uint32_t>(I) - 1, d);
    }
  }
  return decode_value(std::get<I>(payload), in, d, type, key_start, budget);
}

using PayloadDecoder = bool (*)(Payload&, Span&, Decoder&, WireType, const std::uint8_t*, int);

template <std::size_t... I>
constexpr std::array<PayloadDecoder, sizeof...(I)> make_payload_decoders(std::index_sequence<I...>) {
  return {&decode_payload_member<I + 1>...};
}

inline constexpr auto kPayloadDecoders = make_payload_decoders(std::make_index_sequence<kPayloadCount>{});

template <class M, class T>
constexpr bool field_matches(const Field<M, T>& f, std::uint32_t number) {
  if constexpr (std::is_same_v<T, Payload>) {
    return number >= f.number && number < f.number + kPayloadCount;
  } else {
    return number == f.number;
  }
}

template <class M, class T>
bool decode_field(M& msg, const Field<M, T>& f, std::uint32_t number, Span& in, Decoder& d, WireType type,
                  const std::uint8_t* key_start, int budget) {
  bool ok;
  if constexpr (std::is_same_v<T, Payload>) {
    ok = kPayloadDecoders[number - f.number](msg.*(f.member), in, d, type, key_start, budget);
  } else {
    ok = decode_value(msg.*(f.member), in, d, type, key_start, budget);
  }
  if (!ok) d.push_trace(Schema<M>::name, f.name);
  return ok;
}

template <Message M>
bool merge_message(M& msg, Span in, Decoder& d, int budget) {
  static_assert(fields_ascending<M>(), "field table must be in ascending field number");
  while (in.pos != in.end) {
    const std::uint8_t* key_start = in.pos;
    std::uint32_t number = 0;
    WireType type{};
    if (!read_key(in, d, number, type)) return false;
    int matched = 0;  // 0 none, 1 decoded, -1 failed
    std::apply(
        [&](const auto&... f) {
          (void)((field_matches(f, number)
                      ? (matched = decode_field(msg, f, number, in, d, type, key_start, budget) ? 1 : -1, true)
                      : false) ||
                 ...);
        },
        Schema<M>::fields);
    if (matched < 0) return false;
    if (matched == 0 && !skip_field(in, d, number, type, key_start, budget)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Sizes and encoding

template <class T>
std::uint64_t varint_value(T value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value ? 1 : 0;
  } else if constexpr (std::is_enum_v<T>) {
    // int32 enumerations sign-extend, so a negative value takes ten bytes.
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(value)));
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return static_cast<std::uint64_t>(value);
  } else {
    return static_cast<std::uint64_t>(value);
  }
}

template <Message M>
std::size_t message_size(const M& msg);

// Size of one written field (key included), whatever its value.
template <class T>
std::size_t record_size(std::uint32_t number, const T& value) {
  if constexpr (is_varint_scalar<T>) {
    return key_size(number) + varint_size(varint_value(value));
  } else if constexpr (is_byte_string<T>) {
    return key_size(number) + varint_size(value.size()) + value.size();
  } else {
    std::size_t size = message_size(value);
    return key_size(number) + varint_size(size) + size;
  }
}

template <Message M>
void write_message(Writer& w, const M& msg);

template <class T>
void write_record(Writer& w, std::uint32_t number, const T& value) {
  if constexpr (is_varint_scalar<T>) {
    w.key(number, WireType::varint);
    w.varint(varint_value(value));
  } else if constexpr (is_byte_string<T>) {
    w.key(number, WireType::length_delimited);
    w.varint(value.size());
    w.raw(value.data(), value.size());
  } else {
    w.key(number, WireType::length_delimited);
    w.varint(message_size(value));
    write_message(w, value);
  }
}

template <class T>
bool is_default(const T& value) {
  if constexpr (is_varint_scalar<T>) {
    return value == T{};
  } else {
    return value.empty();
  }
}

template <class M, class T>
std::size_t field_size(const M& msg, const Field<M, T>& f) {
  const T& value = msg.*(f.member);
  if constexpr (std::is_same_v<T, Payload>) {
    return std::visit(
        [&](const auto& member) -> std::size_t {
          if constexpr (std::is_same_v<std::decay_t<decltype(member)>, std::monostate>) {
            return 0;
          } else {
            return record_size(f.number + static_cast<std::uint32_t>(value.index()) - 1, member);
          }
        },
        value);
  } else if constexpr (is_byte_string<T> || is_varint_scalar<T>) {
    return is_default(value) ? 0 : record_size(f.number, value);
  } else if constexpr (requires { value.has_value(); }) {
    return value ? record_size(f.number, *value) : 0;
  } else {
    std::size_t size = 0;
    for (const auto& element : value) size += record_size(f.number, element);
    return size;
  }
}

template <class M, class T>
void write_field(Writer& w, const M& msg, const Field<M, T>& f) {
  const T& value = msg.*(f.member);
  if constexpr (std::is_same_v<T, Payload>) {
    std::visit(
        [&](const auto& member) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(member)>, std::monostate>) {
            write_record(w, f.number + static_cast<std::uint32_t>(value.index()) - 1, member);
          }
        },
        value);
  } else if constexpr (is_byte_string<T> || is_varint_scalar<T>) {
    if (!is_default(value)) write_record(w, f.number, value);
  } else if constexpr (requires { value.has_value(); }) {
    if (value) write_record(w, f.number, *value);
  } else {
    for (const auto& element : value) write_record(w, f.number, element);
  }
}

template <Message M>
std::size_t message_size(const M& msg) {
  return std::apply([&](const auto&... f) { return (std::size_t{0} + ... + field_size(msg, f)); }, Schema<M>::fields);
}

template <Message M>
void write_message(Writer& w, const M& msg) {
  std::apply([&](const auto&... f) { (write_field(w, msg, f), ...); }, Schema<M>::fields);
}

}  // namespace pelvane::protocol::detail

#pragma once
// The standard message codec: the byte form of a Value, of a method call and of a reply
// envelope. Values are written little-endian, typed by one leading byte; sizes take 1, 3 or 5
// bytes; numeric lists and doubles are aligned to their element size from the message start.
// Decoding is strict and bounded: an unknown type byte, a size past the end, a nesting deeper
// than kMaxDepth, invalid UTF-8, non-zero padding, a repeated map key or trailing bytes fail
// with a message naming the offset; nothing is allocated before its size is checked.

#include <pelvane/channels/value.hpp>

#include <QByteArray>

#include <cstddef>
#include <string>

namespace pelvane::channels {

inline constexpr int kMaxDepth = 64;

struct DecodeError {
    std::string message;  // e.g. "string length 40 past the end at offset 3"
    std::size_t offset = 0;
};

template <typename T>
struct Decoded {
    std::optional<T> value;  // set on success
    DecodeError error;       // set on failure
    explicit operator bool() const { return value.has_value(); }
};

QByteArray encodeValue(const Value& value);
Decoded<Value> decodeValue(const QByteArray& bytes);

struct MethodCall {
    std::string method;
    Value arguments;
};
QByteArray encodeMethodCall(const MethodCall& call);
Decoded<MethodCall> decodeMethodCall(const QByteArray& bytes);

// A reply: success with a value, or an error with a code, a message and details.
// "Not implemented" has no envelope: it is the empty reply (see messenger.hpp).
struct Envelope {
    bool success = true;
    Value value;          // success
    std::string code;     // error
    std::string message;  // error; may be empty
    Value details;        // error
};
QByteArray encodeSuccess(const Value& value);
QByteArray encodeError(const std::string& code, const std::string& message, const Value& details);
Decoded<Envelope> decodeEnvelope(const QByteArray& bytes);

}  // namespace pelvane::channels

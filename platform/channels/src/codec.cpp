/*
 * Turns Value trees, method calls and reply envelopes into bytes and back. Writer appends to one
 * growing buffer and Reader walks one buffer with a single position; both recurse through lists
 * and maps. Reader keeps the first failure, and its steps hand it upwards by returning false. The
 * public functions make a fresh Writer or Reader per message, so padding counts from the first
 * byte of the whole message, including a method name or reply kind in front. A decoder succeeds
 * only once finish has found nothing left over.
 */
#include <pelvane/channels/codec.hpp>

#include <QtEndian>

#include <bit>
#include <cstring>
#include <string>
#include <unordered_set>

namespace pelvane::channels {

namespace {

// These numbers are the wire format, so both sides must agree on them. True and false are types of
// their own and carry no further byte.
enum Tag : std::uint8_t {
    kNull = 0,
    kTrue = 1,
    kFalse = 2,
    kInt32 = 3,
    kInt64 = 4,
    // 5 (large integer as hex text) is not part of this codec and fails to decode.
    kFloat64 = 6,
    kString = 7,
    kBytes = 8,
    kInt32List = 9,
    kInt64List = 10,
    kFloat64List = 11,
    kList = 12,
    kMap = 13,
    // 14 (float32 list) is not part of this codec either.
};

// The length of out doubles as the position that align counts from, so one Writer has to build a
// message from its first byte.
class Writer {
public:
    QByteArray out;

    void byte(std::uint8_t b) { out.append(static_cast<char>(b)); }
    // Writes no padding; where a value must be aligned, the caller calls align first.
    template <typename T>
    void raw(T v) {
        T le = qToLittleEndian(v);
        out.append(reinterpret_cast<const char*>(&le), sizeof le);
    }
    // 253 is written as FD, 254 as FE FE 00 and 65536 as FF 00 00 01 00. The values 254 and 255
    // cannot stand for themselves in one byte because they announce the longer forms.
    void size(std::size_t n) {
        if (n < 254) {
            byte(static_cast<std::uint8_t>(n));
        } else if (n <= 0xffff) {
            byte(254);
            raw(static_cast<std::uint16_t>(n));
        } else {
            byte(255);
            raw(static_cast<std::uint32_t>(n));
        }
    }
    void align(std::size_t a) {
        while (static_cast<std::size_t>(out.size()) % a) byte(0);
    }
    void bytes(const void* p, std::size_t n) { out.append(static_cast<const char*>(p), static_cast<qsizetype>(n)); }

    template <typename L>
    void numeric_list(std::uint8_t tag, const L& list) {
        using E = typename L::value_type;
        // Tag, count, padding, elements, the order Reader::numeric_list expects. Two int64
        // elements give tag and count at 0 and 1, six zeros, then the elements from 8 to 23. The
        // padding is written even for an empty list.
        byte(tag);
        size(list.size());
        align(sizeof(E));
        // On such a host the elements already lie in memory in wire order, so the block is copied
        // whole.
        if constexpr (std::endian::native == std::endian::little) {
            bytes(list.data(), list.size() * sizeof(E));
        } else {
            for (E e : list) raw(e);
        }
    }

    void value(const Value& v) {
        using T = Value::Type;
        switch (v.type()) {
        case T::null: byte(kNull); break;
        case T::boolean: byte(*v.boolean() ? kTrue : kFalse); break;
        case T::int32: byte(kInt32); raw(*v.int32()); break;
        case T::int64: byte(kInt64); raw(*v.int64()); break;
        case T::float64: {
            byte(kFloat64);
            // At the start of a message the tag is at 0, seven zeros follow and the number fills
            // bytes 8 to 15.
            align(8);
            std::uint64_t bits = 0;
            double d = *v.float64();
            // Copying the bits into an integer lets raw put them in order without converting the
            // number; the sign of a zero survives.
            std::memcpy(&bits, &d, 8);
            raw(bits);
            break;
        }
        case T::string:
            byte(kString);
            // The size counts bytes, not characters: "é" in UTF-8 has size 2.
            size(v.string()->size());
            bytes(v.string()->data(), v.string()->size());
            break;
        case T::bytes:
            byte(kBytes);
            size(v.bytes()->size());
            bytes(v.bytes()->data(), v.bytes()->size());
            break;
        case T::int32_list: numeric_list(kInt32List, *v.int32List()); break;
        case T::int64_list: numeric_list(kInt64List, *v.int64List()); break;
        case T::double_list: {
            byte(kFloat64List);
            size(v.doubleList()->size());
            align(8);
            for (double d : *v.doubleList()) {
                std::uint64_t bits = 0;
                std::memcpy(&bits, &d, 8);
                raw(bits);
            }
            break;
        }
        case T::list:
            byte(kList);
            size(v.list()->size());
            for (const auto& item : *v.list()) value(item);
            break;
        case T::map:
            byte(kMap);
            size(v.asMap()->size());
            // Pairs go out in their stored order, key before item, and a key may be of any type.
            for (const auto& [key, item] : *v.asMap()) {
                value(key);
                value(item);
            }
            break;
        }
    }
};

// Works on the raw bytes, so text is checked before a string is made from it. ED A0 80 decodes to
// 0xd800, a surrogate, and F4 90 80 80 to 0x110000, past the end of Unicode.
bool valid_utf8(const unsigned char* s, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        if ((c & 0xe0) == 0xc0) {
            len = 2;
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            len = 3;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence that runs past the text is refused before its later bytes are touched.
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3f);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10ffff ||
            (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += len;
    }
    return true;
}

// Points into the caller's QByteArray without copying it, so the array must stay alive and
// unchanged while the Reader is used. Each step checks the remaining bytes before moving, which
// keeps m_pos at or below m_size; the subtractions in raw and need rely on that.
class Reader {
public:
    explicit Reader(const QByteArray& b)
        : m_data(reinterpret_cast<const unsigned char*>(b.constData())), m_size(static_cast<std::size_t>(b.size())) {}

    DecodeError error;
    bool failed = false;

    std::size_t offset() const { return m_pos; }
    bool at_end() const { return m_pos == m_size; }

    // Keeps the first failure only, so a later one cannot hide the cause. It returns false so that
    // a step can report and give up in one statement.
    bool fail(std::string message, std::size_t at) {
        if (!failed) {
            failed = true;
            error = {std::move(message) + " at offset " + std::to_string(at), at};
        }
        return false;
    }

    bool byte(std::uint8_t& b, const char* what) {
        if (m_pos >= m_size) return fail(std::string("truncated ") + what, m_pos);
        b = m_data[m_pos++];
        return true;
    }

    template <typename T>
    bool raw(T& v, const char* what) {
        if (m_size - m_pos < sizeof(T)) return fail(std::string("truncated ") + what, m_pos);
        // The position may not be aligned for T, so the bytes are copied, not read through a cast
        // pointer.
        std::memcpy(&v, m_data + m_pos, sizeof(T));
        v = qFromLittleEndian(v);
        m_pos += sizeof(T);
        return true;
    }

    // Reverses Writer::size: FE 00 01 reads as 256.
    bool size(std::size_t& n, const char* what) {
        std::uint8_t b = 0;
        if (!byte(b, what)) return false;
        if (b < 254) {
            n = b;
        } else if (b == 254) {
            std::uint16_t s = 0;
            if (!raw(s, what)) return false;
            n = s;
        } else {
            std::uint32_t s = 0;
            if (!raw(s, what)) return false;
            n = s;
        }
        return true;
    }

    // Must be called with the same width and at the same place as in Writer, or the two positions
    // drift apart.
    bool align(std::size_t a) {
        while (m_pos % a) {
            if (m_pos >= m_size) return fail("truncated padding", m_pos);
            if (m_data[m_pos] != 0) return fail("non-zero padding", m_pos);
            ++m_pos;
        }
        return true;
    }

    // `count` elements of `width` bytes must still be there before anything is allocated.
    bool need(std::size_t count, std::size_t width, const char* what, std::size_t at) {
        // Dividing what is left avoids the overflow that count * width could have. With 20 bytes
        // left and width 8, 20 / 8 is 2, so a count of 3 is refused.
        if (count > (m_size - m_pos) / width)
            return fail(std::string(what) + " of " + std::to_string(count) + " past the end", at);
        return true;
    }

    template <typename E>
    bool numeric_list(std::vector<E>& out, const char* what, std::size_t at) {
        std::size_t n = 0;
        // The order matters: padding uses up bytes, so need has to look at what is left after it.
        // A huge count is thus refused before resize.
        if (!size(n, what) || !align(sizeof(E)) || !need(n, sizeof(E), what, at)) return false;
        out.resize(n);
        // An empty vector's data() may be null, which memcpy must not be given even for zero
        // bytes.
        if (n) std::memcpy(out.data(), m_data + m_pos, n * sizeof(E));
        if constexpr (std::endian::native != std::endian::little) {
            for (auto& e : out) e = qFromLittleEndian(e);
        }
        m_pos += n * sizeof(E);
        return true;
    }

    // Reads one value with everything nested in it. depth is the number of lists and maps around
    // it. at remembers the type byte, so a bad length is reported where its value starts, while
    // truncation is reported where reading stopped.
    bool value(Value& out, int depth) {
        std::size_t at = m_pos;
        std::uint8_t tag = 0;
        if (!byte(tag, "value")) return false;
        switch (tag) {
        case kNull: out = Value(); return true;
        case kTrue: out = Value(true); return true;
        case kFalse: out = Value(false); return true;
        case kInt32: {
            std::int32_t v = 0;
            if (!raw(v, "int32")) return false;
            out = Value(v);
            return true;
        }
        case kInt64: {
            std::int64_t v = 0;
            if (!raw(v, "int64")) return false;
            out = Value(v);
            return true;
        }
        case kFloat64: {
            std::uint64_t bits = 0;
            if (!align(8) || !raw(bits, "double")) return false;
            double d;
            std::memcpy(&d, &bits, 8);
            out = Value(d);
            return true;
        }
        case kString: {
            std::size_t n = 0;
            if (!size(n, "string") || !need(n, 1, "string length", at)) return false;
            if (!valid_utf8(m_data + m_pos, n)) return fail("string is not UTF-8", at);
            out = Value(std::string(reinterpret_cast<const char*>(m_data + m_pos), n));
            m_pos += n;
            return true;
        }
        case kBytes: {
            std::size_t n = 0;
            if (!size(n, "byte list") || !need(n, 1, "byte list length", at)) return false;
            out = Value(Bytes(m_data + m_pos, m_data + m_pos + n));
            m_pos += n;
            return true;
        }
        case kInt32List: {
            Int32List l;
            if (!numeric_list(l, "int32 list", at)) return false;
            out = Value(std::move(l));
            return true;
        }
        case kInt64List: {
            Int64List l;
            if (!numeric_list(l, "int64 list", at)) return false;
            out = Value(std::move(l));
            return true;
        }
        case kFloat64List: {
            // Read as integers so that any byte swap happens before the bits become doubles.
            std::vector<std::uint64_t> bits;
            if (!numeric_list(bits, "double list", at)) return false;
            DoubleList l(bits.size());
            if (!bits.empty()) std::memcpy(l.data(), bits.data(), bits.size() * 8);
            out = Value(std::move(l));
            return true;
        }
        case kList: {
            // The outermost value has depth 0, so 64 nested containers pass and the 65th, at depth
            // 64, is refused. This also bounds the recursion; a plain value at depth 64 is still
            // read.
            if (depth >= kMaxDepth) return fail("nesting deeper than " + std::to_string(kMaxDepth), at);
            std::size_t n = 0;
            // Every element takes at least one byte.
            if (!size(n, "list") || !need(n, 1, "list", at)) return false;
            // The slots are made before the items are read; need has just limited n to the number
            // of bytes left.
            List l(n);
            for (auto& item : l) {
                if (!value(item, depth + 1)) return false;
            }
            out = Value(std::move(l));
            return true;
        }
        case kMap: {
            if (depth >= kMaxDepth) return fail("nesting deeper than " + std::to_string(kMaxDepth), at);
            std::size_t n = 0;
            // An entry takes at least one byte for its key and one for its item, hence the width
            // of 2.
            if (!size(n, "map") || !need(n, 2, "map", at)) return false;
            Map m;
            m.reserve(n);
            // Text keys are checked through a set; the rare other keys against each other.
            std::unordered_set<std::string> text_keys;
            // Positions in m of the keys that are not strings.
            std::vector<std::size_t> other_keys;
            for (std::size_t i = 0; i < n; ++i) {
                // Saved before reading, so that a repeat is reported at the second key and not
                // after its item.
                std::size_t key_at = m_pos;
                Value key, item;
                if (!value(key, depth + 1) || !value(item, depth + 1)) return false;
                if (const auto* s = key.string()) {
                    if (!text_keys.insert(*s).second) return fail("repeated map key", key_at);
                } else {
                    for (std::size_t k : other_keys) {
                        // Equality includes the type, so int32 1 and int64 1 are two different
                        // keys.
                        if (m[k].first == key) return fail("repeated map key", key_at);
                    }
                    // m.size() is the index the pair gets from the emplace_back below, so this has
                    // to come first.
                    other_keys.push_back(m.size());
                }
                m.emplace_back(std::move(key), std::move(item));
            }
            out = Value(std::move(m));
            return true;
        }
        // The numbers 5 and 14 end up here, like every other number without a case.
        default: return fail("unknown type " + std::to_string(tag), at);
        }
    }

private:
    const unsigned char* m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
};

// Leaves value unset, which makes the result test as false, and carries over the Reader's error.
template <typename T>
Decoded<T> failure(const Reader& r) {
    Decoded<T> d;
    d.error = r.error;
    return d;
}

// Call it after the last expected value. It reports leftover bytes unless something has already
// failed.
bool finish(Reader& r) {
    if (!r.failed && !r.at_end()) r.fail("trailing bytes", r.offset());
    return !r.failed;
}

}  // namespace

QByteArray encodeValue(const Value& value) {
    Writer w;
    w.value(value);
    // out is a member, not a local variable, so without std::move it would be copied.
    return std::move(w.out);
}

Decoded<Value> decodeValue(const QByteArray& bytes) {
    Reader r(bytes);
    Value v;
    // finish runs only when the value was read, and both failures leave through the same path.
    if (!r.value(v, 0) || !finish(r)) return failure<Value>(r);
    return {std::move(v), {}};
}

QByteArray encodeMethodCall(const MethodCall& call) {
    Writer w;
    // Name and arguments follow each other without a header, and the name shifts the padding of
    // the arguments. After "ab", 4 bytes long when encoded, a double has its type at 4, three
    // zeros and its bits at 8. Arguments encoded on their own could therefore not simply be
    // appended.
    w.value(Value(call.method));
    w.value(call.arguments);
    return std::move(w.out);
}

Decoded<MethodCall> decodeMethodCall(const QByteArray& bytes) {
    Reader r(bytes);
    Value method, arguments;
    if (!r.value(method, 0)) return failure<MethodCall>(r);
    // Checked before the arguments are read, so a wrong first value is reported as such even when
    // the rest is malformed too.
    if (!method.string()) {
        r.fail("method name is not a string", 0);
        return failure<MethodCall>(r);
    }
    if (!r.value(arguments, 0) || !finish(r)) return failure<MethodCall>(r);
    return {MethodCall{*method.string(), std::move(arguments)}, {}};
}

QByteArray encodeSuccess(const Value& value) {
    Writer w;
    // The kind byte counts towards padding: a double after it has its type at 1, six zeros and its
    // bits at 8.
    w.byte(0);
    w.value(value);
    return std::move(w.out);
}

QByteArray encodeError(const std::string& code, const std::string& message, const Value& details) {
    Writer w;
    w.byte(1);
    w.value(Value(code));
    // An empty message travels as null, and decodeEnvelope turns null back into an empty string.
    w.value(message.empty() ? Value() : Value(message));
    w.value(details);
    return std::move(w.out);
}

Decoded<Envelope> decodeEnvelope(const QByteArray& bytes) {
    Reader r(bytes);
    std::uint8_t kind = 0;
    if (!r.byte(kind, "reply")) return failure<Envelope>(r);
    Envelope e;
    if (kind == 0) {
        // The same Reader goes on after the kind byte, so its positions match those encodeSuccess
        // had.
        if (!r.value(e.value, 0) || !finish(r)) return failure<Envelope>(r);
        return {std::move(e), {}};
    }
    if (kind != 1) {
        r.fail("unknown reply kind " + std::to_string(kind), 0);
        return failure<Envelope>(r);
    }
    e.success = false;
    Value code, message;
    // Reading moves the position, so the start is kept for the type error below.
    std::size_t code_at = r.offset();
    if (!r.value(code, 0)) return failure<Envelope>(r);
    if (!code.string()) {
        r.fail("error code is not a string", code_at);
        return failure<Envelope>(r);
    }
    std::size_t message_at = r.offset();
    if (!r.value(message, 0)) return failure<Envelope>(r);
    if (!message.isNull() && !message.string()) {
        r.fail("error message is neither text nor null", message_at);
        return failure<Envelope>(r);
    }
    // The details have to be present, since even a null takes its one byte. The strings are copied
    // into the envelope only after the whole message has passed.
    if (!r.value(e.details, 0) || !finish(r)) return failure<Envelope>(r);
    e.code = *code.string();
    if (message.string()) e.message = *message.string();
    return {std::move(e), {}};
}

}  // namespace pelvane::channels

/*
 * Gives typed read access to a variant value and renders it as text for debugging. Getters test
 * for the stored alternative and return null or nullopt on a mismatch instead of converting
 * between kinds; integer() alone accepts two stored types. The keyed lookups go through find and
 * then a getter, and debugString walks nested values recursively through append.
 */
#include <pelvane/channels/value.hpp>

#include <QString>

#include <cmath>
#include <cstdio>

namespace pelvane::channels {

Value::Value(const QString& v) : m_data(v.toStdString()) {}

// Keeps the entries in the given order and doesn't check for repeated keys; find returns the first
// match.
Value Value::map(std::initializer_list<std::pair<std::string_view, Value>> entries) {
    Map m;
    m.reserve(entries.size());
    for (const auto& [key, value] : entries) m.emplace_back(Value(key), value);
    return Value(std::move(m));
}

namespace {
template <typename T, typename V>
std::optional<T> get_opt(const V& data) {
    if (const T* p = std::get_if<T>(&data)) return *p;
    return std::nullopt;
}
}  // namespace

std::optional<bool> Value::boolean() const { return get_opt<bool>(m_data); }
std::optional<std::int32_t> Value::int32() const { return get_opt<std::int32_t>(m_data); }
std::optional<std::int64_t> Value::int64() const { return get_opt<std::int64_t>(m_data); }
// Accepts either width, since widening int32 loses nothing: a stored int32 4 comes back as int64
// 4, while a double 4.0 gives nullopt.
std::optional<std::int64_t> Value::integer() const {
    if (auto v = int32()) return *v;
    return int64();
}
std::optional<double> Value::float64() const { return get_opt<double>(m_data); }
// This pointer, like those of the getters below, refers into the value itself and is valid only
// while the value lives unchanged.
const std::string* Value::string() const { return std::get_if<std::string>(&m_data); }
std::optional<QString> Value::qstring() const {
    if (const auto* s = string()) return QString::fromStdString(*s);
    return std::nullopt;
}
const Bytes* Value::bytes() const { return std::get_if<Bytes>(&m_data); }
const Int32List* Value::int32List() const { return std::get_if<Int32List>(&m_data); }
const Int64List* Value::int64List() const { return std::get_if<Int64List>(&m_data); }
const DoubleList* Value::doubleList() const { return std::get_if<DoubleList>(&m_data); }
const List* Value::list() const { return std::get_if<List>(&m_data); }
const Map* Value::asMap() const { return std::get_if<Map>(&m_data); }

// Linear scan, as a map is a sequence of pairs. Keys that aren't text are skipped, and a value
// that isn't a map gives null just like a missing key.
const Value* Value::find(std::string_view key) const {
    const Map* m = asMap();
    if (!m) return nullptr;
    for (const auto& [k, v] : *m) {
        if (const auto* s = k.string(); s && *s == key) return &v;
    }
    return nullptr;
}

// A missing key and a value of another type both give nullopt; use find to tell them apart.
std::optional<std::string> Value::stringAt(std::string_view key) const {
    const Value* v = find(key);
    if (!v || !v->string()) return std::nullopt;
    return *v->string();
}

std::optional<bool> Value::boolAt(std::string_view key) const {
    const Value* v = find(key);
    return v ? v->boolean() : std::nullopt;
}

std::optional<std::int64_t> Value::integerAt(std::string_view key) const {
    const Value* v = find(key);
    return v ? v->integer() : std::nullopt;
}

namespace {

void append_string(std::string& out, const std::string& s) {
    out += '"';
    // Unsigned matters: with a signed char, UTF-8 bytes from 0x80 up would be negative, pass the
    // test for control characters and be escaped. Here they are copied unchanged.
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

void append_double(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out += std::isnan(d) ? "NaN" : (d > 0 ? "Infinity" : "-Infinity");
        return;
    }
    char buf[32];
    // Seventeen significant digits identify a double exactly, so 0.1 prints as
    // 0.10000000000000001, and 1.0 prints as plain 1, like an integer. The longest result is 24
    // characters, which fits the buffer.
    std::snprintf(buf, sizeof buf, "%.17g", d);
    out += buf;
}

template <typename L, typename F>
void append_list(std::string& out, const L& list, F&& each) {
    out += '[';
    bool first = true;
    for (const auto& item : list) {
        if (!first) out += ',';
        first = false;
        each(item);
    }
    out += ']';
}

void append(std::string& out, const Value& v) {
    using T = Value::Type;
    // type() picks the alternative, so each getter dereferenced in its own case has a value.
    switch (v.type()) {
    case T::null: out += "null"; break;
    case T::boolean: out += *v.boolean() ? "true" : "false"; break;
    case T::int32: out += std::to_string(*v.int32()); break;
    case T::int64: out += std::to_string(*v.int64()); break;
    case T::float64: append_double(out, *v.float64()); break;
    case T::string: append_string(out, *v.string()); break;
    case T::bytes: {
        static const char hex[] = "0123456789abcdef";
        out += "0x";
        for (auto b : *v.bytes()) {
            // High half first: byte 0x1f gives 1, then f. Empty bytes print as just 0x.
            out += hex[b >> 4];
            out += hex[b & 15];
        }
        break;
    }
    case T::int32_list: append_list(out, *v.int32List(), [&](auto i) { out += std::to_string(i); }); break;
    case T::int64_list: append_list(out, *v.int64List(), [&](auto i) { out += std::to_string(i); }); break;
    case T::double_list: append_list(out, *v.doubleList(), [&](double d) { append_double(out, d); }); break;
    case T::list: append_list(out, *v.list(), [&](const Value& item) { append(out, item); }); break;
    case T::map:
        out += '{';
        for (std::size_t i = 0; i < v.asMap()->size(); ++i) {
            if (i) out += ',';
            const auto& [key, value] = (*v.asMap())[i];
            // Keys are printed like other values, so an integer key appears unquoted, as in
            // {1:"one"}, and the output is not always JSON.
            append(out, key);
            out += ':';
            append(out, value);
        }
        out += '}';
        break;
    }
}

}  // namespace

std::string debugString(const Value& value) {
    std::string out;
    append(out, value);
    return out;
}

}  // namespace pelvane::channels

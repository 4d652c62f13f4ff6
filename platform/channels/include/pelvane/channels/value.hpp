#pragma once
// The values that cross a channel: null, bool, 32- and 64-bit integers, double, UTF-8 string,
// byte/int32/int64/double lists, list and map. Strictly typed: nothing converts implicitly, and
// an int32 stays distinct from an int64 (integer() reads either, widening only).

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

class QString;

namespace pelvane::channels {

class Value;
using List = std::vector<Value>;
// Keys keep their order; decoding refuses a map with two equal keys.
using Map = std::vector<std::pair<Value, Value>>;
using Bytes = std::vector<std::uint8_t>;
using Int32List = std::vector<std::int32_t>;
using Int64List = std::vector<std::int64_t>;
using DoubleList = std::vector<double>;

class Value {
public:
    enum class Type { null, boolean, int32, int64, float64, string, bytes, int32_list, int64_list, double_list, list, map };

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool v) : m_data(v) {}
    Value(std::int32_t v) : m_data(v) {}
    Value(std::int64_t v) : m_data(v) {}
    Value(double v) : m_data(v) {}
    Value(std::string v) : m_data(std::move(v)) {}
    Value(std::string_view v) : m_data(std::string(v)) {}
    Value(const char* v) : m_data(std::string(v)) {}
    Value(const QString& v);
    Value(Bytes v) : m_data(std::move(v)) {}
    Value(Int32List v) : m_data(std::move(v)) {}
    Value(Int64List v) : m_data(std::move(v)) {}
    Value(DoubleList v) : m_data(std::move(v)) {}
    Value(List v) : m_data(std::move(v)) {}
    Value(Map v) : m_data(std::move(v)) {}
    // Other integer types would pick an overload by accident; say int32 or int64.
    Value(long long) = delete;
    Value(unsigned) = delete;
    Value(unsigned long) = delete;

    // A map from string keys, the usual shape of channel arguments.
    static Value map(std::initializer_list<std::pair<std::string_view, Value>> entries);

    Type type() const { return static_cast<Type>(m_data.index()); }
    bool isNull() const { return type() == Type::null; }

    // Each answers the value when it has exactly that type, else nothing (or nullptr).
    std::optional<bool> boolean() const;
    std::optional<std::int32_t> int32() const;
    std::optional<std::int64_t> int64() const;
    std::optional<std::int64_t> integer() const;  // int32 or int64
    std::optional<double> float64() const;
    const std::string* string() const;
    std::optional<QString> qstring() const;
    const Bytes* bytes() const;
    const Int32List* int32List() const;
    const Int64List* int64List() const;
    const DoubleList* doubleList() const;
    const List* list() const;
    const Map* asMap() const;

    // Map lookup by string key: nullptr when this is not a map or has no such key.
    const Value* find(std::string_view key) const;
    // Convenience for map entries: the entry when present with that type.
    std::optional<std::string> stringAt(std::string_view key) const;
    std::optional<bool> boolAt(std::string_view key) const;
    std::optional<std::int64_t> integerAt(std::string_view key) const;

    friend bool operator==(const Value& a, const Value& b) { return a.m_data == b.m_data; }

private:
    std::variant<std::monostate, bool, std::int32_t, std::int64_t, double, std::string, Bytes, Int32List,
                 Int64List, DoubleList, List, Map>
        m_data;
};

// A short readable form for logs and test failures (JSON-like; byte lists in hex).
std::string debugString(const Value& value);

}  // namespace pelvane::channels

/*
 * Translates between JSON documents and channel values in both directions. Going in, a recursive
 * conversion picks the narrowest integer type, unwraps byte strings and stops at the first
 * failure, handing its message back beside an empty result. Going out, a recursive switch on the
 * value's type rebuilds JSON. A separate scan works on raw text, so it can measure nesting before
 * anything is parsed.
 */
#include "probe_json.hpp"

#include <QByteArray>

#include <pelvane/channels/codec.hpp>

#include <limits>

namespace pelvane::host::probe {

using json = nlohmann::ordered_json;
using channels::Value;

namespace {

// Children are converted with depth + 1, and a failed child ends the whole conversion, so no
// partial list or map is returned. The innermost call sets the error and outer calls pass it up
// untouched.
std::optional<Value> convert(const json& input, std::string& error, int depth) {
  // The top value has depth 0, so a value at exactly kMaxDepth still passes. Scalars count too:
  // the 1 in [[1]] is at depth 2.
  if (depth > channels::kMaxDepth) {
    error = "nested too deeply";
    return std::nullopt;
  }
  switch (input.type()) {
    case json::value_t::null:
      return Value();
    case json::value_t::boolean:
      return Value(input.get<bool>());
    case json::value_t::number_integer: {
      const auto number = input.get<std::int64_t>();
      if (number >= std::numeric_limits<std::int32_t>::min() && number <= std::numeric_limits<std::int32_t>::max()) {
        return Value(static_cast<std::int32_t>(number));
      }
      return Value(number);
    }
    case json::value_t::number_unsigned: {
      const auto number = input.get<std::uint64_t>();
      // The parser stores non-negative integers as unsigned, so ordinary positive numbers arrive
      // here: 2147483647 becomes int32, 2147483648 becomes int64, and 9223372036854775808 is
      // refused below because the cast to int64 could not hold it.
      if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        return Value(static_cast<std::int32_t>(number));
      }
      if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        error = "integer out of range";
        return std::nullopt;
      }
      return Value(static_cast<std::int64_t>(number));
    }
    case json::value_t::number_float:
      return Value(input.get<double>());
    case json::value_t::string:
      return Value(input.get<std::string>());
    case json::value_t::array: {
      channels::List list;
      for (const json& item : input) {
        auto value = convert(item, error, depth + 1);
        if (!value) return std::nullopt;
        list.push_back(std::move(*value));
      }
      return Value(std::move(list));
    }
    case json::value_t::object: {
      // Only an object whose sole key is $bytes means bytes; with a second key beside it, it stays
      // an ordinary map.
      if (input.size() == 1 && input.contains("$bytes")) {
        if (!input["$bytes"].is_string()) {
          error = "$bytes must be base64 text";
          return std::nullopt;
        }
        // Without the abort option Qt skips invalid characters and decodes the rest, so malformed
        // text would yield wrong bytes instead of an error.
        const auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(input["$bytes"].get<std::string>()),
                                                             QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) {
          error = "$bytes is not base64";
          return std::nullopt;
        }
        return Value(channels::Bytes(decoded.decoded.begin(), decoded.decoded.end()));
      }
      channels::Map map;
      for (const auto& [key, item] : input.items()) {
        auto value = convert(item, error, depth + 1);
        if (!value) return std::nullopt;
        map.emplace_back(Value(key), std::move(*value));
      }
      return Value(std::move(map));
    }
    default:
      error = "unsupported JSON value";
      return std::nullopt;
  }
}

}  // namespace

bool nestedDeeperThan(std::string_view line, int limit) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : line) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

Converted toValue(const json& input) {
  Converted out;
  // JSON null gives a present null value, so failure shows only as an empty optional.
  out.value = convert(input, out.error, 0);
  return out;
}

json toJson(const Value& value) {
  switch (value.type()) {
    case Value::Type::null:
      return nullptr;
    case Value::Type::boolean:
      return *value.boolean();
    case Value::Type::int32:
      return *value.int32();
    case Value::Type::int64:
      return *value.int64();
    case Value::Type::float64:
      return *value.float64();
    case Value::Type::string:
      return *value.string();
    case Value::Type::bytes: {
      const auto& bytes = *value.bytes();
      const QByteArray raw(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
      return {{"$bytes", raw.toBase64().toStdString()}};
    }
    // Typed lists become plain arrays, so toValue reads them back as a general list.
    case Value::Type::int32_list:
      return *value.int32List();
    case Value::Type::int64_list:
      return *value.int64List();
    case Value::Type::double_list:
      return *value.doubleList();
    case Value::Type::list: {
      json out = json::array();
      for (const Value& item : *value.list()) out.push_back(toJson(item));
      return out;
    }
    case Value::Type::map: {
      json out = json::object();
      bool plain = true;
      // One non-string key switches the whole map to pairs: 1 mapped to "a" gives {"$map": [[1,
      // "a"]]}. An empty map stays plain and gives {}.
      for (const auto& [key, item] : *value.asMap()) plain = plain && key.string();
      if (plain) {
        for (const auto& [key, item] : *value.asMap()) out[*key.string()] = toJson(item);
        return out;
      }
      json pairs = json::array();
      for (const auto& [key, item] : *value.asMap()) pairs.push_back({toJson(key), toJson(item)});
      return {{"$map", pairs}};
    }
  }
  return nullptr;
}

}  // namespace pelvane::host::probe

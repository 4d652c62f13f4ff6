#pragma once
// JSON lines to channel values and back: integers become int32 (int64 when they do not fit),
// numbers written with "." or an exponent become double, {"$bytes": base64} is a byte list.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include <pelvane/channels/value.hpp>

namespace pelvane::host::probe {

struct Converted {
  std::optional<channels::Value> value;
  std::string error;
};

Converted toValue(const nlohmann::ordered_json& json);
nlohmann::ordered_json toJson(const channels::Value& value);

}  // namespace pelvane::host::probe

#pragma once
// JSON lines to channel values and back: integers become int32 (int64 when they do not fit),
// numbers written with "." or an exponent become double, {"$bytes": base64} is a byte list.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <pelvane/channels/codec.hpp>
#include <pelvane/channels/value.hpp>

namespace pelvane::host::probe {

struct Converted {
  std::optional<channels::Value> value;
  std::string error;
};

// Lines nested deeper than this are refused before they are parsed: the JSON library copies and
// compares values recursively, and no channel value nests deeper than channels::kMaxDepth.
inline constexpr int kMaxLineDepth = channels::kMaxDepth + 2;

// True when the arrays and objects of `line` nest deeper than `limit` (brackets inside strings
// do not count; the line need not be valid JSON).
bool nestedDeeperThan(std::string_view line, int limit);

Converted toValue(const nlohmann::ordered_json& json);
nlohmann::ordered_json toJson(const channels::Value& value);

}  // namespace pelvane::host::probe

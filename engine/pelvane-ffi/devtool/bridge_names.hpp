/*
 * Builds a value_name overload for each bridge enumeration from the shared value list, and
 * parse_value searches those same names for the way back. Values must run from 0 in list order,
 * because each one indexes its name.
 */
#pragma once
// The value names of the bridge's enumerations, as the devtool prints and parses them.

#include <cstdint>
#include <optional>
#include <string>

#include "pelvane/ffi/bridge/records.hpp"

namespace pelvane::devtool {

#define DEVTOOL_VALUE_NAME(value) #value,
#define DEVTOOL_ENUM_NAMES(Name, values)                                  \
  inline std::string value_name(ffi::bridge::Name value) {                \
    static constexpr const char* names[] = {values};                      \
    return names[static_cast<std::int32_t>(value)];                       \
  }
PELVANE_BRIDGE_ENUMS(DEVTOOL_ENUM_NAMES, DEVTOOL_VALUE_NAME)
#undef DEVTOOL_ENUM_NAMES
#undef DEVTOOL_VALUE_NAME

template <class E>
std::optional<E> parse_value(const std::string& word) {
  for (std::int32_t i = 0; i < ffi::bridge::EnumInfo<E>::count; ++i) {
    if (value_name(static_cast<E>(i)) == word) return static_cast<E>(i);
  }
  // A word that matches no name exactly, case included, gives none.
  return std::nullopt;
}

}  // namespace pelvane::devtool

#pragma once
// The bridge's enumerations and records, declared from the bridge definition. These are the
// engine's own values: the dashboard fills them and the bridge encodes them as they are; the UI
// decodes the same types and maps them into its models. Plain data, no dependencies beyond the
// standard library.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pelvane/bridge/definition.hpp"

namespace pelvane::ffi::bridge {

// Field kinds of the definition.
using boolean = bool;
using u8 = std::uint8_t;
using u16 = std::uint16_t;
using i32 = std::int32_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using text = std::string;
using bytes = std::vector<std::uint8_t>;
template <class T>
using list = std::vector<T>;
template <class T>
using opt = std::optional<T>;

// Name and number of values of each enumeration.
template <class E>
struct EnumInfo;

#define PELVANE_BRIDGE_ENUM_VALUE_DECL(value) value,
#define PELVANE_BRIDGE_ENUM_DECL(Name, values) enum class Name : std::int32_t { values };
PELVANE_BRIDGE_ENUMS(PELVANE_BRIDGE_ENUM_DECL, PELVANE_BRIDGE_ENUM_VALUE_DECL)
#undef PELVANE_BRIDGE_ENUM_DECL
#undef PELVANE_BRIDGE_ENUM_VALUE_DECL

#define PELVANE_BRIDGE_ENUM_VALUE_COUNT(value) +1
#define PELVANE_BRIDGE_ENUM_INFO(Name, values)                 \
  template <>                                                  \
  struct EnumInfo<Name> {                                      \
    static constexpr const char* name = #Name;                 \
    static constexpr std::int32_t count = 0 values;            \
  };
PELVANE_BRIDGE_ENUMS(PELVANE_BRIDGE_ENUM_INFO, PELVANE_BRIDGE_ENUM_VALUE_COUNT)
#undef PELVANE_BRIDGE_ENUM_INFO
#undef PELVANE_BRIDGE_ENUM_VALUE_COUNT

template <class E>
concept BridgeEnum = requires { EnumInfo<E>::count; };

#define PELVANE_BRIDGE_FIELD_DECL(kind, name) kind name{};
#define PELVANE_BRIDGE_RECORD_DECL(Name, fields) \
  struct Name {                                  \
    fields                                       \
    bool operator==(const Name&) const = default; \
  };
PELVANE_BRIDGE_RECORDS(PELVANE_BRIDGE_RECORD_DECL, PELVANE_BRIDGE_FIELD_DECL)
#undef PELVANE_BRIDGE_RECORD_DECL
#undef PELVANE_BRIDGE_FIELD_DECL

// The definition as one canonical text; the content hash is taken over it.
#define PELVANE_BRIDGE_TEXT_VALUE(value) " " #value
#define PELVANE_BRIDGE_TEXT_ENUM(Name, values) "enum " #Name " {" values " }\n"
#define PELVANE_BRIDGE_TEXT_FIELD(kind, name) " " #kind " " #name ";"
#define PELVANE_BRIDGE_TEXT_RECORD(Name, fields) "record " #Name " {" fields " }\n"
#define PELVANE_BRIDGE_TEXT_FUNCTION(id, name, args, result) \
  "function " #id " " #name " " #args " -> " #result "\n"
inline constexpr char kDefinitionText[] =
    PELVANE_BRIDGE_ENUMS(PELVANE_BRIDGE_TEXT_ENUM, PELVANE_BRIDGE_TEXT_VALUE)
    PELVANE_BRIDGE_RECORDS(PELVANE_BRIDGE_TEXT_RECORD, PELVANE_BRIDGE_TEXT_FIELD)
    PELVANE_BRIDGE_FUNCTIONS(PELVANE_BRIDGE_TEXT_FUNCTION);
#undef PELVANE_BRIDGE_TEXT_VALUE
#undef PELVANE_BRIDGE_TEXT_ENUM
#undef PELVANE_BRIDGE_TEXT_FIELD
#undef PELVANE_BRIDGE_TEXT_RECORD
#undef PELVANE_BRIDGE_TEXT_FUNCTION

// 32-bit FNV-1a of the definition text, as a signed value. Both sides of one build carry the
// same number; equal numbers are only a sanity check.
constexpr std::int32_t definition_hash() {
  std::uint32_t hash = 2166136261u;
  for (std::size_t i = 0; i + 1 < sizeof(kDefinitionText); ++i) {
    hash ^= static_cast<unsigned char>(kDefinitionText[i]);
    hash *= 16777619u;
  }
  return static_cast<std::int32_t>(hash);
}
inline constexpr std::int32_t kContentHash = definition_hash();

inline constexpr const char* kEngineVersion = "0.1.0";

}  // namespace pelvane::ffi::bridge

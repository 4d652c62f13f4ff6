#pragma once
// Command-line flags: "--name value" pairs, each read once, so that whatever is left after a
// subcommand has read its flags is a flag it does not accept.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/update_error.hpp"

namespace pelvane::updater {

inline constexpr std::size_t kMaxFlags = 24;
inline constexpr std::size_t kMaxFlagValueBytes = 4096;

class FlagMap {
 public:
  // Takes the arguments after the subcommand as name/value pairs: a name of at least 2 bytes
  // starting with "--", a value of at most 4,096 bytes (used unchanged), at most 24 flags,
  // no name twice. Any rule broken: InvalidManifest.
  static UpdateResult<FlagMap> parse(std::span<const std::string> arguments);

  // Removes "--" + name and returns its value, or nothing when it is absent.
  std::optional<std::string> lookup(std::string_view name);
  bool empty() const { return m_flags.empty(); }

 private:
  std::map<std::string, std::string, std::less<>> m_flags;
};

// Removes the flag and returns its value; a missing flag is InvalidManifest.
UpdateResult<std::string> take(FlagMap& flags, std::string_view name);

// take, then the value as a decimal unsigned 64-bit number; InvalidManifest when it does not parse.
UpdateResult<std::uint64_t> number(FlagMap& flags, std::string_view name);

// One or more decimal digits, optionally after one plus sign; no other sign, no blanks, no overflow.
std::optional<std::uint64_t> parse_decimal(std::string_view text);

}  // namespace pelvane::updater

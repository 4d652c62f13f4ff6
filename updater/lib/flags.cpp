/*
 * Turns a subcommand's arguments into a map of flags that empties as they are read. parse checks
 * the shape of the pairs once, lookup removes what it returns, and take and number add the rule
 * that a flag must be there. A caller reads the flags it knows and then tests empty(), so an
 * unknown flag shows because it is still in the map.
 */
#include "lib/flags.hpp"

#include <charconv>

namespace pelvane::updater {

UpdateResult<FlagMap> FlagMap::parse(std::span<const std::string> arguments) {
  FlagMap out;
  for (std::size_t i = 0; i < arguments.size(); i += 2) {
    const std::string& name = arguments[i];
    if (name.size() < 2 || !name.starts_with("--")) return failure(UpdateCode::InvalidManifest);
    if (out.m_flags.size() >= kMaxFlags) return failure(UpdateCode::InvalidManifest);
    // An odd count leaves the last name without a value: three arguments fail at i = 2.
    if (i + 1 >= arguments.size()) return failure(UpdateCode::InvalidManifest);
    const std::string& value = arguments[i + 1];
    if (value.size() > kMaxFlagValueBytes) return failure(UpdateCode::InvalidManifest);
    if (!out.m_flags.emplace(name, value).second) return failure(UpdateCode::InvalidManifest);
  }
  return out;
}

std::optional<std::string> FlagMap::lookup(std::string_view name) {
  auto found = m_flags.find("--" + std::string(name));
  if (found == m_flags.end()) return std::nullopt;
  // The value is moved out first, because erase destroys the node that found points to.
  std::string value = std::move(found->second);
  m_flags.erase(found);
  return value;
}

UpdateResult<std::string> take(FlagMap& flags, std::string_view name) {
  auto value = flags.lookup(name);
  if (!value) return failure(UpdateCode::InvalidManifest);
  return std::move(*value);
}

UpdateResult<std::uint64_t> number(FlagMap& flags, std::string_view name) {
  auto value = take(flags, name);
  if (!value) return fail(value.error());
  auto parsed = parse_decimal(*value);
  if (!parsed) return failure(UpdateCode::InvalidManifest);
  return *parsed;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  // Only one plus is dropped, so "+7" gives 7 while "++7" and a lone "+" fail below.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // With only digits left, overflow is what can still fail: 18446744073709551616 is one too large.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace pelvane::updater

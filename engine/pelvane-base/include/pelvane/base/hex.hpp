#pragma once
// Hexadecimal text is always lower case; upper case is rejected.

#include <optional>
#include <string>
#include <string_view>

#include "pelvane/base/bytes.hpp"

namespace pelvane {

std::string to_hex(ByteView bytes);

// Parses lower-case hex of even length; nullopt on an odd length, upper case or any other character.
std::optional<Bytes> parse_hex(std::string_view text);

// Parses exactly N bytes of lower-case hex.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> parse_hex_array(std::string_view text) {
  if (text.size() != 2 * N) return std::nullopt;
  auto bytes = parse_hex(text);
  if (!bytes) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = (*bytes)[i];
  return out;
}

}  // namespace pelvane

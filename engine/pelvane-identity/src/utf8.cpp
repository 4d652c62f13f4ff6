/*
 * Checks that text is well-formed UTF-8 by walking it one sequence at a time, with the lead byte
 * giving the length and limits on the second byte refusing overlong, surrogate and out-of-range
 * forms. Empty text is valid.
 */
#include "utf8.hpp"

#include <cstdint>

namespace pelvane::identity::detail {

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(text[at]); };
  // The bounds test makes a sequence cut off at the end fail instead of reading past it.
  auto continuation = [&](std::size_t at) { return at < n && (byte(at) & 0xc0) == 0x80; };
  while (i < n) {
    std::uint8_t lead = byte(i);
    if (lead < 0x80) {
      ++i;
    } else if (lead >= 0xc2 && lead <= 0xdf) {
      if (!continuation(i + 1)) return false;
      i += 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      if (!continuation(i + 1) || !continuation(i + 2)) return false;
      std::uint8_t second = byte(i + 1);
      if (lead == 0xe0 && second < 0xa0) return false;  // overlong
      if (lead == 0xed && second > 0x9f) return false;  // surrogate
      i += 3;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      if (!continuation(i + 1) || !continuation(i + 2) || !continuation(i + 3)) return false;
      std::uint8_t second = byte(i + 1);
      if (lead == 0xf0 && second < 0x90) return false;  // overlong
      if (lead == 0xf4 && second > 0x8f) return false;  // past U+10FFFF
      i += 4;
    } else {
      // Stray continuation bytes, 0xc0, 0xc1 and 0xf5 upwards end here.
      return false;
    }
  }
  return true;
}

}  // namespace pelvane::identity::detail

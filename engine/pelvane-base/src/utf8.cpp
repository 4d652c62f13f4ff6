/*
 * Finds the offset where the first malformed UTF-8 sequence starts, or returns the length when all
 * bytes are valid, so an empty input gives 0.
 */
#include "pelvane/base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace pelvane {

std::size_t utf8_error_offset(ByteView bytes) {
  const std::uint8_t* s = bytes.data();
  const std::size_t length = bytes.size();
  std::size_t i = 0;
  while (i < length) {
    // ASCII runs, eight bytes at a time.
    while (i + 8 <= length) {
      std::uint64_t word;
      std::memcpy(&word, s + i, 8);
      // A set top bit marks a non-ASCII byte somewhere in the word; the code below then steps
      // bytewise up to it.
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= length) break;
    const std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t need;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
    } else {
      return i;
    }
    // Must precede the reads of following bytes: for 78 E2 82, one byte remains after offset 1 but
    // two are needed, so 1 is returned.
    if (length - i - 1 < need) return i;
    if (s[i + 1] < lo || s[i + 1] > hi) return i;
    for (std::size_t k = 2; k <= need; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return i;
    }
    i += need + 1;
  }
  return length;
}

}  // namespace pelvane

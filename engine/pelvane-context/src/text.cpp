/*
 * Walks UTF-8 one character at a time and builds counting, cutting, blanking and name cleaning on
 * that walk, next to small label and number conversions. A malformed byte decodes as U+FFFD with
 * length 1, so the loops always advance and broken input still gives well-formed output. One
 * copying helper serves the cutting and blanking functions with different limits.
 */
#include "pelvane/context/text.hpp"

#include <cstdint>
#include <limits>

#include "pelvane/base/hex.hpp"

#include "pelvane/context/text_walk.hpp"

namespace pelvane::ffi {
namespace detail {

// Requires at < text.size(). For the bytes E2 82 AC the lead gives 2, the next byte 2 * 64 + 2 =
// 130, and the last 130 * 64 + 44 = 8364, which is U+20AC with length 3.
DecodedChar decode_char(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return {0xFFFD, 1, false};
  }
  // A sequence cut off by the end uses up one byte only; the bytes after it are decoded on their
  // own.
  if (at + length > text.size()) return {0xFFFD, 1, false};
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(at + i);
    if ((next & 0xC0) != 0x80) return {0xFFFD, 1, false};
    value = (value << 6) | (next & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past the Unicode range. E0 80 80, for example,
  // decodes to 0, below the three-byte minimum of 0x800.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {0xFFFD, 1, false};
  return {value, length, true};
}

void append_char(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace detail

using detail::append_char;
using detail::decode_char;

std::size_t count_chars(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); at += decode_char(text, at).length) ++count;
  return count;
}

namespace {

// Copies at most `max_chars` characters, blanking control characters when asked.
std::string copy_chars(std::string_view text, std::size_t max_chars, bool blank) {
  std::string out;
  // A character takes at most four bytes. The product is used only when max_chars is below the
  // text size, so SIZE_MAX is never multiplied.
  out.reserve(max_chars >= text.size() ? text.size() : max_chars * 4);
  std::size_t copied = 0;
  for (std::size_t at = 0; at < text.size() && copied < max_chars; ++copied) {
    const auto decoded = decode_char(text, at);
    if (blank && detail::is_control(decoded.value)) {
      out.push_back(' ');
    } else if (decoded.valid) {
      out.append(text.substr(at, decoded.length));
    } else {
      // One bad byte becomes three bytes of output, so the result can be longer than the input.
      append_char(out, 0xFFFD);
    }
    at += decoded.length;
  }
  return out;
}

}  // namespace

std::string blank_control_characters(std::string_view text) { return copy_chars(text, SIZE_MAX, true); }

std::string truncate_characters(std::string_view text, std::size_t count) { return copy_chars(text, count, false); }

std::string blank_and_cut(std::string_view text, std::size_t max_chars) { return copy_chars(text, max_chars, true); }

std::string truncate_chars(std::string_view text, std::size_t limit) {
  // Even text that fits is copied through the decoder, so its malformed bytes are replaced too.
  if (count_chars(text) <= limit) return copy_chars(text, SIZE_MAX, false);
  if (limit == 0) return {};
  // The ellipsis counts towards the limit: "abcdef" with limit 4 becomes "abc" plus the ellipsis.
  // The zero check above also keeps limit - 1 from wrapping.
  std::string out = copy_chars(text, limit - 1, false);
  out += "\u2026";
  return out;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

namespace {

bool is_bidi_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string clean_peer_name(std::string_view name, std::string_view short_id) {
  std::string out;
  out.reserve(name.size());
  std::size_t kept_end = 0;  // bytes of `out` up to its last character that is not white space
  for (std::size_t at = 0; at < name.size();) {
    const auto decoded = decode_char(name, at);
    at += decoded.length;
    char32_t c = decoded.value;
    // Dropped before the leading-space test, so an invisible mark cannot end the trimming at the
    // start.
    if (is_bidi_control(c)) continue;
    // Becomes a space before the white space tests, so a tab at either end is trimmed and one in
    // the middle stays as a space.
    if (detail::is_control(c)) c = ' ';
    if (out.empty() && is_unicode_white_space(c)) continue;
    append_char(out, c);
    if (!is_unicode_white_space(c)) kept_end = out.size();
  }
  // Cuts trailing white space. A name with nothing visible left ends up empty and gives way to
  // short_id.
  out.resize(kept_end);
  return out.empty() ? std::string(short_id) : out;
}

std::string platform_label(const std::vector<std::string>& capabilities) {
  for (const auto& word : capabilities) {
    // The first platform word decides and later ones are not read. An unlisted one gives "Other";
    // "Unknown" means there was none.
    if (word.size() < 9 || !word.starts_with("platform-")) continue;
    if (word == "platform-macos") return "macOS";
    if (word == "platform-ios") return "iPhone / iPad";
    if (word == "platform-linux") return "Linux";
    if (word == "platform-android") return "Android";
    if (word == "platform-windows") return "Windows";
    return "Other";
  }
  return "Unknown";
}

std::string short_device_id(const identity::DeviceId& device_id) {
  return to_hex(ByteView(device_id.data(), 6));
}

std::uint64_t real_to_count(double value) {
  if (!(value > 0)) return 0;  // negative, zero or NaN
  // The limit is 2^64. Converting a double this large to a 64-bit integer is undefined, so it is
  // capped first.
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

}  // namespace pelvane::ffi

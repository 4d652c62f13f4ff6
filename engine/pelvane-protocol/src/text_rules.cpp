/*
 * Decodes UTF-8 one character at a time and judges or rewrites text by the characters found. The
 * two checks walk a string with next_char and stop at the first undecodable or forbidden
 * character. make_text_preview uses the same decoder and character classes to reduce arbitrary
 * text to a preview that passes is_valid_text_preview.
 */
#include "text_rules.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "pelvane/protocol/validation.hpp"

namespace pelvane::protocol {

namespace detail {

namespace {

// Lies above U+10FFFF, so it never equals a decoded character. The class tests below do not cover
// it, so callers compare with it explicitly.
constexpr char32_t kInvalid = 0xffffffff;

// Decodes the next scalar value; kInvalid (and one byte consumed) on a malformed sequence.
char32_t next_char(std::string_view text, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  std::uint8_t b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t length = 0;
  char32_t value = 0;
  // Bounds for the second byte, narrowed for four lead bytes: 0xe0 and 0xf0 exclude overlong
  // forms, 0xed excludes surrogates, and 0xf4 excludes values above U+10FFFF.
  std::uint8_t low = 0x80, high = 0xbf;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    length = 2;
    value = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    length = 3;
    value = b0 & 0x0f;
    if (b0 == 0xe0) low = 0xa0;
    if (b0 == 0xed) high = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    length = 4;
    value = b0 & 0x07;
    if (b0 == 0xf0) low = 0x90;
    if (b0 == 0xf4) high = 0x8f;
  } else {
    ++i;
    return kInvalid;
  }
  // The length is compared first, so a sequence cut off at the end of the text is refused before
  // its second byte is read.
  if (text.size() - i < length || byte(i + 1) < low || byte(i + 1) > high) {
    ++i;
    return kInvalid;
  }
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) {
      ++i;
      return kInvalid;
    }
    // Each continuation byte adds six bits: for e2 82 ac the value goes from 0x2 to 0x82 to
    // 0x20ac.
    value = (value << 6) | (byte(i + k) & 0x3f);
  }
  i += length;
  return value;
}

bool is_bidi_embedding(char32_t c) { return (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069); }
bool is_control(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

bool forbidden_in_file_name(char32_t c) { return is_control(c) || is_bidi_embedding(c) || c == '/' || c == '\\'; }
bool forbidden_in_preview(char32_t c) {
  return is_control(c) || c == 0x200e || c == 0x200f || is_bidi_embedding(c);
}

bool is_line_break(char32_t c) {
  return (c >= 0x0a && c <= 0x0d) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Unicode white space other than the line breaks.
bool is_blank(char32_t c) {
  return c == 0x09 || c == 0x20 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

// Expects a character that next_char accepted; kInvalid would be encoded as garbage.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

}  // namespace

// An empty name passes, so the caller has to refuse it beforehand.
bool is_safe_file_name(std::string_view name) {
  if (name == "." || name == "..") return false;
  for (std::size_t i = 0; i < name.size();) {
    char32_t c = next_char(name, i);
    if (c == kInvalid || forbidden_in_file_name(c)) return false;
  }
  return true;
}

bool is_valid_text_preview(std::string_view preview) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < preview.size();) {
    char32_t c = next_char(preview, i);
    if (c == kInvalid || forbidden_in_preview(c)) return false;
    if (++count > kMaxTextPreviewChars) return false;
  }
  return count > 0;
}

}  // namespace detail

std::optional<std::string> make_text_preview(std::string_view text) {
  std::string out;
  std::size_t count = 0;
  bool pending_blank = false;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = detail::next_char(text, i);
    if (c == detail::kInvalid) continue;  // undecodable bytes are dropped like forbidden ones
    if (detail::is_line_break(c)) {
      // Leading line breaks are skipped, and the first one after visible text ends the preview:
      // "\n a \t b\nc" becomes "a b".
      if (out.empty()) continue;
      break;
    }
    // Tested before the forbidden characters because a tab is both blank and control; it has to
    // separate words instead of vanishing.
    if (detail::is_blank(c)) {
      if (!out.empty()) pending_blank = true;
      continue;
    }
    if (detail::forbidden_in_preview(c)) continue;
    // A pending space counts too. With a limit of 20 and 19 characters written, blank plus letter
    // would make 21, so both are left out and no trailing space remains.
    std::size_t next = count + 1 + (pending_blank ? 1 : 0);
    if (next > kMaxTextPreviewChars) break;
    if (pending_blank) out += ' ';
    detail::append_utf8(out, c);
    count = next;
    pending_blank = false;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace pelvane::protocol

#pragma once
// Walking UTF-8 one character at a time (private to the dashboard's text code).

#include <cstddef>
#include <string>
#include <string_view>

namespace pelvane::ffi::detail {

struct DecodedChar {
  char32_t value;      // U+FFFD for an invalid byte
  std::size_t length;  // bytes taken, at least 1
  bool valid;
};

// The character that starts at byte `at` (at < text.size()).
DecodedChar decode_char(std::string_view text, std::size_t at);
void append_char(std::string& out, char32_t c);
bool is_control(char32_t c);

}  // namespace pelvane::ffi::detail

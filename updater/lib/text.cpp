/*
 * Checks names and link targets as plain text, without touching the file system.
 */
#include "lib/text.hpp"

#include <algorithm>

namespace pelvane::updater {

bool clean_text(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and count as below 0x20.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

bool clean_name(std::string_view text) { return clean_text(text) && valid_utf8(text); }

bool target_stays_inside(std::string_view target, std::size_t depth) {
  if (target.empty() || target.front() == '/') return false;
  for (;;) {
    const auto slash = target.find('/');
    const std::string_view part = target.substr(0, slash);
    if (part == "..") {
      // From depth 1, "../a" goes to 0, back to 1 and passes; "../../a" fails at its second part.
      if (depth == 0) return false;
      --depth;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    if (slash == std::string_view::npos) return true;
    target.remove_prefix(slash + 1);
  }
}

}  // namespace pelvane::updater

#pragma once

#include <string_view>

namespace pelvane::identity::detail {

// True when text is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace pelvane::identity::detail

#pragma once
// Strict UTF-8 decoding: no overlong forms, no surrogates, nothing above U+10FFFF.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace pelvane::ui::desktop {

std::optional<std::vector<char32_t>> decode_utf8_strict(std::string_view bytes);

}  // namespace pelvane::ui::desktop

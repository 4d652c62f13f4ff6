#pragma once
// Strict UTF-8 checks shared by every component: overlong forms, surrogates and values past
// U+10FFFF are refused.

#include <cstddef>
#include <string_view>

#include "pelvane/base/bytes.hpp"

namespace pelvane {

// Offset of the first byte that breaks UTF-8, or the size when all of it is valid.
std::size_t utf8_error_offset(ByteView bytes);

inline bool is_valid_utf8(ByteView bytes) { return utf8_error_offset(bytes) == bytes.size(); }
inline bool is_valid_utf8(std::string_view text) { return is_valid_utf8(as_bytes(text)); }

}  // namespace pelvane

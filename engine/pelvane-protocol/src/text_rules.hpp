#pragma once
// Character rules for the texts that validation judges by character rather than by byte.

#include <string_view>

namespace pelvane::protocol::detail {

// Not ".", not "..", valid UTF-8, and free of control, C1 and bidirectional embedding
// characters, "/" and "\".
bool is_safe_file_name(std::string_view name);

// 1..20 characters of valid UTF-8 with no control, C1, directional mark or bidirectional
// embedding character.
bool is_valid_text_preview(std::string_view preview);

}  // namespace pelvane::protocol::detail

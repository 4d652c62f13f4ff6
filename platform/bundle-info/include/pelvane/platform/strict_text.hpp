#pragma once
// The text rules bundle-info is read by, shared with the installer's other readers.

#include <string_view>

namespace pelvane::platform {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text);

// Without ASCII white space at either end.
std::string_view trim_blank(std::string_view text);

}  // namespace pelvane::platform

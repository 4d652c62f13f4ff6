#pragma once
// Text rules shared by the installer: UTF-8, names and link targets, trimming.

#include <cstddef>
#include <string_view>

#include <pelvane/platform/strict_text.hpp>

namespace pelvane::updater {

// Strict UTF-8 and trimming: the rules bundle-info is read by.
using pelvane::platform::trim_blank;
using pelvane::platform::valid_utf8;

// No byte below 0x20 and no 0x7F.
bool clean_text(std::string_view text);

// A name or link target inside a bundle: valid UTF-8 and clean_text, so that sealing and
// extraction read every name the same way whatever the locale.
bool clean_name(std::string_view text);

// The deepest path inside a bundle, in parts ("bin/pelvane" has 2): far beyond any real
// bundle, and shallow enough that a walk holding a descriptor per level stays well inside the
// usual limit of 1,024 open files.
inline constexpr std::size_t kMaxBundleDepth = 128;

// A relative target that, resolved textually from a folder depth levels below the root,
// never leaves the root.
bool target_stays_inside(std::string_view target, std::size_t depth);

}  // namespace pelvane::updater

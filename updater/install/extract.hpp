#pragma once
// Extraction of an update package (a ZIP archive) into the staging folder. The package is
// untrusted until its bundle's seal is checked, so every entry is checked before it is written.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "lib/update_error.hpp"

namespace pelvane::updater::install {

struct ExtractLimits {
  std::uint64_t entries = 200000;
  std::uint64_t bytes = 4ull << 30;
};

// Whether an entry path is relative, valid UTF-8, with no empty, "." or ".." part, no control
// byte and at most kMaxBundleDepth + 1 parts (the bundle folder is the first). A folder's path
// may end in one "/".
bool safe_entry_path(std::string_view path, bool folder);

// Opens the package once and reads it with libarchive's ZIP reader only, names as UTF-8
// whatever the process locale, writing into staging
// (an existing, empty folder) with libarchive's secure-extraction flags: no "..", no absolute
// path, nothing written through a link, nothing overwritten. Each entry must have a safe path,
// be a folder, a regular file or a link (no hard link), carry no set-id or sticky bit, and a
// link's target must be relative and stay inside staging; at most limits.entries entries and
// limits.bytes bytes in all. Files are written 0644, or 0755 with the owner-execute bit;
// folders 0755. Any refusal, another format or a damaged archive is Digest; what was written
// stays for the caller to remove.
UpdateResult<void> extract_package(const std::filesystem::path& package, const std::filesystem::path& staging,
                                   const ExtractLimits& limits = {});

}  // namespace pelvane::updater::install

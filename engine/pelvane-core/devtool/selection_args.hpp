#pragma once
// Shared argument helpers of the pipeline's devtool subcommands.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "pelvane/core/destination.hpp"
#include "pelvane/core/manifest.hpp"

namespace pelvane::core::devtool_support {

inline std::optional<LinkPolicy> parse_link_policy(const std::string& text) {
  if (text == "ask") return LinkPolicy::Ask;
  if (text == "skip") return LinkPolicy::Skip;
  if (text == "package") return LinkPolicy::Package;
  return std::nullopt;
}

inline std::optional<ConflictPolicy> parse_conflict_policy(const std::string& text) {
  if (text == "ask") return ConflictPolicy::Ask;
  if (text == "rename") return ConflictPolicy::Rename;
  if (text == "overwrite") return ConflictPolicy::Overwrite;
  if (text == "skip") return ConflictPolicy::Skip;
  return std::nullopt;
}

// A selected path as the UI would hand it over: its final name, current size and kind.
inline SelectedEntry select_path(const std::string& path) {
  std::filesystem::path p = std::filesystem::path(path).lexically_normal();
  if (p.filename().empty() && p.has_parent_path()) p = p.parent_path();
  SelectedEntry entry;
  entry.locator = path;
  entry.display_name = p.filename().native();
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    entry.is_directory = S_ISDIR(st.st_mode);
    entry.size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  }
  return entry;
}

}  // namespace pelvane::core::devtool_support

#pragma once
// The hand-off file: the arguments of "apply", one per line, left by the application in its
// support folder for an installer started without arguments.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/update_error.hpp"

namespace pelvane::updater::install {

inline constexpr std::size_t kMaxHandoffBytes = 65536;

// What the support folder is found from; empty variables count as unset.
struct Environment {
  std::optional<std::string> support_dir;    // PELVANE_SUPPORT_DIR
  std::optional<std::string> xdg_data_home;  // XDG_DATA_HOME
  std::optional<std::string> home;           // HOME, else the user account's home
};

Environment process_environment();

// <support folder>/updates/apply/handoff, the support folder being PELVANE_SUPPORT_DIR, else
// $XDG_DATA_HOME/Pelvane (an absolute XDG_DATA_HOME only), else <home>/.local/share/Pelvane.
// Nothing when no home is known either.
std::optional<std::filesystem::path> linux_handoff_path(const Environment& environment);

// Takes the hand-off exclusively (a lock on the open file; a file already deleted by another
// installer is Io), reads it, deletes it and splits it into arguments:
//  - cannot be opened or locked: Io;
//  - 65,537 bytes or more: deleted, then Limit;
//  - a read error or text that is not UTF-8: InvalidManifest, and the file stays;
//  - deletion fails: Io;
//  - no line, or a first line other than "apply": InvalidManifest.
// Lines end in LF with an optional CR before it; a last line without LF counts; nothing else
// is trimmed.
UpdateResult<std::vector<std::string>> take_handoff(const std::filesystem::path& path);

}  // namespace pelvane::updater::install

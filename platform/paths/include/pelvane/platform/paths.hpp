#pragma once
// Where the application keeps its files, one rule for the host program and the UI library.
// The installer follows the same rule on its own (it links neither), so the hand-off that the
// UI writes is the one the installer takes.

#include <filesystem>
#include <optional>
#include <string>

namespace pelvane::platform {

// What the support folder is found from; empty values count as unset.
struct PathEnvironment {
  std::optional<std::string> support_dir;    // PELVANE_SUPPORT_DIR
  std::optional<std::string> xdg_data_home;  // XDG_DATA_HOME
  std::optional<std::string> home;           // HOME, else the user account's home
};

// Reads the variables of this process (and the account's home when HOME is unset).
PathEnvironment process_path_environment();

// PELVANE_SUPPORT_DIR, else $XDG_DATA_HOME/Pelvane when XDG_DATA_HOME is absolute, else
// <home>/.local/share/Pelvane; nothing when no home is known either. Nothing is created.
std::optional<std::filesystem::path> support_directory(const PathEnvironment& environment);
std::optional<std::filesystem::path> support_directory();

// <support folder>/updates/apply/handoff: the UI writes it, the installer takes it.
std::filesystem::path update_handoff_path(const std::filesystem::path& support);
std::optional<std::filesystem::path> update_handoff_path(const PathEnvironment& environment);
std::optional<std::filesystem::path> update_handoff_path();

}  // namespace pelvane::platform

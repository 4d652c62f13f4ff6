#pragma once
// Paths handed over by the desktop (dropped on the window, named by the clipboard) turned
// into selection entries. Does one file-system query per path; callers run it off the GUI
// thread.

#include <pelvane/ui/desktop/selection_entry.hpp>

#include <QStringList>

#include <variant>
#include <vector>

namespace pelvane::ui::desktop {

inline constexpr int max_dropped_paths = 1000;

// Entries in input order, repeated paths once. Fails with "selection_limit" (no path, or more
// than 1,000), "unsupported_file" (anything but a regular file or a folder, symbolic links
// included, or a path without a name) or "file_system" (a length that cannot be read).
std::variant<std::vector<SelectionEntry>, SelectionError> loadDesktopDropMetadata(const QStringList& paths);

}  // namespace pelvane::ui::desktop

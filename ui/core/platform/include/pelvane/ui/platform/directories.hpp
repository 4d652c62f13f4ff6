#pragma once
// The platform's directories. Each is overridable by environment for tests.

#include <QString>

#include <optional>

namespace pelvane::ui::platform {

// $PELVANE_SUPPORT_DIR, else $XDG_DATA_HOME/Pelvane, else ~/.local/share/Pelvane.
QString applicationSupportDirectory();
// $PELVANE_DOWNLOADS_DIR when set (set but empty: there is none), else the XDG download
// directory (XDG_DOWNLOAD_DIR of user-dirs.dirs), else ~/Downloads.
std::optional<QString> downloadsDirectory();
// $PELVANE_CACHE_DIR, else $XDG_CACHE_HOME/Pelvane, else ~/.cache/Pelvane.
QString cacheDirectory();
// The system's locale name for the default device name ("de_DE"; "en" when none is set).
QString systemLocaleName();

}  // namespace pelvane::ui::platform

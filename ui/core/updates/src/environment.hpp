#pragma once
// Defaults shared by the update client's parts.

#include <QDateTime>
#include <QString>

namespace pelvane::ui::updates {

// The support folder by the shared rule (PELVANE_SUPPORT_DIR, an absolute XDG_DATA_HOME,
// ~/.local/share), or empty when no home is known.
QString defaultSupportDirectory();
QDateTime defaultClock();

}  // namespace pelvane::ui::updates

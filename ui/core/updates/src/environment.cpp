/*
 * Supplies the default support folder, empty when the platform reports none, and the default clock
 * in local time.
 */
#include "environment.hpp"

#include <pelvane/platform/paths.hpp>

#include <QFile>

namespace pelvane::ui::updates {

QString defaultSupportDirectory() {
    const auto folder = pelvane::platform::support_directory();
    return folder ? QFile::decodeName(folder->c_str()) : QString();
}

QDateTime defaultClock() { return QDateTime::currentDateTime(); }

}  // namespace pelvane::ui::updates

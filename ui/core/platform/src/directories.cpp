/*
 * Builds the paths from the environment on each call and creates no directory, so a changed
 * variable counts from the next call.
 */
#include <pelvane/ui/platform/directories.hpp>

#include <pelvane/ui/localization/app_locale.hpp>

#include <QDir>
#include <QStandardPaths>

namespace pelvane::ui::platform {

namespace {
// An XDG variable counts only when it holds an absolute path.
QString xdg(const char* name, const QString& fallback) {
    const QString value = qEnvironmentVariable(name);
    // An unset variable reads as an empty string, which is not absolute, so it takes the fallback
    // too.
    return QDir::isAbsolutePath(value) ? value : QDir::homePath() + fallback;
}
}  // namespace

QString applicationSupportDirectory() {
    // The override is returned as it stands, without "/Pelvane" added.
    if (const QString dir = qEnvironmentVariable("PELVANE_SUPPORT_DIR"); !dir.isEmpty()) return dir;
    return xdg("XDG_DATA_HOME", "/.local/share") + "/Pelvane";
}

std::optional<QString> downloadsDirectory() {
    // Tests for presence first, because isEmpty() alone cannot tell an unset variable from an
    // empty one.
    if (qEnvironmentVariableIsSet("PELVANE_DOWNLOADS_DIR")) {
        const QString dir = qEnvironmentVariable("PELVANE_DOWNLOADS_DIR");
        if (dir.isEmpty()) return std::nullopt;
        return dir;
    }
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (dir.isEmpty()) return std::nullopt;
    return dir;
}

QString cacheDirectory() {
    if (const QString dir = qEnvironmentVariable("PELVANE_CACHE_DIR"); !dir.isEmpty()) return dir;
    return xdg("XDG_CACHE_HOME", "/.cache") + "/Pelvane";
}

QString systemLocaleName() {
    if (auto locale = localization::system_locale()) return QString::fromStdString(locale->to_string());
    return "en";
}

}  // namespace pelvane::ui::platform

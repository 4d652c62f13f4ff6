/*
 * Reads and writes small settings files by name inside a private directory. A write goes to a
 * temporary beside the target and is renamed over it, so a reader finds either the old content or
 * the new, not half of one.
 */
#include <pelvane/ui/desktop/settings_file.hpp>

#include <QDir>
#include <QFile>

#include <pelvane/base/private_directory.hpp>

#include <cstdio>
#include <unistd.h>

namespace pelvane::ui::desktop {

bool write_settings_file(const QString& directory, const QString& name, const QByteArray& content) {
    // A result that tests true means failure here.
    if (pelvane::ensure_private_directory(QFile::encodeName(directory).toStdString())) return false;
    const QString target = QDir(directory).filePath(name);
    const QString temporary = target + QStringLiteral(".tmp");
    QFile file(temporary);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return false;
    // A temporary an interrupted save left behind keeps its mode when it is opened again.
    if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) return false;
    // flush hands Qt's buffer to the system and fsync then puts it on disk; both must come before
    // the rename, or a crash could leave the new name on incomplete content.
    const bool written =
        file.write(content) == content.size() && file.flush() && ::fsync(file.handle()) == 0;
    file.close();
    if (!written ||
        std::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(target).constData()) != 0) {
        QFile::remove(temporary);
        return false;
    }
    return true;
}

std::optional<QByteArray> read_settings_file(const QString& directory, const QString& name, qint64 limit) {
    QFile file(QDir(directory).filePath(name));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    QByteArray bytes = file.read(limit);
    // A failed read also gives an empty array, so only error() tells it from an empty file.
    if (file.error() != QFileDevice::NoError) return std::nullopt;
    return bytes;
}

}  // namespace pelvane::ui::desktop

#pragma once
// Small settings files in the application-support directory: written to "<name>.tmp",
// synced and renamed over the file, so a crash leaves the old file or the new one.

#include <QByteArray>
#include <QString>

#include <optional>

namespace pelvane::ui::desktop {

// Creates `directory` with its parents when missing; false on any file-system failure, and
// then nothing of the new content is left in place.
bool write_settings_file(const QString& directory, const QString& name, const QByteArray& content);

// The file's bytes, at most `limit` of them; none when it is missing or unreadable.
std::optional<QByteArray> read_settings_file(const QString& directory, const QString& name, qint64 limit);

}  // namespace pelvane::ui::desktop

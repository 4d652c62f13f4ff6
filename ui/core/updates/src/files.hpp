#pragma once
// Small file steps of the update client, for its worker threads. Paths are QStrings in the
// support folder's terms; errors are values.

#include <QByteArray>
#include <QString>

#include <optional>

namespace pelvane::ui::updates::files {

// The file's bytes when it exists, is a regular file and holds at most `limit` bytes.
std::optional<QByteArray> readUpTo(const QString& path, qint64 limit);
// Creates the parent folders, writes `path`.tmp, syncs it and renames it over `path`.
bool writeReplacing(const QString& path, const QByteArray& bytes);
// Creates the parent folders and writes `path` in place (no temporary file), synced.
bool writeDirect(const QString& path, const QByteArray& bytes);
// Creates `path` and its missing parents owner-only, and narrows `path` when it is wider: the
// update folders are the application's own.
bool makeFolders(const QString& path);
// Removes a file or an empty-or-not folder without following links; true when gone.
bool removeEntry(const QString& path);

}  // namespace pelvane::ui::updates::files

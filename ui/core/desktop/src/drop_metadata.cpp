/*
 * Turns a list of paths into selection entries with name, type and size, and fails as a whole on
 * the first path that is neither a regular file nor a directory.
 */
#include <pelvane/ui/desktop/drop_metadata.hpp>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSet>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace pelvane::ui::desktop {

std::variant<std::vector<SelectionEntry>, SelectionError> loadDesktopDropMetadata(const QStringList& paths) {
    if (paths.isEmpty() || paths.size() > max_dropped_paths)
        return SelectionError{QStringLiteral("selection_limit"), QStringLiteral("1 to 1,000 paths can be added.")};
    static const QRegularExpression separators(QStringLiteral("[/\\\\]+"));
    std::vector<SelectionEntry> entries;
    QSet<QString> seen;
    const QString cwd = QDir::currentPath();
    for (const QString& given : paths) {
        // Joined but not normalized, so "a" and "./a" count as two different paths in seen.
        const QString absolute = QDir::isAbsolutePath(given) ? given : cwd + u'/' + given;
        if (seen.contains(absolute)) continue;
        seen.insert(absolute);
        struct stat st {};
        // lstat does not follow links, so a symbolic link is refused even if its target is a
        // regular file.
        if (::lstat(QFile::encodeName(absolute).constData(), &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)))
            return SelectionError{QStringLiteral("unsupported_file"), absolute};
        const QStringList pieces = absolute.split(separators, Qt::SkipEmptyParts);
        // The root "/" splits into no pieces and so has no name to show.
        if (pieces.isEmpty()) return SelectionError{QStringLiteral("unsupported_file"), absolute};
        SelectionEntry entry;
        entry.path = absolute;
        entry.displayName = pieces.last();
        entry.isDirectory = S_ISDIR(st.st_mode);
        entry.size = entry.isDirectory ? 0 : static_cast<qint64>(st.st_size);
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace pelvane::ui::desktop

/*
 * Turns the paths a panel answers into selection entries, asks the host to keep access to them,
 * and groups and merges entries by row key. The gateway stores no selection: entries travel
 * through the reply callbacks and the caller keeps the list. Merging builds on grouping and both
 * build on selectionKey, so a change to the key rule alters the rows, the duplicate check and the
 * row limit together.
 */
#include <pelvane/ui/files/file_selection.hpp>

#include <pelvane/channels/messenger.hpp>

#include <QCoreApplication>
#include <QFileInfo>
#include <QMetaObject>
#include <QRegularExpression>
#include <QSet>

namespace pelvane::ui::files {

namespace {
// Queued on the application object, so a reply that needs no panel or host call still arrives
// after the calling method has returned. Without an application object, fn is dropped and no reply
// comes.
void later(std::function<void()> fn) {
    if (auto* app = QCoreApplication::instance()) QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}
}  // namespace

NativeFileSelectionGateway::NativeFileSelectionGateway(channels::Endpoint& host, DialogPresenter* dialogs)
    : m_host(&host), m_dialogs(dialogs) {}

void NativeFileSelectionGateway::selectFiles(Reply<QList<SelectedFileMetadata>> done) {
    if (!m_dialogs) {
        later([done] { done(QList<SelectedFileMetadata>{}); });
        return;
    }
    m_dialogs->openFiles([done](std::optional<QStringList> paths) {
        QList<SelectedFileMetadata> entries;
        // A cancelled panel becomes an empty list here, so the loop is skipped and the caller gets
        // an empty reply, not a failure.
        for (const QString& path : paths.value_or(QStringList())) {
            QFileInfo info(path);
            // One missing path fails the whole choice: entries gathered so far are dropped, and
            // the return keeps done from being called again below.
            if (!info.exists()) {
                done(Failure{Failure::Kind::state, "cannot read the length of " + path, {}, {}});
                return;
            }
            SelectedFileMetadata entry;
            entry.path = path;
            entry.displayName = path.mid(path.lastIndexOf('/') + 1);
            entry.size = info.size();
            entries.push_back(entry);
        }
        done(entries);
    });
}

void NativeFileSelectionGateway::selectMedia(Reply<QList<SelectedFileMetadata>> done) {
    later([done] { done(QList<SelectedFileMetadata>{}); });
}

void NativeFileSelectionGateway::selectDirectory(Reply<std::optional<QList<SelectedFileMetadata>>> done) {
    if (!m_dialogs) {
        later([done] { done(std::optional<QList<SelectedFileMetadata>>()); });
        return;
    }
    m_dialogs->openFolder([done](std::optional<QString> path) {
        if (!path) {
            done(std::optional<QList<SelectedFileMetadata>>());
            return;
        }
        static const QRegularExpression separators("[/\\\\]+");
        // Skipping empty parts ignores trailing separators: "/srv/docs/" gives "docs", while "/"
        // leaves no piece and is answered like a cancel. Splitting at both separators also means
        // the display name is its own row key.
        const QStringList pieces = path->split(separators, Qt::SkipEmptyParts);
        if (pieces.isEmpty()) {
            done(std::optional<QList<SelectedFileMetadata>>());
            return;
        }
        SelectedFileMetadata entry;
        entry.path = *path;
        entry.displayName = pieces.last();
        entry.isDirectory = true;
        done(std::optional<QList<SelectedFileMetadata>>(QList<SelectedFileMetadata>{entry}));
    });
}

void NativeFileSelectionGateway::prepareForSend(const QList<SelectedFileMetadata>& entries,
                                                Reply<QList<SelectedFileMetadata>> done) {
    channels::List paths;
    for (const auto& e : entries)
        if (!e.isText && !e.isClipboard) paths.emplace_back(e.path);
    if (paths.empty()) {
        later([done, entries] { done(entries); });
        return;
    }
    // Best effort: every failure is swallowed, the reply ignored.
    channels::MethodChannel(*m_host, "pelvane/desktop")
        .invokeMethod("bookmarkSendSources", channels::Value::map({{"paths", channels::Value(std::move(paths))}}),
                      [done, entries](channels::MethodResponse) { done(entries); });
}

QString selectionKey(const QString& displayName) {
    const int slash = displayName.indexOf('/');
    const int backslash = displayName.indexOf('\\');
    // With both separators present the earlier one cuts: "a\b/c" has them at 1 and 3, so the key
    // is "a". If one is absent its index is -1 and max picks the other; if both are, the whole
    // name is the key.
    int cut = -1;
    if (slash >= 0 && backslash >= 0)
        cut = std::min(slash, backslash);
    else
        cut = std::max(slash, backslash);
    return cut < 0 ? displayName : displayName.left(cut);
}

QList<SendSelectionGroup> groupSendSelection(const QList<SelectedFileMetadata>& entries) {
    QList<SendSelectionGroup> groups;
    QHash<QString, qsizetype> index;
    for (const auto& e : entries) {
        const QString key = selectionKey(e.displayName);
        auto it = index.find(key);
        if (it == index.end()) {
            // The map holds positions, not pointers, because groups may reallocate as it grows.
            // Inserting before push_back makes size() the new group's index, and rows keep the
            // order of first appearance.
            it = index.insert(key, groups.size());
            SendSelectionGroup group;
            group.name = key;
            groups.push_back(group);
        }
        groups[*it].entries.push_back(e);
    }
    return groups;
}

Outcome<MergedSelection> mergeSendSelection(const QList<SelectedFileMetadata>& current,
                                            const QList<SelectedFileMetadata>& incoming) {
    QSet<QString> taken_paths;
    QSet<QString> taken_roots;
    for (const auto& e : current) {
        taken_paths.insert(e.path);
        taken_roots.insert(selectionKey(e.displayName).toLower());
    }
    MergedSelection result;
    result.merged = current;
    for (const auto& group : groupSendSelection(incoming)) {
        const QString root = group.name.toLower();
        bool refused = taken_roots.contains(root);
        // Recorded even for a refused group, so a later incoming group whose name differs only in
        // case is refused too.
        taken_roots.insert(root);
        if (!refused) {
            // Catches a path already selected under another name; a single match refuses the whole
            // group, so no row is merged in part.
            for (const auto& e : group.entries)
                if (taken_paths.contains(e.path)) refused = true;
        }
        if (refused) {
            result.skipped += group.entries;
            ++result.skippedGroups;
        } else {
            result.merged += group.entries;
        }
    }
    // Counts current and accepted rows together: 1,000 pass, 1,001 fail. On failure the caller's
    // current list is untouched.
    if (groupSendSelection(result.merged).size() > kMaxSelectionGroups)
        return Failure{Failure::Kind::host, "more than 1,000 rows", "selection_limit", {}};
    return result;
}

}  // namespace pelvane::ui::files

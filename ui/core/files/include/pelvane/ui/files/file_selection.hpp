#pragma once
// Choosing what to send: the pickers, keeping access to the chosen paths before a send, and the
// two pure functions that group a selection into rows and merge new entries into it.

#include <pelvane/ui/models/outcome.hpp>
#include <pelvane/ui/models/transfer_models.hpp>

#include <QList>
#include <QString>

#include <functional>
#include <optional>

namespace pelvane::channels {
class Endpoint;
}

namespace pelvane::ui::files {

using models::SelectedFileMetadata;
using models::SendSelectionGroup;

// The platform's open panels. Each answers once, on the GUI thread: the chosen absolute paths,
// or none when cancelled.
class DialogPresenter {
public:
    virtual ~DialogPresenter() = default;
    virtual void openFiles(std::function<void(std::optional<QStringList>)> done) = 0;
    virtual void openFolder(std::function<void(std::optional<QString>)> done) = 0;
};

class FileSelectionGateway {
public:
    virtual ~FileSelectionGateway() = default;
    // One entry per chosen file (size read from the file); an empty list when cancelled.
    virtual void selectFiles(Reply<QList<SelectedFileMetadata>> done) = 0;
    // Always an empty list on this platform.
    virtual void selectMedia(Reply<QList<SelectedFileMetadata>> done) = 0;
    // One folder entry, or none when cancelled (or "/" was chosen).
    virtual void selectDirectory(Reply<std::optional<QList<SelectedFileMetadata>>> done) = 0;
    // Asks the host to keep access to the file and folder paths (best effort); answers the same list.
    virtual void prepareForSend(const QList<SelectedFileMetadata>& entries, Reply<QList<SelectedFileMetadata>> done) = 0;
    // Nothing to release on this platform.
    virtual void releasePrepared() {}
};

class NativeFileSelectionGateway final : public FileSelectionGateway {
public:
    // `host` is the UI end of the messenger ("pelvane/desktop"); `dialogs` shows the panels
    // (QuickDialogPresenter in a window; may be null where no panel can be shown).
    NativeFileSelectionGateway(channels::Endpoint& host, DialogPresenter* dialogs);
    void selectFiles(Reply<QList<SelectedFileMetadata>> done) override;
    void selectMedia(Reply<QList<SelectedFileMetadata>> done) override;
    void selectDirectory(Reply<std::optional<QList<SelectedFileMetadata>>> done) override;
    void prepareForSend(const QList<SelectedFileMetadata>& entries, Reply<QList<SelectedFileMetadata>> done) override;

private:
    channels::Endpoint* m_host;
    DialogPresenter* m_dialogs;
};

// The row key of a display name: the text before its first "/" or "\".
QString selectionKey(const QString& displayName);
QList<SendSelectionGroup> groupSendSelection(const QList<SelectedFileMetadata>& entries);

struct MergedSelection {
    QList<SelectedFileMetadata> merged;   // current entries, then the accepted new ones
    QList<SelectedFileMetadata> skipped;  // refused as duplicates, in order
    int skippedGroups = 0;
};
inline constexpr int kMaxSelectionGroups = 1000;
// Fails with the host-style code "selection_limit" when the result would have more than 1,000 rows.
Outcome<MergedSelection> mergeSendSelection(const QList<SelectedFileMetadata>& current,
                                            const QList<SelectedFileMetadata>& incoming);

}  // namespace pelvane::ui::files

/*
 * Keeps the entries chosen for sending, hands them to the controller and lets go of those that
 * leave unsent. Pickers, typed text and dropped paths end in replaceSelection() or
 * appendSelection(), and both store the list through setSelection(), which keeps the grouped model
 * in step. At most one staged draft file belongs to the selection: replacing the selection deletes
 * it, and an accepted send only forgets its path. Answers that arrive later check that the page is
 * still shown before they change the selection.
 */
#include "sending.hpp"

#include "shell_context.hpp"

#include <pelvane/ui/desktop/drop_metadata.hpp>
#include <pelvane/ui/desktop/graphemes.hpp>
#include <pelvane/ui/desktop/off_thread.hpp>
#include <pelvane/ui/desktop/text_draft.hpp>
#include <pelvane/ui/files/file_selection.hpp>
#include <pelvane/ui/shell/app_shell_controller.hpp>

#include <QPointer>

namespace pelvane::app::shell {

using namespace ui::models;
using ui::desktop::SelectionEntry;
using ui::desktop::SelectionError;

// Copies field by field, so a field added to both types is lost unless it is also copied here.
SelectedFileMetadata toMetadata(const SelectionEntry& e) {
    SelectedFileMetadata m;
    m.path = e.path;
    m.displayName = e.displayName;
    m.size = e.size;
    m.isDirectory = e.isDirectory;
    m.isText = e.isText;
    m.isClipboard = e.isClipboard;
    m.textSourceTitle = e.textSourceTitle;
    return m;
}

QList<SelectedFileMetadata> toMetadata(const std::vector<SelectionEntry>& entries) {
    QList<SelectedFileMetadata> out;
    for (const auto& e : entries) out.push_back(toMetadata(e));
    return out;
}

namespace {

// Size, directory flag and source title are left out, so an entry whose size has changed still
// counts as the same one.
bool same_entry(const SelectedFileMetadata& a, const SelectedFileMetadata& b) {
    return a.path == b.path && a.displayName == b.displayName && a.isText == b.isText && a.isClipboard == b.isClipboard;
}

// A list that gained an entry collapses the card; one that only lost entries keeps it.
bool gained_entry(const QList<SelectedFileMetadata>& before, const QList<SelectedFileMetadata>& after) {
    // Going from a, b to a gives false, and from a to b gives true. An empty new list gives false,
    // which is why replaceSelection() tests for that case itself.
    return std::any_of(after.begin(), after.end(), [&](const auto& e) {
        return std::none_of(before.begin(), before.end(), [&](const auto& b) { return same_entry(b, e); });
    });
}

}  // namespace

SendingController::SendingController(ShellContext& context, QObject* parent) : QObject(parent), ctx_(context) {}
SendingController::~SendingController() = default;

RecordListModel* SendingController::groups() const { return &groups_; }

QString SendingController::heading() const {
    std::vector<GroupShape> shapes;
    for (const auto& g : ui::files::groupSendSelection(selection_)) {
        // The first entry stands for its whole group; front() requires that a group is never
        // empty.
        const SelectedFileMetadata& first = g.entries.front();
        shapes.push_back({g.isDirectory(), first.isClipboard, first.isText});
    }
    return selectionSummary(ctx_.l10n(), shapes);
}

QString SendingController::size() const {
    const QList<SendSelectionGroup> groups = ui::files::groupSendSelection(selection_);
    if (groups.isEmpty()) return {};
    qint64 total = 0;
    for (const auto& g : groups) {
        // One group of unknown size blanks the whole text, because a sum of the others would read
        // as a total that is too low.
        if (!g.sizeKnown()) return {};
        total += g.size();
    }
    if (total <= 0) return {};
    return transferBytes(ctx_.s.presentation->formats(), total);
}

QVariantList SendingController::rows() const {
    QVariantList rows;
    const auto& l10n = ctx_.l10n();
    for (const auto& g : ui::files::groupSendSelection(selection_)) {
        const SelectedFileMetadata& first = g.entries.front();
        QString icon, label;
        // A plain file or typed text matches neither branch and keeps an empty icon name.
        if (g.isDirectory()) icon = QStringLiteral("folder");
        else if (first.isClipboard) icon = first.isText ? QStringLiteral("paste") : QStringLiteral("image");
        if (first.isText)
            label = first.textSourceTitle.value_or(qstr(first.isClipboard ? l10n.clipboardText() : l10n.textTransfer()));
        else
            label = first.isClipboard ? qstr(l10n.clipboardImage()) : g.name;
        // Only the label is passed through displaySafeText(). The name stays as it is, the form
        // removeGroup() compares with.
        rows.push_back(QVariantMap{
            {QStringLiteral("name"), g.name},
            {QStringLiteral("firstPath"), first.path},
            {QStringLiteral("icon"), icon},
            {QStringLiteral("label"), ui::desktop::displaySafeText(label)},
            {QStringLiteral("sizeText"), g.sizeKnown() ? transferBytes(ctx_.s.presentation->formats(), g.size()) : QString()},
        });
    }
    return rows;
}

// Shares selectionChanged with the list itself; the early return keeps a repeated value from
// signalling.
void SendingController::setExpanded(bool expanded) {
    if (expanded == expanded_) return;
    expanded_ = expanded;
    emit selectionChanged();
}

// Updates both the list and the groups before signalling, so slots see them agree. It releases no
// entries and deletes no draft: that is left to the callers.
void SendingController::setSelection(QList<SelectedFileMetadata> entries) {
    selection_ = std::move(entries);
    groups_.setRows(ui::files::groupSendSelection(selection_));
    emit selectionChanged();
}

void SendingController::replaceSelection(QList<SelectedFileMetadata> entries) {
    const QList<SelectedFileMetadata> old = selection_;
    if (entries.isEmpty() || gained_entry(old, entries)) expanded_ = false;
    // Taken out before setSelection() signals, so slots do not see the old draft beside the new
    // entries. The file itself is deleted last, after the old entries are released.
    const std::optional<QString> old_draft = std::exchange(pending_draft_, std::nullopt);
    setSelection(std::move(entries));
    if (!old.isEmpty()) ctx_.controller().releaseSelection(old);
    if (old_draft) deleteDraft(*old_draft);
}

void SendingController::stageDraft(QList<SelectedFileMetadata> entries, const QString& draftPath) {
    // Has to come before the new path is stored, because replaceSelection() deletes whatever draft
    // pending_draft_ holds at that moment.
    replaceSelection(std::move(entries));
    pending_draft_ = draftPath;
}

void SendingController::stageDraft(const SelectionEntry& entry) { stageDraft({toMetadata(entry)}, entry.path); }

// Calls done before returning, with true only when the merge was refused and the selection left as
// it was.
void SendingController::appendSelection(QList<SelectedFileMetadata> entries, std::function<void(bool)> done) {
    const auto text_or_clip = [](const QList<SelectedFileMetadata>& list) {
        return std::any_of(list.begin(), list.end(), [](const auto& e) { return e.isText || e.isClipboard; });
    };
    // Text and clipboard entries do not mix with files. If either side holds one, or a draft is
    // staged, the new entries replace the old instead of joining them.
    if (pending_draft_ || text_or_clip(selection_) || text_or_clip(entries)) {
        replaceSelection(std::move(entries));
        if (done) done(false);
        return;
    }
    auto merged = ui::files::mergeSendSelection(selection_, entries);
    if (!merged.ok()) {
        // The refused entries never enter the selection, so they are released here or not at all.
        ctx_.controller().releaseSelection(entries);
        if (done) done(true);
        return;
    }
    // Compares with the old list, so it must run before setSelection() overwrites it.
    if (gained_entry(selection_, merged.value().merged)) expanded_ = false;
    setSelection(merged.value().merged);
    if (merged.value().skippedGroups > 0) {
        QList<SelectedFileMetadata> release;
        for (const auto& e : merged.value().skipped) {
            // A skipped entry can have the same path as a selected one. Releasing it would let go
            // of a path that is still to be sent, so only paths absent from the selection are
            // released.
            const bool kept = std::any_of(selection_.begin(), selection_.end(),
                                          [&](const auto& s) { return s.path == e.path; });
            if (!kept) release.push_back(e);
        }
        if (!release.isEmpty()) ctx_.controller().releaseSelection(release);
        emit snackBar(qstr(ctx_.l10n().duplicateSelectionSkipped(merged.value().skippedGroups)), false);
    }
    if (done) done(false);
}

void SendingController::appendPicked(QList<SelectedFileMetadata> entries) {
    // The lambda can capture this directly because appendSelection() calls it before returning.
    appendSelection(std::move(entries), [this](bool limit) {
        if (limit) ctx_.controller().reportSelectionLimit();
    });
}

void SendingController::removeItems(const QList<SelectedFileMetadata>& entries) {
    QList<SelectedFileMetadata> remaining, removed;
    for (const auto& e : selection_) {
        const bool gone = std::any_of(entries.begin(), entries.end(), [&](const auto& r) { return same_entry(r, e); });
        (gone ? removed : remaining).push_back(e);
    }
    if (removed.isEmpty()) return;
    // Emptying the list is left to replaceSelection(), which also collapses the card, releases the
    // entries and deletes the draft.
    if (remaining.isEmpty()) return replaceSelection({});
    // Deletes the draft only if its own entry was removed. The exchange clears pending_draft_ at
    // once, so later rounds find no draft.
    for (const auto& e : removed)
        if (pending_draft_ && e.path == *pending_draft_) deleteDraft(*std::exchange(pending_draft_, std::nullopt));
    setSelection(remaining);
    ctx_.controller().releaseSelection(removed);
}

void SendingController::removeGroup(const QString& groupName) {
    // Only the first group with this name is removed. The loop keeps the computed groups alive
    // while removeItems() reads g.entries.
    for (const auto& g : ui::files::groupSendSelection(selection_))
        if (g.name == groupName) return removeItems(g.entries);
}

// Emits no selectionChanged, unlike the other ways to empty the selection.
void SendingController::release() {
    ctx_.controller().releaseSelection(selection_);
    selection_.clear();
    if (pending_draft_) deleteDraft(*std::exchange(pending_draft_, std::nullopt));
}

void SendingController::onPicked(std::optional<QList<SelectedFileMetadata>> picked) {
    if (!picked) return;  // cancelled
    // The page was hidden while the picker was open, so the entries are given back instead of
    // being added.
    if (!ctx_.shown) return ctx_.controller().releaseSelection(*picked);
    appendPicked(std::move(*picked));
}

void SendingController::chooseFiles() {
    // The picker may answer after this controller has gone; the pointer is null by then and the
    // answer is dropped.
    QPointer<SendingController> self(this);
    ctx_.controller().selectFiles([self](auto picked) {
        if (self) self->onPicked(std::move(picked));
    });
}

void SendingController::chooseDirectory() {
    QPointer<SendingController> self(this);
    ctx_.controller().selectDirectory([self](auto picked) {
        if (self) self->onPicked(std::move(picked));
    });
}

void SendingController::submitText(const QString& entered) {
    // The limit counts UTF-8 bytes, not characters: "é" takes two. Text of exactly max_text_bytes
    // is still accepted.
    const qsizetype bytes = entered.toUtf8().size();
    if (bytes == 0 || bytes > ui::desktop::max_text_bytes) return;
    // Read here so that the worker gets a plain string and does not touch the context.
    const QString support = ctx_.supportDirectory();
    // The watcher lives in this object: the answer never reaches it once it has gone.
    ui::desktop::runOffThread(
        this, [support, entered] { return ui::desktop::stageTextTransferDraft(support, entered); },
        [this](std::variant<SelectionEntry, SelectionError> staged) {
            if (const auto* entry = std::get_if<SelectionEntry>(&staged)) {
                // The draft file already exists but no selection will take it, so it is deleted
                // here.
                if (!ctx_.shown) return deleteDraft(entry->path);
                return stageDraft(*entry);
            }
            if (ctx_.shown) emit snackBar(ctx_.text(ctx_.l10n().textDraftFailed()), false);
        });
}

void SendingController::dropPaths(const QStringList& paths) {
    ui::desktop::runOffThread(this, [paths] { return ui::desktop::loadDesktopDropMetadata(paths); },
                              [this](std::variant<std::vector<SelectionEntry>, SelectionError> loaded) {
                                  if (!ctx_.shown) return;
                                  const QString failed = ctx_.text(ctx_.l10n().droppedItemsFailed());
                                  if (std::holds_alternative<SelectionError>(loaded)) return emit snackBar(failed, false);
                                  appendSelection(toMetadata(std::get<std::vector<SelectionEntry>>(loaded)),
                                                  [this, failed](bool limit) {
                                                      if (limit) emit snackBar(failed, false);
                                                  });
                                  // Follows the append even when the limit refused the items, so
                                  // the message and the send tab appear together.
                                  emit tabRequested(AppShell::send);
                              });
}

void SendingController::sendTo(const QString& deviceId) {
    if (selection_.isEmpty()) return;
    const auto& snapshot = ctx_.controller().snapshot();
    if (!snapshot) return;
    // A copy, so the send does not depend on the snapshot staying in place.
    std::optional<DashboardDevice> device;
    for (const auto& d : snapshot->devices)
        if (d.deviceId == deviceId) device = d;
    if (!device) return;
    // This step calls back before it returns, so it captures this directly. The answer to
    // sendSelection() may come later and goes through a QPointer.
    ctx_.prepareTransferNotifications([this, device = *device](bool go) {
        if (!go) return;
        QPointer<SendingController> self(this);
        ctx_.controller().sendSelection(device, selection_, [self](bool ok, std::optional<TransferTask> task) {
            if (!self || !self->ctx_.shown) return;
            // A refused command (another one ran, or the engine answered an error) keeps the
            // selection and its staged draft.
            if (!ok) return;
            // The draft is the engine's now: forgotten, not deleted.
            self->pending_draft_.reset();
            // Works only after the reset above: with the path still stored, this call would delete
            // the file being sent.
            self->replaceSelection({});
            // Details open only for files still under way, not for text, clipboard contents or a
            // task that has already finished.
            if (task && !task->isText && !task->isClipboard && !isFinished(task->status))
                emit self->detailsWanted(task->transferId);
        });
    });
}

}  // namespace pelvane::app::shell

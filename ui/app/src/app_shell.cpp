#include <pelvane/app/app_shell.hpp>
#include <pelvane/app/presentation.hpp>
#include <pelvane/app/presentation_object.hpp>
#include <pelvane/app/received_file.hpp>

#include <pelvane/ui/desktop/clipboard_gateway.hpp>
#include <pelvane/ui/desktop/clipboard_selection.hpp>
#include <pelvane/ui/desktop/desktop_integration.hpp>
#include <pelvane/ui/desktop/device_preferences.hpp>
#include <pelvane/ui/desktop/drop_metadata.hpp>
#include <pelvane/ui/desktop/graphemes.hpp>
#include <pelvane/ui/desktop/notification_gateway.hpp>
#include <pelvane/ui/desktop/off_thread.hpp>
#include <pelvane/ui/desktop/text_draft.hpp>
#include <pelvane/ui/files/file_selection.hpp>
#include <pelvane/ui/files/receive_preferences.hpp>
#include <pelvane/ui/l10n/app_strings_base.hpp>
#include <pelvane/ui/shell/app_shell_controller.hpp>
#include <pelvane/ui/updates/store_review.hpp>
#include <pelvane/ui/updates/update_controller.hpp>

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

namespace pelvane::app {

using namespace ui::models;
using ui::desktop::SelectionEntry;
using ui::desktop::SelectionError;

namespace {

SelectedFileMetadata to_metadata(const SelectionEntry& e) {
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

QList<SelectedFileMetadata> to_metadata(const std::vector<SelectionEntry>& entries) {
    QList<SelectedFileMetadata> out;
    for (const auto& e : entries) out.push_back(to_metadata(e));
    return out;
}

bool same_entry(const SelectedFileMetadata& a, const SelectedFileMetadata& b) {
    return a.path == b.path && a.displayName == b.displayName && a.isText == b.isText && a.isClipboard == b.isClipboard;
}

bool is_finished(TransferTaskStatus s) {
    return s == TransferTaskStatus::completed || s == TransferTaskStatus::failed || s == TransferTaskStatus::cancelled;
}

// Whether the focused item takes typed text, so Control+V belongs to it.
bool is_text_input(QQuickItem* item) {
    for (; item; item = item->parentItem()) {
        const QMetaObject* meta = item->metaObject();
        for (; meta; meta = meta->superClass()) {
            const QLatin1String name(meta->className());
            if (name == QLatin1String("QQuickTextInput") || name == QLatin1String("QQuickTextEdit")) return true;
        }
    }
    return false;
}

// Whether the focused item lies in a popup (a dialog, a menu) above the shell.
bool is_in_popup(QQuickItem* item) {
    for (; item; item = item->parentItem())
        if (QLatin1String(item->metaObject()->className()) == QLatin1String("QQuickPopupItem")) return true;
    return false;
}

}  // namespace

struct AppShell::Lists {
    SendSelectionGroupListModel groups;
    TransferListModel send;
    TransferListModel receive;
    DeviceListModel devices;
};

AppShell::AppShell(Services services, QObject* parent)
    : QObject(parent), s_(std::move(services)), lists_(std::make_unique<Lists>()) {
    prompts_ = new PromptQueue([this] { return pendingPrompts(); }, [this] { return shown_; }, this);
    connect(prompts_, &PromptQueue::openPrompt, this, &AppShell::openPrompt);
    connect(prompts_, &PromptQueue::closePrompt, this, &AppShell::closePrompt);
}

AppShell::~AppShell() {
    if (shown_) dispose();
}

ui::shell::AppShellController* AppShell::controller() const { return s_.controller; }
RecordListModel* AppShell::selectionGroups() const { return &lists_->groups; }
RecordListModel* AppShell::sendTransfers() const { return &lists_->send; }
RecordListModel* AppShell::receiveTransfers() const { return &lists_->receive; }
RecordListModel* AppShell::devices() const { return &lists_->devices; }

QString AppShell::text(std::string_view s) const { return qstr(s); }

void AppShell::start(QQuickWindow* window) {
    if (started_) return;
    started_ = true;
    shown_ = true;
    auto* c = s_.controller;
    window_ = window;
    if (window) {
        window->installEventFilter(this);
        prompts_->setWindow(window);
    }
    if (s_.devicePreferences) {
        s_.devicePreferences->initialize();
        connect(s_.devicePreferences, &ui::desktop::DevicePreferences::changed, this, &AppShell::rebuildLists);
    }
    clipboard_loader_ = new ui::desktop::ClipboardSelectionLoader(
        *s_.clipboard,
        {s_.supportDirectory, s_.readPlainText ? s_.readPlainText : [] { return std::optional<QString>(); }, {}, {}},
        this);
    clipboard_writer_ = new ui::desktop::ClipboardWriteCoordinator(
        *s_.clipboard,
        [this](const QString& id, std::function<void(std::optional<QString>)> done) {
            const auto task = transfer(id);
            if (!task) return done(std::nullopt);
            s_.controller->textTransferPath(*task, [done](ui::Outcome<QString> path) {
                if (!path.ok()) return done(std::nullopt);
                done(path.value());
            });
        },
        [this](const QString& line) {
            if (s_.receivePreferences) s_.receivePreferences->reportDiagnostic(line);
        },
        [this](const ui::desktop::ClipboardWriteCoordinator::Task&, const QString& code) {
            onAutoClipboardWriteComplete(code);
        },
        this);
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        app_state_ = state;
        if (state == Qt::ApplicationActive && clipboard_writer_) clipboard_writer_->handleApplicationActive();
    });
    if (s_.screenshot)
        connect(s_.screenshot, &ui::desktop::ScreenshotGateway::permissionDenied, this, [this] {
            if (!shown_ || permission_dialog_open_) return;
            permission_dialog_open_ = true;
            emit permissionDialogRequested();
        });
    connect(c, &ui::shell::AppShellController::changed, this, [this] {
        prompts_->schedule();
        onControllerChanged();
    });
    connect(c, &ui::shell::AppShellController::skippedCompletion, this, &AppShell::showSkippedNotice);
    connect(c, &ui::shell::AppShellController::clipboardCompletion, this, [this](const TransferTask& task) {
        if (clipboard_writer_) clipboard_writer_->enqueueReceived({task.transferId, task.isText});
    });
    connect(c, &ui::shell::AppShellController::incomingNotification, this, &AppShell::handleIncomingNotification);
    if (s_.review) {
        connect(c, &ui::shell::AppShellController::transferCompleted, this, &AppShell::onTransferCompletedForReview);
        connect(c, &ui::shell::AppShellController::transferFailed, this, [this] {
            if (review_timer_) review_timer_->stop();
            s_.review->recordFailedTransfer();
        });
    }
    if (s_.updates) {
        s_.updates->setTransferActive([this] {
            const auto& snapshot = s_.controller->snapshot();
            if (!snapshot) return false;
            return std::any_of(snapshot->transfers.begin(), snapshot->transfers.end(), [](const TransferTask& t) {
                return t.status == TransferTaskStatus::awaitingAcceptance || t.status == TransferTaskStatus::preparing ||
                       t.status == TransferTaskStatus::transferring || t.status == TransferTaskStatus::retrying;
            });
        });
        connect(s_.updates, &ui::updates::UpdateController::changed, this, &AppShell::handleUpdateChange);
        s_.updates->initialize();
    }
    c->initialize([this] {
        // Shared drafts, open paths and connection links never wait on this platform.
        if (shown_) restoreScreenshotHotkey();
    });
    if (s_.desktop) connect(s_.desktop, &ui::desktop::DesktopIntegration::desktopEvent, this, &AppShell::handleDesktopEvent);
    if (s_.receivePreferences)
        connect(s_.receivePreferences, &ui::files::ReceivePreferences::changed, this, &AppShell::receivePreferencesChanged);
    onControllerChanged();
}

void AppShell::dispose() {
    if (!shown_) return;
    shown_ = false;
    if (window_) window_->removeEventFilter(this);
    disconnect(s_.controller, nullptr, this, nullptr);
    if (s_.desktop) disconnect(s_.desktop, nullptr, this, nullptr);
    if (s_.screenshot) disconnect(s_.screenshot, nullptr, this, nullptr);
    if (s_.updates) {
        disconnect(s_.updates, nullptr, this, nullptr);
        s_.updates->setTransferActive({});
    }
    if (review_timer_) review_timer_->stop();
    if (clipboard_writer_) clipboard_writer_->dispose();
    s_.controller->releaseSelection(selection_);
    selection_.clear();
    if (pending_draft_) deletePendingDraft(*std::exchange(pending_draft_, std::nullopt));
    s_.controller->dispose();
}

void AppShell::setCurrentTab(int tab) {
    if (tab < receive || tab > settings || tab == tab_) return;
    tab_ = tab;
    emit currentTabChanged();
}

void AppShell::setConnectionDialogOpen(bool open) {
    if (open == connection_dialog_open_) return;
    connection_dialog_open_ = open;
    emit flagsChanged();
}

// ---- updates and store review ----

QObject* AppShell::updatesObject() const { return s_.updates; }

void AppShell::handleUpdateChange() {
    auto* u = s_.updates;
    if (s_.review && !review_initialized_ && u->available() && u->storeChannel()) {
        review_initialized_ = true;
        s_.review->initialize();
    }
    if (update_dialog_open_ || !shown_) return;
    bool ready = false;
    if (!u->takeAvailablePrompt()) {
        if (!u->takeReadyPrompt()) return;
        ready = true;
    }
    update_dialog_open_ = true;
    emit flagsChanged();
    emit updateDialogRequested(ready);
}

void AppShell::updateDialogEnded(bool postpone) {
    if (!update_dialog_open_) return;
    update_dialog_open_ = false;
    emit flagsChanged();
    if (postpone && s_.updates) s_.updates->postpone();
}

void AppShell::showUpdateError() {
    if (!shown_ || !s_.updates || s_.updates->error().isEmpty()) return;
    const QString key = ui::updates::UpdateController::errorMessageKey(s_.updates->error());
    const QVariant text = s_.strings ? s_.strings->property(key.toUtf8().constData()) : QVariant();
    emit snackBar(text.isValid() ? text.toString() : key, true);
}

void AppShell::runUpdateAction() {
    auto* u = s_.updates;
    if (!u || !u->hasNotice()) return;
    const bool to_store = u->storeChannel() || (u->websiteChannel() && !u->canSelfUpdate());
    if (to_store) {
        u->openStore(false, [this](bool opened) {
            if (opened || !shown_ || !s_.strings) return;
            const QString key = ui::updates::UpdateController::storeOpenFailedKey(false);
            emit snackBar(s_.strings->property(key.toUtf8().constData()).toString(), true);
        });
        return;
    }
    if (s_.strings) emit snackBar(s_.strings->property("updateDownloading").toString(), true);
    QPointer<AppShell> self(this);
    u->downloadAndInstall([self] {
        if (self) self->showUpdateError();
    });
}

void AppShell::restartToUpdate() {
    if (!s_.updates) return;
    QPointer<AppShell> self(this);
    s_.updates->install([self] {
        if (self) self->showUpdateError();
    });
}

void AppShell::onTransferCompletedForReview() {
    QPointer<AppShell> self(this);
    s_.review->recordCompletedTransfer([self] {
        if (!self || !self->shown_ || !self->s_.review->isEligibleToPrompt()) return;
        if (!self->review_timer_) {
            self->review_timer_ = new QTimer(self);
            self->review_timer_->setSingleShot(true);
            connect(self->review_timer_, &QTimer::timeout, self, [s = self.data()] {
                if (!s->shown_) return;
                s->s_.review->maybeRequestReview([s] { return s->canPresentStoreReview(); }, [](bool) {});
            });
        }
        self->review_timer_->start(self->s_.reviewDelay);
    });
}

bool AppShell::canPresentStoreReview() const {
    if (!shown_) return false;
    if (app_state_ && *app_state_ != Qt::ApplicationActive) return false;
    if (const auto& snapshot = s_.controller->snapshot())
        for (const auto& t : snapshot->transfers)
            if (t.status == TransferTaskStatus::awaitingAcceptance || t.status == TransferTaskStatus::preparing ||
                t.status == TransferTaskStatus::transferring || t.status == TransferTaskStatus::retrying)
                return false;
    if (s_.updates && s_.updates->action() == ui::updates::UpdateAction::required) return false;
    return !prompts_->active() && !update_dialog_open_ && !connection_dialog_open_ && !open_details_;
}

// ---- lists ----

void AppShell::onControllerChanged() {
    rebuildLists();
    configureHost();
}

void AppShell::rebuildLists() {
    const auto& snapshot = s_.controller->snapshot();
    QList<TransferTask> send, receive;
    QList<DashboardDevice> devices;
    bool send_finished = false, receive_finished = false;
    if (snapshot) {
        for (const TransferTask& t : snapshot->transfers) {
            if (t.direction == TransferDirection::send) {
                send.push_back(t);
                send_finished = send_finished || is_finished(t.status);
            } else {
                receive.push_back(t);
                receive_finished = receive_finished || is_finished(t.status);
            }
        }
        devices = snapshot->devices;
        if (s_.devicePreferences) {
            std::vector<std::pair<QString, QString>> keys;
            for (const auto& d : devices) keys.emplace_back(d.verifiedIdentity, d.deviceId);
            QList<DashboardDevice> sorted;
            for (int i : s_.devicePreferences->sortOrder(keys)) sorted.push_back(devices[i]);
            devices = std::move(sorted);
        }
    }
    const qsizetype open_before = open_device_details_.size();
    open_device_details_.removeIf([&](const QString& id) {
        return std::none_of(devices.begin(), devices.end(), [&](const DashboardDevice& d) { return d.deviceId == id; });
    });
    if (open_device_details_.size() != open_before) emit deviceDetailsChanged();
    lists_->send.setRows(std::move(send));
    lists_->receive.setRows(std::move(receive));
    lists_->devices.setRows(std::move(devices));
    if (send_finished != send_finished_ || receive_finished != receive_finished_) {
        send_finished_ = send_finished;
        receive_finished_ = receive_finished;
    }
    emit transfersChanged();
}

void AppShell::configureHost() {
    const auto& snapshot = s_.controller->snapshot();
    if (!snapshot || !s_.desktop) return;
    const QString dir = snapshot->receiveDirectory;
    const int port = snapshot->listenerPort;
    if (dir.isEmpty() || port <= 0) return;
    if (configured_directory_ == dir && configured_port_ == port) return;
    configured_directory_ = dir;
    configured_port_ = port;
    s_.desktop->configure(port, dir);
}

std::optional<TransferTask> AppShell::transfer(const QString& id) const {
    const auto& snapshot = s_.controller->snapshot();
    if (!snapshot) return std::nullopt;
    for (const auto& t : snapshot->transfers)
        if (t.transferId == id) return t;
    return std::nullopt;
}

std::optional<IncomingOffer> AppShell::offer(const QString& id) const {
    const auto& snapshot = s_.controller->snapshot();
    if (!snapshot) return std::nullopt;
    for (const auto& o : snapshot->pendingOffers)
        if (o.transferId == id) return o;
    return std::nullopt;
}

// ---- selection ----

QString AppShell::selectionHeading() const {
    const QList<SendSelectionGroup> groups = ui::files::groupSendSelection(selection_);
    std::vector<GroupShape> shapes;
    for (const auto& g : groups) {
        const SelectedFileMetadata& first = g.entries.front();
        shapes.push_back({g.isDirectory(), first.isClipboard, first.isText});
    }
    return selectionSummary(s_.presentation->l10n(), shapes);
}

QString AppShell::selectionSize() const {
    const QList<SendSelectionGroup> groups = ui::files::groupSendSelection(selection_);
    if (groups.isEmpty()) return {};
    qint64 total = 0;
    for (const auto& g : groups) {
        if (!g.sizeKnown()) return {};
        total += g.size();
    }
    if (total <= 0) return {};
    return transferBytes(s_.presentation->formats(), total);
}

void AppShell::deletePendingDraft(const QString& path) {
    // A missing file or a failure is ignored.
    QFile::remove(path);
}

void AppShell::setSelectionExpanded(bool expanded) {
    if (expanded == selection_expanded_) return;
    selection_expanded_ = expanded;
    emit selectionChanged();
}

// A list that gained an entry collapses the card; one that only lost entries keeps it.
static bool gained_entry(const QList<SelectedFileMetadata>& before, const QList<SelectedFileMetadata>& after) {
    return std::any_of(after.begin(), after.end(), [&](const auto& e) {
        return std::none_of(before.begin(), before.end(), [&](const auto& b) { return same_entry(b, e); });
    });
}

QVariantList AppShell::selectionRows() const {
    QVariantList rows;
    const auto& l10n = s_.presentation->l10n();
    for (const auto& g : ui::files::groupSendSelection(selection_)) {
        const SelectedFileMetadata& first = g.entries.front();
        QString icon, label;
        if (g.isDirectory()) icon = QStringLiteral("folder");
        else if (first.isClipboard) icon = first.isText ? QStringLiteral("paste") : QStringLiteral("image");
        if (first.isText)
            label = first.textSourceTitle.value_or(qstr(first.isClipboard ? l10n.clipboardText() : l10n.textTransfer()));
        else
            label = first.isClipboard ? qstr(l10n.clipboardImage()) : g.name;
        rows.push_back(QVariantMap{
            {QStringLiteral("name"), g.name},
            {QStringLiteral("firstPath"), first.path},
            {QStringLiteral("icon"), icon},
            {QStringLiteral("label"), ui::desktop::displaySafeText(label)},
            {QStringLiteral("sizeText"), g.sizeKnown() ? transferBytes(s_.presentation->formats(), g.size()) : QString()},
        });
    }
    return rows;
}

void AppShell::replaceSelection(QList<SelectedFileMetadata> entries) {
    const QList<SelectedFileMetadata> old = selection_;
    if (entries.isEmpty() || gained_entry(old, entries)) selection_expanded_ = false;
    const std::optional<QString> old_draft = std::exchange(pending_draft_, std::nullopt);
    selection_ = std::move(entries);
    lists_->groups.setRows(ui::files::groupSendSelection(selection_));
    emit selectionChanged();
    if (!old.isEmpty()) s_.controller->releaseSelection(old);
    if (old_draft) deletePendingDraft(*old_draft);
}

void AppShell::appendSelection(QList<SelectedFileMetadata> entries, std::function<void(bool)> done) {
    const auto text_or_clip = [](const QList<SelectedFileMetadata>& list) {
        return std::any_of(list.begin(), list.end(), [](const auto& e) { return e.isText || e.isClipboard; });
    };
    if (pending_draft_ || text_or_clip(selection_) || text_or_clip(entries)) {
        replaceSelection(std::move(entries));
        if (done) done(false);
        return;
    }
    auto merged = ui::files::mergeSendSelection(selection_, entries);
    if (!merged.ok()) {
        s_.controller->releaseSelection(entries);
        if (done) done(true);
        return;
    }
    if (gained_entry(selection_, merged.value().merged)) selection_expanded_ = false;
    selection_ = merged.value().merged;
    lists_->groups.setRows(ui::files::groupSendSelection(selection_));
    emit selectionChanged();
    if (merged.value().skippedGroups > 0) {
        QList<SelectedFileMetadata> release;
        for (const auto& e : merged.value().skipped) {
            const bool kept = std::any_of(selection_.begin(), selection_.end(),
                                          [&](const auto& s) { return s.path == e.path; });
            if (!kept) release.push_back(e);
        }
        if (!release.isEmpty()) s_.controller->releaseSelection(release);
        emit snackBar(qstr(s_.presentation->l10n().duplicateSelectionSkipped(merged.value().skippedGroups)), false);
    }
    if (done) done(false);
}

void AppShell::removeSelectionItems(const QList<SelectedFileMetadata>& entries) {
    QList<SelectedFileMetadata> remaining, removed;
    for (const auto& e : selection_) {
        const bool gone = std::any_of(entries.begin(), entries.end(), [&](const auto& r) { return same_entry(r, e); });
        (gone ? removed : remaining).push_back(e);
    }
    if (removed.isEmpty()) return;
    if (remaining.isEmpty()) return replaceSelection({});
    for (const auto& e : removed)
        if (pending_draft_ && e.path == *pending_draft_) deletePendingDraft(*std::exchange(pending_draft_, std::nullopt));
    selection_ = remaining;
    lists_->groups.setRows(ui::files::groupSendSelection(selection_));
    emit selectionChanged();
    s_.controller->releaseSelection(removed);
}

void AppShell::removeSelectionGroup(const QString& groupName) {
    for (const auto& g : ui::files::groupSendSelection(selection_))
        if (g.name == groupName) return removeSelectionItems(g.entries);
}

void AppShell::appendPicked(std::optional<QList<SelectedFileMetadata>> picked) {
    if (!picked) return;  // cancelled
    if (!shown_) return s_.controller->releaseSelection(*picked);
    appendSelection(std::move(*picked), [this](bool limit) {
        if (limit) s_.controller->reportSelectionLimit();
    });
}

void AppShell::chooseFiles() {
    QPointer<AppShell> self(this);
    s_.controller->selectFiles([self](auto picked) {
        if (self) self->appendPicked(std::move(picked));
    });
}

void AppShell::chooseDirectory() {
    QPointer<AppShell> self(this);
    s_.controller->selectDirectory([self](auto picked) {
        if (self) self->appendPicked(std::move(picked));
    });
}

void AppShell::submitText(const QString& entered) {
    const qsizetype bytes = entered.toUtf8().size();
    if (bytes == 0 || bytes > ui::desktop::max_text_bytes) return;
    const QString support = s_.supportDirectory ? s_.supportDirectory() : QString();
    ui::desktop::runOffThread(
        this, [support, entered] { return ui::desktop::stageTextTransferDraft(support, entered); },
        [this](std::variant<SelectionEntry, SelectionError> staged) {
            if (const auto* entry = std::get_if<SelectionEntry>(&staged)) {
                if (!shown_) return deletePendingDraft(entry->path);
                replaceSelection({to_metadata(*entry)});
                pending_draft_ = entry->path;
                return;
            }
            if (shown_) emit snackBar(text(s_.presentation->l10n().textDraftFailed()), false);
        });
}

void AppShell::chooseClipboard() {
    if (clipboard_loading_ || s_.controller->busy()) return;
    clipboard_loading_ = true;
    emit flagsChanged();
    if (s_.supportDirectory)
        ui::desktop::ensureStagingFolder(s_.supportDirectory(), ui::desktop::clipboard_staging_folder);
    clipboard_loader_->load([this](ui::desktop::ClipboardSelectionResult r) {
        using S = ui::desktop::ClipboardSelectionResult::Status;
        clipboard_loading_ = false;
        emit flagsChanged();
        if (!shown_) {
            if (r.stagedPath) deletePendingDraft(*r.stagedPath);
            return;
        }
        const auto& l10n = s_.presentation->l10n();
        const QString code = r.code.value_or(QString());
        switch (r.status) {
        case S::ok:
            if (r.stagedPath) {
                replaceSelection(to_metadata(r.selection));
                pending_draft_ = r.stagedPath;
            } else {
                appendSelection(to_metadata(r.selection), [this](bool limit) {
                    if (limit) s_.controller->reportSelectionLimit();
                });
            }
            return;
        case S::empty: return emit snackBar(text(l10n.clipboardEmpty()), true);
        case S::unsupportedFiles: return emit snackBar(text(l10n.clipboardUnsupportedFiles()), true);
        case S::tooLarge:
            if (code == u"text_too_large") return emit snackBar(text(l10n.clipboardTextTooLarge()), true);
            if (code == u"too_many_files") return emit snackBar(text(l10n.messageSelectionLimit()), true);
            return emit snackBar(text(l10n.clipboardImageTooLarge()), true);
        case S::denied: return emit snackBar(text(l10n.clipboardReadDenied()), true);
        case S::error:
            if (code == u"desktop_files_failed") return emit snackBar(text(l10n.droppedItemsFailed()), true);
            if (code == u"draft_failed") return emit snackBar(text(l10n.textDraftFailed()), true);
            return emit snackBar(text(l10n.clipboardReadFailed()), true);
        }
    });
}

void AppShell::captureScreenshot() {
    if (capturing_ || clipboard_loading_ || s_.controller->busy() || !s_.screenshot) return;
    capturing_ = true;
    emit flagsChanged();
    const QString support = s_.supportDirectory ? s_.supportDirectory() : QString();
    const QString staging = ui::desktop::ensureStagingFolder(support, ui::desktop::clipboard_staging_folder);
    s_.screenshot->startCapture(true, true, staging, [this](ui::desktop::ScreenshotCaptureResult r) {
        using S = ui::desktop::ScreenshotCaptureResult::Status;
        capturing_ = false;
        emit flagsChanged();
        if (!shown_) {
            if (r.status == S::captured && r.path) deletePendingDraft(*r.path);
            return;
        }
        const auto& l10n = s_.presentation->l10n();
        switch (r.status) {
        case S::captured:
            if (auto entry = ui::desktop::screenshotResultToSelection(r)) {
                replaceSelection({to_metadata(*entry)});
                pending_draft_ = entry->path;
                setCurrentTab(send);
            }
            return emit snackBar(text(l10n.screenshotCopied()), true);
        case S::saved: return emit snackBar(text(l10n.screenshotSaved()), true);
        case S::cancelled:
        case S::busy: return;
        case S::permissionDenied:
            if (!permission_dialog_open_) {
                permission_dialog_open_ = true;
                emit permissionDialogRequested();
            }
            return;
        case S::unsupported:
        case S::error: return emit snackBar(text(l10n.screenshotFailed()), true);
        case S::tooLarge: return emit snackBar(text(l10n.clipboardImageTooLarge()), true);
        }
    });
}

void AppShell::dropPaths(const QStringList& paths) {
    ui::desktop::runOffThread(this, [paths] { return ui::desktop::loadDesktopDropMetadata(paths); },
                              [this](std::variant<std::vector<SelectionEntry>, SelectionError> loaded) {
                                  if (!shown_) return;
                                  if (std::holds_alternative<SelectionError>(loaded))
                                      return emit snackBar(text(s_.presentation->l10n().droppedItemsFailed()), false);
                                  appendSelection(to_metadata(std::get<std::vector<SelectionEntry>>(loaded)),
                                                  [this](bool limit) {
                                                      if (limit)
                                                          emit snackBar(text(s_.presentation->l10n().droppedItemsFailed()), false);
                                                  });
                                  setCurrentTab(send);
                              });
}

// ---- sending and answering ----

void AppShell::prepareTransferNotifications(std::function<void(bool)> done) {
    if (notification_flow_) return done(false);
    notification_flow_ = true;
    // Linux has no permission step: the host may always show notifications.
    const bool needed = ui::desktop::NotificationPermissionGateway::isRequestRequired();
    notification_flow_ = false;
    if (!needed) return done(true);
    done(shown_);
}

void AppShell::sendTo(const QString& deviceId) {
    if (selection_.isEmpty()) return;
    const auto& snapshot = s_.controller->snapshot();
    if (!snapshot) return;
    std::optional<DashboardDevice> device;
    for (const auto& d : snapshot->devices)
        if (d.deviceId == deviceId) device = d;
    if (!device) return;
    prepareTransferNotifications([this, device = *device](bool go) {
        if (!go) return;
        const bool was_busy = s_.controller->busy();
        QPointer<AppShell> self(this);
        s_.controller->sendSelection(device, selection_, [self, was_busy](std::optional<TransferTask> task) {
            if (!self || !self->shown_) return;
            // A refused command (another one ran, or the engine answered an error) keeps the
            // selection and its staged draft.
            const bool succeeded = task.has_value() || (!was_busy && self->s_.controller->message().isEmpty());
            if (!succeeded) return;
            self->pending_draft_.reset();
            self->replaceSelection({});
            if (task && !task->isText && !task->isClipboard && !is_finished(task->status))
                self->openTransferDetails(task->transferId);
        });
    });
}

void AppShell::decideOffer(const QString& offerId, IncomingAction action, bool fromPrompt) {
    const auto o = offer(offerId);
    if (!o) return;
    const QString key = IncomingPrompt{IncomingPrompt::Kind::offer, offerId}.queueKey();
    if (fromPrompt) prompts_->closeActive();
    const ConflictPolicy policy = s_.receivePreferences ? s_.receivePreferences->conflictPolicy() : ConflictPolicy::ask;
    const bool was_busy = s_.controller->busy();
    QPointer<AppShell> self(this);
    s_.controller->decideIncoming(*o, action, policy, [self, o = *o, action, key, was_busy, fromPrompt](bool ok) {
        if (!self) return;
        if (!ok && was_busy && fromPrompt) self->prompts_->forget(key);
        if (ok && action == IncomingAction::accept && self->shown_ && !o.isText && !o.isClipboard)
            self->openTransferDetails(o.transferId);
    });
}

void AppShell::acceptIncoming(const QString& offerId, bool fromPrompt) {
    if (fromPrompt) {
        prompts_->closeActive();
        setCurrentTab(receive);
    }
    prepareTransferNotifications([this, offerId, fromPrompt](bool go) {
        if (go) decideOffer(offerId, IncomingAction::accept, fromPrompt);
    });
}

void AppShell::rejectIncoming(const QString& offerId, bool fromPrompt) {
    decideOffer(offerId, IncomingAction::reject, fromPrompt);
}

void AppShell::blockIncoming(const QString& offerId, bool fromPrompt) {
    decideOffer(offerId, IncomingAction::block, fromPrompt);
}

void AppShell::decideConflict(const QString& conflictId, int decision, bool fromPrompt) {
    const auto& snapshot = s_.controller->snapshot();
    if (!snapshot) return;
    std::optional<ConflictRequest> request;
    for (const auto& c : snapshot->conflicts)
        if (c.conflictId == conflictId) request = c;
    if (!request) return;
    if (fromPrompt) prompts_->closeActive();
    const QString key = IncomingPrompt{IncomingPrompt::Kind::conflict, conflictId}.queueKey();
    const bool was_busy = s_.controller->busy();
    QPointer<AppShell> self(this);
    s_.controller->decideConflict(*request, static_cast<ConflictDecision>(decision), [self, key, was_busy, fromPrompt](bool ok) {
        if (self && !ok && was_busy && fromPrompt) self->prompts_->forget(key);
    });
}

QList<IncomingPrompt> AppShell::pendingPrompts() const {
    QList<IncomingPrompt> out;
    const auto& snapshot = s_.controller->snapshot();
    if (!snapshot) return out;
    for (const auto& o : snapshot->pendingOffers) out.push_back({IncomingPrompt::Kind::offer, o.transferId});
    for (const auto& c : snapshot->conflicts) out.push_back({IncomingPrompt::Kind::conflict, c.conflictId});
    return out;
}

void AppShell::promptDialogEnded(int serial) { prompts_->dialogEnded(serial); }

// ---- clipboard, records, details ----

void AppShell::copyClipboardTask(const QString& transferId) {
    const auto task = transfer(transferId);
    if (!task || !clipboard_writer_) return;
    clipboard_writer_->copyTask({task->transferId, task->isText}, [this](QString code) {
        if (!shown_) return;
        const auto& l10n = s_.presentation->l10n();
        if (code == u"ok") return emit snackBar(text(l10n.clipboardCopied()), true);
        if (code == u"error:too_large") return emit snackBar(text(l10n.clipboardWriteTooLarge()), true);
        if (code == u"error:path_unavailable") return emit snackBar(text(l10n.clipboardContentUnavailable()), true);
        if (code == u"deferred_background") return;
        emit snackBar(text(l10n.clipboardWriteFailed()), true);
    });
}

void AppShell::onAutoClipboardWriteComplete(const QString& code) {
    if (!shown_) return;
    const auto& l10n = s_.presentation->l10n();
    if (code == u"ok") return emit snackBar(text(l10n.clipboardCopied()), true);
    if (code == u"error:too_large") return emit snackBar(text(l10n.clipboardWriteTooLarge()), true);
    if (code == u"deferred_background") return;
    emit snackBar(text(l10n.clipboardWriteFailed()), true);
}

void AppShell::openTransferDetails(const QString& transferId) {
    if (!shown_ || open_details_ == transferId) return;
    open_details_ = transferId;
    emit detailsChanged();
    emit detailsRequested(transferId);
}

void AppShell::detailsClosed(const QString& transferId) {
    if (open_details_ != transferId) return;
    open_details_.reset();
    emit detailsChanged();
}

void AppShell::openReceivedFile(const QString& transferId) {
    const auto task = transfer(transferId);
    if (!task) return;
    QPointer<AppShell> self(this);
    s_.controller->transferRevealPath(*task, [self](ui::Outcome<QString> path) {
        if (!self || !self->shown_) return;
        const auto& l10n = self->s_.presentation->l10n();
        if (!path.ok() || path.value().isEmpty())
            return emit self->snackBar(qstr(l10n.recordRevealUnavailable()), false);
        const QString file = path.value();
        ui::desktop::runOffThread(self.data(), [file] { return classifyReceivedFile(file); },
                                  [self, file](ReceivedFileKind kind) {
                                      if (!self || !self->shown_) return;
                                      const auto& l10n = self->s_.presentation->l10n();
                                      switch (kind) {
                                      case ReceivedFileKind::missing:
                                          return emit self->snackBar(qstr(l10n.recordRevealUnavailable()), false);
                                      case ReceivedFileKind::runnable:
                                          // Nothing received is ever run: show it in the file manager.
                                          if (self->s_.desktop) self->s_.desktop->revealPath(file);
                                          return;
                                      case ReceivedFileKind::document:
                                          if (!openWithDefaultApplication(file))
                                              emit self->snackBar(qstr(l10n.recordOpenNoApp()), false);
                                          return;
                                      }
                                  });
    });
}

void AppShell::revealTransfer(const QString& transferId) {
    const auto task = transfer(transferId);
    if (!task) return;
    QPointer<AppShell> self(this);
    s_.controller->transferRevealPath(*task, [self](ui::Outcome<QString> path) {
        if (!self || !self->shown_) return;
        if (!path.ok() || path.value().isEmpty())
            return emit self->snackBar(qstr(self->s_.presentation->l10n().recordRevealUnavailable()), false);
        if (self->s_.desktop) self->s_.desktop->revealPath(path.value());
    });
}

void AppShell::showSkippedNotice(const TransferTask& task) {
    if (!shown_ || open_details_ == task.transferId) return;
    const auto& l10n = s_.presentation->l10n();
    const bool send = task.direction == TransferDirection::send;
    QString message;
    if (task.itemCount == 1 && task.skippedCount == 1)
        message = text(send ? l10n.skippedSentSingle() : l10n.skippedReceivedSingle());
    else
        message = qstr(send ? l10n.skippedSentCount(task.skippedCount) : l10n.skippedReceivedCount(task.skippedCount));
    emit snackBar(message, true);
}

// ---- notifications ----

void AppShell::handleIncomingNotification(const IncomingNotificationEvent& event) {
    if (!shown_ || !s_.notifications) return;
    if (event.kind == IncomingNotificationKind::cancel) return s_.notifications->cancelIncoming(event.transferId);
    const auto& l10n = s_.presentation->l10n();
    const QString resolved = s_.devicePreferences ? s_.devicePreferences->resolveName(event.peerId, event.peerName)
                                                  : event.peerName;
    const std::string name =
        notificationSenderName(l10n, ui::desktop::displaySafeText(resolved)).toStdString();
    const qint64 count = std::max<qint64>(1, event.itemCount);
    QString title, body;
    if (event.kind == IncomingNotificationKind::offer) {
        title = text(l10n.incomingNotificationTitle());
        body = qstr(event.isText ? l10n.incomingNotificationTextBody(name) : l10n.incomingNotificationFilesBody(name, count));
    } else {
        title = text(l10n.incomingAutoReceiveNotificationTitle());
        body = qstr(l10n.incomingAutoReceiveNotificationFilesBody(name, count));
    }
    s_.notifications->showIncoming(event.transferId, title, body);
}

// ---- screenshot hotkey ----

QString AppShell::hotkeyLabel() const { return hotkey_ ? hotkey_->formatLabel(false) : QString(); }
QString AppShell::hotkeyStorage() const { return hotkey_ ? hotkey_->toStorageString() : QString(); }

void AppShell::restoreScreenshotHotkey() {
    const ui::desktop::ScreenshotHotkeyStore store(s_.supportDirectory);
    const auto binding = store.load();
    if (!shown_) return;
    hotkey_ = binding;
    emit hotkeyChanged();
    if (binding && binding->isValid() && s_.screenshot) s_.screenshot->registerHotkey(*binding, [](auto) {});
}

void AppShell::applyScreenshotHotkey(const std::optional<ui::desktop::HotkeyBinding>& binding,
                                     std::function<void(ui::desktop::HotkeyRegistrationStatus)> done) {
    using Status = ui::desktop::HotkeyRegistrationStatus;
    const ui::desktop::ScreenshotHotkeyStore store(s_.supportDirectory);
    if (!binding) {
        if (s_.screenshot) s_.screenshot->unregisterHotkey();
        store.save(std::nullopt);
        hotkey_.reset();
        emit hotkeyChanged();
        return done(Status::registered);
    }
    if (!s_.screenshot) return done(Status::unsupported);
    QPointer<AppShell> self(this);
    s_.screenshot->registerHotkey(*binding, [self, binding, store, done](Status status) {
        if (self && status == Status::registered) {
            store.save(binding);
            self->hotkey_ = binding;
            emit self->hotkeyChanged();
        }
        done(status);
    });
}

void AppShell::applyScreenshotHotkeyText(const QString& storage) {
    std::optional<ui::desktop::HotkeyBinding> binding;
    if (!storage.trimmed().isEmpty()) {
        binding = ui::desktop::HotkeyBinding::parseStorageString(storage);
        if (!binding) return emit hotkeyApplied(static_cast<int>(ui::desktop::HotkeyRegistrationStatus::invalid));
    }
    applyScreenshotHotkey(binding, [this](auto status) { emit hotkeyApplied(static_cast<int>(status)); });
}

void AppShell::pauseScreenshotHotkey() {
    if (s_.screenshot) s_.screenshot->unregisterHotkey();
}

void AppShell::resumeScreenshotHotkey() {
    if (!s_.screenshot) return;
    if (hotkey_ && hotkey_->isValid()) s_.screenshot->registerHotkey(*hotkey_, [](auto) {});
    else s_.screenshot->unregisterHotkey();
}

// ---- views' lookups, preferences, dialogs ----

QVariant AppShell::offerById(const QString& id) const {
    if (auto o = offer(id)) return QVariant::fromValue(*o);
    return {};
}

QVariant AppShell::conflictById(const QString& id) const {
    const auto& snapshot = s_.controller->snapshot();
    if (snapshot)
        for (const auto& c : snapshot->conflicts)
            if (c.conflictId == id) return QVariant::fromValue(c);
    return {};
}

QVariant AppShell::transferById(const QString& id) const {
    if (auto t = transfer(id)) return QVariant::fromValue(*t);
    return {};
}

bool AppShell::isPinned(const QString& identity, const QString& deviceId) const {
    return s_.devicePreferences && s_.devicePreferences->isPinned(identity, deviceId);
}

bool AppShell::hasPreferenceKey(const QString& identity, const QString& deviceId) const {
    return ui::desktop::DevicePreferences::canonicalKeyForDevice(identity, deviceId).has_value();
}

QString AppShell::remarkFor(const QString& identity, const QString& deviceId) const {
    if (!s_.devicePreferences) return {};
    return s_.devicePreferences->remarkForDevice(identity, deviceId).value_or(QString());
}

void AppShell::setPinned(const QString& identity, const QString& deviceId, bool pinned) {
    if (s_.devicePreferences) s_.devicePreferences->setPinned(identity, deviceId, pinned);
}

QString AppShell::receiveErrorCode() const { return s_.receivePreferences ? s_.receivePreferences->errorCode() : QString(); }
bool AppShell::receivePreferencesBusy() const { return s_.receivePreferences && s_.receivePreferences->busy(); }
int AppShell::conflictPolicy() const {
    return static_cast<int>(s_.receivePreferences ? s_.receivePreferences->conflictPolicy() : ConflictPolicy::ask);
}

void AppShell::toggleDeviceDetails(const QString& deviceId) {
    if (!open_device_details_.removeOne(deviceId)) open_device_details_.push_back(deviceId);
    emit deviceDetailsChanged();
}

void AppShell::changeConflictPolicy(int policy) {
    if (!s_.receivePreferences || policy < 0 || policy > 3) return;
    // Choosing the policy in force writes nothing.
    if (policy == conflictPolicy()) return;
    s_.receivePreferences->changeConflictPolicy(static_cast<ConflictPolicy>(policy));
}

QString AppShell::receiveDirectoryLabel() const {
    const QString known = s_.receivePreferences ? s_.receivePreferences->receiveDirectory() : QString();
    if (!known.isEmpty()) return known;
    const auto& snapshot = s_.controller->snapshot();
    return snapshot ? snapshot->receiveDirectory : QString();
}

void AppShell::openReceiveDirectory() {
    const auto& snapshot = s_.controller->snapshot();
    if (!snapshot || snapshot->receiveDirectory.isEmpty() || !s_.desktop) return;
    s_.desktop->openReceiveDirectory(receiveDirectoryLabel());
}

void AppShell::retryInitialize() { s_.controller->initialize(); }

void AppShell::openScreenshotPermissionSettings() {
    if (s_.screenshot) s_.screenshot->openPermissionSettings();
}

int AppShell::requestConnectionDetails() {
    const int id = ++details_requests_;
    QPointer<AppShell> self(this);
    s_.controller->fallbackConnectionDetails([self, id](std::optional<FallbackConnectionDetails> details) {
        if (!self) return;
        emit self->connectionDetails(id, details ? QVariant::fromValue(*details) : QVariant());
    });
    return id;
}

void AppShell::requestTransferText(const QString& transferId) {
    const auto task = transfer(transferId);
    if (!task) return emit transferText(transferId, false, QString());
    const qint64 expected = task->totalBytes;
    QPointer<AppShell> self(this);
    s_.controller->textTransferPath(*task, [self, transferId, expected](ui::Outcome<QString> path) {
        if (!self) return;
        if (!path.ok()) return emit self->transferText(transferId, false, QString());
        ui::desktop::runOffThread(self.data(), [file = path.value(), expected] { return loadTransferText(file, expected); },
                                  [self, transferId](std::optional<QString> text) {
                                      if (self) emit self->transferText(transferId, text.has_value(), text.value_or(QString()));
                                  });
    });
}

// ---- keys and host events ----

bool AppShell::handleKey(int key, Qt::KeyboardModifiers modifiers, bool focusInTextInput, bool overlayOpen) {
    if (key != Qt::Key_V) return false;
    // As on Windows: Control pressed, the Super key not.
    if (!(modifiers & Qt::ControlModifier) || (modifiers & Qt::MetaModifier)) return false;
    if ((modifiers & Qt::AltModifier) || (modifiers & Qt::ShiftModifier)) return false;
    auto* c = s_.controller;
    if (!shown_ || tab_ != send || c->loading() || c->busy() || !c->hasSnapshot() || clipboard_loading_) return false;
    if (overlayOpen || open_details_ || focusInTextInput) return false;
    chooseClipboard();
    return true;
}

bool AppShell::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        auto* window = qobject_cast<QQuickWindow*>(watched);
        auto* key = static_cast<QKeyEvent*>(event);
        if (window && !key->isAutoRepeat()) {
            QQuickItem* focus = window->activeFocusItem();
            if (handleKey(key->key(), key->modifiers(), is_text_input(focus), is_in_popup(focus))) return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

void AppShell::handleDesktopEvent(const ui::desktop::DesktopEvent& event) {
    using T = ui::desktop::DesktopEvent::Type;
    switch (event.type) {
    case T::filesDropped: return dropPaths(event.paths);
    case T::openPathsReady: return;  // the host never has paths to open
    case T::networkChanged:
    case T::resumed: return s_.controller->handleNetworkChanged();
    case T::firewallAllowed:
        if (shown_) emit snackBar(text(s_.presentation->l10n().firewallAllowed()), false);
        return;
    case T::firewallStatusChanged:
        return s_.controller->handleDiscoveryStatus(event.restricted.value_or(false) ? DiscoveryStatus::denied
                                                                                      : DiscoveryStatus::ready);
    }
}

}  // namespace pelvane::app

/*
 * Joins the controllers for sending, receiving, records, clipboard, updates and lookups behind one
 * QObject: calls are forwarded down to them, and their signals come back up as signals or slot
 * calls of this object. The controllers share one ShellContext, which holds the services, the
 * application state and the shown flag. start() sets that flag, hooks the window and connects the
 * services; dispose() clears it and undoes the hooks, and the destructor calls dispose() if that
 * has not happened yet. In between, changes in the app controller rebuild the records, and key
 * presses and desktop events are routed to the controller that handles them.
 */
#include <pelvane/app/app_shell.hpp>

#include "shell/clipboard_hotkey.hpp"
#include "shell/lookups.hpp"
#include "shell/receiving.hpp"
#include "shell/records.hpp"
#include "shell/sending.hpp"
#include "shell/shell_context.hpp"
#include "shell/update_review.hpp"

#include <pelvane/ui/desktop/desktop_integration.hpp>
#include <pelvane/ui/desktop/device_preferences.hpp>
#include <pelvane/ui/files/receive_preferences.hpp>
#include <pelvane/ui/shell/app_shell_controller.hpp>
#include <pelvane/ui/updates/update_controller.hpp>

#include <QGuiApplication>
#include <QKeyEvent>
#include <QQuickItem>
#include <QQuickWindow>

namespace pelvane::app {

using namespace ui::models;
using namespace shell;

namespace {

// Whether the focused item takes typed text, so Control+V belongs to it.
bool is_text_input(QQuickItem* item) {
    // Parents are searched too, so focus on a child inside a text field still counts. A null item
    // skips the loop and gives false.
    for (; item; item = item->parentItem()) {
        const QMetaObject* meta = item->metaObject();
        // A type derived from the Qt classes reports its own class name, so the base classes have
        // to be walked as well. A Qt Quick Controls TextField, for instance, matches only at its
        // base QQuickTextInput. Names are compared because these classes are declared in Qt's
        // private headers.
        for (; meta; meta = meta->superClass()) {
            const QLatin1String name(meta->className());
            if (name == QLatin1String("QQuickTextInput") || name == QLatin1String("QQuickTextEdit")) return true;
        }
    }
    return false;
}

// Whether the focused item lies in a popup (a dialog, a menu) above the shell.
bool is_in_popup(QQuickItem* item) {
    // Popup content hangs under an item of exactly this class, so comparing the class name without
    // its base classes is enough here. With no focused item the result is false.
    for (; item; item = item->parentItem())
        if (QLatin1String(item->metaObject()->className()) == QLatin1String("QQuickPopupItem")) return true;
    return false;
}

}  // namespace

AppShell::AppShell(Services services, QObject* parent)
    : QObject(parent), ctx_(std::make_unique<ShellContext>()) {
    auto& ctx = *ctx_;
    // The services go into the context before any controller is built, so a constructor that
    // receives ctx can already find them there.
    ctx.s = std::move(services);
    sending_ = std::make_unique<SendingController>(ctx);
    receiving_ = std::make_unique<ReceivingController>(ctx);
    records_ = std::make_unique<RecordsController>(ctx);
    // Takes the sending controller by reference, so sending_ has to exist before this line.
    clipboard_ = std::make_unique<ClipboardHotkeyController>(ctx, *sending_);
    // Held by a controller this object owns: the check never outlives it.
    updates_ = std::make_unique<UpdateReviewController>(ctx, [this] {
        // Evaluated at the time of the call, not now. It yields true only while no prompt is
        // active, the connection dialog is closed and no transfer details are open; one of these
        // alone makes it false. It reads receiving_ and records_, which are both built above.
        return !receiving_->prompts().active() && !connection_dialog_open_ && !records_->openDetails();
    });
    lookups_ = std::make_unique<LookupController>(ctx);

    auto* s = sending_.get();
    connect(s, &SendingController::selectionChanged, this, &AppShell::selectionChanged);
    connect(s, &SendingController::snackBar, this, &AppShell::snackBar);
    // Tab requests go through the slot rather than straight to a signal, so the range and
    // same-value checks of setCurrentTab() apply to them too.
    connect(s, &SendingController::tabRequested, this, &AppShell::setCurrentTab);
    // Details belong to the records controller. Routing the request through this object lets the
    // sending controller open them without holding a reference to records_.
    connect(s, &SendingController::detailsWanted, this, &AppShell::openTransferDetails);
    auto* r = receiving_.get();
    connect(r, &ReceivingController::openPrompt, this, &AppShell::openPrompt);
    connect(r, &ReceivingController::closePrompt, this, &AppShell::closePrompt);
    connect(r, &ReceivingController::tabRequested, this, &AppShell::setCurrentTab);
    connect(r, &ReceivingController::detailsWanted, this, &AppShell::openTransferDetails);
    auto* rec = records_.get();
    connect(rec, &RecordsController::transfersChanged, this, &AppShell::transfersChanged);
    connect(rec, &RecordsController::deviceDetailsChanged, this, &AppShell::deviceDetailsChanged);
    connect(rec, &RecordsController::detailsChanged, this, &AppShell::detailsChanged);
    connect(rec, &RecordsController::detailsRequested, this, &AppShell::detailsRequested);
    connect(rec, &RecordsController::transferText, this, &AppShell::transferText);
    connect(rec, &RecordsController::snackBar, this, &AppShell::snackBar);
    auto* c = clipboard_.get();
    connect(c, &ClipboardHotkeyController::flagsChanged, this, &AppShell::flagsChanged);
    connect(c, &ClipboardHotkeyController::hotkeyChanged, this, &AppShell::hotkeyChanged);
    connect(c, &ClipboardHotkeyController::hotkeyApplied, this, &AppShell::hotkeyApplied);
    connect(c, &ClipboardHotkeyController::permissionDialogRequested, this, &AppShell::permissionDialogRequested);
    connect(c, &ClipboardHotkeyController::snackBar, this, &AppShell::snackBar);
    connect(c, &ClipboardHotkeyController::tabRequested, this, &AppShell::setCurrentTab);
    auto* u = updates_.get();
    // The open state of the update dialog is announced through the same flagsChanged signal as the
    // clipboard flags and the connection dialog, so a listener has to read all of them again.
    connect(u, &UpdateReviewController::dialogOpenChanged, this, &AppShell::flagsChanged);
    connect(u, &UpdateReviewController::updateDialogRequested, this, &AppShell::updateDialogRequested);
    connect(u, &UpdateReviewController::snackBar, this, &AppShell::snackBar);
    connect(lookups_.get(), &LookupController::connectionDetails, this, &AppShell::connectionDetails);
}

AppShell::~AppShell() {
    // A shell that was never started, or was already disposed, skips this. The controllers are
    // still alive in the destructor body, which dispose() relies on.
    if (ctx_->shown) dispose();
}

void AppShell::start(QQuickWindow* window) {
    // started_ is not reset by dispose(), so a shell runs once: a later start() returns here
    // without effect.
    if (started_) return;
    started_ = true;
    // Set before the connections and initialize() below, because the callbacks and handlers test
    // it and would otherwise ignore an early call.
    ctx_->shown = true;
    const auto& s = ctx_->s;
    auto* c = s.controller;
    window_ = window;
    // The window may be null; key handling and the prompts' window are then left out. The app
    // controller, in contrast, is used without a test and must be present.
    if (window) {
        window->installEventFilter(this);
        receiving_->prompts().setWindow(window);
    }
    if (s.devicePreferences) {
        // Runs before the connection is made, so a change signalled during initialize() triggers
        // no rebuild. The onControllerChanged() call at the end of start() builds the records in
        // any case.
        s.devicePreferences->initialize();
        connect(s.devicePreferences, &ui::desktop::DevicePreferences::changed, records_.get(), &RecordsController::rebuild);
    }
    clipboard_->start();
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, &AppShell::windowStateChanged);
    connect(c, &ui::shell::AppShellController::changed, this, [this] {
        // Prompts are scheduled before the records are rebuilt, on each change of the controller.
        receiving_->prompts().schedule();
        onControllerChanged();
    });
    connect(c, &ui::shell::AppShellController::skippedCompletion, records_.get(), &RecordsController::showSkippedNotice);
    connect(c, &ui::shell::AppShellController::clipboardCompletion, clipboard_.get(),
            &ClipboardHotkeyController::receivedClipboard);
    connect(c, &ui::shell::AppShellController::incomingNotification, receiving_.get(),
            &ReceivingController::handleIncomingNotification);
    updates_->start();
    // The completion callback can arrive after this object is gone. QPointer then reads null, and
    // the shown test covers the case where the shell still exists but was disposed.
    QPointer<AppShell> self(this);
    c->initialize([self] {
        // Shared drafts, open paths and connection links never wait on this platform.
        if (self && self->ctx_->shown) self->clipboard_->restoreHotkey();
    });
    if (s.desktop) connect(s.desktop, &ui::desktop::DesktopIntegration::desktopEvent, this, &AppShell::handleDesktopEvent);
    if (s.receivePreferences)
        connect(s.receivePreferences, &ui::files::ReceivePreferences::changed, this, &AppShell::receivePreferencesChanged);
    // Fills the records and configures the host once from the current state, without waiting for
    // the first changed signal.
    onControllerChanged();
}

void AppShell::dispose() {
    // Makes a second call harmless, for example an explicit dispose() followed by the destructor.
    if (!ctx_->shown) return;
    // Cleared first, so that an initialize() callback, a key press or a firewall event arriving
    // during teardown finds the shell no longer shown.
    ctx_->shown = false;
    const auto& s = ctx_->s;
    if (window_) window_->removeEventFilter(this);
    // These are the receivers start() names when connecting the app controller; the lambda on
    // changed uses this object as its context and goes with it. If start() connects another
    // receiver to the controller, it has to be added here.
    for (QObject* receiver : std::initializer_list<QObject*>{this, receiving_.get(), records_.get(), clipboard_.get()})
        disconnect(s.controller, nullptr, receiver, nullptr);
    if (s.desktop) disconnect(s.desktop, nullptr, this, nullptr);
    clipboard_->stop();
    updates_->stop();
    sending_->release();
    // Comes last, after the signals are cut and the other controllers are stopped, so nothing the
    // app controller emits while closing reaches them through those connections.
    s.controller->dispose();
}

bool AppShell::shown() const { return ctx_->shown; }
ui::shell::AppShellController* AppShell::controller() const { return ctx_->s.controller; }

void AppShell::setCurrentTab(int tab) {
    // Relies on receive being the lowest and settings the highest tab value, so a new tab must lie
    // between them. Other numbers are ignored, and choosing the current tab emits nothing, which
    // keeps two-way bindings from looping.
    if (tab < receive || tab > settings || tab == tab_) return;
    tab_ = tab;
    emit currentTabChanged();
}

void AppShell::setConnectionDialogOpen(bool open) {
    if (open == connection_dialog_open_) return;
    // The predicate handed to the update controller reads this flag.
    connection_dialog_open_ = open;
    emit flagsChanged();
}

void AppShell::onControllerChanged() {
    records_->rebuild();
    records_->configureHost();
}

void AppShell::windowStateChanged(Qt::ApplicationState state) {
    // Stored before the clipboard controller is told, so that code reading the shared context
    // during the call sees the new state.
    ctx_->appState = state;
    clipboard_->applicationStateChanged(state);
}

// Passes no callback, unlike start(), so this call does not itself ask for the hotkey to be
// restored.
void AppShell::retryInitialize() { ctx_->s.controller->initialize(); }

// ---- sending and selection ----

RecordListModel* AppShell::selectionGroups() const { return sending_->groups(); }
const QList<SelectedFileMetadata>& AppShell::selection() const { return sending_->selection(); }
const std::optional<QString>& AppShell::pendingDraftPath() const { return sending_->pendingDraft(); }
QString AppShell::selectionHeading() const { return sending_->heading(); }
QString AppShell::selectionSize() const { return sending_->size(); }
QVariantList AppShell::selectionRows() const { return sending_->rows(); }
bool AppShell::selectionExpanded() const { return sending_->expanded(); }
void AppShell::setSelectionExpanded(bool expanded) { sending_->setExpanded(expanded); }
void AppShell::replaceSelection(QList<SelectedFileMetadata> entries) { sending_->replaceSelection(std::move(entries)); }
void AppShell::appendSelection(QList<SelectedFileMetadata> entries, std::function<void(bool)> done) {
    sending_->appendSelection(std::move(entries), std::move(done));
}
void AppShell::removeSelectionItems(const QList<SelectedFileMetadata>& entries) { sending_->removeItems(entries); }
void AppShell::removeSelectionGroup(const QString& groupName) { sending_->removeGroup(groupName); }
void AppShell::chooseFiles() { sending_->chooseFiles(); }
void AppShell::chooseDirectory() { sending_->chooseDirectory(); }
void AppShell::submitText(const QString& text) { sending_->submitText(text); }
void AppShell::dropPaths(const QStringList& paths) { sending_->dropPaths(paths); }
void AppShell::sendTo(const QString& deviceId) { sending_->sendTo(deviceId); }

// ---- receiving and prompts ----

PromptQueue& AppShell::prompts() { return receiving_->prompts(); }
void AppShell::acceptIncoming(const QString& offerId, bool fromPrompt) { receiving_->acceptIncoming(offerId, fromPrompt); }
void AppShell::rejectIncoming(const QString& offerId, bool fromPrompt) { receiving_->rejectIncoming(offerId, fromPrompt); }
void AppShell::blockIncoming(const QString& offerId, bool fromPrompt) { receiving_->blockIncoming(offerId, fromPrompt); }
void AppShell::decideConflict(const QString& conflictId, int decision, bool fromPrompt) {
    receiving_->decideConflict(conflictId, decision, fromPrompt);
}
void AppShell::promptDialogEnded(int serial) { receiving_->prompts().dialogEnded(serial); }
void AppShell::closeActivePrompt() { receiving_->prompts().closeActive(); }

// ---- records and details ----

RecordListModel* AppShell::sendTransfers() const { return records_->sendTransfers(); }
RecordListModel* AppShell::receiveTransfers() const { return records_->receiveTransfers(); }
RecordListModel* AppShell::devices() const { return records_->devices(); }
bool AppShell::sendRecordsFinished() const { return records_->sendFinished(); }
bool AppShell::receiveRecordsFinished() const { return records_->receiveFinished(); }
QStringList AppShell::openDeviceDetails() const { return records_->openDeviceDetails(); }
void AppShell::toggleDeviceDetails(const QString& deviceId) { records_->toggleDeviceDetails(deviceId); }
// An empty string stands for no open details, since the optional is flattened here.
QString AppShell::openDetailsId() const { return records_->openDetails().value_or(QString()); }
void AppShell::openTransferDetails(const QString& transferId) { records_->openTransferDetails(transferId); }
void AppShell::detailsClosed(const QString& transferId) { records_->detailsClosed(transferId); }
void AppShell::openReceivedFile(const QString& transferId) { records_->openReceivedFile(transferId); }
void AppShell::revealTransfer(const QString& transferId) { records_->revealTransfer(transferId); }
void AppShell::requestTransferText(const QString& transferId) { records_->requestTransferText(transferId); }

// ---- clipboard and hotkey ----

bool AppShell::clipboardLoading() const { return clipboard_->loading(); }
bool AppShell::capturing() const { return clipboard_->capturing(); }
void AppShell::chooseClipboard() { clipboard_->chooseClipboard(); }
void AppShell::captureScreenshot() { clipboard_->captureScreenshot(); }
void AppShell::copyClipboardTask(const QString& transferId) { clipboard_->copyClipboardTask(transferId); }
void AppShell::openScreenshotPermissionSettings() { clipboard_->openPermissionSettings(); }
void AppShell::permissionDialogClosed() { clipboard_->permissionDialogClosed(); }
const std::optional<ui::desktop::HotkeyBinding>& AppShell::currentHotkey() const { return clipboard_->hotkey(); }
// Without a bound hotkey this is an empty string, as is hotkeyStorage().
QString AppShell::hotkeyLabel() const { return currentHotkey() ? currentHotkey()->formatLabel(false) : QString(); }
QString AppShell::hotkeyStorage() const { return currentHotkey() ? currentHotkey()->toStorageString() : QString(); }
void AppShell::applyScreenshotHotkey(const std::optional<ui::desktop::HotkeyBinding>& binding,
                                     std::function<void(ui::desktop::HotkeyRegistrationStatus)> done) {
    clipboard_->applyHotkey(binding, std::move(done));
}
void AppShell::applyScreenshotHotkeyText(const QString& storage) { clipboard_->applyHotkeyText(storage); }
void AppShell::pauseScreenshotHotkey() { clipboard_->pauseHotkey(); }
void AppShell::resumeScreenshotHotkey() { clipboard_->resumeHotkey(); }

// ---- updates and review ----

QObject* AppShell::updatesObject() const { return ctx_->s.updates; }
bool AppShell::updateDialogOpen() const { return updates_->dialogOpen(); }
bool AppShell::canPresentStoreReview() const { return updates_->canPresentStoreReview(); }
void AppShell::runUpdateAction() { updates_->runUpdateAction(); }
void AppShell::restartToUpdate() { updates_->restartToUpdate(); }
void AppShell::updateDialogEnded(bool postpone) { updates_->updateDialogEnded(postpone); }

// ---- lookups ----

QVariant AppShell::offerById(const QString& id) const { return lookups_->offerById(id); }
QVariant AppShell::conflictById(const QString& id) const { return lookups_->conflictById(id); }
QVariant AppShell::transferById(const QString& id) const { return lookups_->transferById(id); }
bool AppShell::isPinned(const QString& identity, const QString& deviceId) const {
    return lookups_->isPinned(identity, deviceId);
}
bool AppShell::hasPreferenceKey(const QString& identity, const QString& deviceId) const {
    return lookups_->hasPreferenceKey(identity, deviceId);
}
QString AppShell::remarkFor(const QString& identity, const QString& deviceId) const {
    return lookups_->remarkFor(identity, deviceId);
}
void AppShell::setPinned(const QString& identity, const QString& deviceId, bool pinned) {
    lookups_->setPinned(identity, deviceId, pinned);
}
QString AppShell::receiveErrorCode() const { return lookups_->receiveErrorCode(); }
bool AppShell::receivePreferencesBusy() const { return lookups_->receivePreferencesBusy(); }
int AppShell::conflictPolicy() const { return lookups_->conflictPolicy(); }
void AppShell::changeConflictPolicy(int policy) { lookups_->changeConflictPolicy(policy); }
QString AppShell::receiveDirectoryLabel() const { return lookups_->receiveDirectoryLabel(); }
void AppShell::openReceiveDirectory() { lookups_->openReceiveDirectory(); }
int AppShell::requestConnectionDetails() { return lookups_->requestConnectionDetails(); }

// ---- keys and host events ----

bool AppShell::handleKey(int key, Qt::KeyboardModifiers modifiers, bool focusInTextInput, bool overlayOpen) {
    // The result tells eventFilter() whether the key was used: false lets it travel on to the
    // focused item. On macOS, Qt by default reports Command as ControlModifier and Control as
    // MetaModifier, so the test below accepts Command+V there.
    if (key != Qt::Key_V) return false;
    // As on Windows: Control pressed, the Super key not.
    if (!(modifiers & Qt::ControlModifier) || (modifiers & Qt::MetaModifier)) return false;
    // Only the plain combination counts; Control+Shift+V and Control+Alt+V pass through untouched.
    if ((modifiers & Qt::AltModifier) || (modifiers & Qt::ShiftModifier)) return false;
    auto* c = ctx_->s.controller;
    // Pasting applies on the send tab alone, once the controller has a snapshot and is idle. The
    // clipboard loading test keeps a second press from starting another read while one is running.
    if (!ctx_->shown || tab_ != send || c->loading() || c->busy() || !c->hasSnapshot() || clipboard_->loading())
        return false;
    // An open dialog, open transfer details or a focused text field keeps the key, so Control+V in
    // a text field still pastes there.
    if (overlayOpen || records_->openDetails() || focusInTextInput) return false;
    chooseClipboard();
    return true;
}

bool AppShell::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        auto* window = qobject_cast<QQuickWindow*>(watched);
        auto* key = static_cast<QKeyEvent*>(event);
        // Holding the keys down produces repeats, which are left alone so that one press leads to
        // at most one clipboard request.
        if (window && !key->isAutoRepeat()) {
            QQuickItem* focus = window->activeFocusItem();
            // The focused item may be null; both helpers then return false. Returning true stops
            // the event here, before the window delivers it to its items.
            if (handleKey(key->key(), key->modifiers(), is_text_input(focus), is_in_popup(focus))) return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

void AppShell::handleDesktopEvent(const ui::desktop::DesktopEvent& event) {
    using T = ui::desktop::DesktopEvent::Type;
    // There is no default branch, so compilers that check enum switches can warn when a new event
    // type is not handled.
    switch (event.type) {
    case T::filesDropped: return dropPaths(event.paths);
    case T::openPathsReady: return;  // the host never has paths to open
    case T::networkChanged:
    // Waking up is treated like a network change, and both take the same path.
    case T::resumed: return ctx_->s.controller->handleNetworkChanged();
    case T::firewallAllowed:
        if (ctx_->shown) emit snackBar(ctx_->text(ctx_->l10n().firewallAllowed()), false);
        return;
    case T::firewallStatusChanged:
        // Only an explicit true means denied. A missing value counts as not restricted, so it
        // reports ready just as false does.
        return ctx_->s.controller->handleDiscoveryStatus(event.restricted.value_or(false) ? DiscoveryStatus::denied
                                                                                          : DiscoveryStatus::ready);
    }
}

}  // namespace pelvane::app

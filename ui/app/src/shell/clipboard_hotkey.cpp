/*
 * Runs the clipboard and screenshot commands of the shell and turns their asynchronous results
 * into drafts, snack bars and signals. start() has to run before chooseClipboard(), which uses the
 * loader created there without a null check. A clipboard read or a capture raises its flag, gives
 * the callback a QPointer, and lowers the flag when the answer arrives; the result is staged
 * through the sending controller if the shell is still shown. A new hotkey is registered with the
 * screenshot gateway first and stored only once that succeeds.
 */
#include "clipboard_hotkey.hpp"

#include "sending.hpp"
#include "shell_context.hpp"

#include <pelvane/ui/desktop/clipboard_gateway.hpp>
#include <pelvane/ui/desktop/clipboard_selection.hpp>
#include <pelvane/ui/files/receive_preferences.hpp>
#include <pelvane/ui/shell/app_shell_controller.hpp>

#include <QPointer>

namespace pelvane::app::shell {

using namespace ui::models;

ClipboardHotkeyController::ClipboardHotkeyController(ShellContext& context, SendingController& sending, QObject* parent)
    : QObject(parent), ctx_(context), sending_(sending) {}

ClipboardHotkeyController::~ClipboardHotkeyController() = default;

void ClipboardHotkeyController::start() {
    const auto& s = ctx_.s;
    // Without a plain text reader the loader gets a function that returns nullopt, so it is never
    // handed an empty std::function to call.
    loader_ = new ui::desktop::ClipboardSelectionLoader(
        *s.clipboard, {s.supportDirectory, s.readPlainText ? s.readPlainText : [] { return std::optional<QString>(); }, {}, {}},
        this);
    // The writer is this object's child: its callbacks end with it.
    writer_ = new ui::desktop::ClipboardWriteCoordinator(
        *s.clipboard,
        [this](const QString& id, std::function<void(std::optional<QString>)> done) {
            // An unknown transfer and a failed path lookup both answer nullopt, so the coordinator
            // hears back on these paths too and isn't left waiting for done.
            const auto task = ctx_.transfer(id);
            if (!task) return done(std::nullopt);
            ctx_.controller().textTransferPath(*task, [done](ui::Outcome<QString> path) {
                if (!path.ok()) return done(std::nullopt);
                done(path.value());
            });
        },
        [this](const QString& line) {
            if (ctx_.s.receivePreferences) ctx_.s.receivePreferences->reportDiagnostic(line);
        },
        [this](const ui::desktop::ClipboardWriteCoordinator::Task&, const QString& code) { onAutoWriteComplete(code); },
        this);
    if (s.screenshot)
        connect(s.screenshot, &ui::desktop::ScreenshotGateway::permissionDenied, this, [this] {
            // A denial that arrives while the shell is hidden is dropped, not kept for later.
            if (ctx_.shown) requestPermissionDialog();
        });
}

void ClipboardHotkeyController::stop() {
    // Cuts all connections from the gateway to this object, so a late permissionDenied can't ask
    // for the dialog. The writer is disposed here but deleted only with its parent.
    if (ctx_.s.screenshot) disconnect(ctx_.s.screenshot, nullptr, this, nullptr);
    if (writer_) writer_->dispose();
}

void ClipboardHotkeyController::requestPermissionDialog() {
    // The flag stays set until permissionDialogClosed(), so a denial reported both by the
    // gateway's signal and by a capture result asks for one dialog. A view that doesn't report the
    // closing blocks later requests.
    if (permission_dialog_open_) return;
    permission_dialog_open_ = true;
    emit permissionDialogRequested();
}

void ClipboardHotkeyController::openPermissionSettings() {
    if (ctx_.s.screenshot) ctx_.s.screenshot->openPermissionSettings();
}

void ClipboardHotkeyController::applicationStateChanged(Qt::ApplicationState state) {
    // Only the change to active is passed on; other states don't reach the writer.
    if (state == Qt::ApplicationActive && writer_) writer_->handleApplicationActive();
}

void ClipboardHotkeyController::receivedClipboard(const TransferTask& task) {
    if (writer_) writer_->enqueueReceived({task.transferId, task.isText});
}

void ClipboardHotkeyController::chooseClipboard() {
    // Returns without a message while a read is running or the controller is busy, so one read at
    // a time holds loading_.
    if (loading_ || ctx_.controller().busy()) return;
    loading_ = true;
    emit flagsChanged();
    if (ctx_.s.supportDirectory)
        ui::desktop::ensureStagingFolder(ctx_.s.supportDirectory(), ui::desktop::clipboard_staging_folder);
    QPointer<ClipboardHotkeyController> self(this);
    loader_->load([self](ui::desktop::ClipboardSelectionResult r) {
        // The staged file was made for this call, and nobody else takes it over once the
        // controller has gone, so the callback deletes it itself.
        if (!self) {
            if (r.stagedPath) deleteDraft(*r.stagedPath);
            return;
        }
        using S = ui::desktop::ClipboardSelectionResult::Status;
        auto& c = *self;
        // Lowered before the check for a hidden shell. If it came after, a result arriving while
        // hidden would leave loading_ set and every later read would return at once.
        c.loading_ = false;
        emit c.flagsChanged();
        if (!c.ctx_.shown) {
            if (r.stagedPath) deleteDraft(*r.stagedPath);
            return;
        }
        const auto& l10n = c.ctx_.l10n();
        const auto say = [&c](std::string_view text) { emit c.snackBar(c.ctx_.text(text), true); };
        const QString code = r.code.value_or(QString());
        switch (r.status) {
        case S::ok:
            // A staged path means the loader wrote the content to a file, which goes on as a draft
            // together with its path. Without one, the selection joins the picked items.
            if (r.stagedPath) {
                c.sending_.stageDraft(toMetadata(r.selection), *r.stagedPath);
            } else {
                c.sending_.appendPicked(toMetadata(r.selection));
            }
            return;
        case S::empty: return say(l10n.clipboardEmpty());
        case S::unsupportedFiles: return say(l10n.clipboardUnsupportedFiles());
        case S::tooLarge:
            // One status covers three limits, and the code tells them apart. A code that is
            // neither text_too_large nor too_many_files gets the image message.
            if (code == u"text_too_large") return say(l10n.clipboardTextTooLarge());
            if (code == u"too_many_files") return say(l10n.messageSelectionLimit());
            return say(l10n.clipboardImageTooLarge());
        case S::denied: return say(l10n.clipboardReadDenied());
        case S::error:
            if (code == u"desktop_files_failed") return say(l10n.droppedItemsFailed());
            if (code == u"draft_failed") return say(l10n.textDraftFailed());
            return say(l10n.clipboardReadFailed());
        }
    });
}

void ClipboardHotkeyController::captureScreenshot() {
    // A clipboard read in progress also holds off a capture. The gateway is checked here, so the
    // code below can use it without another test.
    if (capturing_ || loading_ || ctx_.controller().busy() || !ctx_.s.screenshot) return;
    capturing_ = true;
    emit flagsChanged();
    const QString staging =
        ui::desktop::ensureStagingFolder(ctx_.supportDirectory(), ui::desktop::clipboard_staging_folder);
    QPointer<ClipboardHotkeyController> self(this);
    ctx_.s.screenshot->startCapture(true, true, staging, [self](ui::desktop::ScreenshotCaptureResult r) {
        using S = ui::desktop::ScreenshotCaptureResult::Status;
        // A capture for a page that has gone, or that is no longer shown, is not kept.
        if (!self || !self->ctx_.shown) {
            // The flag is lowered even when the result is thrown away; otherwise
            // captureScreenshot() would refuse to run after the shell is shown again.
            if (self) {
                self->capturing_ = false;
                emit self->flagsChanged();
            }
            if (r.status == S::captured && r.path) deleteDraft(*r.path);
            return;
        }
        auto& c = *self;
        c.capturing_ = false;
        emit c.flagsChanged();
        const auto& l10n = c.ctx_.l10n();
        const auto say = [&c](std::string_view text) { emit c.snackBar(c.ctx_.text(text), true); };
        switch (r.status) {
        case S::captured:
            // With a usable entry the picture becomes a draft and the send tab is requested.
            // Without one only the message below appears, which is shown in both cases.
            if (auto entry = ui::desktop::screenshotResultToSelection(r)) {
                c.sending_.stageDraft(*entry);
                emit c.tabRequested(AppShell::send);
            }
            return say(l10n.screenshotCopied());
        case S::saved: return say(l10n.screenshotSaved());
        // Neither a cancelled capture nor a busy gateway shows a message.
        case S::cancelled:
        case S::busy: return;
        // Goes through the same guard as the permissionDenied signal, so both reports of one
        // denial lead to a single dialog.
        case S::permissionDenied: return c.requestPermissionDialog();
        case S::unsupported:
        case S::error: return say(l10n.screenshotFailed());
        case S::tooLarge: return say(l10n.clipboardImageTooLarge());
        }
    });
}

void ClipboardHotkeyController::copyClipboardTask(const QString& transferId) {
    const auto task = ctx_.transfer(transferId);
    // The transfer is looked up again by id, so an id that is no longer known does nothing.
    if (!task || !writer_) return;
    QPointer<ClipboardHotkeyController> self(this);
    writer_->copyTask({task->transferId, task->isText}, [self](QString code) {
        if (!self || !self->ctx_.shown) return;
        const auto& l10n = self->ctx_.l10n();
        const auto say = [&self](std::string_view text) { emit self->snackBar(self->ctx_.text(text), true); };
        if (code == u"ok") return say(l10n.clipboardCopied());
        if (code == u"error:too_large") return say(l10n.clipboardWriteTooLarge());
        if (code == u"error:path_unavailable") return say(l10n.clipboardContentUnavailable());
        // Deferred means the write was put off, not that it failed, so no message is shown. This
        // test must stay ahead of the general failure message.
        if (code == u"deferred_background") return;
        say(l10n.clipboardWriteFailed());
    });
}

// Handles the outcome of writes the coordinator reports through the callback given in start().
// Unlike copyClipboardTask(), it has no text for error:path_unavailable, which therefore falls
// through to the general failure message.
void ClipboardHotkeyController::onAutoWriteComplete(const QString& code) {
    if (!ctx_.shown) return;
    const auto& l10n = ctx_.l10n();
    const auto say = [this](std::string_view text) { emit snackBar(ctx_.text(text), true); };
    if (code == u"ok") return say(l10n.clipboardCopied());
    if (code == u"error:too_large") return say(l10n.clipboardWriteTooLarge());
    if (code == u"deferred_background") return;
    say(l10n.clipboardWriteFailed());
}

// ---- screenshot hotkey ----

void ClipboardHotkeyController::restoreHotkey() {
    const ui::desktop::ScreenshotHotkeyStore store(ctx_.s.supportDirectory);
    const auto binding = store.load();
    if (!ctx_.shown) return;
    hotkey_ = binding;
    emit hotkeyChanged();
    // hotkey_ takes the stored binding even if it is invalid or there is no gateway, but only a
    // valid one is registered. The registration result is ignored here.
    if (binding && binding->isValid() && ctx_.s.screenshot) ctx_.s.screenshot->registerHotkey(*binding, [](auto) {});
}

void ClipboardHotkeyController::applyHotkey(const std::optional<ui::desktop::HotkeyBinding>& binding,
                                            std::function<void(ui::desktop::HotkeyRegistrationStatus)> done) {
    using Status = ui::desktop::HotkeyRegistrationStatus;
    const ui::desktop::ScreenshotHotkeyStore store(ctx_.s.supportDirectory);
    // No binding means clear: the hotkey is unregistered, the stored value emptied, and registered
    // is reported as the sign of success. This also works without a gateway.
    if (!binding) {
        if (ctx_.s.screenshot) ctx_.s.screenshot->unregisterHotkey();
        store.save(std::nullopt);
        hotkey_.reset();
        emit hotkeyChanged();
        return done(Status::registered);
    }
    if (!ctx_.s.screenshot) return done(Status::unsupported);
    QPointer<ClipboardHotkeyController> self(this);
    // The store is captured by value because the callback can run after this function has
    // returned. If registration is refused, the stored binding and hotkey_ keep their earlier
    // values, and done still receives the status.
    ctx_.s.screenshot->registerHotkey(*binding, [self, binding, store, done](Status status) {
        if (self && status == Status::registered) {
            store.save(binding);
            self->hotkey_ = binding;
            emit self->hotkeyChanged();
        }
        done(status);
    });
}

void ClipboardHotkeyController::applyHotkeyText(const QString& storage) {
    using Status = ui::desktop::HotkeyRegistrationStatus;
    std::optional<ui::desktop::HotkeyBinding> binding;
    // Blank text such as "  " leaves binding empty, which clears the hotkey. Text that can't be
    // parsed reports invalid and leaves the current hotkey alone.
    if (!storage.trimmed().isEmpty()) {
        binding = ui::desktop::HotkeyBinding::parseStorageString(storage);
        if (!binding) return emit hotkeyApplied(static_cast<int>(Status::invalid));
    }
    QPointer<ClipboardHotkeyController> self(this);
    applyHotkey(binding, [self](Status status) {
        if (self) emit self->hotkeyApplied(static_cast<int>(status));
    });
}

// Leaves hotkey_ and the store untouched, so resumeHotkey() can register the same binding again.
void ClipboardHotkeyController::pauseHotkey() {
    if (ctx_.s.screenshot) ctx_.s.screenshot->unregisterHotkey();
}

void ClipboardHotkeyController::resumeHotkey() {
    if (!ctx_.s.screenshot) return;
    if (hotkey_ && hotkey_->isValid()) ctx_.s.screenshot->registerHotkey(*hotkey_, [](auto) {});
    else ctx_.s.screenshot->unregisterHotkey();
}

}  // namespace pelvane::app::shell

#pragma once
// The clipboard and the screenshot: reading the clipboard into the selection, capturing a
// screenshot, copying a received text or image back, received clipboard contents written on
// arrival, and the screenshot hotkey kept in the support directory. GUI thread.

#include <pelvane/ui/desktop/hotkey_binding.hpp>
#include <pelvane/ui/desktop/screenshot_gateway.hpp>

#include <QObject>

#include <functional>
#include <optional>

namespace pelvane::ui::desktop {
class ClipboardSelectionLoader;
class ClipboardWriteCoordinator;
}  // namespace pelvane::ui::desktop

namespace pelvane::app::shell {

struct ShellContext;
class SendingController;

class ClipboardHotkeyController : public QObject {
    Q_OBJECT
public:
    ClipboardHotkeyController(ShellContext& context, SendingController& sending, QObject* parent = nullptr);
    ~ClipboardHotkeyController() override;

    void start();
    void stop();
    bool loading() const { return loading_; }
    bool capturing() const { return capturing_; }

    void chooseClipboard();
    void captureScreenshot();
    void copyClipboardTask(const QString& transferId);
    void receivedClipboard(const ui::models::TransferTask& task);
    void applicationStateChanged(Qt::ApplicationState state);
    void openPermissionSettings();
    void permissionDialogClosed() { permission_dialog_open_ = false; }

    const std::optional<ui::desktop::HotkeyBinding>& hotkey() const { return hotkey_; }
    void restoreHotkey();
    void applyHotkey(const std::optional<ui::desktop::HotkeyBinding>& binding,
                     std::function<void(ui::desktop::HotkeyRegistrationStatus)> done);
    void applyHotkeyText(const QString& storage);
    void pauseHotkey();
    void resumeHotkey();

signals:
    void flagsChanged();
    void hotkeyChanged();
    void hotkeyApplied(int status);
    void permissionDialogRequested();
    void snackBar(const QString& text, bool replace);
    void tabRequested(int tab);

private:
    void requestPermissionDialog();
    void onAutoWriteComplete(const QString& code);

    ShellContext& ctx_;
    SendingController& sending_;  // a sibling under the same root
    bool loading_ = false;
    bool capturing_ = false;
    bool permission_dialog_open_ = false;
    std::optional<ui::desktop::HotkeyBinding> hotkey_;
    ui::desktop::ClipboardSelectionLoader* loader_ = nullptr;
    ui::desktop::ClipboardWriteCoordinator* writer_ = nullptr;
};

}  // namespace pelvane::app::shell

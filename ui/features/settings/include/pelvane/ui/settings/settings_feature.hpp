#pragma once
// Plugs the Settings tab and its dialogs into the window: after PelvaneApp::load, `attach`
// makes the Settings backend for the window's services, registers it with the QML engine and
// hands the root its components (the tab, the diagnostics, install-elsewhere, remark and
// device-name dialogs).

#include <pelvane/ui/settings/hotkey_recorder.hpp>

#include <QPointer>

class QQuickView;

namespace pelvane::app {
class AppShell;
class PelvaneApp;
}  // namespace pelvane::app
namespace pelvane::channels {
class Messenger;
}

namespace pelvane::ui::settings {

class SettingsBackend;

// The shell's screenshot hotkey operations.
class ShellHotkeys : public HotkeyOperations {
    Q_OBJECT
public:
    explicit ShellHotkeys(app::AppShell& shell, QObject* parent = nullptr);
    std::optional<desktop::HotkeyBinding> current() const override;
    void pause(std::function<void()> done) override;
    void resume(std::function<void()> done) override;
    void apply(const std::optional<desktop::HotkeyBinding>& binding, std::function<void(Status)> done) override;

private:
    QPointer<app::AppShell> m_shell;
};

// Call once, after `app.load()`. Returns the backend (owned by `app`).
SettingsBackend* attach(app::PelvaneApp& app, QQuickView& view, channels::Messenger& messenger);

}  // namespace pelvane::ui::settings

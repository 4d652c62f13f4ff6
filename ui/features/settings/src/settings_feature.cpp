/*
 * Connects the settings to the running application. attach gathers the services the app already
 * holds, creates the update client, version source and feedback uploader if they are missing,
 * builds the backend and sets the page and dialog components on the window's root object. Objects
 * created here are children of the app, apart from the components, which belong to the root
 * object. The order counts: the uploader needs the update client and the version source, and the
 * backend is registered with the engine before components are loaded.
 */
#include <pelvane/ui/settings/settings_feature.hpp>

#include <pelvane/app/app_shell.hpp>
#include <pelvane/app/pelvane_app.hpp>
#include <pelvane/channels/messenger.hpp>
#include <pelvane/ui/desktop/desktop_integration.hpp>
#include <pelvane/ui/desktop/device_preferences.hpp>
#include <pelvane/ui/files/receive_preferences.hpp>
#include <pelvane/ui/l10n/app_strings_base.hpp>
#include <pelvane/ui/localization/locale_controller.hpp>
#include <pelvane/ui/settings/settings_backend.hpp>
#include <pelvane/ui/shell/app_shell_controller.hpp>
#include <pelvane/ui/updates/app_version.hpp>
#include <pelvane/ui/updates/feedback_uploader.hpp>
#include <pelvane/ui/updates/update_controller.hpp>

#include <QLoggingCategory>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QtQml/qqmlextensionplugin.h>

// Pulls the statically linked QML modules into the program. The macro refers to global symbols, so
// it has to stand outside the namespace.
Q_IMPORT_QML_PLUGIN(Pelvane_SettingsPlugin)
Q_IMPORT_QML_PLUGIN(Pelvane_WebPlugin)

namespace pelvane::ui::settings {

ShellHotkeys::ShellHotkeys(app::AppShell& shell, QObject* parent) : HotkeyOperations(parent), m_shell(&shell) {
    // Passes the shell's signal on, so that label and storage are read again after the binding
    // changes by any route.
    connect(&shell, &app::AppShell::hotkeyChanged, this, &HotkeyOperations::changed);
}

std::optional<desktop::HotkeyBinding> ShellHotkeys::current() const {
    return m_shell ? m_shell->currentHotkey() : std::nullopt;
}

// Calls `done` even when the shell has gone, because openDialog requests the dialog only from that
// callback.
void ShellHotkeys::pause(std::function<void()> done) {
    if (m_shell) m_shell->pauseScreenshotHotkey();
    done();
}

void ShellHotkeys::resume(std::function<void()> done) {
    if (m_shell) m_shell->resumeScreenshotHotkey();
    done();
}

void ShellHotkeys::apply(const std::optional<desktop::HotkeyBinding>& binding, std::function<void(Status)> done) {
    // The callback must still be answered, or the recorder would stay in its saving state.
    if (!m_shell) return done(Status::failed);
    m_shell->applyScreenshotHotkey(binding, std::move(done));
}

namespace {

// A transfer that still waits for acceptance or is being retried counts as active too; a status
// outside the four listed does not.
bool transferActive(const shell::AppShellController& controller) {
    if (!controller.snapshot()) return false;
    for (const auto& task : controller.snapshot()->transfers) {
        using S = models::TransferTaskStatus;
        if (task.status == S::awaitingAcceptance || task.status == S::preparing || task.status == S::transferring ||
            task.status == S::retrying)
            return true;
    }
    return false;
}

void setComponent(QQmlEngine& engine, QObject* root, const char* property, const char* file) {
    auto* component = new QQmlComponent(&engine, QUrl(QStringLiteral("qrc:/Pelvane/Settings/qml/") + file), root);
    // A component that fails to load is logged and its property left alone, so the remaining
    // dialogs still get theirs.
    if (component->isError()) {
        qWarning().noquote() << "settings:" << file << component->errorString();
        return;
    }
    root->setProperty(property, QVariant::fromValue(component));
}

}  // namespace

SettingsBackend* attach(app::PelvaneApp& app, QQuickView& view, channels::Messenger& messenger) {
    app::AppShell& shell = app.shell();
    SettingsServices s;
    s.controller = shell.controller();
    s.hotkeys = new ShellHotkeys(shell, &app);
    // findChild gives null when the app has no such object, and the backend copes with a missing
    // locale, desktop or strings service.
    s.locale = app.findChild<localization::LocaleController*>();
    s.desktop = app.findChild<desktop::DesktopIntegration*>();
    s.devicePreferences = &desktop::DevicePreferences::instance();
    s.receivePreferences = &files::ReceivePreferences::instance();
    s.strings = app.findChild<l10n::AppStringsBase*>();
    // The update client belongs to the shell; until the window makes one, the tab does, as
    // the shell would: with the transfer predicate, initialised once.
    s.updates = app.findChild<updates::UpdateController*>();
    if (!s.updates) {
        updates::UpdateController::Options options;
        options.ui = &messenger.ui();
        s.updates = new updates::UpdateController(std::move(options), &app);
        // The update client may outlive the controller, so the predicate guards its pointer and
        // answers "no transfer" once the controller has gone.
        QPointer<shell::AppShellController> controller(s.controller);
        s.updates->setTransferActive([controller] { return controller && transferActive(*controller); });
        s.updates->initialize();
    }
    s.version = app.findChild<updates::AppVersion*>();
    if (!s.version) s.version = new updates::AppVersion(&messenger.ui(), &app);
    s.feedback = app.findChild<updates::FeedbackUploader*>();
    // Both pointers are set by the branches above, so they can be dereferenced here.
    if (!s.feedback) s.feedback = new updates::FeedbackUploader(*s.updates, *s.version, {}, {}, &app);
    QPointer<app::AppShell> shellGuard(&shell);
    s.snackBar = [shellGuard](const QString& text, bool replace) {
        if (shellGuard) emit shellGuard->snackBar(text, replace);
    };

    // Takes over the collected services; `s` has been moved from and must not be read after this.
    auto* backend = new SettingsBackend(std::move(s), &app);
    QQmlEngine& engine = *view.engine();
    backend->registerFor(engine);
    // Without a root object there is nothing to hang the components on, yet the backend is still
    // registered and returned.
    if (QObject* root = view.rootObject()) {
        setComponent(engine, root, "settingsPage", "SettingsPage.qml");
        setComponent(engine, root, "diagnosticsDialog", "DiagnosticsDialog.qml");
        setComponent(engine, root, "installElsewhereDialog", "InstallElsewhereDialog.qml");
        setComponent(engine, root, "remarkDialog", "DeviceRemarkDialog.qml");
        setComponent(engine, root, "deviceNameDialog", "DeviceNameDialog.qml");
    }
    return backend;
}

}  // namespace pelvane::ui::settings

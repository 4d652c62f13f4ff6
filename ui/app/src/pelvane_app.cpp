/*
 * Builds the application's objects, wires them to each other and puts them on screen. The
 * constructor creates them in order of need, from texts, locale and theme through the desktop
 * gateways and the engine to the shell controller and the shell, which gets them as one set of
 * services. Changes of locale and of the system's appearance then flow through signals into texts,
 * layout direction, window title and theme. load() comes after construction: it hands four of the
 * objects to QML, loads the main page and starts the shell last.
 */
#include <pelvane/app/app_shell.hpp>
#include <pelvane/app/focus_scroller.hpp>
#include <pelvane/app/pelvane_app.hpp>
#include <pelvane/app/presentation_object.hpp>
#include <pelvane/app/quick_items.hpp>
#include <pelvane/app/system_appearance.hpp>
#include <pelvane/app/theme.hpp>

#include <pelvane/channels/messenger.hpp>
#include <pelvane/ui/bridge/engine_api.hpp>
#include <pelvane/ui/desktop/clipboard_gateway.hpp>
#include <pelvane/ui/desktop/desktop_integration.hpp>
#include <pelvane/ui/desktop/device_preferences.hpp>
#include <pelvane/ui/desktop/notification_gateway.hpp>
#include <pelvane/ui/desktop/screenshot_gateway.hpp>
#include <pelvane/ui/files/file_selection.hpp>
#include <pelvane/ui/files/portal_dialogs.hpp>
#include <pelvane/ui/files/quick_dialogs.hpp>
#include <pelvane/ui/files/receive_preferences.hpp>
#include <pelvane/ui/l10n/app_strings.hpp>
#include <pelvane/ui/localization/app_locale.hpp>
#include <pelvane/ui/localization/locale_controller.hpp>
#include <pelvane/ui/platform/directories.hpp>
#include <pelvane/ui/shell/app_shell_controller.hpp>
#include <pelvane/ui/updates/store_review.hpp>
#include <pelvane/ui/updates/update_controller.hpp>
#include <pelvane/ui/updates/usage_stores.hpp>

#include <QClipboard>
#include <QDBusConnection>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QQuickView>
#include <QtQml/qqmlextensionplugin.h>

// A static library's plugin is dropped by the linker unless something refers to its class, and its
// QML types would then be missing at run time.
Q_IMPORT_QML_PLUGIN(Pelvane_UpdatesPlugin)

namespace pelvane::app {

namespace {

// The usage figures keep the content kind by the same numbers.
#define PELVANE_SAME_KIND(value) \
    static_assert(int(ui::updates::SendContentKind::value) == int(ui::models::SendContentType::value));
// recordSuccess casts from one enumeration to the other, so numbers that drift apart must stop the
// build. A kind added to both needs its own line here.
PELVANE_SAME_KIND(media)
PELVANE_SAME_KIND(files)
PELVANE_SAME_KIND(folder)
PELVANE_SAME_KIND(text)
PELVANE_SAME_KIND(clipboard)
#undef PELVANE_SAME_KIND

// Each transfer the shell controller sees end goes into the usage figures of the next notice
// request; a failure is reported to the service too.
class UsageActionRecorder : public ui::shell::ActionRecorder {
public:
    // The recorder keeps a reference to updates in its callback, so the controller must outlive
    // it.
    explicit UsageActionRecorder(ui::updates::UpdateController& updates)
        : recorder_(updates.actions(), updates.actionDetails(), [&updates] { updates.reportFailures(); }) {}

    void recordSuccess(const ui::models::DashboardSnapshot&, const ui::models::TransferTask& task) override {
        using ui::models::SendContentType;
        // isClipboard is tested first, so copied text counts as clipboard and not as text;
        // contentKind counts only when neither flag is set.
        const SendContentType kind = task.isClipboard ? SendContentType::clipboard
                                     : task.isText    ? SendContentType::text
                                                      : task.contentKind;
        recorder_.recordCompleted(task.direction == ui::models::TransferDirection::send, task.elapsedMs,
                                  task.itemCount, static_cast<ui::updates::SendContentKind>(kind), task.totalBytes);
    }
    void recordFailure(const ui::models::DashboardSnapshot& snapshot, const ui::models::TransferTask& task) override {
        recorder_.recordFailed(task.direction == ui::models::TransferDirection::send, task.errorCode.value_or(QString()),
                               task.errorStage.value_or(QString()), snapshot.logLines);
    }

private:
    ui::updates::UsageRecorder recorder_;
};

}  // namespace

// The plain pointers are not freed here: view and messenger are borrowed from the caller, the
// others are children of PelvaneApp and go with its QObject base, after this struct.
struct PelvaneApp::Impl {
    QQuickView* view = nullptr;
    channels::Messenger* messenger = nullptr;
    ui::l10n::AppStrings* strings = nullptr;
    ui::localization::LocaleController* locale = nullptr;
    Theme* theme = nullptr;
    SystemAppearance* appearance = nullptr;
    PresentationObject* presentation = nullptr;
    ui::desktop::DesktopIntegration* desktop = nullptr;
    ui::desktop::ClipboardGateway* clipboard = nullptr;
    ui::desktop::ScreenshotGateway* screenshot = nullptr;
    ui::desktop::IncomingNotificationGateway* notifications = nullptr;
    // Members go in reverse order, so the file gateway is freed before the portal presenter it
    // points to, and that before the dialogs it falls back on.
    std::unique_ptr<ui::files::QuickDialogPresenter> dialogs;
    std::unique_ptr<ui::files::PortalDialogPresenter> portal;
    std::unique_ptr<ui::bridge::NativeEngineApi> engine;
    std::unique_ptr<ui::files::NativeFileSelectionGateway> files;
    ui::updates::UpdateController* updates = nullptr;
    ui::updates::StoreReviewController* review = nullptr;
    std::unique_ptr<UsageActionRecorder> usage;
    ui::shell::AppShellController* controller = nullptr;
    AppShell* shell = nullptr;
    // The last title sent to the desktop, kept so that a new catalogue with the same name sends
    // nothing.
    QString sent_title;
};

PelvaneApp::PelvaneApp(QQuickView& view, channels::Messenger& messenger, QObject* parent)
    : PelvaneApp(view, messenger, nullptr, parent) {}

PelvaneApp::PelvaneApp(QQuickView& view, channels::Messenger& messenger, ui::bridge::EngineApi* engine, QObject* parent)
    : PelvaneApp(view, messenger, engine, ui::updates::UpdateController::Options{}, parent) {}

PelvaneApp::PelvaneApp(QQuickView& view, channels::Messenger& messenger, ui::bridge::EngineApi* engine,
                       ui::updates::UpdateController::Options updates, QObject* parent)
    : QObject(parent), d_(std::make_unique<Impl>()) {
    d_->view = &view;
    d_->messenger = &messenger;
    d_->strings = new ui::l10n::AppStrings(this);
    d_->locale = new ui::localization::LocaleController(ui::platform::applicationSupportDirectory, this);
    d_->theme = new Theme(this);
    d_->appearance = new SystemAppearance(this);
    auto* preferences = &ui::desktop::DevicePreferences::instance();
    d_->presentation = new PresentationObject(*d_->strings, preferences, this);
    d_->desktop = new ui::desktop::DesktopIntegration(messenger.ui(), this);
    d_->clipboard = new ui::desktop::ClipboardGateway(messenger.ui(), this);
    d_->screenshot = new ui::desktop::ScreenshotGateway(messenger.ui(), this);
    d_->notifications = new ui::desktop::IncomingNotificationGateway(messenger.ui(), this);
    // The desktop's file chooser through the portal; Qt's own dialog where there is none.
    const auto dialog_texts = [strings = d_->strings] {
        // Read at each call, so the texts follow the language in force when they are asked for.
        return ui::files::DialogTexts{strings->files(), strings->folder(), strings->cancel(), strings->localeName()};
    };
    d_->dialogs = std::make_unique<ui::files::QuickDialogPresenter>(*view.engine(), &view, dialog_texts);
    d_->portal = std::make_unique<ui::files::PortalDialogPresenter>(QDBusConnection::sessionBus(), *d_->dialogs, &view,
                                                                    dialog_texts);

    auto& receive = ui::files::ReceivePreferences::instance();
    receive.setHost(&messenger.ui());
    ui::bridge::EngineEnvironment env = ui::bridge::EngineEnvironment::standard(messenger.ui());
    env.receivePreferences = &receive;
    // A passed engine is only borrowed and must outlive this object; without one, a native engine
    // is built from env, which is why its receive preferences are set first.
    if (!engine) {
        d_->engine = std::make_unique<ui::bridge::NativeEngineApi>(env);
        engine = d_->engine.get();
    }
    d_->files = std::make_unique<ui::files::NativeFileSelectionGateway>(messenger.ui(), d_->portal.get());
    updates.ui = &messenger.ui();
    // Copied before updates is moved from, because the review controller needs the same directory.
    const auto support = updates.supportDirectory;
    d_->updates = new ui::updates::UpdateController(std::move(updates), this);
    d_->review = new ui::updates::StoreReviewController(*d_->updates, {&messenger.ui(), support, {}}, this);
    d_->usage = std::make_unique<UsageActionRecorder>(*d_->updates);
    d_->controller = new ui::shell::AppShellController(*engine, *d_->files, {}, d_->usage.get(), this);

    AppShell::Services services;
    services.controller = d_->controller;
    services.desktop = d_->desktop;
    services.clipboard = d_->clipboard;
    services.screenshot = d_->screenshot;
    services.notifications = d_->notifications;
    services.devicePreferences = preferences;
    services.receivePreferences = &receive;
    services.strings = d_->strings;
    services.presentation = d_->presentation;
    services.supportDirectory = ui::platform::applicationSupportDirectory;
    services.updates = d_->updates;
    services.review = d_->review;
    services.readPlainText = [] {
        const QString text = QGuiApplication::clipboard()->text();
        return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
    };
    d_->shell = new AppShell(std::move(services), this);

    d_->theme->setDark(d_->appearance->dark(), false);
    // Connected before load() starts the appearance, so a change reported then reaches the theme
    // too; the value known now is set by hand above.
    connect(d_->appearance, &SystemAppearance::darkChanged, d_->theme, [this](bool dark) { d_->theme->setDark(dark); });
    const auto apply_locale = [this] {
        using namespace ui::localization;
        // A locale held by the controller wins; otherwise the system's is matched against the
        // supported ones.
        const AppLocale locale = d_->locale->locale() ? *d_->locale->locale()
                                                      : resolve_app_locale(system_locale(), app_supported_locales());
        // The layout direction is read from the strings, so the locale has to be set before it.
        d_->strings->setLocale(QString::fromStdString(locale.to_string()));
        QGuiApplication::setLayoutDirection(d_->strings->layoutDirection());
    };
    connect(d_->locale, &ui::localization::LocaleController::localeChanged, this, apply_locale);
    // The window's title follows the catalogue's application name.
    connect(d_->strings, &ui::l10n::AppStringsBase::catalogueChanged, this, [this] {
        const QString title = d_->strings->appName();
        if (title == d_->sent_title) return;
        d_->sent_title = title;
        d_->desktop->setWindowTitle(title);
    });
    apply_locale();
    // If apply_locale() brought no catalogueChanged signal, no title has gone out yet, so the
    // first one is sent here.
    if (d_->sent_title.isEmpty()) {
        d_->sent_title = d_->strings->appName();
        d_->desktop->setWindowTitle(d_->sent_title);
    }
}

// Types are registered once per process, but the objects belong to one engine: each singleton's
// callback looks up its object in a property of the engine that asks, such as pelvane.Theme for
// Theme. The properties must therefore be set before QML first uses a singleton, because the
// engine keeps what the callback returned.
void registerRuntime(QQmlEngine& engine, const RuntimeObjects& objects) {
    static const bool registered = [] {
        const auto reg = [](const char* name) {
            // name is captured as a bare pointer, which holds because the names below are string
            // literals.
            qmlRegisterSingletonType<QObject>("Pelvane.Runtime", 1, 0, name, [name](QQmlEngine* e, QJSEngine*) -> QObject* {
                auto* o = e->property((QByteArrayLiteral("pelvane.") + name).constData()).value<QObject*>();
                // The engine would otherwise own the singleton and delete it, although C++ does.
                if (o) QQmlEngine::setObjectOwnership(o, QQmlEngine::CppOwnership);
                return o;
            });
        };
        for (const char* name : {"AppStrings", "Theme", "Presentation", "Shell"}) reg(name);
        qmlRegisterAnonymousType<ui::shell::AppShellController>("Pelvane.Runtime", 1);
        qmlRegisterAnonymousType<ui::shell::ShellRequest>("Pelvane.Runtime", 1);
        qmlRegisterAnonymousType<ui::models::RecordListModel>("Pelvane.Runtime", 1);
        // The models' enumerations by name, e.g. Models.DiscoveryStatus.ready.
        qmlRegisterUncreatableMetaObject(ui::models::staticMetaObject, "Pelvane.Runtime", 1, 0, "Models",
                                         QStringLiteral("Models holds enumerations only"));
        return true;
    }();
    (void)registered;
    engine.setProperty("pelvane.AppStrings", QVariant::fromValue<QObject*>(objects.strings));
    engine.setProperty("pelvane.Theme", QVariant::fromValue<QObject*>(objects.theme));
    engine.setProperty("pelvane.Presentation", QVariant::fromValue<QObject*>(objects.presentation));
    engine.setProperty("pelvane.Shell", QVariant::fromValue<QObject*>(objects.shell));
    engine.addImportPath(QStringLiteral("qrc:/"));
}

PelvaneApp::~PelvaneApp() {
    // This body runs while d_ still holds the engine, the gateways and the recorder; d_ frees them
    // next, and the controller and shell go only later as QObject children. Disposing of the shell
    // any later would find those objects gone.
    if (d_->shell) d_->shell->dispose();
}

AppShell& PelvaneApp::shell() const { return *d_->shell; }
Theme& PelvaneApp::theme() const { return *d_->theme; }
ui::updates::UpdateController& PelvaneApp::updates() const { return *d_->updates; }

void PelvaneApp::load() {
    // The style has to be chosen before any QML that imports the controls is loaded.
    if (QQuickStyle::name() != QLatin1String("Material")) QQuickStyle::setStyle(QStringLiteral("Material"));
    LinearProgress::installAccessibility();
    registerRuntime(*d_->view->engine(), {d_->strings, d_->theme, d_->presentation, d_->shell});
    d_->appearance->start();
    d_->view->setResizeMode(QQuickView::SizeRootObjectToView);
    // The window shows this colour wherever the page has not painted, so it is taken from the
    // theme before the page loads.
    d_->view->setColor(d_->theme->background());
    d_->view->setSource(QUrl(QStringLiteral("qrc:/Pelvane/App/qml/Main.qml")));
    new FocusScroller(*d_->view, this);
    d_->shell->start(d_->view);
}

}  // namespace pelvane::app

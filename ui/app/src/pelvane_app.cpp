#include <pelvane/app/pelvane_app.hpp>
#include <pelvane/app/presentation_object.hpp>
#include <pelvane/app/system_appearance.hpp>
#include <pelvane/app/theme.hpp>

#include <pelvane/channels/messenger.hpp>
#include <pelvane/ui/desktop/desktop_integration.hpp>
#include <pelvane/ui/desktop/device_preferences.hpp>
#include <pelvane/ui/l10n/app_strings.hpp>
#include <pelvane/ui/localization/app_locale.hpp>
#include <pelvane/ui/localization/locale_controller.hpp>

#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QQuickView>

namespace pelvane::app {

PelvaneApp::PelvaneApp(QQuickView& view, channels::Messenger& messenger, QObject* parent)
    : QObject(parent), view_(&view), messenger_(&messenger) {
    strings_ = new ui::l10n::AppStrings(this);
    locale_ = new ui::localization::LocaleController(ui::localization::application_support_directory, this);
    theme_ = new Theme(this);
    appearance_ = new SystemAppearance(this);
    preferences_ = &ui::desktop::DevicePreferences::instance();
    presentation_ = new PresentationObject(*strings_, preferences_, this);
    desktop_ = new ui::desktop::DesktopIntegration(messenger.ui(), this);

    theme_->setDark(appearance_->dark(), false);
    connect(appearance_, &SystemAppearance::darkChanged, theme_, [this](bool dark) { theme_->setDark(dark); });
    connect(locale_, &ui::localization::LocaleController::localeChanged, this, &PelvaneApp::applyLocale);
    connect(strings_, &ui::l10n::AppStringsBase::catalogueChanged, this, &PelvaneApp::syncWindowTitle);
    applyLocale();
}

PelvaneApp::~PelvaneApp() = default;

void PelvaneApp::applyLocale() {
    using namespace ui::localization;
    const AppLocale locale = locale_->locale() ? *locale_->locale()
                                               : resolve_app_locale(system_locale(), app_supported_locales());
    strings_->setLocale(QString::fromStdString(locale.to_string()));
    QGuiApplication::setLayoutDirection(strings_->layoutDirection());
    syncWindowTitle();
}

void PelvaneApp::syncWindowTitle() {
    const QString title = strings_->appName();
    if (title == sent_title_) return;
    sent_title_ = title;
    desktop_->setWindowTitle(title);
}

void PelvaneApp::registerTypes(QQmlEngine& engine, ui::l10n::AppStrings& strings, Theme& theme,
                               PresentationObject& presentation) {
    QQmlEngine::setObjectOwnership(&strings, QQmlEngine::CppOwnership);
    QQmlEngine::setObjectOwnership(&theme, QQmlEngine::CppOwnership);
    QQmlEngine::setObjectOwnership(&presentation, QQmlEngine::CppOwnership);
    qmlRegisterSingletonInstance("Pelvane.Runtime", 1, 0, "AppStrings", &strings);
    qmlRegisterSingletonInstance("Pelvane.Runtime", 1, 0, "Theme", &theme);
    qmlRegisterSingletonInstance("Pelvane.Runtime", 1, 0, "Presentation", &presentation);
    engine.addImportPath(QStringLiteral("qrc:/"));
}

void PelvaneApp::load() {
    QQuickStyle::setStyle(QStringLiteral("Material"));
    registerTypes(*view_->engine(), *strings_, *theme_, *presentation_);
    preferences_->initialize();
    appearance_->start();
    view_->setResizeMode(QQuickView::SizeRootObjectToView);
    view_->setSource(QUrl(QStringLiteral("qrc:/Pelvane/App/qml/Main.qml")));
}

}  // namespace pelvane::app

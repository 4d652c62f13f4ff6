#pragma once
// The application root: the catalogue, the locale controller, the theme following the
// system appearance, the device preferences, the host gateways and the shell, made
// available to QML and loaded into the host's view.

#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

class QQmlEngine;
class QQuickView;

namespace pelvane::channels {
class Messenger;
}
namespace pelvane::ui::l10n {
class AppStrings;
}
namespace pelvane::ui::localization {
class LocaleController;
}
namespace pelvane::ui::desktop {
class DesktopIntegration;
class ClipboardGateway;
class ScreenshotGateway;
class IncomingNotificationGateway;
class DevicePreferences;
}  // namespace pelvane::ui::desktop

namespace pelvane::app {

class Theme;
class SystemAppearance;
class PresentationObject;

class PelvaneApp : public QObject {
    Q_OBJECT

public:
    PelvaneApp(QQuickView& view, channels::Messenger& messenger, QObject* parent = nullptr);
    ~PelvaneApp() override;

    // Registers the QML singletons and loads the root into the view.
    void load();

    ui::l10n::AppStrings& strings() const { return *strings_; }
    Theme& theme() const { return *theme_; }
    ui::localization::LocaleController& localeController() const { return *locale_; }
    ui::desktop::DesktopIntegration& desktop() const { return *desktop_; }

    // Registers the window's QML singletons with an engine (the root and the tests).
    static void registerTypes(QQmlEngine& engine, ui::l10n::AppStrings& strings, Theme& theme,
                              PresentationObject& presentation);

private:
    void applyLocale();
    void syncWindowTitle();

    QQuickView* view_;
    channels::Messenger* messenger_;
    ui::l10n::AppStrings* strings_;
    ui::localization::LocaleController* locale_;
    Theme* theme_;
    SystemAppearance* appearance_;
    ui::desktop::DevicePreferences* preferences_;
    PresentationObject* presentation_;
    ui::desktop::DesktopIntegration* desktop_;
    QString sent_title_;
};

}  // namespace pelvane::app

#pragma once
// The application root: the catalogue, the locale controller, the theme following the
// system appearance, the engine facade and the shell controller, the host gateways and the
// shell, made available to QML and loaded into the host's view.

#include <pelvane/ui/updates/update_controller.hpp>

#include <QObject>
#include <QString>

#include <memory>

class QQmlEngine;
class QQuickView;

namespace pelvane::channels {
class Messenger;
}
namespace pelvane::ui::bridge {
class EngineApi;
}

namespace pelvane::app {

class AppShell;
class Theme;

// The objects QML reaches as the singletons of "Pelvane.Runtime", per engine; the module also
// names the models' enumerations (Models).
struct RuntimeObjects {
    QObject* strings = nullptr;
    QObject* theme = nullptr;
    QObject* presentation = nullptr;
    QObject* shell = nullptr;
};
void registerRuntime(QQmlEngine& engine, const RuntimeObjects& objects);

class PelvaneApp : public QObject {
    Q_OBJECT

public:
    PelvaneApp(QQuickView& view, channels::Messenger& messenger, QObject* parent = nullptr);
    // For tests: the engine facade to use instead of the native one (not owned).
    PelvaneApp(QQuickView& view, channels::Messenger& messenger, ui::bridge::EngineApi* engine, QObject* parent);
    // For tests: also the update controller's options (its host endpoint is the messenger's).
    PelvaneApp(QQuickView& view, channels::Messenger& messenger, ui::bridge::EngineApi* engine,
               ui::updates::UpdateController::Options updates, QObject* parent);
    ~PelvaneApp() override;

    // Registers the QML singletons, loads the root into the view and starts the shell.
    void load();

    AppShell& shell() const;
    Theme& theme() const;
    ui::updates::UpdateController& updates() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

}  // namespace pelvane::app

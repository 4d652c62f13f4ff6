#pragma once
// What the Settings tab's QML reads beyond the shell: the language choice, the receive
// folder row, the version line and the service id, the web pages, the install options, the
// names of listed devices, and the forms behind its dialogs. One per QML engine, reached as
// the singleton `Settings` of "Pelvane.Settings". GUI thread.

#include <pelvane/ui/settings/hotkey_recorder.hpp>

#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>

class QQmlEngine;
class QJSEngine;

namespace pelvane::ui::desktop {
class DesktopIntegration;
class DevicePreferences;
}  // namespace pelvane::ui::desktop
namespace pelvane::ui::files {
class ReceivePreferences;
}
namespace pelvane::ui::l10n {
class AppStringsBase;
}
namespace pelvane::ui::localization {
class LocaleController;
}
namespace pelvane::ui::shell {
class AppShellController;
}
namespace pelvane::ui::updates {
class AppVersion;
class FeedbackUploader;
class UpdateController;
}  // namespace pelvane::ui::updates

namespace pelvane::ui::settings {

struct SettingsServices {
    shell::AppShellController* controller = nullptr;
    HotkeyOperations* hotkeys = nullptr;
    localization::LocaleController* locale = nullptr;
    desktop::DesktopIntegration* desktop = nullptr;
    desktop::DevicePreferences* devicePreferences = nullptr;
    files::ReceivePreferences* receivePreferences = nullptr;
    l10n::AppStringsBase* strings = nullptr;
    updates::UpdateController* updates = nullptr;
    updates::AppVersion* version = nullptr;
    updates::FeedbackUploader* feedback = nullptr;
    // A transient message; `replace` hides the one on screen first.
    std::function<void(const QString& text, bool replace)> snackBar;
    std::function<bool(const QUrl&)> openUrl;         // default: QDesktopServices::openUrl
    std::function<void(const QString&)> copyText;     // default: the system clipboard
};

// The twelve languages of the drop-down after "system", as language tags in the tab's order.
QStringList selectableLanguageTags();

// One row of the install-elsewhere dialog.
struct InstallRow {
    QString anchor;    // "android", "ios", ...
    QString icon;      // the window's icon name
    QString title;
    QString subtitle;  // the sources joined by " · "
    QUrl uri;          // the landing page with the anchor as fragment
};
// The rows for this platform's channel (the website's list on Linux), in `strings`' locale.
QList<InstallRow> installRows(const l10n::AppStringsBase& strings);

class SettingsBackend : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Settings)
    QML_SINGLETON
    Q_PROPERTY(QObject* hotkeys READ hotkeys CONSTANT)
    Q_PROPERTY(QObject* updates READ updates CONSTANT)
    Q_PROPERTY(QObject* controller READ controller CONSTANT)
    Q_PROPERTY(QObject* strings READ strings CONSTANT)
    Q_PROPERTY(QStringList languageTags READ languageTags CONSTANT)
    Q_PROPERTY(int languageIndex READ languageIndex NOTIFY languageChanged)  // 0: system
    Q_PROPERTY(QString receiveDirectory READ receiveDirectory NOTIFY receiveChanged)
    Q_PROPERTY(QString preferredReceiveDirectory READ preferredReceiveDirectory NOTIFY receiveChanged)
    Q_PROPERTY(QString versionLabel READ versionLabel NOTIFY versionChanged)  // "" until known
    Q_PROPERTY(QVariantList installOptions READ installOptions NOTIFY stringsChanged)
    Q_PROPERTY(QString installLink READ installLink CONSTANT)
    Q_PROPERTY(QString installLinkShort READ installLinkShort CONSTANT)
    Q_PROPERTY(int preferencesRevision READ preferencesRevision NOTIFY preferencesChanged)
    // The shown names of the auto-receive rules and of the blocked devices, in list order.
    Q_PROPERTY(QStringList allowlistNames READ allowlistNames NOTIFY listsChanged)
    Q_PROPERTY(QStringList blockedNames READ blockedNames NOTIFY listsChanged)

public:
    explicit SettingsBackend(SettingsServices services, QObject* parent = nullptr);
    ~SettingsBackend() override;

    // The instance registered for `engine` (register with `registerFor` first).
    static SettingsBackend* create(QQmlEngine* engine, QJSEngine*);
    void registerFor(QQmlEngine& engine);

    QObject* hotkeys() const;
    QObject* updates() const;
    QObject* controller() const;
    QObject* strings() const;
    const SettingsServices& services() const { return m_s; }

    QStringList languageTags() const { return selectableLanguageTags(); }
    int languageIndex() const;
    // 0 follows the system; 1.. the tags in order. Choosing the language in force changes nothing.
    Q_INVOKABLE void chooseLanguage(int index);

    // The folder received files go to: the preferences' directory, else the engine's.
    QString receiveDirectory() const;
    QString preferredReceiveDirectory() const;
    Q_INVOKABLE void changeReceiveDirectory();
    Q_INVOKABLE void openReceiveDirectory();

    QString versionLabel() const { return m_versionLabel; }
    // Copies the service device id and shows "DID <id>".
    Q_INVOKABLE void copyServiceId();

    // The service's pages with "lang" set to the UI's language.
    Q_INVOKABLE QUrl helpUrl() const;
    Q_INVOKABLE QUrl privacyUrl() const;

    QVariantList installOptions() const;
    QString installLink() const;
    QString installLinkShort() const;  // host and path, without the scheme
    // Opens an option's page in the browser; installOpenFailed when that fails.
    Q_INVOKABLE void openInstallOption(const QString& uri);

    // A listed device's shown name: the remark, else the engine's name (for a blocked device
    // without one, the first 12 characters of its id).
    Q_INVOKABLE QString shownName(const QString& deviceId, const QString& name, bool blocked) const;
    int preferencesRevision() const { return m_preferencesRevision; }
    QStringList allowlistNames() const;
    QStringList blockedNames() const;

    // The name fields' limit in user-perceived characters.
    Q_INVOKABLE static QString limitCharacters(const QString& text, int limit);
    Q_INVOKABLE static int characterCount(const QString& text);

    Q_INVOKABLE void showSnackBar(const QString& text, bool replace);

    // The dialogs' forms, owned by the QML that asks for them.
    Q_INVOKABLE QObject* createDeviceNameForm(const QString& name);
    Q_INVOKABLE QObject* createRemarkForm(const QString& identity, const QString& deviceId, const QString& initialRemark);
    Q_INVOKABLE QObject* createFeedbackForm(const QStringList& lines);

signals:
    void languageChanged();
    void receiveChanged();
    void versionChanged();
    void stringsChanged();
    void preferencesChanged();
    void listsChanged();

private:
    SettingsServices m_s;
    QString m_versionLabel;
    int m_preferencesRevision = 0;
};

}  // namespace pelvane::ui::settings

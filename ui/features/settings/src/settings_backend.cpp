/*
 * Gives the settings QML one object to talk to: it reads its values from the services handed in,
 * forwards commands to them and creates the form objects for the dialogs. Change signals of the
 * services are passed on as its own, so that QML bindings read the values again. A missing service
 * is tolerated: getters then return an empty or default value and commands do nothing. registerFor
 * must run before QML first asks for the object, because create finds it through a property of the
 * engine.
 */
#include <pelvane/ui/settings/settings_backend.hpp>

#include <pelvane/app/presentation.hpp>
#include <pelvane/ui/desktop/desktop_integration.hpp>
#include <pelvane/ui/desktop/device_preferences.hpp>
#include <pelvane/ui/desktop/graphemes.hpp>
#include <pelvane/ui/files/receive_preferences.hpp>
#include <pelvane/ui/l10n/app_strings_base.hpp>
#include <pelvane/ui/localization/locale_controller.hpp>
#include <pelvane/ui/settings/forms.hpp>
#include <pelvane/ui/shell/app_shell_controller.hpp>
#include <pelvane/ui/updates/app_version.hpp>
#include <pelvane/ui/updates/feedback_uploader.hpp>
#include <pelvane/ui/updates/install_options.hpp>
#include <pelvane/ui/updates/update_controller.hpp>

#include "web_pages.hpp"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QQmlEngine>

namespace pelvane::ui::settings {

namespace {


const updates::ServiceEndpoint& service() { return updates::ServiceEndpoint::current(); }

}  // namespace

// The order is part of the contract with languageIndex and chooseLanguage: the entry at position i
// is choice i + 1, and choice 0 means no explicit language.
QStringList selectableLanguageTags() {
    return {"en", "zh-Hans", "zh-Hant", "es", "ar", "pt-BR", "id", "fr", "ja", "ko", "ru", "de"};
}

// Builds the rows afresh in the current language from the options of the website channel. Brand
// names are written out here, the other titles come from the catalogue.
QList<InstallRow> installRows(const l10n::AppStringsBase& strings) {
    using updates::InstallPlatform;
    using updates::InstallSource;
    const auto& t = strings.catalogue();
    QList<InstallRow> rows;
    for (const updates::InstallOption& option : updates::installOptionsFor(updates::DistributionChannel::website)) {
        InstallRow row;
        row.anchor = option.anchor();
        row.uri = option.uri(service());
        switch (option.platform) {
        case InstallPlatform::windows: row.icon = "window"; row.title = app::qstr(t.installPlatformWindows()); break;
        case InstallPlatform::mac: row.icon = "laptop"; row.title = "Mac"; break;
        case InstallPlatform::linux: row.icon = "computer"; row.title = app::qstr(t.installPlatformLinux()); break;
        case InstallPlatform::iPhoneOrIPad: row.icon = "phone"; row.title = "iPhone / iPad"; break;
        case InstallPlatform::android: row.icon = "smartphone"; row.title = app::qstr(t.installPlatformAndroid()); break;
        case InstallPlatform::otherDevices: row.icon = "devices"; row.title = app::qstr(t.installPlatformOther()); break;
        }
        QStringList sources;
        for (InstallSource source : option.sources) {
            switch (source) {
            case InstallSource::appStore: sources << "App Store"; break;
            case InstallSource::macAppStore: sources << "Mac App Store"; break;
            case InstallSource::googlePlay: sources << "Google Play"; break;
            case InstallSource::website: sources << app::qstr(t.installSourceWebsite()); break;
            }
        }
        // Two sources read like "App Store · Mac App Store"; a single one has no separator.
        row.subtitle = sources.join(QStringLiteral(" · "));
        rows << row;
    }
    return rows;
}

SettingsBackend::SettingsBackend(SettingsServices services, QObject* parent) : QObject(parent), m_s(std::move(services)) {
    // These defaults let the other methods call openUrl and copyText without testing them first.
    if (!m_s.openUrl) m_s.openUrl = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    if (!m_s.copyText) m_s.copyText = [](const QString& text) { QGuiApplication::clipboard()->setText(text); };
    if (m_s.locale)
        connect(m_s.locale, &localization::LocaleController::localeChanged, this, &SettingsBackend::languageChanged);
    if (m_s.receivePreferences)
        connect(m_s.receivePreferences, &files::ReceivePreferences::changed, this, &SettingsBackend::receiveChanged);
    if (m_s.controller) {
        // The controller feeds two signals because its snapshot holds both the fallback receive
        // folder and the devices behind the name lists.
        connect(m_s.controller, &shell::AppShellController::changed, this, &SettingsBackend::receiveChanged);
        connect(m_s.controller, &shell::AppShellController::changed, this, &SettingsBackend::listsChanged);
    }
    if (m_s.strings)
        connect(m_s.strings, &l10n::AppStringsBase::catalogueChanged, this, &SettingsBackend::stringsChanged);
    if (m_s.devicePreferences)
        connect(m_s.devicePreferences, &desktop::DevicePreferences::changed, this, [this] {
            ++m_preferencesRevision;
            emit preferencesChanged();
            // The lists show remarks in place of device names, so they go stale when a preference
            // changes.
            emit listsChanged();
        });
    if (m_s.version) {
        // The label may arrive after the backend has gone. Without a label the previous text stays
        // and no signal is sent.
        QPointer<SettingsBackend> self(this);
        m_s.version->label([self](std::optional<QString> label) {
            if (!self || !label) return;
            self->m_versionLabel = *label;
            emit self->versionChanged();
        });
    }
}

SettingsBackend::~SettingsBackend() = default;

// Returns null if registerFor has not run on this engine, since the unset property casts to no
// object.
SettingsBackend* SettingsBackend::create(QQmlEngine* engine, QJSEngine*) {
    auto* backend = qobject_cast<SettingsBackend*>(engine->property("pelvane.Settings").value<QObject*>());
    // Without this the engine could take the object for its own and delete it, though C++ owns it.
    if (backend) QQmlEngine::setObjectOwnership(backend, QQmlEngine::CppOwnership);
    return backend;
}

void SettingsBackend::registerFor(QQmlEngine& engine) {
    engine.setProperty("pelvane.Settings", QVariant::fromValue<QObject*>(this));
}

QObject* SettingsBackend::hotkeys() const { return m_s.hotkeys; }
QObject* SettingsBackend::updates() const { return m_s.updates; }
QObject* SettingsBackend::controller() const { return m_s.controller; }
QObject* SettingsBackend::strings() const { return m_s.strings; }

// Compares without regard to case: "zh-hant" is found at position 2 and gives 3. An empty tag, or
// one that is not in the list, gives 0.
int SettingsBackend::languageIndex() const {
    if (!m_s.locale) return 0;
    const QString tag = m_s.locale->localeTag();
    if (tag.isEmpty()) return 0;
    const QStringList tags = selectableLanguageTags();
    for (int i = 0; i < tags.size(); ++i)
        if (tags[i].compare(tag, Qt::CaseInsensitive) == 0) return i + 1;
    return 0;
}

void SettingsBackend::chooseLanguage(int index) {
    if (!m_s.locale) return;
    const QStringList tags = selectableLanguageTags();
    // The size itself is a valid index because choice 0 shifts the list by one: with 12 tags,
    // index 12 picks tags[11], "de".
    if (index < 0 || index > tags.size()) return;
    m_s.locale->setLocaleTag(index == 0 ? QString() : tags[index - 1]);
}

QString SettingsBackend::preferredReceiveDirectory() const {
    return m_s.receivePreferences ? m_s.receivePreferences->receiveDirectory() : QString();
}

// The user's own choice wins; otherwise the folder from the controller's snapshot is shown, and
// the text is empty until there is one.
QString SettingsBackend::receiveDirectory() const {
    const QString preferred = preferredReceiveDirectory();
    if (!preferred.isEmpty()) return preferred;
    return m_s.controller && m_s.controller->snapshot() ? m_s.controller->snapshot()->receiveDirectory : QString();
}

void SettingsBackend::changeReceiveDirectory() {
    if (m_s.receivePreferences) m_s.receivePreferences->change();
}

void SettingsBackend::openReceiveDirectory() {
    // Passes on the user's choice alone, which is empty when none was made, and not the fallback
    // that receiveDirectory shows.
    if (m_s.desktop) m_s.desktop->openReceiveDirectory(preferredReceiveDirectory());
}

void SettingsBackend::copyServiceId() {
    if (!m_s.updates) return;
    QPointer<SettingsBackend> self(this);
    // The id is handed to a callback, so the copy and the notice wait for it, and both are skipped
    // if the backend has gone by then.
    m_s.updates->ensureDid([self](QString id) {
        if (!self) return;
        self->m_s.copyText(id);
        self->showSnackBar(QStringLiteral("DID ") + id, true);
    });
}

QUrl SettingsBackend::helpUrl() const {
    const web::WebPages pages(service());
    return web::WebPages::withLanguage(pages.helpUrl(), m_s.strings ? m_s.strings->localeName() : QStringLiteral("en"));
}

QUrl SettingsBackend::privacyUrl() const {
    const web::WebPages pages(service());
    return web::WebPages::withLanguage(pages.privacyPolicyUrl(),
                                       m_s.strings ? m_s.strings->localeName() : QStringLiteral("en"));
}

// The address is turned into text for QML, which is the form openInstallOption takes back.
QVariantList SettingsBackend::installOptions() const {
    QVariantList out;
    if (!m_s.strings) return out;
    for (const InstallRow& row : installRows(*m_s.strings))
        out << QVariantMap{{"anchor", row.anchor},
                           {"icon", row.icon},
                           {"title", row.title},
                           {"subtitle", row.subtitle},
                           {"uri", row.uri.toString()}};
    return out;
}

QString SettingsBackend::installLink() const { return updates::installLandingUri(service()).toString(); }

// Leaves out the scheme to keep the text short. A QUrl without an explicit port reports -1, so the
// port appears only when the link names one: host "example", port 8443 and path "/get" give
// "example:8443/get".
QString SettingsBackend::installLinkShort() const {
    const QUrl link = updates::installLandingUri(service());
    QString text = link.host();
    if (link.port() > 0) text += QLatin1Char(':') + QString::number(link.port());
    return text + link.path();
}

void SettingsBackend::openInstallOption(const QString& uri) {
    bool opened = false;
    // An opener that throws is treated like one that returns false, so the user sees the same
    // message and no exception reaches QML.
    try {
        opened = m_s.openUrl(QUrl(uri));
    } catch (...) {
        opened = false;
    }
    if (!opened && m_s.strings) showSnackBar(app::qstr(m_s.strings->catalogue().installOpenFailed()), false);
}

// A remark wins over any name. Without one, a blocked device that has no name shows the first 12
// characters of its id, while an unnamed device that is not blocked stays empty.
QString SettingsBackend::shownName(const QString& deviceId, const QString& name, bool blocked) const {
    QString own = name;
    if (blocked && own.isEmpty()) own = deviceId.left(12);
    if (m_s.devicePreferences) {
        if (const auto remark = m_s.devicePreferences->remarkForId(deviceId)) return *remark;
    }
    return own;
}

// Keeps the order of the rules in the snapshot and yields an empty list until a snapshot exists.
QStringList SettingsBackend::allowlistNames() const {
    QStringList names;
    if (!m_s.controller || !m_s.controller->snapshot()) return names;
    for (const auto& rule : m_s.controller->snapshot()->autoReceiveRules)
        names << shownName(rule.deviceId, rule.displayName, false);
    return names;
}

QStringList SettingsBackend::blockedNames() const {
    QStringList names;
    if (!m_s.controller || !m_s.controller->snapshot()) return names;
    for (const auto& device : m_s.controller->snapshot()->blockedDevices)
        names << shownName(device.deviceId, device.displayName, true);
    return names;
}

// The qualification matters: a plain limitCharacters would find this member again and recurse
// without end.
QString SettingsBackend::limitCharacters(const QString& text, int limit) { return settings::limitCharacters(text, limit); }

// Counts in graphemes, the unit in which limitCharacters cuts, so a counter and a limit in the
// same dialog agree.
int SettingsBackend::characterCount(const QString& text) {
    return static_cast<int>(desktop::graphemeCount(text));
}

void SettingsBackend::showSnackBar(const QString& text, bool replace) {
    if (m_s.snackBar) m_s.snackBar(text, replace);
}

QObject* SettingsBackend::createDeviceNameForm(const QString& name) {
    if (!m_s.controller || !m_s.strings) return nullptr;
    // Created without a parent on purpose: the JavaScript collector deletes only objects that have
    // none. The form can thus vanish while a save is running, which is why its callback checks a
    // guarded pointer.
    auto* form = new DeviceNameForm(*m_s.controller, *m_s.strings, name);
    QQmlEngine::setObjectOwnership(form, QQmlEngine::JavaScriptOwnership);
    return form;
}

QObject* SettingsBackend::createRemarkForm(const QString& identity, const QString& deviceId,
                                           const QString& initialRemark) {
    // The form takes both services by reference, so none is made when one is missing and QML
    // receives null.
    if (!m_s.devicePreferences || !m_s.strings) return nullptr;
    auto* form = new RemarkForm(*m_s.devicePreferences, *m_s.strings, identity, deviceId, initialRemark);
    QQmlEngine::setObjectOwnership(form, QQmlEngine::JavaScriptOwnership);
    return form;
}

QObject* SettingsBackend::createFeedbackForm(const QStringList& lines) {
    // The form may outlive the uploader. In that case the upload reports failure at once, and the
    // form becomes editable again.
    QPointer<updates::FeedbackUploader> uploader(m_s.feedback);
    FeedbackForm::Upload upload = [uploader](const QString& message, const QString& tag, const QStringList& lines,
                                             std::function<void(bool)> done) {
        if (!uploader) return done(false);
        uploader->uploadFeedback(message, tag, lines, std::move(done));
    };
    // The tag is taken when the form is created, so a language change while the dialog is open
    // does not alter what is sent.
    auto* form = new FeedbackForm(std::move(upload), languageTag(m_s.strings ? m_s.strings->localeName() : "en"), lines);
    QQmlEngine::setObjectOwnership(form, QQmlEngine::JavaScriptOwnership);
    return form;
}

}  // namespace pelvane::ui::settings

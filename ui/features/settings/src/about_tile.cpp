/*
 * Turns the update controller's state into what the About tile shows, and the tile's buttons into
 * controller calls. Data takes two steps: updateTileState copies the controller into a plain
 * struct, then aboutTileView derives texts, icon, progress and buttons from that struct and the
 * string catalogue alone. AboutTileModel runs both in refresh, when its controller or catalogue is
 * replaced or signals a change, and keeps the result. The main and later buttons act on that
 * stored view, and failures of asynchronous calls come back as snackBar signals.
 */
#include <pelvane/ui/settings/about_tile.hpp>

#include <pelvane/app/presentation.hpp>
#include <pelvane/ui/l10n/app_localizations.hpp>
#include <pelvane/ui/l10n/app_strings_base.hpp>
#include <pelvane/ui/updates/update_controller.hpp>

#include <algorithm>
#include <cmath>

namespace pelvane::ui::settings {

namespace {

using Channel = UpdateTileState::Channel;
using Action = UpdateTileState::Action;


// Mebibytes with one decimal, independent of the locale: 1572864 gives "1.5".
QString megabytes(qint64 bytes) { return QString::number(static_cast<double>(bytes) / 1048576.0, 'f', 1); }

}  // namespace

// Any unlisted code, "failed" included, gets the general failure text. So would an empty one,
// which is why both callers test for empty first.
QString updateErrorText(const QString& code, const l10n::AppLocalizations& strings) {
    if (code == QLatin1String("waiting")) return app::qstr(strings.updateWaiting());
    if (code == QLatin1String("manual_install")) return app::qstr(strings.updateManualInstall());
    if (code == QLatin1String("install_permission")) return app::qstr(strings.updateInstallPermission());
    return app::qstr(strings.updateFailed());
}

// The order of the steps matters: busy, failed and progress are set first and read again further
// down.
AboutTileView aboutTileView(const UpdateTileState& s, const l10n::AppLocalizations& strings) {
    AboutTileView v;
    const bool hasUpdate = s.hasNotice && s.action != Action::none;
    const bool store = s.channel == Channel::store;
    // A linuxWebsite install that cannot update itself is sent to the store page like a store
    // install.
    const bool viaStore = store || (s.channel == Channel::linuxWebsite && !s.canSelfUpdate);
    v.busy = s.checking || s.downloading || s.installing;
    // With no channel, both this and checkButton are false, so the tile offers neither form.
    v.expanded = s.channel != Channel::none && (hasUpdate || s.downloading || s.installing || s.staged);
    v.checkButton = !v.expanded && s.channel != Channel::none;
    // A failed check does not count while an earlier notice still offers an update. The codes
    // "waiting" and "install_permission" get their text below but not the error icon.
    v.failed = (s.checkFailed && !hasUpdate) || s.error == QLatin1String("failed") ||
               s.error == QLatin1String("manual_install");
    const qint64 packageSize = s.hasNotice ? s.packageSize : 0;
    // An unknown size leaves progress unset, which also avoids dividing by zero.
    if (s.downloading && packageSize > 0)
        v.progress = std::clamp(static_cast<double>(s.downloadedBytes) / static_cast<double>(packageSize), 0.0, 1.0);
    if (hasUpdate && !v.busy) v.message = s.noticeMessage;

    const QString versionAndBuild = s.noticeVersion + QStringLiteral(" (") + QString::number(s.noticeBuild) + ")";
    // The first match wins: a running phase hides an old error, and an error hides a staged
    // package. The v.failed branch is reached just for a failed check that left no error code. A
    // silenced update is still announced with its version on a store channel.
    if (s.installing)
        v.status = app::qstr(strings.updateRestarting());
    else if (s.downloading)
        v.status = app::qstr(strings.updateDownloading());
    else if (s.checking)
        v.status = app::qstr(strings.updateChecking());
    else if (!s.error.isEmpty())
        v.status = updateErrorText(s.error, strings);
    else if (v.failed)
        v.status = app::qstr(strings.updateFailed());
    else if (s.staged)
        v.status = app::qstr(strings.updateStaged());
    else if (hasUpdate && s.action == Action::required)
        v.status = app::qstr(strings.updateRequired()) + QStringLiteral(" · ") + versionAndBuild;
    else if (hasUpdate && (s.action != Action::silenced || store))
        v.status = QString::fromStdString(strings.updateAvailable(versionAndBuild.toStdString()));
    else if (hasUpdate)
        v.status = app::qstr(strings.updateSilenced());
    else if (s.checked)
        v.status = app::qstr(strings.updateCurrent());
    else
        v.status = app::qstr(strings.updateNotChecked());

    v.icon = v.failed ? AboutTileView::Icon::error
             : hasUpdate ? AboutTileView::Icon::newRelease
             : s.checked ? AboutTileView::Icon::current
                         : AboutTileView::Icon::info;

    // The percentage is rounded down, so 100% appears only once the whole size has arrived. 5 MiB
    // of 10 MiB reads "5.0 / 10.0 MB · 50%".
    if (v.progress)
        v.figure = megabytes(s.downloadedBytes) + QStringLiteral(" / ") + megabytes(packageSize) +
                   QStringLiteral(" MB · ") + QString::number(static_cast<int>(std::floor(*v.progress * 100))) + "%";

    // A staged package with "manual_install" gets neither restart nor download, since download
    // requires that nothing is staged.
    if (viaStore && hasUpdate)
        v.mainButton = AboutTileView::MainButton::store;
    else if (s.staged && s.error != QLatin1String("manual_install"))
        v.mainButton = AboutTileView::MainButton::restart;
    else if (hasUpdate && !s.staged)
        v.mainButton = AboutTileView::MainButton::download;
    if (v.busy) {
        v.mainButton = AboutTileView::MainButton::none;
    } else {
        // Tests store, not viaStore, so a linuxWebsite install without self-update can still
        // postpone an optional update.
        v.later = !store && !s.staged && s.action == Action::optional;
    }
    return v;
}

UpdateTileState updateTileState(const updates::UpdateController& c, const QString& localeTag) {
    UpdateTileState s;
    // Without a channel the struct keeps its default.
    if (const auto channel = c.channel()) {
        s.channel = updates::isStoreChannel(*channel)                ? Channel::store
                    : *channel == updates::UpdateChannel::linuxWebsite ? Channel::linuxWebsite
                                                                      : Channel::otherWebsite;
    }
    s.canSelfUpdate = c.canSelfUpdate();
    s.hasNotice = c.hasNotice();
    switch (c.action()) {
    case updates::UpdateAction::none: s.action = Action::none; break;
    case updates::UpdateAction::optional: s.action = Action::optional; break;
    case updates::UpdateAction::required: s.action = Action::required; break;
    case updates::UpdateAction::silenced: s.action = Action::silenced; break;
    }
    s.checking = c.checking();
    s.checked = c.checked();
    s.checkFailed = c.checkFailed();
    s.downloading = c.downloading();
    s.installing = c.installing();
    s.staged = c.staged();
    s.downloadedBytes = c.downloadedBytes();
    s.packageSize = c.packageSize();
    s.error = c.error();
    s.noticeVersion = c.noticeVersion();
    s.noticeBuild = c.noticeBuild();
    if (s.hasNotice) s.noticeMessage = c.noticeMessage(localeTag);
    return s;
}

AboutTileModel::AboutTileModel(QObject* parent) : QObject(parent) {}

QObject* AboutTileModel::updates() const { return m_updates; }

void AboutTileModel::setUpdates(QObject* updates) {
    // An object of another type casts to null and so detaches the current controller.
    auto* u = qobject_cast<updates::UpdateController*>(updates);
    if (u == m_updates) return;
    // Otherwise the replaced controller would go on triggering refresh.
    if (m_updates) disconnect(m_updates, nullptr, this, nullptr);
    m_updates = u;
    if (u) connect(u, &updates::UpdateController::changed, this, &AboutTileModel::refresh);
    refresh();
}

QObject* AboutTileModel::strings() const { return m_strings; }

void AboutTileModel::setStrings(QObject* strings) {
    auto* s = qobject_cast<l10n::AppStringsBase*>(strings);
    if (s == m_strings) return;
    if (m_strings) disconnect(m_strings, nullptr, this, nullptr);
    m_strings = s;
    if (s) connect(s, &l10n::AppStringsBase::catalogueChanged, this, &AboutTileModel::refresh);
    refresh();
}

// The pointer belongs to m_strings, so the callbacks below fetch it anew instead of capturing it.
const l10n::AppLocalizations* AboutTileModel::catalogue() const {
    return m_strings ? &m_strings->catalogue() : nullptr;
}

void AboutTileModel::refresh() {
    const auto* strings = catalogue();
    // Without a catalogue the previous view stays and changed is not emitted.
    if (!strings) return;
    // A missing controller yields the default state, not a stale one.
    m_state = m_updates ? updateTileState(*m_updates, m_strings->localeName()) : UpdateTileState{};
    m_view = aboutTileView(m_state, *strings);
    emit changed();
}

QString AboutTileModel::icon() const {
    switch (m_view.icon) {
    case AboutTileView::Icon::error: return QStringLiteral("error");
    case AboutTileView::Icon::newRelease: return QStringLiteral("newRelease");
    case AboutTileView::Icon::current: return QStringLiteral("current");
    case AboutTileView::Icon::info: return QStringLiteral("info");
    }
    return {};
}

QString AboutTileModel::mainButton() const {
    switch (m_view.mainButton) {
    case AboutTileView::MainButton::none: return {};
    case AboutTileView::MainButton::store: return QStringLiteral("store");
    case AboutTileView::MainButton::restart: return QStringLiteral("restart");
    case AboutTileView::MainButton::download: return QStringLiteral("download");
    }
    return {};
}

void AboutTileModel::pressMain() {
    if (!m_updates) return;
    // The answer may arrive after this model is destroyed; the guarded pointer then reads null.
    QPointer<AboutTileModel> self(this);
    switch (m_view.mainButton) {
    case AboutTileView::MainButton::none: return;
    case AboutTileView::MainButton::store:
        m_updates->openStore(false, [self](bool opened) {
            if (self && !opened && self->catalogue()) emit self->snackBar(app::qstr(self->catalogue()->updateStoreOpenFailed()));
        });
        return;
    case AboutTileView::MainButton::restart:
        m_updates->install([self] {
            // The controller or catalogue may have been detached while the install ran, so both
            // are checked again.
            if (!self || !self->m_updates || !self->catalogue()) return;
            const QString error = self->m_updates->error();
            if (!error.isEmpty()) emit self->snackBar(updateErrorText(error, *self->catalogue()));
        });
        return;
    // No callback here: progress and errors reach the tile through the controller's changed
    // signal.
    case AboutTileView::MainButton::download: m_updates->download(); return;
    }
}

void AboutTileModel::pressLater() {
    if (m_updates && m_view.later) m_updates->postpone();
}

void AboutTileModel::checkUpdates() {
    // A press during a check, download or install is ignored.
    if (!m_updates || m_view.busy) return;
    QPointer<AboutTileModel> self(this);
    m_updates->check(false, true, [self] {
        if (!self || !self->m_updates || !self->catalogue()) return;
        const auto& u = *self->m_updates;
        // An update found shows in the tile itself.
        if (u.hasNotice() && u.action() != updates::UpdateAction::none) return;
        // Reached when the check left nothing to offer, so the message is the user's answer.
        emit self->snackBar(app::qstr(u.checkFailed() ? self->catalogue()->updateFailed() : self->catalogue()->updateCurrent()));
    });
}

void AboutTileModel::rate() {
    if (!m_updates) return;
    QPointer<AboutTileModel> self(this);
    // Unlike pressMain, this passes true, ignores the stored view and has its own failure text.
    m_updates->openStore(true, [self](bool opened) {
        if (self && !opened && self->catalogue()) emit self->snackBar(app::qstr(self->catalogue()->rateAppOpenFailed()));
    });
}

}  // namespace pelvane::ui::settings

#pragma once
// The About tile: what it shows for a state of the update client. `aboutTileView` is the whole
// rule as a pure function over `UpdateTileState`; `AboutTileModel` feeds it from the update
// controller and the catalogue and notifies QML.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace pelvane::ui::l10n {
class AppLocalizations;
class AppStringsBase;
}  // namespace pelvane::ui::l10n
namespace pelvane::ui::updates {
class UpdateController;
}

namespace pelvane::ui::settings {

// What the tile reads of the update client.
struct UpdateTileState {
    enum class Channel { none, store, linuxWebsite, otherWebsite };
    enum class Action { none, optional, required, silenced };
    Channel channel = Channel::none;
    bool canSelfUpdate = false;
    bool hasNotice = false;
    Action action = Action::none;
    bool checking = false;
    bool checked = false;  // a check has had a usable answer
    bool checkFailed = false;
    bool downloading = false;
    bool installing = false;
    bool staged = false;
    qint64 downloadedBytes = 0;
    qint64 packageSize = 0;  // the notice's; 0 without one
    QString error;           // "" when none
    QString noticeVersion;
    qint64 noticeBuild = 0;
    QString noticeMessage;  // for the action and the current locale
};

struct AboutTileView {
    enum class Icon { error, newRelease, current, info };
    enum class MainButton { none, store, restart, download };
    bool expanded = false;
    bool checkButton = false;  // collapsed with a channel: "Check for updates"
    bool busy = false;
    bool failed = false;
    QString status;
    Icon icon = Icon::info;
    std::optional<double> progress;  // 0..1 while downloading with a known size
    QString figure;                  // "5.0 / 10.0 MB · 50%" with the progress
    MainButton mainButton = MainButton::none;
    bool later = false;  // "Remind me later" before the main button
    QString message;     // shown in a tinted box when not empty
};

AboutTileView aboutTileView(const UpdateTileState& state, const l10n::AppLocalizations& strings);
// The tile's state from the controller (the notice's message in `localeTag`).
UpdateTileState updateTileState(const updates::UpdateController& controller, const QString& localeTag);
// `updateWaiting`, `updateManualInstall`, `updateInstallPermission`, else `updateFailed`.
QString updateErrorText(const QString& code, const l10n::AppLocalizations& strings);

class AboutTileModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* updates READ updates WRITE setUpdates NOTIFY changed)
    Q_PROPERTY(QObject* strings READ strings WRITE setStrings NOTIFY changed)
    Q_PROPERTY(bool hasChannel READ hasChannel NOTIFY changed)
    Q_PROPERTY(bool storeChannel READ storeChannel NOTIFY changed)
    Q_PROPERTY(bool expanded READ expanded NOTIFY changed)
    Q_PROPERTY(bool checkButton READ checkButton NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool failed READ failed NOTIFY changed)
    Q_PROPERTY(QString status READ status NOTIFY changed)
    Q_PROPERTY(QString icon READ icon NOTIFY changed)  // "error", "newRelease", "current", "info"
    Q_PROPERTY(bool progressKnown READ progressKnown NOTIFY changed)
    Q_PROPERTY(double progress READ progress NOTIFY changed)
    Q_PROPERTY(bool downloading READ downloading NOTIFY changed)
    Q_PROPERTY(QString figure READ figure NOTIFY changed)
    Q_PROPERTY(QString mainButton READ mainButton NOTIFY changed)  // "", "store", "restart", "download"
    Q_PROPERTY(bool later READ later NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)

public:
    explicit AboutTileModel(QObject* parent = nullptr);

    QObject* updates() const;
    void setUpdates(QObject* updates);
    QObject* strings() const;
    void setStrings(QObject* strings);

    bool hasChannel() const { return m_state.channel != UpdateTileState::Channel::none; }
    bool storeChannel() const { return m_state.channel == UpdateTileState::Channel::store; }
    bool expanded() const { return m_view.expanded; }
    bool checkButton() const { return m_view.checkButton; }
    bool busy() const { return m_view.busy; }
    bool failed() const { return m_view.failed; }
    QString status() const { return m_view.status; }
    QString icon() const;
    bool progressKnown() const { return m_view.progress.has_value(); }
    double progress() const { return m_view.progress.value_or(0); }
    bool downloading() const { return m_state.downloading; }
    QString figure() const { return m_view.figure; }
    QString mainButton() const;
    bool later() const { return m_view.later; }
    QString message() const { return m_view.message; }
    const AboutTileView& view() const { return m_view; }

    // The main button and Later; the outcome of an install or a store page arrives as
    // snackBar(text).
    Q_INVOKABLE void pressMain();
    Q_INVOKABLE void pressLater();
    Q_INVOKABLE void checkUpdates();
    // The store's rating page (the rating tile).
    Q_INVOKABLE void rate();

signals:
    void changed();
    void snackBar(const QString& text);

private:
    void refresh();
    const l10n::AppLocalizations* catalogue() const;

    QPointer<updates::UpdateController> m_updates;
    QPointer<l10n::AppStringsBase> m_strings;
    UpdateTileState m_state;
    AboutTileView m_view;
};

}  // namespace pelvane::ui::settings

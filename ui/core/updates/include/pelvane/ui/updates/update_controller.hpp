#pragma once
// UpdateController: everything the UI knows about updates. It learns the running version and
// channel from the host ("applicationVersion" on "pelvane/desktop"), asks the service for a
// notice at launch and every 21,600 s, decides none/optional/required/silenced, downloads,
// verifies and stages the package ("update.zip" in <support>/updates/apply) where this copy
// may replace itself, writes the installer's hand-off and asks the host to run it
// ("applyUpdate"), and carries the usage stores whose figures go out with each notice request.
//
// Threads: create, call and destroy on the GUI thread. File work runs on the controller's
// worker thread, HTTP on threads of the HttpClient; completions come back to the GUI thread.
// Nothing blocks it. At most one of check, download and install runs at a time; calls made
// meanwhile do nothing.
//
// QML: every property below notifies through changed(). Invokables start work and return at
// once; their outcomes arrive as property changes or the signals below.
//   initialize()            once, when the shell starts
//   checkManually()         the Settings tile's check; then manualCheckFinished(messageKey)
//   download(), install(), downloadAndInstall(), postpone()
//   takeAvailablePrompt(), takeReadyPrompt()   one-shot questions after each changed()
//   openStore(writeReview)  then storeOpenFinished(opened, writeReview)
//   errorMessageKey(code)   the catalogue key that explains an error code
//   noticeMessage(localeTag), storeUris(review), requestDeviceId() -> deviceIdReady(id)

#include <pelvane/ui/updates/service_http.hpp>
#include <pelvane/ui/updates/update_notice.hpp>
#include <pelvane/ui/updates/usage_stores.hpp>

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace pelvane::channels {
class Endpoint;
}

namespace pelvane::ui::updates {

class SerialWorker;

// The host's "applicationVersion" reply, every key and value as text.
using VersionReply = QHash<QString, QString>;

class UpdateController : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool initialized READ initialized NOTIFY changed)
    Q_PROPERTY(bool available READ available NOTIFY changed)
    Q_PROPERTY(QString channel READ channelWireName NOTIFY changed)
    Q_PROPERTY(bool storeChannel READ storeChannel NOTIFY changed)
    Q_PROPERTY(bool websiteChannel READ websiteChannel NOTIFY changed)
    Q_PROPERTY(QString currentVersion READ currentVersion NOTIFY changed)
    Q_PROPERTY(qint64 currentBuild READ currentBuild NOTIFY changed)
    Q_PROPERTY(bool hasNotice READ hasNotice NOTIFY changed)
    Q_PROPERTY(QString noticeVersion READ noticeVersion NOTIFY changed)
    Q_PROPERTY(qint64 noticeBuild READ noticeBuild NOTIFY changed)
    Q_PROPERTY(qint64 packageSize READ packageSize NOTIFY changed)
    Q_PROPERTY(QString action READ actionText NOTIFY changed)
    Q_PROPERTY(bool checking READ checking NOTIFY changed)
    Q_PROPERTY(bool checked READ checked NOTIFY changed)
    Q_PROPERTY(bool checkFailed READ checkFailed NOTIFY changed)
    Q_PROPERTY(bool downloading READ downloading NOTIFY changed)
    Q_PROPERTY(bool installing READ installing NOTIFY changed)
    Q_PROPERTY(qint64 downloadedBytes READ downloadedBytes NOTIFY changed)
    Q_PROPERTY(qint64 stagedBuild READ stagedBuild NOTIFY changed)
    Q_PROPERTY(bool staged READ staged NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(bool canSelfUpdate READ canSelfUpdate NOTIFY changed)
    Q_PROPERTY(bool storeGateBlocked READ storeGateBlocked NOTIFY changed)

public:
    // What a fetch answers: the body (possibly empty), or none for no usable answer.
    using FetchDone = std::function<void(std::optional<QByteArray>)>;
    using Fetch = std::function<void(const QUrl& url, const QByteArray& body, FetchDone done)>;

    struct Options {
        channels::Endpoint* ui = nullptr;  // calls "pelvane/desktop" and "pelvane/native_files"
        std::function<QString()> supportDirectory;  // default: the shared support-folder rule
        std::function<QDateTime()> clock;            // default: local time now
        std::optional<ServiceEndpoint> service;      // default: ServiceEndpoint::current()
        Fetch fetch;                                 // default: HTTPS POST, 10 s to connect
        std::function<QString()> executablePath;     // default: /proc/self/exe
        std::function<bool(const QUrl&)> openUrl;    // default: QDesktopServices::openUrl
        // The channel of a reply whose build is at least 1; default linuxWebsite. Tests
        // inject store channels here.
        std::function<std::optional<UpdateChannel>(const VersionReply&)> resolveChannel;
        bool launchCheck = true;  // initialize ends with the launch check and the periodic timer
        std::chrono::milliseconds checkInterval{21600 * 1000};
        std::chrono::milliseconds progressInterval{200};
    };

    explicit UpdateController(Options options, QObject* parent = nullptr);
    ~UpdateController() override;

    // ---- state ----
    bool initialized() const { return m_initialized; }
    std::optional<UpdateChannel> channel() const { return m_channel; }
    bool available() const { return m_channel.has_value(); }
    QString channelWireName() const { return m_channel ? wireName(*m_channel) : QString(); }
    bool storeChannel() const { return m_channel && isStoreChannel(*m_channel); }
    bool websiteChannel() const { return m_channel && isWebsiteChannel(*m_channel); }
    QString currentVersion() const { return m_currentVersion; }
    qint64 currentBuild() const { return m_currentBuild; }
    QString osVersion() const { return m_osVersion; }
    QString model() const { return m_model; }
    QString arch() const { return m_arch; }
    const std::optional<UpdateNotice>& notice() const { return m_notice; }
    bool hasNotice() const { return m_notice.has_value(); }
    QString noticeVersion() const { return m_notice ? m_notice->version() : QString(); }
    qint64 noticeBuild() const { return m_notice ? m_notice->build() : 0; }
    qint64 packageSize() const { return m_notice ? m_notice->packageSize() : 0; }
    UpdateAction action() const { return m_action; }
    QString actionText() const { return actionName(m_action); }
    bool checking() const { return m_checking; }
    bool checked() const { return m_checked; }
    bool checkFailed() const { return m_checkFailed; }
    bool downloading() const { return m_downloading; }
    bool installing() const { return m_installing; }
    qint64 downloadedBytes() const { return m_downloadedBytes; }
    qint64 stagedBuild() const { return m_stagedBuild; }
    bool staged() const { return m_stagedBuild > 0 && m_notice && m_stagedBuild == m_notice->build(); }
    QString error() const { return m_error.value_or(QString()); }
    bool canSelfUpdate() const { return m_canSelfUpdate; }
    // A required update of a store installation: the store update gate blocks the content.
    bool storeGateBlocked() const { return m_action == UpdateAction::required && m_notice && storeChannel(); }
    const std::optional<Dismissal>& dismissal() const { return m_dismissal; }
    std::optional<QString> cachedDeviceId() const { return m_deviceId; }

    ActionCounter& actions() { return *m_actions; }
    ActionDetailStore& actionDetails() { return *m_actionDetails; }

    // True while a transfer awaits acceptance, prepares, transfers or retries (the shell's).
    void setTransferActive(std::function<bool()> predicate);

    // ---- operations (GUI thread; `done` runs when the operation has finished) ----
    void initialize(std::function<void()> done = {});
    void check(bool launch, bool manual, std::function<void()> done = {});
    void postpone(std::function<void()> done = {});
    void download(std::function<void()> done = {});
    void install(std::function<void()> done = {});
    void downloadAndInstall(std::function<void()> done = {});
    void reportFailures(std::function<void()> done = {});
    void ensureDid(std::function<void(QString)> done);
    void openStore(bool writeReview, std::function<void(bool)> done);
    // Runs `done` when the report chain, both stores and the file worker have nothing left.
    void whenIdle(std::function<void()> done);

    // The store links of a channel (tried in order), with "?action=write-review" when
    // `review` is set; the install landing page for linuxWebsite without review.
    static QStringList storeUrisFor(UpdateChannel channel, bool review, const ServiceEndpoint& service);

    // ---- QML ----
    Q_INVOKABLE void start() { initialize(); }
    Q_INVOKABLE void checkManually();
    Q_INVOKABLE void startDownload() { download(); }
    Q_INVOKABLE void startInstall() { install(); }
    Q_INVOKABLE void startDownloadAndInstall() { downloadAndInstall(); }
    Q_INVOKABLE void postponeUpdate() { postpone(); }
    Q_INVOKABLE bool takeAvailablePrompt();
    Q_INVOKABLE bool takeReadyPrompt();
    Q_INVOKABLE void openStorePage(bool writeReview);
    Q_INVOKABLE static QString errorMessageKey(const QString& code);
    Q_INVOKABLE static QString storeOpenFailedKey(bool writeReview);
    Q_INVOKABLE QString noticeMessage(const QString& localeTag) const;
    Q_INVOKABLE QStringList storeUris(bool review) const;
    Q_INVOKABLE void requestDeviceId();

signals:
    void changed();
    // After checkManually: "updateFailed", "updateCurrent", or empty when an update was found.
    void manualCheckFinished(const QString& messageKey);
    void storeOpenFinished(bool opened, bool writeReview);
    void deviceIdReady(const QString& id);

private:
    struct Ops;  // the steps, in the sources
    friend struct Ops;
    void notify() { emit changed(); }
    bool busy() const { return m_checking || m_downloading || m_installing; }

    Options m_options;
    ServiceEndpoint m_service;
    std::unique_ptr<HttpClient> m_http;
    std::unique_ptr<ActionCounter> m_actions;
    std::unique_ptr<ActionDetailStore> m_actionDetails;
    std::unique_ptr<SerialWorker> m_worker;  // file work, in call order
    std::function<bool()> m_transferActive;
    QTimer m_timer;

    // GUI thread state.
    bool m_initialized = false;
    std::optional<UpdateChannel> m_channel;
    QString m_currentVersion;
    qint64 m_currentBuild = 0;
    QString m_osVersion;
    QString m_model;
    QString m_arch;
    std::optional<UpdateNotice> m_notice;
    UpdateAction m_action = UpdateAction::none;
    bool m_checking = false;
    bool m_checked = false;
    bool m_checkFailed = false;
    bool m_downloading = false;
    bool m_installing = false;
    qint64 m_downloadedBytes = 0;
    qint64 m_stagedBuild = 0;
    std::optional<QString> m_error;
    bool m_canSelfUpdate = false;
    bool m_availablePromptPending = false;
    bool m_readyPromptPending = false;
    std::optional<Dismissal> m_dismissal;
    std::optional<QString> m_deviceId;
    // The failure-report chain: each step gets the function that starts the next.
    std::deque<std::function<void(std::function<void()>)>> m_reportChain;
    bool m_reportRunning = false;
    std::vector<std::function<void()>> m_reportWaiters;
};

}  // namespace pelvane::ui::updates

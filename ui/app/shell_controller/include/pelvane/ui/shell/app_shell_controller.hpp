#pragma once
// AppShellController: the one object through which the screens see and change the engine's
// state. It holds the last accepted dashboard snapshot (and list models of its lists), follows
// the engine's dashboard stream, runs engine commands one at a time (a second one while one
// runs answers false at once), keeps one message code, and turns changes between snapshots
// into five event signals. GUI thread only.
//
// Every change the screens show is followed by one changed() signal. The five event signals
// are queued: raised inside a snapshot replacement, delivered after it, in order; nothing is
// delivered after dispose().

#include <pelvane/ui/models/list_models.hpp>
#include <pelvane/ui/models/outcome.hpp>
#include <pelvane/ui/models/transfer_models.hpp>

#include <QObject>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace pelvane::ui::bridge {
class EngineApi;
}
namespace pelvane::ui::files {
class FileSelectionGateway;
}

namespace pelvane::ui::shell {

using namespace pelvane::ui::models;

// Usage records of finished transfers (the update client's counters). The default records nothing.
class ActionRecorder {
public:
    virtual ~ActionRecorder() = default;
    virtual void recordSuccess(const DashboardSnapshot& snapshot, const TransferTask& task) = 0;
    virtual void recordFailure(const DashboardSnapshot& snapshot, const TransferTask& task) = 0;
};

// The answer of an invokable operation, for QML: finished(result) once, or failed(code).
class ShellRequest : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    void finish(const QVariant& result);
    void fail(const QString& code);
signals:
    void finished(const QVariant& result);
    void failed(const QString& code);
};

class AppShellController : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)              // empty: none
    Q_PROPERTY(QString messageDetail READ messageDetail NOTIFY changed)  // empty: none
    Q_PROPERTY(QString engineVersion READ engineVersion NOTIFY changed)  // empty: not read yet
    Q_PROPERTY(bool hasSnapshot READ hasSnapshot NOTIFY changed)
    Q_PROPERTY(pelvane::ui::models::DashboardSnapshot snapshot READ snapshotValue NOTIFY changed)
    Q_PROPERTY(pelvane::ui::models::MediaSelectionState mediaSelectionState READ mediaSelectionState NOTIFY changed)
    Q_PROPERTY(pelvane::ui::models::RecordListModel* devices READ devices CONSTANT)
    Q_PROPERTY(pelvane::ui::models::RecordListModel* transfers READ transfers CONSTANT)
    Q_PROPERTY(pelvane::ui::models::RecordListModel* pendingOffers READ pendingOffers CONSTANT)
    Q_PROPERTY(pelvane::ui::models::RecordListModel* conflicts READ conflicts CONSTANT)
    Q_PROPERTY(pelvane::ui::models::RecordListModel* autoReceiveRules READ autoReceiveRules CONSTANT)
    Q_PROPERTY(pelvane::ui::models::RecordListModel* blockedDevices READ blockedDevices CONSTANT)
    Q_PROPERTY(pelvane::ui::models::RecordListModel* savedRelays READ savedRelays CONSTANT)

public:
    // `cacheClearing` empties the system cache directory and answers the bytes freed.
    AppShellController(bridge::EngineApi& engine, files::FileSelectionGateway& files,
                       std::function<qint64()> cacheClearing = {}, ActionRecorder* recorder = nullptr,
                       QObject* parent = nullptr);
    ~AppShellController() override;

    bool loading() const { return m_loading; }
    bool busy() const { return m_busy; }
    QString message() const { return m_message.value_or(QString()); }
    QString messageDetail() const { return m_messageDetail.value_or(QString()); }
    QString engineVersion() const { return m_engineVersion.value_or(QString()); }
    bool hasSnapshot() const { return m_snapshot.has_value(); }
    const std::optional<DashboardSnapshot>& snapshot() const { return m_snapshot; }
    DashboardSnapshot snapshotValue() const { return m_snapshot.value_or(DashboardSnapshot()); }
    MediaSelectionState mediaSelectionState() const { return m_mediaState; }
    RecordListModel* devices() const;
    RecordListModel* transfers() const;
    RecordListModel* pendingOffers() const;
    RecordListModel* conflicts() const;
    RecordListModel* autoReceiveRules() const;
    RecordListModel* blockedDevices() const;
    RecordListModel* savedRelays() const;
    const QSet<QString>& pickedMediaPaths() const { return m_pickedMediaPaths; }

    // Engine start-up, then the first snapshot and the dashboard subscription. Calling it again
    // after a failure retries the start-up steps that failed.
    void initialize(std::function<void()> done = {});

    // Commands (one at a time). `done` gets the answer: true when the engine reported no error code.
    void sendSelection(const DashboardDevice& device, const QList<SelectedFileMetadata>& selection,
                       std::function<void(std::optional<TransferTask>)> done = {});
    // The same, answering also whether the command succeeded (a send may succeed without a task
    // to show).
    void sendSelection(const DashboardDevice& device, const QList<SelectedFileMetadata>& selection,
                       std::function<void(bool ok, std::optional<TransferTask> created)> answered);
    void decideIncoming(const IncomingOffer& offer, IncomingAction action, ConflictPolicy policy,
                        std::function<void(bool)> done = {});
    void decideConflict(const ConflictRequest& request, ConflictDecision decision, std::function<void(bool)> done = {});
    void control(const TransferTask& task, TransferControlAction action, std::function<void(bool)> done = {});
    void retry(const TransferTask& task, std::function<void(bool)> done = {});
    void retryWithLinkPolicy(const TransferTask& task, bool linkPolicy, std::function<void(bool)> done = {});
    void deleteRecord(const TransferTask& task, std::function<void(bool)> done = {});
    void clearRecords(TransferDirection direction, std::function<void(bool)> done = {});
    void setAutoReceiveRule(const QString& deviceIdentity, bool enabled, std::function<void(bool)> done = {});
    void unblockDevice(const QString& deviceId, std::function<void(bool)> done = {});
    void addFallbackConnection(const QString& text, std::function<void(bool)> done = {});
    void updateLocalDeviceName(const QString& name, std::function<void(bool)> done = {});
    void refresh(std::function<void(bool)> done = {});

    // Pickers.
    void selectFiles(std::function<void(std::optional<QList<SelectedFileMetadata>>)> done);
    void selectMedia(std::function<void(std::optional<QList<SelectedFileMetadata>>)> done);
    void selectDirectory(std::function<void(std::optional<QList<SelectedFileMetadata>>)> done);
    void releaseSelection(const QList<SelectedFileMetadata>& entries);

    // Queries (no busy flag).
    void fallbackConnectionDetails(std::function<void(std::optional<FallbackConnectionDetails>)> done);
    void clearPrivateCache(std::function<void(std::optional<qint64>)> done);
    StreamPtr<TransferDetailSnapshot> watchTransferDetails(const QString& transferId);
    void textTransferPath(const TransferTask& task, Reply<QString> done);
    void transferRevealPath(const TransferTask& task, Reply<QString> done);
    Q_INVOKABLE bool hasSessionDetails(const QString& transferId) const;

    void handleNetworkChanged(std::function<void()> done = {});
    void handleDiscoveryStatus(DiscoveryStatus status, std::function<void()> done = {});
    // `failure` is a host error (its code is used) or any other failure.
    void reportShareFailure(const Failure& failure);
    Q_INVOKABLE void reportSelectionLimit();
    Q_INVOKABLE void clearMessage();
    void dispose();

    // QML forms of the commands; each answers through the returned request (owned by the controller).
    Q_INVOKABLE pelvane::ui::shell::ShellRequest* decideIncomingOffer(const QString& offerId, int action, int policy);
    Q_INVOKABLE pelvane::ui::shell::ShellRequest* decideConflictRequest(const QString& conflictId, int decision);
    Q_INVOKABLE pelvane::ui::shell::ShellRequest* controlTransfer(const QString& transferId, int action);
    Q_INVOKABLE pelvane::ui::shell::ShellRequest* retryTransfer(const QString& transferId, bool linkPolicy, bool withPolicy);
    Q_INVOKABLE pelvane::ui::shell::ShellRequest* deleteTransfer(const QString& transferId);
    Q_INVOKABLE pelvane::ui::shell::ShellRequest* clearTransfers(int direction);
    Q_INVOKABLE pelvane::ui::shell::ShellRequest* setAutoReceive(const QString& deviceIdentity, bool enabled);
    Q_INVOKABLE pelvane::ui::shell::ShellRequest* unblock(const QString& deviceId);
    Q_INVOKABLE pelvane::ui::shell::ShellRequest* addConnection(const QString& text);
    Q_INVOKABLE pelvane::ui::shell::ShellRequest* renameDevice(const QString& name);
    Q_INVOKABLE pelvane::ui::shell::ShellRequest* refreshDevices();

signals:
    void changed();
    void skippedCompletion(const pelvane::ui::models::TransferTask& task);
    void clipboardCompletion(const pelvane::ui::models::TransferTask& task);
    void transferCompleted(const pelvane::ui::models::TransferTask& task);
    void transferFailed(const pelvane::ui::models::TransferTask& task);
    void incomingNotification(const pelvane::ui::models::IncomingNotificationEvent& event);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;

    friend struct Impl;
    void notify();
    // A command gets the engine when it starts; it must not keep it past its reply.
    using Command = std::function<void(bridge::EngineApi&, Reply<DashboardCommandResult>)>;
    // `answered` gets whether the engine reported no error code, and the engine's result (null
    // when the command was refused or failed).
    void runCommandFor(Command command, std::function<void(bool ok, const DashboardCommandResult* result)> answered);
    void runCommand(Command command, std::function<void(bool)> done);
    void onSnapshot(const DashboardSnapshot& snapshot);
    void onSnapshotError();
    void replaceSnapshot(DashboardSnapshot snapshot);
    void emitIncomingNotifications(const DashboardSnapshot& snapshot);
    ShellRequest* request();

    bool m_loading = true;
    bool m_busy = false;
    bool m_disposed = false;
    std::optional<QString> m_message;
    std::optional<QString> m_messageDetail;
    std::optional<QString> m_engineVersion;
    std::optional<DashboardSnapshot> m_snapshot;
    MediaSelectionState m_mediaState = MediaSelectionState::idle;
    QSet<QString> m_pickedMediaPaths;
};

}  // namespace pelvane::ui::shell

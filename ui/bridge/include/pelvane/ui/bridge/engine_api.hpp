#pragma once
// The engine facade: the UI's only way to the engine. EngineApi is what the shell controller
// calls; NativeEngineApi runs the engine's start-up (bind the library, prepare the receive
// folder, start the engine, start host discovery), maps every bridge record to the UI models
// and hands the host's discovery events to the engine.
//
// Every operation first waits for the start-up (an operation after a failed start-up starts a
// new attempt, which repeats only the steps that have not succeeded) and answers on the GUI
// thread. A failed start-up step answers Failure::Kind::startup with its diagnostic code.

#include <pelvane/ui/models/outcome.hpp>
#include <pelvane/ui/models/transfer_models.hpp>

#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace pelvane::channels {
class Endpoint;
}

namespace pelvane::ui::files {
class ReceivePreferences;
}

namespace pelvane::ui::bridge {

class BridgeCalls;
using models::DashboardCommandResult;
using ui::Failure;
using ui::Outcome;
using ui::Reply;
using ui::Stream;
using ui::StreamPtr;
using ui::Unit;

class EngineApi {
public:
    virtual ~EngineApi() = default;

    virtual void initialize(Reply<Unit> done) = 0;
    virtual void engineVersion(Reply<QString> done) = 0;
    virtual void dashboardSnapshot(Reply<models::DashboardSnapshot> done) = 0;
    // Lazy: nothing waits or opens an engine stream until the stream is listened to. An
    // engine error ends the stream after one error; cancelling it cancels the engine stream.
    virtual StreamPtr<models::DashboardSnapshot> watchDashboard() = 0;
    virtual StreamPtr<models::TransferDetailSnapshot> watchTransferDetails(const QString& transferId) = 0;

    // Commands: the engine's DashboardCommandResult, mapped.
    virtual void startSend(const QString& deviceId, const QList<models::SelectedFileMetadata>& entries,
                           models::SendContentType contentKind, Reply<DashboardCommandResult> done) = 0;
    virtual void decideIncoming(models::IncomingAction action, models::ConflictPolicy policy, const QString& offerId,
                                Reply<DashboardCommandResult> done) = 0;
    virtual void decideConflict(models::ConflictDecision decision, const QString& conflictId,
                                Reply<DashboardCommandResult> done) = 0;
    virtual void controlTransfer(models::TransferControlAction action, const QString& transferId,
                                 Reply<DashboardCommandResult> done) = 0;
    virtual void retryTransfer(const QString& transferId, Reply<DashboardCommandResult> done) = 0;
    // true: send folders with links as compressed packages; false: send skipping the links.
    virtual void retryTransferWithLinkPolicy(bool linkPolicy, const QString& transferId,
                                             Reply<DashboardCommandResult> done) = 0;
    virtual void deleteTransferRecord(const QString& transferId, Reply<DashboardCommandResult> done) = 0;
    virtual void clearTransferRecords(models::TransferDirection direction, Reply<DashboardCommandResult> done) = 0;
    virtual void setAutoReceiveRule(const QString& deviceIdentity, bool enabled,
                                    Reply<DashboardCommandResult> done) = 0;
    virtual void unblockDevice(const QString& deviceId, Reply<DashboardCommandResult> done) = 0;
    virtual void addFallbackConnection(const QString& input, Reply<DashboardCommandResult> done) = 0;
    virtual void updateLocalDeviceDisplayName(const QString& name, Reply<DashboardCommandResult> done) = 0;
    virtual void refreshDashboard(Reply<DashboardCommandResult> done) = 0;

    // Queries.
    virtual void fallbackConnectionDetails(Reply<models::FallbackConnectionDetails> done) = 0;
    virtual void clearPrivateCache(Reply<qint64> done) = 0;
    virtual void textTransferPath(const QString& transferId, Reply<QString> done) = 0;
    virtual void transferRevealPath(const QString& transferId, Reply<QString> done) = 0;
    virtual void notifyNetworkChanged(Reply<Unit> done) = 0;
    virtual void notifyDiscoveryStatus(models::DiscoveryStatus status, Reply<Unit> done) = 0;
};

// What the facade needs from the process around it.
struct EngineEnvironment {
    // The UI's end of the host messenger ("pelvane/desktop", "pelvane/native_discovery").
    channels::Endpoint* host = nullptr;
    // The application-support directory and the downloads directory (none: there is none).
    std::function<QString()> supportDirectory;
    std::function<std::optional<QString>()> downloadsDirectory;
    // The system's locale name ("de_DE"), for the default device name.
    std::function<QString()> systemLocaleName;
    // Where the facade's debug lines go (default: standard error).
    std::function<void(const QString&)> debug;
    // The absolute path of the engine library (default: beside the executable, see native_lib.hpp).
    std::function<Outcome<QString>()> libraryPath;
    // The receive preferences the start-up prepares (default: the process-wide instance).
    files::ReceivePreferences* receivePreferences = nullptr;

    // The application's environment: the platform's directories (PELVANE_SUPPORT_DIR,
    // PELVANE_DOWNLOADS_DIR), the system locale, debug lines to standard error, the engine
    // library beside the executable.
    static EngineEnvironment standard(channels::Endpoint& host);
};

class NativeEngineApi final : public EngineApi {
public:
    // Shares the process-wide facade state (start-up, host discovery). The first instance's
    // environment is the one used; later instances ignore theirs.
    explicit NativeEngineApi(EngineEnvironment environment);
    // For tests: a private state over the given bridge calls.
    struct State;
    NativeEngineApi(std::shared_ptr<State> state);
    static std::shared_ptr<State> makeState(EngineEnvironment environment, std::shared_ptr<BridgeCalls> calls);
    ~NativeEngineApi() override;

    void initialize(Reply<Unit> done) override;
    void engineVersion(Reply<QString> done) override;
    void dashboardSnapshot(Reply<models::DashboardSnapshot> done) override;
    StreamPtr<models::DashboardSnapshot> watchDashboard() override;
    StreamPtr<models::TransferDetailSnapshot> watchTransferDetails(const QString& transferId) override;
    void startSend(const QString& deviceId, const QList<models::SelectedFileMetadata>& entries,
                   models::SendContentType contentKind, Reply<DashboardCommandResult> done) override;
    void decideIncoming(models::IncomingAction action, models::ConflictPolicy policy, const QString& offerId,
                        Reply<DashboardCommandResult> done) override;
    void decideConflict(models::ConflictDecision decision, const QString& conflictId,
                        Reply<DashboardCommandResult> done) override;
    void controlTransfer(models::TransferControlAction action, const QString& transferId,
                         Reply<DashboardCommandResult> done) override;
    void retryTransfer(const QString& transferId, Reply<DashboardCommandResult> done) override;
    void retryTransferWithLinkPolicy(bool linkPolicy, const QString& transferId,
                                     Reply<DashboardCommandResult> done) override;
    void deleteTransferRecord(const QString& transferId, Reply<DashboardCommandResult> done) override;
    void clearTransferRecords(models::TransferDirection direction, Reply<DashboardCommandResult> done) override;
    void setAutoReceiveRule(const QString& deviceIdentity, bool enabled, Reply<DashboardCommandResult> done) override;
    void unblockDevice(const QString& deviceId, Reply<DashboardCommandResult> done) override;
    void addFallbackConnection(const QString& input, Reply<DashboardCommandResult> done) override;
    void updateLocalDeviceDisplayName(const QString& name, Reply<DashboardCommandResult> done) override;
    void refreshDashboard(Reply<DashboardCommandResult> done) override;
    void fallbackConnectionDetails(Reply<models::FallbackConnectionDetails> done) override;
    void clearPrivateCache(Reply<qint64> done) override;
    void textTransferPath(const QString& transferId, Reply<QString> done) override;
    void transferRevealPath(const QString& transferId, Reply<QString> done) override;
    void notifyNetworkChanged(Reply<Unit> done) override;
    void notifyDiscoveryStatus(models::DiscoveryStatus status, Reply<Unit> done) override;

    // Hands one host discovery event to the queue (as the event channel does); `done` runs when
    // the queue has drained, or at once when the event was not queued.
    void addDiscoveryEvent(const channels::Value& event, std::function<void()> done = {});

private:
    std::shared_ptr<State> m_state;
};

}  // namespace pelvane::ui::bridge

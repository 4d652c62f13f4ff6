#pragma once
// The binding of the engine library and the UI's bridge calls.
//
// NativeLib: one per process. init() opens the engine library at its absolute path, checks the
// content hash (a refused library is closed again, so a retry opens the file anew), registers
// this runtime with the engine and runs initialize_engine. Once bound it stays bound; a later
// init() only runs initialize_engine again.
//
// BridgeCalls: the 28 engine functions the UI reaches, each answering once on the GUI thread.
// NativeLibApi is the real one; tests put fakes in its place.

#include <pelvane/ui/bridge/records.hpp>
#include <pelvane/ui/models/outcome.hpp>

#include <QString>

#include <functional>
#include <memory>
#include <string>

namespace pelvane::ui::bridge {

using ui::Failure;
using ui::Outcome;
using ui::Reply;
using ui::StreamPtr;
using ui::Unit;

// Puts the bridge runtime's delivery on the Qt event loop of the application object and runs
// its shutdown when that object is torn down. Idempotent; call after QCoreApplication exists.
void installQtDelivery();

// Where the engine library is: "<folder of the executable>/../lib/libpelvane_ffi.so". In a build
// with the development override, an absolute PELVANE_ENGINE_DIR names the folder instead (and
// `debug` gets "Engine library override: <path>"); a relative one is refused.
Outcome<QString> engineLibraryPath(const std::function<void(const QString&)>& debug);

class BridgeCalls {
public:
    virtual ~BridgeCalls() = default;
    using DCR = records::DashboardCommandResult;
    virtual void addFallbackConnection(const records::AddFallbackConnectionCommand& command, Reply<DCR> done) = 0;
    virtual void clearPrivateCache(Reply<std::uint64_t> done) = 0;
    virtual void clearTransferRecords(records::TransferDirection direction, Reply<DCR> done) = 0;
    virtual void controlTransfer(const std::string& transferId, records::DashboardTransferAction action, Reply<DCR> done) = 0;
    virtual void dashboardSnapshot(Reply<records::DashboardSnapshot> done) = 0;
    virtual void decideConflict(const records::DecideConflictCommand& command, Reply<DCR> done) = 0;
    virtual void decideIncoming(const records::DecideIncomingCommand& command, Reply<DCR> done) = 0;
    virtual void deleteTransferRecord(const std::string& transferId, Reply<DCR> done) = 0;
    virtual void engineVersion(Reply<std::string> done) = 0;
    virtual void fallbackConnectionDetails(Reply<records::FallbackConnectionDetails> done) = 0;
    virtual void ingestNativeDiscovery(const records::NativeDiscoveryObservation& observation, Reply<Unit> done) = 0;
    virtual void initializeDashboardEngine(const records::DashboardEngineConfig& config,
                                           Reply<records::DashboardEngineInitialization> done) = 0;
    virtual void initializeEngine(Reply<Unit> done) = 0;
    virtual void nativeNetworkChanged(Reply<Unit> done) = 0;
    virtual void recordReceiveDiagnostic(const std::string& line, Reply<Unit> done) = 0;
    virtual void refreshDashboard(Reply<DCR> done) = 0;
    virtual void removeNativeDiscovery(const std::string& instance, Reply<Unit> done) = 0;
    virtual void retryTransfer(const std::string& transferId, Reply<DCR> done) = 0;
    virtual void retryTransferWithLinkPolicy(const std::string& transferId, bool linkPolicy, Reply<DCR> done) = 0;
    virtual void setAutoReceiveRule(const records::SetAutoReceiveRuleCommand& command, Reply<DCR> done) = 0;
    virtual void setNativeDiscoveryStatus(records::DiscoveryStatus status, Reply<Unit> done) = 0;
    virtual void startSend(const records::StartSendCommand& command, Reply<DCR> done) = 0;
    virtual void textTransferPath(const std::string& transferId, Reply<std::string> done) = 0;
    virtual void transferRevealPath(const std::string& transferId, Reply<std::string> done) = 0;
    virtual void unblockDevice(const std::string& deviceId, Reply<DCR> done) = 0;
    virtual void updateLocalDeviceDisplayName(const std::string& name, Reply<DCR> done) = 0;
    // Streams: items that arrive before the listener are kept; a failed opening call ends the
    // stream with its error.
    virtual StreamPtr<records::DashboardSnapshot> watchDashboard() = 0;
    virtual StreamPtr<records::TransferDetailSnapshot> watchTransferDetails(const std::string& transferId) = 0;
};

// The calls through the bound library. Before the binding, every call answers
// Failure::Kind::notInitialized (queued) and sends nothing.
std::shared_ptr<BridgeCalls> nativeLibApi();

class NativeLib {
public:
    static NativeLib& instance();
    bool bound() const;
    // `path` must be absolute. Completes once initialize_engine has answered.
    void init(const QString& path, const std::function<void(const QString&)>& debug, Reply<Unit> done);

private:
    NativeLib() = default;
    bool m_bound = false;
};

}  // namespace pelvane::ui::bridge

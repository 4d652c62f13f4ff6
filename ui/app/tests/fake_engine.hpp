/*
 * Stands in for the engine with one editable snapshot that feeds each kind of answer. Commands are
 * logged in calls, then answered through one shared path that bumps the revision and copies the
 * snapshot. Replies go out from the event loop, or from release() for held commands, so a test has
 * to process events before it sees a result. The dashboard stream is separate: a command's answer
 * is not pushed on it unless the test calls push().
 */
#pragma once
// An engine facade for the window's tests: snapshots are set by the test and pushed on the
// dashboard stream; commands answer with the current snapshot (and an error code when the
// test asks), at once or when the test releases them.

#include <pelvane/ui/bridge/engine_api.hpp>

#include <QDateTime>
#include <QTimer>

#include <deque>
#include <functional>
#include <map>

namespace pelvane::app::testing {

using namespace pelvane::ui;
using namespace pelvane::ui::models;

class FakeEngine : public bridge::EngineApi {
public:
    DashboardSnapshot snapshot;
    std::vector<QString> calls;  // "decideIncoming accept <id>", "startSend <device> <n>", ...
    // Taken by the next command to be answered, not the next one issued, and cleared with it, so a
    // single command fails.
    std::optional<DashboardErrorCode> nextError;
    bool holdCommands = false;  // answer only at release()
    // Called just before the answer is built, so edits to the snapshot made here are already in
    // that answer.
    std::function<void(const QString& call)> onCommand;  // may edit the snapshot first
    QString textPath;
    // With 2, the first two calls to initialize() fail and the third succeeds.
    int failStartups = 0;  // the first N start-ups fail with "startup.unexpected"

    // Ends the dashboard stream with an error.
    void failStream() {
        if (m_stream) m_stream->fail(Failure::stateError("stream lost"));
    }

    FakeEngine() {
        snapshot.revision = 1;
        snapshot.discoveryStatus = DiscoveryStatus::ready;
        snapshot.localDeviceId = "00112233445566778899aabbccddeeff";
        snapshot.localDisplayName = "Test desk";
        snapshot.receiveDirectory = "/tmp/pelvane-test-receive";
        snapshot.listenerPort = 40123;
    }

    // Pushes the current snapshot with the next revision.
    void push() {
        // The revision goes up even when no one is watching. From the initial 1, one command
        // answers with revision 2 and a push after it carries 3.
        snapshot.revision += 1;
        if (m_stream && !m_stream->cancelled()) m_stream->push(snapshot);
    }
    void release() {
        // The queue is moved out before anything runs, since a reply may issue another command.
        // With holdCommands still set, that one joins the emptied queue and waits for the next
        // release().
        auto pending = std::move(m_pending);
        m_pending.clear();
        for (auto& p : pending) p();
    }
    std::size_t pendingCommands() const { return m_pending.size(); }

    void initialize(Reply<Unit> done) override {
        if (failStartups > 0) {
            --failStartups;
            return later([done] { done(Failure::startupStep("startup.unexpected")); });
        }
        later([done] { done(Unit{}); });
    }
    void engineVersion(Reply<QString> done) override { later([done] { done(QString("test-1")); }); }
    void dashboardSnapshot(Reply<DashboardSnapshot> done) override {
        // The snapshot is read when the reply runs, so changes made after the request but before
        // the event loop turns are included.
        later([this, done] { done(snapshot); });
    }
    StreamPtr<DashboardSnapshot> watchDashboard() override {
        // A new call replaces the stream, so push() and failStream() reach the latest watcher
        // only. Nothing is sent on subscribing; the first snapshot comes with the next push().
        m_stream = std::make_shared<Stream<DashboardSnapshot>>();
        return m_stream;
    }
    StreamPtr<TransferDetailSnapshot> watchTransferDetails(const QString&) override {
        // The stream is not kept, so the fake sends no transfer details on it.
        return std::make_shared<Stream<TransferDetailSnapshot>>();
    }
    void startSend(const QString& deviceId, const QList<SelectedFileMetadata>& entries, SendContentType,
                   Reply<DashboardCommandResult> done) override {
        command(QString("startSend %1 %2").arg(deviceId).arg(entries.size()), done);
    }
    void decideIncoming(IncomingAction action, ConflictPolicy, const QString& offerId, Reply<DashboardCommandResult> done) override {
        // Indexed by the enum's number, so the words must stay in the order of IncomingAction, and
        // an action added there needs a word here.
        static const char* names[] = {"accept", "reject", "block"};
        command(QString("decideIncoming %1 %2").arg(names[int(action)], offerId), done);
    }
    void decideConflict(ConflictDecision decision, const QString& id, Reply<DashboardCommandResult> done) override {
        command(QString("decideConflict %1 %2").arg(int(decision)).arg(id), done);
    }
    void controlTransfer(TransferControlAction action, const QString& id, Reply<DashboardCommandResult> done) override {
        command(QString("control %1 %2").arg(int(action)).arg(id), done);
    }
    void retryTransfer(const QString& id, Reply<DashboardCommandResult> done) override { command("retry " + id, done); }
    void retryTransferWithLinkPolicy(bool p, const QString& id, Reply<DashboardCommandResult> done) override {
        command(QString("retryLinks %1 %2").arg(p).arg(id), done);
    }
    void deleteTransferRecord(const QString& id, Reply<DashboardCommandResult> done) override { command("delete " + id, done); }
    void clearTransferRecords(TransferDirection d, Reply<DashboardCommandResult> done) override {
        command(QString("clear %1").arg(int(d)), done);
    }
    void setAutoReceiveRule(const QString& id, bool on, Reply<DashboardCommandResult> done) override {
        command(QString("rule %1 %2").arg(id).arg(on), done);
    }
    void unblockDevice(const QString& id, Reply<DashboardCommandResult> done) override { command("unblock " + id, done); }
    void addFallbackConnection(const QString& input, Reply<DashboardCommandResult> done) override { command("add " + input, done); }
    void updateLocalDeviceDisplayName(const QString& name, Reply<DashboardCommandResult> done) override {
        command("rename " + name, done);
    }
    void refreshDashboard(Reply<DashboardCommandResult> done) override { command("refresh", done); }
    void fallbackConnectionDetails(Reply<FallbackConnectionDetails> done) override {
        later([done] {
            FallbackConnectionDetails d;
            d.addresses = {"lan 10.0.0.5:40123"};
            d.payload = "pelvane-connect:v1:test";
            // Counted from the moment of the answer, so the details are valid for five minutes
            // whenever the test runs.
            d.expiresAt = QDateTime::currentSecsSinceEpoch() + 300;
            done(d);
        });
    }
    void clearPrivateCache(Reply<qint64> done) override { later([done] { done(qint64(0)); }); }
    void textTransferPath(const QString&, Reply<QString> done) override {
        later([this, done] { done(textPath); });
    }
    // Shares textPath with textTransferPath(), so a test that needs two different paths has to
    // change it between the calls.
    void transferRevealPath(const QString&, Reply<QString> done) override { later([this, done] { done(textPath); }); }
    void notifyNetworkChanged(Reply<Unit> done) override {
        // The two notifications are logged but bypass command(): they are not held, leave the
        // revision alone and do not use up nextError.
        calls.push_back("networkChanged");
        later([done] { done(Unit{}); });
    }
    void notifyDiscoveryStatus(DiscoveryStatus s, Reply<Unit> done) override {
        calls.push_back(QString("discoveryStatus %1").arg(int(s)));
        later([done] { done(Unit{}); });
    }

private:
    // A zero timer runs the reply on a later turn of the event loop, so callers meet the same
    // order as with a real asynchronous engine: the call returns before its answer.
    void later(std::function<void()> f) { QTimer::singleShot(0, [f = std::move(f)] { f(); }); }
    void command(const QString& call, Reply<DashboardCommandResult> done) {
        // Logged at once, even when the answer is held, so a test can check that a command was
        // issued before releasing it.
        calls.push_back(call);
        auto answer = [this, call, done] {
            if (onCommand) onCommand(call);
            snapshot.revision += 1;
            DashboardCommandResult r;
            // Copied at answer time: a held command reports the snapshot as it stands at
            // release(), not as it was when issued.
            r.snapshot = snapshot;
            r.errorCode = std::exchange(nextError, std::nullopt);
            done(r);
        };
        if (holdCommands) m_pending.push_back(answer);
        else later(answer);
    }

    StreamPtr<DashboardSnapshot> m_stream;
    // Answers held back by holdCommands, oldest first; release() runs them in that order.
    std::vector<std::function<void()>> m_pending;
};

}  // namespace pelvane::app::testing

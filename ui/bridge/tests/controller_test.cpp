// The shell controller's rules against a scripted engine, and the discovery hand-over queue
// against scripted bridge calls.

#include <pelvane/channels/messenger.hpp>
#include <pelvane/ui/bridge/engine_api.hpp>
#include <pelvane/ui/bridge/native_lib.hpp>
#include <pelvane/ui/files/file_selection.hpp>
#include <pelvane/ui/files/receive_preferences.hpp>
#include <pelvane/ui/shell/app_shell_controller.hpp>
#include "gui_application.hpp"
#include <pelvane/ui/testing/test_host.hpp>

#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <deque>

namespace {

using namespace pelvane::ui;
using namespace pelvane::ui::models;
using bridge::DashboardCommandResult;

// Runs the shell controller and the discovery hand-over queue on a real Qt event loop, with the
// layers beneath them replaced by scripted ones. For the controller, tests push snapshots into a
// stream and hold command replies until they choose to answer; its signals are gathered as text
// lines whose order is compared. For the hand-over, a real engine API runs over bridge calls that
// log themselves and answer later through the event queue. Both fixtures create the application
// first and finish initialisation before a test acts. Tests then spin until an answer arrives, or
// drain the loop where nothing may happen.
QCoreApplication& app() { return client_test_application(); }

// Handling one event can queue another, so one pass is not enough. The fixed ten rounds also end
// when nothing is pending, which lets a test check that something did not happen.
void drain() {
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
}

// An engine whose commands wait until the test answers them.
class ScriptedEngine final : public bridge::EngineApi {
public:
    // Handed out when the controller asks for the current snapshot, so it has to be set before the
    // controller is initialised.
    DashboardSnapshot start;
    // Replies still owed, oldest first. A test answers a command by calling the front entry.
    std::deque<Reply<DashboardCommandResult>> commands;
    // The stream most recently given to the controller. It is null until watchDashboard() has been
    // called, so nothing can be pushed before initialisation.
    StreamPtr<DashboardSnapshot> stream;

    // Start-up requests are answered inside the call itself; only commands are held back.
    void initialize(Reply<Unit> done) override { done(Unit{}); }
    void engineVersion(Reply<QString> done) override { done(QString("0.1.0")); }
    void dashboardSnapshot(Reply<DashboardSnapshot> done) override { done(start); }
    StreamPtr<DashboardSnapshot> watchDashboard() override {
        stream = std::make_shared<Stream<DashboardSnapshot>>();
        return stream;
    }
    StreamPtr<TransferDetailSnapshot> watchTransferDetails(const QString&) override {
        return std::make_shared<Stream<TransferDetailSnapshot>>();
    }
    // The common end of the command overrides. It keeps just the reply, because the tests check
    // how many commands arrived and not their arguments.
    void command(Reply<DashboardCommandResult> done) { commands.push_back(std::move(done)); }
    void startSend(const QString&, const QList<SelectedFileMetadata>&, SendContentType, Reply<DashboardCommandResult> d) override {
        command(d);
    }
    void decideIncoming(IncomingAction, ConflictPolicy, const QString&, Reply<DashboardCommandResult> d) override { command(d); }
    void decideConflict(ConflictDecision, const QString&, Reply<DashboardCommandResult> d) override { command(d); }
    void controlTransfer(TransferControlAction, const QString&, Reply<DashboardCommandResult> d) override { command(d); }
    void retryTransfer(const QString&, Reply<DashboardCommandResult> d) override { command(d); }
    void retryTransferWithLinkPolicy(bool, const QString&, Reply<DashboardCommandResult> d) override { command(d); }
    void deleteTransferRecord(const QString&, Reply<DashboardCommandResult> d) override { command(d); }
    void clearTransferRecords(TransferDirection, Reply<DashboardCommandResult> d) override { command(d); }
    void setAutoReceiveRule(const QString&, bool, Reply<DashboardCommandResult> d) override { command(d); }
    void unblockDevice(const QString&, Reply<DashboardCommandResult> d) override { command(d); }
    void addFallbackConnection(const QString&, Reply<DashboardCommandResult> d) override { command(d); }
    void updateLocalDeviceDisplayName(const QString&, Reply<DashboardCommandResult> d) override { command(d); }
    void refreshDashboard(Reply<DashboardCommandResult> d) override { command(d); }
    // Requests outside the tested rules get a fixed answer at once, so no callback is left
    // hanging.
    void fallbackConnectionDetails(Reply<FallbackConnectionDetails> d) override { d(Failure::stateError("none")); }
    void clearPrivateCache(Reply<qint64> d) override { d(qint64{10}); }
    void textTransferPath(const QString&, Reply<QString> d) override { d(Failure::stateError("none")); }
    void transferRevealPath(const QString&, Reply<QString> d) override { d(Failure::stateError("none")); }
    void notifyNetworkChanged(Reply<Unit> d) override { d(Unit{}); }
    void notifyDiscoveryStatus(DiscoveryStatus, Reply<Unit> d) override { d(Unit{}); }
};

class NoFiles final : public files::FileSelectionGateway {
public:
    void selectFiles(Reply<QList<SelectedFileMetadata>> d) override { d(QList<SelectedFileMetadata>{}); }
    void selectMedia(Reply<QList<SelectedFileMetadata>> d) override { d(QList<SelectedFileMetadata>{}); }
    void selectDirectory(Reply<std::optional<QList<SelectedFileMetadata>>> d) override {
        // The one picker that fails; its details feed the controller's long message text.
        d(Failure{Failure::Kind::host, "", "folder", channels_details()});
    }
    void prepareForSend(const QList<SelectedFileMetadata>& e, Reply<QList<SelectedFileMetadata>> d) override { d(e); }
    static pelvane::channels::Value channels_details() {
        // The stack alone has 5,000 characters, more than the 4,600 the controller keeps, so the
        // detail must be cut.
        return pelvane::channels::Value::map({{"stage", pelvane::channels::Value("directory_enumerate")},
                                              {"exception", pelvane::channels::Value("E")},
                                              {"reason", pelvane::channels::Value("R")},
                                              {"stack", pelvane::channels::Value(std::string(5000, 's'))}});
    }
};

// Sets only what the outcome rules look at. Tests that need a skipped count or the clipboard mark
// add it to the returned task.
TransferTask task(const QString& id, TransferTaskStatus status, TransferDirection direction = TransferDirection::send) {
    TransferTask t;
    t.transferId = id;
    t.status = status;
    t.direction = direction;
    return t;
}

// The revision comes first because it decides whether a pushed snapshot is taken or dropped.
DashboardSnapshot snap(qint64 revision, QList<TransferTask> transfers = {}, QList<IncomingOffer> offers = {}) {
    DashboardSnapshot s;
    s.revision = revision;
    s.transfers = std::move(transfers);
    s.pendingOffers = std::move(offers);
    return s;
}

IncomingOffer offer(const QString& id) {
    IncomingOffer o;
    o.transferId = id;
    o.peerName = "Bob";
    o.itemCount = 2;
    return o;
}

struct Fixture {
    // Engine and files come before the controller, so they are destroyed after it and the
    // controller never outlives what it was built on.
    ScriptedEngine engine;
    NoFiles files;
    std::unique_ptr<shell::AppShellController> controller;
    // One line per signal, in the order raised, such as "completed a". Tests compare the whole
    // list, so an extra or misplaced signal fails too.
    QStringList events;
    explicit Fixture(DashboardSnapshot start = snap(1)) {
        // The application object must exist before the controller, since event delivery depends on
        // it.
        app();
        engine.start = std::move(start);
        controller = std::make_unique<shell::AppShellController>(engine, files);
        using C = shell::AppShellController;
        // The slots are connected before initialize(), so a signal wrongly raised for the starting
        // snapshot would be recorded as well.
        QObject::connect(controller.get(), &C::transferCompleted, [this](const TransferTask& t) { events << "completed " + t.transferId; });
        QObject::connect(controller.get(), &C::transferFailed, [this](const TransferTask& t) { events << "failed " + t.transferId; });
        QObject::connect(controller.get(), &C::skippedCompletion, [this](const TransferTask& t) { events << "skipped " + t.transferId; });
        QObject::connect(controller.get(), &C::clipboardCompletion, [this](const TransferTask& t) { events << "clipboard " + t.transferId; });
        QObject::connect(controller.get(), &C::incomingNotification, [this](const IncomingNotificationEvent& e) {
            // Indexed by the event kind's numeric value, so the order here must follow the
            // enumeration's.
            static const char* kinds[] = {"offer", "autoReceive", "cancel"};
            events << QString("%1 %2").arg(kinds[int(e.kind)], e.transferId);
        });
        bool ready = false;
        controller->initialize([&] { ready = true; });
        // Returns only once initialisation has finished; from then on engine.stream is set and
        // push() can be used.
        EXPECT_TRUE(spin_until([&] { return ready; }));
    }
    void push(DashboardSnapshot s) {
        // The stream only passes the snapshot on; draining lets the controller handle it before
        // the test looks.
        engine.stream->push(std::move(s));
        drain();
    }
    // Runs a command and answers it with `result`.
    bool command(DashboardSnapshot s, std::optional<DashboardErrorCode> code = std::nullopt) {
        std::optional<bool> answer;
        // refresh() stands in for any command, as it needs no arguments.
        controller->refresh([&](bool ok) { answer = ok; });
        // Exactly one reply must be waiting, or the answer below would go to a different command.
        EXPECT_EQ(engine.commands.size(), 1u);
        // Moved out before pop_front(), which destroys the entry.
        auto reply = std::move(engine.commands.front());
        engine.commands.pop_front();
        reply(DashboardCommandResult{std::move(s), code});
        EXPECT_TRUE(spin_until([&] { return answer.has_value(); }));
        // Lets signals that follow the answer arrive before the caller reads the events.
        drain();
        return *answer;
    }
    qint64 revision() const { return controller->snapshot()->revision; }
};

// Each case builds its own Fixture, so no state carries over. A failed ASSERT leaves only that
// case's lambda, and the remaining cases still run.
TEST(AppShellController, Rules) {
    struct Case {
        const char* name;
        std::function<void()> run;
    };
    const Case cases[] = {
        {"a second command while one runs answers false at once and changes nothing",
         [] {
             Fixture f;
             std::optional<bool> first, second;
             f.controller->refresh([&](bool ok) { first = ok; });
             // Created after the first command has started, so the change that command causes is
             // not counted; the refused one must add none.
             QSignalSpy changed(f.controller.get(), &shell::AppShellController::changed);
             f.controller->retry(task("t", TransferTaskStatus::failed), [&](bool ok) { second = ok; });
             ASSERT_TRUE(spin_until([&] { return second.has_value(); }));
             EXPECT_FALSE(*second);
             // The refusal arrives while the first command is still unanswered, so it did not wait
             // in line.
             EXPECT_FALSE(first.has_value());
             EXPECT_EQ(changed.count(), 0);
             EXPECT_EQ(f.engine.commands.size(), 1u);
             // An answer can carry both a snapshot and an error code. The code makes the command
             // false and becomes the message, and the controller is free again.
             f.engine.commands.front()(DashboardCommandResult{snap(2), DashboardErrorCode::peerUnavailable});
             ASSERT_TRUE(spin_until([&] { return first.has_value(); }));
             EXPECT_FALSE(*first);
             EXPECT_EQ(f.controller->message(), "peer_unavailable");
             EXPECT_FALSE(f.controller->busy());
         }},
        {"equal pushed revision replaces, lower is dropped",
         [] {
             Fixture f(snap(5));
             // The same revision with different content has to replace the old one; only a
             // strictly lower one is dropped.
             DashboardSnapshot same = snap(5);
             same.localDisplayName = "same";
             f.push(same);
             EXPECT_EQ(f.controller->snapshot()->localDisplayName, "same");
             DashboardSnapshot lower = snap(4);
             lower.localDisplayName = "lower";
             f.push(lower);
             EXPECT_EQ(f.controller->snapshot()->localDisplayName, "same");
         }},
        {"a command's snapshot is always taken",
         [] {
             Fixture f(snap(9));
             // Revision 3 replaces 9 here. The rule against lower revisions holds for pushed
             // snapshots, not for a command's own result.
             EXPECT_TRUE(f.command(snap(3)));
             EXPECT_EQ(f.revision(), 3);
             EXPECT_EQ(f.controller->message(), "");
         }},
        {"an internal failure of a command is operation_failed",
         [] {
             Fixture f;
             std::optional<bool> answer;
             f.controller->refresh([&](bool ok) { answer = ok; });
             // A failure carries no snapshot or error code, so the message is the general one, and
             // the internal text "boom" is not shown.
             f.engine.commands.front()(Failure{Failure::Kind::internal, "boom", {}, {}});
             ASSERT_TRUE(spin_until([&] { return answer.has_value(); }));
             EXPECT_FALSE(*answer);
             EXPECT_EQ(f.controller->message(), "operation_failed");
         }},
        {"completion and failure raise once, also when later snapshots repeat them",
         [] {
             // Already completed at start-up, so it is remembered silently and raises nothing in
             // later snapshots.
             Fixture f(snap(1, {task("done-at-start", TransferTaskStatus::completed)}));
             f.push(snap(2, {task("done-at-start", TransferTaskStatus::completed), task("a", TransferTaskStatus::transferring)}));
             f.push(snap(3, {task("done-at-start", TransferTaskStatus::completed), task("a", TransferTaskStatus::completed)}));
             // "a" repeats its outcome and the other task is gone; neither raises a signal.
             f.push(snap(4, {task("a", TransferTaskStatus::completed)}));
             // Once means once per change of outcome: completed, failed and completed again give
             // three events.
             f.push(snap(5, {task("a", TransferTaskStatus::failed)}));
             f.push(snap(6, {task("a", TransferTaskStatus::completed)}));
             EXPECT_EQ(f.events, (QStringList{"completed a", "failed a", "completed a"}));
         }},
        {"a skipped completion only after another status; clipboard receive raises both",
         [] {
             Fixture f;
             TransferTask skipped = task("s", TransferTaskStatus::transferring);
             skipped.skippedCount = 1;
             // First seen already completed with a skipped item. Without an earlier status it
             // raises only the plain completion.
             TransferTask direct = task("d", TransferTaskStatus::completed);
             direct.skippedCount = 1;
             TransferTask clip = task("c", TransferTaskStatus::transferring, TransferDirection::receive);
             clip.isClipboard = true;
             f.push(snap(2, {skipped, clip}));
             // The first sight of a receiving transfer raises an auto-receive event, which is not
             // under test here.
             f.events.clear();
             skipped.status = TransferTaskStatus::completed;
             clip.status = TransferTaskStatus::completed;
             f.push(snap(3, {skipped, direct, clip}));
             // Tasks are handled in snapshot order, and the special signal comes before the
             // general one for the same task.
             EXPECT_EQ(f.events, (QStringList{"skipped s", "completed s", "completed d", "clipboard c", "completed c"}));
             EXPECT_TRUE(f.controller->hasSessionDetails("s"));
             // A clipboard transfer raises its completion but keeps no session details.
             EXPECT_FALSE(f.controller->hasSessionDetails("c"));
         }},
        {"64 detail ids at most; a deleted record's id leaves with the next snapshot",
         [] {
             Fixture f;
             QList<TransferTask> done;
             for (int i = 0; i < 65; ++i) {
                 done.push_back(task(QString("t%1").arg(i), TransferTaskStatus::completed));
                 // One new completion per snapshot fixes the order in which ids are added. With
                 // the 65th the limit of 64 is passed and the oldest, t0, leaves.
                 f.push(snap(2 + i, done));
             }
             EXPECT_FALSE(f.controller->hasSessionDetails("t0"));
             EXPECT_TRUE(f.controller->hasSessionDetails("t1"));
             EXPECT_TRUE(f.controller->hasSessionDetails("t64"));
             // Index 10 holds t10, since the tasks were added in number order.
             done.removeAt(10);
             // Revision 100 lies above the last pushed one, 66; a lower number would be dropped
             // and the removal never seen.
             f.push(snap(100, done));
             EXPECT_FALSE(f.controller->hasSessionDetails("t10"));
         }},
        {"more than 2,000 remembered outcomes are cut to the snapshot's",
         [] {
             Fixture f;
             QList<TransferTask> many;
             // 2,001 is one over the limit, yet all of them are in this snapshot, so cutting to
             // the snapshot forgets none of them.
             for (int i = 0; i < 2001; ++i) many.push_back(task(QString("t%1").arg(i), TransferTaskStatus::completed));
             f.push(snap(2, many));
             EXPECT_EQ(f.events.size(), 2001);
             // Only t5 is left in this snapshot, so the remembered outcomes shrink from 2,001 to
             // one.
             f.push(snap(3, {task("t5", TransferTaskStatus::completed)}));
             f.events.clear();
             // t7 was forgotten: showing it completed again raises again; t5 was kept.
             f.push(snap(4, {task("t5", TransferTaskStatus::completed), task("t7", TransferTaskStatus::completed)}));
             EXPECT_EQ(f.events, (QStringList{"completed t7"}));
         }},
        {"offers: announced once, withdrawn once; present at start-up never withdrawn",
         [] {
             Fixture f(snap(1, {}, {offer("old")}));
             f.push(snap(2, {}, {offer("old"), offer("new")}));
             f.push(snap(3, {}, {offer("old"), offer("new")}));
             f.push(snap(4, {}, {}));
             // "old" was there at start-up and never announced, so its disappearance stays silent.
             // "new" gives one offer, nothing on the repeat and one cancel, although both vanish
             // in the same snapshot.
             EXPECT_EQ(f.events, (QStringList{"offer new", "cancel new"}));
         }},
        {"auto-received transfers announce once unless failed or cancelled",
         [] {
             Fixture f;
             f.push(snap(2, {task("r1", TransferTaskStatus::transferring, TransferDirection::receive),
                             task("r2", TransferTaskStatus::failed, TransferDirection::receive),
                             task("r3", TransferTaskStatus::cancelled, TransferDirection::receive)}));
             f.push(snap(3, {task("r1", TransferTaskStatus::transferring, TransferDirection::receive)}));
             // The failure comes first although r1 stands first in the list: outcomes are raised
             // before arrivals. r3 raises nothing, and r1 is not announced again in the second
             // snapshot.
             EXPECT_EQ(f.events, (QStringList{"failed r2", "autoReceive r1"}));
         }},
        {"a stream error sets updates_stopped; commands still replace the snapshot",
         [] {
             Fixture f;
             // The failure ends live updates but must not block commands, whose results come by
             // another path.
             f.engine.stream->fail(Failure{Failure::Kind::decode, "bad", {}, {}});
             drain();
             EXPECT_EQ(f.controller->message(), "updates_stopped");
             EXPECT_TRUE(f.command(snap(7)));
             EXPECT_EQ(f.revision(), 7);
         }},
        {"blank connection input is refused without a command",
         [] {
             Fixture f;
             std::optional<bool> answer;
             // Spaces and a tab count as empty, so the refusal happens before the engine is asked.
             f.controller->addFallbackConnection("  \t ", [&](bool ok) { answer = ok; });
             ASSERT_TRUE(spin_until([&] { return answer.has_value(); }));
             EXPECT_FALSE(*answer);
             EXPECT_EQ(f.controller->message(), "connection_input_required");
             EXPECT_TRUE(f.engine.commands.empty());
         }},
        {"a folder-picker failure with a long stack gives a 4,600-character detail",
         [] {
             Fixture f;
             bool done = false;
             f.controller->selectDirectory([&](auto) { done = true; });
             ASSERT_TRUE(spin_until([&] { return done; }));
             EXPECT_EQ(f.controller->message(), "folder_open_failed");
             // The ellipsis is counted in the 4,600, so the text before it has 4,599 characters.
             EXPECT_EQ(f.controller->messageDetail().size(), 4600);
             EXPECT_TRUE(f.controller->messageDetail().endsWith(QStringLiteral("…")));
         }},
        {"no event after dispose",
         [] {
             Fixture f;
             // Pushed directly and not through f.push(), which would drain. The snapshot is thus
             // still on its way when dispose() runs and must not be turned into events afterwards.
             f.engine.stream->push(snap(2, {task("a", TransferTaskStatus::completed)}));
             f.controller->dispose();
             drain();
             EXPECT_TRUE(f.events.isEmpty());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.run();
    }
}

// ---- discovery hand-over over scripted bridge calls ----

class ScriptedCalls final : public bridge::BridgeCalls {
public:
    // The calls in the order made, each as a number and, for discovery calls, an argument: "14
    // svc3" or "33 2".
    QStringList calls;
    template <typename T>
    void answer(const QString& name, Reply<T> done, T value) {
        // Logged when the call is made and not when it is answered, so the list shows the order in
        // which work was started.
        calls << name;
        // The reply goes through the event queue and runs after the call has returned, so the code
        // under test has to cope with answers that come later.
        QMetaObject::invokeMethod(qApp, [done, value] { done(value); }, Qt::QueuedConnection);
    }
    DCR result() { return DCR{}; }
    void addFallbackConnection(const bridge::records::AddFallbackConnectionCommand&, Reply<DCR> d) override { answer("1", d, result()); }
    // The type is given explicitly because the literal 0 is an int and would clash with the
    // reply's type in deduction. The string answers below do the same for their literals.
    void clearPrivateCache(Reply<std::uint64_t> d) override { answer<std::uint64_t>("2", d, 0); }
    void clearTransferRecords(bridge::records::TransferDirection, Reply<DCR> d) override { answer("3", d, result()); }
    void controlTransfer(const std::string&, bridge::records::DashboardTransferAction, Reply<DCR> d) override { answer("5", d, result()); }
    void dashboardSnapshot(Reply<bridge::records::DashboardSnapshot> d) override {
        bridge::records::DashboardSnapshot s{};
        // The only field the tests vary; it decides whether the relay capability is advertised at
        // start-up.
        s.relay.enabled = relaying;
        answer("7", d, s);
    }
    void decideConflict(const bridge::records::DecideConflictCommand&, Reply<DCR> d) override { answer("8", d, result()); }
    void decideIncoming(const bridge::records::DecideIncomingCommand&, Reply<DCR> d) override { answer("9", d, result()); }
    void deleteTransferRecord(const std::string&, Reply<DCR> d) override { answer("10", d, result()); }
    void engineVersion(Reply<std::string> d) override { answer<std::string>("11", d, "0.1.0"); }
    void fallbackConnectionDetails(Reply<bridge::records::FallbackConnectionDetails> d) override { answer("13", d, bridge::records::FallbackConnectionDetails{}); }
    void ingestNativeDiscovery(const bridge::records::NativeDiscoveryObservation& o, Reply<Unit> d) override {
        const QString instance = QString::fromStdString(o.instance);
        // Instances named "bad..." are logged like the others but answered with a failure. The
        // text is the same for each of them, which the test of repeated failures needs.
        if (instance.startsWith("bad")) {
            calls << "14 " + instance;
            QMetaObject::invokeMethod(qApp, [d] { d(Failure{Failure::Kind::engine, "peer refused: discovery.invalid_field", {}, {}}); },
                                      Qt::QueuedConnection);
            return;
        }
        answer("14 " + instance, d, Unit{});
    }
    // Must be set before the API is initialised, because the capabilities are put together during
    // start-up.
    bool relaying = false;
    void initializeDashboardEngine(const bridge::records::DashboardEngineConfig&, Reply<bridge::records::DashboardEngineInitialization> d) override {
        // This identifier, name and port come back in the host's start line, where a test compares
        // them.
        answer("15", d, bridge::records::DashboardEngineInitialization{"0123456789abcdef0123456789abcdef", "Name", 4000});
    }
    void initializeEngine(Reply<Unit> d) override { answer("16", d, Unit{}); }
    void nativeNetworkChanged(Reply<Unit> d) override { answer("18", d, Unit{}); }
    void recordReceiveDiagnostic(const std::string&, Reply<Unit> d) override { answer("19", d, Unit{}); }
    void refreshDashboard(Reply<DCR> d) override { answer("20", d, result()); }
    // The instance is part of the log entry, so a test can tell which key was removed.
    void removeNativeDiscovery(const std::string& i, Reply<Unit> d) override { answer("27 " + QString::fromStdString(i), d, Unit{}); }
    void retryTransfer(const std::string&, Reply<DCR> d) override { answer("29", d, result()); }
    void retryTransferWithLinkPolicy(const std::string&, bool, Reply<DCR> d) override { answer("30", d, result()); }
    void setAutoReceiveRule(const bridge::records::SetAutoReceiveRuleCommand&, Reply<DCR> d) override { answer("32", d, result()); }
    void setNativeDiscoveryStatus(bridge::records::DiscoveryStatus s, Reply<Unit> d) override {
        // Logs the status by its numeric value, so the expected text depends on the enumeration's
        // order.
        answer("33 " + QString::number(int(s)), d, Unit{});
    }
    void startSend(const bridge::records::StartSendCommand&, Reply<DCR> d) override { answer("34", d, result()); }
    void textTransferPath(const std::string&, Reply<std::string> d) override { answer<std::string>("35", d, ""); }
    void transferRevealPath(const std::string&, Reply<std::string> d) override { answer<std::string>("36", d, ""); }
    void unblockDevice(const std::string&, Reply<DCR> d) override { answer("37", d, result()); }
    void updateLocalDeviceDisplayName(const std::string&, Reply<DCR> d) override { answer("38", d, result()); }
    // A new stream that nobody feeds: the hand-over tests need no pushed snapshots.
    StreamPtr<bridge::records::DashboardSnapshot> watchDashboard() override { return std::make_shared<Stream<bridge::records::DashboardSnapshot>>(); }
    StreamPtr<bridge::records::TransferDetailSnapshot> watchTransferDetails(const std::string&) override {
        return std::make_shared<Stream<bridge::records::TransferDetailSnapshot>>();
    }
};

pelvane::channels::Value resolved(const QString& instance) {
    using pelvane::channels::Value;
    // A complete event, which the hand-over accepts. One address is a number instead of text; the
    // event still goes through, so a single odd entry does not spoil it.
    return Value::map({{"type", Value("resolved")},
                       {"instance", Value(instance)},
                       {"id", Value("0123456789abcdef0123456789abcdef")},
                       {"name", Value("Peer")},
                       {"addresses", Value(pelvane::channels::List{Value(std::int32_t{5}), Value("10.0.0.2:1"), Value("10.0.0.3:1")})},
                       {"capabilities", Value(pelvane::channels::List{Value("tls")})}});
}

struct HandOver {
    QTemporaryDir support, downloads;
    // Declared before the host and the API because both are built on it, and destroyed after them.
    pelvane::channels::Messenger messenger;
    QStringList hostLines;
    // Writes each request reaching the host into hostLines as text, which is how tests see what
    // was advertised.
    pelvane::ui::testing::TestHost host{messenger, {true, [this](const QString& line) { hostLines << line; }}};
    files::ReceivePreferences preferences;
    std::shared_ptr<ScriptedCalls> calls = std::make_shared<ScriptedCalls>();
    QStringList debug;
    std::unique_ptr<bridge::NativeEngineApi> api;
    explicit HandOver(bool relaying = false) {
        app();
        // Set ahead of initialize() below, which reads it through the dashboard snapshot.
        calls->relaying = relaying;
        bridge::EngineEnvironment env;
        env.host = &messenger.ui();
        // The callbacks capture this fixture by address, so it must stay in place for as long as
        // the API lives.
        env.supportDirectory = [this] { return support.path(); };
        env.downloadsDirectory = [this] { return std::optional<QString>(downloads.path()); };
        env.debug = [this](const QString& line) { debug << line; };
        env.receivePreferences = &preferences;
        // The API and its queue are the real ones; only the bridge calls beneath are scripted.
        api = std::make_unique<bridge::NativeEngineApi>(bridge::NativeEngineApi::makeState(env, calls));
        bool started = false;
        api->initialize([&](Outcome<Unit> r) { started = r.ok(); });
        EXPECT_TRUE(spin_until([&] { return started; }));
        // Drops the start-up calls so that tests compare only their own. The host lines are kept,
        // because two tests examine the start-up advertisement.
        calls->calls.clear();
    }
};

TEST(DiscoveryHandOver, QueueKeepsTheNewestPerKeyWithin512) {
    HandOver h;
    // The loop never lets the event loop run, so the events pile up: svc0 to svc511 take the 512
    // places and svc512 is refused.
    for (int i = 0; i < 513; ++i) h.api->addDiscoveryEvent(resolved(QString("svc%1").arg(i)));
    // A newer event for a pending instance replaces it even when the queue is full.
    auto removed = pelvane::channels::Value::map(
        {{"type", pelvane::channels::Value("removed")}, {"instance", pelvane::channels::Value("svc3")}});
    bool drained = false;
    // The callback tells when the hand-over has finished, so the log can be read without guessing
    // a delay.
    h.api->addDiscoveryEvent(removed, [&] { drained = true; });
    ASSERT_TRUE(spin_until([&] { return drained; }));
    EXPECT_EQ(h.debug.count("Discovery event delivery failed: discovery.event_queue_full"), 1);
    // 512 resolved events less the replaced svc3, plus its removal, again make 512 calls.
    EXPECT_EQ(h.calls->calls.size(), 512);
    EXPECT_FALSE(h.calls->calls.contains("14 svc512"));
    EXPECT_FALSE(h.calls->calls.contains("14 svc3"));
    EXPECT_EQ(h.calls->calls.last(), "27 svc3");  // moved to the end
}

TEST(DiscoveryHandOver, MalformedEventsAreDropped) {
    HandOver h;
    using pelvane::channels::Value;
    // Each entry breaks one thing: not a map, an unknown type, an instance that is not text, an
    // instance of 1,025 characters, missing fields, and an unknown status word.
    const Value events[] = {
        Value("not a map"),
        Value::map({{"type", Value("other")}}),
        Value::map({{"type", Value("resolved")}, {"instance", Value(std::int32_t{1})}}),
        Value::map({{"type", Value("resolved")}, {"instance", Value(std::string(1025, 'x'))}}),
        Value::map({{"type", Value("resolved")}, {"instance", Value("no-fields")}}),
        Value::map({{"type", Value("status")}, {"status", Value("unknown")}}),
    };
    for (const auto& e : events) h.api->addDiscoveryEvent(e);
    bool drained = false;
    // A valid event sent last. Once it is through, the ones before it have been dealt with, and
    // its call being the only one proves they were dropped.
    h.api->addDiscoveryEvent(Value::map({{"type", Value("status")}, {"status", Value("denied")}}), [&] { drained = true; });
    ASSERT_TRUE(spin_until([&] { return drained; }));
    EXPECT_EQ(h.calls->calls, QStringList{"33 2"});
}

TEST(DiscoveryHandOver, NetworkChangeDropsPendingInstancesAndRefreshesAfter) {
    HandOver h;
    // None of these five is handed over: the network change discards them before the event loop
    // gets to run.
    for (int i = 0; i < 5; ++i) h.api->addDiscoveryEvent(resolved(QString("svc%1").arg(i)));
    h.api->addDiscoveryEvent(pelvane::channels::Value::map({{"type", pelvane::channels::Value("networkChanged")}}));
    bool drained = false;
    // Added after the change, so it survives and is handed over behind it.
    h.api->addDiscoveryEvent(resolved("after"), [&] { drained = true; });
    ASSERT_TRUE(spin_until([&] { return drained; }));
    EXPECT_EQ(h.calls->calls, (QStringList{"18", "14 after"}));
    // The second half goes through the direct request instead of an event, with a clean log.
    h.calls->calls.clear();
    bool done = false;
    h.api->notifyNetworkChanged([&](Outcome<Unit>) { done = true; });
    ASSERT_TRUE(spin_until([&] { return done; }));
    // The engine hears of the change first and refreshes second; the event path above made no
    // refresh call.
    EXPECT_EQ(h.calls->calls, (QStringList{"18", "20"}));
    EXPECT_TRUE(h.hostLines.contains("host pelvane/native_discovery refresh null"));
}

TEST(DiscoveryHandOver, IngestionFailuresAreWrittenOncePerDistinctText) {
    HandOver h;
    // Both failures have the same text, so together they write one line.
    for (const char* instance : {"bad1", "bad2"}) h.api->addDiscoveryEvent(resolved(instance));
    bool drained = false;
    h.api->addDiscoveryEvent(resolved("good"), [&] { drained = true; });
    ASSERT_TRUE(spin_until([&] { return drained; }));
    // Reset before it is used again; otherwise the next wait would end at once.
    drained = false;
    h.api->addDiscoveryEvent(resolved("bad3"), [&] { drained = true; });
    ASSERT_TRUE(spin_until([&] { return drained; }));
    // Two lines for three failures: the success of "good" in between lets the same text be written
    // again for bad3.
    EXPECT_EQ(h.debug.filter("Native discovery failed: discovery.invalid_field").size(), 2);
    // A failure does not stop the queue, and a failed event is not tried again.
    EXPECT_EQ(h.calls->calls, (QStringList{"14 bad1", "14 bad2", "14 good", "14 bad3"}));
}

TEST(DiscoveryHandOver, RelayingAddsItsCapability) {
    HandOver h(true);
    // The relay capability is added at the end of the usual list, and exactly one host line
    // carries it.
    EXPECT_EQ(h.hostLines.filter(R"("capabilities":"tls,blake3,files-v1,platform-linux,relay-v1")").size(), 1);
}

TEST(DiscoveryHandOver, StartAdvertisesAndRenameRestarts) {
    HandOver h;
    // The pattern is anchored at the line's beginning, so "start" elsewhere in a line is not
    // counted.
    ASSERT_EQ(h.hostLines.filter(QRegularExpression("^host pelvane/native_discovery start ")).size(), 1);
    // The arguments are written with their keys in alphabetical order. Identifier, name and port
    // are those from the scripted initialisation.
    EXPECT_TRUE(h.hostLines.filter("start").first().contains(
        R"("capabilities":"tls,blake3,files-v1,platform-linux","id":"0123456789abcdef0123456789abcdef","name":"Name","port":4000)"));
    bool renamed = false;
    h.api->updateLocalDeviceDisplayName("New", [&](Outcome<DashboardCommandResult> r) { renamed = r.ok(); });
    ASSERT_TRUE(spin_until([&] { return renamed; }));
    EXPECT_EQ(h.calls->calls, QStringList{"38"});
    // Start-up made the first line, so two means that the rename caused exactly one restart, with
    // the rename as its only bridge call.
    EXPECT_EQ(h.hostLines.filter(QRegularExpression("^host pelvane/native_discovery start ")).size(), 2);
}

}  // namespace

// The page against the real engine: this process holds one engine (through the UI's engine
// client) and the page; `pelvane-uitool engine` in a second process is the peer. Both run in a
// network namespace of their own with a private address (the engine refuses observations of
// loopback addresses): each test runs this program again under `unshare --net --mount` (a mount
// namespace of its own lets a test give the peer a small disk).

#include "details_fixture.hpp"

#include <pelvane/app/presentation.hpp>
#include <pelvane/channels/messenger.hpp>
#include <pelvane/ui/testing/test_host.hpp>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

#include <iostream>

namespace pelvane::ui::details {
namespace {

using namespace testing;
using app::qstr;

// Both engines use this one address and differ by port. Linux carries traffic to a machine's own
// address over lo, even though the address sits on pvd0, which is why lo must be up and why
// slowing lo slows the transfers.
constexpr char kAddress[] = "10.218.0.1";
// Marks the inner run. The outer run sets it for its child, and without it the child would start a
// namespace of its own again and never reach the test body.
constexpr char kInside[] = "PELVANE_DETAILS_NETNS";

bool inside_namespace() { return qEnvironmentVariableIsSet(kInside); }

// Runs the current test again in new network and mount namespaces, with lo up and a veth pair
// holding kAddress; answers through the test's result. Skipped (failed under CI=true) without root.
void run_in_namespace() {
    // A machine that lacks root or the tools skips the test, but under CI=true the same gap fails
    // it, so the pair tests cannot silently drop out of a CI run.
    const bool ci = qgetenv("CI") == "true";
    // FAIL and GTEST_SKIP return from this lambda alone, so callers write `return
    // unavailable(...)` to leave run_in_namespace as well. Under CI the return inside FAIL keeps
    // the skip below from being reached.
    const auto unavailable = [ci](const std::string& why) {
        if (ci) FAIL() << why;
        GTEST_SKIP() << why;
    };
    if (::geteuid() != 0) return unavailable("needs root for a network namespace");
    const QString unshare = QStandardPaths::findExecutable("unshare");
    const QString ip = QStandardPaths::findExecutable("ip");
    if (unshare.isEmpty() || ip.isEmpty()) return unavailable("needs unshare and ip");
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Limits the child to the test that is running now, for example
    // --gtest_filter=DetailsEnginePair.CancelledSendCountsNothingActive.
    const QString filter = QString("--gtest_filter=%1.%2").arg(info->test_suite_name(), info->name());
    // A failure in any link step ends the shell with 77, which the parent reads as "no namespace"
    // and not as a test failure. Otherwise exec replaces the shell with the test program, so the
    // exit code seen afterwards is the program's own.
    const QString script = QString(
        "ip link set lo up && ip link add pvd0 type veth peer name pvd1 && ip addr add %1/24 dev pvd0 && "
        "ip link set pvd0 up && ip link set pvd1 up || exit 77; exec \"$@\"").arg(kAddress);
    QProcess child;
    // Starts from the whole current environment, so settings such as CI and
    // PELVANE_DETAILS_E2E_MIB still reach the inner run.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(kInside, "1");
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    // After `sh -c script` the next word becomes $0, so the second "sh" is a filler. The program
    // path and the filter then form "$@", which the script executes.
    child.start(unshare, {"--net", "--mount", "--", "sh", "-c", script, "sh", QCoreApplication::applicationFilePath(), filter});
    ASSERT_TRUE(child.waitForStarted());
    // Fifteen minutes for the whole inner run. It has to exceed the waits inside a test, the
    // longest single one being 300 s.
    ASSERT_TRUE(child.waitForFinished(15 * 60 * 1000)) << "the run in the namespace did not end";
    if (child.exitStatus() == QProcess::NormalExit && child.exitCode() == 77)
        return unavailable("cannot set up a network namespace");
    // A crash and a failed assertion both end here: the first shows as an abnormal exit, the
    // second as a non-zero code. The details are in the forwarded output.
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << "the run in the namespace failed (its output is above)";
}

// A macro because the `return` must leave the test body itself. It belongs on the first line of a
// test, since whatever stands before it would also run in the outer process, outside the
// namespace.
#define IN_NAMESPACE()           \
    if (!inside_namespace()) {   \
        run_in_namespace();      \
        return;                  \
    }

QString discovery_event(const QString& instance, const QString& id, const QString& name, int port) {
    return QString(R"({"type":"resolved","instance":"%1","id":"%2","name":"%3","addresses":["%4:%5"],)"
                   R"("capabilities":["tls","blake3","files-v1","platform-linux"]})")
        .arg(instance, id, name, QString(kAddress))
        .arg(port);
}

// The second engine: `pelvane-uitool engine`, driven by lines on its standard input. It
// accepts every offer it is shown.
class Peer {
public:
    explicit Peer(const QString& root) : m_root(root) {
        QDir().mkpath(root + "/support");
        QDir().mkpath(root + "/downloads");
    }
    // Ends the process while the members that read() uses still exist; the output handler captures
    // `this`.
    ~Peer() { stop(); }

    // May be called again after kill() on the same root, so the new process finds the old support
    // and downloads directories. `id` and `port` are read anew from the ready line, so meet() has
    // to follow each start to announce the current port.
    void start() {
        // Drops the lines of an earlier process. Otherwise waitLine below could take the old
        // "ready" line, with its old port, for the new one.
        m_out.clear();
        m_seen = 0;
        m_process = std::make_unique<QProcess>();
        m_process->setProcessChannelMode(QProcess::SeparateChannels);
        QObject::connect(m_process.get(), &QProcess::readyReadStandardOutput, [this] { read(); });
        m_process->start(PELVANE_UITOOL, {"engine", "--support", m_root + "/support", "--downloads", m_root + "/downloads",
                                          "--discovery", "host", "--locale", "en_US"});
        ASSERT_TRUE(m_process->waitForStarted());
        const QString ready = waitLine(QRegularExpression("^ready "));
        ASSERT_FALSE(ready.isEmpty()) << m_process->readAllStandardError().toStdString();
        id = field(ready, "device_id");
        port = field(ready, "port").toInt();
    }
    // Ends the process with no "quit", as a crash would, and waits until it is gone. Does nothing
    // when no process runs.
    void kill() {
        if (!m_process) return;
        m_process->kill();
        m_process->waitForFinished();
        m_process.reset();
    }
    void stop() {
        if (!m_process) return;
        say("quit");
        // Ten seconds to quit in an orderly way, then it is killed. kill() already clears
        // m_process, and the reset after it is then harmless.
        if (!m_process->waitForFinished(10000)) kill();
        m_process.reset();
    }
    // Lines are read by the peer in the order written, so a command sent after "discover" comes
    // after it on the peer's input too. Without a process the line is dropped.
    void say(const QString& line) {
        if (m_process) m_process->write((line + "\n").toUtf8());
    }
    // The first line matching `pattern` after those already taken (waits up to 60 s).
    QString waitLine(const QRegularExpression& pattern, int ms = 60000) {
        QString found;
        spinUntil(
            [&] {
                // m_seen stands at the first line not yet looked at, and lines that do not match
                // are passed over for good. Wait for lines in the order the peer prints them: a
                // later call will not find one that an earlier call skipped.
                for (; m_seen < m_out.size(); ++m_seen)
                    if (pattern.match(m_out[m_seen]).hasMatch()) {
                        // Steps past the match as well, so the same line cannot answer two waits.
                        found = m_out[m_seen++];
                        return true;
                    }
                return false;
            },
            ms);
        return found;
    }
    bool printed(const QRegularExpression& pattern) const {
        return std::any_of(m_out.begin(), m_out.end(), [&](const QString& l) { return pattern.match(l).hasMatch(); });
    }
    // The value runs up to the next white space: "ready device_id=ab12 port=5000" gives "5000" for
    // port. A missing field gives an empty string, which toInt() in start() turns into 0.
    static QString field(const QString& line, const QString& name) {
        const auto m = QRegularExpression(name + "=(\\S+)").match(line);
        return m.hasMatch() ? m.captured(1) : QString();
    }
    QString downloads() const { return m_root + "/downloads/Pelvane"; }

    QString id;
    int port = 0;

private:
    void read() {
        // A read can end in the middle of a line, so the tail stays in m_partial until its newline
        // arrives: "rea" and then "dy port=1\n" make one line. Decoding only whole lines also
        // keeps a multi-byte UTF-8 character from being split.
        m_partial += m_process->readAllStandardOutput();
        qsizetype at;
        while ((at = m_partial.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(m_partial.left(at));
            m_partial.remove(0, at + 1);
            m_out << line;
            // It accepts what it is offered.
            const auto offer = QRegularExpression("^event incoming offer (\\S+) ").match(line);
            // "event incoming offer abc ..." is answered with "decide abc accept". This happens as
            // output arrives, so a send from this process needs no step for the peer in the test.
            if (offer.hasMatch()) say("decide " + offer.captured(1) + " accept");
        }
    }

    QString m_root;
    std::unique_ptr<QProcess> m_process;
    QByteArray m_partial;
    QStringList m_out;
    qsizetype m_seen = 0;
};

// The tests never open a picker: they hand over paths themselves. The file and media pickers
// answer with a failure, the directory picker with an empty optional, and prepareForSend passes
// the entries on unchanged. Each answers before it returns.
class NoFiles : public files::FileSelectionGateway {
public:
    void selectFiles(Reply<QList<SelectedFileMetadata>> done) override { done(Failure::stateError("none")); }
    void selectMedia(Reply<QList<SelectedFileMetadata>> done) override { done(Failure::stateError("none")); }
    void selectDirectory(Reply<std::optional<QList<SelectedFileMetadata>>> done) override {
        done(std::optional<QList<SelectedFileMetadata>>());
    }
    void prepareForSend(const QList<SelectedFileMetadata>& entries, Reply<QList<SelectedFileMetadata>> done) override {
        done(entries);
    }
};

// This process's engine through the engine client, the controller and the page's window.
// Loopback in this namespace slowed to 400 Mbit/s, so that a send of 256 MiB is caught moving
// (about five seconds).
bool throttleLoopback() {
    return QProcess::execute("tc", {"qdisc", "add", "dev", "lo", "root", "tbf", "rate", "400mbit", "burst", "256kb",
                                    "latency", "100ms"}) == 0;
}

// Sets the length without writing data, so hundreds of MiB cost almost no time or disk space here;
// the content reads back as zeros.
bool sparseFile(const QString& path, qint64 size) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.resize(size);
}

class Live {
public:
    explicit Live(const QString& root) : m_host(m_messenger, {true, {}}) {
        QDir().mkpath(root + "/support");
        QDir().mkpath(root + "/downloads");
        // Set before the engine client is made, and with the same directories as the callbacks
        // below, so that both ways of asking for a path agree.
        qputenv("PELVANE_SUPPORT_DIR", (root + "/support").toLocal8Bit());
        qputenv("PELVANE_DOWNLOADS_DIR", (root + "/downloads").toLocal8Bit());
        qputenv("PELVANE_CACHE_DIR", (root + "/cache").toLocal8Bit());
        bridge::EngineEnvironment env;
        env.host = &m_messenger.ui();
        // These callbacks copy `root` because they can be called after the constructor returns,
        // and the tests pass a temporary string that is gone by then.
        env.supportDirectory = [root] { return root + "/support"; };
        env.downloadsDirectory = [root] { return std::optional<QString>(root + "/downloads"); };
        // The same locale that the peer gets on its command line.
        env.systemLocaleName = [] { return QString("en_US"); };
        env.debug = [](const QString&) {};
        env.libraryPath = []() -> Outcome<QString> { return QString(PELVANE_ENGINE_LIBRARY); };
        api = std::make_unique<bridge::NativeEngineApi>(env);
        controller = std::make_unique<shell::AppShellController>(*api, m_files);
    }
    // The page goes first, since it works on the controller; the controller is then disposed while
    // the engine client still exists. The members after that go in reverse order of declaration,
    // controller before api.
    ~Live() {
        window.reset();
        controller->dispose();
    }
    // Fills `id` and `port` from the first snapshot. meet() sends both to the peer, so this has to
    // come before it.
    void start() {
        bool done = false;
        controller->initialize([&] { done = true; });
        ASSERT_TRUE(spinUntil([&] { return done; }, 120000));
        ASSERT_TRUE(controller->hasSnapshot()) << controller->message().toStdString();
        id = controller->snapshot()->localDeviceId;
        port = controller->snapshot()->listenerPort;
    }
    // Each learns of the other.
    void meet(Peer& peer) {
        auto event = pelvane::ui::testing::fromJson(discovery_event("peer", peer.id, "Peer", peer.port));
        ASSERT_TRUE(event.has_value());
        api->addDiscoveryEvent(*event);
        peer.say("discover " + discovery_event("desk", id, "Desk", port));
        ASSERT_TRUE(spinUntil([&] { return device(peer.id).has_value(); }, 60000));
    }
    // Sends one file to the peer: the controller's answer, the new task or none.
    std::optional<TransferTask> sendFile(const Peer& peer, const QString& path, const QString& name, qint64 size) {
        SelectedFileMetadata entry;
        entry.path = path;
        entry.displayName = name;
        entry.size = size;
        std::optional<TransferTask> sent;
        bool answered = false;
        controller->sendSelection(*device(peer.id), {entry}, [&](std::optional<TransferTask> t) {
            sent = t;
            answered = true;
        });
        return spinUntil([&] { return answered; }) ? sent : std::nullopt;
    }
    std::optional<DashboardDevice> device(const QString& deviceId) const {
        if (!controller->snapshot()) return std::nullopt;
        for (const auto& d : controller->snapshot()->devices)
            if (d.deviceId == deviceId) return d;
        return std::nullopt;
    }
    std::optional<TransferTask> transfer(const QString& transferId) const {
        if (!controller->snapshot()) return std::nullopt;
        for (const auto& t : controller->snapshot()->transfers)
            if (t.transferId == transferId) return t;
        return std::nullopt;
    }
    // Makes a new shell stub and window and takes the page's state from it. `sheets` and `maxRows`
    // count from here on, and `state` is borrowed, so it must not be used once the window is gone.
    void openPage(const QString& transferId) {
        shell = std::make_unique<ShellStub>(controller.get());
        window = std::make_unique<PageWindow>(texts, shell.get());
        ASSERT_NE(window->open(transferId), nullptr) << qmlWarnings().join('\n').toStdString();
        state = window->state();
        ASSERT_NE(state, nullptr);
        // The sheets the page shows, besides the page showing them.
        QObject::connect(state, &TransferDetailsState::completionSheetRequested, [this] { ++sheets; });
        // Records the highest row count the queue reports at any change, so a brief overshoot is
        // caught even when the final count is right.
        QObject::connect(state->queueModel(), &DetailQueueModel::countChanged,
                         [this] { maxRows = std::max(maxRows, state->queueModel()->count()); });
    }
    // None while there is no page or the page has no task yet. An empty optional equals no status,
    // so waits such as `status() == completed` simply go on.
    std::optional<TransferTaskStatus> status() const {
        return state && state->hasTask() ? std::optional(state->task()->status) : std::nullopt;
    }

private:
    // First made, last gone: the engine client and the controller use them.
    pelvane::channels::Messenger m_messenger;
    pelvane::ui::testing::TestHost m_host;
    NoFiles m_files;

public:
    Texts texts;
    std::unique_ptr<bridge::NativeEngineApi> api;
    std::unique_ptr<shell::AppShellController> controller;
    std::unique_ptr<ShellStub> shell;
    std::unique_ptr<PageWindow> window;
    TransferDetailsState* state = nullptr;
    QString id;
    int port = 0;
    int sheets = 0;
    int maxRows = 0;
};

TEST(DetailsEnginePair, ManyFilesReceivedShowAHundredRowsThenOneSheet) {
    IN_NAMESPACE();
    collectQmlWarnings();
    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    Peer peer(work.filePath("peer"));
    peer.start();
    Live live(work.filePath("live"));
    live.start();
    live.meet(peer);

    // 250 loose files: 250 items in the queue.
    QDir().mkpath(work.filePath("src"));
    QStringList paths;
    for (int i = 0; i < 250; ++i) {
        // Padded to three digits, so 7 gives file-007.bin. The sizes run from 4096 to 4345 bytes,
        // so no two files are alike.
        const QString path = work.filePath(QString("src/file-%1.bin").arg(i, 3, 10, QChar('0')));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(4096 + i, char('a' + i % 26)));
        paths << path;
    }
    // The paths are joined by spaces on one command line, so none of them may contain a space.
    peer.say("send " + live.id + " " + paths.join(' '));
    ASSERT_FALSE(peer.waitLine(QRegularExpression("^result true transfer=")).isEmpty());

    // Accepted here as the shell does, then the page for it.
    std::optional<IncomingOffer> offer;
    ASSERT_TRUE(spinUntil(
        [&] {
            if (live.controller->snapshot() && !live.controller->snapshot()->pendingOffers.isEmpty())
                offer = live.controller->snapshot()->pendingOffers.front();
            return offer.has_value();
        },
        60000));
    // The page opens first: 250 small files can all land before a page opened after the answer
    // would see the transfer running, and a page that never saw it run shows no sheet.
    live.openPage(offer->transferId);
    bool accepted = false;
    // `accepted` takes the answer itself, so a refused decision leaves it false and the wait below
    // runs out.
    live.controller->decideIncoming(*offer, IncomingAction::accept, ConflictPolicy::rename, [&](bool ok) { accepted = ok; });
    ASSERT_TRUE(spinUntil([&] { return accepted; }));

    // The long wait covers both the status and the sheet, because the two need not arrive in the
    // same turn.
    ASSERT_TRUE(spinUntil([&] { return live.status() == TransferTaskStatus::completed && live.sheets > 0; }, 180000))
        << "status " << int(live.status().value_or(TransferTaskStatus::awaitingAcceptance));
    ASSERT_TRUE(spinUntil([&] { return live.window->findVisible("transfer-completed-sheet-" + offer->transferId) != nullptr; }));
    EXPECT_EQ(live.state->queueModel()->count(), 100);
    EXPECT_LE(live.maxRows, 100);
    // 250 items less the 100 rows shown leave 150 for the note.
    EXPECT_EQ(live.state->queue().omittedNote, qstr(live.texts.l10n().transferDetailsOmittedItems(150)));
    EXPECT_NE(live.window->findVisible("details-omitted-items"), nullptr);
    EXPECT_NE(live.window->findVisible("completed-sheet-reveal"), nullptr);  // received on a desktop

    // Dismissed; further snapshots do not bring it back.
    live.window->key(Qt::Key_Escape);
    ASSERT_TRUE(spinUntil([&] { return live.window->findVisible("transfer-completed-sheet-" + offer->transferId) == nullptr; }));
    bool refreshed = false;
    live.controller->refresh([&](bool) { refreshed = true; });
    // The refresh brings in another snapshot of the completed transfer, and the turns after it
    // give a second sheet time to appear before the count is checked.
    ASSERT_TRUE(spinUntil([&] { return refreshed; }));
    settle(50);
    EXPECT_EQ(live.sheets, 1);
    // The details page and the one under it: Escape closed the sheet and did not also leave the
    // page.
    EXPECT_EQ(live.window->depth(), 2);

    int received = 0;
    // Files are counted on disk in all subfolders, so the 150 that the page leaves out are checked
    // too.
    for (QDirIterator it(work.filePath("live/downloads/Pelvane"), QDir::Files, QDirIterator::Subdirectories); it.hasNext(); it.next())
        ++received;
    EXPECT_EQ(received, 250);
    EXPECT_TRUE(qmlWarnings().isEmpty()) << qmlWarnings().join('\n').toStdString();
}

TEST(DetailsEnginePair, PausedSendWhosePeerDiesResumesAndShowsOneSheet) {
    IN_NAMESPACE();
    collectQmlWarnings();
    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    Peer peer(work.filePath("peer"));
    peer.start();
    Live live(work.filePath("live"));
    live.start();
    live.meet(peer);

    ASSERT_TRUE(throttleLoopback());
    // The size in MiB can be set from the environment; unset, zero or not a number gives 256. The
    // value is widened before the shift because 4096 << 20 would already overflow an int.
    const qint64 size = qEnvironmentVariableIntValue("PELVANE_DETAILS_E2E_MIB") > 0
                            ? qint64(qEnvironmentVariableIntValue("PELVANE_DETAILS_E2E_MIB")) << 20
                            : qint64(256) << 20;
    const QString source = work.filePath("big.bin");
    ASSERT_TRUE(sparseFile(source, size));
    const auto sent = live.sendFile(peer, source, "big.bin", size);
    ASSERT_TRUE(sent.has_value()) << live.controller->message().toStdString();
    const QString id = sent->transferId;
    live.openPage(id);

    // Running: pause from the bar.
    ASSERT_TRUE(spinUntil(
        [&] { return live.state->hasTask() && live.state->task()->transferredBytes > 0; }, 120000));
    ASSERT_NE(live.state->task()->status, TransferTaskStatus::completed) << "finished before it could be paused";
    QQuickItem* pause = nullptr;
    // The button has to be enabled as well as visible, since a click on a disabled one does
    // nothing. The same wait guards the other buttons of the bar.
    ASSERT_TRUE(spinUntil([&] { return (pause = live.window->findVisible("details-pause-" + id)) && pause->isEnabled(); }));
    live.window->click(pause);
    ASSERT_TRUE(spinUntil([&] { return live.status() == TransferTaskStatus::paused; }, 60000))
        << int(live.status().value_or(TransferTaskStatus::awaitingAcceptance));
    EXPECT_LT(live.state->task()->transferredBytes, size);

    // Resumed from the bar, and while it runs again the peer dies: retrying, or failed.
    QQuickItem* resume = nullptr;
    ASSERT_TRUE(spinUntil([&] { return (resume = live.window->findVisible("details-resume-" + id)) && resume->isEnabled(); }));
    live.window->click(resume);
    // The peer may be stopped only once data flows again, otherwise this would test a lost peer
    // during a pause.
    ASSERT_TRUE(spinUntil([&] { return live.status() == TransferTaskStatus::transferring; }, 60000))
        << int(live.status().value_or(TransferTaskStatus::awaitingAcceptance)) << " " << live.controller->message().toStdString();
    peer.kill();
    ASSERT_NE(live.status(), TransferTaskStatus::completed) << "finished before the peer was stopped";
    // Either outcome of losing the peer is accepted. The flag remembers whether the send ever
    // failed, since that decides what is expected of the detail streams at the end.
    bool went_failed = false;
    ASSERT_TRUE(spinUntil(
        [&] {
            const auto s = live.status();
            if (s == TransferTaskStatus::failed) went_failed = true;
            return s == TransferTaskStatus::retrying || s == TransferTaskStatus::failed;
        },
        120000))
        << int(live.status().value_or(TransferTaskStatus::awaitingAcceptance));
    EXPECT_EQ(live.sheets, 0);

    // Back again: it resumes by itself, or Retry on the failure card's bar runs it again.
    peer.start();
    live.meet(peer);
    // The click sits inside the condition, so Retry is pressed again if the send fails once more
    // before the peer can be reached.
    ASSERT_TRUE(spinUntil(
        [&] {
            const auto s = live.status();
            if (s == TransferTaskStatus::failed) {
                went_failed = true;
                if (QQuickItem* retry = live.window->findVisible("details-retry-" + id); retry && retry->isEnabled())
                    live.window->click(retry);
            }
            return s == TransferTaskStatus::completed;
        },
        300000))
        << int(live.status().value_or(TransferTaskStatus::awaitingAcceptance));
    // Waits for the first sheet; the check after settle() then catches a second one that comes
    // late.
    ASSERT_TRUE(spinUntil([&] { return live.sheets == 1; }));
    std::cout << "[ path     ] " << (went_failed ? "failed, retried" : "retrying, resumed") << "; detail subscriptions "
              << live.state->subscriptions() << "; peak " << live.state->peakBytesPerSecond() / 1048576 << " MiB/s" << std::endl;
    if (went_failed) {
        EXPECT_GE(live.state->subscriptions(), 2);  // a fresh stream after the old one closed
    }
    settle(50);
    EXPECT_EQ(live.sheets, 1);
    // The full size under the original name: the interrupted parts ended up in one file and not in
    // a renamed second copy.
    EXPECT_EQ(QFileInfo(peer.downloads() + "/big.bin").size(), size);
    EXPECT_TRUE(qmlWarnings().isEmpty()) << qmlWarnings().join('\n').toStdString();
}

// A send cancelled from the bar while its one file moves: the engine's last detail record still
// counts the file active, the page counts nothing active or waiting any more.
TEST(DetailsEnginePair, CancelledSendCountsNothingActive) {
    IN_NAMESPACE();
    collectQmlWarnings();
    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    Peer peer(work.filePath("peer"));
    peer.start();
    Live live(work.filePath("live"));
    live.start();
    live.meet(peer);
    ASSERT_TRUE(throttleLoopback());
    const qint64 size = qint64(256) << 20;
    const QString source = work.filePath("big.bin");
    ASSERT_TRUE(sparseFile(source, size));
    const auto sent = live.sendFile(peer, source, "big.bin", size);
    ASSERT_TRUE(sent.has_value()) << live.controller->message().toStdString();
    const QString id = sent->transferId;
    live.openPage(id);
    // Waits until a detail record counts the file as active, which is the state the cancel has to
    // interrupt.
    ASSERT_TRUE(spinUntil(
        [&] { return live.state->hasDetail() && live.state->detailValue().activeItems == 1; }, 120000));
    ASSERT_NE(live.status(), TransferTaskStatus::completed) << "finished before it could be cancelled";

    QQuickItem* cancel = nullptr;
    ASSERT_TRUE(spinUntil([&] { return (cancel = live.window->findVisible("details-cancel-" + id)) && cancel->isEnabled(); }));
    live.window->click(cancel);
    QQuickItem* confirm = nullptr;
    // The bar's button only opens a confirmation; the transfer goes on until that is confirmed
    // too.
    ASSERT_TRUE(spinUntil([&] { return (confirm = live.window->findVisible("confirm-cancel-" + id)) != nullptr; }));
    live.window->click(confirm);
    ASSERT_TRUE(spinUntil([&] { return live.status() == TransferTaskStatus::cancelled; }, 60000))
        << int(live.status().value_or(TransferTaskStatus::awaitingAcceptance));
    // Once the stream has closed no further record can change the counts, so the checks below look
    // at the final state.
    ASSERT_TRUE(spinUntil([&] { return live.state->detailClosed(); }, 60000));
    settle(20);

    const auto& l = live.texts.l10n();
    const auto detail = live.state->detailValue();
    std::cout << "[ record   ] " << detail.completedItems << " done, " << detail.activeItems << " active, "
              << detail.waitingItems << " waiting; shown: " << live.state->queue().summary.toStdString() << std::endl;
    EXPECT_EQ(live.state->queue().summary, app::qstr(l.transferDetailsQueueFailedSummary(0, 1)));
    // Fatal, unlike the checks around it, because front() on an empty list would be undefined.
    ASSERT_EQ(live.state->queueModel()->count(), 1);
    const QueueRow& row = live.state->queueModel()->rows().front();
    EXPECT_TRUE(row.rateText.isEmpty());
    EXPECT_NE(row.pill, app::qstr(l.transferDetailsItemWaiting()));
    EXPECT_TRUE(qmlWarnings().isEmpty()) << qmlWarnings().join('\n').toStdString();
}

// A small tmpfs at `path`, seen only in this test's mount namespace.
bool mount_small_disk(const QString& path, const QString& size) {
    QDir().mkpath(path);
    return QProcess::execute("mount", {"-t", "tmpfs", "-o", "size=" + size, "tmpfs", path}) == 0;
}

TEST(DetailsEnginePair, FailedSendRetriedTakesAFreshStreamAndShowsOneSheet) {
    IN_NAMESPACE();
    collectQmlWarnings();
    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    // The peer's disk is too small for the offer: it refuses, and the send fails.
    const QString disk = work.filePath("peer/downloads");
    // With 1 GiB to be kept free, 256 MiB of disk cannot take even the 16 MiB file. The mount
    // comes before the peer starts, so the peer sees the small disk from the beginning.
    ASSERT_TRUE(mount_small_disk(disk, "256m"));  // the receiver keeps 1 GiB free
    // Runs on an early return from a failed assertion too. It is declared after `work` and before
    // `peer` and `live`, so both engines are gone before the unmount, and the mount is gone before
    // the temporary directory is removed. -l detaches it even if something still holds a file
    // open.
    struct Unmount {
        QString path;
        ~Unmount() { QProcess::execute("umount", {"-l", path}); }
    } unmount{disk};
    Peer peer(work.filePath("peer"));
    peer.start();
    Live live(work.filePath("live"));
    live.start();
    live.meet(peer);

    const qint64 size = qint64(16) << 20;
    const QString source = work.filePath("clip.mov");
    {
        // The block around this closes the file, and so writes out its buffer, before the send
        // reads it.
        QFile file(source);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        QByteArray block(1 << 20, '\0');
        for (int i = 0; i < 16; ++i) {
            // Each of the 16 blocks of 1 MiB gets its own byte value, from 1 in steps of 13, so
            // the blocks differ from each other. Together they make the 16 << 20 bytes announced
            // as the size.
            block.fill(char(i * 13 + 1));
            file.write(block);
        }
    }
    const auto sent = live.sendFile(peer, source, "clip.mov", size);
    ASSERT_TRUE(sent.has_value()) << live.controller->message().toStdString();
    const QString id = sent->transferId;
    live.openPage(id);

    ASSERT_TRUE(spinUntil([&] { return live.status() == TransferTaskStatus::failed; }, 120000))
        << int(live.status().value_or(TransferTaskStatus::awaitingAcceptance));
    std::cout << "[ failure  ] " << live.state->task()->errorCode.value_or("none").toStdString() << std::endl;
    // The first stream has to be closed before Retry, so that the second subscription below is
    // plainly a new one.
    ASSERT_TRUE(spinUntil([&] { return live.state->detailClosed(); }, 60000));
    EXPECT_NE(live.window->findVisible("details-failure-card"), nullptr);
    EXPECT_EQ(live.state->subscriptions(), 1);
    EXPECT_EQ(live.sheets, 0);

    // Room again; Retry on the failure card's bar sends it anew on a fresh detail stream.
    ASSERT_EQ(QProcess::execute("mount", {"-o", "remount,size=2g", disk}), 0);
    QQuickItem* retry = nullptr;
    ASSERT_TRUE(spinUntil([&] { return (retry = live.window->findVisible("details-retry-" + id)) && retry->isEnabled(); }));
    live.window->click(retry);
    ASSERT_TRUE(spinUntil([&] { return live.state->subscriptions() == 2; }, 60000)) << live.controller->message().toStdString();
    // The new stream must be open after the retry. A closed one is accepted only if the small file
    // has already gone through.
    EXPECT_FALSE(live.state->detailClosed() && live.status() != TransferTaskStatus::completed);
    ASSERT_TRUE(spinUntil([&] { return live.status() == TransferTaskStatus::completed; }, 180000))
        << int(live.status().value_or(TransferTaskStatus::awaitingAcceptance)) << " "
        << live.state->task()->errorCode.value_or("none").toStdString();
    ASSERT_TRUE(spinUntil([&] { return live.sheets == 1; }));
    settle(50);
    EXPECT_EQ(live.sheets, 1);
    EXPECT_EQ(QFileInfo(peer.downloads() + "/clip.mov").size(), size);
    peer.stop();
    EXPECT_TRUE(qmlWarnings().isEmpty()) << qmlWarnings().join('\n').toStdString();
}

}  // namespace
}  // namespace pelvane::ui::details

// The Settings tab in a real X session (a private Xvfb): Copy all of the live diagnostics
// read back by another X client, and the help page opened in the app against a loopback
// HTTPS service with the UI's language.

#include "session.hpp"
#include "window_fixture.hpp"

#include "../../../core/updates/tests/test_support.hpp"

#include <pelvane/ui/settings/settings_backend.hpp>
#include <pelvane/ui/settings/settings_feature.hpp>

#include <QDesktopServices>
#include <QGuiApplication>
#include <QProcess>
#include <QQuickItem>
#include <QTest>

#include <cstdlib>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

namespace pelvane::ui::settings::testing {

namespace {

// Owns the Xvfb child process. problem is empty exactly when DISPLAY has been set, so it starts
// with a text and start() clears it as its last step.
struct Display {
    pid_t pid = 0;
    std::string problem = "not started";

    void start() {
        int fds[2];
        // O_CLOEXEC closes the pipe's own descriptors when Xvfb is executed; the copy made by dup2
        // onto 3 does not inherit the flag and stays open for it.
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            problem = "no pipe";
            return;
        }
        const pid_t parent = ::getpid();
        pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            // The parent may have died before prctl took effect, and then no signal would ever
            // come. A changed parent id shows that case.
            if (::getppid() != parent) ::_exit(1);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::dup2(fds[1], 3);
            ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        if (pid < 0) {
            // Back to 0 after fork's -1, so that the destructor and startDisplay see no child.
            pid = 0;
            ::close(fds[0]);
            problem = "no process for Xvfb";
            return;
        }
        // Xvfb writes its display number and a newline, so "99" becomes ":99". The read blocks
        // until then. If Xvfb cannot run, the child's exit closes the last write end, read returns
        // 0 and number stays empty; this needs the parent's own write end closed first.
        std::string number;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
        ::close(fds[0]);
        if (number.empty()) {
            problem = "Xvfb is not installed or did not start";
            return;
        }
        ::setenv("DISPLAY", (":" + number).c_str(), 1);
        problem.clear();
    }
    // Waits after the signal, so the server has ended before the program does.
    ~Display() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// Built on first use and destroyed at normal program exit, which is when the server is stopped.
Display& display() {
    static Display instance;
    return instance;
}

}  // namespace

bool sessionMode() { return qgetenv("PELVANE_SETTINGS_SESSION") == "1"; }
void startDisplay() {
    // A child that was forked keeps its pid even if Xvfb failed, so a later call does not try
    // again.
    if (display().pid == 0) display().start();
}
const std::string& displayProblem() { return display().problem; }

}  // namespace pelvane::ui::settings::testing

namespace pelvane::app::testing {
namespace {

using pelvane::ui::updates::testing::FakeService;
using pelvane::ui::updates::testing::underCi;

class SettingsSession : public WindowTest {
protected:
    // One service for all tests of the process, to match the address that is read once.
    static FakeService& service() {
        static FakeService instance;
        return instance;
    }
    // FAIL and GTEST_SKIP both return from here, so the window is not set up and the test body
    // does not run. Under CI a missing display is a failure, elsewhere a skip.
    void SetUp() override {
        const std::string& problem = ui::settings::testing::displayProblem();
        if (!problem.empty()) {
            if (underCi()) FAIL() << problem;
            GTEST_SKIP() << problem;
        }
        REQUIRE_SERVICE(service());
        // Read once per process: the fake service is the vendor's service.
        qputenv("PELVANE_SERVICE_URL", service().base().toUtf8());
        qputenv("PELVANE_SERVICE_CA_FILE", service().caFile().toUtf8());
        // Comes last, so the environment is in place before the window fixture starts.
        WindowTest::SetUp();
    }
    void openSettings() {
        startWindow();
        backend = ui::settings::attach(*app, *view, *messenger);
        ASSERT_NE(backend, nullptr);
    }
    // Runs the event loop while waiting and gives false on timeout.
    static bool until(const std::function<bool()>& done, int ms = 60000) { return QTest::qWaitFor(done, ms); }
    bool popupOpen(const QString& name) {
        return until([&] { return findPopup(name) != nullptr; });
    }
    // The clipboard as another X client reads it; the event loop runs meanwhile, since this
    // process serves the selection.
    std::optional<QString> readClipboardWithXclip() {
        QProcess xclip;
        xclip.start(QStringLiteral("xclip"), {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard")});
        if (!xclip.waitForStarted(30000)) return std::nullopt;
        // Waiting with waitForFinished here would stop the event loop, and xclip would wait for a
        // selection this process never delivers.
        if (!until([&] { return xclip.state() == QProcess::NotRunning; })) {
            xclip.kill();
            xclip.waitForFinished();
            return std::nullopt;
        }
        // No value means that reading failed; an empty clipboard read successfully is an empty
        // string.
        if (xclip.exitStatus() != QProcess::NormalExit || xclip.exitCode() != 0) return std::nullopt;
        return QString::fromUtf8(xclip.readAllStandardOutput());
    }

    // Null until openSettings has attached the feature.
    ui::settings::SettingsBackend* backend = nullptr;
};

TEST_F(SettingsSession, CopyAllOfTheLiveDiagnosticsIsWhatAnotherClientReads) {
    for (int i = 0; i < 1024; ++i) engine.snapshot.logLines << QStringLiteral("ROUTE event=%1 peer=x").arg(i);
    openSettings();
    // Taken before the dialog opens, with events 0 to 1023: this is the text the clipboard must
    // hold at the end.
    const QString shown = engine.snapshot.logLines.join(u'\n');
    emit shell->diagnosticsRequested();
    ASSERT_TRUE(popupOpen("diagnostics-dialog"));
    QQuickItem* list = findVisible("diagnostics-list");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->property("count").toInt(), 1024);
    // The log moves on while the dialog is open: the list follows it, Copy all does not.
    engine.snapshot.logLines.removeFirst();
    // One line left and one came, so the log now runs from event 1 to 1024 and differs from shown
    // at both ends.
    engine.snapshot.logLines << QStringLiteral("ROUTE event=1024 peer=x");
    engine.push();
    // Waits until the list has reached its end before Copy all is clicked.
    ASSERT_TRUE(until([&] { return list->property("atYEnd").toBool(); }));
    QQuickItem* copy = findVisible("copy-diagnostics");
    ASSERT_NE(copy, nullptr);
    click(copy);
    const std::optional<QString> read = readClipboardWithXclip();
    ASSERT_TRUE(read.has_value()) << "xclip could not read the clipboard";
    EXPECT_EQ(*read, shown);
    // 1024 lines joined give 1023 breaks, with none after the last line.
    EXPECT_EQ(read->count(u'\n'), 1023);
}

TEST_F(SettingsSession, TheHelpPageOpensInTheAppWithTheLanguage) {
    // The service is shared, so requests from an earlier test must go first.
    service().clearRequests();
    openSettings();
    backend->chooseLanguage(12);  // de
    ASSERT_TRUE(until([&] { return backend->helpUrl().query().contains(QStringLiteral("lang=de")); }));
    shell->setCurrentTab(AppShell::settings);
    ASSERT_TRUE(until([&] { return findVisible("settings-help") != nullptr; }));
    // The row by keyboard: focus it and press Return.
    QQuickItem* help = findVisible("settings-help");
    help->forceActiveFocus(Qt::TabFocusReason);
    key(Qt::Key_Return);
    ASSERT_TRUE(until([&] { return findVisible("settings-web-page") != nullptr; }));
    QQuickItem* page = findVisible("settings-web-page");
    // Both conditions are needed: loading can also be false before the page has begun to load.
    ASSERT_TRUE(until([&] { return !service().requests("/help/index.php").empty() && !page->property("loading").toBool(); }));
    EXPECT_FALSE(page->property("failed").toBool());
    const auto requests = service().requests("/help/index.php");
    EXPECT_EQ(requests.back()["query"], "lang=de");
    EXPECT_EQ(page->property("title").toString(), QStringLiteral("Benutzerhandbuch"));
}

}  // namespace
}  // namespace pelvane::app::testing

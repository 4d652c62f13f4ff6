// The window's speed, each figure against the plain operation in the same run:
//   frames    the cost of a frame with 50 transfers updated 8 times a second, against the idle
//             window redrawn at the same pace;
//   latency   a pushed snapshot to the frame that shows it, against an update() of a plain
//             QQuickWindow to its frame;
//   start     process start to the first frame of the window, against an empty QQuickWindow
//             program (each in its own process, medians of several);
//   text      opening a received text of 256 KiB and 1 MiB in one line and 1 MiB of lines (or
//             only CASE: 256k-line, 1m-line, 1m-lines, and short, the same dialog's own cost): the largest gap between two frames (the
//             window redrawn all along) and between two turns of its event loop, from the open
//             to 2 s after the text shows; prints the monotonic clock at both ends for a prober
//             of the accessibility bus (bench/text_dialog_freeze.sh).
// Runs where it is started: under Xvfb (DISPLAY) with the OpenGL scene graph, else offscreen
// with the software one. usage: pelvane-bench-window [frames|latency|start|text [CASE]] [--rounds N]

#include "fake_engine.hpp"

#include <pelvane/app/app_shell.hpp>
#include <pelvane/app/pelvane_app.hpp>
#include <pelvane/channels/messenger.hpp>
#include <pelvane/ui/shell/app_shell_controller.hpp>
#include <pelvane/ui/testing/test_host.hpp>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QProcess>
#include <QQuickItem>
#include <QQuickView>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

Q_IMPORT_QML_PLUGIN(Pelvane_AppPlugin)

namespace {

using namespace pelvane;
using pelvane::app::testing::FakeEngine;
using namespace pelvane::ui::models;

QElapsedTimer g_clock;  // started first thing in main

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void spin(int ms) {
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

bool spin_until(const std::function<bool()>& done, int ms = 30000) {
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// The window over a fake engine, shown.
struct Window {
    QTemporaryDir dir;
    channels::Messenger messenger;
    std::unique_ptr<ui::testing::TestHost> host;
    FakeEngine engine;
    QQuickView view;
    std::unique_ptr<app::PelvaneApp> root;

    Window() {
        qputenv("PELVANE_SUPPORT_DIR", dir.filePath("support").toLocal8Bit());
        qputenv("PELVANE_DOWNLOADS_DIR", dir.filePath("downloads").toLocal8Bit());
        host = std::make_unique<ui::testing::TestHost>(messenger, ui::testing::TestHost::Options{});
    }
    void start() {
        view.resize(1100, 760);
        root = std::make_unique<app::PelvaneApp>(view, messenger, &engine, nullptr);
        root->load();
        view.show();
        spin_until([&] { return root->shell().controller()->hasSnapshot(); });
    }
    ~Window() {
        view.close();
        view.setSource(QUrl());  // the views go before the objects they read
        root.reset();
    }
};

// Time spent producing frames: from the start of synchronisation to the swap.
struct FrameMeter {
    std::vector<double> ms;
    QElapsedTimer frame;
    explicit FrameMeter(QQuickWindow& w) {
        QObject::connect(&w, &QQuickWindow::beforeSynchronizing, &w, [this] { frame.start(); }, Qt::DirectConnection);
        QObject::connect(&w, &QQuickWindow::frameSwapped, &w, [this] {
            if (frame.isValid()) ms.push_back(frame.nsecsElapsed() / 1e6);
        }, Qt::DirectConnection);
    }
};

int run_frames(int seconds) {
    Window w;
    for (int i = 0; i < 50; ++i) {
        TransferTask t;
        t.transferId = QStringLiteral("outgoing-%1").arg(i);
        t.path = QStringLiteral("file-%1.bin").arg(i);
        t.peerName = "Bench";
        t.itemCount = 1;
        t.direction = i % 2 ? TransferDirection::send : TransferDirection::receive;
        t.status = TransferTaskStatus::transferring;
        t.totalBytes = 1'000'000'000;
        w.engine.snapshot.transfers.push_back(t);
    }
    w.start();
    auto& shell = w.root->shell();
    shell.setCurrentTab(app::AppShell::send);
    spin(500);

    // Idle: the same pace of redraws without a change.
    FrameMeter idle(w.view);
    QTimer pace;
    pace.setInterval(125);
    QObject::connect(&pace, &QTimer::timeout, &w.view, [&] { w.view.update(); });
    pace.start();
    spin(seconds * 1000);
    pace.stop();
    const auto idle_ms = idle.ms;
    QObject::disconnect(&w.view, nullptr, nullptr, nullptr);

    FrameMeter busy(w.view);
    qint64 step = 0;
    QObject::connect(&pace, &QTimer::timeout, &w.view, [&] {
        ++step;
        for (auto& t : w.engine.snapshot.transfers) {
            t.transferredBytes = std::min<qint64>(t.totalBytes, step * 4'000'000);
            t.bytesPerSecond = 32'000'000 + step;
        }
        w.engine.push();
    });
    pace.start();
    spin(seconds * 1000);
    pace.stop();
    const double idle_median = median(idle_ms), busy_median = median(busy.ms);
    std::printf("frames: %zu idle frames, median %.2f ms; %zu frames with 50 transfers at 8 updates/s, median %.2f ms; ratio %.2f\n",
                idle_ms.size(), idle_median, busy.ms.size(), busy_median, idle_median > 0 ? busy_median / idle_median : 0);
    return 0;
}

int run_latency(int rounds) {
    Window w;
    TransferTask t;
    t.transferId = "outgoing-1";
    t.path = "file.bin";
    t.peerName = "Bench";
    t.itemCount = 1;
    t.direction = TransferDirection::send;
    t.status = TransferTaskStatus::transferring;
    t.totalBytes = 1'000'000;
    w.engine.snapshot.transfers = {t};
    w.start();
    spin(500);

    std::vector<double> app_ms, plain_ms;
    QElapsedTimer timer;
    bool waiting = false;
    QObject::connect(&w.view, &QQuickWindow::frameSwapped, &w.view, [&] {
        if (waiting) {
            app_ms.push_back(timer.nsecsElapsed() / 1e6);
            waiting = false;
        }
    }, Qt::DirectConnection);
    for (int i = 0; i < rounds; ++i) {
        w.engine.snapshot.transfers[0].transferredBytes = (i + 1) * 1000;
        timer.start();
        waiting = true;
        w.engine.push();
        spin_until([&] { return !waiting; }, 5000);
        spin(20);
    }

    QQuickWindow plain;
    plain.resize(1100, 760);
    plain.show();
    spin(300);
    QObject::connect(&plain, &QQuickWindow::frameSwapped, &plain, [&] {
        if (waiting) {
            plain_ms.push_back(timer.nsecsElapsed() / 1e6);
            waiting = false;
        }
    }, Qt::DirectConnection);
    for (int i = 0; i < rounds; ++i) {
        timer.start();
        waiting = true;
        plain.update();
        spin_until([&] { return !waiting; }, 5000);
        spin(20);
    }
    const double a = median(app_ms), p = median(plain_ms);
    std::printf("latency: snapshot push to its frame, median %.2f ms over %zu; plain update() to frame, median %.2f ms; ratio %.2f\n",
                a, app_ms.size(), p, p > 0 ? a / p : 0);
    return 0;
}

// One process: start to first frame, printed in milliseconds.
int run_first_frame(bool empty) {
    std::unique_ptr<Window> w;
    std::unique_ptr<QQuickWindow> plain;
    QQuickWindow* window = nullptr;
    if (empty) {
        plain = std::make_unique<QQuickWindow>();
        plain->resize(1100, 760);
        window = plain.get();
    } else {
        w = std::make_unique<Window>();
        window = &w->view;
    }
    bool done = false;
    QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] {
        if (done) return;
        done = true;
        std::printf("%.2f\n", g_clock.nsecsElapsed() / 1e6);
        std::fflush(stdout);
    }, Qt::DirectConnection);
    if (empty) plain->show();
    else w->start();
    spin_until([&] { return done; });
    return 0;
}

int run_start(int rounds, const QString& self) {
    std::vector<double> app_ms, plain_ms;
    for (int i = 0; i < rounds; ++i) {
        for (bool empty : {true, false}) {
            QProcess p;
            p.start(self, {empty ? QStringLiteral("first-frame-empty") : QStringLiteral("first-frame-app")});
            p.waitForFinished(60000);
            bool ok = false;
            const double ms = QString::fromUtf8(p.readAllStandardOutput()).trimmed().split(u'\n').last().toDouble(&ok);
            if (ok) (empty ? plain_ms : app_ms).push_back(ms);
        }
    }
    const double a = median(app_ms), p = median(plain_ms);
    std::printf("start: first frame of the window, median %.1f ms over %zu; empty QQuickWindow, median %.1f ms; ratio %.2f\n",
                a, app_ms.size(), p, p > 0 ? a / p : 0);
    return 0;
}

}  // namespace

double monotonic_s() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

int run_text(const QString& only) {
    // One line without a blank (an encoded blob, a long link): nowhere to wrap but anywhere.
    QString line;
    while (line.size() < (1 << 20)) line += QStringLiteral("QmFzZTY0IGVuY29kZWQgYmxvYiB3aXRob3V0IGJsYW5rcw");
    QString lines;
    for (int i = 0; lines.size() < (1 << 20); ++i) lines += QString(79, QChar(u'a' + i % 26)) + u'\n';
    const struct {
        const char* name;
        QString text;
    } cases[] = {{"256k-line", line.left(1 << 18)}, {"1m-line", line.left(1 << 20)}, {"1m-lines", lines.left(1 << 20)},
                 {"short", QStringLiteral("the received words")}};
    Window w;
    for (int i = 0; i < 4; ++i) {
        TransferTask t;
        t.transferId = QStringLiteral("incoming-%1").arg(i);
        t.isText = true;
        t.direction = TransferDirection::receive;
        t.status = TransferTaskStatus::completed;
        t.totalBytes = cases[i].text.toUtf8().size();
        w.engine.snapshot.transfers.push_back(t);
    }
    w.start();
    spin(1000);
    for (int i = 0; i < 4; ++i) {
        if (!only.isEmpty() && only != QLatin1String(cases[i].name)) continue;
        QFile file(w.dir.filePath(cases[i].name));
        if (!file.open(QIODevice::WriteOnly)) return 1;
        file.write(cases[i].text.toUtf8());
        file.close();
        w.engine.textPath = file.fileName();
        // Redrawn all along; a 5 ms timer counts the turns of the event loop.
        QElapsedTimer clock;
        clock.start();
        double last_frame = 0, frame_gap = 0, last_turn = 0, turn_gap = 0;
        QObject::connect(&w.view, &QQuickWindow::frameSwapped, &w.view, [&] {
            const double now = clock.nsecsElapsed() / 1e6;
            frame_gap = std::max(frame_gap, now - last_frame);
            last_frame = now;
            w.view.update();
        });
        QTimer turns;
        turns.setInterval(5);
        QObject::connect(&turns, &QTimer::timeout, &w.view, [&] {
            const double now = clock.nsecsElapsed() / 1e6;
            turn_gap = std::max(turn_gap, now - last_turn);
            last_turn = now;
        });
        turns.start();
        w.view.update();
        spin(500);
        frame_gap = turn_gap = 0;
        std::printf("text: %s opening at %.3f\n", cases[i].name, monotonic_s());
        std::fflush(stdout);
        const QString id = w.engine.snapshot.transfers[i].transferId;
        w.root->shell().showTextContent(id);
        QQuickItem* content = nullptr;
        const bool shown = spin_until([&] {
            content = w.view.contentItem()->findChild<QQuickItem*>(QStringLiteral("received-text-content"));
            return content && content->isVisible() && content->height() > 0;
        }, 600'000);
        const double shown_ms = clock.nsecsElapsed() / 1e6 - 500;
        spin(2000);
        std::printf("text: %s done at %.3f\n", cases[i].name, monotonic_s());
        std::printf("text: %s: %s after %.0f ms; largest gap between frames %.1f ms, between event-loop turns %.1f ms\n",
                    cases[i].name, shown ? "shown" : "NOT shown", shown_ms, frame_gap, turn_gap);
        std::fflush(stdout);
        turns.stop();
        QObject::disconnect(&w.view, &QQuickWindow::frameSwapped, nullptr, nullptr);
        // Closed again before the next one.
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_Escape, Qt::NoModifier);
        QCoreApplication::sendEvent(&w.view, &press);
        QCoreApplication::sendEvent(&w.view, &release);
        spin(500);
    }
    return 0;
}

int main(int argc, char** argv) {
    g_clock.start();
    if (qgetenv("DISPLAY").isEmpty() && qgetenv("QT_QPA_PLATFORM").isEmpty()) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        qputenv("QT_QUICK_BACKEND", "software");
    }
    QGuiApplication application(argc, argv);
    const QStringList args = application.arguments();
    const QString mode = args.size() > 1 ? args[1] : QString();
    int rounds = 0;
    if (const auto at = args.indexOf(QStringLiteral("--rounds")); at > 0 && at + 1 < args.size()) rounds = args[at + 1].toInt();
    if (mode == "first-frame-empty") return run_first_frame(true);
    if (mode == "first-frame-app") return run_first_frame(false);
    std::printf("platform: %s\n", qPrintable(QGuiApplication::platformName()));
    if (mode.isEmpty() || mode == "frames") run_frames(rounds > 0 ? rounds : 5);
    if (mode.isEmpty() || mode == "latency") run_latency(rounds > 0 ? rounds : 50);
    if (mode.isEmpty() || mode == "start") run_start(rounds > 0 ? rounds : 7, application.applicationFilePath());
    if (mode == "text") return run_text(args.size() > 2 && !args[2].startsWith(u'-') ? args[2] : QString());
    return 0;
}

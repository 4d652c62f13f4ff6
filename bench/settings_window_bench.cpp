// The live diagnostics dialog's cost: the window's frame time while the log grows 20 lines a
// second (1,024 lines kept, as the engine bounds it) with the dialog open, against the same
// window and pace with the dialog closed. Runs where it is started: under Xvfb (DISPLAY) with
// the OpenGL scene graph, else offscreen with the software one.
// usage: pelvane-bench-settings-window [--seconds N]

#include "fake_engine.hpp"

#include <pelvane/app/app_shell.hpp>
#include <pelvane/app/pelvane_app.hpp>
#include <pelvane/channels/messenger.hpp>
#include <pelvane/ui/settings/settings_feature.hpp>
#include <pelvane/ui/shell/app_shell_controller.hpp>
#include <pelvane/ui/testing/test_host.hpp>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQuickView>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

Q_IMPORT_QML_PLUGIN(Pelvane_AppPlugin)

namespace {

using namespace pelvane;
using pelvane::app::testing::FakeEngine;

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void spin(int ms) {
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Time spent producing frames: from the start of synchronisation to the swap.
struct FrameMeter {
    std::vector<double> ms;
    QElapsedTimer frame;
    QMetaObject::Connection a, b;
    explicit FrameMeter(QQuickWindow& w) {
        a = QObject::connect(&w, &QQuickWindow::beforeSynchronizing, &w, [this] { frame.start(); }, Qt::DirectConnection);
        b = QObject::connect(&w, &QQuickWindow::frameSwapped, &w, [this] {
            if (frame.isValid()) ms.push_back(frame.nsecsElapsed() / 1e6);
        }, Qt::DirectConnection);
    }
    ~FrameMeter() {
        QObject::disconnect(a);
        QObject::disconnect(b);
    }
};

}  // namespace

int main(int argc, char** argv) {
    int seconds = 10;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(1, std::atoi(argv[i + 1]));
    if (qgetenv("DISPLAY").isEmpty()) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        qputenv("QT_QUICK_BACKEND", "software");
    }
    QGuiApplication application(argc, argv);

    QTemporaryDir dir;
    qputenv("PELVANE_SUPPORT_DIR", dir.filePath("support").toLocal8Bit());
    qputenv("PELVANE_DOWNLOADS_DIR", dir.filePath("downloads").toLocal8Bit());
    qputenv("PELVANE_CACHE_DIR", dir.filePath("cache").toLocal8Bit());
    channels::Messenger messenger;
    ui::testing::TestHost host(messenger, ui::testing::TestHost::Options{});
    FakeEngine engine;
    int next = 0;
    for (; next < 1024; ++next) engine.snapshot.logLines << QStringLiteral("ROUTE event=%1 peer=bench state=ready").arg(next);
    QQuickView view;
    view.resize(1100, 760);
    auto root = std::make_unique<app::PelvaneApp>(view, messenger, &engine, nullptr);
    root->load();
    ui::settings::attach(*root, view, messenger);
    view.show();
    QDeadlineTimer ready(30000);
    while (!root->shell().controller()->hasSnapshot() && !ready.hasExpired()) spin(10);
    root->shell().setCurrentTab(app::AppShell::settings);
    spin(1000);

    // 20 lines a second, each with a redraw asked for, in both phases.
    QTimer pace;
    pace.setInterval(50);
    QObject::connect(&pace, &QTimer::timeout, &view, [&] {
        engine.snapshot.logLines.removeFirst();
        engine.snapshot.logLines << QStringLiteral("ROUTE event=%1 peer=bench state=ready").arg(next++);
        engine.push();
        view.update();
    });

    std::vector<double> closed, open;
    {
        FrameMeter meter(view);
        pace.start();
        spin(seconds * 1000);
        pace.stop();
        closed = meter.ms;
    }
    emit root->shell().diagnosticsRequested();
    spin(1000);
    // With the dialog open and the log still: how many frames come without any change.
    std::size_t stillFrames = 0;
    {
        FrameMeter meter(view);
        spin(seconds * 1000);
        stillFrames = meter.ms.size();
    }
    {
        FrameMeter meter(view);
        pace.start();
        spin(seconds * 1000);
        pace.stop();
        open = meter.ms;
    }
    const double c = median(closed), o = median(open);
    double closedTotal = 0, openTotal = 0;
    for (double ms : closed) closedTotal += ms;
    for (double ms : open) openTotal += ms;
    std::printf("%s: dialog closed %zu frames, median %.2f ms; dialog open %zu frames, median %.2f ms; ratio %.2f\n",
                qPrintable(QGuiApplication::platformName()), closed.size(), c, open.size(), o, c > 0 ? o / c : 0);
    // More frames come with the dialog open while its list scrolls to each new line.
    std::printf("frames with the dialog open and the log still: %.1f a second\n", double(stillFrames) / seconds);
    std::printf("frame time per second of log growth: closed %.1f ms, open %.1f ms; ratio %.2f\n",
                closedTotal / seconds, openTotal / seconds, closedTotal > 0 ? openTotal / closedTotal : 0);
    view.close();
    view.setSource(QUrl());
    root.reset();
    return 0;
}

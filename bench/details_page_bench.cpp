// The transfer details page in an offscreen window (software scene graph), over the shell
// controller fed with engine records:
//  - QueueFrame: the time from a new detail record to the drawn frame, with 100 queue rows of
//    200-character names whose progress all changes (the engine publishes at most 4 records a
//    second), names cut in their middle (1) against the same rows cut at their end (0);
//  - OtherTransfers: frames drawn and repaints of the ring and the sparkline while 50 other
//    transfers change 8 times a second (target: none).
//   build/bin/pelvane-bench-details --benchmark_min_time=2

#include "details_fixture.hpp"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>

#include <benchmark/benchmark.h>

Q_IMPORT_QML_PLUGIN(Pelvane_AppPlugin)
Q_IMPORT_QML_PLUGIN(Pelvane_TransferDetailsPlugin)

namespace {

using namespace pelvane::ui::details;
using namespace pelvane::ui::details::testing;
using WS = records::TransferTaskStatus;
using WI = records::TransferDetailItemStatus;

void application() {
    static int argc = 1;
    static char name[] = "pelvane-bench-details";
    static char* argv[] = {name, nullptr};
    if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qgetenv("QT_QUICK_BACKEND").isEmpty()) qputenv("QT_QUICK_BACKEND", "software");
    static QGuiApplication app(argc, argv);
}

// Waits for the next frame the window draws; answers false after `ms`.
bool next_frame(QQuickWindow* window, int ms = 5000) {
    bool drawn = false;
    auto connection = QObject::connect(window, &QQuickWindow::frameSwapped, [&] { drawn = true; });
    const bool ok = spinUntil([&] { return drawn; }, ms);
    QObject::disconnect(connection);
    return ok;
}

struct Page {
    Page(int others) {
        f.engine.task("t") = wireTask("t", WS::transferring, std::uint64_t(100) << 30, std::uint64_t(1) << 30, 50 << 20);
        f.engine.task("t").item_count = 100;
        for (int i = 0; i < others; ++i) {
            const std::string id = "other-" + std::to_string(i);
            f.engine.task(id) = wireTask(id, WS::transferring, 1 << 30, 0, 1 << 20);
        }
        f.start();
        shell = std::make_unique<ShellStub>(f.controller.get());
        window = std::make_unique<PageWindow>(texts, shell.get(), QSize(1100, 900));
        window->open("t");
    }
    Texts texts;
    ControllerFixture f;
    std::unique_ptr<ShellStub> shell;
    std::unique_ptr<PageWindow> window;
};

records::TransferDetailSnapshot hundred_rows(std::uint64_t step) {
    std::vector<records::TransferDetailItem> items;
    for (int i = 0; i < 100; ++i) {
        std::string name = "holiday-" + std::to_string(i) + "-";
        name += std::string(200 - name.size() - 4, char('a' + i % 26));
        name += ".mov";
        auto item = wireItem(name, WI::transferring, std::uint64_t(1) << 30, (step * 4096 + std::uint64_t(i)) % (1 << 30));
        item.bytes_per_second = 1 << 20;
        items.push_back(item);
    }
    auto d = wireDetail("t", std::move(items), 150);
    d.peak_bytes_per_second = 60 << 20;
    return d;
}

void BM_QueueFrame(benchmark::State& state) {
    application();
    Page page(0);
    page.window->page()->setProperty("middleElidedNames", state.range(0) == 1);
    std::uint64_t step = 0;
    page.f.engine.pushDetail(hundred_rows(step++));
    next_frame(page.window->window());
    settle(50);
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        page.f.engine.pushDetail(hundred_rows(step++));
        if (!next_frame(page.window->window())) {
            state.SkipWithError("no frame after a record");
            break;
        }
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
    }
    state.counters["rows"] = page.window->state()->queueModel()->count();
    state.counters["shown_rows"] = double(page.window->findAll("details-item-name").size());
}
BENCHMARK(BM_QueueFrame)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_OtherTransfers(benchmark::State& state) {
    application();
    Page page(50);
    page.f.engine.pushDetail(hundred_rows(0));
    settle(100);
    // Let the ring's and the bar's animations end.
    spinUntil([] { return false; }, 800);
    auto* ring = qobject_cast<ProgressRingPainter*>(page.window->findVisible("details-progress-ring"));
    auto* sparkline = qobject_cast<SpeedSparklinePainter*>(page.window->findVisible("details-sparkline"));
    int frames = 0;
    QObject::connect(page.window->window(), &QQuickWindow::frameSwapped, [&] { ++frames; });
    const int ring_before = ring ? ring->paintCount() : -1;
    const int line_before = sparkline ? sparkline->paintCount() : -1;
    int snapshots = 0;
    for (auto _ : state) {
        // Two seconds at 8 snapshots a second, each changing all 50 other transfers.
        QTimer tick;
        tick.setInterval(125);
        QObject::connect(&tick, &QTimer::timeout, [&] {
            for (int i = 0; i < 50; ++i) {
                auto& t = page.f.engine.task("other-" + std::to_string(i));
                t.transferred_bytes += 1 << 20;
                t.bytes_per_second += 1024;
            }
            page.f.engine.push();
            ++snapshots;
        });
        tick.start();
        spinUntil([&] { return snapshots >= 16; }, 10000);
        tick.stop();
        settle(20);
    }
    state.counters["snapshots"] = snapshots;
    state.counters["frames"] = frames;
    state.counters["ring_paints"] = ring ? ring->paintCount() - ring_before : -1;
    state.counters["sparkline_paints"] = sparkline ? sparkline->paintCount() - line_before : -1;
}
BENCHMARK(BM_OtherTransfers)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

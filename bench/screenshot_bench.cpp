// The screenshot overlay on a 5120 x 2880 display: a full redraw with 100 annotations
// (10 mosaics, 30 brushes of 4,096 points, shapes, arrows and texts) against drawing the bare
// image (the first frame, which renders the costly items into the view's cache, is reported
// apart), and the heap that 100 undo snapshots of long brushes take.
//
//   build/bin/pelvane-bench-screenshot

#include <pelvane/host/screenshot/annotation_toolbar.hpp>
#include <pelvane/host/screenshot/inline_text_editor.hpp>
#include <pelvane/host/screenshot/overlay_view.hpp>

#include <QApplication>
#include <QElapsedTimer>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <memory>

namespace {

using namespace pelvane::host::screenshot;

constexpr QSize displaySize{5120, 2880};

QImage displayImage() {
    QImage image(displaySize, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x)
            row[x] = qRgb((x * 7) % 256, (y * 3) % 256, ((x ^ y) >> 4) % 256);
    }
    return image;
}

class Driver {
public:
    explicit Driver(QImage image)
        : store(std::make_shared<MemoryStyleStorage>()),
          view(std::move(image), {}, false, OverlayCallbacks{}, displaySize, store) {
        press({10, 10});
        release({10, 10});  // a click selects the whole display
    }

    void send(QEvent::Type type, QPointF p, Qt::MouseButton button, Qt::MouseButtons buttons) {
        QMouseEvent event(type, p, p, button, buttons, {});
        QApplication::sendEvent(&view, &event);
    }
    void press(QPointF p) { send(QEvent::MouseButtonPress, p, Qt::LeftButton, Qt::LeftButton); }
    void dragTo(QPointF p) { send(QEvent::MouseMove, p, Qt::NoButton, Qt::LeftButton); }
    void release(QPointF p) { send(QEvent::MouseButtonRelease, p, Qt::LeftButton, Qt::NoButton); }
    void tool(AnnotationTool tool) {
        if (view.toolbarView()->selectedTool() != tool)
            view.toolbarView()->toolButton(tool)->onClick();
    }
    // A zig-zag stroke of `points` points, 2 points apart, starting at `origin`.
    void stroke(AnnotationTool kind, QPointF origin, int points) {
        tool(kind);
        press(origin);
        for (int i = 1; i < points; ++i)
            dragTo(origin + QPointF((i % 400) * 2.0 + (i / 400) * 0.5, (i / 400) * 6.0 + (i % 2) * 1.0));
        release(origin + QPointF(((points - 1) % 400) * 2.0, ((points - 1) / 400) * 6.0));
    }
    void shape(AnnotationTool kind, QPointF from, QPointF to) {
        tool(kind);
        press(from);
        dragTo((from + to) / 2);
        dragTo(to);
        release(to);
    }
    void text(QPointF at, const QString& content) {
        tool(AnnotationTool::text);
        press(at);
        release(at);
        view.activeTextEditor()->textView()->setPlainText(content);
        view.commitTextEditor();
    }

    AnnotationToolSettingsStore store;
    ScreenshotOverlayView view;
};

void addHundredItems(Driver& d) {
    for (int i = 0; i < 10; ++i) {
        d.store.setSize(18 + (i % 3) * 6, AnnotationTool::mosaic);  // three block sizes, as the cache holds
        d.stroke(AnnotationTool::mosaic, QPointF(100 + i * 480, 100), 400);
    }
    for (int i = 0; i < 30; ++i)
        d.stroke(AnnotationTool::brush, QPointF(40 + (i % 5) * 1000, 300 + (i / 5) * 300), 4096);
    for (int i = 0; i < 10; ++i)
        d.text(QPointF(80 + i * 500, 2000), QStringLiteral("Note %1: look here").arg(i));
    for (int i = 0; i < 15; ++i)
        d.shape(AnnotationTool::arrow, QPointF(60 + i * 330, 2100), QPointF(350 + i * 330, 2200));
    for (int i = 0; i < 15; ++i)
        d.shape(AnnotationTool::ellipse, QPointF(60 + i * 330, 2300), QPointF(360 + i * 330, 2450));
    for (int i = 0; i < 20; ++i)
        d.shape(AnnotationTool::rectangle, QPointF(60 + i * 250, 2550), QPointF(260 + i * 250, 2750));
}

void BM_BareImage(benchmark::State& state) {
    const QImage source = displayImage();
    QImage target(displaySize, QImage::Format_ARGB32_Premultiplied);
    target.fill(Qt::black);
    for (auto _ : state) {
        QPainter painter(&target);
        painter.drawImage(QRectF(0, 0, displaySize.width(), displaySize.height()), source);
        painter.end();
        benchmark::DoNotOptimize(target.constBits());
    }
}
BENCHMARK(BM_BareImage)->Unit(benchmark::kMillisecond);

void BM_RedrawWith100Items(benchmark::State& state) {
    Driver driver(displayImage());
    addHundredItems(driver);
    if (driver.view.history().items().size() != 100) {
        state.SkipWithError("the driver did not make 100 items");
        return;
    }
    QImage target(displaySize, QImage::Format_ARGB32_Premultiplied);
    target.fill(Qt::black);
    // The first frame renders the costly items into the view's cache; the others reuse it.
    QElapsedTimer first;
    first.start();
    {
        QPainter painter(&target);
        driver.view.paintOverlay(painter);
    }
    state.counters["first_frame_ms"] = first.nsecsElapsed() / 1e6;
    for (auto _ : state) {
        QPainter painter(&target);
        driver.view.paintOverlay(painter);
        painter.end();
        benchmark::DoNotOptimize(target.constBits());
    }
}
BENCHMARK(BM_RedrawWith100Items)->Unit(benchmark::kMillisecond);

// Heap bytes in use (RSS would not grow where freed memory of an earlier benchmark is reused).
double heapKiB() {
    const struct mallinfo2 info = mallinfo2();
    return double(info.uordblks + info.hblkhd) / 1024;
}

// 100 brushes of 4,096 points, each one an undo snapshot of every brush before it: shared
// point lists keep this near the points' own size (copies would take about 50 times it).
void BM_HundredUndoSnapshots(benchmark::State& state) {
    for (auto _ : state) {
        Driver driver(QImage(displaySize, QImage::Format_RGB32));
        const double before = heapKiB();
        for (int i = 0; i < 100; ++i)
            driver.stroke(AnnotationTool::brush, QPointF(40 + (i % 5) * 1000, 100 + (i / 5) * 130), 4096);
        const double after = heapKiB();
        const double pointsKiB = 100.0 * 4096 * sizeof(QPointF) / 1024;
        state.counters["undo_snapshots"] = double(driver.view.history().undoStack().size());
        state.counters["heap_growth_KiB"] = after - before;
        state.counters["points_KiB"] = pointsKiB;
        state.counters["growth_per_points"] = (after - before) / pointsKiB;
    }
}
BENCHMARK(BM_HundredUndoSnapshots)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// Screenshots on a private Xvfb of 5120 x 2880 (started here): the overlay's latency from the
// hotkey's trigger to the overlay on screen, at 1280 x 800 and 5120 x 2880, against a plain
// xcb_get_image of the same area; and confirm-to-reply at 5120 x 2880 against PNG encoding alone.
// The trigger's latency includes the fixed 150 ms pause before the grab; it is also shown without.
//
//   build/bin/pelvane-bench-screenshot-x11

#include <pelvane/channels/messenger.hpp>
#include <pelvane/host/screenshot/capture_provider.hpp>
#include <pelvane/host/screenshot/global_hotkey.hpp>
#include <pelvane/host/screenshot/overlay_session.hpp>
#include <pelvane/host/screenshot/overlay_view.hpp>
#include <pelvane/host/screenshot/screenshot_bridge.hpp>

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QWidget>
#include <QWindow>

#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace pelvane::host::screenshot;
namespace channels = pelvane::channels;

// The largest benchmark sizes and the backdrop use this size, so it has to agree with the
// "5120x2880x24" screen given to Xvfb. xcb_get_image fails for an area that reaches outside the
// root.
constexpr QSize rootSize{5120, 2880};

// Both the backdrop that gets captured and BM_PngEncodeAlone use this picture, so the two PNG
// figures come from like content. PNG time depends heavily on content, and a blank screen would
// compress far too easily.
QImage screenLike(QSize size) {
    // Flat panels, gradients and fine detail, as a desktop has.
    QImage image(size, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient g(0, 0, size.width(), size.height());
    g.setColorAt(0, QColor(30, 60, 110));
    g.setColorAt(1, QColor(190, 150, 90));
    p.fillRect(image.rect(), g);
    p.setPen(Qt::black);
    p.setFont(QFont(QStringLiteral("DejaVu Sans"), 11));
    for (int y = 0; y < size.height(); y += 600) {
        // At 5120 x 2880 the steps give 5 rows of 6 panels. The last column starts at x = 4500 and
        // the last row at y = 2400, so their panels run past the edge and the painter clips them.
        for (int x = 0; x < size.width(); x += 900) {
            p.fillRect(x + 40, y + 40, 800, 500, QColor(245, 245, 245));
            for (int line = 0; line < 24; ++line)
                p.drawText(x + 60, y + 70 + line * 19, QStringLiteral("Line %1 of a window's text, with some numbers %2").arg(line).arg(x * y + line));
        }
    }
    return image;
}

// A full-screen window that gives the root its picture.
class Backdrop : public QWidget {
public:
    // Bypassing the window manager leaves the geometry as set, so the picture covers the root from
    // its top left corner.
    explicit Backdrop(QImage image)
        : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint), image_(std::move(image)) {
        setGeometry(QRect(QPoint(0, 0), image_.size()));
    }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).drawImage(0, 0, image_); }

private:
    QImage image_;
};

// Members are destroyed in reverse order, so the bridge goes before the messenger whose host side
// it was given.
struct Fixture {
    channels::Messenger messenger;
    std::unique_ptr<NativeScreenshotBridge> bridge;
    X11ScreenCaptureProvider* provider = nullptr;

    Fixture() {
        auto capture = std::make_unique<X11ScreenCaptureProvider>();
        // The raw pointer is taken before the move, which empties capture. It is borrowed: the
        // provider's ownership passes on to the bridge, and the benchmarks use the pointer to set
        // the display under test.
        provider = capture.get();
        bridge = std::make_unique<NativeScreenshotBridge>(nullptr, messenger.host(), std::move(capture),
                                                          std::make_unique<X11GlobalHotkeyManager>());
    }

    // Runs the event loop on this thread until done() holds, since the overlay and the replies
    // need events handled to make progress. The condition is tested before the clock, so one that
    // already holds returns true without handling an event. With no events pending it polls again
    // at once instead of sleeping, which keeps the measured latencies fine-grained.
    template <class Predicate>
    static bool spinUntil(Predicate done, int timeoutMs = 20000) {
        QElapsedTimer timer;
        timer.start();
        while (!done()) {
            if (timer.elapsed() > timeoutMs)
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        }
        return true;
    }

    // The session, its panel and the native window may each still be absent while a capture
    // starts, so each is tested before use. Looking at panel 0 is enough because the benchmarks
    // set a single test display.
    bool overlayShown() const {
        ScreenshotOverlaySession* session = bridge->activeSession();
        ScreenshotOverlayPanel* panel = session ? session->panel(0) : nullptr;
        return panel && panel->windowHandle() && panel->windowHandle()->isExposed();
    }

    void closeOverlay() {
        if (bridge->activeSession())
            bridge->activeSession()->cancel();
        // Waits for the bridge to be idle, so that the next iteration's start does not meet a
        // capture still in progress.
        spinUntil([&] { return !bridge->isCapturing(); });
    }
};

// Made in main, inside the QApplication's life.
Fixture* g_fixture = nullptr;

Fixture& fixture() { return *g_fixture; }

void BM_PlainGetImage(benchmark::State& state) {
    const QSize size(int(state.range(0)), int(state.range(1)));
    // The null name makes xcb read DISPLAY, which startXvfb has set to the private server.
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    for (auto _ : state) {
        // The reply is awaited right after its request, so each iteration times a full round trip
        // with the pixels. At 4 bytes a pixel, 5120 x 2880 is 56.25 MiB.
        xcb_get_image_reply_t* reply = xcb_get_image_reply(
            c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, 0, std::uint16_t(size.width()),
                             std::uint16_t(size.height()), ~0u),
            nullptr);
        benchmark::DoNotOptimize(reply);
        // xcb hands the reply over as malloc'd memory, so each one must be freed here or the large
        // size would pile up quickly.
        free(reply);
    }
    xcb_disconnect(c);
}
BENCHMARK(BM_PlainGetImage)->Args({1280, 800})->Args({5120, 2880})->Unit(benchmark::kMillisecond);

void BM_HotkeyToOverlayShown(benchmark::State& state) {
    Fixture& f = fixture();
    f.provider->setTestDisplays({QRect(0, 0, int(state.range(0)), int(state.range(1)))});
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        f.bridge->startFromTray();  // what the hotkey's trigger runs
        if (!Fixture::spinUntil([&] { return f.overlayShown(); })) {
            state.SkipWithError("the overlay did not show");
            break;
        }
        const double seconds = timer.nsecsElapsed() / 1e9;
        state.SetIterationTime(seconds);
        // Each iteration overwrites the counter, so it shows the last run while the benchmark's
        // time is the mean. A run of 0.210 s gives 60 ms here.
        state.counters["without_150ms_pause_ms"] = (seconds - NativeScreenshotBridge::hideDelayMs / 1000.0) * 1000;
        f.closeOverlay();
    }
}
// Manual time counts just what SetIterationTime reports, which leaves closing the overlay out of
// the figure.
BENCHMARK(BM_HotkeyToOverlayShown)->Args({1280, 800})->Args({5120, 2880})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_PngEncodeAlone(benchmark::State& state) {
    const QImage image = screenLike(rootSize);
    for (auto _ : state) {
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        benchmark::DoNotOptimize(png.data());
    }
}
BENCHMARK(BM_PngEncodeAlone)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ConfirmToReply(benchmark::State& state) {
    Fixture& f = fixture();
    f.provider->setTestDisplays({QRect(QPoint(0, 0), rootSize)});
    channels::MethodChannel channel(f.messenger.ui(), "pelvane/screenshot");
    for (auto _ : state) {
        bool answered = false;
        std::string status;
        // The reply comes through the callback while spinUntil handles events, so answered and
        // status are captured by reference and polled below.
        channel.invokeMethod("startCapture", channels::Value::map({{"hideMainWindow", channels::Value(false)}}),
                             [&](channels::MethodResponse response) {
                                 answered = true;
                                 status = response.value.stringAt("status").value_or("");
                             });
        if (!Fixture::spinUntil([&] { return f.overlayShown(); })) {
            state.SkipWithError("the overlay did not show");
            break;
        }
        // Looked up after overlayShown() has held, which proves that there is an active session.
        ScreenshotOverlayView* view = f.bridge->activeSession()->view(0);
        for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
            QMouseEvent click(type, QPointF(10, 10), QPointF(10, 10), Qt::LeftButton,
                              type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, {});
            QApplication::sendEvent(view, &click);  // the whole display
        }
        // Started after the click, so selecting the display is not counted, just the time from
        // Return to the reply.
        QElapsedTimer timer;
        timer.start();
        QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, {});
        QApplication::sendEvent(view, &enter);
        if (!Fixture::spinUntil([&] { return answered; }, 60000) || status != "captured") {
            state.SkipWithError("no captured reply");
            break;
        }
        state.SetIterationTime(timer.nsecsElapsed() / 1e9);
    }
}
BENCHMARK(BM_ConfirmToReply)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Returns the server's pid, or 0 on failure. With -displayfd the server picks a free display
// number itself and writes it to the pipe once it is ready, so no fixed number can clash with a
// running server.
pid_t startXvfb() {
    int fds[2];
    if (pipe(fds) != 0)
        return 0;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        if (const int null = ::open("/dev/null", O_WRONLY); null >= 0)
            dup2(null, STDERR_FILENO);
        // A descriptor from pipe() stays open across exec, so Xvfb can use it under the same
        // number.
        const std::string fd = std::to_string(fds[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "5120x2880x24", "-nolisten", "tcp", "-noreset",
               static_cast<char*>(nullptr));
        // Reached if exec fails. _exit skips the exit handlers and stream buffers copied from the
        // parent, and closes the pipe, which the parent sees as end of file.
        _exit(127);
    }
    // The parent must drop its own write end, or a child that dies early would give no end of file
    // and the loop would sit out its 30 s.
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c;
    // Reads byte by byte up to the newline: "1\n" gives number "1" and DISPLAY ":1". The 30 s
    // limit applies to each wait for a byte. End of file makes read return 0 and leaves number
    // empty.
    while (poll(&p, 1, 30000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n')
        number += c;
    close(fds[0]);
    if (number.empty())
        return 0;
    setenv("DISPLAY", (":" + number).c_str(), 1);
    return pid;
}

}  // namespace

int main(int argc, char** argv) {
    // Comes before QApplication because the xcb platform connects to DISPLAY when the application
    // is constructed.
    const pid_t server = startXvfb();
    if (!server) {
        std::fprintf(stderr, "pelvane-bench-screenshot-x11: Xvfb did not start\n");
        return 1;
    }
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    {
        // The inner block destroys the fixture, the backdrop and the application, in that order,
        // while the server still runs. Qt's xcb platform needs its connection until then.
        QApplication app(argc, argv);
        Backdrop backdrop(screenLike(rootSize));
        backdrop.show();
        // Waits for the backdrop to be on screen, so that captures find the picture instead of an
        // empty root.
        Fixture::spinUntil([&] { return backdrop.windowHandle() && backdrop.windowHandle()->isExposed(); });
        QCoreApplication::processEvents();
        Fixture fixture;
        g_fixture = &fixture;
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        g_fixture = nullptr;
    }
    kill(server, SIGTERM);
    // Reaps the server, so the program ends after Xvfb has gone.
    waitpid(server, nullptr, 0);
    return 0;
}

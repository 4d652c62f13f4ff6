/*
 * Takes a picture of every display together with the window rectangles on it and delivers one
 * result to a callback. A request lists the displays, may hide the application's own windows and
 * wait a moment, then starts one worker thread per display and one for the window scan. Workers
 * post their results to the main thread, where a counter tells when the last one is in. Success,
 * the first error and the timeout all end in the same finish step, which delivers once.
 */
#include <pelvane/host/screenshot/capture_provider.hpp>
#include <pelvane/host/screenshot/global_hotkey.hpp>

#include "x11_grab.hpp"

#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <thread>

namespace pelvane::host::screenshot {

// One call of captureDisplays; main thread only, except that workers hold it to post back.
struct X11ScreenCaptureProvider::Capture {
    std::function<void(CaptureResult)> completion;
    QList<DisplaySnapshot> snapshots;
    bool excludingOwnApp = false;
    // Guarded pointers, because a hidden window may be destroyed before the capture ends.
    QList<QPointer<QWindow>> hidden;
    int pending = 0;
    QList<QRect> windowRects;
    QList<std::pair<int, QImage>> images;  // snapshot index, in arrival order
    bool finished = false;

    // Shows the hidden windows again and delivers the one result.
    void finish(CaptureResult result) {
        // Late arrivals and the timeout can still call in after the result went out; they stop
        // here.
        if (finished)
            return;
        finished = true;
        for (const QPointer<QWindow>& window : hidden) {
            if (window)
                window->setVisible(true);
        }
        hidden.clear();
        images.clear();
        // The callback is moved out so that its captures are released here, even while slow
        // workers still hold this object.
        if (auto done = std::exchange(completion, nullptr))
            done(std::move(result));
    }

    void arrived() {
        // Two displays make pending 3; the first two arrivals leave 2 and 1 and return, the third
        // reaches 0 and delivers.
        if (finished || --pending > 0)
            return;
        if (images.isEmpty())
            return finish(ScreenCaptureError::noDisplay());
        QList<CapturedScreen> screens;
        // The stored index ties an image to its display, since the list follows arrival order; the
        // delivered screens keep that order too.
        for (const auto& [index, image] : images) {
            const DisplaySnapshot& s = snapshots[index];
            screens.append(CapturedScreen{s.displayID, s.frame, s.scaleFactor, image, windowRectsForDisplay(windowRects, s)});
        }
        finish(std::move(screens));
    }
};

namespace {

// Runs on the main thread in a later turn, whatever thread posts it.
template <class F>
void onMainThread(F&& f) {
    QMetaObject::invokeMethod(qApp, std::forward<F>(f), Qt::QueuedConnection);
}

qreal roundHalfAway(qreal v) { return std::round(v); }

}  // namespace

X11ScreenCaptureProvider::X11ScreenCaptureProvider(QObject* parent) : QObject(parent) {}

X11ScreenCaptureProvider::~X11ScreenCaptureProvider() = default;

void X11ScreenCaptureProvider::requestPermission(std::function<void(bool)> completion) {
    // Answers true without asking, in a later turn of the event loop; the call is dropped if the
    // provider is destroyed first.
    QTimer::singleShot(0, this, [completion = std::move(completion)] {
        if (completion)
            completion(true);
    });
}

QList<DisplaySnapshot> X11ScreenCaptureProvider::currentDisplaySnapshots() const {
    QList<DisplaySnapshot> out;
    if (!testDisplays_.isEmpty()) {
        quint32 id = 0;
        // Braces evaluate left to right, so the first test display has id 0 and the name test-1.
        for (const QRect& rect : testDisplays_)
            out.append({id++, QStringLiteral("test-%1").arg(id), rect, 1, rect});
        return out;
    }
    const QList<QScreen*> screens = QGuiApplication::screens();
    for (int i = 0; i < screens.size(); ++i) {
        QScreen* screen = screens[i];
        const qreal scale = std::max<qreal>(1, screen->devicePixelRatio());
        const QRect frame = screen->geometry();
        const QRect native(QPoint(int(roundHalfAway(frame.x() * scale)), int(roundHalfAway(frame.y() * scale))),
                           QSize(int(roundHalfAway(frame.width() * scale)), int(roundHalfAway(frame.height() * scale))));
        // RandR's output ids are not public in Qt; the index names the display.
        out.append({quint32(i), screen->name(), frame, scale, native});
    }
    return out;
}

QList<QWindow*> X11ScreenCaptureProvider::ownWindowsToHide() {
    QList<QWindow*> out;
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        // Windows that are not on screen must stay off the list, because finish shows each listed
        // window again.
        if (!window->isVisible() || window->visibility() == QWindow::Minimized)
            continue;
        // Tray icons, tooltips and menus are not the application's windows on screen.
        const Qt::WindowFlags flags = window->flags();
        if (flags & Qt::X11BypassWindowManagerHint)
            continue;
        const Qt::WindowType type = window->type();
        if (type == Qt::ToolTip || type == Qt::Popup || type == Qt::Desktop)
            continue;
        out.append(window);
    }
    return out;
}

void X11ScreenCaptureProvider::captureDisplays(bool excludingOwnApp, std::function<void(CaptureResult)> completion) {
    auto capture = std::make_shared<Capture>();
    capture->completion = std::move(completion);
    capture->excludingOwnApp = excludingOwnApp;
    if (!x11SessionAvailable()) {
        // Errors go through a timer, so the callback never runs inside captureDisplays itself.
        QTimer::singleShot(0, this, [capture] { capture->finish(ScreenCaptureError::unsupportedOS()); });
        return;
    }
    capture->snapshots = currentDisplaySnapshots();
    if (capture->snapshots.isEmpty()) {
        QTimer::singleShot(0, this, [capture] { capture->finish(ScreenCaptureError::noDisplay()); });
        return;
    }
    // A root grab cannot leave windows out: ours are hidden for the moment of the grab.
    if (excludingOwnApp) {
        for (QWindow* window : ownWindowsToHide()) {
            capture->hidden.append(window);
            window->setVisible(false);
        }
    }
    // Hiding takes effect asynchronously on X11, so the grab waits before reading the screen; with
    // nothing hidden it starts in a later turn without a delay.
    const int delay = capture->hidden.isEmpty() ? 0 : hideOwnWindowsMs;
    QTimer::singleShot(delay, this, [this, capture] { startGrabs(capture); });
}

void X11ScreenCaptureProvider::startGrabs(std::shared_ptr<Capture> capture) {
    const QByteArray display = qgetenv("DISPLAY");
    // Set before the first thread starts; the extra one is the window scan.
    capture->pending = int(capture->snapshots.size()) + 1;
    // Every grab starts before any is awaited; each has its own thread and connection.
    for (int i = 0; i < capture->snapshots.size(); ++i) {
        const QRect rect = capture->snapshots[i].nativeRect;
        // The thread gets copies of its inputs and carries the capture just to pass it back; the
        // capture's fields are touched on the main thread alone.
        std::thread([capture, display, rect, i] {
            detail::GrabResult grabbed = detail::grabRootRect(display, rect);
            onMainThread([capture, i, grabbed = std::move(grabbed)] {
                // The first error fails the whole capture at once.
                if (!grabbed.error.isEmpty())
                    return capture->finish(ScreenCaptureError::failed(grabbed.error));
                capture->images.append({i, grabbed.image});
                capture->arrived();
            });
        }).detach();
    }
    const quint32 ownPid = quint32(::getpid());
    const bool excludeOwn = capture->excludingOwnApp;
    std::thread([capture, display, excludeOwn, ownPid] {
        QList<QRect> rects = detail::scanWindows(display, excludeOwn, ownPid);
        onMainThread([capture, rects = std::move(rects)] {
            capture->windowRects = rects;
            capture->arrived();
        });
    }).detach();
    // The clock starts with the grabs and does not include the hiding delay. It does not stop the
    // threads; results that come in afterwards deliver nothing.
    QTimer::singleShot(captureTimeoutMs, this, [capture] {
        capture->finish(ScreenCaptureError::failed(QStringLiteral("capture_timeout")));
    });
}

QList<QRectF> windowRectsForDisplay(const QList<QRect>& rootRects, const DisplaySnapshot& display) {
    QList<QRectF> out;
    const qreal scale = std::max<qreal>(1, display.scaleFactor);
    const qreal minimum = X11ScreenCaptureProvider::minWindowSide * scale;
    for (const QRect& window : rootRects) {
        if (out.size() >= X11ScreenCaptureProvider::maxWindowRects)
            break;
        const QRect clipped = window.intersected(display.nativeRect);
        if (clipped.isEmpty() || clipped.width() < minimum || clipped.height() < minimum)
            continue;
        // Converts to logical units relative to the display: at scale 2, a window at native x =
        // 2120 on a display starting at 1920 gets x = 100.
        const QRectF local(roundHalfAway((clipped.x() - display.nativeRect.x()) / scale),
                           roundHalfAway((clipped.y() - display.nativeRect.y()) / scale),
                           roundHalfAway(clipped.width() / scale), roundHalfAway(clipped.height() / scale));
        // Windows that end up with equal rectangles after clipping and rounding are listed once.
        if (!out.contains(local))
            out.append(local);
    }
    return out;
}

}  // namespace pelvane::host::screenshot

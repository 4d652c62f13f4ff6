#pragma once
// Still images of every display taken at once, with the outlines of the visible windows on
// each. The X11 provider reads each screen's part of the root window on a worker thread and
// connection of its own; every answer comes back on the main thread, exactly once.

#include <pelvane/host/screenshot/captured_screen.hpp>

#include <QList>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QString>

#include <functional>
#include <variant>

class QWindow;

namespace pelvane::host::screenshot {

struct ScreenCaptureError {
    enum class Kind { failed, permissionDenied, unsupportedOS, noDisplay };
    Kind kind = Kind::failed;
    QString text;  // for failed: "capture_timeout", "unsupported_visual", "x11_error", ...

    static ScreenCaptureError failed(QString text) { return {Kind::failed, std::move(text)}; }
    static ScreenCaptureError noDisplay() { return {Kind::noDisplay, {}}; }
    static ScreenCaptureError unsupportedOS() { return {Kind::unsupportedOS, {}}; }
};

using CaptureResult = std::variant<QList<CapturedScreen>, ScreenCaptureError>;

// One display as the provider sees it before grabbing.
struct DisplaySnapshot {
    quint32 displayID = 0;
    QString name;
    QRect frame;       // global points
    qreal scaleFactor = 1;
    QRect nativeRect;  // root window pixels
};

// Main thread only; every callback runs on the main thread, in a later turn of the event loop.
class ScreenCaptureProvider {
public:
    virtual ~ScreenCaptureProvider() = default;
    virtual bool hasPermission() = 0;
    virtual void requestPermission(std::function<void(bool granted)> completion) = 0;
    virtual void openPermissionSettings() = 0;
    virtual void captureDisplays(bool excludingOwnApp, std::function<void(CaptureResult)> completion) = 0;
};

class X11ScreenCaptureProvider : public QObject, public ScreenCaptureProvider {
    Q_OBJECT
public:
    static constexpr int captureTimeoutMs = 3000;
    static constexpr int hideOwnWindowsMs = 150;
    static constexpr int maxWindowRects = 200;
    static constexpr qreal minWindowSide = 24;

    explicit X11ScreenCaptureProvider(QObject* parent = nullptr);
    ~X11ScreenCaptureProvider() override;

    // Permission is always granted on X11; requestPermission answers true.
    bool hasPermission() override { return true; }
    void requestPermission(std::function<void(bool granted)> completion) override;
    void openPermissionSettings() override {}
    // Fails with unsupportedOS off X11 (Wayland), noDisplay without screens,
    // failed("capture_timeout") when the grabs take over 3 s, failed(...) on the first error.
    void captureDisplays(bool excludingOwnApp, std::function<void(CaptureResult)> completion) override;

    // Stand-in displays for tests: the root is grabbed at these rectangles, each one presented
    // as a display of scale 1. Empty: the real screens.
    void setTestDisplays(QList<QRect> rects) { testDisplays_ = std::move(rects); }
    QList<DisplaySnapshot> currentDisplaySnapshots() const;

    // The process's own visible top-level windows that a capture excluding them hides.
    static QList<QWindow*> ownWindowsToHide();

    struct Capture;

private:
    void startGrabs(std::shared_ptr<Capture> capture);

    QList<QRect> testDisplays_;
};

// Window outlines of one display, in display-local points: the window rectangles in root
// pixels (front-most first) clipped to the display, at least 24 points a side after
// clipping, rounded, without duplicates, at most 200.
QList<QRectF> windowRectsForDisplay(const QList<QRect>& rootRects, const DisplaySnapshot& display);

}  // namespace pelvane::host::screenshot

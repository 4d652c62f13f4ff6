// The global hotkey and the capture provider against a real X server: the key grab and its
// answers, the root grab, window outlines and our own windows left out.

#include <pelvane/host/screenshot/capture_provider.hpp>
#include <pelvane/host/screenshot/global_hotkey.hpp>

#include "x11_grab.hpp"
#include "xvfb_environment.hpp"

#include <QApplication>
#include <QPainter>
#include <QProcess>
#include <QTest>
#include <QWidget>
#include <QWindow>

#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

namespace pelvane::host::screenshot {
namespace {

using testing::waitMs;

// Runs only where an Xvfb server could be started; otherwise each test is skipped with the reason.
class ScreenshotX11Test : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::xvfbUnavailableReason().empty())
            GTEST_SKIP() << testing::xvfbUnavailableReason();
    }
    void xdotool(const QStringList& arguments) {
        QProcess process;
        process.start(QStringLiteral("xdotool"), arguments);
        // Waits by running the event loop, not by blocking, so the key events xdotool causes can
        // reach the hotkey manager in this process meanwhile.
        ASSERT_TRUE(QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, waitMs));
        ASSERT_EQ(process.exitCode(), 0);
    }
    // Turns the provider's callback into a return value by running the event loop until it
    // arrives. On a timeout the result is an error, so the callers' check for a list of screens
    // fails.
    CaptureResult capture(X11ScreenCaptureProvider& provider, bool excluding) {
        std::optional<CaptureResult> result;
        provider.captureDisplays(excluding, [&](CaptureResult r) { result = std::move(r); });
        // An ASSERT would need a function returning void, so the missing result is handled on the
        // next line.
        EXPECT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, waitMs));
        return result ? *result : CaptureResult(ScreenCaptureError::failed(QStringLiteral("none")));
    }
};

// Another client holding a key grab on the root.
class OtherClientGrab {
public:
    // Opens its own connection, which makes it a different client to the server; grabs on the same
    // connection would not conflict. A null name means the display in DISPLAY.
    OtherClientGrab(std::uint32_t keysym, std::uint16_t modifiers) : c_(xcb_connect(nullptr, nullptr)) {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        root_ = screen->root;
        xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(c_);
        // Grabs work on keycodes, so the keysym is translated first. The list is allocated for the
        // caller, who frees it, and its first entry is used.
        xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, keysym);
        keycode_ = codes ? codes[0] : 0;
        free(codes);
        xcb_key_symbols_free(symbols);
        modifiers_ = modifiers;
        // The checked request waits for the server's answer. No error means the grab is held; a
        // combination another client has already grabbed gives an access error.
        xcb_generic_error_t* error = xcb_request_check(
            c_, xcb_grab_key_checked(c_, 1, root_, modifiers, keycode_, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        held_ = !error;
        free(error);
    }
    // Closing the connection makes the server release the grab.
    ~OtherClientGrab() { xcb_disconnect(c_); }
    bool held() const { return held_; }

private:
    xcb_connection_t* c_;
    xcb_window_t root_ = 0;
    xcb_keycode_t keycode_ = 0;
    std::uint16_t modifiers_ = 0;
    bool held_ = false;
};

TEST_F(ScreenshotX11Test, HotkeyAnswersAndPresses) {
    X11GlobalHotkeyManager manager;
    int presses = 0;
    EXPECT_EQ(manager.registerHotkey(NativeHotkeyBinding{"F5"}, [&] { ++presses; }), QStringLiteral("ok"));
    xdotool({"key", "F5"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return presses == 1; }, waitMs));
    // With NumLock and Caps Lock on it is the same key.
    xdotool({"key", "Num_Lock", "Caps_Lock", "F5", "Num_Lock", "Caps_Lock"});
    // X matches a grab's modifiers exactly, lock keys included, so this press arrives only if
    // those states are grabbed too. The locks are switched off again in the same call.
    ASSERT_TRUE(QTest::qWaitFor([&] { return presses == 2; }, waitMs));
    // Another modifier is another key.
    xdotool({"key", "ctrl+F5"});
    QTest::qWait(300);  // nothing may come; give it the chance to
    EXPECT_EQ(presses, 2);

    // An invalid binding changes nothing.
    EXPECT_EQ(manager.registerHotkey(NativeHotkeyBinding{"Q"}, [] {}), QStringLiteral("invalid"));
    xdotool({"key", "F5"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return presses == 3; }, waitMs));

    // Held by another client: a conflict, and the earlier hotkey is gone too.
    OtherClientGrab other(0x6b /* k */, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1);
    ASSERT_TRUE(other.held());
    // The two true flags are Control and Alt, the same combination the other client holds.
    EXPECT_EQ(manager.registerHotkey(NativeHotkeyBinding{"K", false, true, true, false}, [] {}),
              QStringLiteral("conflict"));
    // Unlike an invalid binding, a conflict leaves no hotkey at all: the old grab is given up
    // before the new one is tried.
    EXPECT_FALSE(manager.isRegistered());
    xdotool({"key", "F5"});
    QTest::qWait(300);
    EXPECT_EQ(presses, 3);

    // Letters with modifiers; unregistering twice is harmless and frees the key for others.
    int letter = 0;
    EXPECT_EQ(manager.registerHotkey(NativeHotkeyBinding{"S", false, true, true, false}, [&] { ++letter; }),
              QStringLiteral("ok"));
    xdotool({"key", "ctrl+alt+s"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return letter == 1; }, waitMs));
    manager.unregisterHotkey();
    manager.unregisterHotkey();
    // A second client can take the same combination only if the manager's grab is gone from the
    // server, not just from its own records.
    OtherClientGrab after(0x73 /* s */, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1);
    EXPECT_TRUE(after.held());
}

TEST_F(ScreenshotX11Test, ProviderGrabsTheScreenWithWindowOutlines) {
    QWidget own;
    own.setWindowTitle(QStringLiteral("own window"));
    own.setGeometry(200, 150, 300, 200);
    own.setAutoFillBackground(true);
    QPalette palette = own.palette();
    // Magenta, so that one pixel tells whether the window is in an image.
    palette.setColor(QPalette::Window, QColor(255, 0, 255));
    own.setPalette(palette);
    own.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&own, waitMs));
    const QRect ownFrame = own.frameGeometry();
    // Until the pixels are on the server.
    auto drawn = [&] {
        // Exposure says only that the window may draw, so the screen is read again and again until
        // the colour appears.
        return QTest::qWaitFor([&] {
            QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
            return screen.pixel(ownFrame.center()) == qRgb(255, 0, 255);
        }, waitMs);
    };
    ASSERT_TRUE(drawn());

    X11ScreenCaptureProvider provider;
    const QList<DisplaySnapshot> snapshots = provider.currentDisplaySnapshots();
    ASSERT_EQ(snapshots.size(), 1);
    EXPECT_EQ(snapshots[0].frame, QRect(0, 0, 1280, 800));

    CaptureResult kept = capture(provider, false);
    ASSERT_TRUE(std::holds_alternative<QList<CapturedScreen>>(kept));
    // A reference into the result, which must therefore stay in scope while it is used.
    const CapturedScreen& with = std::get<QList<CapturedScreen>>(kept).first();
    EXPECT_EQ(with.image.size(), QSize(1280, 800));
    EXPECT_EQ(with.image.pixel(ownFrame.center()), qRgb(255, 0, 255));
    EXPECT_TRUE(with.windowRects.contains(QRectF(ownFrame))) << ownFrame.x() << "," << ownFrame.y();

    CaptureResult excluded = capture(provider, true);
    ASSERT_TRUE(std::holds_alternative<QList<CapturedScreen>>(excluded));
    const CapturedScreen& without = std::get<QList<CapturedScreen>>(excluded).first();
    // With our windows excluded, both the pixels and the outline must be gone.
    EXPECT_NE(without.image.pixel(ownFrame.center()), qRgb(255, 0, 255));
    EXPECT_FALSE(without.windowRects.contains(QRectF(ownFrame)));
    EXPECT_TRUE(own.isVisible());  // shown again after the grab
    ASSERT_TRUE(drawn());          // and drawn again before the next grab

    // Stand-in displays are parts of the root.
    provider.setTestDisplays({QRect(0, 0, 640, 800), QRect(640, 0, 640, 800)});
    CaptureResult two = capture(provider, false);
    ASSERT_TRUE(std::holds_alternative<QList<CapturedScreen>>(two));
    const auto& screens = std::get<QList<CapturedScreen>>(two);
    ASSERT_EQ(screens.size(), 2);
    for (const CapturedScreen& s : screens) {
        EXPECT_EQ(s.image.size(), QSize(640, 800));
        if (s.frame.x() == 0) {
            // This display starts at the root's origin, so root coordinates serve as image
            // coordinates without a shift.
            EXPECT_EQ(s.image.pixel(ownFrame.center()), qRgb(255, 0, 255));
            EXPECT_TRUE(s.windowRects.contains(QRectF(ownFrame)));
        } else {
            EXPECT_TRUE(s.windowRects.isEmpty());  // the window lies on the other one
        }
    }
}

TEST_F(ScreenshotX11Test, OnlyTrueColourRootsAreRead) {
    std::string display;
    // A second server with 16 bits per pixel, beside the one the other tests use; its display name
    // is returned in the second argument.
    const pid_t server = testing::startXvfb("320x200x16", display);
    ASSERT_GT(server, 0);
    const detail::GrabResult grabbed = detail::grabRootRect(QByteArray::fromStdString(display), QRect(0, 0, 10, 10));
    // The result is already complete, so the server can be stopped before the check.
    testing::stopXvfb(server);
    EXPECT_EQ(grabbed.error, QStringLiteral("unsupported_visual"));

    // Reaches 1400 by 900 on a screen of 1280 by 800; the X server refuses to read an area that is
    // partly outside the root.
    const detail::GrabResult outside = detail::grabRootRect(qgetenv("DISPLAY"), QRect(1200, 700, 200, 200));
    EXPECT_EQ(outside.error, QStringLiteral("x11_error"));
    // Ends exactly at the bottom right corner, 1080 + 200 = 1280 and 600 + 200 = 800, which is
    // still inside.
    const detail::GrabResult fine = detail::grabRootRect(qgetenv("DISPLAY"), QRect(1080, 600, 200, 200));
    EXPECT_TRUE(fine.error.isEmpty());
    EXPECT_EQ(fine.image.size(), QSize(200, 200));
}

}  // namespace
}  // namespace pelvane::host::screenshot

// The overlay as real X11 windows: full-screen panels above everything, driven by xdotool
// through the server like a user, with the keyboard grab another client cannot break.

#include <pelvane/host/screenshot/annotation_toolbar.hpp>
#include <pelvane/host/screenshot/inline_text_editor.hpp>
#include <pelvane/host/screenshot/overlay_session.hpp>
#include <pelvane/host/screenshot/overlay_view.hpp>

#include "xvfb_environment.hpp"

#include <QApplication>
#include <QPlainTextEdit>
#include <QProcess>
#include <QScreen>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <memory>

namespace pelvane::host::screenshot {
namespace {

using testing::waitMs;

// Each pixel encodes its own position, so a crop taken from the wrong place compares unequal. Red
// and green repeat after 256 pixels, and blue grows by 20 per 256 columns to tell the horizontal
// repeats apart: pixel (300, 300) is (44, 44, 148).
QImage pattern(QSize size) {
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            image.setPixel(x, y, qRgb(x % 256, y % 256, 128 + (x / 256) * 20));
    return image;
}

// Another X client's attempt to grab the keyboard.
xcb_grab_status_t grabFromAnotherClient() {
    // A connection of its own makes this a separate client to the server; a grab conflicts only
    // between different clients. The null name takes the display from DISPLAY.
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    // Even a failed connection object has to be disconnected. The status returned here equals
    // neither of the two the grab test compares with, so a connection failure cannot pass for an
    // answer.
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return XCB_GRAB_STATUS_NOT_VIEWABLE;
    }
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    auto* reply = xcb_grab_keyboard_reply(
        c, xcb_grab_keyboard(c, 0, screen->root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), nullptr);
    const auto status = reply ? static_cast<xcb_grab_status_t>(reply->status) : XCB_GRAB_STATUS_NOT_VIEWABLE;
    // xcb hands the reply over as malloc memory, and free accepts the null of a failed request.
    free(reply);
    // Gives back a grab that succeeded; for a client that holds none the request has no effect.
    xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
    xcb_flush(c);
    xcb_disconnect(c);
    return status;
}

// Shared steps for the tests: start() shows the overlay, the input helpers drive it through
// xdotool, and the callback collects results in outcomes. Input reaches the view some time after
// xdotool exits, so its effects are polled with qWaitFor, not checked at once.
class ScreenshotXvfbTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also skips the test body, while TearDown still runs, then with a null
        // session.
        if (!testing::xvfbUnavailableReason().empty())
            GTEST_SKIP() << testing::xvfbUnavailableReason();
        store = std::make_unique<AnnotationToolSettingsStore>(std::make_shared<MemoryStyleStorage>());
        screenRect = QGuiApplication::primaryScreen()->geometry();
        image = pattern(screenRect.size());
    }
    void TearDown() override {
        // Ends the overlay before the next test starts. No event loop runs between tests, so
        // deferred deletions are flushed by hand.
        session.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // The pointer is parked at (5, 5) first, outside the window rectangle at (100, 100), so the
    // overlay does not open with it over that window. Returning only once the keyboard grab is
    // held matters, because keys sent earlier might not reach the overlay.
    void start() {
        xdotool({"mousemove", "5", "5"});
        CapturedScreen screen{1, screenRect, 1, image, {QRectF(100, 100, 400, 300)}};
        session = std::make_unique<ScreenshotOverlaySession>(
            QList<CapturedScreen>{screen}, [this](const OverlayOutcome& o) { outcomes.push_back(o); }, *store);
        view = session->view(0);
        ScreenshotOverlayPanel* panel = session->panel(0);
        ASSERT_TRUE(QTest::qWaitFor([&] { return panel->windowHandle() && panel->windowHandle()->isExposed(); }, waitMs));
        ASSERT_TRUE(QTest::qWaitFor([&] { return panel->keyboardGrabHeld(); }, waitMs));
    }

    // Runs xdotool to the end while this process keeps handling its events.
    void xdotool(const QStringList& arguments) {
        QProcess process;
        process.start(QStringLiteral("xdotool"), arguments);
        ASSERT_TRUE(QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, waitMs));
        ASSERT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    }
    static QString n(qreal v) { return QString::number(int(v)); }
    void clickAt(QPoint global, const char* button = "1") {
        xdotool({"mousemove", n(global.x()), n(global.y()), "click", button});
    }
    void clickWidget(QWidget* widget) { clickAt(widget->mapToGlobal(widget->rect().center())); }
    void dragOnScreen(QPoint from, QPoint to) {
        // The stop halfway gives the drag a motion between press and release: from (150, 150) to
        // (300, 250) it passes (225, 200).
        const QPoint mid = (from + to) / 2;
        xdotool({"mousemove", n(from.x()), n(from.y()), "mousedown", "1", "mousemove", n(mid.x()), n(mid.y()),
                 "mousemove", n(to.x()), n(to.y()), "mouseup", "1"});
    }
    void selectRegion(const QRect& r) {
        // The end point is the corner plus the full size, since QRect::bottomRight() lies one
        // pixel short of it. Region (200, 200, 200, 150) is dragged to (400, 350).
        dragOnScreen(r.topLeft(), r.topLeft() + QPoint(r.width(), r.height()));
        ASSERT_TRUE(QTest::qWaitFor([&] { return view->selectionRect() == QRectF(r); }, waitMs))
            << (view->selectionRect() ? "another selection" : "no selection");
        // Tests click toolbar buttons next, and those need to be on screen to receive the click.
        ASSERT_TRUE(QTest::qWaitFor([&] { return view->toolbarView()->isVisible(); }, waitMs));
    }
    bool waitForOutcome() { return QTest::qWaitFor([&] { return !outcomes.empty(); }, waitMs); }

    // Declared before session, which is given a reference to it, so it is destroyed after it.
    std::unique_ptr<AnnotationToolSettingsStore> store;
    QRect screenRect;
    QImage image;
    std::unique_ptr<ScreenshotOverlaySession> session;
    ScreenshotOverlayView* view = nullptr;
    std::vector<OverlayOutcome> outcomes;
};

TEST_F(ScreenshotXvfbTest, SelectAndConfirmWithTheKeyboard) {
    start();
    const QRect region(200, 200, 200, 150);
    selectRegion(region);
    // The screen shows the frozen image: undimmed inside the selection, dimmed outside. The
    // server may not have the selection's frame yet when the view already knows it.
    QImage shown;
    // Dimming leaves 0.58 of the colour, with 3 levels of slack. At x = 600 red is 88, which dims
    // to about 51, so 49 to 54 pass.
    const auto dimmed = [&](QPoint p) { return std::abs(qRed(shown.pixel(p)) - qRed(image.pixel(p)) * 0.58) <= 3; };
    // Each poll takes a fresh grab of the root window, so the check sees what the server shows and
    // not what the view believes.
    EXPECT_TRUE(QTest::qWaitFor([&] {
        shown = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        return shown.pixel(300, 300) == image.pixel(300, 300) && dimmed({600, 600});
    }, waitMs)) << std::hex << shown.pixel(300, 300) << " shown inside, " << image.pixel(300, 300) << " expected; "
                << shown.pixel(600, 600) << " shown outside, dimmed from " << image.pixel(600, 600);
    xdotool({"key", "Return"});
    ASSERT_TRUE(waitForOutcome());
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].kind, OverlayOutcome::Kind::confirmedClipboard);
    // Exact equality: the confirmed image is the undimmed crop, pixel for pixel.
    EXPECT_EQ(outcomes[0].image, image.copy(region));
}

TEST_F(ScreenshotXvfbTest, ClickSelectsTheWindowUnderThePointer) {
    start();
    clickAt({150, 150});
    // A click without a drag selects the whole window rectangle that start() passed in, which
    // contains (150, 150).
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->selectionRect() == QRectF(100, 100, 400, 300); }, waitMs));
    xdotool({"key", "KP_Enter"});
    ASSERT_TRUE(waitForOutcome());
    EXPECT_EQ(outcomes[0].image, image.copy(100, 100, 400, 300));
}

TEST_F(ScreenshotXvfbTest, AnnotationsUndoAndTextInAnOpenEditor) {
    start();
    const QRect region(100, 100, 500, 400);
    selectRegion(region);
    clickWidget(view->toolbarView()->toolButton(AnnotationTool::rectangle));
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->toolbarView()->selectedTool() == AnnotationTool::rectangle; }, waitMs));
    dragOnScreen({150, 150}, {300, 250});
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->history().items().size() == 1; }, waitMs));
    // With Caps Lock on, Ctrl+Z is not undo.
    xdotool({"key", "Caps_Lock", "ctrl+z", "Caps_Lock", "shift+ctrl+z"});
    // The second Caps_Lock switches the lock off again before shift+ctrl+z, and the item has to
    // survive both combinations. An absence cannot be polled for, hence a fixed wait.
    QTest::qWait(200);  // nothing may happen; give it the chance to
    EXPECT_EQ(view->history().items().size(), 1);
    xdotool({"key", "ctrl+z"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->history().items().isEmpty(); }, waitMs));
    // Draws the rectangle again without choosing the tool anew, so the final image has one to
    // check.
    dragOnScreen({150, 150}, {300, 250});
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->history().items().size() == 1; }, waitMs));

    clickWidget(view->toolbarView()->toolButton(AnnotationTool::text));
    clickAt({200, 400});
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->activeTextEditor() != nullptr; }, waitMs));
    xdotool({"type", "Hello"});
    // The editor pointer is fetched on each poll and tested before use.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return view->activeTextEditor() && view->activeTextEditor()->text() == QStringLiteral("Hello"); }, waitMs));
    // Confirms while the editor is still open: the typed text has to reach the image without a
    // separate commit.
    clickWidget(view->toolbarView()->confirmButton());
    ASSERT_TRUE(waitForOutcome());
    ASSERT_EQ(outcomes[0].kind, OverlayOutcome::Kind::confirmedClipboard);
    const QImage result = outcomes[0].image;
    ASSERT_EQ(result.size(), region.size());
    // The rectangle's left edge (view x 150, 50 into the crop) in the first palette colour.
    const QColor red = AnnotationColor::palette()[0];
    // Crop pixel (50, 100) is screen point (150, 200), halfway down an edge that runs from y 150
    // to 250.
    const QRgb edge = result.pixel(50, 100);
    EXPECT_NEAR(qRed(edge), red.red(), 2);
    EXPECT_NEAR(qGreen(edge), red.green(), 2);
    EXPECT_NEAR(qBlue(edge), red.blue(), 2);
    // The typed text is in the result.
    int changed = 0;
    // The area starts at the clicked point: screen (200, 400) is (100, 300) in the crop. Of its
    // 4000 pixels more than 50 have to differ from the captured image.
    for (int y = 300; y < 340; ++y)
        for (int x = 100; x < 200; ++x)
            changed += result.pixel(x, y) != image.pixel(region.left() + x, region.top() + y) ? 1 : 0;
    EXPECT_GT(changed, 50);
}

TEST_F(ScreenshotXvfbTest, EscapeCancels) {
    start();
    xdotool({"key", "Escape"});
    ASSERT_TRUE(waitForOutcome());
    EXPECT_EQ(outcomes[0].kind, OverlayOutcome::Kind::cancelled);
}

TEST_F(ScreenshotXvfbTest, RightButtonCancels) {
    start();
    // Button 3 is the right button in X.
    clickAt({640, 700}, "3");
    ASSERT_TRUE(waitForOutcome());
    EXPECT_EQ(outcomes[0].kind, OverlayOutcome::Kind::cancelled);
}

TEST_F(ScreenshotXvfbTest, KeyboardGrabHeldUntilTheEnd) {
    start();
    // The server gives this status when another client holds the keyboard.
    EXPECT_EQ(grabFromAnotherClient(), XCB_GRAB_STATUS_ALREADY_GRABBED);
    session->cancel();
    // Checked without waiting, so cancel() has to report its outcome before it returns, and only
    // once.
    ASSERT_EQ(outcomes.size(), 1u);
    // Released on the way out: the desktop has its keyboard back.
    EXPECT_TRUE(QTest::qWaitFor([] { return grabFromAnotherClient() == XCB_GRAB_STATUS_SUCCESS; }, waitMs));
}

}  // namespace
}  // namespace pelvane::host::screenshot

/*
 * Drives a whole overlay session over two made-up displays with synthetic mouse and key events,
 * and checks which display is active, what happens to a selection when another display is used,
 * and how the session ends. Outcomes arrive through a callback that the fixture records, so each
 * ending can be checked for its kind and for being delivered once. The settings store is passed to
 * the session by reference and has to outlive it.
 */
#include <pelvane/host/screenshot/overlay_session.hpp>

#include "overlay_harness.hpp"

#include <QCursor>
#include <QTimer>

namespace pelvane::host::screenshot {
namespace {

using testing::patternImage;

class ScreenshotSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::application();
        store = std::make_unique<AnnotationToolSettingsStore>(std::make_shared<MemoryStyleStorage>());
    }
    void TearDown() override {
        // The session goes first, while the store and the callback's targets still exist. Its
        // panels are deleted later through posted events, and with no event loop running these
        // must be flushed by hand.
        session.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Two displays side by side. The second has scale 2, so its 640 x 480 area comes with a 1280 x
    // 960 image. Window rectangles are relative to their own display: global (850, 50) is (50, 50)
    // on the second, inside its window.
    static QList<CapturedScreen> twoScreens() {
        CapturedScreen a{1, QRect(0, 0, 800, 600), 1, patternImage({800, 600}), {QRectF(100, 100, 200, 100)}};
        CapturedScreen b{2, QRect(800, 0, 640, 480), 2, patternImage({1280, 960}), {QRectF(40, 40, 100, 100)}};
        return {a, b};
    }

    void start(QList<CapturedScreen> screens, QPoint pointer) {
        // The pointer must be placed before the session is built, because the tests expect the
        // starting display to be chosen from it.
        QCursor::setPos(pointer);
        session = std::make_unique<ScreenshotOverlaySession>(
            std::move(screens),
            [this](const OverlayOutcome& outcome) {
                // Copied before the hook runs, since the hook may destroy the session. Nothing is
                // touched after the hook for the same reason.
                outcomes.push_back(outcome);
                if (onOutcome)
                    onOutcome();
            },
            *store);
    }

    static void send(QWidget* w, QEvent::Type type, QPointF p, Qt::MouseButton button, Qt::MouseButtons buttons) {
        // As in real Qt events, button names what changed and buttons what is still held: a move
        // has no button, and a release no longer lists its own.
        QMouseEvent event(type, p, w->mapToGlobal(p), button, buttons, {});
        QApplication::sendEvent(w, &event);
    }
    static void move(QWidget* w, QPointF p) { send(w, QEvent::MouseMove, p, Qt::NoButton, Qt::NoButton); }
    static void drag(QWidget* w, QPointF from, QPointF to) {
        send(w, QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
        send(w, QEvent::MouseMove, (from + to) / 2, Qt::NoButton, Qt::LeftButton);
        send(w, QEvent::MouseMove, to, Qt::NoButton, Qt::LeftButton);
        send(w, QEvent::MouseButtonRelease, to, Qt::LeftButton, Qt::NoButton);
    }

    std::unique_ptr<AnnotationToolSettingsStore> store;
    std::unique_ptr<ScreenshotOverlaySession> session;
    std::vector<OverlayOutcome> outcomes;
    std::function<void()> onOutcome;
};

TEST_F(ScreenshotSessionTest, PointerOnTheSecondDisplay) {
    start(twoScreens(), QPoint(850, 50));
    ASSERT_EQ(session->entryCount(), 2);
    ScreenshotOverlayView* first = session->view(0);
    ScreenshotOverlayView* second = session->view(1);
    EXPECT_TRUE(session->panel(0)->isVisible());
    EXPECT_TRUE(session->panel(1)->isVisible());
    EXPECT_EQ(session->panel(1)->geometry(), QRect(800, 0, 640, 480));
    EXPECT_EQ(second->size(), QSize(640, 480));
    EXPECT_EQ(session->keyEntry(), 1);
    EXPECT_TRUE(second->showHint());
    EXPECT_FALSE(first->showHint());
    // The window under the pointer is outlined at once, with the loupe.
    EXPECT_EQ(second->hoveredWindowRect(), QRectF(40, 40, 100, 100));
    EXPECT_FALSE(second->magnifierView()->isHidden());
    EXPECT_FALSE(first->hoveredWindowRect());
    EXPECT_TRUE(session->panel(1)->windowFlags() & Qt::X11BypassWindowManagerHint);
    EXPECT_TRUE(session->panel(1)->windowFlags() & Qt::WindowStaysOnTopHint);
}

TEST_F(ScreenshotSessionTest, PointerOutsideEveryDisplay) {
    start(twoScreens(), QPoint(5000, 5000));
    // With the pointer on no display, the first one takes over, but no window is outlined.
    EXPECT_EQ(session->keyEntry(), 0);
    EXPECT_TRUE(session->view(0)->showHint());
    EXPECT_FALSE(session->view(1)->showHint());
    EXPECT_FALSE(session->view(0)->hoveredWindowRect());
}

TEST_F(ScreenshotSessionTest, PointerMovesAcrossDisplays) {
    start(twoScreens(), QPoint(150, 150));
    ScreenshotOverlayView* a = session->view(0);
    ScreenshotOverlayView* b = session->view(1);
    ASSERT_EQ(a->hoveredWindowRect(), QRectF(100, 100, 200, 100));
    move(b, {300, 300});
    EXPECT_EQ(session->keyEntry(), 1);
    EXPECT_TRUE(b->showHint());
    EXPECT_FALSE(a->showHint());
    EXPECT_FALSE(a->hoveredWindowRect());
    EXPECT_TRUE(a->magnifierView()->isHidden());
    // (300, 300) misses the window at 40 to 140, so the whole display is offered instead.
    EXPECT_EQ(b->hoveredWindowRect(), b->bounds());

    // A selection on A: moving over B changes nothing.
    drag(a, {50, 50}, {300, 300});
    ASSERT_TRUE(a->hasEstablishedSelection());
    EXPECT_EQ(session->keyEntry(), 0);
    // The hint is compared with its earlier value because only the lack of change matters here.
    const bool hint = b->showHint();
    move(b, {100, 100});
    EXPECT_EQ(session->keyEntry(), 0);
    EXPECT_EQ(b->showHint(), hint);
    EXPECT_TRUE(a->hasEstablishedSelection());
}

TEST_F(ScreenshotSessionTest, PressOnAnotherDisplayDiscardsTheFirstSelection) {
    start(twoScreens(), QPoint(150, 150));
    ScreenshotOverlayView* a = session->view(0);
    ScreenshotOverlayView* b = session->view(1);
    drag(a, {50, 50}, {400, 400});
    QTest::mousePress(a->toolbarView()->toolButton(AnnotationTool::rectangle), Qt::LeftButton, {}, QPoint(5, 5));
    // Drawn inside the 50 to 400 selection with the rectangle tool active, so this drag adds an
    // annotation and leaves the selection in place.
    drag(a, {100, 100}, {200, 200});
    ASSERT_EQ(a->history().items().size(), 1);
    send(b, QEvent::MouseButtonPress, {20, 20}, Qt::LeftButton, Qt::LeftButton);
    EXPECT_EQ(session->keyEntry(), 1);
    EXPECT_FALSE(a->selectionRect());
    EXPECT_TRUE(a->history().items().isEmpty());
    EXPECT_TRUE(a->history().undoStack().isEmpty());
    EXPECT_FALSE(a->showHint());
    EXPECT_TRUE(a->toolbarView()->isHidden());
    send(b, QEvent::MouseButtonRelease, {20, 20}, Qt::LeftButton, Qt::NoButton);
    // Press and release at one point is a click, not a drag. (20, 20) lies outside the window, so
    // the whole display becomes the selection.
    EXPECT_EQ(b->selectionRect(), b->bounds());
}

TEST_F(ScreenshotSessionTest, ConfirmClosesEveryPanelFirstAndDeliversOnce) {
    start(twoScreens(), QPoint(900, 100));
    ScreenshotOverlayView* b = session->view(1);
    QPointer<ScreenshotOverlayPanel> panelA = session->panel(0);
    QPointer<ScreenshotOverlayPanel> panelB = session->panel(1);
    bool closedFirst = false;
    // Evaluated inside the callback: both panels must still exist but already be hidden when the
    // outcome arrives. The QPointers turn null if a panel is deleted early.
    onOutcome = [&] { closedFirst = panelA && panelB && !panelA->isVisible() && !panelB->isVisible(); };
    drag(b, {10, 10}, {110, 60});
    QTest::keyClick(b, Qt::Key_Return);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_TRUE(closedFirst);
    EXPECT_EQ(outcomes[0].kind, OverlayOutcome::Kind::confirmedClipboard);
    // Twice the pixels of the 100 x 50 point selection on the 2x display.
    EXPECT_EQ(outcomes[0].image, twoScreens()[1].image.copy(20, 20, 200, 100));
    EXPECT_TRUE(session->isFinished());
    EXPECT_EQ(session->entryCount(), 0);

    // Later finishing calls from any view deliver nothing.
    QTest::keyClick(b, Qt::Key_Escape);
    // The session has already finished, so this must be a silent no-op and the count stays at 1.
    session->cancel();
    EXPECT_EQ(outcomes.size(), 1u);
}

TEST_F(ScreenshotSessionTest, CancelClosesEverything) {
    start(twoScreens(), QPoint(100, 100));
    QPointer<ScreenshotOverlayPanel> panel = session->panel(0);
    session->cancel();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].kind, OverlayOutcome::Kind::cancelled);
    EXPECT_FALSE(panel->isVisible());
    EXPECT_FALSE(panel->keyboardGrabWanted());
    session->cancel();
    EXPECT_EQ(outcomes.size(), 1u);
    // The panels go with the session, in a later turn.
    session.reset();
    // Resetting the session only schedules the panels for deletion; this flush carries it out, and
    // the QPointer then reads null.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(panel);
}

TEST_F(ScreenshotSessionTest, FailuresAndRightButtonCancel) {
    start(twoScreens(), QPoint(100, 100));
    send(session->view(0), QEvent::MouseButtonPress, {10, 10}, Qt::RightButton, Qt::RightButton);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].kind, OverlayOutcome::Kind::cancelled);
}

TEST_F(ScreenshotSessionTest, NoScreensFailsInALaterTurn) {
    start({}, QPoint(0, 0));
    // No outcome may arrive during construction: the owner's session pointer is not yet assigned
    // then, so a callback that resets it would have no effect. The failure comes once the event
    // loop runs.
    EXPECT_TRUE(outcomes.empty());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !outcomes.empty(); }, 5000));
    EXPECT_EQ(outcomes[0].kind, OverlayOutcome::Kind::failed);
    EXPECT_EQ(outcomes[0].code, QStringLiteral("no_display"));
}

TEST_F(ScreenshotSessionTest, OwnerMayDropTheSessionInsideTheCompletion) {
    start(twoScreens(), QPoint(100, 100));
    // Destroys the session from within its own callback, while the view is still handling the
    // Return key. This works only if the panels are deleted later, which the flush at the end of
    // the test then does.
    onOutcome = [&] { session.reset(); };
    ScreenshotOverlayView* a = session->view(0);
    drag(a, {10, 10}, {110, 60});
    QTest::keyClick(a, Qt::Key_Return);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_FALSE(session);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace
}  // namespace pelvane::host::screenshot

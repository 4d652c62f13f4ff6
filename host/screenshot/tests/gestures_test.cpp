/*
 * Drives the overlay view with synthetic mouse events and checks the selection rectangle, the
 * annotation history, the drag mode and the child widgets that result. A test starts from the
 * fixture's fresh 800 by 600 view with two overlapping windows, usually makes a selection first,
 * then presses tool buttons and drags. Pressing the button of the tool already chosen turns it
 * off; the tests that pick, move or resize annotations rely on this, because a press draws while a
 * drawing tool is on. The last test calls the static geometry helpers directly. Coordinates are
 * view points, not image pixels.
 */
#include "overlay_harness.hpp"

namespace pelvane::host::screenshot {
namespace {

using testing::OverlayFixture;

class ScreenshotGesturesTest : public OverlayFixture {};

TEST_F(ScreenshotGesturesTest, ClicksSelectTheWindowOrTheDisplay) {
    // Both windows contain (150, 150). The first in the list wins, so the smaller rectangle is
    // expected.
    move({150, 150});
    click({150, 150});
    EXPECT_EQ(view->selectionRect(), QRectF(100, 100, 300, 200));
    EXPECT_FALSE(view->hoveredWindowRect());
    EXPECT_FALSE(view->toolbarView()->isHidden());
    EXPECT_TRUE(view->magnifierView()->isHidden());
    EXPECT_EQ(recorded.beginSelection, 1);
    EXPECT_FALSE(view->showHint());

    // A press outside the selection starts again; a short drag is still a click.
    press({20, 20});
    // The pointer ends about 3.2 points from the press, too near to count as a drag. No window
    // holds (20, 20), so the whole view is selected.
    dragTo({22, 22.5});
    release({22, 22.5});
    EXPECT_EQ(view->selectionRect(), view->bounds());

    // The first listed window that contains the point wins.
    press({60, 60});
    release({60, 60});
    EXPECT_EQ(view->selectionRect(), view->bounds());  // inside the old selection: moved, not reselected
    // Dropping the full-view selection first matters: with it in place the click would again count
    // as a move. Only the second window reaches (60, 60), since the first starts at 100.
    rightClick({60, 60});
    click({60, 60});
    EXPECT_EQ(view->selectionRect(), QRectF(50, 50, 600, 500));
}

TEST_F(ScreenshotGesturesTest, DragsCreateSelections) {
    // Dragged up and to the left, so the corners must be put in order: x 200 to 300 and y 250 to
    // 300. The toolbar then sits 8 points below the bottom edge at 300.
    drag({300, 300}, {200, 250});
    EXPECT_EQ(view->selectionRect(), QRectF(200, 250, 100, 50));
    EXPECT_EQ(view->toolbarView()->geometry().top(), 300 + 8);

    // Too small: no selection, no toolbar, the loupe shows.
    rightClick({10, 10});
    // The right click above has cleared the old selection, whose bottom-right corner is exactly
    // (300, 300); this press would otherwise grab that handle and resize.
    press({300, 300});
    dragTo({306, 300});
    // The rectangle is now 1.5 wide and 40 high. The mode stays Creating until the release, where
    // the narrow side alone rules the selection out.
    dragTo({301.5, 340});
    ASSERT_TRUE(std::holds_alternative<drag::Creating>(view->dragMode()));
    release({301.5, 340});
    EXPECT_FALSE(view->selectionRect());
    EXPECT_TRUE(view->toolbarView()->isHidden());
    EXPECT_FALSE(view->magnifierView()->isHidden());
    EXPECT_TRUE(std::holds_alternative<drag::None>(view->dragMode()));
}

TEST_F(ScreenshotGesturesTest, MovingAndResizingTheSelection) {
    // The drags below start at the middle of the selection, well away from its edges, so they move
    // it instead of resizing it.
    select(QRectF(100, 100, 200, 100));
    // The pointer travels 700 points, but a selection 200 wide in a view 800 wide can start no
    // further right than 600.
    drag({200, 150}, {900, 150});  // moved against the right edge
    EXPECT_EQ(view->selectionRect(), QRectF(600, 100, 200, 100));
    drag({700, 150}, {700, -50});
    EXPECT_EQ(view->selectionRect(), QRectF(600, 0, 200, 100));

    // Dragging the left edge past the right one flips the rectangle, inside the view.
    select(QRectF(100, 100, 200, 100));
    // The right edge at 300 stays fixed while the dragged edge stops at the view's 800, which
    // gives x 300 and width 500.
    drag({100, 150}, {900, 150});
    EXPECT_EQ(view->selectionRect(), QRectF(300, 100, 500, 100));
    drag({300, 150}, {799.5, 150});  // resized to half a point: no selection
    EXPECT_FALSE(view->selectionRect());
}

TEST_F(ScreenshotGesturesTest, AnnotationsStayWhereTheyAreWhenTheSelectionMoves) {
    select(QRectF(100, 100, 300, 200));
    // The second press on the rectangle button turns the tool off, so the next drag, which starts
    // on empty space inside the selection, moves the selection by (50, 10) instead of drawing.
    chooseTool(AnnotationTool::rectangle);
    drag({150, 150}, {200, 200});
    chooseTool(AnnotationTool::rectangle);
    drag({300, 250}, {350, 260});
    EXPECT_EQ(view->selectionRect(), QRectF(150, 110, 300, 200));
    ASSERT_EQ(view->history().items().size(), 1);
    EXPECT_EQ(view->history().items()[0].boundingRect(), QRectF(150, 150, 50, 50));
}

TEST_F(ScreenshotGesturesTest, PressOutsideDiscardsAnnotations) {
    select(QRectF(100, 100, 300, 200));
    chooseTool(AnnotationTool::arrow);
    drag({150, 150}, {250, 150});
    ASSERT_EQ(view->history().items().size(), 1);
    // The point is outside the selection, so the press starts over and takes the items, the undo
    // steps and the chosen tool with it. Undo cannot bring the arrow back.
    click({600, 500});
    EXPECT_TRUE(view->history().items().isEmpty());
    EXPECT_TRUE(view->history().undoStack().isEmpty());
    EXPECT_FALSE(view->toolbarView()->selectedTool());
    EXPECT_FALSE(view->toolbarView()->undoButton()->isButtonEnabled());
}

TEST_F(ScreenshotGesturesTest, PressOnTheToolbarOnlyHidesTheHint) {
    select(QRectF(100, 100, 300, 200));
    const QRectF toolbar(view->toolbarView()->geometry());
    view->setShowHint(true);
    const int begins = recorded.beginSelection;
    // The harness sends the press to the view itself, even though the toolbar covers this point.
    // The callback is still reported, but no drag mode starts and the selection is kept.
    press(toolbar.center());
    EXPECT_EQ(recorded.beginSelection, begins + 1);
    EXPECT_FALSE(view->showHint());
    EXPECT_TRUE(std::holds_alternative<drag::None>(view->dragMode()));
    EXPECT_EQ(view->selectionRect(), QRectF(100, 100, 300, 200));
}

TEST_F(ScreenshotGesturesTest, PressWithAnOpenEditorOnlyCommits) {
    select(QRectF(100, 100, 300, 200));
    chooseTool(AnnotationTool::text);
    click({150, 150});
    type(QStringLiteral("note"));
    // The open editor takes precedence: the press stores the note as an item and goes no further,
    // so the selection survives.
    press({700, 500});  // outside: would start a new selection otherwise
    release({700, 500});
    EXPECT_FALSE(view->activeTextEditor());
    EXPECT_EQ(view->history().items().size(), 1);
    EXPECT_EQ(view->selectionRect(), QRectF(100, 100, 300, 200));
}

TEST_F(ScreenshotGesturesTest, SmallestItems) {
    select(QRectF(100, 100, 300, 200));
    chooseTool(AnnotationTool::rectangle);
    // One point wide is just enough for a rectangle. The next one is 1.5 by 0.5 and is dropped
    // because of its height.
    drag({150, 150}, {151, 180});
    ASSERT_EQ(view->history().items().size(), 1);
    EXPECT_EQ(view->history().items()[0].as<RectangleAnnotation>()->rect, QRectF(150, 150, 1, 30));
    EXPECT_TRUE(view->toolbarView()->undoButton()->isButtonEnabled());
    drag({200, 200}, {201.5, 200.5});
    EXPECT_EQ(view->history().items().size(), 1);

    chooseTool(AnnotationTool::arrow);
    // Arrows are judged by length, with 4 as the shortest kept: 3.9 leaves the history alone and 4
    // adds an item.
    drag({150, 250}, {153.9, 250});
    EXPECT_EQ(view->history().items().size(), 1);
    drag({150, 250}, {154, 250});
    EXPECT_EQ(view->history().items().size(), 2);

    chooseTool(AnnotationTool::brush);
    // A brush needs no movement, so a click leaves a dot of one point. The in-progress state must
    // be empty afterwards, or it would leak into the next stroke.
    click({300, 200});
    ASSERT_EQ(view->history().items().size(), 3);
    EXPECT_EQ(view->history().items()[2].as<BrushAnnotation>()->points, QList<QPointF>{QPointF(300, 200)});
    EXPECT_FALSE(view->inProgressItem());
    EXPECT_TRUE(view->inProgressPoints().isEmpty());
}

TEST_F(ScreenshotGesturesTest, StrokePointsAreSpacedClampedAndBounded) {
    select(QRectF(100, 100, 300, 200));
    chooseTool(AnnotationTool::brush);
    press({150, 150});
    dragTo({151, 150});     // closer than 1.5: skipped
    dragTo({152, 150});
    dragTo({500, 150});     // clamped into the selection
    ASSERT_TRUE(view->inProgressItem());
    EXPECT_EQ(view->inProgressPoints(), (QList<QPointF>{{150, 150}, {152, 150}, {400, 150}}));
    release({400.6, 150});  // at least 0.5 from the last: kept? 0.6 -> clamped to 400: 0 away
    EXPECT_EQ(view->history().items().last().as<BrushAnnotation>()->points.size(), 3);

    press({110, 110});
    // Neighbouring points are at least 2 apart, so the spacing rule drops none after the first,
    // which repeats the press. That offers 5000 points in all, with y staying below 300 and thus
    // inside the selection. Only the limit of 4096 can stop the list, and the release must not add
    // one more.
    for (int i = 0; i < 5000; ++i)
        dragTo({110 + (i % 2) * 2.0, 110 + i * 0.038});
    EXPECT_EQ(view->inProgressPoints().size(), 4096);
    release({300, 300});
    EXPECT_EQ(view->history().items().last().as<BrushAnnotation>()->points.size(), 4096);
}

TEST_F(ScreenshotGesturesTest, MosaicBlocksFollowTheSize) {
    select(QRectF(100, 100, 300, 200));
    chooseTool(AnnotationTool::mosaic);
    struct Case {
        int size;
        int block;
    };
    // The expected block is two thirds of the size with the fraction dropped: 40 gives 26.67, so
    // 26, and 19 gives 12.67, so 12. The size changes while the tool stays chosen, so the next
    // stroke has to pick it up.
    for (Case c : {Case{6, 4}, Case{18, 12}, Case{40, 26}, Case{19, 12}}) {
        store->setSize(c.size, AnnotationTool::mosaic);
        drag({150, 150}, {250, 150});
        const auto* mosaic = view->history().items().last().as<MosaicAnnotation>();
        ASSERT_TRUE(mosaic);
        EXPECT_EQ(mosaic->blockPixels, c.block) << c.size;
        EXPECT_EQ(mosaic->brushWidth, c.size);
    }
    // A mosaic is never picked: a press on it with no tool moves the selection.
    chooseTool(AnnotationTool::mosaic);
    press({200, 150});
    EXPECT_TRUE(std::holds_alternative<drag::Moving>(view->dragMode()));
    release({200, 150});
    EXPECT_FALSE(view->selectedAnnotationIndex());
}

TEST_F(ScreenshotGesturesTest, MovingAnnotations) {
    select(QRectF(100, 100, 300, 200));
    chooseTool(AnnotationTool::rectangle);
    drag({150, 150}, {200, 200});
    chooseTool(AnnotationTool::rectangle);
    const int undoSteps = int(view->history().undoStack().size());

    // The press is 2 points below the top edge and 10 from the corner, so it takes the outline and
    // not a corner handle. The pointer moves about 0.78 points; the item is put back but remains
    // selected.
    drag({160, 152}, {160.6, 152.5});  // less than a point: restored, no undo step
    EXPECT_EQ(view->history().items()[0].boundingRect(), QRectF(150, 150, 50, 50));
    EXPECT_EQ(view->history().undoStack().size(), undoSteps);
    EXPECT_EQ(view->selectedAnnotationIndex(), 0);

    press({160, 152});
    // A move of -100 is cut to -50, where the item's left edge meets the selection's left edge at
    // 100.
    dragTo({60, 152});
    EXPECT_EQ(view->history().items()[0].boundingRect(), QRectF(100, 150, 50, 50));  // stops at the edge
    release({60, 152});
    EXPECT_EQ(view->history().undoStack().size(), undoSteps + 1);
    key(Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(view->history().items()[0].boundingRect(), QRectF(150, 150, 50, 50));
}

TEST_F(ScreenshotGesturesTest, ResizingAnnotations) {
    select(QRectF(100, 100, 300, 200));
    chooseTool(AnnotationTool::rectangle);
    drag({150, 150}, {200, 200});
    chooseTool(AnnotationTool::arrow);
    drag({250, 150}, {350, 150});
    chooseTool(AnnotationTool::arrow);
    const int steps = int(view->history().undoStack().size());

    click({150, 175});  // select the rectangle
    ASSERT_EQ(view->selectedAnnotationIndex(), 0);
    drag({200, 200}, {200, 200});  // the same rectangle: restored
    EXPECT_EQ(view->history().items()[0].as<RectangleAnnotation>()->rect, QRectF(150, 150, 50, 50));
    EXPECT_EQ(view->history().undoStack().size(), steps);
    // The corner's x is limited to the selection's right edge at 400 while y reaches 250, so the
    // size becomes 250 by 100.
    drag({200, 200}, {500, 250});  // bottom-right, clamped into the selection
    EXPECT_EQ(view->history().items()[0].as<RectangleAnnotation>()->rect, QRectF(150, 150, 250, 100));
    EXPECT_EQ(view->history().undoStack().size(), steps + 1);

    // The enlarged rectangle's top edge now runs along the arrow at y 150, so both lie under this
    // point. The arrow, added later, is the one picked.
    click({300, 151});  // select the arrow
    ASSERT_EQ(view->selectedAnnotationIndex(), 1);
    drag({350, 150}, {252, 150});  // shorter than 4: restored
    EXPECT_EQ(view->history().items()[1].as<ArrowAnnotation>()->end, QPointF(350, 150));
    drag({350, 150}, {380, 200});
    EXPECT_EQ(view->history().items()[1].as<ArrowAnnotation>()->end, QPointF(380, 200));
    EXPECT_EQ(view->history().undoStack().size(), steps + 2);
}

TEST_F(ScreenshotGesturesTest, DoubleClicks) {
    select(QRectF(100, 100, 300, 200));
    chooseTool(AnnotationTool::arrow);
    // The helper sends a full click before the double-click event, so the arrow tool sees presses
    // without movement. They leave no item: the arrow drawn next gets index 0.
    doubleClick({200, 200});  // with a tool: no confirmation
    EXPECT_TRUE(recorded.clipboard.empty());
    drag({150, 250}, {300, 250});
    chooseTool(AnnotationTool::arrow);
    doubleClick({200, 251});  // on an arrow: only selects it
    EXPECT_TRUE(recorded.clipboard.empty());
    EXPECT_EQ(view->selectedAnnotationIndex(), 0);
    EXPECT_FALSE(view->activeTextEditor());

    chooseTool(AnnotationTool::text);
    click({150, 130});
    type(QStringLiteral("abc"));
    chooseTool(AnnotationTool::text);  // commits and deselects the tool
    ASSERT_EQ(view->history().items().size(), 2);
    doubleClick(view->history().items()[1].boundingRect().center());
    ASSERT_TRUE(view->activeTextEditor());
    EXPECT_EQ(editorText()->toPlainText(), QStringLiteral("abc"));
    EXPECT_EQ(editorText()->textCursor().position(), 3);
    EXPECT_EQ(view->editingTextAnnotationIndex(), 1);
    // This Escape goes to the editor and closes it. The one after it goes to the view and
    // deselects the text, so the last double-click starts with nothing selected.
    QTest::keyClick(editorText(), Qt::Key_Escape);

    key(Qt::Key_Escape);  // deselect
    doubleClick({350, 150});  // empty spot inside, no tool: confirms
    EXPECT_EQ(recorded.clipboard.size(), 1u);
}

TEST_F(ScreenshotGesturesTest, HoverWithASelectionHidesTheLoupe) {
    move({150, 150});
    EXPECT_FALSE(view->magnifierView()->isHidden());
    EXPECT_EQ(view->hoveredWindowRect(), QRectF(100, 100, 300, 200));
    move({60, 60});
    EXPECT_EQ(view->hoveredWindowRect(), QRectF(50, 50, 600, 500));
    select(QRectF(100, 100, 300, 200));
    move({500, 500});
    EXPECT_TRUE(view->magnifierView()->isHidden());
}

TEST_F(ScreenshotGesturesTest, HitHandleTable) {
    const QRectF r(100, 100, 200, 100);
    struct Case {
        const char* name;
        QPointF point;
        std::optional<HandlePosition> handle;
    };
    // Handle points answer within a distance of 7, edges within a band of 5. The point (94, 95) is
    // 6 and 5 away from the corner, about 7.8 in a straight line, so it misses the corner, and it
    // lies too far left for the top band.
    const std::vector<Case> cases = {
        {"top-left within 7", {95, 96}, HandlePosition::topLeft},
        {"top mid", {200, 107}, HandlePosition::top},
        {"right mid", {306, 150}, HandlePosition::right},
        {"top band", {150, 104}, HandlePosition::top},
        {"bottom band", {150, 205}, HandlePosition::bottom},
        {"left band", {96, 130}, HandlePosition::left},
        {"right band", {303, 180}, HandlePosition::right},
        {"band ends 5 past", {94, 100 - 5}, std::nullopt},
        {"inside", {150, 150}, std::nullopt},
        {"outside", {150, 90}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ScreenshotOverlayView::hitHandle(c.point, r), c.handle);
    }
    // A thin rectangle answers the top band before the bottom one.
    EXPECT_EQ(ScreenshotOverlayView::hitHandle({150, 101}, QRectF(100, 100, 200, 2)), HandlePosition::top);

    // The item may move left by only 20 before it meets x 100; the 30 downward fits and passes
    // unchanged.
    EXPECT_EQ(ScreenshotOverlayView::clampedDelta({-50, 30}, QRectF(120, 120, 20, 20), r), QPointF(-20, 30));
    // Wider than the bounds: limited to hi..lo.
    EXPECT_EQ(ScreenshotOverlayView::clampedDelta({-80, 0}, QRectF(50, 90, 300, 20), r), QPointF(-50, 10));
}

}  // namespace
}  // namespace pelvane::host::screenshot

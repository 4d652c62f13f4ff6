/*
 * Checks what the overlay view shows and hands out: the pixel crop behind a selection, the painted
 * frame, cursors, keys, the right button, the tooltip and the images given to the clipboard and
 * save callbacks. Tests drive the view through the fixture's helpers, then read its state, render
 * a frame or inspect the recorded callbacks. The image has two pixels per view point, so view
 * coordinates double in a result, and the crop's own origin is then subtracted.
 */
#include "overlay_harness.hpp"

#include <pelvane/host/screenshot/colors.hpp>

#include <QLabel>
#include <QScopeGuard>

namespace pelvane::host::screenshot {
namespace {

using testing::OverlayFixture;
using testing::patternImage;

class ScreenshotOverlayViewTest : public OverlayFixture {};

TEST_F(ScreenshotOverlayViewTest, PixelScaleComesFromTheImage) {
    select(QRectF(100, 50, 100, 50));
    ASSERT_EQ(view->selectionRect(), QRectF(100, 50, 100, 50));
    EXPECT_EQ(view->pixelRect(*view->selectionRect()), QRect(200, 100, 200, 100));
    // With no annotations the result must equal the raw crop pixel for pixel, so confirming may
    // not resample the image.
    key(Qt::Key_Return);
    ASSERT_EQ(recorded.clipboard.size(), 1u);
    EXPECT_EQ(recorded.clipboard[0], view->image().copy(200, 100, 200, 100));

    struct Case {
        const char* name;
        QRectF rect;
        std::optional<QRect> pixels;
    };
    // Pixels are points times 2, clipped to the image. In the fractional case the start 20.6, 21.2
    // goes down to 20, 21, and 2.5 points make 5 pixels. At the right edge only 20 of the 80
    // pixels remain. The huge case is far beyond the range of int and must still come out as the
    // whole image.
    const std::vector<Case> cases = {
        {"1 point wide", {10, 10, 1, 40}, std::nullopt},
        {"fractions grow outward", {10.3, 10.6, 2.5, 2.5}, QRect(20, 21, 5, 5)},
        {"past the right edge", {790, 590, 40, 40}, QRect(1580, 1180, 20, 20)},
        {"outside", {900, 10, 20, 20}, std::nullopt},
        {"huge", {-1e30, -1e30, 2e30, 2e30}, QRect(0, 0, 1600, 1200)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(view->pixelRect(c.rect), c.pixels);
    }
}

TEST_F(ScreenshotOverlayViewTest, DimensionPillPlacement) {
    const auto pill = view->dimensionPillFrame(QRectF(300, 200, 100, 50));
    ASSERT_TRUE(pill);
    EXPECT_EQ(pill->left(), 300);
    // The pill normally starts at the selection's left edge and ends 6 points above its top.
    EXPECT_EQ(pill->bottom(), 200 - 6);

    // At the right edge: never closer than 6 points to it.
    const auto right = view->dimensionPillFrame(QRectF(780, 200, 20, 50));
    ASSERT_TRUE(right);
    // Starting at 780 the pill would run past the view, so it is pushed left until its right edge
    // is at 794.
    EXPECT_EQ(right->right(), 800 - 6);
    // Near the top: inside the selection, 6 points below its top edge.
    const auto top = view->dimensionPillFrame(QRectF(300, 10, 100, 50));
    ASSERT_TRUE(top);
    // There is no room above a selection that starts at y 10, so the pill goes inside it: 10 + 6 =
    // 16.
    EXPECT_EQ(top->top(), 16);
    const auto left = view->dimensionPillFrame(QRectF(2, 300, 100, 50));
    EXPECT_EQ(left->left(), 6);
    // A rectangle 1 point wide has no pixel crop, and it gets no pill either.
    EXPECT_FALSE(view->dimensionPillFrame(QRectF(300, 200, 1, 50)));
}

TEST_F(ScreenshotOverlayViewTest, HandlesAppearFromEightPoints) {
    auto solid = [](Qt::GlobalColor color) {
        QImage image(viewSize, QImage::Format_RGB32);
        image.fill(color);
        return image;
    };
    // On a black image without windows, pure white near the selection can come only from the
    // handles. The outline at 0.85 reaches about 217, not 255.
    makeView(solid(Qt::black), {});
    // Handles are filled pure white; the outline is white at 0.85 only.
    auto whitePixels = [&](const QRectF& r) {
        // Each new rectangle starts outside the previous one, so the drag creates a selection and
        // does not move the old one.
        select(r);
        const QImage image = render();
        int count = 0;
        for (int y = int(r.top()) - 6; y < int(r.bottom()) + 6; ++y)
            for (int x = int(r.left()) - 6; x < int(r.right()) + 6; ++x)
                count += image.pixel(x, y) == qRgb(255, 255, 255) ? 1 : 0;
        return count;
    };
    // Eight points is the smallest side that gets handles; at seven only the outline is drawn.
    EXPECT_GT(whitePixels(QRectF(100, 100, 8, 8)), 8);
    EXPECT_EQ(whitePixels(QRectF(300, 300, 7, 7)), 0);
    EXPECT_EQ(whitePixels(QRectF(400, 300, 1, 7)), 0);
    EXPECT_EQ(view->selectionRect(), std::nullopt);  // 1 wide is no selection after a drag
    // The selection is drawn undimmed; outside is dimmed.
    const QImage image = render();
    EXPECT_EQ(image.pixel(500, 500), qRgb(0, 0, 0));
    // Black stays black when dimmed, so the dimming is measured on white: 255 * (1 - 0.42) is
    // about 148.
    makeView(solid(Qt::white), {});
    select(QRectF(100, 100, 200, 200));
    const QImage dimmed = render();
    EXPECT_EQ(dimmed.pixel(200, 200), qRgb(255, 255, 255));
    EXPECT_NEAR(qRed(dimmed.pixel(500, 500)), 148, 2);  // white under black at 0.42
}

TEST_F(ScreenshotOverlayViewTest, HoverOutlinesTheWindowOrTheDisplay) {
    makeView(patternImage(viewSize * 2), {QRectF(100, 100, 300, 200)});
    // The point lies outside the only window, so the hover falls back to the whole display, which
    // maps to the full 1600 by 1200 image.
    move({700, 500});
    EXPECT_EQ(view->hoveredWindowRect(), view->bounds());
    EXPECT_EQ(view->pixelRect(*view->hoveredWindowRect()), QRect(0, 0, 1600, 1200));
    EXPECT_FALSE(view->magnifierView()->isHidden());
    move({150, 150});
    EXPECT_EQ(view->hoveredWindowRect(), QRectF(100, 100, 300, 200));
    EXPECT_GE(recorded.mouseMoved, 2);
    // Leaving the view must clear the hover and hide the loupe, or both would stay at the last
    // pointer position.
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(view.get(), &leave);
    EXPECT_FALSE(view->hoveredWindowRect());
    EXPECT_TRUE(view->magnifierView()->isHidden());
}

TEST_F(ScreenshotOverlayViewTest, UndoKeys) {
    select(QRectF(100, 100, 400, 300));
    chooseTool(AnnotationTool::rectangle);
    drag({150, 150}, {250, 250});
    ASSERT_EQ(view->history().items().size(), 1);
    // Undo wants Control alone. With Shift or Alt added the key changes nothing.
    key(Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    key(Qt::Key_Z, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_EQ(view->history().items().size(), 1);
    key(Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(view->history().items().size(), 0);
    EXPECT_FALSE(view->toolbarView()->undoButton()->isButtonEnabled());
}

TEST_F(ScreenshotOverlayViewTest, DeleteRemovesTheSelectedAnnotationAsOneStep) {
    select(QRectF(100, 100, 400, 300));
    chooseTool(AnnotationTool::arrow);
    drag({150, 150}, {300, 150});
    chooseTool(AnnotationTool::arrow);  // deselect the tool
    // With no annotation selected the key must not add an undo step either, so the stack still
    // holds only the step from drawing the arrow.
    key(Qt::Key_Delete);  // nothing selected: nothing happens
    EXPECT_EQ(view->history().items().size(), 1);
    EXPECT_EQ(view->history().undoStack().size(), 1);

    // The point is 2 below the arrow, close enough to pick it. The toolbar then inspects that
    // item.
    click({220, 152});
    ASSERT_EQ(view->selectedAnnotationIndex(), 0);
    EXPECT_EQ(view->toolbarView()->inspectedAnnotation()->tool, AnnotationTool::arrow);
    // Backspace works like Delete. Removing the item pushes a second undo step, and clears both
    // the selected index and the toolbar's inspected item, which would otherwise refer to an item
    // that is gone.
    key(Qt::Key_Backspace);
    EXPECT_TRUE(view->history().items().isEmpty());
    EXPECT_EQ(view->history().undoStack().size(), 2);
    EXPECT_FALSE(view->selectedAnnotationIndex());
    EXPECT_FALSE(view->toolbarView()->inspectedAnnotation());
    key(Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(view->history().items().size(), 1);
}

TEST_F(ScreenshotOverlayViewTest, EscapeClosesEditorThenDeselectsThenCancels) {
    select(QRectF(100, 100, 400, 300));
    chooseTool(AnnotationTool::text);
    click({150, 150});
    type(QStringLiteral("Hello"));
    // Control and Return inside the editor store the text but do not confirm the screenshot, so
    // the clipboard stays empty.
    QTest::keyClick(editorText(), Qt::Key_Return, Qt::ControlModifier);
    EXPECT_TRUE(recorded.clipboard.empty());
    ASSERT_EQ(view->history().items().size(), 1);
    chooseTool(AnnotationTool::text);  // no tool: double-click edits
    const QRectF bounds = view->history().items()[0].boundingRect();
    doubleClick(bounds.center());
    ASSERT_TRUE(view->activeTextEditor());
    type(QStringLiteral(" world"));
    // Escape drops the edit, so the item keeps "Hello" without " world", and it stays selected.
    // Each further Escape undoes one more level: first the annotation's selection, then the whole
    // screenshot.
    QTest::keyClick(editorText(), Qt::Key_Escape);
    EXPECT_FALSE(view->activeTextEditor());
    EXPECT_EQ(view->history().items()[0].as<TextAnnotation>()->content, QStringLiteral("Hello"));
    EXPECT_EQ(view->selectedAnnotationIndex(), 0);
    EXPECT_EQ(recorded.cancels, 0);
    key(Qt::Key_Escape);
    EXPECT_FALSE(view->selectedAnnotationIndex());
    EXPECT_EQ(recorded.cancels, 0);
    key(Qt::Key_Escape);
    EXPECT_EQ(recorded.cancels, 1);
}

TEST_F(ScreenshotOverlayViewTest, RightButton) {
    rightClick({300, 300});  // no selection: the screenshot ends
    EXPECT_EQ(recorded.cancels, 1);

    select(QRectF(100, 100, 400, 300));
    chooseTool(AnnotationTool::brush);
    drag({150, 150}, {300, 200});
    ASSERT_EQ(view->history().items().size(), 1);
    // Turned off here so that the check below proves that the right click brings the hint back.
    view->setShowHint(false);
    // With a selection present the right button resets the view and does not cancel, so the cancel
    // count stays at 1. The hover is worked out again at once from this point. It lies exactly on
    // the second window's bottom edge, 50 + 500, which does not count as inside, so the display is
    // expected.
    rightClick({600, 550});
    EXPECT_EQ(recorded.cancels, 1);
    EXPECT_FALSE(view->selectionRect());
    EXPECT_TRUE(view->history().items().isEmpty());
    EXPECT_TRUE(view->history().undoStack().isEmpty());
    EXPECT_TRUE(view->toolbarView()->isHidden());
    EXPECT_FALSE(view->toolbarView()->selectedTool());
    EXPECT_TRUE(view->showHint());
    EXPECT_EQ(view->hoveredWindowRect(), view->bounds());
    EXPECT_FALSE(view->magnifierView()->isHidden());
}

TEST_F(ScreenshotOverlayViewTest, ConfirmationComposesAtPixelScale) {
    // Nothing selected: nothing reported.
    key(Qt::Key_Return);
    EXPECT_TRUE(recorded.clipboard.empty());

    select(QRectF(100, 100, 400, 300));
    // Enter on the keypad confirms just like Return.
    key(Qt::Key_Enter);
    ASSERT_EQ(recorded.clipboard.size(), 1u);
    EXPECT_EQ(recorded.clipboard[0], view->image().copy(200, 200, 800, 600));

    // A red rectangle annotation appears in the result at twice its width.
    chooseTool(AnnotationTool::rectangle);
    // The width changes after the tool was chosen, and the next drawing has to use it.
    store->setSize(4, AnnotationTool::rectangle);
    drag({200, 200}, {300, 300});
    // The save button sends the image through its own callback, composed over the same crop.
    QTest::mousePress(view->toolbarView()->saveButton(), Qt::LeftButton, {}, QPoint(10, 10));
    ASSERT_EQ(recorded.saveAs.size(), 1u);
    const QImage result = recorded.saveAs[0];
    ASSERT_EQ(result.size(), QSize(800, 600));
    const QColor red = AnnotationColor::palette()[0];
    // The left edge at view x 200 is image x 400, 200 into the crop, 8 pixels thick.
    const QRgb edge = result.pixel(200, 300);
    EXPECT_NEAR(qRed(edge), red.red(), 2);
    EXPECT_NEAR(qGreen(edge), red.green(), 2);
    EXPECT_NEAR(qRed(result.pixel(203, 300)), red.red(), 2);
    // The result pixel (300, 300) is the middle of the rectangle, at view point (250, 250).
    EXPECT_EQ(result.pixel(300, 300), view->image().pixel(500, 500));  // inside: untouched
    // The screen drawing was not in the result: no handles, no outline.
    EXPECT_EQ(result.pixel(0, 0), view->image().pixel(200, 200));
}

TEST_F(ScreenshotOverlayViewTest, OpenEditorTextIsPartOfTheResult) {
    select(QRectF(100, 100, 400, 300));
    chooseTool(AnnotationTool::text);
    click({120, 120});
    type(QStringLiteral("WWWW"));
    // Confirming has to commit the open editor before composing, or the typed text would be
    // missing from the image and from the history.
    key(Qt::Key_Return);  // the view's Return, while the editor is still open
    ASSERT_EQ(recorded.clipboard.size(), 1u);
    EXPECT_FALSE(view->activeTextEditor());
    ASSERT_EQ(view->history().items().size(), 1);
    const QImage result = recorded.clipboard[0];
    const QImage plain = view->image().copy(200, 200, 800, 600);
    int changed = 0;
    // The text starts 20 points into the selection, so 40 pixels into the crop, and this region
    // covers its beginning. The limit of 100 is loose because glyph shapes depend on the font.
    for (int y = 0; y < 80; ++y)
        for (int x = 0; x < 200; ++x)
            changed += result.pixel(x, y) != plain.pixel(x, y) ? 1 : 0;
    EXPECT_GT(changed, 100);
}

TEST_F(ScreenshotOverlayViewTest, SliderDragOnASelectedAnnotationIsOneUndoStep) {
    select(QRectF(100, 100, 400, 300));
    chooseTool(AnnotationTool::rectangle);
    drag({150, 150}, {300, 300});
    chooseTool(AnnotationTool::rectangle);
    click({150, 220});  // on its left edge
    ASSERT_EQ(view->selectedAnnotationIndex(), 0);
    const qreal before = view->history().items()[0].as<RectangleAnnotation>()->lineWidth;
    ASSERT_EQ(before, 3);
    auto* slider = view->toolbarView()->styleSlider();
    const int stacked = int(view->history().undoStack().size());
    // Sends events to the slider itself, at a fixed height of 12 and with x in the slider's own
    // coordinates.
    auto sliderEvent = [&](QEvent::Type type, qreal x, Qt::MouseButton button, Qt::MouseButtons buttons) {
        QMouseEvent event(type, QPointF(x, 12), QPointF(x, 12), button, buttons, {});
        QApplication::sendEvent(slider, &event);
    };
    sliderEvent(QEvent::MouseButtonPress, slider->width() * 0.2, Qt::LeftButton, Qt::LeftButton);
    // The track leaves 7 points free at both ends, so x is 7 plus the given fraction of the rest.
    // The last fraction, 0.45, on a scale from 1 to 20 gives 1 + 19 * 0.45 = 9.55, which rounds to
    // 10.
    for (qreal t : {0.25, 0.3, 0.35, 0.4, 0.45})
        sliderEvent(QEvent::MouseMove, 7 + (slider->width() - 14) * t, Qt::NoButton, Qt::LeftButton);
    sliderEvent(QEvent::MouseButtonRelease, 7 + (slider->width() - 14) * 0.45, Qt::LeftButton, Qt::NoButton);
    EXPECT_EQ(view->history().items()[0].as<RectangleAnnotation>()->lineWidth, 10);
    // The press and five moves change the line several times, but the whole drag is one undo step,
    // and one undo goes back to 3.
    EXPECT_EQ(view->history().undoStack().size(), stacked + 1);
    EXPECT_EQ(store->style(AnnotationTool::rectangle).size, 3);  // the store is not touched
    key(Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(view->history().items()[0].as<RectangleAnnotation>()->lineWidth, before);
}

TEST_F(ScreenshotOverlayViewTest, CursorShapes) {
    move({300, 300});
    EXPECT_EQ(cursor(), Qt::CrossCursor);
    select(QRectF(100, 100, 400, 300));
    struct Case {
        const char* name;
        QPointF point;
        Qt::CursorShape shape;
    };
    // Built after the selection was made, because the last case reads where the toolbar sits for
    // it. The top edge point is 50 away from the middle handle, so it tests the band along the
    // edge.
    const std::vector<Case> noTool = {
        {"inside", {300, 250}, Qt::OpenHandCursor},
        {"top-left handle", {102, 99}, Qt::SizeFDiagCursor},
        {"bottom-left handle", {100, 400}, Qt::SizeBDiagCursor},
        {"top edge", {250, 97}, Qt::SizeVerCursor},
        {"right edge", {503, 250}, Qt::SizeHorCursor},
        {"outside", {700, 50}, Qt::CrossCursor},
        {"on the toolbar", QRectF(view->toolbarView()->geometry()).center(), Qt::ArrowCursor},
    };
    for (const Case& c : noTool) {
        SCOPED_TRACE(c.name);
        move(c.point);
        EXPECT_EQ(cursor(), c.shape);
    }
    chooseTool(AnnotationTool::text);
    move({300, 250});
    EXPECT_EQ(cursor(), Qt::IBeamCursor);
    chooseTool(AnnotationTool::arrow);
    move({300, 250});
    EXPECT_EQ(cursor(), Qt::CrossCursor);
    drag({200, 200}, {300, 200});
    chooseTool(AnnotationTool::arrow);
    move({250, 201});
    EXPECT_EQ(cursor(), Qt::OpenHandCursor);  // over an annotation
    // Only a selected annotation offers its ends. Without this click, (300, 200) would show the
    // open hand like the rest of the arrow.
    click({250, 201});
    move({300, 200});
    EXPECT_EQ(cursor(), Qt::CrossCursor);  // an arrow end of the selected annotation
}

TEST_F(ScreenshotOverlayViewTest, TooltipGoesAboveTheHoveredButton) {
    QWidget window;
    view->setParent(&window);
    // A parent widget deletes its children, but the fixture's unique_ptr owns the view. The guard
    // is declared after the window and so runs before the window is destroyed, even when an
    // assertion leaves the test early; without it the view would be deleted twice.
    const auto detach = qScopeGuard([&] { view->setParent(nullptr); });
    window.show();
    select(QRectF(100, 100, 400, 300));
    ASSERT_FALSE(view->toolbarView()->isHidden());
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(view->toolbarView()->confirmButton(), &enter);
    auto* tip = view->toolbarTooltipView();
    ASSERT_FALSE(tip->isHidden());
    EXPECT_EQ(tip->label()->text(), view->toolbarView()->confirmButton()->tooltipText());
    // The button's place is translated into view coordinates, the ones the tooltip's geometry
    // uses.
    const QRect button(view->toolbarView()->confirmButton()->mapTo(view.get(), QPoint(0, 0)), QSize(30, 30));
    // QRect's bottom is the last row inside, one less than the real edge, hence the + 1. The
    // tooltip ends 6 points above the button.
    EXPECT_EQ(tip->geometry().bottom() + 1, button.top() - 6);
    EXPECT_NEAR(tip->geometry().center().x(), button.center().x(), 1);
    // Hiding the toolbar must take the tooltip along, since no leave event is sent here.
    view->toolbarView()->hide();
    EXPECT_TRUE(tip->isHidden());
}

TEST_F(ScreenshotOverlayViewTest, CachedItemsLookLikeDirectDrawing) {
    // Selecting the full view leaves nothing outside to be dimmed, so the frame can be compared
    // with plain drawing.
    select(QRectF(0, 0, 800, 600));
    chooseTool(AnnotationTool::brush);
    press({100, 100});
    // Neighbouring points are at least 2 apart, enough to be kept, so this becomes a long stroke.
    for (int i = 1; i < 300; ++i)
        dragTo({100 + i * 2.0, 100 + (i % 7) * 3.0});
    release({700, 100});
    chooseTool(AnnotationTool::mosaic);
    drag({100, 300}, {500, 320});
    chooseTool(AnnotationTool::text);
    click({200, 400});
    type(QStringLiteral("Cached text"));
    // Turning the tool off commits the text, which makes the third item.
    chooseTool(AnnotationTool::text);
    ASSERT_EQ(view->history().items().size(), 3);

    // Direct: the image scaled into the view, each item drawn by the renderer.
    QImage direct(viewSize, QImage::Format_ARGB32_Premultiplied);
    {
        // The inner block ends the painter before the image's pixels are read.
        QPainter painter(&direct);
        painter.drawImage(view->bounds(), view->image());
        for (const AnnotationItem& item : view->history().items())
            AnnotationRenderer::draw(item, painter, view->bounds(), view->mosaicCache());
    }
    for (int frame = 0; frame < 2; ++frame) {  // the first frame fills the cache, the second uses it
        SCOPED_TRACE(frame);
        const QImage shown = render();
        int different = 0;
        // A margin of 60 keeps the selection's outline and handles at the view's border out of the
        // comparison. Channels may differ by 2 to allow for rounding when layers are blended.
        for (int y = 60; y < 540; ++y)
            for (int x = 60; x < 740; ++x) {
                const QRgb a = shown.pixel(x, y), b = direct.pixel(x, y);
                different += std::abs(qRed(a) - qRed(b)) > 2 || std::abs(qGreen(a) - qGreen(b)) > 2 ||
                                     std::abs(qBlue(a) - qBlue(b)) > 2
                                 ? 1
                                 : 0;
            }
        EXPECT_EQ(different, 0);
    }
}

}  // namespace
}  // namespace pelvane::host::screenshot

/*
 * Checks the annotation toolbar on its own, without the overlay's drawing code: a plain widget of
 * 1440 by 900 stands behind it. Mouse presses and hover events go straight to its buttons, slider
 * and swatches, and the tests read back geometry, callbacks and stored styles. Style edits take
 * one of two paths: to the inspected annotation's style held by the toolbar, or, with just a tool
 * selected, to the settings store and its in-memory storage, which counts writes. The toolbar
 * keeps using the store, so the store must outlive it.
 */
#include <pelvane/host/screenshot/annotation_toolbar.hpp>
#include <pelvane/host/screenshot/screenshot_strings.hpp>

#include "test_app.hpp"

#include <QEnterEvent>
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

namespace pelvane::host::screenshot {
namespace {

class ScreenshotToolbarTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::application();
        storage = std::make_shared<MemoryStyleStorage>();
        store = std::make_unique<AnnotationToolSettingsStore>(storage);
        overlay = std::make_unique<QWidget>();
        overlay->resize(1440, 900);
        // The overlay owns the toolbar as its Qt parent, so the raw pointer is never deleted here.
        toolbar = new AnnotationToolbarView(*store, overlay.get());
        // An explicit hide keeps the toolbar hidden when the overlay is shown later, which the
        // tooltip test relies on.
        toolbar->hide();
    }

    // A press without a release is enough, since these controls act on the press. The point is the
    // centre of a 20-point swatch and well inside a 30-point button.
    void click(QWidget* widget) { QTest::mousePress(widget, Qt::LeftButton, {}, QPoint(10, 10)); }
    // Sends the event directly, so the result does not depend on where the real pointer is.
    static void hover(QWidget* widget, bool inside) {
        if (inside) {
            QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
            QApplication::sendEvent(widget, &enter);
        } else {
            QEvent leave(QEvent::Leave);
            QApplication::sendEvent(widget, &leave);
        }
    }
    // The bounds match the overlay's size. Positioning also lays out the bars, so tests call this
    // again after changing the tool.
    void showAround(const QRectF& selection) {
        toolbar->position(selection, QRectF(0, 0, 1440, 900));
        toolbar->show();
    }
    int selectedSwatches() const {
        int n = 0;
        for (const auto& [index, swatch] : toolbar->colorButtons())
            n += swatch->isSelected() ? 1 : 0;
        return n;
    }

    std::shared_ptr<MemoryStyleStorage> storage;
    // Members are destroyed in reverse order: the overlay goes first, with the toolbar in it, then
    // the store the toolbar refers to.
    std::unique_ptr<AnnotationToolSettingsStore> store;
    std::unique_ptr<QWidget> overlay;
    AnnotationToolbarView* toolbar = nullptr;
};

TEST_F(ScreenshotToolbarTest, SizesAndLayout) {
    showAround(QRectF(100, 100, 600, 300));
    // With no tool selected there is just the main bar, 38 high.
    EXPECT_EQ(toolbar->size(), QSize(352, 38));
    EXPECT_TRUE(toolbar->styleBarContainer()->isHidden());
    EXPECT_EQ(toolbar->mainBarContainer()->geometry(), QRect(0, 0, 352, 38));

    // Buttons are 30 wide with 2 between them, from an inset of 8: the sixth is at 8 + 5 x 32 =
    // 168.
    const int toolX[] = {8, 40, 72, 104, 136, 168};
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(toolbar->toolButtons()[i].second->geometry(), QRect(toolX[i], 4, 30, 30));
    // Five points on either side of the divider: 168 + 30 + 5 = 203, and the undo button follows
    // at 203 + 1 + 5 = 209.
    EXPECT_EQ(toolbar->dividerViews()[0]->geometry(), QRect(203, 9, 1, 20));
    EXPECT_EQ(toolbar->undoButton()->geometry(), QRect(209, 4, 30, 30));
    EXPECT_EQ(toolbar->saveButton()->geometry(), QRect(241, 4, 30, 30));
    EXPECT_EQ(toolbar->dividerViews()[1]->geometry(), QRect(276, 9, 1, 20));
    EXPECT_EQ(toolbar->cancelButton()->geometry(), QRect(282, 4, 30, 30));
    EXPECT_EQ(toolbar->confirmButton()->geometry(), QRect(314, 4, 30, 30));

    click(toolbar->toolButton(AnnotationTool::rectangle));
    showAround(QRectF(100, 100, 600, 300));
    // The main bar's 38, a gap of 6 and the style bar's 34 make 78.
    EXPECT_EQ(toolbar->size(), QSize(352, 78));
    EXPECT_FALSE(toolbar->styleBarContainer()->isHidden());
    // The style bar is aligned to the right end of the main bar: 35 + 317 = 352.
    EXPECT_EQ(toolbar->styleBarContainer()->geometry(), QRect(35, 44, 317, 34));
    EXPECT_EQ(toolbar->styleSlider()->geometry(), QRect(10, 5, 104, 24));
    EXPECT_EQ(toolbar->sizeLabel()->geometry(), QRect(120, 9, 24, 16));
    EXPECT_EQ(toolbar->dividerViews()[2]->geometry(), QRect(150, 8, 1, 18));
    EXPECT_EQ(toolbar->colorButtons()[0].second->geometry(), QRect(157, 7, 20, 20));
    // Swatches are 26 apart, so the sixth is at 157 + 5 x 26 = 287; with its 20 and a margin of 10
    // the bar is 317 wide.
    EXPECT_EQ(toolbar->colorButtons()[5].second->geometry(), QRect(287, 7, 20, 20));

    click(toolbar->toolButton(AnnotationTool::mosaic));
    showAround(QRectF(100, 100, 600, 300));
    // Mosaic has a size but no colour, so the bar ends 10 after the size label, 120 + 24 + 10 =
    // 154, and still lines up on the right: 198 + 154 = 352.
    EXPECT_EQ(toolbar->styleBarContainer()->geometry(), QRect(198, 44, 154, 34));
    EXPECT_TRUE(toolbar->dividerViews()[2]->isHidden());
    for (const auto& [index, swatch] : toolbar->colorButtons())
        EXPECT_TRUE(swatch->isHidden());
}

// Tries the places in order: below the selection, above it, then inside at its bottom. The
// toolbar's right edge follows the selection's, kept 10 from the sides of the bounds.
TEST_F(ScreenshotToolbarTest, Placement) {
    struct Case {
        const char* name;
        bool styleBar;
        QRectF selection;
        QRect frame;
        bool onTop;
        qreal boundsHeight = 900;
    };
    // Below: x is 1000 - 352 = 648 and y is 400 + 8 = 408. Above: 840 + 8 + 78 = 926 overruns 900,
    // so y is 400 - 8 - 78 = 314. Inside: above would be negative, so y is 890 - 8 - 78 = 804; in
    // the 150-high bounds the same sum gives 4, raised to 10. Right edge: 1440 - 10 - 352 = 1078.
    const std::vector<Case> cases = {
        {"below", false, {400, 100, 600, 300}, {648, 408, 352, 38}, false},
        {"below with style bar", true, {400, 100, 600, 300}, {648, 408, 352, 78}, false},
        {"above", true, {400, 400, 600, 440}, {648, 314, 352, 78}, true},
        {"above without style bar", false, {400, 400, 600, 460}, {648, 354, 352, 38}, false},
        {"inside", true, {400, 50, 600, 840}, {648, 804, 352, 78}, true},
        {"inside, never above 10", true, {400, 20, 600, 70}, {648, 10, 352, 78}, true, 150},
        {"left edge, narrow", false, {0, 100, 100, 100}, {10, 208, 352, 38}, false},
        {"right edge", false, {1200, 100, 240, 100}, {1078, 208, 352, 38}, false},
        {"halves round away", false, {400.5, 100.5, 600, 300}, {649, 409, 352, 38}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The tool comes before the positioning because the style bar changes the height, 38 or
        // 78, and with it the place that fits.
        toolbar->setSelectedTool(c.styleBar ? std::optional(AnnotationTool::arrow) : std::nullopt);
        toolbar->position(c.selection, QRectF(0, 0, 1440, c.boundsHeight));
        EXPECT_EQ(toolbar->geometry(), c.frame);
        EXPECT_EQ(toolbar->styleBarOnTop(), c.onTop);
        if (c.styleBar) {
            // The bar on top pushes the other one down by its own height plus 6: 34 + 6 = 40, or
            // 38 + 6 = 44.
            const int mainY = c.onTop ? 40 : 0;
            EXPECT_EQ(toolbar->mainBarContainer()->y(), mainY);
            EXPECT_EQ(toolbar->styleBarContainer()->y(), c.onTop ? 0 : 44);
        }
    }
}

TEST_F(ScreenshotToolbarTest, ToolButtonsSelectAndDeselect) {
    std::vector<std::optional<AnnotationTool>> reported;
    toolbar->onToolChanged = [&](std::optional<AnnotationTool> tool) { reported.push_back(tool); };
    click(toolbar->toolButton(AnnotationTool::arrow));
    EXPECT_EQ(toolbar->selectedTool(), AnnotationTool::arrow);
    EXPECT_TRUE(toolbar->toolButton(AnnotationTool::arrow)->isSelected());
    click(toolbar->toolButton(AnnotationTool::text));
    EXPECT_FALSE(toolbar->toolButton(AnnotationTool::arrow)->isSelected());
    click(toolbar->toolButton(AnnotationTool::text));
    EXPECT_EQ(toolbar->selectedTool(), std::nullopt);
    // Moving from arrow to text is reported once, with no empty value in between; pressing the
    // selected tool again reports no tool.
    EXPECT_EQ(reported, (std::vector<std::optional<AnnotationTool>>{AnnotationTool::arrow, AnnotationTool::text, std::nullopt}));
    // The tool selection does not follow the inspected annotation.
    toolbar->setInspectedAnnotation(InspectedAnnotationStyle{AnnotationTool::brush, 5, 1});
    EXPECT_FALSE(toolbar->toolButton(AnnotationTool::brush)->isSelected());
}

TEST_F(ScreenshotToolbarTest, SliderEditsTheInspectedAnnotationOrTheStore) {
    int styleChanges = 0;
    toolbar->onStyleChanged = [&] { ++styleChanges; };
    auto* slider = toolbar->styleSlider();

    // No tool and nothing inspected: the rectangle's stored style shows, the slider does nothing.
    EXPECT_EQ(slider->minValue(), 1);
    EXPECT_EQ(slider->currentValue(), 3);
    // The middle of the slider, which would change the value if there were a target for it.
    QTest::mousePress(slider, Qt::LeftButton, {}, QPoint(52, 12));
    EXPECT_EQ(styleChanges, 0);
    EXPECT_EQ(storage->writes(), 0);

    toolbar->setInspectedAnnotation(InspectedAnnotationStyle{AnnotationTool::rectangle, 3, 0});
    QTest::mousePress(slider, Qt::LeftButton, {}, QPoint(97, 12));
    EXPECT_EQ(toolbar->inspectedAnnotation()->size, 20);
    EXPECT_EQ(toolbar->sizeLabel()->text(), QStringLiteral("20"));
    // An edit of the inspected annotation stays in the toolbar's copy: the tool's stored default
    // keeps its 3 and nothing is written.
    EXPECT_EQ(store->style(AnnotationTool::rectangle).size, 3);
    EXPECT_EQ(storage->writes(), 0);
    EXPECT_EQ(styleChanges, 1);

    toolbar->setInspectedAnnotation(std::nullopt);
    toolbar->setSelectedTool(AnnotationTool::arrow);
    // With the inspection cleared, the slider takes its value and its target from the arrow's
    // stored style.
    EXPECT_EQ(slider->currentValue(), 4);
    QTest::mousePress(slider, Qt::LeftButton, {}, QPoint(52, 12));
    // The middle of 1 to 20 is 10.5, which rounds to 11.
    EXPECT_EQ(store->style(AnnotationTool::arrow).size, 11);
    EXPECT_EQ(toolbar->sizeLabel()->text(), QStringLiteral("11"));
    EXPECT_EQ(storage->writes(), 1);
    EXPECT_EQ(styleChanges, 2);
}

TEST_F(ScreenshotToolbarTest, InspectedRanges) {
    auto* slider = toolbar->styleSlider();
    toolbar->setInspectedAnnotation(InspectedAnnotationStyle{AnnotationTool::text, 24, 4});
    EXPECT_EQ(slider->minValue(), 10);
    EXPECT_EQ(slider->maxValue(), 48);
    EXPECT_EQ(slider->currentValue(), 24);
    EXPECT_EQ(toolbar->sizeLabel()->text(), QStringLiteral("24"));
    EXPECT_TRUE(toolbar->colorButtons()[4].second->isSelected());
    EXPECT_EQ(selectedSwatches(), 1);

    toolbar->setInspectedAnnotation(InspectedAnnotationStyle{AnnotationTool::arrow, 30, 2});
    // The range belongs to the inspected tool, so it shrinks from text's 48 to the arrow's 20.
    EXPECT_EQ(slider->maxValue(), 20);
    EXPECT_EQ(slider->currentValue(), 20);  // clamped for the slider; the figure shows the size
    EXPECT_EQ(toolbar->sizeLabel()->text(), QStringLiteral("30"));

    toolbar->setInspectedAnnotation(InspectedAnnotationStyle{AnnotationTool::arrow, 4, std::nullopt});
    // An annotation without a palette index leaves the whole row unselected instead of falling
    // back to the first swatch.
    EXPECT_EQ(selectedSwatches(), 0);

    // Set in the store before the tool is selected, so that the selection below has to read it
    // from there. The swatch is marked even though mosaic hides the row.
    store->setColorIndex(3, AnnotationTool::mosaic);
    toolbar->setInspectedAnnotation(std::nullopt);
    toolbar->setSelectedTool(AnnotationTool::mosaic);
    EXPECT_EQ(slider->minValue(), 6);
    EXPECT_EQ(slider->maxValue(), 40);
    EXPECT_EQ(slider->currentValue(), 18);
    EXPECT_TRUE(toolbar->colorButtons()[3].second->isSelected());
}

TEST_F(ScreenshotToolbarTest, ColourChoices) {
    int changed = 0;
    int ended = 0;
    toolbar->onStyleChanged = [&] { ++changed; };
    toolbar->onStyleInteractionEnded = [&] { ++ended; };

    click(toolbar->colorButtons()[2].second);  // neither: nothing
    EXPECT_EQ(changed + ended, 0);

    toolbar->setInspectedAnnotation(InspectedAnnotationStyle{AnnotationTool::ellipse, 3, 0});
    click(toolbar->colorButtons()[2].second);
    EXPECT_EQ(changed, 1);
    // A swatch press is a whole interaction, so on an inspected annotation the change and its end
    // are both reported.
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(toolbar->inspectedAnnotation()->colorIndex, 2);
    EXPECT_EQ(store->style(AnnotationTool::ellipse).colorIndex, 0);

    toolbar->setInspectedAnnotation(std::nullopt);
    toolbar->setSelectedTool(AnnotationTool::ellipse);
    click(toolbar->colorButtons()[5].second);
    EXPECT_EQ(changed, 2);
    // The counts run on from above. A change to the tool's stored style reports no end of
    // interaction, so this stays at 1.
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(store->style(AnnotationTool::ellipse).colorIndex, 5);
    EXPECT_TRUE(toolbar->colorButtons()[5].second->isSelected());
}

TEST_F(ScreenshotToolbarTest, TooltipsFollowHoverAndHiding) {
    // Each entry is the text, the button's rectangle and whether the tip goes below; an empty text
    // and rectangle withdraw the tip.
    std::vector<std::tuple<std::optional<QString>, std::optional<QRectF>, bool>> tips;
    toolbar->onTooltipChanged = [&](std::optional<QString> t, std::optional<QRectF> r, bool below) {
        tips.emplace_back(t, r, below);
    };
    overlay->show();
    hover(toolbar->undoButton(), true);  // hidden toolbar: nothing
    EXPECT_TRUE(tips.empty());

    showAround(QRectF(400, 100, 600, 300));
    hover(toolbar->undoButton(), true);
    ASSERT_EQ(tips.size(), 1u);
    EXPECT_EQ(std::get<0>(tips[0]), screenshotText(QStringLiteral("screenshot.tool.undo")));
    // The rectangle is in the overlay's coordinates: the toolbar's place plus the button's place
    // in it.
    EXPECT_EQ(std::get<1>(tips[0]), QRectF(648 + 209, 408 + 4, 30, 30));
    EXPECT_FALSE(std::get<2>(tips[0]));
    // A leave event from another button must not withdraw the tip now showing.
    hover(toolbar->saveButton(), false);  // not the hovered one
    EXPECT_EQ(tips.size(), 1u);
    toolbar->hide();
    ASSERT_EQ(tips.size(), 2u);
    EXPECT_EQ(std::get<0>(tips[1]), std::nullopt);
    EXPECT_EQ(toolbar->hoveredTooltipButton(), nullptr);

    // With the style bar on top the tip goes below the button.
    toolbar->setSelectedTool(AnnotationTool::brush);
    // The selection's bottom is too low for both bars, so they go above it with the style bar
    // uppermost.
    showAround(QRectF(400, 400, 600, 440));
    ASSERT_TRUE(toolbar->styleBarOnTop());
    hover(toolbar->confirmButton(), true);
    ASSERT_EQ(tips.size(), 3u);
    EXPECT_TRUE(std::get<2>(tips[2]));
    // The reported rectangle would no longer match the button after a move.
    toolbar->position(QRectF(400, 100, 600, 300), QRectF(0, 0, 1440, 900));  // repositioning withdraws
    ASSERT_EQ(tips.size(), 4u);
    EXPECT_EQ(std::get<1>(tips[3]), std::nullopt);
}

TEST_F(ScreenshotToolbarTest, ActionButtons) {
    int undo = 0, save = 0, cancel = 0, confirm = 0;
    toolbar->onUndo = [&] { ++undo; };
    toolbar->onSaveAs = [&] { ++save; };
    toolbar->onCancel = [&] { ++cancel; };
    toolbar->onConfirm = [&] { ++confirm; };
    EXPECT_FALSE(toolbar->undoButton()->isButtonEnabled());
    // Undo starts disabled, and a press on it must not reach the callback until it is enabled.
    click(toolbar->undoButton());
    EXPECT_EQ(undo, 0);
    toolbar->undoButton()->setButtonEnabled(true);
    click(toolbar->undoButton());
    click(toolbar->saveButton());
    click(toolbar->cancelButton());
    click(toolbar->confirmButton());
    EXPECT_EQ(std::make_tuple(undo, save, cancel, confirm), std::make_tuple(1, 1, 1, 1));
    EXPECT_EQ(toolbar->cancelButton()->tone(), ToolbarButtonTone::dangerRed);
    EXPECT_EQ(toolbar->confirmButton()->tone(), ToolbarButtonTone::confirmGreen);
    EXPECT_EQ(toolbar->toolButton(AnnotationTool::text)->content().kind, ToolbarIconContent::Kind::text);
}

TEST_F(ScreenshotToolbarTest, MissingTextsShowTheirKeys) {
    // The lookup is shared by the whole program. This one knows a single key and returns nothing
    // for the others.
    setScreenshotTextLookup([](const QString& key) -> std::optional<QString> {
        if (key == QLatin1String("screenshot.tool.arrow"))
            return QStringLiteral("Pfeil");
        return std::nullopt;
    });
    // The toolbar takes its texts while it is built, so the lookup has to be in place before this
    // line.
    AnnotationToolbarView other(*store);
    // Reset before the checks, so other tests get the default texts; the tooltips below keep what
    // they took.
    setScreenshotTextLookup({});
    EXPECT_EQ(other.toolButton(AnnotationTool::arrow)->tooltipText(), QStringLiteral("Pfeil"));
    EXPECT_EQ(other.toolButton(AnnotationTool::brush)->tooltipText(), QStringLiteral("screenshot.tool.brush"));
    // Without a lookup the built-in text is used, and a key it lacks comes back as itself.
    EXPECT_EQ(screenshotText(QStringLiteral("screenshot.savePanel.title")), QStringLiteral("Save screenshot"));
    EXPECT_EQ(screenshotText(QStringLiteral("screenshot.nothing")), QStringLiteral("screenshot.nothing"));
}

}  // namespace
}  // namespace pelvane::host::screenshot

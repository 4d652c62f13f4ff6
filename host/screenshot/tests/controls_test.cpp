/*
 * Tests the small widgets of the screenshot toolbar and the loupe by sending them events directly
 * and reading back their state, callbacks or painted pixels. The widgets are never shown: the
 * fixture renders them into transparent images and makes up the enter and leave events. Sizes are
 * fixed in each test because the expected values and pixel positions follow from them.
 */
#include <pelvane/host/screenshot/colors.hpp>
#include <pelvane/host/screenshot/magnifier_view.hpp>
#include <pelvane/host/screenshot/toolbar_controls.hpp>

#include "test_app.hpp"

#include <QEnterEvent>
#include <QLabel>
#include <QPainter>
#include <QTest>

#include <gtest/gtest.h>

namespace pelvane::host::screenshot {
namespace {

class ScreenshotControlsTest : public ::testing::Test {
protected:
    // Widgets can't be created before the application object exists.
    void SetUp() override { testing::application(); }

    // Renders without the window background, so whatever the widget doesn't paint stays
    // transparent and a test can tell it by its alpha.
    static QImage grab(QWidget& widget) {
        QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        return image;
    }

    // Sends the event straight to the widget, so the result doesn't depend on where the real
    // pointer is.
    static void hover(QWidget& widget, bool inside) {
        if (inside) {
            QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
            QApplication::sendEvent(&widget, &enter);
        } else {
            QEvent leave(QEvent::Leave);
            QApplication::sendEvent(&widget, &leave);
        }
    }
};

// The knob's centre travels from x 7 to 97, 90 in all, and positions outside are clamped. With the
// range 1 to 20, x 52 is halfway: 1 + round(9.5) = 11. At x 11.5 it is 1 + round(0.95) = 2.
TEST_F(ScreenshotControlsTest, SliderValues) {
    StyleSliderView slider;
    slider.resize(104, 24);
    slider.setRange(1, 20);
    struct Case {
        qreal x;
        int value;
    };
    for (Case c : {Case{-5, 1}, Case{7, 1}, Case{52, 11}, Case{97, 20}, Case{130, 20}, Case{11.5, 2}}) {
        SCOPED_TRACE(c.x);
        EXPECT_EQ(slider.valueAt(c.x), c.value);
    }
    slider.setRange(6, 40);
    EXPECT_EQ(slider.valueAt(52), 23);  // 6 + round(17)
}

// A value is reported only when it differs from the last, and the end of the gesture is reported
// once, on release.
TEST_F(ScreenshotControlsTest, SliderReportsChangesAndTheEndOfTheGesture) {
    StyleSliderView slider;
    slider.resize(104, 24);
    slider.setRange(1, 20);
    slider.setCurrentValue(4);
    std::vector<int> values;
    int ended = 0;
    slider.onValueChanged = [&](int v) { values.push_back(v); };
    slider.onInteractionEnded = [&] { ++ended; };

    QTest::mousePress(&slider, Qt::LeftButton, {}, QPoint(52, 12));
    EXPECT_EQ(values, std::vector<int>{11});
    // One pixel further is 46 / 90 of 19 steps, about 9.7, which rounds to the same 11.
    QMouseEvent drag(QEvent::MouseMove, QPointF(53, 12), QPointF(53, 12), Qt::NoButton, Qt::LeftButton, {});
    QApplication::sendEvent(&slider, &drag);  // still 11: nothing reported
    EXPECT_EQ(values, std::vector<int>{11});
    QMouseEvent further(QEvent::MouseMove, QPointF(97, 12), QPointF(97, 12), Qt::NoButton, Qt::LeftButton, {});
    QApplication::sendEvent(&slider, &further);
    EXPECT_EQ(values, (std::vector<int>{11, 20}));
    // The release comes where the last move ended, so it adds no value, only the end of the
    // gesture.
    QTest::mouseRelease(&slider, Qt::LeftButton, {}, QPoint(97, 12));
    EXPECT_EQ(values, (std::vector<int>{11, 20}));
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(slider.currentValue(), 20);
}

// With equal ends the range has no length to divide by; the knob must then sit at the left end.
TEST_F(ScreenshotControlsTest, SliderWithOneValueDrawsTheKnobAtTheLeft) {
    StyleSliderView slider;
    slider.resize(104, 24);
    slider.setRange(5, 5);
    slider.setCurrentValue(5);
    const QImage image = grab(slider);
    EXPECT_EQ(image.pixel(7, 12), qRgb(255, 255, 255));  // knob centre at x 7
    // This point lies above the track and away from the knob, so nothing may be painted there.
    EXPECT_EQ(qAlpha(image.pixel(60, 5)), 0);
    slider.setRange(1, 20);
    slider.setCurrentValue(20);
    EXPECT_EQ(grab(slider).pixel(97, 12), qRgb(255, 255, 255));
}

// Disabled wins over hovered, and selected over hovered. The red and green tones ignore selected:
// their look depends on hovering alone.
TEST_F(ScreenshotControlsTest, ButtonAppearance) {
    struct Case {
        const char* name;
        ToolbarButtonTone tone;
        bool selected, hovered, enabled;
        QColor background, content;
        qreal opacity;
    };
    const QColor grey92 = QColor::fromRgbF(0.92f, 0.92f, 0.92f);
    const QColor grey55 = QColor::fromRgbF(0.55f, 0.55f, 0.55f);
    QColor faintRed = dangerRed();
    faintRed.setAlphaF(0.2f);
    // The green moved 14% of the way to white, channel by channel: red goes from 0.133 to 0.133 +
    // 0.867 * 0.14, about 0.254.
    const QColor lightGreen = QColor::fromRgbF(0.133f + 0.867f * 0.14f, 0.773f + 0.227f * 0.14f, 0.369f + 0.631f * 0.14f);
    const std::vector<Case> cases = {
        {"selected", ToolbarButtonTone::standard, true, false, true, brandBlue(), Qt::white, 1},
        {"selected and hovered", ToolbarButtonTone::standard, true, true, true, brandBlue(), Qt::white, 1},
        {"hovered", ToolbarButtonTone::standard, false, true, true, QColor::fromRgbF(1, 1, 1, 0.14f), Qt::white, 1},
        {"plain", ToolbarButtonTone::standard, false, false, true, Qt::transparent, grey92, 1},
        {"disabled", ToolbarButtonTone::standard, false, false, false, Qt::transparent, grey55, 0.45},
        {"disabled hovered", ToolbarButtonTone::standard, false, true, false, Qt::transparent, grey55, 0.45},
        {"red", ToolbarButtonTone::dangerRed, false, false, true, faintRed, dangerRed(), 1},
        {"red hovered", ToolbarButtonTone::dangerRed, true, true, true, dangerRed(), Qt::white, 1},
        {"green", ToolbarButtonTone::confirmGreen, true, false, true, confirmGreen(), Qt::white, 1},
        {"green hovered", ToolbarButtonTone::confirmGreen, false, true, true, lightGreen, Qt::white, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ToolbarIconButton button(ToolbarIconContent::symbol(QStringLiteral("xmark")), QStringLiteral("tip"), c.tone);
        button.resize(30, 30);
        button.setSelected(c.selected);
        button.setButtonEnabled(c.enabled);
        hover(button, c.hovered);
        const QColor bg = button.backgroundColor();
        // The tolerance absorbs rounding in the stored channels but is less than one step of
        // 1/255.
        EXPECT_NEAR(bg.redF(), c.background.redF(), 0.002);
        EXPECT_NEAR(bg.greenF(), c.background.greenF(), 0.002);
        EXPECT_NEAR(bg.blueF(), c.background.blueF(), 0.002);
        EXPECT_NEAR(bg.alphaF(), c.background.alphaF(), 0.002);
        EXPECT_EQ(button.contentColor().rgba(), c.content.rgba());
        EXPECT_EQ(button.buttonOpacity(), c.opacity);
    }
}

// Clicks fire on the press. Disabling stops clicks but not hover reports, so a disabled button can
// still show its tip.
TEST_F(ScreenshotControlsTest, ButtonClicksAndHoverReports) {
    ToolbarIconButton button(ToolbarIconContent::text(QStringLiteral("A")), QStringLiteral("Text"), ToolbarButtonTone::standard);
    button.resize(30, 30);
    int clicks = 0;
    std::vector<std::pair<bool, QString>> hovers;
    button.onClick = [&] { ++clicks; };
    button.onHoverChanged = [&](bool h, ToolbarIconButton* b, const QString& tip) {
        EXPECT_EQ(b, &button);
        hovers.emplace_back(h, tip);
    };
    QTest::mousePress(&button, Qt::LeftButton, {}, QPoint(15, 15));
    EXPECT_EQ(clicks, 1);  // on the press
    button.setButtonEnabled(false);
    QTest::mousePress(&button, Qt::LeftButton, {}, QPoint(15, 15));
    EXPECT_EQ(clicks, 1);
    // The button is still disabled at this point.
    hover(button, true);
    hover(button, false);
    ASSERT_EQ(hovers.size(), 2u);
    EXPECT_EQ(hovers[0], std::make_pair(true, QStringLiteral("Text")));
    EXPECT_FALSE(hovers[1].first);

    // The text is drawn in the content colour, the disabled button at 0.45.
    button.setButtonEnabled(true);
    // The background is transparent when the button is neither hovered nor selected, so opaque
    // pixels can only come from the letter. They are counted, not compared, because glyph shapes
    // depend on the installed font.
    const QImage image = grab(button);
    int bright = 0;
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 30; ++x)
            bright += qAlpha(image.pixel(x, y)) > 200 ? 1 : 0;
    EXPECT_GT(bright, 10);
}

// Each symbol has to leave a visible mark and differ from all those before it, so two names can't
// share a drawing.
TEST_F(ScreenshotControlsTest, EverySymbolIsDrawn) {
    const char* names[] = {"rectangle", "circle", "arrow.up.right", "pencil.tip", "checkerboard.rectangle",
                           "arrow.uturn.backward", "square.and.arrow.down", "xmark", "checkmark"};
    std::vector<QImage> images;
    for (const char* name : names) {
        SCOPED_TRACE(name);
        QImage image(20, 20, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        EXPECT_TRUE(paintToolbarSymbol(painter, QString::fromLatin1(name), QRectF(0, 0, 20, 20), Qt::red));
        // Painting has to end before the image is read.
        painter.end();
        int covered = 0;
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 20; ++x)
                covered += qAlpha(image.pixel(x, y)) > 128 ? 1 : 0;
        EXPECT_GT(covered, 15);
        for (const QImage& other : images)
            EXPECT_NE(image, other);
        images.push_back(image);
    }
    QImage image(20, 20, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    // An unknown name is reported by the return value, so the caller can tell that nothing was
    // drawn for it.
    EXPECT_FALSE(paintToolbarSymbol(painter, QStringLiteral("gear"), QRectF(0, 0, 20, 20), Qt::red));
}

// The ring appears only on selection and leaves the disc as it was. Its box of 17.6 is centred in
// 20, so it starts at (20 - 17.6) / 2 = 1.2 and covers pixel 1.
TEST_F(ScreenshotControlsTest, SwatchDiscAndRing) {
    ColorSwatchButton swatch(Qt::blue);
    swatch.resize(20, 20);
    int clicks = 0;
    swatch.onClick = [&] { ++clicks; };
    QTest::mousePress(&swatch, Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_EQ(clicks, 1);

    QImage plain = grab(swatch);
    EXPECT_EQ(plain.pixel(10, 10), qRgb(0, 0, 255));
    EXPECT_EQ(qAlpha(plain.pixel(10, 1)), 0);
    swatch.setSelected(true);
    QImage selected = grab(swatch);
    EXPECT_EQ(selected.pixel(10, 1), qRgb(255, 255, 255));  // ring of 17.6 on x 1.2
    EXPECT_EQ(selected.pixel(1, 10), qRgb(255, 255, 255));
    EXPECT_EQ(selected.pixel(10, 10), qRgb(0, 0, 255));
}

// Later siblings lie on top, so childAt finds the lower widget only if the two above it let mouse
// events through.
TEST_F(ScreenshotControlsTest, TooltipAndLoupeLetClicksThrough) {
    QWidget parent;
    parent.resize(400, 400);
    auto* under = new QWidget(&parent);
    under->setGeometry(0, 0, 400, 400);
    auto* tip = new ToolbarTooltipView(&parent);
    tip->setGeometry(10, 10, 100, 24);
    auto* loupe = new MagnifierView(&parent);
    // This is the loupe's own update, which also places and shows it; it isn't the repaint request
    // of QWidget.
    loupe->update(QImage(400, 400, QImage::Format_RGB32), QPointF(100, 100), QRectF(0, 0, 400, 400));
    // The parent is never shown, so isVisible would be false; this asks whether the loupe would
    // appear with it.
    ASSERT_TRUE(loupe->isVisibleTo(&parent));
    EXPECT_EQ(parent.childAt(20, 20), under);
    EXPECT_EQ(parent.childAt(loupe->geometry().center()), under);
    EXPECT_TRUE(tip->label()->wordWrap() == false);
}

TEST_F(ScreenshotControlsTest, LoupeSamplingAndPlacement) {
    MagnifierView loupe;
    // An image twice the view's size: point (100.6, 50.2) is pixel (201, 100).
    QImage image(2880, 1800, QImage::Format_ARGB32);
    // Three pixels stand out from the black, each read by one of the updates below.
    image.fill(Qt::black);
    image.setPixel(201, 100, qRgb(0x3B, 0x7C, 0xF6));
    image.setPixel(2879, 1799, qRgb(255, 255, 255));
    image.setPixel(0, 0, qRgba(255, 255, 255, 0));
    const QRectF bounds(0, 0, 1440, 900);
    loupe.update(image, {100.6, 50.2}, bounds);
    EXPECT_EQ(loupe.centerPixelX(), 201);
    EXPECT_EQ(loupe.centerPixelY(), 100);
    EXPECT_EQ(loupe.colorText(), QStringLiteral("#3B7CF6"));
    EXPECT_EQ(loupe.coordinateText(), QStringLiteral("201, 100"));

    // The far edge scales to pixel 2880, 1800, one past the end, and is clamped to the last pixel.
    loupe.update(image, {1440, 900}, bounds);  // the last point of the edges
    EXPECT_EQ(loupe.centerPixelX(), 2879);
    EXPECT_EQ(loupe.centerPixelY(), 1799);
    EXPECT_EQ(loupe.colorText(), QStringLiteral("#FFFFFF"));

    // The pixel holds white with alpha 0, and it reads as black.
    loupe.update(image, {0, 0}, bounds);  // a transparent pixel
    EXPECT_EQ(loupe.colorText(), QStringLiteral("#000000"));

    // The loupe sits 18 to the right of and below the pointer: 100 gives 118. Where it would cross
    // the bounds it flips to the other side, separately for each axis: 1400 - 18 - 136 = 1246 and
    // 850 - 18 - 176 = 656.
    struct Case {
        QPointF pointer;
        QPoint origin;
    };
    for (Case c : {Case{{100, 100}, {118, 118}}, Case{{1400, 850}, {1246, 656}}, Case{{5, 890}, {23, 696}},
                   Case{{720.4, 10}, {738, 28}}}) {
        loupe.update(image, c.pointer, bounds);
        EXPECT_EQ(loupe.geometry(), QRect(c.origin, QSize(136, 176))) << c.pointer.x() << "," << c.pointer.y();
    }
    EXPECT_FALSE(loupe.isHidden());

    // Bounds without width give no scale from points to pixels, so the loupe hides instead of
    // sampling.
    loupe.update(image, {10, 10}, QRectF(0, 0, 0, 900));
    EXPECT_TRUE(loupe.isHidden());
    loupe.update(QImage(), {10, 10}, bounds);
    EXPECT_TRUE(loupe.isHidden());
}

TEST_F(ScreenshotControlsTest, LoupeGridNearTheCorner) {
    MagnifierView loupe;
    QImage image(100, 100, QImage::Format_RGB32);
    image.fill(qRgb(200, 0, 0));
    loupe.update(image, {0, 0}, QRectF(0, 0, 100, 100));
    const QImage drawn = grab(loupe);
    // Fifteen cells share 124 points, about 8.27 each, after a margin of 6. Column 7 is the middle
    // one, centred at 6 + 7.5 * 8.27 = 68, and shows the pointer's pixel.
    const qreal cell = 124.0 / 15;
    auto cellCentre = [&](int column, int row) {
        return QPoint(int(6 + (column + 0.5) * cell), int(6 + (row + 0.5) * cell));
    };
    // Left of and above the image: grey cells; the pointer's pixel and those after it: red.
    const QRgb outside = drawn.pixel(cellCentre(3, 3));
    // Cell 3 is four before the middle, so with the pointer at pixel 0 it would be pixel -4,
    // outside the image. Equal channels mean grey, and the low value means dark.
    EXPECT_EQ(qRed(outside), qGreen(outside));
    EXPECT_LT(qRed(outside), 60);
    const QRgb inside = drawn.pixel(cellCentre(10, 10));
    EXPECT_GT(qRed(inside), 180);
    EXPECT_LT(qGreen(inside), 20);
    // The centre cell's outline is white then blue; its middle shows the pixel.
    EXPECT_GT(qRed(drawn.pixel(cellCentre(7, 7))), 180);
}

}  // namespace
}  // namespace pelvane::host::screenshot

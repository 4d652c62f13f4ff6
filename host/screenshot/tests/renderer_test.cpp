/*
 * Paints annotations into small off-screen images and probes single pixels, so a change in
 * geometry, colour or coverage shows up without reference pictures. The fixture's render helper
 * sends items either down the normal drawing path or to the selection overlay, and blank and near
 * judge the result. Arrow sizes and the mosaic cache are also checked directly as numbers. Shape
 * probes follow from stroke widths: a width 4 line reaches 2 pixels to either side of its path.
 */
#include <pelvane/host/screenshot/annotation_renderer.hpp>
#include <pelvane/host/screenshot/colors.hpp>

#include "test_app.hpp"

#include <QPainter>

#include <gtest/gtest.h>

namespace pelvane::host::screenshot {
namespace {

using testing::red;

class ScreenshotRendererTest : public ::testing::Test {
protected:
    void SetUp() override { testing::application(); }

    // Draws items on a transparent 200 x 200 target whose display image is `source`.
    QImage render(const QList<AnnotationItem>& items, const QImage& source = QImage(200, 200, QImage::Format_RGB32),
                  bool selection = false) {
        QImage target(200, 200, QImage::Format_ARGB32_Premultiplied);
        target.fill(Qt::transparent);
        // Built anew for each call, so blocks cached from one source cannot show up in a render of
        // another.
        MosaicImageCache cache(source);
        QPainter painter(&target);
        for (const AnnotationItem& item : items) {
            if (selection)
                AnnotationRenderer::drawSelectionOverlay(item, painter);
            else
                AnnotationRenderer::draw(item, painter, QRectF(0, 0, 200, 200), cache);
        }
        return target;
    }

    // Stops at the first pixel with any alpha, so even a faint antialiased trace counts as drawn.
    // An RGB32 image would never pass, since its alpha reads 255.
    static bool blank(const QImage& image) {
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (qAlpha(image.pixel(x, y)) != 0)
                    return false;
        return true;
    }

    // The tolerance applies to the colour channels only. Alpha must be exactly 255, so a
    // half-covered edge pixel fails even if its hue is right.
    static bool near(QRgb pixel, const QColor& color, int tolerance = 3) {
        return std::abs(qRed(pixel) - color.red()) <= tolerance && std::abs(qGreen(pixel) - color.green()) <= tolerance &&
               std::abs(qBlue(pixel) - color.blue()) <= tolerance && qAlpha(pixel) == 255;
    }
};

// Each image side is divided by the block size and rounded: 1000 / 18 = 55.6 gives 56, 90 / 4 =
// 22.5 gives 23. A result of 0 is raised to 1, as for 10 / 40, so a tiny source still yields an
// image.
TEST_F(ScreenshotRendererTest, MosaicBlockSizesAndCache) {
    struct Case {
        const char* name;
        QSize source;
        int block;
        QSize expected;
        // Block size the cache files the result under. Requests below 2 are raised to 2, so 0 and
        // 1 both halve the 100 x 50 source.
        int key;
    };
    const std::vector<Case> cases = {
        {"1000x600 by 18", {1000, 600}, 18, {56, 33}, 18},
        {"10x10 by 40", {10, 10}, 40, {1, 1}, 40},
        {"block 0", {100, 50}, 0, {50, 25}, 2},
        {"block 1", {100, 50}, 1, {50, 25}, 2},
        {"halves round away from zero", {90, 30}, 4, {23, 8}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QImage source(c.source, QImage::Format_RGB32);
        source.fill(Qt::darkCyan);
        MosaicImageCache cache(source);
        const QImage image = cache.mosaicImage(c.block);
        EXPECT_EQ(image.size(), c.expected);
        EXPECT_EQ(cache.cachedBlockSizes(), QList<int>{c.key});
        // Unmodified QImage copies share one cacheKey, so equal keys show that the second request
        // was served from the cache and not computed again.
        EXPECT_EQ(cache.mosaicImage(c.block).cacheKey(), image.cacheKey());
    }

    QImage source(64, 64, QImage::Format_RGB32);
    source.fill(Qt::gray);
    MosaicImageCache cache(source);
    for (int block : {4, 8, 16})
        cache.mosaicImage(block);
    EXPECT_EQ(cache.cachedBlockSizes().size(), 3);
    cache.mosaicImage(8);  // a hit changes nothing
    EXPECT_EQ(cache.cachedBlockSizes().size(), 3);
    // With three sizes held, a fourth new one clears the cache before it is stored. Dropping just
    // the oldest entry would leave 8, 16 and 32.
    cache.mosaicImage(32);
    EXPECT_EQ(cache.cachedBlockSizes(), QList<int>{32});

    MosaicImageCache empty{QImage()};
    EXPECT_TRUE(empty.mosaicImage(8).isNull());
    EXPECT_TRUE(empty.cachedBlockSizes().isEmpty());
}

TEST_F(ScreenshotRendererTest, ArrowGeometry) {
    struct Case {
        const char* name;
        qreal length, width;
        AnnotationRenderer::ArrowGeometry expected;
    };
    // The expected numbers fit these proportions: the head is 4 widths long (4 x 4 = 16), at most
    // 0.55 of the arrow (10 x 0.55 = 5.5) and at least 12 for the thin line. Its half width is
    // 0.48 of that, 7.68 for 16. Tail and neck take 0.28 and 0.8 of the width, with floors of 0.9
    // and 2.2.
    const std::vector<Case> cases = {
        {"100 by 4", 100, 4, {16, 7.68, 1.12, 3.2}},
        {"10 by 4", 10, 4, {5.5, 2.64, 1.12, 3.2}},
        {"100 by 1", 100, 1, {12, 5.76, 0.9, 2.2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto g = AnnotationRenderer::arrowGeometry(c.length, c.width);
        EXPECT_NEAR(g.headLength, c.expected.headLength, 1e-9);
        EXPECT_NEAR(g.headHalfWidth, c.expected.headHalfWidth, 1e-9);
        EXPECT_NEAR(g.tailHalfWidth, c.expected.tailHalfWidth, 1e-9);
        EXPECT_NEAR(g.neckHalfWidth, c.expected.neckHalfWidth, 1e-9);
    }
    // The seven points run from one tail corner round the tip, at index 3, to the other side.
    // Index 2 is a head corner, one head length back from the end: 100 - 16 = 84.
    const QPolygonF polygon = AnnotationRenderer::arrowPolygon({0, 0}, {100, 0}, 4);
    ASSERT_EQ(polygon.size(), 7);
    EXPECT_EQ(polygon[3], QPointF(100, 0));  // the point exactly at the end
    EXPECT_NEAR(polygon[0].y(), 1.12, 1e-9);
    EXPECT_NEAR(polygon[2].x(), 84, 1e-9);
    EXPECT_NEAR(polygon[2].y(), 7.68, 1e-9);
}

TEST_F(ScreenshotRendererTest, ShortArrowsDrawNothing) {
    EXPECT_TRUE(AnnotationRenderer::arrowPolygon({50, 50}, {51.9, 50}, 4).isEmpty());
    EXPECT_EQ(AnnotationRenderer::arrowPolygon({50, 50}, {52, 50}, 4).size(), 7);
    EXPECT_TRUE(blank(render({ArrowAnnotation{{50, 50}, {51.9, 50}, red, 20}})));
    EXPECT_FALSE(blank(render({ArrowAnnotation{{50, 50}, {52, 50}, red, 20}})));
    // The head starts at x = 180 - 16 = 164, and the shaft stays within 3.2 of its axis. Row 104
    // at x = 165 can therefore be red only through the head.
    const QImage arrow = render({ArrowAnnotation{{20, 100}, {180, 100}, red, 4}});
    EXPECT_TRUE(near(arrow.pixel(100, 100), red));
    EXPECT_TRUE(near(arrow.pixel(170, 100), red));
    EXPECT_EQ(qAlpha(arrow.pixel(100, 106)), 0);  // beside the shaft
    EXPECT_TRUE(near(arrow.pixel(165, 104), red));  // inside the head
}

TEST_F(ScreenshotRendererTest, ShapesPixelProbes) {
    // The pen is centred on the edge, so the top side at y = 40 covers 38 to 42: row 41 is red,
    // row 44 is already clear.
    const QImage rect = render({RectangleAnnotation{QRectF(40, 40, 100, 60), red, 4}});
    EXPECT_TRUE(near(rect.pixel(40, 70), red));
    EXPECT_TRUE(near(rect.pixel(90, 41), red));
    EXPECT_TRUE(near(rect.pixel(140, 40), red));  // mitred corner
    EXPECT_EQ(qAlpha(rect.pixel(90, 70)), 0);
    EXPECT_EQ(qAlpha(rect.pixel(90, 44)), 0);

    // One positive side draws a line; none draws nothing.
    EXPECT_TRUE(near(render({RectangleAnnotation{QRectF(50, 20, 0, 100), red, 4}}).pixel(50, 60), red));
    EXPECT_TRUE(blank(render({RectangleAnnotation{QRectF(50, 20, 0, 0), red, 4}})));

    const QImage ellipse = render({EllipseAnnotation{QRectF(40, 40, 100, 60), red, 4}});
    EXPECT_TRUE(near(ellipse.pixel(40, 70), red));
    EXPECT_EQ(qAlpha(ellipse.pixel(41, 41)), 0);
    EXPECT_EQ(qAlpha(ellipse.pixel(90, 70)), 0);

    const QColor blue = AnnotationColor::palette()[2];
    // A single point has no length to stroke, yet must leave a dot as wide as the brush. Radius 5
    // reaches x = 105, so 103 is painted and 106 is not.
    const QImage dot = render({BrushAnnotation{{QPointF(100, 100)}, blue, 10}});
    EXPECT_TRUE(near(dot.pixel(100, 100), blue));
    EXPECT_TRUE(near(dot.pixel(103, 100), blue));
    EXPECT_EQ(qAlpha(dot.pixel(106, 100)), 0);

    const QImage stroke = render({BrushAnnotation{{QPointF(20, 20), QPointF(180, 20)}, blue, 6}});
    EXPECT_TRUE(near(stroke.pixel(100, 20), blue));
    EXPECT_TRUE(near(stroke.pixel(18, 20), blue));  // round cap
    EXPECT_EQ(qAlpha(stroke.pixel(100, 25)), 0);
}

TEST_F(ScreenshotRendererTest, MosaicRevealsPixelatedImageUnderStroke) {
    // A 1-pixel checkerboard of black and white averages to grey in every block.
    QImage source(200, 200, QImage::Format_RGB32);
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 200; ++x)
            source.setPixel(x, y, (x + y) % 2 ? qRgb(255, 255, 255) : qRgb(0, 0, 0));
    const QImage disc = render({MosaicAnnotation{{QPointF(100, 100)}, 20, 10}}, source);
    const QRgb centre = disc.pixel(100, 100);
    EXPECT_NEAR(qRed(centre), 128, 12);
    EXPECT_EQ(qAlpha(centre), 255);
    EXPECT_EQ(qAlpha(disc.pixel(100, 112)), 0);
    EXPECT_EQ(qAlpha(disc.pixel(100, 88)), 0);

    // Hard block edges: a source with a sharp split shows whole blocks on each side.
    QImage halves(200, 200, QImage::Format_RGB32);
    halves.fill(Qt::black);
    QPainter(&halves).fillRect(100, 0, 100, 200, Qt::white);
    // Blocks of 20 put a border exactly at x = 100, so no block mixes black and white. Column 99
    // touches that border and would turn grey under smooth upscaling, hence the comparison with
    // column 81.
    const QImage blocks = render({MosaicAnnotation{{QPointF(10, 100), QPointF(190, 100)}, 30, 20}}, halves);
    EXPECT_EQ(blocks.pixel(90, 100), qRgb(0, 0, 0));
    EXPECT_EQ(blocks.pixel(110, 100), qRgb(255, 255, 255));
    EXPECT_EQ(blocks.pixel(81, 95), blocks.pixel(99, 105));

    EXPECT_TRUE(blank(render({MosaicAnnotation{{}, 20, 10}}, source)));
    EXPECT_TRUE(blank(render({MosaicAnnotation{{QPointF(10, 10)}, 20, 10}}, QImage())));
}

TEST_F(ScreenshotRendererTest, TextOfOnlyLineBreaksDrawsNothing) {
    EXPECT_TRUE(blank(render({TextAnnotation{{20, 20}, QStringLiteral("\n\n\r\n"), Qt::white, 18, 150}})));
    EXPECT_TRUE(blank(render({TextAnnotation{{20, 20}, QString(), Qt::white, 18, 150}})));
    EXPECT_FALSE(blank(render({TextAnnotation{{20, 20}, QStringLiteral(" X"), Qt::white, 18, 150}})));

    // Breaks at both ends are kept: the text starts one line lower.
    const QImage plain = render({TextAnnotation{{20, 20}, QStringLiteral("HH"), Qt::white, 18, 150}});
    const QImage framed = render({TextAnnotation{{20, 20}, QStringLiteral("\nHH\n"), Qt::white, 18, 150}});
    // Asks for high red and high alpha, so the dark shadow is skipped. Returns -1 if nothing
    // matches, which the assertion on the plain text rejects.
    auto firstWhiteRow = [](const QImage& image) {
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (qRed(image.pixel(x, y)) > 200 && qAlpha(image.pixel(x, y)) > 200)
                    return y;
        return -1;
    };
    ASSERT_GE(firstWhiteRow(plain), 20);
    EXPECT_GT(firstWhiteRow(framed), firstWhiteRow(plain) + 10);
}

TEST_F(ScreenshotRendererTest, TextHasASoftShadowBelow) {
    // Full block characters form a solid bar, so the column at x = 35 has one clear lower edge to
    // search for.
    const QImage image = render({TextAnnotation{{20, 20}, QStringLiteral("\u2588\u2588\u2588"), Qt::white, 30, 150}});
    const QRectF bounds = AnnotationItem(TextAnnotation{{20, 20}, QStringLiteral("\u2588\u2588\u2588"), Qt::white, 30, 150}).boundingRect();
    // Find the glyphs' lowest white row; the shadow lies under it, dark and translucent.
    int bottom = -1;
    for (int y = 0; y < 200; ++y)
        if (near(image.pixel(35, y), Qt::white, 20))
            bottom = y;
    ASSERT_GT(bottom, 0);
    ASSERT_LT(bottom, bounds.bottom() + 2);
    // Past the glyphs' antialiased edge the column turns to a dark, translucent shadow that fades.
    int y = bottom + 1;
    // Skips the rows where white fades out. An empty pixel also has red below 40, so the alpha
    // check that follows is what proves a shadow is there.
    while (y < 200 && qRed(image.pixel(35, y)) >= 40)
        ++y;
    ASSERT_LE(y, bottom + 3);
    const QRgb shadow = image.pixel(35, y);
    EXPECT_GT(qAlpha(shadow), 10);
    EXPECT_LT(qAlpha(shadow), 120);
    EXPECT_EQ(qAlpha(image.pixel(35, bottom + 8)), 0);
}

TEST_F(ScreenshotRendererTest, SelectionDecoration) {
    // Overlay mode paints the decoration without the rectangle itself. The source can be null
    // because this path does not use the mosaic cache.
    const QImage rect = render({RectangleAnnotation{QRectF(40, 40, 100, 60), red, 4}}, {}, true);
    for (HandlePosition position : allHandlePositions) {
        const QPointF p = handlePoint(position, QRectF(40, 40, 100, 60));
        EXPECT_TRUE(near(rect.pixel(p.toPoint()), Qt::white)) << int(position);
    }
    // The dashed frame lies on the edge: blue dashes on the left edge between handles.
    int blue = 0;
    // A blue excess over 60 leaves out white and empty pixels. Of the 20 rows, 4 to 19 must match:
    // none would mean a missing frame, all 20 a solid line.
    for (int y = 46; y < 66; ++y)
        blue += qBlue(rect.pixel(40, y)) - qRed(rect.pixel(40, y)) > 60 ? 1 : 0;
    EXPECT_GT(blue, 3);
    EXPECT_LT(blue, 20);

    // An arrow gets a handle at either end and no frame: (90, 90) is the middle of its shaft, (30,
    // 150) a corner of its bounding box.
    const QImage arrow = render({ArrowAnnotation{{30, 30}, {150, 150}, red, 4}}, {}, true);
    EXPECT_TRUE(near(arrow.pixel(30, 30), Qt::white));
    EXPECT_TRUE(near(arrow.pixel(150, 150), Qt::white));
    EXPECT_EQ(qAlpha(arrow.pixel(90, 90)), 0);  // no frame, no shaft
    EXPECT_EQ(qAlpha(arrow.pixel(30, 150)), 0);

    const AnnotationItem brush = BrushAnnotation{{QPointF(60, 60), QPointF(100, 80)}, red, 4};
    const QImage brushFrame = render({brush}, {}, true);
    // The frame stands 4 pixels outside the stroke's bounds. Fewer painted pixels than columns
    // along its top shows that it is dashed.
    const QRectF frame = brush.boundingRect().adjusted(-4, -4, 4, 4);
    int framePixels = 0;
    for (int x = int(frame.left()); x < int(frame.right()); ++x)
        framePixels += qAlpha(brushFrame.pixel(x, int(frame.top()))) > 0 ? 1 : 0;
    EXPECT_GT(framePixels, 10);
    EXPECT_LT(framePixels, int(frame.width()));
    EXPECT_EQ(qAlpha(brushFrame.pixel(80, 70)), 0);

    EXPECT_TRUE(blank(render({MosaicAnnotation{{QPointF(50, 50)}, 20, 10}}, {}, true)));
}

TEST_F(ScreenshotRendererTest, ExportScalesWidths) {
    // The same rectangle drawn at twice the scale is twice as thick.
    QImage target(400, 400, QImage::Format_ARGB32_Premultiplied);
    target.fill(Qt::transparent);
    MosaicImageCache cache{QImage(200, 200, QImage::Format_RGB32)};
    QPainter painter(&target);
    // The scale acts on position and pen alike: the left edge moves from 40 to 80 and width 4
    // becomes 8, covering 76 to 84. Hence 77 and 83 are red, 74 and 86 empty.
    painter.scale(2, 2);
    AnnotationRenderer::draw(RectangleAnnotation{QRectF(40, 40, 100, 60), red, 4}, painter, QRectF(0, 0, 200, 200), cache);
    painter.end();
    EXPECT_TRUE(near(target.pixel(83, 140), red));
    EXPECT_EQ(qAlpha(target.pixel(86, 140)), 0);
    EXPECT_TRUE(near(target.pixel(77, 140), red));
    EXPECT_EQ(qAlpha(target.pixel(74, 140)), 0);
}

}  // namespace
}  // namespace pelvane::host::screenshot

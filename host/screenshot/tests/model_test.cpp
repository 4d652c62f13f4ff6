/*
 * Checks the annotation data and the stored tool styles without any view: hit tests, bounds, style
 * changes, undo history, palette matching, and loading and saving of sizes and colours. Items are
 * built as plain values and queried directly. The store tests run over an in-memory storage that
 * counts its writes, and the last one over a real settings file in a temporary directory. The
 * fixture only makes sure that the application object exists before a test body runs.
 */
#include <pelvane/host/screenshot/annotation_model.hpp>
#include <pelvane/host/screenshot/annotation_style_store.hpp>

#include "test_app.hpp"

#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace pelvane::host::screenshot {
namespace {

using testing::red;

class ScreenshotModelTest : public ::testing::Test {
protected:
    void SetUp() override { testing::application(); }
};

TEST_F(ScreenshotModelTest, ToolsRoundTripTheirRawValuesAndDefaults) {
    // Read in step with allAnnotationTools, so the order here must match it, and a new tool needs
    // a new number or the loop reads past the end.
    const int defaults[] = {3, 3, 4, 4, 18, 18};
    int i = 0;
    for (AnnotationTool tool : allAnnotationTools) {
        EXPECT_EQ(toolFromRawValue(toolRawValue(tool)), tool);
        EXPECT_EQ(toolDefaultSize(tool), defaults[i++]);
    }
    // Raw values are matched by exact case, and an empty name matches no tool.
    EXPECT_FALSE(toolFromRawValue(QStringLiteral("Rectangle")).has_value());
    EXPECT_FALSE(toolFromRawValue(QString()).has_value());
}

TEST_F(ScreenshotModelTest, HitTests) {
    struct Case {
        const char* name;
        AnnotationItem item;
        QPointF point;
        bool hit;
    };
    // With the line widths used here, the arrow cases fit a reach of half the width plus 8: width
    // 2 reaches 9 and width 8 reaches 12. The pairs of points sit just on either side of that
    // limit, so a change in tolerance shows up.
    const QRectF r(100, 100, 100, 60);
    const AnnotationItem rect = RectangleAnnotation{r, red, 3};
    const AnnotationItem arrow2 = ArrowAnnotation{{0, 0}, {100, 0}, red, 2};
    const AnnotationItem arrow8 = ArrowAnnotation{{0, 0}, {100, 0}, red, 8};
    const AnnotationItem ellipse = EllipseAnnotation{QRectF(100, 100, 100, 60), red, 3};
    const AnnotationItem thinEllipse = EllipseAnnotation{QRectF(100, 100, 1.5, 60), red, 3};
    const AnnotationItem dot = BrushAnnotation{{QPointF(50, 50)}, red, 4};
    // The first segment has no length. Its distance must be taken to the point itself, since
    // projecting onto it would divide by zero.
    const AnnotationItem repeated = BrushAnnotation{{QPointF(0, 0), QPointF(0, 0), QPointF(40, 0)}, red, 2};
    const AnnotationItem mosaic = MosaicAnnotation{{QPointF(10, 10), QPointF(50, 10)}, 18, 12};
    // Rectangles and ellipses answer near their outline, not in their middle. A 12 by 12 rectangle
    // still hits at its centre, because that is only 6 from each edge. An ellipse 1.5 wide is
    // tested as a slightly grown rectangle instead of as a curve. A mosaic does not answer even on
    // its own stroke.
    const std::vector<Case> cases = {
        {"rect 5 inside the left edge", rect, {105, 130}, true},
        {"rect 5 inside the top edge", rect, {150, 105}, true},
        {"rect centre", rect, {150, 130}, false},
        {"rect 8 outside the left edge", rect, {92, 130}, false},
        {"rect 6 outside the bottom edge", rect, {150, 166}, true},
        {"small rect centre", RectangleAnnotation{QRectF(0, 0, 12, 12), red, 3}, {6, 6}, true},
        {"wide line tolerance", RectangleAnnotation{r, red, 20}, {150, 113.5}, true},
        {"ellipse on its outline", ellipse, {100, 130}, true},
        {"ellipse centre", ellipse, {150, 130}, false},
        {"ellipse corner outside", ellipse, {100, 100}, false},
        {"thin ellipse anywhere in the grown rect", thinEllipse, {95, 95}, true},
        {"thin ellipse outside the grown rect", thinEllipse, {92, 95}, false},
        {"arrow width 2 at 9", arrow2, {50, 9}, true},
        {"arrow width 2 at 9.5", arrow2, {50, 9.5}, false},
        {"arrow width 8 at 12", arrow8, {50, 12}, true},
        {"arrow width 8 at 12.5", arrow8, {50, 12.5}, false},
        {"arrow past its end", arrow2, {108, 0}, true},
        {"single-point brush within 7", dot, {55, 54}, true},
        {"single-point brush at 7.5", dot, {57.5, 50}, false},
        {"repeated points measured to the first", repeated, {0, 6.9}, true},
        {"brush segment", repeated, {20, 6}, true},
        {"brush beside", repeated, {20, 8}, false},
        {"empty brush", BrushAnnotation{{}, red, 4}, {0, 0}, false},
        {"mosaic", mosaic, {30, 10}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.item.hitTest(c.point), c.hit);
    }
}

TEST_F(ScreenshotModelTest, TextHitAndBounds) {
    // Text without characters still gets a box of at least 1 by 1 at its origin, so callers do not
    // receive an empty rectangle.
    const AnnotationItem empty = TextAnnotation{{40, 50}, QString(), red, 18, 100};
    const QRectF emptyBounds = empty.boundingRect();
    EXPECT_EQ(emptyBounds.topLeft(), QPointF(40, 50));
    EXPECT_GE(emptyBounds.width(), 1);
    EXPECT_GE(emptyBounds.height(), 1);

    const AnnotationItem text = TextAnnotation{{40, 50}, QStringLiteral("Hello"), red, 18, 300};
    const QRectF b = text.boundingRect();
    EXPECT_EQ(b.topLeft(), QPointF(40, 50));
    // The measured width is rounded up to a whole point.
    EXPECT_EQ(b.width(), std::ceil(b.width()));
    EXPECT_GT(b.width(), 20);
    // The hit area is the bounds grown by 5 at the sides and 4 above and below, with the limit
    // itself included: 5 left of the edge hits and 5.5 misses.
    EXPECT_TRUE(text.hitTest({b.left() - 5, b.top() - 4}));
    EXPECT_FALSE(text.hitTest({b.left() - 5.5, b.top()}));
    EXPECT_TRUE(text.hitTest({b.right() + 4.5, b.bottom() + 3.5}));

    // A long text wraps at maxWidth and grows downward.
    const AnnotationItem wrapped = TextAnnotation{{0, 0}, QStringLiteral("one two three four five six"), red, 18, 60};
    EXPECT_LE(wrapped.boundingRect().width(), 60);
    // The comparison is with the single line of "Hello" in the same font size, so more than twice
    // its height means at least three lines.
    EXPECT_GT(wrapped.boundingRect().height(), 2 * b.height());
    // A wrap width below 24 measures in 24.
    const AnnotationItem narrow = TextAnnotation{{0, 0}, QStringLiteral("i i i i"), red, 10, 2};
    EXPECT_LE(narrow.boundingRect().width(), 24);
}

TEST_F(ScreenshotModelTest, BoundsTranslationAndStyle) {
    const AnnotationItem arrow = ArrowAnnotation{{50, 10}, {10, 40}, red, 4};
    // The arrow runs down and to the left, so its bounds must be put in order. Its line width is
    // not added.
    EXPECT_EQ(arrow.boundingRect(), QRectF(10, 10, 40, 30));
    const AnnotationItem brush = BrushAnnotation{{QPointF(10, 10), QPointF(30, 20)}, red, 4};
    // A brush grows by half its width: the points span 10 to 30 and 10 to 20, and 2 more on each
    // side gives 8, 8, 24, 14. Without points the result is an empty rectangle, not a box around
    // the origin.
    EXPECT_EQ(brush.boundingRect(), QRectF(8, 8, 24, 14));
    EXPECT_EQ(AnnotationItem(BrushAnnotation{{}, red, 4}).boundingRect(), QRectF());
    // Half of the 18 wide brush on each side of (10, 10) gives 1 to 19.
    EXPECT_EQ(AnnotationItem(MosaicAnnotation{{QPointF(10, 10)}, 18, 12}).boundingRect(), QRectF(1, 1, 18, 18));

    const AnnotationItem moved = brush.translated({5, -5});
    EXPECT_EQ(moved.as<BrushAnnotation>()->points, (QList<QPointF>{{15, 5}, {35, 15}}));
    EXPECT_EQ(moved.as<BrushAnnotation>()->color, red);
    EXPECT_EQ(AnnotationItem(TextAnnotation{{1, 2}, QStringLiteral("a"), red, 18, 50}).translated({3, 4}).as<TextAnnotation>()->origin,
              QPointF(4, 6));

    const AnnotationItem mosaic = MosaicAnnotation{{QPointF(10, 10)}, 18, 12};
    // A mosaic ignores both the new colour and the new size and compares equal to itself.
    EXPECT_EQ(mosaic.updatingStyle(Qt::white, 30), mosaic);
    const AnnotationItem text = TextAnnotation{{0, 0}, QStringLiteral("a"), red, 18, 50};
    // Sizes are clamped to the range of the item's kind: text stays within 10 and 48, and a
    // rectangle's line stops at 20.
    EXPECT_EQ(text.updatingStyle(Qt::white, 4).as<TextAnnotation>()->fontSize, 10);
    EXPECT_EQ(text.updatingStyle(Qt::white, 60).as<TextAnnotation>()->fontSize, 48);
    const AnnotationItem rect = RectangleAnnotation{QRectF(0, 0, 5, 5), red, 3};
    EXPECT_EQ(rect.updatingStyle(Qt::white, 25).as<RectangleAnnotation>()->lineWidth, 20);
    EXPECT_EQ(rect.updatingStyle(Qt::white, 0).as<RectangleAnnotation>()->color, QColor(Qt::white));
    // Sizes are reported as whole numbers with halves rounded up: 2.5 gives 3 and 17.5 gives 18.
    EXPECT_EQ(AnnotationItem(RectangleAnnotation{QRectF(), red, 2.5}).styleSize(), 3);
    EXPECT_EQ(AnnotationItem(MosaicAnnotation{{}, 17.5, 4}).styleSize(), 18);
}

TEST_F(ScreenshotModelTest, DistanceToSegment) {
    // A segment this short counts as a point and is measured to its first end, exactly 5 away.
    // Measuring to the nearer end would give about 4.996.
    EXPECT_DOUBLE_EQ(distanceFromPointToSegment({3, 4}, {0, 0}, {0, 0.005}), 5);
    EXPECT_DOUBLE_EQ(distanceFromPointToSegment({5, 3}, {0, 0}, {10, 0}), 3);
    // The projection falls beyond the end, so the distance is taken to (10, 0): 3 across and 4
    // down make 5.
    EXPECT_DOUBLE_EQ(distanceFromPointToSegment({13, 4}, {0, 0}, {10, 0}), 5);
}

TEST_F(ScreenshotModelTest, HistoryBounds) {
    AnnotationHistory history;
    // The arrows end at x 10 to 110, so the end tells which push an item came from. Each push
    // first stores the list as it was, then adds the item; both lists hold at most 100 entries.
    for (int i = 0; i < 101; ++i)
        history.push(ArrowAnnotation{{0, 0}, {qreal(i + 10), 0}, red, 1});
    ASSERT_EQ(history.items().size(), 100);
    EXPECT_EQ(history.items().first().as<ArrowAnnotation>()->end.x(), 11);  // the first is gone
    EXPECT_EQ(history.items().last().as<ArrowAnnotation>()->end.x(), 110);
    ASSERT_EQ(history.undoStack().size(), 100);
    // The oldest snapshot (the empty list) was dropped by the 101st.
    EXPECT_EQ(history.undoStack().first().size(), 1);

    // Valid indexes are 0 to 99. Both calls fall outside and must leave the list as it is.
    history.replaceItem(100, ArrowAnnotation{{0, 0}, {1, 1}, red, 1});
    history.replaceItem(-1, ArrowAnnotation{{0, 0}, {1, 1}, red, 1});
    EXPECT_EQ(history.items().last().as<ArrowAnnotation>()->end.x(), 110);

    // Undo returns to the list saved before the 101st push, which held 100 items ending at 109.
    // The item dropped from the front therefore comes back as well.
    EXPECT_TRUE(history.undo());
    EXPECT_EQ(history.items().size(), 100);
    EXPECT_EQ(history.items().last().as<ArrowAnnotation>()->end.x(), 109);
    history.clear();
    EXPECT_FALSE(history.undo());
}

TEST_F(ScreenshotModelTest, SnapshotsSharePointLists) {
    QList<QPointF> points;
    for (int i = 0; i < 4096; ++i)
        points.append(QPointF(i, i % 7));
    AnnotationHistory history;
    history.push(BrushAnnotation{points, red, 4});
    history.push(ArrowAnnotation{{0, 0}, {10, 10}, red, 4});
    // Equal data pointers show that the snapshot shares the points through QList's implicit
    // sharing, so an undo step does not copy a long stroke. constData is needed, because a
    // non-const data call could detach the list and make the copy itself.
    const auto* inItems = history.items().first().as<BrushAnnotation>();
    const auto* inSnapshot = history.undoStack().last().first().as<BrushAnnotation>();
    EXPECT_EQ(inItems->points.constData(), inSnapshot->points.constData());
}

TEST_F(ScreenshotModelTest, ClosestPaletteIndex) {
    EXPECT_EQ(AnnotationColor::closestIndex(Qt::white), 4);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(AnnotationColor::closestIndex(AnnotationColor::palette()[i]), i);
    // A channel may differ a little from the palette colour: 0.019 still matches index 0, while
    // 0.03 matches nothing.
    EXPECT_EQ(AnnotationColor::closestIndex(QColor::fromRgbF(0.957f, 0.247f, 0.369f + 0.019f)), 0);
    EXPECT_FALSE(AnnotationColor::closestIndex(QColor::fromRgbF(0.957f, 0.247f + 0.03f, 0.369f)).has_value());
    EXPECT_EQ(AnnotationColor::closestIndex(QColor::fromRgbF(1, 1, 1, 0.2f)), 4);  // alpha ignored
    // White given as HSV must match as well, so colours are compared by their RGB values and not
    // by how they were specified.
    EXPECT_EQ(AnnotationColor::closestIndex(QColor::fromHsvF(0, 0, 1)), 4);
    EXPECT_FALSE(AnnotationColor::closestIndex(QColor()).has_value());
}

// Builds one tool's stored entry. An invalid QVariant leaves its key out, which lets a case
// describe a missing size or colour.
QVariantMap entry(QVariant size, QVariant colorIndex) {
    QVariantMap m;
    if (size.isValid())
        m.insert(QStringLiteral("size"), size);
    if (colorIndex.isValid())
        m.insert(QStringLiteral("colorIndex"), colorIndex);
    return m;
}

TEST_F(ScreenshotModelTest, StoreLoadsWithClamps) {
    struct Case {
        const char* name;
        AnnotationTool tool;
        QVariant stored;  // the tool's entry
        AnnotationToolStyle expected;
    };
    // A size out of range is clamped, but a colour index out of range falls back to 0 rather than
    // to the nearest valid index. The two fields are judged separately, so a bad size keeps a good
    // colour. Numbers stored as text are refused, although QVariant could convert them. For 1e300
    // the limit has to apply before the conversion to int, which is undefined for a double that
    // large.
    const std::vector<Case> cases = {
        {"brush 0", AnnotationTool::brush, entry(0, 2), {1, 2}},
        {"brush 99", AnnotationTool::brush, entry(99, 5), {20, 5}},
        {"mosaic 2", AnnotationTool::mosaic, entry(2, 0), {6, 0}},
        {"mosaic 50", AnnotationTool::mosaic, entry(50, 1), {40, 1}},
        {"text 5", AnnotationTool::text, entry(5, 3), {10, 3}},
        {"text 60", AnnotationTool::text, entry(60, 3), {48, 3}},
        {"colour 6", AnnotationTool::arrow, entry(7, 6), {7, 0}},
        {"colour -1", AnnotationTool::arrow, entry(7, -1), {7, 0}},
        {"fractional size", AnnotationTool::arrow, entry(7.9, 2.0), {7, 2}},
        {"huge size", AnnotationTool::arrow, entry(1e300, 1), {20, 1}},
        {"size as text", AnnotationTool::ellipse, entry(QStringLiteral("9"), 1), {3, 1}},
        {"colour as text", AnnotationTool::ellipse, entry(9, QStringLiteral("1")), {9, 0}},
        {"missing size", AnnotationTool::ellipse, entry({}, 2), {3, 2}},
        {"not a dictionary", AnnotationTool::rectangle, QVariant(5), {3, 0}},
        {"missing", AnnotationTool::rectangle, QVariant(), {3, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QVariantMap table;
        if (c.stored.isValid())
            table.insert(toolRawValue(c.tool), c.stored);
        auto storage = std::make_shared<MemoryStyleStorage>(table);
        AnnotationToolSettingsStore store(storage);
        EXPECT_EQ(store.style(c.tool), c.expected);
        // Loading corrects values in memory only; the stored table is not rewritten.
        EXPECT_EQ(storage->writes(), 0);
    }
    // Not a table at all, or nothing stored: every default.
    for (const QVariant& stored : {QVariant(), QVariant(QStringLiteral("x"))}) {
        AnnotationToolSettingsStore store(std::make_shared<MemoryStyleStorage>(stored));
        for (AnnotationTool tool : allAnnotationTools)
            EXPECT_EQ(store.style(tool), AnnotationToolStyle::defaultFor(tool));
    }
}

TEST_F(ScreenshotModelTest, StoreWritesOnlyRealChanges) {
    auto storage = std::make_shared<MemoryStyleStorage>();
    AnnotationToolSettingsStore store(storage);
    store.setSize(25, AnnotationTool::rectangle);
    EXPECT_EQ(store.style(AnnotationTool::rectangle).size, 20);
    EXPECT_EQ(storage->writes(), 1);
    // 21 is clamped to 20, which is already the value, so nothing is written. The comparison has
    // to follow the clamp.
    store.setSize(21, AnnotationTool::rectangle);
    EXPECT_EQ(storage->writes(), 1);
    store.setColorIndex(0, AnnotationTool::arrow);
    EXPECT_EQ(storage->writes(), 1);
    // Setting an invalid colour index is ignored, unlike loading one, which gives 0.
    store.setColorIndex(6, AnnotationTool::arrow);
    store.setColorIndex(-1, AnnotationTool::arrow);
    EXPECT_EQ(storage->writes(), 1);
    store.setColorIndex(4, AnnotationTool::arrow);
    EXPECT_EQ(storage->writes(), 2);

    // The whole table is written, in the stored shape.
    const QVariantMap table = storage->read().toMap();
    // Tools that were never changed are written too, with their defaults, so the table has one
    // entry for each of the six tools.
    ASSERT_EQ(table.size(), 6);
    EXPECT_EQ(table.value("rectangle").toMap(), entry(20, 0));
    EXPECT_EQ(table.value("arrow").toMap(), entry(4, 4));
    EXPECT_EQ(table.value("text").toMap(), entry(18, 0));

    // A new store reads back what was written.
    AnnotationToolSettingsStore again(storage);
    EXPECT_EQ(again.style(AnnotationTool::arrow), (AnnotationToolStyle{4, 4}));
}

TEST_F(ScreenshotModelTest, SettingsFileRoundTrip) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("settings.ini"));
    int synced = 0;
    {
        // The inner block lets go of the first store and its settings before the file is opened
        // again below.
        auto settings = std::make_shared<QSettings>(path, QSettings::IniFormat);
        AnnotationToolSettingsStore store(
            std::make_shared<SettingsStyleStorage>(settings, [&](QSettings& s) { s.sync(), ++synced; }));
        store.setSize(9, AnnotationTool::brush);
        store.setColorIndex(3, AnnotationTool::brush);
    }
    // Both setters changed a value, so the hook ran once for each. The second storage is built
    // without a hook.
    EXPECT_EQ(synced, 2);
    auto settings = std::make_shared<QSettings>(path, QSettings::IniFormat);
    AnnotationToolSettingsStore store(std::make_shared<SettingsStyleStorage>(settings));
    EXPECT_EQ(store.style(AnnotationTool::brush), (AnnotationToolStyle{9, 3}));
}

}  // namespace
}  // namespace pelvane::host::screenshot

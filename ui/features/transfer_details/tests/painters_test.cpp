// The ring and the sparkline drawn into images: where the arc starts and how far it goes, its
// stroke, the empty, one-sample and all-zero sparklines, and when each repaints.

#include <pelvane/ui/details/painters.hpp>

#include <QImage>
#include <QPainter>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cmath>

namespace pelvane::ui::details {
namespace {

const QColor kAccent(0x3B, 0x7C, 0xF6);
const QColor kTrack(0xF0, 0x40, 0x40);

QImage ring(qreal progress, int size = 68) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    paintProgressRing(p, QSizeF(size, size), progress, kAccent, kTrack);
    return image;
}

// Which of the two colours a pixel is nearest to (alpha ignored); none when transparent.
enum class Px { none, accent, track };
Px at(const QImage& image, int x, int y) {
    const QColor c = image.pixelColor(x, y);
    if (c.alpha() < 128) return Px::none;
    auto d = [&](const QColor& o) {
        return std::abs(c.red() - o.red()) + std::abs(c.green() - o.green()) + std::abs(c.blue() - o.blue());
    };
    return d(kAccent) < d(kTrack) ? Px::accent : Px::track;
}

TEST(DetailsPainters, RingStartsAtTheTopAndRunsClockwise) {
    const QImage q = ring(0.25);
    // Radius (68 - 6) / 2 = 31 around (34, 34): the stroke runs from 28 to 34 out.
    EXPECT_EQ(at(q, 36, 3), Px::accent);   // just right of twelve o'clock
    EXPECT_EQ(at(q, 56, 12), Px::accent);  // half way to three o'clock
    EXPECT_EQ(at(q, 65, 30), Px::accent);  // just above three o'clock
    EXPECT_EQ(at(q, 65, 44), Px::track);   // below it: the cap ends there
    EXPECT_EQ(at(q, 34, 65), Px::track);   // six o'clock
    EXPECT_EQ(at(q, 3, 34), Px::track);    // nine o'clock
    EXPECT_EQ(at(q, 24, 4), Px::track);    // left of the start
    EXPECT_EQ(at(q, 34, 34), Px::none);    // the middle stays empty

    // The stroke is 6 wide: at twelve o'clock it covers rows 0 to 5 of the middle column.
    int covered = 0;
    for (int y = 0; y < 20; ++y)
        if (q.pixelColor(34, y).alpha() >= 128) ++covered;
    EXPECT_EQ(covered, 6);
}

TEST(DetailsPainters, RingOfNothingIsTrackOnlyAndOfAllIsAccentOnly) {
    const QImage none = ring(0);
    const QImage all = ring(1.0);
    const QImage over = ring(7.5);
    for (auto [x, y] : {std::pair{34, 3}, {65, 34}, {34, 65}, {3, 34}}) {
        EXPECT_EQ(at(none, x, y), Px::track);
        EXPECT_EQ(at(all, x, y), Px::accent);
        EXPECT_EQ(at(over, x, y), Px::accent);
    }
    EXPECT_EQ(at(ring(-1), 34, 3), Px::track);
    // On a wide canvas the ring sits in the middle with the shorter side as its diameter.
    QImage wide(100, 68, QImage::Format_ARGB32_Premultiplied);
    wide.fill(Qt::transparent);
    QPainter p(&wide);
    paintProgressRing(p, QSizeF(100, 68), 0.5, kAccent, kTrack);
    p.end();
    EXPECT_EQ(at(wide, 50, 2), Px::accent);
    EXPECT_EQ(at(wide, 10, 34), Px::none);
}

QImage sparkline(const QList<qint64>& samples, int w = 92, int h = 34) {
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    paintSparkline(p, QSizeF(w, h), samples, QColor(0x3B, 0x7C, 0xF6));
    return image;
}

// The rows in which column x has a pixel at least this opaque.
QList<int> opaque_rows(const QImage& image, int x, int alpha) {
    QList<int> rows;
    for (int y = 0; y < image.height(); ++y)
        if (image.pixelColor(x, y).alpha() >= alpha) rows << y;
    return rows;
}

TEST(DetailsPainters, EmptySparklineIsOneFaintLineAt72Percent) {
    const QImage empty = sparkline({});
    // 72 % of 34 is 24.48; a 2-wide line covers rows 23.48 to 25.48.
    for (int x : {2, 46, 89}) {
        SCOPED_TRACE(x);
        const QList<int> rows = opaque_rows(empty, x, 20);
        ASSERT_FALSE(rows.isEmpty());
        EXPECT_GE(rows.front(), 23);
        EXPECT_LE(rows.back(), 25);
        int strongest = 0;
        for (int y : rows) strongest = std::max(strongest, empty.pixelColor(x, y).alpha());
        EXPECT_LE(strongest, 0.25 * 255 + 2);  // 25 % of the colour
    }
    EXPECT_LE(opaque_rows(empty, 46, 1).size(), 4);
}

TEST(DetailsPainters, OneSampleIsAFlatLineWithTheDotAtTheRightEdge) {
    const QImage one = sparkline({5000});
    // The one sample is the largest: y = 34 - 4 - 1 * 26 = 4.
    for (int x : {10, 46}) {
        const QList<int> rows = opaque_rows(one, x, 200);
        ASSERT_FALSE(rows.isEmpty()) << x;
        EXPECT_GE(rows.front(), 3);
        EXPECT_LE(rows.back(), 5);
    }
    // The dot of radius 3.2 centred on (92, 4): its left half fills the last columns.
    EXPECT_GE(one.pixelColor(91, 2).alpha(), 200);
    EXPECT_GE(one.pixelColor(91, 6).alpha(), 200);
    EXPECT_LT(one.pixelColor(80, 1).alpha(), 128);
    // Under the line the fill fades to nothing at the bottom.
    EXPECT_GT(one.pixelColor(46, 8).alpha(), one.pixelColor(46, 30).alpha());
    EXPECT_LE(one.pixelColor(46, 8).alpha(), 0.18 * 255 + 2);
}

TEST(DetailsPainters, AllZeroSamplesSitFourAboveTheBottom) {
    const QImage zeros = sparkline({0, 0, 0, 0});
    for (int x : {10, 46, 80}) {
        const QList<int> rows = opaque_rows(zeros, x, 200);
        ASSERT_FALSE(rows.isEmpty()) << x;
        EXPECT_GE(rows.front(), 28);
        EXPECT_LE(rows.back(), 31);  // 2.2 wide around y = 30
    }
}

TEST(DetailsPainters, StepsDoNotOvershoot) {
    // A jump from 0 to the top and back: the curve never leaves the band between the two.
    const QImage steps = sparkline({0, 100, 0, 100, 0}, 200, 60);
    for (int x = 0; x < 190; ++x)  // the end dot is larger than the stroke
        for (int y : opaque_rows(steps, x, 200)) {
            EXPECT_GE(y, 2) << x;   // top of the band is y = 4 (stroke 1.1 above)
            EXPECT_LE(y, 57) << x;  // bottom y = 56
        }
}

TEST(DetailsPainters, RepaintOnlyForAnotherValueOrAnotherList) {
    ProgressRingPainter ring;
    QSignalSpy progress(&ring, &ProgressRingPainter::progressChanged);
    ring.setProgress(0.5);
    ring.setProgress(0.5);
    ring.setAccentColor(kAccent);
    ring.setAccentColor(kAccent);
    EXPECT_EQ(progress.count(), 1);

    SpeedSparklinePainter line;
    QSignalSpy samples(&line, &SpeedSparklinePainter::samplesChanged);
    SpeedSamples a;
    a.values = {1, 2, 3};
    line.setSamples(a);
    SpeedSamples same_list = a;  // shares the list
    line.setSamples(same_list);
    EXPECT_EQ(samples.count(), 1);
    SpeedSamples equal_copy;
    equal_copy.values = QList<qint64>(a.values.cbegin(), a.values.cend());
    line.setSamples(equal_copy);  // another list with the same values
    EXPECT_EQ(samples.count(), 2);
}

}  // namespace
}  // namespace pelvane::ui::details

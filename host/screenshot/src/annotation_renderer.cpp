/*
 * Paints annotations and the frames and handles of a selected one. A draw call picks the painter
 * for the item's type; arrows, brush strokes and mosaic clips first turn their points into a
 * polygon or path. Mosaics take their pixels from MosaicImageCache, which shrinks the screenshot
 * once per block size and keeps the small images. The drawing helpers save and restore the
 * painter, so settings and clips don't leak into the next item.
 */
#include <pelvane/host/screenshot/annotation_renderer.hpp>

#include "annotation_text.hpp"
#include <pelvane/host/screenshot/colors.hpp>

#include <QPainter>
#include <QPainterPathStroker>

#include <algorithm>
#include <cmath>

namespace pelvane::host::screenshot {

namespace {

qreal roundHalfAway(qreal v) { return std::round(v); }

void drawRectangleOrEllipse(const QRectF& rect, const QColor& color, qreal lineWidth, bool ellipse, QPainter& painter) {
    // Only a shape without any extent is skipped; one that is flat in a single direction still
    // draws as a line.
    if (rect.width() <= 0 && rect.height() <= 0)
        return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(color, lineWidth);
    pen.setJoinStyle(Qt::MiterJoin);
    pen.setCapStyle(Qt::FlatCap);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    QPainterPath path;
    if (ellipse)
        path.addEllipse(rect);
    else
        path.addRect(rect);
    painter.drawPath(path);
    painter.restore();
}

void drawArrow(const ArrowAnnotation& arrow, QPainter& painter) {
    const QPolygonF polygon = AnnotationRenderer::arrowPolygon(arrow.start, arrow.end, arrow.lineWidth);
    if (polygon.isEmpty())
        return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(arrow.color);
    painter.drawPolygon(polygon, Qt::WindingFill);
    painter.restore();
}

void drawBrush(const BrushAnnotation& brush, QPainter& painter) {
    if (brush.points.isEmpty())
        return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // A stroke of one point has no length to draw along, so it becomes a dot as wide as the line.
    if (brush.points.size() == 1) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(brush.color);
        const qreal r = brush.lineWidth / 2;
        painter.drawEllipse(brush.points.first(), r, r);
    } else {
        QPen pen(brush.color, brush.lineWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        // The dereference relies on the check for empty points above, the one case where
        // smoothedPath returns nothing.
        painter.drawPath(*AnnotationRenderer::smoothedPath(brush.points));
    }
    painter.restore();
}

// Uses only the size of viewBounds: points count from the view's top left corner, and the
// screenshot is taken to fill the view.
void drawMosaic(const MosaicAnnotation& mosaic, QPainter& painter, const QRectF& viewBounds, MosaicImageCache& cache) {
    if (mosaic.points.isEmpty() || viewBounds.width() <= 0 || viewBounds.height() <= 0)
        return;
    const QImage image = cache.mosaicImage(mosaic.blockPixels);
    if (image.isNull())
        return;
    const QPainterPath clip = AnnotationRenderer::mosaicClipShape(mosaic);
    const QRectF full(0, 0, viewBounds.width(), viewBounds.height());
    // Only the part under the stroke is drawn; the mapping is the same as stretching the
    // whole small image over the display.
    const QRectF target = clip.boundingRect().intersected(full);
    if (target.isEmpty())
        return;
    // Small-image pixels per view unit. A view 1000 wide over an image 200 wide gives 0.2, so a
    // target at x 100, 50 wide, reads from x 20, 10 wide.
    const qreal sx = image.width() / full.width();
    const qreal sy = image.height() / full.height();
    const QRectF source(target.x() * sx, target.y() * sy, target.width() * sx, target.height() * sy);
    painter.save();
    // Intersects rather than replaces, so a clip already set by the caller stays in force.
    painter.setClipPath(clip, Qt::IntersectClip);
    // Interpolation would blend neighbouring blocks into a blur; without it they keep hard edges.
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter.drawImage(target, image, source);
    painter.restore();
}

void drawHandle(QPointF center, qreal diameter, QPainter& painter) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF circle(center.x() - diameter / 2, center.y() - diameter / 2, diameter, diameter);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    painter.drawEllipse(circle);
    painter.setPen(QPen(brandBlue(), 1.5));
    painter.setBrush(Qt::NoBrush);
    // Drawn after the fill, so the ring, centred on the circle's edge, isn't half covered by
    // white.
    painter.drawEllipse(circle);
    painter.restore();
}

// Dash lengths in points; QPen counts them in line widths.
QPen dashedPen(const QColor& color, qreal width) {
    QPen pen(color, width);
    pen.setCapStyle(Qt::FlatCap);
    // Divides by the width because of that unit: at 1.2 the pattern is 3.33 and 2.5, which is
    // again 4 and 3 points. The width must not be zero.
    pen.setDashPattern({4 / width, 3 / width});
    pen.setDashOffset(0);
    return pen;
}

void drawDashedFrame(const QRectF& r, const QColor& color, QPainter& painter) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(dashedPen(QColor::fromRgbF(1, 1, 1, 0.85f), 1));
    // The light frame lies half a point further out, so a pale edge shows beside the coloured
    // dashes painted over it.
    painter.drawRect(r.adjusted(-0.5, -0.5, 0.5, 0.5));
    painter.setPen(dashedPen(color, 1.2));
    painter.drawRect(r);
    painter.restore();
}

}  // namespace

MosaicImageCache::MosaicImageCache(QImage source) : source_(std::move(source)) {}

// The small image has about one pixel per block: 1920 by 1080 with blocks of 12 gives 160 by 90.
// Block sizes under 2 count as 2. An empty source gives a null image, which isn't cached.
QImage MosaicImageCache::mosaicImage(int blockPixels) {
    const int k = std::max(blockPixels, 2);
    if (auto it = cache_.constFind(k); it != cache_.constEnd())
        return it.value();
    const int w0 = source_.width();
    const int h0 = source_.height();
    if (w0 <= 0 || h0 <= 0)
        return {};
    // The floor of 1 matters for sources under half a block, where rounding would give 0.
    const int w = std::max(1, static_cast<int>(roundHalfAway(static_cast<qreal>(w0) / k)));
    const int h = std::max(1, static_cast<int>(roundHalfAway(static_cast<qreal>(h0) / k)));
    // Area averaging keeps every source pixel's share in its block, so nothing sharp survives.
    QImage image = source_.scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                       .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (image.isNull())
        return {};
    // A fourth block size empties the whole cache before it is added, so at most three images are
    // held.
    if (cache_.size() >= 3)
        cache_.clear();
    cache_.insert(k, image);
    return image;
}

namespace AnnotationRenderer {

// The head grows with the line width but takes at most 55% of the arrow. Length 100 and w 4 give
// min(55, 16) = 16; length 20 gives min(11, 16) = 11.
ArrowGeometry arrowGeometry(qreal length, qreal w) {
    ArrowGeometry g;
    g.headLength = std::min(0.55 * length, std::max<qreal>(12, 4 * w));
    g.headHalfWidth = 0.48 * g.headLength;
    g.tailHalfWidth = std::max(0.9, 0.28 * w);
    g.neckHalfWidth = std::max(2.2, 0.8 * w);
    return g;
}

QPolygonF arrowPolygon(QPointF s, QPointF e, qreal w) {
    const QPointF d = e - s;
    const qreal length = std::hypot(d.x(), d.y());
    // Too short to show a direction; this also keeps the division below away from zero. The empty
    // polygon makes drawArrow paint nothing.
    if (length < 2)
        return {};
    const QPointF u = d / length;
    const QPointF n(-u.y(), u.x());
    const ArrowGeometry g = arrowGeometry(length, w);
    const QPointF b = e - u * g.headLength;
    // Runs from the tail along one side to the tip and back along the other. The neck and head
    // points share the base b, which forms the step where the head begins.
    return QPolygonF{s + n * g.tailHalfWidth, b + n * g.neckHalfWidth, b + n * g.headHalfWidth, e,
                     b - n * g.headHalfWidth, b - n * g.neckHalfWidth, s - n * g.tailHalfWidth};
}

std::optional<QPainterPath> smoothedPath(const QList<QPointF>& points) {
    if (points.isEmpty())
        return std::nullopt;
    QPainterPath path(points.first());
    const qsizetype k = points.size();
    if (k == 2) {
        path.lineTo(points[1]);
    } else if (k >= 3) {
        // Each inner point is a control point and each curve ends midway to the next, so
        // neighbouring curves meet with the same direction. For (0,0), (10,0), (10,10) the curve
        // ends at (10,5).
        for (qsizetype i = 1; i <= k - 2; ++i)
            path.quadTo(points[i], (points[i] + points[i + 1]) / 2);
        // The last curve stops half a segment short, so a straight piece reaches the final point.
        path.lineTo(points[k - 1]);
    }
    return path;
}

QPainterPath mosaicClipShape(const MosaicAnnotation& mosaic) {
    QPainterPath shape;
    if (mosaic.points.isEmpty())
        return shape;
    if (mosaic.points.size() == 1) {
        const qreal r = mosaic.brushWidth / 2;
        shape.addEllipse(mosaic.points.first(), r, r);
        return shape;
    }
    QPainterPathStroker stroker;
    stroker.setWidth(mosaic.brushWidth);
    stroker.setCapStyle(Qt::RoundCap);
    stroker.setJoinStyle(Qt::RoundJoin);
    stroker.setMiterLimit(2);
    shape = stroker.createStroke(*smoothedPath(mosaic.points));
    // Odd-even filling would leave holes where the stroke crosses itself; winding keeps those
    // parts covered.
    shape.setFillRule(Qt::WindingFill);
    return shape;
}

void draw(const AnnotationItem& item, QPainter& painter, const QRectF& viewBounds, MosaicImageCache& mosaicCache) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, RectangleAnnotation>)
                drawRectangleOrEllipse(v.rect, v.color, v.lineWidth, false, painter);
            else if constexpr (std::is_same_v<T, EllipseAnnotation>)
                drawRectangleOrEllipse(v.rect, v.color, v.lineWidth, true, painter);
            else if constexpr (std::is_same_v<T, ArrowAnnotation>)
                drawArrow(v, painter);
            else if constexpr (std::is_same_v<T, BrushAnnotation>)
                drawBrush(v, painter);
            else if constexpr (std::is_same_v<T, MosaicAnnotation>)
                drawMosaic(v, painter, viewBounds, mosaicCache);
            else
                detail::drawText(v, painter);
        },
        item.value());
}

// Mosaics get no overlay. Rectangles and ellipses show eight-direction handles on their frame,
// arrows one at each end, brush strokes and text just a padded frame.
void drawSelectionOverlay(const AnnotationItem& item, QPainter& painter) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, RectangleAnnotation> || std::is_same_v<T, EllipseAnnotation>) {
                drawDashedFrame(v.rect, brandBlue(), painter);
                for (HandlePosition position : allHandlePositions)
                    drawHandle(handlePoint(position, v.rect), 6.5, painter);
            } else if constexpr (std::is_same_v<T, ArrowAnnotation>) {
                drawHandle(v.start, 7.5, painter);
                drawHandle(v.end, 7.5, painter);
            } else if constexpr (std::is_same_v<T, BrushAnnotation>) {
                drawDashedFrame(item.boundingRect().adjusted(-4, -4, 4, 4), brandBlue(), painter);
            } else if constexpr (std::is_same_v<T, TextAnnotation>) {
                drawDashedFrame(item.boundingRect().adjusted(-4, -3, 4, 3), brandBlue(), painter);
            }
        },
        item.value());
}

}  // namespace AnnotationRenderer

}  // namespace pelvane::host::screenshot

/*
 * Holds the size limits of the tools and the geometry of annotation items: bounds, moving, hit
 * testing and restyling. An item wraps one of several shape types, and its methods visit that
 * value and branch on the type, handing the harder shapes to the helpers at the top. Changes come
 * back as new items, so the receiver stays as it was. Text has no stored size and is measured
 * through AnnotationRenderer whenever its bounds are needed.
 */
#include <pelvane/host/screenshot/annotation_model.hpp>
#include <pelvane/host/screenshot/annotation_renderer.hpp>

#include <QtMath>

#include <algorithm>
#include <cmath>

namespace pelvane::host::screenshot {

namespace {

struct ToolInfo {
    const char* raw;
    int defaultSize;
    int minSize;
    int maxSize;
};

// Indexed by the numeric value of AnnotationTool, so the rows must stay in the order of the enum.
// The names are also the keys under which styles are stored; renaming one orphans the saved entry.
constexpr std::array<ToolInfo, 6> toolInfo{{
    {"rectangle", 3, 1, 20},
    {"ellipse", 3, 1, 20},
    {"arrow", 4, 1, 20},
    {"brush", 4, 1, 20},
    {"mosaic", 18, 6, 40},
    {"text", 18, 10, 48},
}};

const ToolInfo& info(AnnotationTool tool) { return toolInfo[static_cast<size_t>(tool)]; }

QRectF grown(const QRectF& r, qreal dx, qreal dy) { return r.adjusted(-dx, -dy, dx, dy); }

// Box around the points, widened by half the stroke on each side: (0,0) and (10,4) with width 4
// give x -2, y -2, 14 wide and 8 high. No points give an empty rectangle.
QRectF pointsBounds(const QList<QPointF>& points, qreal width) {
    if (points.isEmpty())
        return {};
    qreal minX = points.first().x(), maxX = minX, minY = points.first().y(), maxY = minY;
    for (const QPointF& p : points) {
        minX = std::min(minX, p.x());
        maxX = std::max(maxX, p.x());
        minY = std::min(minY, p.y());
        maxY = std::max(maxY, p.y());
    }
    return {minX - width / 2, minY - width / 2, maxX - minX + width, maxY - minY + width};
}

QList<QPointF> translatedPoints(const QList<QPointF>& points, QPointF d) {
    QList<QPointF> out;
    out.reserve(points.size());
    for (const QPointF& p : points)
        out.append(p + d);
    return out;
}

// Hits only a band around the outline, so a click well inside reaches whatever lies beneath. The
// band extends t to each side: width 3 gives 5.5, raised to 7; width 20 gives 14.
bool hitRectangle(const QRectF& rect, qreal lineWidth, QPointF p) {
    const qreal t = std::max<qreal>(7, lineWidth / 2 + 4);
    if (!rectContains(grown(rect, t, t), p))
        return false;
    // Without this test the inner rectangle could turn inside out. A rectangle 12 wide with t = 7
    // has no hole and is hit over its whole area.
    if (rect.width() > 2 * t && rect.height() > 2 * t)
        return !rectContains(grown(rect, -t, -t), p);
    return true;
}

bool hitEllipse(const QRectF& rect, qreal lineWidth, QPointF p) {
    const qreal t = std::max<qreal>(7, lineWidth / 2 + 4);
    const qreal a = rect.width() / 2;
    const qreal b = rect.height() / 2;
    // An almost flat ellipse is treated as its grown box.
    if (a < 1 || b < 1)
        return rectContains(grown(rect, t, t), p);
    const qreal dx = p.x() - rect.center().x();
    const qreal dy = p.y() - rect.center().y();
    // Compares against an ellipse with both radii enlarged by t; a result over 1 lies outside it.
    const qreal outer = std::pow(dx / (a + t), 2) + std::pow(dy / (b + t), 2);
    if (outer > 1)
        return false;
    // Keeps the radii below positive, and so the divisions valid; such a small ellipse is hit
    // everywhere inside.
    if (a <= t || b <= t)
        return true;
    // Outside the shrunken ellipse means on the band. With a = 50, t = 7 and dy = 0, dx = 45 gives
    // (45/43)² = 1.10, a hit, while dx = 40 gives 0.87, a miss.
    return std::pow(dx / (a - t), 2) + std::pow(dy / (b - t), 2) >= 1;
}

bool hitBrush(const BrushAnnotation& brush, QPointF p) {
    if (brush.points.isEmpty())
        return false;
    const qreal t = std::max<qreal>(7, brush.lineWidth / 2 + 4);
    // Cheap rejection before the walk over the segments. The box already includes half the line
    // width, so it is larger than the reach t and loses no real hit.
    if (!rectContains(grown(pointsBounds(brush.points, brush.lineWidth), t, t), p))
        return false;
    // A single point has no segment for the loop to test.
    if (brush.points.size() == 1)
        return QLineF(p, brush.points.first()).length() <= t;
    for (qsizetype i = 1; i < brush.points.size(); ++i) {
        if (distanceFromPointToSegment(p, brush.points[i - 1], brush.points[i]) <= t)
            return true;
    }
    return false;
}

qreal clampWidth(int size) { return std::clamp(size, 1, 20); }

}  // namespace

QString toolRawValue(AnnotationTool tool) { return QString::fromLatin1(info(tool).raw); }

std::optional<AnnotationTool> toolFromRawValue(const QString& raw) {
    for (AnnotationTool tool : allAnnotationTools) {
        if (raw == QLatin1String(info(tool).raw))
            return tool;
    }
    return std::nullopt;
}

int toolDefaultSize(AnnotationTool tool) { return info(tool).defaultSize; }
int toolMinSize(AnnotationTool tool) { return info(tool).minSize; }
int toolMaxSize(AnnotationTool tool) { return info(tool).maxSize; }
int clampToolSize(AnnotationTool tool, int size) { return std::clamp(size, info(tool).minSize, info(tool).maxSize); }

QPointF handlePoint(HandlePosition position, const QRectF& r) {
    switch (position) {
    case HandlePosition::topLeft: return {r.left(), r.top()};
    case HandlePosition::top: return {r.center().x(), r.top()};
    case HandlePosition::topRight: return {r.right(), r.top()};
    case HandlePosition::right: return {r.right(), r.center().y()};
    case HandlePosition::bottomRight: return {r.right(), r.bottom()};
    case HandlePosition::bottom: return {r.center().x(), r.bottom()};
    case HandlePosition::bottomLeft: return {r.left(), r.bottom()};
    case HandlePosition::left: return {r.left(), r.center().y()};
    }
    return {};
}

// Half-open: the left and top edges belong to the rectangle, the right and bottom ones do not,
// unlike QRectF::contains. A rectangle without width or height contains nothing.
bool rectContains(const QRectF& r, QPointF p) {
    return p.x() >= r.left() && p.x() < r.right() && p.y() >= r.top() && p.y() < r.bottom();
}

qreal distanceFromPointToSegment(QPointF p, QPointF a, QPointF b) {
    const QPointF d = b - a;
    const qreal lengthSquared = QPointF::dotProduct(d, d);
    // A segment shorter than about 0.01 counts as a point, which also avoids dividing by zero.
    if (lengthSquared <= 0.0001)
        return QLineF(p, a).length();
    // Position of the nearest point along the segment, held to its ends. For a = (0,0), b = (10,0)
    // and p = (13,4), 1.3 becomes 1 and the distance is 5.
    const qreal u = std::clamp(QPointF::dotProduct(p - a, d) / lengthSquared, 0.0, 1.0);
    return QLineF(p, a + u * d).length();
}

// Brush and mosaic bounds include the stroke width; rectangles, ellipses and arrows give their
// bare geometry, so their outline or arrow head can reach past it.
QRectF AnnotationItem::boundingRect() const {
    return std::visit(
        [](const auto& v) -> QRectF {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, RectangleAnnotation> || std::is_same_v<T, EllipseAnnotation>) {
                return v.rect;
            } else if constexpr (std::is_same_v<T, ArrowAnnotation>) {
                return QRectF(QPointF(std::min(v.start.x(), v.end.x()), std::min(v.start.y(), v.end.y())),
                              QSizeF(std::abs(v.end.x() - v.start.x()), std::abs(v.end.y() - v.start.y())));
            } else if constexpr (std::is_same_v<T, BrushAnnotation>) {
                return pointsBounds(v.points, v.lineWidth);
            } else if constexpr (std::is_same_v<T, MosaicAnnotation>) {
                return pointsBounds(v.points, v.brushWidth);
            } else {
                const QFont font = AnnotationRenderer::textAttributes(v.color, v.fontSize).font;
                // The layout width is at least 24, and the result is rounded up to whole units of
                // at least 1, so even empty text keeps a box.
                const QSizeF size = AnnotationRenderer::measureText(v.content, font, std::max<qreal>(24, v.maxWidth));
                return QRectF(v.origin, QSizeF(std::max<qreal>(1, std::ceil(size.width())),
                                               std::max<qreal>(1, std::ceil(size.height()))));
            }
        },
        value_);
}

AnnotationItem AnnotationItem::translated(QPointF d) const {
    return std::visit(
        [d](auto v) -> AnnotationItem {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, RectangleAnnotation> || std::is_same_v<T, EllipseAnnotation>) {
                v.rect.translate(d);
            } else if constexpr (std::is_same_v<T, ArrowAnnotation>) {
                v.start += d;
                v.end += d;
            } else if constexpr (std::is_same_v<T, BrushAnnotation> || std::is_same_v<T, MosaicAnnotation>) {
                v.points = translatedPoints(v.points, d);
            } else {
                v.origin += d;
            }
            return v;
        },
        value_);
}

bool AnnotationItem::hitTest(QPointF p) const {
    return std::visit(
        [p, this](const auto& v) -> bool {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, RectangleAnnotation>) {
                return hitRectangle(v.rect, v.lineWidth, p);
            } else if constexpr (std::is_same_v<T, EllipseAnnotation>) {
                return hitEllipse(v.rect, v.lineWidth, p);
            } else if constexpr (std::is_same_v<T, ArrowAnnotation>) {
                // Measured from the centre line, without regard to the head: width 4 gives a reach
                // of 9, width 20 one of 24.
                return distanceFromPointToSegment(p, v.start, v.end) <= std::max<qreal>(9, v.lineWidth + 4);
            } else if constexpr (std::is_same_v<T, BrushAnnotation>) {
                return hitBrush(v, p);
            } else if constexpr (std::is_same_v<T, MosaicAnnotation>) {
                // A mosaic stroke can't be picked by clicking, so clicks on it go to other items.
                return false;
            } else {
                return rectContains(grown(boundingRect(), 5, 4), p);
            }
        },
        value_);
}

// Sizes are clamped to the range of the shape, so 30 becomes 20 for a line but stays 30 for text.
// A mosaic comes back unchanged, whatever is passed.
AnnotationItem AnnotationItem::updatingStyle(const QColor& color, int size) const {
    return std::visit(
        [&](auto v) -> AnnotationItem {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, MosaicAnnotation>) {
                return v;
            } else if constexpr (std::is_same_v<T, TextAnnotation>) {
                v.color = color;
                // Same range as the text row of toolInfo; the two must change together, as must
                // clampWidth and the line tools.
                v.fontSize = std::clamp(size, 10, 48);
                return v;
            } else {
                v.color = color;
                v.lineWidth = clampWidth(size);
                return v;
            }
        },
        value_);
}

int AnnotationItem::styleSize() const {
    const qreal size = std::visit(
        [](const auto& v) -> qreal {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, MosaicAnnotation>)
                return v.brushWidth;
            else if constexpr (std::is_same_v<T, TextAnnotation>)
                return v.fontSize;
            else
                return v.lineWidth;
        },
        value_);
    return static_cast<int>(std::round(size));
}

std::optional<QColor> AnnotationItem::color() const {
    return std::visit(
        [](const auto& v) -> std::optional<QColor> {
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, MosaicAnnotation>)
                return std::nullopt;
            else
                return v.color;
        },
        value_);
}

}  // namespace pelvane::host::screenshot

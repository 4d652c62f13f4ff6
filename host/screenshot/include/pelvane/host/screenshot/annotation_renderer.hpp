#pragma once
// Draws annotation items with QPainter, on screen and into the final image, and owns the one
// definition of annotation text, so that measured, edited and drawn text agree. GUI thread only.

#include <pelvane/host/screenshot/annotation_model.hpp>

#include <QColor>
#include <QFont>
#include <QHash>
#include <QImage>
#include <QPainterPath>
#include <QPolygonF>

#include <optional>

class QPainter;

namespace pelvane::host::screenshot {

// Pixelated copies of one display image, keyed by block size; at most three are kept.
class MosaicImageCache {
public:
    explicit MosaicImageCache(QImage source);

    // The source scaled down by the block size (at least 2); a null image when it cannot be made.
    QImage mosaicImage(int blockPixels);

    const QImage& sourceImage() const { return source_; }
    QList<int> cachedBlockSizes() const { return cache_.keys(); }

private:
    QImage source_;
    QHash<int, QImage> cache_;
};

struct AnnotationTextAttributes {
    QFont font;
    QColor color;
    QColor shadowColor;   // black at alpha 0.35
    qreal shadowBlur = 2;
    QPointF shadowOffset;  // one point down
};

namespace AnnotationRenderer {

// Draws one item. viewBounds is the area the whole display image covers; only its size counts.
void draw(const AnnotationItem& item, QPainter& painter, const QRectF& viewBounds, MosaicImageCache& mosaicCache);

// The decoration of the selected item (dashed frame, handles).
void drawSelectionOverlay(const AnnotationItem& item, QPainter& painter);

AnnotationTextAttributes textAttributes(const QColor& color, qreal fontSize);

// Size of text laid out with the annotation attributes, wrapped at width (never rounded).
QSizeF measureText(const QString& text, const QFont& font, qreal wrapWidth);

// The seven corners of an arrow's outline; empty when the arrow is shorter than 2.
QPolygonF arrowPolygon(QPointF start, QPointF end, qreal lineWidth);

struct ArrowGeometry {
    qreal headLength = 0;
    qreal headHalfWidth = 0;
    qreal tailHalfWidth = 0;
    qreal neckHalfWidth = 0;
};
ArrowGeometry arrowGeometry(qreal length, qreal lineWidth);

// Quadratic curves through the midpoints of free-hand points; nullopt without points.
std::optional<QPainterPath> smoothedPath(const QList<QPointF>& points);

// The fillable shape a mosaic stroke reveals.
QPainterPath mosaicClipShape(const MosaicAnnotation& mosaic);

}  // namespace AnnotationRenderer

}  // namespace pelvane::host::screenshot

/*
 * Draws an annotation item from a stored image if one matches, and otherwise renders, stores and
 * blits it. draw() marks the entries it uses, and endFrame() must follow once per repaint to drop
 * the unmarked ones and recount the bytes. Items that are not worth a copy, or cannot have one, go
 * straight to the caller's painter.
 */
#include "item_raster_cache.hpp"

#include <QPaintDevice>
#include <QPainter>

namespace pelvane::host::screenshot::detail {

namespace {

// The area an item paints, in view points, or an empty rectangle for items drawn directly.
QRectF paintedArea(const AnnotationItem& item) {
    switch (item.kind()) {
    case AnnotationTool::brush:
    case AnnotationTool::mosaic:
        return item.boundingRect().adjusted(-2, -2, 2, 2);  // antialiased edges
    case AnnotationTool::text:
        return item.boundingRect().adjusted(-8, -8, 8, 9);  // the blurred shadow, one point down
    default:
        return {};
    }
}

}  // namespace

void ItemRasterCache::draw(const AnnotationItem& item, QPainter& painter, const QRectF& viewBounds,
                           const std::function<void(QPainter&)>& drawItem) {
    // A brush bounded by (10, 10, 100, 50) gives (8, 8, 104, 54) before it is cut to the view.
    const QRectF area = paintedArea(item).intersected(viewBounds);
    const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const QTransform transform = painter.combinedTransform() * QTransform::fromScale(dpr, dpr);
    // An empty area covers both the kinds drawn directly and items outside the view. Rotated or
    // sheared painters are excluded too, as the copy is an upright rectangle.
    if (area.isEmpty() || transform.type() > QTransform::TxScale) {
        drawItem(painter);
        return;
    }
    const QRect deviceRect = transform.mapRect(area).toAlignedRect();
    // One copy may take a quarter of the budget, 24 MiB: 3840 x 1600 pixels fit, 3840 x 2160 do
    // not. The 64-bit product avoids int overflow.
    if (deviceRect.isEmpty() || qint64(deviceRect.width()) * deviceRect.height() * 4 > byteBudget / 4) {
        drawItem(painter);
        return;
    }

    const Entry* found = nullptr;
    for (Entry& entry : entries_) {
        if (entry.deviceRect == deviceRect && entry.transform == transform && entry.item == item) {
            entry.used = true;
            found = &entry;
            break;
        }
    }
    QImage rendered;
    if (found) {
        rendered = found->image;
    } else {
        rendered = QImage(deviceRect.size(), QImage::Format_ARGB32_Premultiplied);
        if (rendered.isNull()) {
            drawItem(painter);
            return;
        }
        rendered.fill(Qt::transparent);
        QPainter p(&rendered);
        // Moves the area's device corner to the image's (0, 0).
        p.setTransform(transform * QTransform::fromTranslate(-deviceRect.x(), -deviceRect.y()));
        drawItem(p);
        p.end();
        // Over budget the fresh image is still drawn below but not kept, so the item is rendered
        // again next frame.
        if (bytes_ + rendered.sizeInBytes() <= byteBudget) {
            entries_.push_back(Entry{item, transform, deviceRect, rendered, true});
            bytes_ += rendered.sizeInBytes();
        }
    }
    painter.save();
    // Replaces the world transform instead of adding to it, since the copy was rendered with the
    // painter's transform already applied.
    painter.setWorldTransform(QTransform::fromScale(1 / dpr, 1 / dpr));
    painter.drawImage(deviceRect.topLeft(), rendered);
    painter.restore();
}

void ItemRasterCache::endFrame() {
    std::vector<Entry> kept;
    // Recounted from the survivors, whose marks are cleared for the next frame.
    bytes_ = 0;
    for (Entry& entry : entries_) {
        if (!entry.used)
            continue;
        entry.used = false;
        bytes_ += entry.image.sizeInBytes();
        kept.push_back(std::move(entry));
    }
    entries_ = std::move(kept);
}

}  // namespace pelvane::host::screenshot::detail

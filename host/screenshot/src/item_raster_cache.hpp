#pragma once
// Rendered copies of the costly annotation items (brushes, mosaics, texts) for screen redraws:
// a long stroke takes tens of milliseconds to stroke and rasterise, its copy a blit. Entries are
// keyed by the item's value and the device transform, so any change renders afresh; an entry
// not drawn in a frame is dropped at the frame's end, and a byte budget bounds the rest.
// The final image never uses it: it is drawn directly at full resolution.

#include <pelvane/host/screenshot/annotation_model.hpp>

#include <QImage>
#include <QRect>
#include <QTransform>

#include <functional>
#include <vector>

class QPainter;

namespace pelvane::host::screenshot::detail {

class ItemRasterCache {
public:
    static constexpr qint64 byteBudget = 96LL * 1024 * 1024;

    // Draws the item through its cached copy when it is worth one, else with `drawItem`
    // directly; `drawItem` paints the item into the painter it is given. Only the part within
    // viewBounds (view points) is kept.
    void draw(const AnnotationItem& item, QPainter& painter, const QRectF& viewBounds,
              const std::function<void(QPainter&)>& drawItem);

    // Drops the entries the frame did not draw.
    void endFrame();

    int entryCount() const { return int(entries_.size()); }
    qint64 bytes() const { return bytes_; }

private:
    struct Entry {
        AnnotationItem item;
        QTransform transform;
        QRect deviceRect;
        QImage image;
        bool used = false;
    };

    std::vector<Entry> entries_;
    qint64 bytes_ = 0;
};

}  // namespace pelvane::host::screenshot::detail

#pragma once
// One display's capture, as the capture provider hands it to the overlay.

#include <QImage>
#include <QList>
#include <QRect>
#include <QRectF>

namespace pelvane::host::screenshot {

struct CapturedScreen {
    quint32 displayID = 0;
    QRect frame;             // in global desktop coordinates, points
    qreal scaleFactor = 1;   // never below 1
    QImage image;            // the display's pixels (about frame size times the scale)
    QList<QRectF> windowRects;  // display-local points, front-most first, at most 200
};

}  // namespace pelvane::host::screenshot

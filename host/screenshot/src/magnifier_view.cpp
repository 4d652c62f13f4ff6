/*
 * A loupe that follows the pointer and shows the picture's pixels around it enlarged, with the
 * centre pixel's coordinates and colour below. update() turns a view position into a pixel, stores
 * the picture, pixel and colour, moves the widget and asks for a repaint. paintEvent() works from
 * that stored state alone, so the grid and both labels describe the same pixel.
 */
#include <pelvane/host/screenshot/colors.hpp>
#include <pelvane/host/screenshot/magnifier_view.hpp>
#include <pelvane/host/screenshot/toolbar_controls.hpp>

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace pelvane::host::screenshot {

namespace {

constexpr qreal zoomOrigin = 6;
constexpr qreal zoomSide = 124;
// An odd count leaves one middle cell, with seven on either side.
constexpr int cells = 15;
constexpr qreal cell = zoomSide / cells;

// Puts the loupe 18 beyond the pointer, or 18 before it when it would come within 10 of the far
// edge. With size 140 and bounds 1000, pointer 100 gives 118 and pointer 950 gives 950 - 18 - 140
// = 792. If the bounds are too small for both margins, the near margin of 10 wins.
qreal placeOnAxis(qreal pointer, qreal boundsSize, qreal loupeSize) {
    qreal origin = pointer + 18;
    if (boundsSize < pointer + 18 + loupeSize + 10)
        origin = pointer - 18 - loupeSize;
    origin = std::max<qreal>(10, std::min(boundsSize - loupeSize - 10, origin));
    return std::round(origin);
}

}  // namespace

MagnifierView::MagnifierView(QWidget* parent) : QWidget(parent) {
    // The loupe must not take mouse events, or it would interrupt the pointer tracking of the view
    // beneath it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setGeometry(0, 0, loupeWidth, loupeHeight);
    hide();
}

std::array<std::uint8_t, 3> MagnifierView::samplePixelRGB(const QImage& image, int x, int y) {
    if (!image.valid(x, y))
        return {0, 0, 0};
    // A translucent pixel is reported as it would look over black; an opaque one is unchanged.
    const QRgb pixel = qPremultiply(image.pixel(x, y));
    return {static_cast<std::uint8_t>(qRed(pixel)), static_cast<std::uint8_t>(qGreen(pixel)),
            static_cast<std::uint8_t>(qBlue(pixel))};
}

void MagnifierView::update(const QImage& image, QPointF p, const QRectF& bounds) {
    if (bounds.width() <= 0 || bounds.height() <= 0 || image.width() < 1 || image.height() < 1) {
        hide();
        return;
    }
    // In a picture 3840 wide shown 1920 wide, 100.7 becomes pixel 201. A pointer right on the far
    // edge would give 3840, which the clamp turns into the last pixel, 3839.
    const int x = std::clamp(static_cast<int>(std::floor(image.width() / bounds.width() * p.x())), 0, image.width() - 1);
    const int y = std::clamp(static_cast<int>(std::floor(image.height() / bounds.height() * p.y())), 0, image.height() - 1);
    source_ = image;
    centerX_ = x;
    centerY_ = y;
    rgb_ = samplePixelRGB(image, x, y);
    setGeometry(static_cast<int>(placeOnAxis(p.x(), bounds.width(), loupeWidth)),
                static_cast<int>(placeOnAxis(p.y(), bounds.height(), loupeHeight)), loupeWidth, loupeHeight);
    show();
    // Qualified because this class's own update() hides the QWidget one.
    QWidget::update();
}

QString MagnifierView::coordinateText() const { return QStringLiteral("%1, %2").arg(centerX_).arg(centerY_); }

QString MagnifierView::colorText() const {
    // Each channel is padded to two digits, so 10, 171, 255 reads #0AABFF.
    return QStringLiteral("#%1%2%3")
        .arg(rgb_[0], 2, 16, QLatin1Char('0'))
        .arg(rgb_[1], 2, 16, QLatin1Char('0'))
        .arg(rgb_[2], 2, 16, QLatin1Char('0'))
        .toUpper();
}

void MagnifierView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);

    // The loupe's own body: rounded, translucent, thin light border.
    QPainterPath body;
    body.addRoundedRect(QRectF(rect()), 10, 10);
    painter.fillPath(body, QColor::fromRgbF(0.1f, 0.1f, 0.1f, 0.92f));
    painter.setPen(QPen(QColor::fromRgbF(1, 1, 1, 0.2f), 1));
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 9.5, 9.5);

    if (source_.isNull())
        return;

    const QRectF zoom(zoomOrigin, zoomOrigin, zoomSide, zoomSide);
    // The eighth of the fifteen cells, which holds the sampled pixel.
    const qreal centerCell = zoomOrigin + 7 * cell;
    const QRectF centre(centerCell, centerCell, cell, cell);
    painter.save();
    // Stays visible where the sample reaches past the picture's edge.
    painter.fillRect(zoom, QColor::fromRgbF(0.14f, 0.14f, 0.14f, 1));
    QPainterPath clip;
    clip.addRoundedRect(zoom, 6, 6);
    painter.setClipPath(clip);

    // Near an edge the sample is cut to the picture and the target shrinks with it, so the centre
    // pixel stays in the middle. With centerX_ 3, columns -4 to 10 are cut to 0 to 10 and drawn
    // four cells further right, eleven cells wide.
    const QRect sample = QRect(centerX_ - 7, centerY_ - 7, cells, cells).intersected(source_.rect());
    if (!sample.isEmpty()) {
        const QRectF target(zoomOrigin + (sample.left() - (centerX_ - 7)) * cell,
                            zoomOrigin + (sample.top() - (centerY_ - 7)) * cell, sample.width() * cell,
                            sample.height() * cell);
        painter.save();
        // Without smoothing each source pixel becomes a plain square instead of blending into its
        // neighbours.
        painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
        painter.setRenderHint(QPainter::Antialiasing, false);
        painter.drawImage(target, source_, QRectF(sample));
        painter.restore();
    }

    painter.setPen(QPen(QColor::fromRgbF(1, 1, 1, 0.12f), 0.5));
    for (int i = 1; i < cells; ++i) {
        const qreal at = zoomOrigin + i * cell;
        painter.drawLine(QPointF(at, zoomOrigin), QPointF(at, zoomOrigin + zoomSide));
        painter.drawLine(QPointF(zoomOrigin, at), QPointF(zoomOrigin + zoomSide, at));
    }

    QColor accent = brandBlue();
    accent.setAlphaF(0.95f);
    painter.setPen(QPen(accent, 1));
    const QPointF mid = centre.center();
    // The cross hair is drawn in four pieces that stop at the centre cell, leaving its colour
    // uncovered.
    painter.drawLine(QPointF(zoomOrigin, mid.y()), QPointF(centre.left(), mid.y()));
    painter.drawLine(QPointF(centre.right(), mid.y()), QPointF(zoomOrigin + zoomSide, mid.y()));
    painter.drawLine(QPointF(mid.x(), zoomOrigin), QPointF(mid.x(), centre.top()));
    painter.drawLine(QPointF(mid.x(), centre.bottom()), QPointF(mid.x(), zoomOrigin + zoomSide));

    painter.setPen(QPen(Qt::white, 1.5));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(centre);
    painter.setPen(QPen(brandBlue(), 0.75));
    painter.drawRect(centre.adjusted(0.75, 0.75, -0.75, -0.75));
    // Also ends the rounded clip, which would otherwise cut the outer half of the border drawn
    // next.
    painter.restore();

    painter.setPen(QPen(QColor::fromRgbF(1, 1, 1, 0.18f), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(zoom, 6, 6);

    painter.setFont(overlayFont(10.5, QFont::Medium));
    painter.setPen(QColor::fromRgbF(0.92f, 0.92f, 0.92f, 1));
    painter.drawText(QRectF(8, 136, loupeWidth - 16, 18), Qt::AlignLeft | Qt::AlignTop, coordinateText());

    QPainterPath swatch;
    swatch.addRoundedRect(QRectF(8, 155, 11, 11), 2.5, 2.5);
    painter.fillPath(swatch, QColor(rgb_[0], rgb_[1], rgb_[2]));
    painter.setPen(QPen(QColor::fromRgbF(1, 1, 1, 0.45f), 0.75));
    painter.drawPath(swatch);

    painter.setFont(overlayFont(10.5, QFont::DemiBold, true));
    painter.setPen(Qt::white);
    painter.drawText(QRectF(24, 154, loupeWidth - 30, 18), Qt::AlignLeft | Qt::AlignTop, colorText());
}

}  // namespace pelvane::host::screenshot

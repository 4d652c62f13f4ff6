/*
 * Draws two small transfer graphics, a progress ring and a rate curve, and exposes them as Qt
 * Quick items. The free functions do the drawing from the values they are given and restore the
 * painter's state before they return. The items store those values: a setter that sees a real
 * change stores it, emits its signal and calls update(), and the scene graph later calls paint(),
 * which passes the stored values on. Each paint() also raises a counter.
 */
#include <pelvane/ui/details/painters.hpp>

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace pelvane::ui::details {

namespace {

// Scales the alpha the colour already has, so a translucent colour stays proportionally lighter:
// alpha 0.5 with opacity 0.18 gives 0.09.
QColor with_opacity(QColor color, qreal opacity) {
    color.setAlphaF(color.alphaF() * opacity);
    return color;
}

}  // namespace

void paintProgressRing(QPainter& painter, const QSizeF& size, qreal progress, const QColor& accent, const QColor& track) {
    const qreal diameter = std::min(size.width(), size.height());
    // The pen straddles the circle, half its width on either side, so one full stroke comes off
    // the diameter to keep the ring inside the item. An item no larger than the stroke draws
    // nothing.
    const qreal radius = (diameter - kRingStroke) / 2;
    if (radius <= 0) return;
    const QPointF centre(size.width() / 2, size.height() / 2);
    const QRectF circle(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(track, kRingStroke));
    painter.drawEllipse(circle);
    // NaN is replaced first because clamp would let it through. A progress of 0.25 gives a sweep
    // of pi/2 and a span of -1440, a quarter turn clockwise.
    const qreal sweep = std::clamp(std::isnan(progress) ? 0.0 : progress, 0.0, 1.0) * 2 * std::numbers::pi;
    if (sweep > 0) {
        painter.setPen(QPen(accent, kRingStroke, Qt::SolidLine, Qt::RoundCap));
        // Qt's angles run counter-clockwise from three o'clock in sixteenths of a degree:
        // the top is 90 degrees and a clockwise sweep is negative.
        const int span = -static_cast<int>(std::lround(sweep * 180 / std::numbers::pi * 16));
        painter.drawArc(circle, 90 * 16, span);
    }
    painter.restore();
}

void paintSparkline(QPainter& painter, const QSizeF& size, const QList<qint64>& samples, const QColor& color) {
    const qreal w = size.width();
    const qreal h = size.height();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    if (samples.isEmpty()) {
        painter.setPen(QPen(with_opacity(color, 0.25), 2, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(QPointF(0, h * 0.72), QPointF(w, h * 0.72));
        painter.restore();
        return;
    }
    // The floor of 1 keeps the division below valid when no sample is above zero.
    const double m = static_cast<double>(std::max<qint64>(1, *std::max_element(samples.begin(), samples.end())));
    // Leaves 4 units free at the top and bottom for the stroke and the end dot. With h = 48 and m
    // = 100, a sample of 100 lands at y 4, 50 at 24 and 0 at 44.
    auto y_of = [&](qint64 v) { return h - 4 - static_cast<double>(std::max<qint64>(0, v)) / m * (h - 8); };
    QList<QPointF> points;
    // A single sample becomes a flat line across the full width; the general formula would divide
    // by n - 1 = 0.
    if (samples.size() == 1) {
        points = {QPointF(0, y_of(samples[0])), QPointF(w, y_of(samples[0]))};
    } else {
        const qsizetype n = samples.size();
        for (qsizetype i = 0; i < n; ++i) points.push_back(QPointF(static_cast<double>(i) / double(n - 1) * w, y_of(samples[i])));
    }
    QPainterPath curve(points.front());
    for (qsizetype i = 1; i < points.size(); ++i) {
        const QPointF& a = points[i - 1];
        const QPointF& b = points[i];
        // Both control points sit halfway across, at the heights of the two ends, so the curve is
        // level at each sample and never overshoots between them.
        const qreal mid = (a.x() + b.x()) / 2;
        curve.cubicTo(QPointF(mid, a.y()), QPointF(mid, b.y()), b);
    }
    // The fill uses a closed copy, so the stroke later follows the curve alone and not the sides
    // and bottom.
    QPainterPath area = curve;
    area.lineTo(points.back().x(), h);
    area.lineTo(points.front().x(), h);
    area.closeSubpath();
    QLinearGradient fill(0, 0, 0, h);
    fill.setColorAt(0, with_opacity(color, 0.18));
    fill.setColorAt(1, with_opacity(color, 0));
    painter.fillPath(area, fill);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(color, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawPath(curve);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(points.back(), 3.2, 3.2);
    painter.restore();
}

ProgressRingPainter::ProgressRingPainter(QQuickItem* parent) : QQuickPaintedItem(parent) { setAntialiasing(true); }

void ProgressRingPainter::setProgress(qreal progress) {
    // qFuzzyCompare is of no use when one value is zero, so both are moved up by 1.
    if (qFuzzyCompare(progress + 1, m_progress + 1)) return;
    m_progress = progress;
    emit progressChanged();
    update();
}

void ProgressRingPainter::setAccentColor(const QColor& color) {
    if (color == m_accent) return;
    m_accent = color;
    emit accentColorChanged();
    update();
}

void ProgressRingPainter::setTrackColor(const QColor& color) {
    if (color == m_track) return;
    m_track = color;
    emit trackColorChanged();
    update();
}

void ProgressRingPainter::paint(QPainter* painter) {
    paintProgressRing(*painter, size(), m_progress, m_accent, m_track);
    ++m_paints;
}

SpeedSparklinePainter::SpeedSparklinePainter(QQuickItem* parent) : QQuickPaintedItem(parent) { setAntialiasing(true); }

void SpeedSparklinePainter::setSamples(const SpeedSamples& samples) {
    if (samples.sameList(m_samples)) return;
    m_samples = samples;
    emit samplesChanged();
    update();
}

void SpeedSparklinePainter::setColor(const QColor& color) {
    if (color == m_color) return;
    m_color = color;
    emit colorChanged();
    update();
}

void SpeedSparklinePainter::paint(QPainter* painter) {
    paintSparkline(*painter, size(), m_samples.values, m_color);
    ++m_paints;
}

}  // namespace pelvane::ui::details

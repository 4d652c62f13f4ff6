/*
 * Paints toolbar icons as vector drawings looked up by name. paintToolbarSymbol finds the function
 * in a table, moves and scales the painter so that a 16 x 16 box sits centred in the target
 * rectangle, sets a round-capped pen in the icon's colour and runs the drawing. Strokes take their
 * colour from that pen; filled parts use the colour argument, since the brush is switched off.
 */
#include <pelvane/host/screenshot/toolbar_controls.hpp>

#include <QHash>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <functional>

namespace pelvane::host::screenshot {

namespace {

// Each drawing works in a 16 x 16 box; the caller's painter is already scaled and tinted.
using Drawing = std::function<void(QPainter&, const QColor&)>;

void rectangle(QPainter& p, const QColor&) { p.drawRoundedRect(QRectF(1.5, 3.5, 13, 9), 1.8, 1.8); }

void circle(QPainter& p, const QColor&) { p.drawEllipse(QRectF(1.75, 1.75, 12.5, 12.5)); }

void arrowUpRight(QPainter& p, const QColor&) {
    p.drawLine(QPointF(3, 13), QPointF(13, 3));
    QPainterPath head;
    head.moveTo(5.5, 3);
    head.lineTo(13, 3);
    head.lineTo(13, 10.5);
    p.drawPath(head);
}

void pencilTip(QPainter& p, const QColor& color) {
    QPainterPath cone;
    cone.moveTo(3.5, 2);
    cone.lineTo(12.5, 2);
    cone.lineTo(8, 14.5);
    cone.closeSubpath();
    p.drawPath(cone);
    QPainterPath lead;
    // The lead's top corners lie on the cone's sides: at y = 10 the cone is about 3.2 wide, from
    // 6.4 to 9.6. Changing the cone means working these out again, and the ends of the cross line
    // at 6.5 too.
    lead.moveTo(6.4, 10);
    lead.lineTo(9.6, 10);
    lead.lineTo(8, 14.5);
    lead.closeSubpath();
    p.fillPath(lead, color);
    p.drawLine(QPointF(5.2, 6.5), QPointF(10.8, 6.5));
}

void checkerboardRectangle(QPainter& p, const QColor& color) {
    const QRectF frame(1.5, 2.5, 13, 11);
    p.drawRoundedRect(frame, 1.8, 1.8);
    const qreal cell = 13.0 / 4;
    const qreal rowHeight = 11.0 / 3;
    // Cells whose row plus column is even are filled, six of the twelve, beginning at the top
    // left.
    for (int row = 0; row < 3; ++row)
        for (int column = 0; column < 4; ++column)
            if ((row + column) % 2 == 0)
                p.fillRect(QRectF(frame.left() + column * cell, frame.top() + row * rowHeight, cell, rowHeight), color);
}

void arrowUturnBackward(QPainter& p, const QColor&) {
    QPainterPath turn;
    turn.moveTo(3, 5.5);
    turn.lineTo(10, 5.5);
    // Qt measures angles counter-clockwise from three o'clock, so this starts at the top of the
    // circle, (10, 5.5), and runs clockwise through the right side to (10, 12.5).
    turn.arcTo(QRectF(6.5, 5.5, 7, 7), 90, -180);
    turn.lineTo(6, 12.5);
    p.drawPath(turn);
    QPainterPath head;
    head.moveTo(6, 2.5);
    head.lineTo(3, 5.5);
    head.lineTo(6, 8.5);
    p.drawPath(head);
}

void squareAndArrowDown(QPainter& p, const QColor&) {
    QPainterPath tray;
    // The top stays open between x = 5 and x = 11, where the arrow's shaft comes through at 8.
    tray.moveTo(5, 6.5);
    tray.lineTo(3, 6.5);
    tray.lineTo(3, 14.5);
    tray.lineTo(13, 14.5);
    tray.lineTo(13, 6.5);
    tray.lineTo(11, 6.5);
    p.drawPath(tray);
    p.drawLine(QPointF(8, 1.5), QPointF(8, 10.5));
    QPainterPath head;
    head.moveTo(5.5, 8);
    head.lineTo(8, 10.5);
    head.lineTo(10.5, 8);
    p.drawPath(head);
}

void xmark(QPainter& p, const QColor&) {
    p.drawLine(QPointF(3.5, 3.5), QPointF(12.5, 12.5));
    p.drawLine(QPointF(12.5, 3.5), QPointF(3.5, 12.5));
}

void checkmark(QPainter& p, const QColor&) {
    QPainterPath mark;
    mark.moveTo(2.5, 8.5);
    mark.lineTo(6.5, 12.5);
    mark.lineTo(13.5, 3.5);
    p.drawPath(mark);
}

// Built on the first call and shared afterwards. It is returned by reference because an iterator
// from constFind may be compared only with the end of the same hash.
const QHash<QString, Drawing>& drawings() {
    static const QHash<QString, Drawing> table{
        {QStringLiteral("rectangle"), rectangle},
        {QStringLiteral("circle"), circle},
        {QStringLiteral("arrow.up.right"), arrowUpRight},
        {QStringLiteral("pencil.tip"), pencilTip},
        {QStringLiteral("checkerboard.rectangle"), checkerboardRectangle},
        {QStringLiteral("arrow.uturn.backward"), arrowUturnBackward},
        {QStringLiteral("square.and.arrow.down"), squareAndArrowDown},
        {QStringLiteral("xmark"), xmark},
        {QStringLiteral("checkmark"), checkmark},
    };
    return table;
}

}  // namespace

bool paintToolbarSymbol(QPainter& painter, const QString& name, const QRectF& rect, const QColor& color) {
    const auto it = drawings().constFind(name);
    // An unknown name or an empty rectangle leaves the painter untouched.
    if (it == drawings().constEnd() || rect.isEmpty())
        return false;
    // Scaled down to fit, never up past the 13.5-point glyph size.
    const qreal side = std::min({rect.width(), rect.height(), 16.0});
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Translating before scaling keeps the offset in the caller's units. A 10 x 20 rectangle gives
    // side 10, scale 0.625 and a pen about 1.06 wide.
    painter.translate(rect.center().x() - side / 2, rect.center().y() - side / 2);
    painter.scale(side / 16, side / 16);
    QPen pen(color, 1.7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    it.value()(painter, color);
    painter.restore();
    return true;
}

}  // namespace pelvane::host::screenshot

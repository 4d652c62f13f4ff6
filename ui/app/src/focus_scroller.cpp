/*
 * Keeps the item with active focus in view by scrolling the flickables around it. A focus change
 * leads to reveal, which climbs the item's parents and has show_in compute a new position for each
 * axis with scrolled. Changes made while a mouse button is down are passed over, so the content
 * does not move under the pointer.
 */
#include <pelvane/app/focus_scroller.hpp>

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>

#include <algorithm>

namespace pelvane::app {
namespace {

// Room left around the item, for the focus ring drawn just outside it.
constexpr qreal margin = 12;

qreal number(const QObject* o, const char* name) { return o->property(name).toReal(); }

// The new scroll position on one axis: the least move that shows [start, end) in a view of
// `size` at `position`, within the content's range.
qreal scrolled(qreal position, qreal size, qreal start, qreal end, qreal lowest, qreal highest) {
    // With a view of 200 at 100 and an item from 350 to 400, the item's end plus margin is 412, so
    // the target is 212.
    qreal target = position;
    if (end - start + 2 * margin > size) {
        if (end > position && start < position + size) return position;  // part of it shows
        // Nothing shows of an item too big for the view, so its nearer end is brought in.
        target = start < position ? end - size + margin : start - margin;
    } else if (start - margin < position) {
        target = start - margin;
    } else if (end + margin > position + size) {
        target = end + margin - size;
    }
    // Content smaller than the view can put highest below lowest, which std::clamp does not allow.
    return std::clamp(target, lowest, std::max(lowest, highest));
}

void show_in(QObject* flickable, QQuickItem* item) {
    auto* content = flickable->property("contentItem").value<QQuickItem*>();
    if (!content) return;
    const QRectF box = item->mapRectToItem(content, item->boundingRect());
    const qreal width = number(flickable, "width"), height = number(flickable, "height");
    const qreal x = number(flickable, "contentX"), y = number(flickable, "contentY");
    const qreal originX = number(flickable, "originX"), originY = number(flickable, "originY");
    const qreal newY = scrolled(y, height, box.top(), box.bottom(), originY - number(flickable, "topMargin"),
                                originY + number(flickable, "contentHeight") + number(flickable, "bottomMargin") - height);
    const qreal newX = scrolled(x, width, box.left(), box.right(), originX - number(flickable, "leftMargin"),
                                originX + number(flickable, "contentWidth") + number(flickable, "rightMargin") - width);
    if (newY != y) flickable->setProperty("contentY", newY);
    if (newX != x) flickable->setProperty("contentX", newX);
}

}  // namespace

FocusScroller::FocusScroller(QQuickWindow& window, QObject* parent) : QObject(parent), window_(&window) {
    connect(&window, &QQuickWindow::activeFocusItemChanged, this, [this] {
        if (!window_ || QGuiApplication::mouseButtons() != Qt::NoButton) return;
        reveal(window_->activeFocusItem());
    });
}

void FocusScroller::reveal(QQuickItem* item) {
    if (!item || !item->isVisible()) return;
    // Going outwards, each flickable maps the item after the inner ones have moved it.
    for (QQuickItem* parent = item->parentItem(); parent; parent = parent->parentItem())
        if (parent->inherits("QQuickFlickable")) show_in(parent, item);
}

}  // namespace pelvane::app

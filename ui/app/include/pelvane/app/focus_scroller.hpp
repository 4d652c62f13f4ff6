#pragma once
// Keeps the keyboard focus on screen: whenever the focus moves to an item inside scrollable
// content (a page, a dialog's list), each enclosing Flickable scrolls by the least amount that
// shows the item, with a small margin for its focus ring. An item larger than the view that
// already shows part of it is left where it is. A focus taken by a mouse press scrolls nothing
// (the pressed control must stay under the pointer). GUI thread only.

#include <QObject>
#include <QPointer>

class QQuickItem;
class QQuickWindow;

namespace pelvane::app {

class FocusScroller : public QObject {
    Q_OBJECT

public:
    explicit FocusScroller(QQuickWindow& window, QObject* parent = nullptr);

    // Scrolls every Flickable around `item`, innermost first, so that it is shown.
    static void reveal(QQuickItem* item);

private:
    QPointer<QQuickWindow> window_;
};

}  // namespace pelvane::app

// The overlay view's primary-button gestures: choosing, moving and resizing the selection,
// drawing, picking, moving and resizing annotations.

#include <pelvane/host/screenshot/annotation_toolbar.hpp>
#include <pelvane/host/screenshot/inline_text_editor.hpp>
#include <pelvane/host/screenshot/magnifier_view.hpp>
#include <pelvane/host/screenshot/overlay_view.hpp>

#include <QMouseEvent>

#include <algorithm>
#include <cmath>

namespace pelvane::host::screenshot {

namespace {

// Distances here are in view units. A handle is hit anywhere within a circle of this radius around
// its point.
constexpr qreal handleRadius = 7;
// Reach on either side of a selection edge, so the band that grabs an edge is twice this wide.
constexpr qreal edgeBand = 5;
constexpr qreal arrowEndRadius = 8;
// A press that moves less than this still counts as a click on the window under it; from this
// distance on it draws a new rectangle.
constexpr qreal createDistance = 4;
// Once a stroke holds this many points, further ones are dropped, which bounds the cost of
// repainting and storing it.
constexpr int maxStrokePoints = 4096;

// The corners may come in either order, so a drag up and to the left works too: (10, 8) and (4, 2)
// give a rectangle at (4, 2) sized 6 by 6.
QRectF spanned(QPointF a, QPointF b) {
    return QRectF(std::min(a.x(), b.x()), std::min(a.y(), b.y()), std::abs(a.x() - b.x()), std::abs(a.y() - b.y()));
}

// The rectangle must be ordered, because std::clamp is undefined when its lower limit exceeds the
// upper one.
QPointF clampInto(QPointF p, const QRectF& r) {
    return {std::clamp(p.x(), r.left(), r.right()), std::clamp(p.y(), r.top(), r.bottom())};
}

qreal distance(QPointF a, QPointF b) { return std::hypot(a.x() - b.x(), a.y() - b.y()); }

bool atLeast2By2(const QRectF& r) { return r.width() >= 2 && r.height() >= 2; }

// The rectangle with the edges named by the handle moved to q, ordered again and kept in b.
QRectF resizedRect(const QRectF& initial, HandlePosition handle, QPointF q, const QRectF& b) {
    qreal minX = initial.left(), maxX = initial.right(), minY = initial.top(), maxY = initial.bottom();
    switch (handle) {
    case HandlePosition::topLeft: minX = q.x(); minY = q.y(); break;
    case HandlePosition::top: minY = q.y(); break;
    case HandlePosition::topRight: maxX = q.x(); minY = q.y(); break;
    case HandlePosition::right: maxX = q.x(); break;
    case HandlePosition::bottomRight: maxX = q.x(); maxY = q.y(); break;
    case HandlePosition::bottom: maxY = q.y(); break;
    case HandlePosition::bottomLeft: minX = q.x(); maxY = q.y(); break;
    case HandlePosition::left: minX = q.x(); break;
    }
    // Dragging an edge past the opposite one flips the rectangle. With x running from 10 to 50 and
    // the left handle moved to 70, minX is 70 and maxX 50, so the result runs from 50 to 70 before
    // it is cut to b.
    const qreal left = std::max(b.left(), std::min(minX, maxX));
    const qreal right = std::min(b.right(), std::max(minX, maxX));
    const qreal top = std::max(b.top(), std::min(minY, maxY));
    const qreal bottom = std::min(b.bottom(), std::max(minY, maxY));
    return QRectF(left, top, right - left, bottom - top);
}

// Does not start a stroke: the first point is set by mouseDown, and an empty list stays empty.
// Points too close to the last kept one are skipped.
void appendStrokePoint(QList<QPointF>& points, QPointF q, qreal minimumDistance) {
    if (!points.isEmpty() && points.size() < maxStrokePoints && distance(points.last(), q) >= minimumDistance)
        points.append(q);
}

}  // namespace

// While a button is held, Qt keeps sending positions outside the widget, so they are pulled back
// to the view. The far edges, width() and height(), are included.
QPointF ScreenshotOverlayView::pointerPoint(QPointF position) const {
    return {std::clamp<qreal>(position.x(), 0, width()), std::clamp<qreal>(position.y(), 0, height())};
}

// Handle points are tested before edges, so that near a corner the corner wins over the two sides
// meeting there.
std::optional<HandlePosition> ScreenshotOverlayView::hitHandle(QPointF p, const QRectF& r) {
    for (HandlePosition position : allHandlePositions) {
        if (distance(handlePoint(position, r), p) <= handleRadius)
            return position;
    }
    // The edge can be grabbed along its whole length and slightly past its ends. For a rectangle
    // from (100, 100) to (300, 200), the point (150, 104) is 4 from the top edge and resizes the
    // top. In a very flat rectangle top is tested first and wins over bottom.
    if (p.x() >= r.left() - edgeBand && p.x() <= r.right() + edgeBand) {
        if (std::abs(p.y() - r.top()) <= edgeBand)
            return HandlePosition::top;
        if (std::abs(p.y() - r.bottom()) <= edgeBand)
            return HandlePosition::bottom;
    }
    if (p.y() >= r.top() - edgeBand && p.y() <= r.bottom() + edgeBand) {
        if (std::abs(p.x() - r.left()) <= edgeBand)
            return HandlePosition::left;
        if (std::abs(p.x() - r.right()) <= edgeBand)
            return HandlePosition::right;
    }
    return std::nullopt;
}

std::optional<AnnotationHandle> ScreenshotOverlayView::hitAnnotationHandle(QPointF p, const AnnotationItem& item) {
    QRectF rect;
    if (const auto* r = item.as<RectangleAnnotation>())
        rect = r->rect;
    else if (const auto* e = item.as<EllipseAnnotation>())
        rect = e->rect;
    else if (const auto* a = item.as<ArrowAnnotation>()) {
        // The start is tested first, so it wins on an arrow so short that both circles overlap.
        if (distance(p, a->start) <= arrowEndRadius)
            return AnnotationHandle::start();
        if (distance(p, a->end) <= arrowEndRadius)
            return AnnotationHandle::end();
        return std::nullopt;
    } else {
        // Kinds other than rectangle, ellipse and arrow have no handles, so they cannot be resized
        // by dragging.
        return std::nullopt;
    }
    // Unlike the selection, an annotation reacts at its handle points but not along its edges,
    // where a press can move it instead.
    for (HandlePosition position : allHandlePositions) {
        if (distance(handlePoint(position, rect), p) <= handleRadius)
            return AnnotationHandle::rect(position);
    }
    return std::nullopt;
}

// Cuts a movement so that r stays inside b. With b from 0 to 100 and r from 20 to 50, the allowed
// range is -20 to 50, so a movement of 80 becomes 50.
QPointF ScreenshotOverlayView::clampedDelta(QPointF d, const QRectF& r, const QRectF& b) {
    auto axis = [](qreal value, qreal lo, qreal hi) {
        // When r is larger than b the limits come out reversed and must be swapped for std::clamp.
        // With b from 0 to 100 and r from 0 to 120, they are 0 and -20, so r may slide between -20
        // and 0 and still covers b.
        return hi >= lo ? std::clamp(value, lo, hi) : std::clamp(value, hi, lo);
    };
    return {axis(d.x(), b.left() - r.left(), b.right() - r.right()), axis(d.y(), b.top() - r.top(), b.bottom() - r.bottom())};
}

// Works on a copy of the item it is given. The drag code passes the item as it was at the press,
// so steps do not add up. A handle that does not suit the kind of item leaves it unchanged.
AnnotationItem ScreenshotOverlayView::resizedAnnotationItem(const AnnotationItem& item, AnnotationHandle handle, QPointF q,
                                                           const QRectF& b) {
    if (const auto* a = item.as<ArrowAnnotation>()) {
        ArrowAnnotation arrow = *a;
        // Arrow ends take q as it is, without using b; the callers have already clamped q into the
        // selection.
        if (handle.kind == AnnotationHandle::Kind::arrowStart)
            arrow.start = q;
        else if (handle.kind == AnnotationHandle::Kind::arrowEnd)
            arrow.end = q;
        return arrow;
    }
    if (handle.kind != AnnotationHandle::Kind::rectHandle)
        return item;
    if (const auto* r = item.as<RectangleAnnotation>()) {
        RectangleAnnotation rect = *r;
        rect.rect = resizedRect(r->rect, handle.position, q, b);
        return rect;
    }
    if (const auto* e = item.as<EllipseAnnotation>()) {
        EllipseAnnotation ellipse = *e;
        ellipse.rect = resizedRect(e->rect, handle.position, q, b);
        return ellipse;
    }
    return item;
}

// Decides whether a finished resize is kept. The item must have changed and must not have
// collapsed; otherwise mouseUp puts the old one back.
bool ScreenshotOverlayView::isValidResizedAnnotation(const AnnotationItem& item, const AnnotationItem& old) {
    if (const auto* a = item.as<ArrowAnnotation>()) {
        const auto* before = old.as<ArrowAnnotation>();
        return before && distance(a->start, a->end) >= 4 && (a->start != before->start || a->end != before->end);
    }
    QRectF rect;
    QRectF oldRect;
    // The kinds must match before the old item is read below, because the result of as() is
    // dereferenced there without a test.
    if (item.kind() != old.kind())
        return false;
    if (const auto* r = item.as<RectangleAnnotation>()) {
        rect = r->rect;
        oldRect = old.as<RectangleAnnotation>()->rect;
    } else if (const auto* e = item.as<EllipseAnnotation>()) {
        rect = e->rect;
        oldRect = old.as<EllipseAnnotation>()->rect;
    } else {
        return false;
    }
    // One side of 2 is enough, so a flat rectangle that looks like a line is accepted.
    return (rect.width() >= 2 || rect.height() >= 2) && rect != oldRect;
}

// Fills the toolbar's inspected style, which toolbarStyle then reads in place of the tool's. Mouse
// presses commit a pending style snapshot before coming here, so that it stays an undo step of its
// own.
void ScreenshotOverlayView::selectAnnotation(int index) {
    if (index < 0 || index >= history_.items().size())
        return;
    const AnnotationItem& item = history_.items()[index];
    // Mosaic items cannot be selected; the call leaves any earlier selection as it was.
    if (item.kind() == AnnotationTool::mosaic)
        return;
    selectedAnnotationIndex_ = index;
    const std::optional<QColor> color = item.color();
    toolbar_->setInspectedAnnotation(
        InspectedAnnotationStyle{item.kind(), item.styleSize(), color ? AnnotationColor::closestIndex(*color) : std::nullopt});
    repositionToolbar();
    update();
}

// Builds both the live preview and the item that is kept. Brush and mosaic ignore start and
// current and take their shape from inProgressPoints_, which must be up to date before the call.
std::optional<AnnotationItem> ScreenshotOverlayView::buildAnnotationItem(AnnotationTool tool, QPointF start,
                                                                         QPointF current) const {
    const ToolbarStyle style = toolbarStyle();
    switch (tool) {
    case AnnotationTool::rectangle: return RectangleAnnotation{spanned(start, current), style.color(), qreal(style.size)};
    case AnnotationTool::ellipse: return EllipseAnnotation{spanned(start, current), style.color(), qreal(style.size)};
    case AnnotationTool::arrow: return ArrowAnnotation{start, current, style.color(), qreal(style.size)};
    case AnnotationTool::brush: return BrushAnnotation{inProgressPoints_, style.color(), qreal(style.size)};
    case AnnotationTool::mosaic: {
        // The block is two thirds of the size, rounded down, within 4 to 28: size 20 gives 40 / 3
        // = 13. The limits join without a jump, as 6 gives 4 and 42 gives 28.
        const int block = style.size >= 42 ? 28 : style.size < 6 ? 4 : 2 * style.size / 3;
        return MosaicAnnotation{inProgressPoints_, qreal(style.size), block};
    }
    // Text is made through the inline editor, so there is no item to build from a drag.
    case AnnotationTool::text: return std::nullopt;
    }
    return std::nullopt;
}

// Adds the size limits that the preview does not have, so that a stray click with a shape tool
// leaves nothing behind.
std::optional<AnnotationItem> ScreenshotOverlayView::buildCommitAnnotationItem(AnnotationTool tool, QPointF start,
                                                                               QPointF end) const {
    std::optional<AnnotationItem> item = buildAnnotationItem(tool, start, end);
    if (!item)
        return std::nullopt;
    switch (tool) {
    case AnnotationTool::rectangle:
    case AnnotationTool::ellipse: {
        const QRectF r = spanned(start, end);
        return r.width() >= 2 || r.height() >= 2 ? item : std::nullopt;
    }
    case AnnotationTool::arrow: return distance(start, end) >= 4 ? item : std::nullopt;
    case AnnotationTool::brush:
    // The press already stored one point, so a plain click with brush or mosaic is kept as a
    // stroke of a single point.
    case AnnotationTool::mosaic: return inProgressPoints_.isEmpty() ? std::nullopt : item;
    case AnnotationTool::text: return std::nullopt;
    }
    return std::nullopt;
}

void ScreenshotOverlayView::mouseMoveEvent(QMouseEvent* event) {
    // A move with the left button down is a drag even if other buttons are held. A move with just
    // another button held is ignored.
    if (event->buttons() & Qt::LeftButton)
        mouseDragged(pointerPoint(event->position()));
    else if (event->buttons() == Qt::NoButton)
        mouseMoved(pointerPoint(event->position()));
}

void ScreenshotOverlayView::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton)
        mouseDown(pointerPoint(event->position()), 1);
    else if (event->button() == Qt::RightButton)
        rightMouseDown(event->position());
}

void ScreenshotOverlayView::mouseDoubleClickEvent(QMouseEvent* event) {
    // Qt sends this event in place of the second press, so it must start a gesture like a press
    // does, with a click count of 2.
    if (event->button() == Qt::LeftButton)
        mouseDown(pointerPoint(event->position()), 2);
    else if (event->button() == Qt::RightButton)
        rightMouseDown(event->position());
}

void ScreenshotOverlayView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton)
        mouseUp(pointerPoint(event->position()));
}

void ScreenshotOverlayView::leaveEvent(QEvent*) { mouseExited(); }

void ScreenshotOverlayView::mouseMoved(QPointF p) {
    if (callbacks_.onMouseMovedInView)
        callbacks_.onMouseMovedInView(this);
    updateCursor(p);
    if (!std::holds_alternative<drag::None>(dragMode_))
        return;
    // Once a selection stands, window highlighting and the magnifier are no longer needed; the
    // cursor has already been updated above.
    if (hasEstablishedSelection()) {
        hideMagnifier();
        return;
    }
    QRectF hovered = bounds();
    for (const QRectF& r : windowRects_) {
        if (rectContains(r, p)) {
            hovered = r;
            break;
        }
    }
    // The highlight is repainted when it changes, not on every move, while the magnifier follows
    // each point.
    if (hoveredWindowRect_ != hovered) {
        hoveredWindowRect_ = hovered;
        update();
    }
    showMagnifier(p);
}

void ScreenshotOverlayView::mouseExited() {
    // A drag may leave the view and come back, so its state is kept.
    if (!std::holds_alternative<drag::None>(dragMode_) || hasEstablishedSelection())
        return;
    clearHoveredWindowRect();
    hideMagnifier();
}

// Tries the targets from most to least specific: toolbar, open editor, handles of the selected
// annotation, handles of the selection, annotations, then the inside of the selection. If none
// takes the press, a new selection begins. Changing this order changes which target wins where
// they overlap.
void ScreenshotOverlayView::mouseDown(QPointF p, int clickCount) {
    if (callbacks_.onBeginSelection)
        callbacks_.onBeginSelection(this);
    setShowHint(false);
    // A press that reaches the view within the toolbar's frame must not start a gesture on what
    // lies beneath it.
    if (!toolbar_->isHidden() && rectContains(QRectF(toolbar_->geometry()), p))
        return;
    // While text is being edited, the press just ends the editing; it takes another press to draw
    // or select.
    if (activeTextEditor_) {
        commitTextEditor();
        setFocus(Qt::OtherFocusReason);
        return;
    }
    if (hasEstablishedSelection()) {
        const QRectF selection = *selectionRect_;
        const QList<AnnotationItem>& items = history_.items();
        if (selectedAnnotationIndex_ && *selectedAnnotationIndex_ >= 0 && *selectedAnnotationIndex_ < items.size()) {
            const int index = *selectedAnnotationIndex_;
            if (auto handle = hitAnnotationHandle(p, items[index])) {
                // An unfinished style change becomes its own undo step before beforeItems is
                // copied for the resize.
                commitPendingStyleSnapshot();
                // Keeps the item and the whole list as they are at the press. Moves are computed
                // from this item, and mouseUp pushes the list as the undo step or restores the
                // item.
                dragMode_ = drag::ResizingAnnotation{index, *handle, history_.items()[index], history_.items()};
                hideMagnifier();
                if (handle->isArrowEnd())
                    setCursor(Qt::CrossCursor);
                else
                    updateCursorForHandle(handle->position);
                update();
                return;
            }
        }
        if (auto handle = hitHandle(p, selection)) {
            clearAnnotationSelection();
            dragMode_ = drag::Resizing{*handle, selection};
            // The toolbar stays hidden during the drag; mouseUp places it anew and shows it.
            toolbar_->hide();
            updateCursorForHandle(*handle);
            showMagnifier(p);
            update();
            return;
        }
        if (rectContains(selection, p)) {
            // Checked before the tool, so with a tool active a press on an existing annotation
            // moves it instead of drawing over it.
            if (auto index = annotationAt(p)) {
                commitPendingStyleSnapshot();
                // A double click on text opens it for editing. Its first click went through the
                // moving branch, where mouseUp restores an item moved by less than 1.
                if (clickCount == 2 && history_.items()[*index].kind() == AnnotationTool::text) {
                    selectAnnotation(*index);
                    beginEditingExistingTextAnnotation(*index, selection);
                    return;
                }
                selectAnnotation(*index);
                dragMode_ = drag::MovingAnnotation{*index, p, history_.items()[*index], history_.items()};
                hideMagnifier();
                setCursor(Qt::ClosedHandCursor);
                update();
                return;
            }
        }
        // Dropping the inspected style here matters for drawing: toolbarStyle now returns the
        // style of the selected tool.
        clearAnnotationSelection();
        const std::optional<AnnotationTool> tool = toolbar_->selectedTool();
        if (!tool && rectContains(selection, p)) {
            // With no tool chosen, a double click inside the selection confirms it, like Enter.
            if (clickCount == 2) {
                confirmCurrentSelection(false);
                return;
            }
            dragMode_ = drag::Moving{p, selection};
            toolbar_->hide();
            hideMagnifier();
            setCursor(Qt::ClosedHandCursor);
            update();
            return;
        }
        if (tool && rectContains(selection, p)) {
            if (*tool == AnnotationTool::text) {
                beginTextEditor(p, selection);
                return;
            }
            dragMode_ = drag::Annotating{*tool, p};
            // The list needs this first point, since appendStrokePoint does not add to an empty
            // one, and it must be set before the preview is built.
            inProgressPoints_ = {p};
            inProgressItem_ = buildAnnotationItem(*tool, p, p);
            hideMagnifier();
            setCursor(Qt::CrossCursor);
            update();
            return;
        }
    }

    // A new selection: everything drawn so far goes.
    resetAnnotations();
    QRectF candidate = bounds();
    // Without a selection, the window already highlighted is reused. With one, mouseMoved has not
    // been tracking windows, so they are searched here.
    if (!selectionRect_ && hoveredWindowRect_) {
        candidate = *hoveredWindowRect_;
    } else {
        for (const QRectF& r : windowRects_) {
            if (rectContains(r, p)) {
                candidate = r;
                break;
            }
        }
    }
    hoveredWindowRect_ = candidate;
    // The choice between taking the window and drawing a rectangle is left open: mouseUp takes the
    // candidate, while a long enough drag switches to Creating.
    dragMode_ = drag::PendingWindowOrCreate{p, candidate};
    selectionRect_.reset();
    toolbar_->hide();
    setCursor(Qt::CrossCursor);
    showMagnifier(p);
    update();
}

void ScreenshotOverlayView::mouseDragged(QPointF p) {
    const QRectF b = bounds();
    if (auto* pending = std::get_if<drag::PendingWindowOrCreate>(&dragMode_)) {
        if (distance(p, pending->origin) >= createDistance) {
            // The origin is copied first, because assigning to dragMode_ destroys the object that
            // pending points to.
            const QPointF origin = pending->origin;
            dragMode_ = drag::Creating{origin};
            hoveredWindowRect_.reset();
            selectionRect_ = spanned(origin, p);
        }
        setCursor(Qt::CrossCursor);
        showMagnifier(p);
        update();
    } else if (auto* creating = std::get_if<drag::Creating>(&dragMode_)) {
        selectionRect_ = spanned(creating->origin, p);
        setCursor(Qt::CrossCursor);
        showMagnifier(p);
        update();
    } else if (auto* moving = std::get_if<drag::Moving>(&dragMode_)) {
        // Measured from the press and the initial rectangle, so rounding and clamping do not build
        // up. In a view 1000 wide, a selection 300 wide at x 600 dragged by 200 stops at 700.
        // Annotations are not moved along with it.
        const QPointF d = p - moving->startPoint;
        const QRectF r = moving->initialRect;
        const qreal x = std::max<qreal>(0, std::min(r.left() + d.x(), b.width() - r.width()));
        const qreal y = std::max<qreal>(0, std::min(r.top() + d.y(), b.height() - r.height()));
        selectionRect_ = QRectF(x, y, r.width(), r.height());
        setCursor(Qt::ClosedHandCursor);
        hideMagnifier();
        update();
    } else if (auto* resizing = std::get_if<drag::Resizing>(&dragMode_)) {
        selectionRect_ = resizedRect(resizing->initialRect, resizing->handle, p, b);
        updateCursorForHandle(resizing->handle);
        showMagnifier(p);
        update();
    } else if (auto* annotating = std::get_if<drag::Annotating>(&dragMode_)) {
        if (!selectionRect_)
            return;
        // Drawing is kept inside the selection: a pointer outside it draws along the border.
        const QPointF q = clampInto(p, *selectionRect_);
        // The preview shares the point list; dropping it first lets the append go in place.
        inProgressItem_.reset();
        // A spacing of 1.5 keeps slow movements from filling the list with nearly equal points.
        if (annotating->tool == AnnotationTool::brush || annotating->tool == AnnotationTool::mosaic)
            appendStrokePoint(inProgressPoints_, q, 1.5);
        inProgressItem_ = buildAnnotationItem(annotating->tool, annotating->startPoint, q);
        setCursor(Qt::CrossCursor);
        hideMagnifier();
        update();
    } else if (auto* movingItem = std::get_if<drag::MovingAnnotation>(&dragMode_)) {
        if (!selectionRect_)
            return;
        const QPointF d = clampedDelta(p - movingItem->startPoint, movingItem->initialItem.boundingRect(), *selectionRect_);
        // The list is changed directly, with no undo step per move; mouseUp adds one for the whole
        // drag.
        history_.replaceItem(movingItem->index, movingItem->initialItem.translated(d));
        setCursor(Qt::ClosedHandCursor);
        hideMagnifier();
        update();
    } else if (auto* resizingItem = std::get_if<drag::ResizingAnnotation>(&dragMode_)) {
        if (!selectionRect_)
            return;
        const QPointF q = clampInto(p, *selectionRect_);
        history_.replaceItem(resizingItem->index,
                             resizedAnnotationItem(resizingItem->initialItem, resizingItem->handle, q, *selectionRect_));
        if (resizingItem->handle.isArrowEnd())
            setCursor(Qt::CrossCursor);
        else
            updateCursorForHandle(resizingItem->handle.position);
        hideMagnifier();
        update();
    }
}

void ScreenshotOverlayView::mouseUp(QPointF p) {
    // The mode is cleared before anything else, so that updateCursor at the end sees no drag in
    // progress, while the local copy keeps the data needed to finish. A release without a gesture,
    // such as after a press that just closed the editor, returns below.
    const DragMode mode = std::exchange(dragMode_, drag::None{});
    if (std::holds_alternative<drag::None>(mode))
        return;
    if (const auto* pending = std::get_if<drag::PendingWindowOrCreate>(&mode)) {
        hoveredWindowRect_.reset();
        // A click without a real drag selects the candidate, unless it is smaller than 2 by 2.
        selectionRect_ = atLeast2By2(pending->candidateRect) ? std::optional(pending->candidateRect) : std::nullopt;
    } else if (const auto* creating = std::get_if<drag::Creating>(&mode)) {
        const QRectF r = spanned(creating->origin, p);
        selectionRect_ = atLeast2By2(r) ? std::optional(r) : std::nullopt;
    } else if (std::holds_alternative<drag::Resizing>(mode)) {
        if (selectionRect_ && !atLeast2By2(*selectionRect_))
            selectionRect_.reset();
    } else if (const auto* annotating = std::get_if<drag::Annotating>(&mode)) {
        if (selectionRect_) {
            const QPointF q = clampInto(p, *selectionRect_);
            if (annotating->tool == AnnotationTool::brush || annotating->tool == AnnotationTool::mosaic)
                appendStrokePoint(inProgressPoints_, q, 0.5);
            // The kept item holds exactly its points, not the growth room of the live list.
            inProgressItem_.reset();
            inProgressPoints_.squeeze();
            if (auto item = buildCommitAnnotationItem(annotating->tool, annotating->startPoint, q)) {
                history_.push(*item);
                refreshUndoButton();
            }
        }
        // Cleared whether or not an item was kept, so that the next gesture starts without an old
        // preview.
        inProgressItem_.reset();
        inProgressPoints_.clear();
    } else if (const auto* movingItem = std::get_if<drag::MovingAnnotation>(&mode)) {
        if (selectionRect_) {
            const QPointF d =
                clampedDelta(p - movingItem->startPoint, movingItem->initialItem.boundingRect(), *selectionRect_);
            // A movement shorter than 1 is treated as a click: the item goes back to its exact
            // place and no undo step is made.
            if (std::hypot(d.x(), d.y()) >= 1) {
                history_.replaceItem(movingItem->index, movingItem->initialItem.translated(d));
                // beforeItems was copied at the press, so it can be pushed after the replacement,
                // and one undo step covers the whole drag.
                history_.pushUndoSnapshot(movingItem->beforeItems);
                refreshUndoButton();
            } else {
                history_.replaceItem(movingItem->index, movingItem->initialItem);
            }
        }
    } else if (const auto* resizingItem = std::get_if<drag::ResizingAnnotation>(&mode)) {
        if (selectionRect_) {
            const QPointF q = clampInto(p, *selectionRect_);
            const AnnotationItem r =
                resizedAnnotationItem(resizingItem->initialItem, resizingItem->handle, q, *selectionRect_);
            if (isValidResizedAnnotation(r, resizingItem->initialItem)) {
                history_.replaceItem(resizingItem->index, r);
                history_.pushUndoSnapshot(resizingItem->beforeItems);
                refreshUndoButton();
            } else {
                // A collapsed or unchanged result is discarded. The drag has already been altering
                // the list, so the original must be written back.
                history_.replaceItem(resizingItem->index, resizingItem->initialItem);
            }
        }
    }
    // Moving keeps the rectangle computed while dragging, whatever its size.
    if (hasEstablishedSelection()) {
        toolbar_->position(*selectionRect_, bounds());
        toolbar_->show();
        toolbar_->raise();
        hideMagnifier();
    } else {
        // No selection came out of the gesture, so the view returns to picking, with the magnifier
        // at the pointer.
        toolbar_->hide();
        showMagnifier(p);
    }
    updateCursor(p);
    update();
}

}  // namespace pelvane::host::screenshot

// The overlay view's keys, right button, confirmation, undo, clearing and toolbar wiring.

#include <pelvane/host/screenshot/annotation_toolbar.hpp>
#include <pelvane/host/screenshot/inline_text_editor.hpp>
#include <pelvane/host/screenshot/magnifier_view.hpp>
#include <pelvane/host/screenshot/overlay_view.hpp>

#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPointer>

#include <cmath>

namespace pelvane::host::screenshot {

namespace {

// Qt leaves Caps Lock out of the modifiers; on X11 it is the Lock bit of the native state.
bool capsLockOn(const QKeyEvent* event) {
    // Native modifier bits carry this meaning on X11 alone, so the platform name is tested first;
    // on other platforms the result is false and Caps Lock does not block undo.
    constexpr quint32 x11LockMask = 0x2;
    return QGuiApplication::platformName() == QLatin1String("xcb") && (event->nativeModifiers() & x11LockMask);
}

const QString cropFailed = QStringLiteral("crop_failed");

}  // namespace

// An index outside the palette falls back to the first colour. That fallback is evaluated on every
// call, so the palette must not be empty.
QColor ScreenshotOverlayView::ToolbarStyle::color() const {
    const QList<QColor>& palette = AnnotationColor::palette();
    return palette.value(colorIndex, palette.first());
}

// An inspected annotation wins over the selected tool, which makes the toolbar controls start from
// the style of the picked item. With neither present, the stored rectangle style serves as the
// default.
ScreenshotOverlayView::ToolbarStyle ScreenshotOverlayView::toolbarStyle() const {
    if (const auto& inspected = toolbar_->inspectedAnnotation())
        return {inspected->size, inspected->colorIndex.value_or(0)};
    const AnnotationToolStyle style = store_.style(toolbar_->selectedTool().value_or(AnnotationTool::rectangle));
    return {style.size, style.colorIndex};
}

void ScreenshotOverlayView::keyPressEvent(QKeyEvent* event) {
    // Ctrl+Z alone: with Shift, Alt, Meta or Caps Lock it is not undo.
    if (event->modifiers() == Qt::ControlModifier && event->key() == Qt::Key_Z && !capsLockOn(event)) {
        undoLastAnnotation();
        return;
    }
    // The switch ignores modifiers, so Shift+Enter confirms just as Enter does. Key_Enter is the
    // keypad key.
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        confirmCurrentSelection(false);
        return;
    case Qt::Key_Backspace:
    case Qt::Key_Delete:
        deleteSelectedAnnotation();
        return;
    case Qt::Key_Escape:
        // Escape backs out one layer per press: first the open text editor, then the selected
        // annotation, and then the whole overlay through onCancel.
        if (activeTextEditor_)
            cancelTextEditor();
        else if (selectedAnnotationIndex_)
            clearAnnotationSelection();
        else if (callbacks_.onCancel)
            callbacks_.onCancel();
        return;
    default:
        QWidget::keyPressEvent(event);
    }
}

void ScreenshotOverlayView::deleteSelectedAnnotation() {
    if (!selectedAnnotationIndex_)
        return;
    // The pending snapshot is dropped because the list pushed below already holds the item in its
    // current style. Left in place, it would be pushed by clearAnnotationSelection after the
    // deletion, putting an older list on top of the undo stack.
    pendingStyleUndoSnapshot_.reset();
    const int index = *selectedAnnotationIndex_;
    if (index >= 0 && index < history_.items().size()) {
        // The snapshot has to be taken before removeItem, while the list still contains the item.
        history_.pushUndoSnapshot(history_.items());
        history_.removeItem(index);
    }
    clearAnnotationSelection();
    refreshUndoButton();
    update();
}

void ScreenshotOverlayView::resetAnnotations() {
    // This call can push a pending style snapshot and enable the undo button, so it comes before
    // the history is cleared and the button disabled.
    clearAnnotationSelection();
    history_.clear();
    inProgressItem_.reset();
    inProgressPoints_.clear();
    toolbar_->setSelectedTool(std::nullopt);
    toolbar_->undoButton()->setButtonEnabled(false);
}

// Like Escape, the right button undoes one stage at a time: it commits an open editor, else
// cancels when there is no established selection, else drops the selection and returns to picking
// a window.
void ScreenshotOverlayView::rightMouseDown(QPointF position) {
    if (activeTextEditor_) {
        commitTextEditor();
        setFocus(Qt::OtherFocusReason);
        return;
    }
    if (!hasEstablishedSelection()) {
        if (callbacks_.onCancel)
            callbacks_.onCancel();
        return;
    }
    // The right button can go down during a left drag. With the mode set to None, the later left
    // release finds nothing to finish in mouseUp.
    dragMode_ = drag::None{};
    resetAnnotations();
    selectionRect_.reset();
    toolbar_->hide();
    showHint_ = true;
    // mousePressEvent and mouseDoubleClickEvent pass the raw position here, unlike for mouseDown,
    // so it is clamped now.
    const QPointF p = pointerPoint(position);
    // The whole view is the fallback. Where windows overlap, the first match in windowRects_ wins,
    // so the order of that list matters.
    hoveredWindowRect_ = bounds();
    for (const QRectF& r : windowRects_) {
        if (rectContains(r, p)) {
            hoveredWindowRect_ = r;
            break;
        }
    }
    updateCursor(p);
    showMagnifier(p);
    update();
}

// The rectangle is in pixels of image_, while annotations are kept in view coordinates. An empty
// image is returned together with failed set to true.
QImage ScreenshotOverlayView::composeFinalImage(const QRect& pixels, bool& failed) {
    failed = false;
    QImage result = image_.copy(pixels);
    if (result.isNull()) {
        failed = true;
        return {};
    }
    // Without annotations the crop keeps its own pixel format. The size test also protects the
    // divisions by width() and height() below.
    if (history_.items().isEmpty() || width() <= 0 || height() <= 0)
        return result;
    // Paint straight into the crop when QPainter can, else into a premultiplied copy.
    if (result.format() != QImage::Format_RGB32 && result.format() != QImage::Format_ARGB32_Premultiplied)
        result = result.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (result.isNull()) {
        failed = true;
        return {};
    }
    // These are image pixels per view unit: an image 3840 wide shown in a view 1920 wide gives sx
    // = 2.
    const qreal sx = qreal(image_.width()) / width();
    const qreal sy = qreal(image_.height()) / height();
    QPainter painter(&result);
    if (!painter.isActive()) {
        failed = true;
        return {};
    }
    painter.scale(sx, sy);
    // Because the scale is set first, this shift is in view units. With sx = 2 and a crop starting
    // at pixel 200, the shift is -100, and a point at view x 150 lands at (150 - 100) * 2 = 100 in
    // the crop.
    painter.translate(-pixels.left() / sx, -pixels.top() / sy);
    MosaicImageCache& cache = mosaicCache();
    // Items are painted in list order, so later ones cover earlier ones.
    for (const AnnotationItem& item : history_.items())
        AnnotationRenderer::draw(item, painter, bounds(), cache);
    painter.end();
    return result;
}

void ScreenshotOverlayView::confirmCurrentSelection(bool saveAs) {
    // An open editor is committed first so that its text can reach the history before
    // composeFinalImage paints it.
    commitTextEditor();
    if (!selectionRect_)
        return;
    const std::optional<QRect> pixels = pixelRect(*selectionRect_);
    // A selection that yields no pixel rectangle counts as a failure and ends in onFail, the same
    // as a failed crop or paint.
    bool failed = !pixels;
    QImage result;
    if (pixels)
        result = composeFinalImage(*pixels, failed);
    if (failed) {
        if (callbacks_.onFail)
            callbacks_.onFail(cropFailed);
        return;
    }
    if (saveAs) {
        if (callbacks_.onConfirmSaveAs)
            callbacks_.onConfirmSaveAs(result);
    } else if (callbacks_.onConfirmClipboard) {
        callbacks_.onConfirmClipboard(result);
    }
}

void ScreenshotOverlayView::refreshUndoButton() {
    toolbar_->undoButton()->setButtonEnabled(!history_.undoStack().isEmpty());
}

void ScreenshotOverlayView::undoLastAnnotation() {
    commitTextEditor();
    // A snapshot left pending would be pushed by clearAnnotationSelection below, adding a step
    // right after one was taken back.
    pendingStyleUndoSnapshot_.reset();
    if (!history_.undo())
        return;
    // The list may have changed, so the stored index could now point at another item or past the
    // end.
    clearAnnotationSelection();
    refreshUndoButton();
    update();
}

// Turns a run of style changes into one undo step. The pushed list is the one saved before the
// first change, and the exchange empties the member so that a second call does nothing.
void ScreenshotOverlayView::commitPendingStyleSnapshot() {
    if (!pendingStyleUndoSnapshot_)
        return;
    history_.pushUndoSnapshot(*std::exchange(pendingStyleUndoSnapshot_, std::nullopt));
    refreshUndoButton();
}

void ScreenshotOverlayView::repositionToolbar() {
    if (hasEstablishedSelection() && !toolbar_->isHidden())
        toolbar_->position(*selectionRect_, bounds());
}

void ScreenshotOverlayView::clearAnnotationSelection() {
    commitPendingStyleSnapshot();
    // This must be read before the two resets below, which would make it false. It spares a
    // repaint when nothing was selected.
    const bool anything = selectedAnnotationIndex_ || toolbar_->inspectedAnnotation();
    selectedAnnotationIndex_.reset();
    toolbar_->setInspectedAnnotation(std::nullopt);
    if (!anything)
        return;
    repositionToolbar();
    update();
}

void ScreenshotOverlayView::clearSelectionAndHideHint() {
    cancelTextEditor();
    // Unlike clearAnnotationSelection, this discards the pending snapshot instead of pushing it,
    // since the history itself is cleared a few lines down.
    pendingStyleUndoSnapshot_.reset();
    selectedAnnotationIndex_.reset();
    editingTextAnnotationIndex_.reset();
    editingTextOriginalItem_.reset();
    toolbar_->setInspectedAnnotation(std::nullopt);
    history_.clear();
    inProgressItem_.reset();
    inProgressPoints_.clear();
    toolbar_->setSelectedTool(std::nullopt);
    toolbar_->undoButton()->setButtonEnabled(false);
    showHint_ = false;
    hoveredWindowRect_.reset();
    dragMode_ = drag::None{};
    selectionRect_.reset();
    toolbar_->hide();
    hideMagnifier();
    update();
}

void ScreenshotOverlayView::createToolbar() {
    // The view is the Qt parent, so it deletes the toolbar.
    toolbar_ = new AnnotationToolbarView(store_, this);
    toolbar_->hide();
    // QPointer turns null once the view is destroyed, which is why the callbacks test it before
    // use.
    QPointer<ScreenshotOverlayView> self(this);
    toolbar_->onToolChanged = [self](std::optional<AnnotationTool>) {
        if (!self)
            return;
        self->commitTextEditor();
        self->clearAnnotationSelection();
        self->repositionToolbar();
        // Focus goes back to the view so that keys reach keyPressEvent again after a click on the
        // toolbar.
        self->setFocus(Qt::OtherFocusReason);
        self->update();
    };
    toolbar_->onStyleChanged = [self] {
        if (!self)
            return;
        // An open editor takes the new style ahead of a selected annotation; with neither, there
        // is nothing in the view to restyle.
        if (self->activeTextEditor_)
            self->applyStyleToActiveTextEditor();
        else if (self->selectedAnnotationIndex_)
            self->applyStyleToSelectedAnnotation(*self->selectedAnnotationIndex_);
    };
    toolbar_->onStyleInteractionEnded = [self] {
        if (self)
            self->commitPendingStyleSnapshot();
    };
    toolbar_->onTooltipChanged = [self](std::optional<QString> text, std::optional<QRectF> anchor, bool below) {
        if (self)
            self->placeTooltip(text, anchor, below);
    };
    toolbar_->onUndo = [self] {
        if (self)
            self->undoLastAnnotation();
    };
    toolbar_->onSaveAs = [self] {
        if (self)
            self->confirmCurrentSelection(true);
    };
    toolbar_->onCancel = [self] {
        if (!self)
            return;
        // The cancel button leaves the overlay at once, without the stages that Escape goes
        // through.
        self->cancelTextEditor();
        if (self->callbacks_.onCancel)
            self->callbacks_.onCancel();
    };
    toolbar_->onConfirm = [self] {
        if (self)
            self->confirmCurrentSelection(false);
    };
}

void ScreenshotOverlayView::applyStyleToSelectedAnnotation(int index) {
    if (index < 0 || index >= history_.items().size())
        return;
    // Saved on the first change of an interaction, before the item is replaced. Going from size 3
    // to 4 to 5 keeps the list with size 3, which commitPendingStyleSnapshot pushes when the
    // interaction ends.
    if (!pendingStyleUndoSnapshot_)
        pendingStyleUndoSnapshot_ = history_.items();
    const ToolbarStyle style = toolbarStyle();
    history_.replaceItem(index, history_.items()[index].updatingStyle(style.color(), style.size));
    update();
}

void ScreenshotOverlayView::applyStyleToActiveTextEditor() {
    if (!activeTextEditor_)
        return;
    const ToolbarStyle style = toolbarStyle();
    activeTextEditor_->updateStyle(style.color(), style.size);
}

void ScreenshotOverlayView::placeTooltip(const std::optional<QString>& text, const std::optional<QRectF>& anchor,
                                         bool belowFirst) {
    if (!text || !anchor || toolbar_->isHidden() || text->isEmpty() || width() <= 0 || height() <= 0) {
        tooltip_->hide();
        return;
    }
    tooltip_->label()->setText(*text);
    const QSize intrinsic = tooltip_->label()->sizeHint();
    const qreal w = intrinsic.width();
    const qreal h = intrinsic.height();
    // The padding is 8 on the left and right and 4 above and below the text.
    const qreal tipWidth = std::ceil(w) + 16;
    const qreal tipHeight = std::ceil(h) + 8;
    const qreal boundsWidth = width();
    const qreal boundsHeight = height();
    const QRectF toolbarFrame(toolbar_->geometry());
    // Centred on the anchor but kept 6 from the view's sides. With the anchor at x 20 and a tip
    // 100 wide, centring gives -30, so x becomes 6. In a view too narrow for both margins, the
    // left one wins.
    qreal x = std::max<qreal>(6, std::min(boundsWidth - tipWidth - 6, anchor->center().x() - tipWidth / 2));
    qreal y;
    if (belowFirst) {
        y = anchor->bottom() + 6;
        // If the tip does not fit below, it goes above the whole toolbar, not just above the
        // anchor. In a view 1080 high, an anchor bottom of 1050 and a tip height of 24 give 1056 +
        // 24 + 6 = 1086, which is too far.
        if (y + tipHeight + 6 > boundsHeight)
            y = std::max<qreal>(6, toolbarFrame.top() - tipHeight - 6);
    } else {
        y = anchor->top() - tipHeight - 6;
        // The mirrored case: with no room above the anchor, the tip goes under the toolbar, though
        // no lower than 6 from the bottom of the view.
        if (y < 6)
            y = std::min(boundsHeight - tipHeight - 6, toolbarFrame.bottom() + 6);
    }
    tooltip_->setGeometry(int(std::round(x)), int(std::round(y)), int(tipWidth), int(tipHeight));
    tooltip_->label()->setGeometry(8, int(std::round((tipHeight - h) / 2)), int(std::ceil(w)), int(std::ceil(h)));
    tooltip_->show();
    // The toolbar is raised whenever a gesture ends, so the tip has to be lifted above it again.
    tooltip_->raise();
}

}  // namespace pelvane::host::screenshot

// The overlay view's inline text editing: opening, restyling, committing and cancelling.

#include <pelvane/host/screenshot/annotation_toolbar.hpp>
#include <pelvane/host/screenshot/inline_text_editor.hpp>
#include <pelvane/host/screenshot/overlay_view.hpp>

#include <QKeyEvent>
#include <QPlainTextEdit>

#include <algorithm>
#include <cmath>

namespace pelvane::host::screenshot {

// Last step shared by new and existing text. The member is set before the connection is made, so
// textDidChange finds this editor on its first signal. discardEditor undoes the connection.
void ScreenshotOverlayView::openEditor(InlineTextEditor* editor) {
    activeTextEditor_ = editor;
    connect(editor->textView(), &QPlainTextEdit::textChanged, this, &ScreenshotOverlayView::textDidChange);
    editor->show();
    editor->raise();
}

void ScreenshotOverlayView::discardEditor(InlineTextEditor* editor) {
    // Later: this may run inside the editor's own key handling.
    editor->textView()->removeEventFilter(this);
    // A discarded editor lives on until the event loop deletes it. Without this, a late
    // textChanged from it would resize whichever editor is active by then.
    disconnect(editor->textView(), nullptr, this, nullptr);
    editor->hide();
    editor->deleteLater();
}

void ScreenshotOverlayView::beginTextEditor(QPointF p, const QRectF& s) {
    // openEditor overwrites activeTextEditor_, so text still being typed is stored first.
    commitTextEditor();
    clearAnnotationSelection();
    const ToolbarStyle style = toolbarStyle();
    const qreal f = style.size;
    // Near the right edge the width stops shrinking at 80 and the origin moves left instead. With
    // s from 0 to 400 and p.x() at 380, 16 is raised to 80, the origin becomes 320 and the text
    // width 72.
    const qreal available = std::min(s.width() - 8, std::max<qreal>(80, s.right() - p.x() - 4));
    const QPointF origin(std::min(p.x(), std::max(s.left(), s.right() - 80)),
                         std::min(p.y(), std::max(s.top(), s.bottom() - f - 10)));
    const qreal maxTextWidth = std::max<qreal>(48, available - 8);
    const qreal maxBoxHeight = std::max(12 + f, s.bottom() - origin.y() - 4);
    auto* editor = new InlineTextEditor(origin, maxTextWidth, maxBoxHeight, style.color(), f, QString(), this, this);
    openEditor(editor);
    editor->textView()->setFocus(Qt::OtherFocusReason);
}

void ScreenshotOverlayView::beginEditingExistingTextAnnotation(int index, const QRectF& s) {
    if (index < 0 || index >= history_.items().size())
        return;
    const TextAnnotation* text = history_.items()[index].as<TextAnnotation>();
    if (!text)
        return;
    const TextAnnotation item = *text;
    // Both fields must be set for commitTextEditor to treat the result as an edit. If either is
    // missing it pushes a new annotation.
    editingTextAnnotationIndex_ = index;
    editingTextOriginalItem_ = history_.items()[index];
    const qreal maxBoxHeight = std::max(12 + item.fontSize, s.bottom() - item.origin.y() - 4);
    const qreal maxTextWidth = std::max<qreal>(48, item.maxWidth);
    auto* editor = new InlineTextEditor(item.origin, maxTextWidth, maxBoxHeight, item.color, item.fontSize,
                                        item.content, this, this);
    openEditor(editor);
    update();
    editor->textView()->setFocus(Qt::OtherFocusReason);
}

void ScreenshotOverlayView::commitTextEditor() {
    if (!activeTextEditor_)
        return;
    // The members are emptied before the editor is torn down, so a nested commit or cancel finds
    // nothing active and returns at its first check.
    InlineTextEditor* editor = std::exchange(activeTextEditor_, nullptr);
    const QString content = editor->text();
    const TextAnnotation edited{editor->origin(), content, editor->textColor(), editor->fontSize(), editor->maxTextWidth()};
    const std::optional<int> index = std::exchange(editingTextAnnotationIndex_, std::nullopt);
    const std::optional<AnnotationItem> original = std::exchange(editingTextOriginalItem_, std::nullopt);
    discardEditor(editor);

    // Trimming serves this test alone: text of blanks counts as empty, while "  hi " is stored
    // with its spaces.
    const bool empty = content.trimmed().isEmpty();
    const TextAnnotation* earlier = original ? original->as<TextAnnotation>() : nullptr;
    if (!index || !earlier) {
        if (empty)
            return;
        history_.push(edited);
        refreshUndoButton();
        update();
        return;
    }
    const int i = *index;
    if (empty) {
        if (i >= 0 && i < history_.items().size()) {
            // The snapshot has to come before the change, as it holds the items that undo brings
            // back. Emptying an existing text deletes it as one undoable step.
            history_.pushUndoSnapshot(history_.items());
            history_.removeItem(i);
        }
        clearAnnotationSelection();
    } else if (edited.content == earlier->content && edited.fontSize == earlier->fontSize &&
               AnnotationColor::closestIndex(edited.color) == AnnotationColor::closestIndex(earlier->color)) {
        // Nothing changed, so no undo step is added. Colours are compared by nearest palette
        // entry, so two shades with the same nearest entry count as equal.
        selectAnnotation(i);
    } else {
        history_.pushUndoSnapshot(history_.items());
        history_.replaceItem(i, edited);
        selectAnnotation(i);
    }
    refreshUndoButton();
    update();
}

// Needs no rollback: editing leaves the history alone until commit, so dropping the editor and the
// two edit fields is enough.
void ScreenshotOverlayView::cancelTextEditor() {
    if (!activeTextEditor_)
        return;
    InlineTextEditor* editor = std::exchange(activeTextEditor_, nullptr);
    editingTextAnnotationIndex_.reset();
    editingTextOriginalItem_.reset();
    discardEditor(editor);
    if (selectedAnnotationIndex_)
        selectAnnotation(*selectedAnnotationIndex_);
    update();
    setFocus(Qt::OtherFocusReason);
}

void ScreenshotOverlayView::textDidChange() {
    if (activeTextEditor_)
        activeTextEditor_->adjustSizeToFit();
}

// Returning true swallows the key, false lets the text view handle it. Events from other objects,
// and other event types, go to the base class.
bool ScreenshotOverlayView::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress && activeTextEditor_ && watched == activeTextEditor_->textView())
        return handleTextCommand(static_cast<QKeyEvent*>(event));
    return QWidget::eventFilter(watched, event);
}

bool ScreenshotOverlayView::handleTextCommand(QKeyEvent* event) {
    // While an input method is composing, Return and Escape belong to it and must not close the
    // editor.
    if (activeTextEditor_->hasMarkedText())
        return false;
    switch (event->key()) {
    case Qt::Key_Escape:
        cancelTextEditor();
        return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // Plain Return falls through to the text view as a line break, so committing needs Ctrl.
        if (event->modifiers() & Qt::ControlModifier) {
            commitTextEditor();
            setFocus(Qt::OtherFocusReason);
            return true;
        }
        return false;
    default:
        return false;
    }
}

}  // namespace pelvane::host::screenshot

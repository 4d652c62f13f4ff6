/*
 * Keeps the current annotations as a list with a stack of whole-list snapshots for undo, and
 * matches colours to a fixed palette. Adding an item records the list first; undo puts the newest
 * snapshot back. The list and the stack obey the same limit and drop their oldest entries.
 */
#include <pelvane/host/screenshot/annotation_model.hpp>


#include <cmath>

namespace pelvane::host::screenshot {

void AnnotationHistory::push(const AnnotationItem& item) {
    // Taken before the list changes, so undo returns to the state without the new item.
    pushUndoSnapshot(items_);
    if (items_.size() >= limit)
        items_.remove(0, items_.size() - (limit - 1));
    items_.append(item);
}

void AnnotationHistory::pushUndoSnapshot(const QList<AnnotationItem>& snapshot) {
    if (undoStack_.size() >= limit)
        undoStack_.remove(0, undoStack_.size() - (limit - 1));
    undoStack_.append(snapshot);
}

// Records no undo step, like removeItem; a caller that wants one calls pushUndoSnapshot first. An
// index outside the list changes nothing.
void AnnotationHistory::replaceItem(int index, const AnnotationItem& item) {
    if (index < 0 || index >= items_.size())
        return;
    items_[index] = item;
}

void AnnotationHistory::removeItem(int index) {
    if (index < 0 || index >= items_.size())
        return;
    items_.removeAt(index);
}

bool AnnotationHistory::undo() {
    if (undoStack_.isEmpty())
        return false;
    items_ = undoStack_.takeLast();
    return true;
}

void AnnotationHistory::clear() {
    items_.clear();
    undoStack_.clear();
}

const QList<QColor>& AnnotationColor::palette() {
    static const QList<QColor> colors{
        QColor::fromRgbF(0.957f, 0.247f, 0.369f), QColor::fromRgbF(0.98f, 0.8f, 0.082f),
        QColor::fromRgbF(0.231f, 0.486f, 0.965f), QColor::fromRgbF(0.133f, 0.773f, 0.369f),
        QColor::fromRgbF(1.0f, 1.0f, 1.0f),       QColor::fromRgbF(0.094f, 0.094f, 0.106f),
    };
    return colors;
}

std::optional<int> AnnotationColor::closestIndex(const QColor& color) {
    if (!color.isValid())
        return std::nullopt;
    // Every QColor form (HSV, CMYK, ...) converts to sRGB; extended values past 0..1 match nothing.
    const QColor c = color.toExtendedRgb();
    const QList<QColor>& colors = palette();
    for (int i = 0; i < colors.size(); ++i) {
        const QColor p = colors[i].toExtendedRgb();
        // The first entry within 0.02 on each channel wins and alpha is ignored: red 0.97 against
        // 0.957 differs by 0.013 and passes.
        if (std::abs(c.redF() - p.redF()) <= 0.02f && std::abs(c.greenF() - p.greenF()) <= 0.02f &&
            std::abs(c.blueF() - p.blueF()) <= 0.02f)
            return i;
    }
    return std::nullopt;
}

}  // namespace pelvane::host::screenshot

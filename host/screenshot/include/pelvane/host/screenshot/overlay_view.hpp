/*
 * Declares the widget that holds one display's selection, annotations and editor state, plus the
 * small types it works with. Qt's event overrides sit in front of private handlers that take plain
 * points, and a DragMode variant holds the gesture in progress with the geometry it started from.
 * Results leave through OverlayCallbacks, so the view needs no knowledge of its session or of the
 * other displays. The static geometry helpers depend on their arguments alone and can be called
 * without a view.
 */
#pragma once
// One display's overlay: the frozen image, the dimming with its cut-out, the hovered window's
// outline, the selection with its handles and pixel size, the annotations, the toolbar, the loupe
// and the inline text editor; pointer gestures, keys and the final image. Geometry is in the
// view's points (origin top-left); the pixel scale is the image size over the view size.
// GUI thread only.

#include <pelvane/host/screenshot/annotation_model.hpp>
#include <pelvane/host/screenshot/annotation_renderer.hpp>
#include <pelvane/host/screenshot/annotation_style_store.hpp>

#include <QImage>
#include <QList>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace pelvane::host::screenshot {

// Pointers are enough for these types here; a source file that calls into them has to include
// their own headers.
class AnnotationToolbarView;
class InlineTextEditor;
class MagnifierView;
class ToolbarTooltipView;
class ScreenshotOverlayView;
namespace detail {
class ItemRasterCache;
}

// What the view tells its session.
struct OverlayCallbacks {
    // The view passes itself, so one session serving several displays can tell which of them the
    // call came from.
    std::function<void(ScreenshotOverlayView*)> onBeginSelection;
    std::function<void(ScreenshotOverlayView*)> onMouseMovedInView;
    // The image is lent for the call; a receiver that needs it later, for instance on another
    // thread, must keep its own QImage, which is a cheap shared copy.
    std::function<void(const QImage&)> onConfirmClipboard;
    std::function<void(const QImage&)> onConfirmSaveAs;
    std::function<void()> onCancel;
    std::function<void(const QString&)> onFail;
};

namespace drag {
// Must stay the first alternative of DragMode: a default-constructed variant takes its first type,
// which is how dragMode_ starts with no gesture.
struct None {};
// Carries both the press point and a candidate rectangle, so the press can still turn out either
// way; Creating needs only the point.
struct PendingWindowOrCreate {
    QPointF origin;
    QRectF candidateRect;
};
struct Creating {
    QPointF origin;
};
// With the starting point and rectangle both fixed, each move can be worked out from the start
// instead of from the previous move, so clamping and rounding do not add up.
struct Moving {
    QPointF startPoint;
    QRectF initialRect;
};
struct Resizing {
    HandlePosition handle;
    QRectF initialRect;
};
struct Annotating {
    AnnotationTool tool;
    QPointF startPoint;
};
// beforeItems is the full list from before the gesture. QList shares its data until one side is
// modified, so keeping it costs little. index has meaning only while the order of the list is
// unchanged.
struct MovingAnnotation {
    int index;
    QPointF startPoint;
    AnnotationItem initialItem;
    QList<AnnotationItem> beforeItems;
};
struct ResizingAnnotation {
    int index;
    AnnotationHandle handle;
    AnnotationItem initialItem;
    QList<AnnotationItem> beforeItems;
};
}  // namespace drag

using DragMode = std::variant<drag::None, drag::PendingWindowOrCreate, drag::Creating, drag::Moving, drag::Resizing,
                              drag::Annotating, drag::MovingAnnotation, drag::ResizingAnnotation>;

class ScreenshotOverlayView : public QWidget {
    Q_OBJECT
public:
    // styleStore is held by reference and must outlive the view.
    ScreenshotOverlayView(QImage image, QList<QRectF> windowRects, bool showHint, OverlayCallbacks callbacks,
                          QSize size, AnnotationToolSettingsStore& styleStore = AnnotationToolSettingsStore::shared(),
                          QWidget* parent = nullptr);
    // Needs its definition where detail::ItemRasterCache is complete, because unique_ptr cannot
    // delete a type that is only declared.
    ~ScreenshotOverlayView() override;

    // State.
    const QImage& image() const { return image_; }
    const QList<QRectF>& windowRects() const { return windowRects_; }
    bool showHint() const { return showHint_; }
    void setShowHint(bool show);  // redraws when it changes
    // Refers to the live member, as the other reference getters do; copy the value before calling
    // something that may change it.
    const std::optional<QRectF>& hoveredWindowRect() const { return hoveredWindowRect_; }
    void clearHoveredWindowRect();  // redraws when it was set
    const std::optional<QRectF>& selectionRect() const { return selectionRect_; }
    bool hasEstablishedSelection() const;  // at least 2 by 2 points
    const DragMode& dragMode() const { return dragMode_; }
    MagnifierView* magnifierView() const { return magnifier_; }
    ToolbarTooltipView* toolbarTooltipView() const { return tooltip_; }
    AnnotationToolbarView* toolbarView() const { return toolbar_; }
    const AnnotationHistory& history() const { return history_; }
    MosaicImageCache& mosaicCache();
    const std::optional<AnnotationItem>& inProgressItem() const { return inProgressItem_; }
    const QList<QPointF>& inProgressPoints() const { return inProgressPoints_; }
    InlineTextEditor* activeTextEditor() const { return activeTextEditor_; }
    std::optional<int> selectedAnnotationIndex() const { return selectedAnnotationIndex_; }
    std::optional<int> editingTextAnnotationIndex() const { return editingTextAnnotationIndex_; }
    const std::optional<AnnotationItem>& editingTextOriginalItem() const { return editingTextOriginalItem_; }
    const std::optional<QList<AnnotationItem>>& pendingStyleUndoSnapshot() const { return pendingStyleUndoSnapshot_; }
    // QRectF ends at x plus width, so a view 1920 points wide has right() at 1920, where the
    // integer QRect would say 1919.
    QRectF bounds() const { return QRectF(0, 0, width(), height()); }

    // Drawing (the whole view; paintEvent calls it).
    void paintOverlay(QPainter& painter);
    // Goes from view points to image pixels. With an image 3840 pixels wide in a view of 1920
    // points the scale is 2, so a width of 100 points spans 200 pixels.
    std::optional<QRect> pixelRect(const QRectF& rect) const;
    // Where the pixel-size pill of a rectangle goes; none when the rectangle has no pixels.
    std::optional<QRectF> dimensionPillFrame(const QRectF& rect) const;

    // Hover, cursor, keys, right button, confirmation, undo and clearing.
    void updateHover(QPointF point);
    void updateCursor(QPointF point);
    void updateCursorForHandle(HandlePosition handle);
    void confirmCurrentSelection(bool saveAs);
    void undoLastAnnotation();
    void clearSelectionAndHideHint();
    void clearAnnotationSelection();
    void commitPendingStyleSnapshot();
    void applyStyleToSelectedAnnotation(int index);
    void applyStyleToActiveTextEditor();

    // Gestures.
    static std::optional<HandlePosition> hitHandle(QPointF point, const QRectF& rect);
    static std::optional<AnnotationHandle> hitAnnotationHandle(QPointF point, const AnnotationItem& item);
    static QPointF clampedDelta(QPointF offset, const QRectF& rect, const QRectF& within);
    static AnnotationItem resizedAnnotationItem(const AnnotationItem& item, AnnotationHandle handle, QPointF to,
                                                const QRectF& within);
    static bool isValidResizedAnnotation(const AnnotationItem& item, const AnnotationItem& comparedTo);
    void selectAnnotation(int index);
    // Being const, it cannot store the item itself; the caller does, and must handle an empty
    // answer.
    std::optional<AnnotationItem> buildAnnotationItem(AnnotationTool tool, QPointF start, QPointF current) const;
    std::optional<AnnotationItem> buildCommitAnnotationItem(AnnotationTool tool, QPointF start, QPointF end) const;

    // Inline text editing.
    void beginTextEditor(QPointF point, const QRectF& selection);
    void beginEditingExistingTextAnnotation(int index, const QRectF& selection);
    void commitTextEditor();
    void cancelTextEditor();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    // Qt reports the second press of a double click here and not through mousePressEvent, hence
    // the clickCount that mouseDown takes.
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    // An InlineTextEditor that has this view as its delegate sends its text view's key events here
    // first. Returning true swallows the key; false lets the text view have it.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct ToolbarStyle {
        int size;
        int colorIndex;
        QColor color() const;
    };

    QPointF pointerPoint(QPointF position) const;
    void mouseMoved(QPointF p);
    void mouseExited();
    void mouseDown(QPointF p, int clickCount);
    void mouseDragged(QPointF p);
    void mouseUp(QPointF p);
    void rightMouseDown(QPointF position);
    void deleteSelectedAnnotation();
    void refreshUndoButton();
    void resetAnnotations();
    void repositionToolbar();
    void showMagnifier(QPointF p);
    void hideMagnifier();
    ToolbarStyle toolbarStyle() const;
    void createToolbar();
    // Takes the same arguments as the toolbar's onTooltipChanged, where an absent text and
    // rectangle mean hide.
    void placeTooltip(const std::optional<QString>& text, const std::optional<QRectF>& anchor, bool belowFirst);
    void drawHandles(const QRectF& rect, QPainter& painter);
    void drawDimensionPill(const QRectF& rect, QPainter& painter);
    void drawHintPill(QPainter& painter);
    std::optional<int> annotationAt(QPointF p) const;
    bool handleTextCommand(QKeyEvent* event);
    void textDidChange();
    void openEditor(InlineTextEditor* editor);
    void discardEditor(InlineTextEditor* editor);
    // pixels is in image pixels, as pixelRect gives them, not in view points. Check failed before
    // using the returned image.
    QImage composeFinalImage(const QRect& pixels, bool& failed);

    QImage image_;
    QList<QRectF> windowRects_;
    OverlayCallbacks callbacks_;
    AnnotationToolSettingsStore& store_;
    bool showHint_;
    std::optional<QRectF> hoveredWindowRect_;
    std::optional<QRectF> selectionRect_;
    DragMode dragMode_;
    MagnifierView* magnifier_ = nullptr;
    ToolbarTooltipView* tooltip_ = nullptr;
    AnnotationHistory history_;
    std::unique_ptr<MosaicImageCache> mosaicCache_;
    std::unique_ptr<detail::ItemRasterCache> rasterCache_;
    std::optional<AnnotationItem> inProgressItem_;
    QList<QPointF> inProgressPoints_;
    InlineTextEditor* activeTextEditor_ = nullptr;
    std::optional<int> selectedAnnotationIndex_;
    std::optional<int> editingTextAnnotationIndex_;
    std::optional<AnnotationItem> editingTextOriginalItem_;
    // An engaged optional with an empty list differs from none, so test the optional and not the
    // list.
    std::optional<QList<AnnotationItem>> pendingStyleUndoSnapshot_;
    // Starts null, and toolbarView() returns it unchecked.
    AnnotationToolbarView* toolbar_ = nullptr;
};

}  // namespace pelvane::host::screenshot

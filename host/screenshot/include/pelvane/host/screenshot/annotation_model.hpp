#pragma once
// The annotation editor's values: tools, items with their geometry, handles, the undo history
// and the palette. Geometry is in overlay points, origin top-left, y growing downward.
// Everything here is used on the GUI thread only.

#include <QColor>
#include <QList>
#include <QPointF>
#include <QRectF>
#include <QString>

#include <array>
#include <optional>
#include <variant>

namespace pelvane::host::screenshot {

enum class AnnotationTool { rectangle, ellipse, arrow, brush, mosaic, text };

inline constexpr std::array<AnnotationTool, 6> allAnnotationTools{
    AnnotationTool::rectangle, AnnotationTool::ellipse, AnnotationTool::arrow,
    AnnotationTool::brush,     AnnotationTool::mosaic,  AnnotationTool::text};

QString toolRawValue(AnnotationTool tool);
std::optional<AnnotationTool> toolFromRawValue(const QString& raw);
int toolDefaultSize(AnnotationTool tool);
int toolMinSize(AnnotationTool tool);
int toolMaxSize(AnnotationTool tool);
int clampToolSize(AnnotationTool tool, int size);

enum class HandlePosition { topLeft, top, topRight, right, bottomRight, bottom, bottomLeft, left };

inline constexpr std::array<HandlePosition, 8> allHandlePositions{
    HandlePosition::topLeft,     HandlePosition::top,    HandlePosition::topRight,   HandlePosition::right,
    HandlePosition::bottomRight, HandlePosition::bottom, HandlePosition::bottomLeft, HandlePosition::left};

QPointF handlePoint(HandlePosition position, const QRectF& rect);

// The grip of an item: a rectangle handle (rectangles, ellipses) or an arrow end.
struct AnnotationHandle {
    enum class Kind { rectHandle, arrowStart, arrowEnd };
    Kind kind = Kind::rectHandle;
    HandlePosition position = HandlePosition::topLeft;  // only for rectHandle

    static AnnotationHandle rect(HandlePosition p) { return {Kind::rectHandle, p}; }
    static AnnotationHandle start() { return {Kind::arrowStart, HandlePosition::topLeft}; }
    static AnnotationHandle end() { return {Kind::arrowEnd, HandlePosition::topLeft}; }
    bool isArrowEnd() const { return kind != Kind::rectHandle; }
    friend bool operator==(const AnnotationHandle& a, const AnnotationHandle& b) {
        return a.kind == b.kind && (a.kind != Kind::rectHandle || a.position == b.position);
    }
};

struct RectangleAnnotation {
    QRectF rect;
    QColor color;
    qreal lineWidth = 1;
    friend bool operator==(const RectangleAnnotation&, const RectangleAnnotation&) = default;
};
struct EllipseAnnotation {
    QRectF rect;
    QColor color;
    qreal lineWidth = 1;
    friend bool operator==(const EllipseAnnotation&, const EllipseAnnotation&) = default;
};
struct ArrowAnnotation {
    QPointF start;
    QPointF end;
    QColor color;
    qreal lineWidth = 1;
    friend bool operator==(const ArrowAnnotation&, const ArrowAnnotation&) = default;
};
// Point lists are implicitly shared, so undo snapshots of long strokes cost no copies.
struct BrushAnnotation {
    QList<QPointF> points;
    QColor color;
    qreal lineWidth = 1;
    friend bool operator==(const BrushAnnotation&, const BrushAnnotation&) = default;
};
struct MosaicAnnotation {
    QList<QPointF> points;
    qreal brushWidth = 1;
    int blockPixels = 2;  // pixelation block size in image pixels
    friend bool operator==(const MosaicAnnotation&, const MosaicAnnotation&) = default;
};
struct TextAnnotation {
    QPointF origin;  // top-left of the text
    QString content;
    QColor color;
    qreal fontSize = 18;
    qreal maxWidth = 0;  // wrapping width
    friend bool operator==(const TextAnnotation&, const TextAnnotation&) = default;
};

// One annotation; a value, every change makes a new item.
class AnnotationItem {
public:
    using Value = std::variant<RectangleAnnotation, EllipseAnnotation, ArrowAnnotation, BrushAnnotation,
                               MosaicAnnotation, TextAnnotation>;

    AnnotationItem(RectangleAnnotation v) : value_(std::move(v)) {}
    AnnotationItem(EllipseAnnotation v) : value_(std::move(v)) {}
    AnnotationItem(ArrowAnnotation v) : value_(std::move(v)) {}
    AnnotationItem(BrushAnnotation v) : value_(std::move(v)) {}
    AnnotationItem(MosaicAnnotation v) : value_(std::move(v)) {}
    AnnotationItem(TextAnnotation v) : value_(std::move(v)) {}

    // The tool that makes items of this kind.
    AnnotationTool kind() const { return static_cast<AnnotationTool>(value_.index()); }
    const Value& value() const { return value_; }
    template <class T>
    const T* as() const { return std::get_if<T>(&value_); }

    QRectF boundingRect() const;
    AnnotationItem translated(QPointF offset) const;
    bool hitTest(QPointF point) const;
    // New colour and size; sizes are clamped to the kind's range, a mosaic stays unchanged.
    AnnotationItem updatingStyle(const QColor& color, int size) const;
    int styleSize() const;
    // The colour of every kind but the mosaic.
    std::optional<QColor> color() const;

    friend bool operator==(const AnnotationItem&, const AnnotationItem&) = default;

private:
    Value value_;
};

// Distance from p to the segment a-b (to a when the segment is a point).
qreal distanceFromPointToSegment(QPointF p, QPointF a, QPointF b);

// True when r contains p with the half-open rule: minX <= x < maxX, minY <= y < maxY.
bool rectContains(const QRectF& r, QPointF p);

class AnnotationColor {
public:
    static const QList<QColor>& palette();
    // Index of the first palette colour within 0.02 on red, green and blue.
    static std::optional<int> closestIndex(const QColor& color);
};

struct AnnotationToolStyle {
    int size = 0;
    int colorIndex = 0;
    static AnnotationToolStyle defaultFor(AnnotationTool tool) { return {toolDefaultSize(tool), 0}; }
    friend bool operator==(const AnnotationToolStyle&, const AnnotationToolStyle&) = default;
};

// The current items and the snapshots taken before each change; both hold at most 100.
class AnnotationHistory {
public:
    static constexpr int limit = 100;

    const QList<AnnotationItem>& items() const { return items_; }
    const QList<QList<AnnotationItem>>& undoStack() const { return undoStack_; }

    // Snapshot of the current items, then the item appended (the 101st drops the first).
    void push(const AnnotationItem& item);
    void pushUndoSnapshot(const QList<AnnotationItem>& snapshot);
    // Ignored outside 0..count-1; records no snapshot.
    void replaceItem(int index, const AnnotationItem& item);
    void removeItem(int index);
    // The newest snapshot, taken off the stack, becomes the items; false when there is none.
    bool undo();
    void clear();

private:
    QList<AnnotationItem> items_;
    QList<QList<AnnotationItem>> undoStack_;
};

}  // namespace pelvane::host::screenshot

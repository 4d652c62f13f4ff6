// The overlay view's construction, drawing, hover and cursor.

#include <pelvane/host/screenshot/annotation_toolbar.hpp>
#include <pelvane/host/screenshot/colors.hpp>
#include <pelvane/host/screenshot/inline_text_editor.hpp>
#include <pelvane/host/screenshot/magnifier_view.hpp>
#include <pelvane/host/screenshot/overlay_view.hpp>
#include <pelvane/host/screenshot/screenshot_strings.hpp>
#include <pelvane/host/screenshot/toolbar_controls.hpp>

#include "item_raster_cache.hpp"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace pelvane::host::screenshot {

namespace {

// A missing rectangle, or one without area such as a drag that has not moved yet, counts as
// nothing to draw.
bool drawable(const std::optional<QRectF>& r) { return r && r->width() > 0 && r->height() > 0; }

}  // namespace

ScreenshotOverlayView::ScreenshotOverlayView(QImage image, QList<QRectF> windowRects, bool showHint,
                                             OverlayCallbacks callbacks, QSize size,
                                             AnnotationToolSettingsStore& styleStore, QWidget* parent)
    : QWidget(parent),
      image_(std::move(image)),
      windowRects_(std::move(windowRects)),
      callbacks_(std::move(callbacks)),
      store_(styleStore),
      showHint_(showHint),
      rasterCache_(std::make_unique<detail::ItemRasterCache>()) {
    setGeometry(0, 0, size.width(), size.height());
    // Hovering needs move events while no button is pressed.
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setCursor(Qt::CrossCursor);
    // Created before the loupe and tooltip, so that as later siblings these start out stacked
    // above the toolbar.
    createToolbar();
    magnifier_ = new MagnifierView(this);
    magnifier_->hide();
    tooltip_ = new ToolbarTooltipView(this);
    tooltip_->hide();
}

// Defined where ItemRasterCache is a complete type, which its unique_ptr needs in order to delete
// it.
ScreenshotOverlayView::~ScreenshotOverlayView() = default;

void ScreenshotOverlayView::setShowHint(bool show) {
    // The session calls this on other screens' views for mouse moves, so an unchanged value must
    // not cost a repaint.
    if (showHint_ == show)
        return;
    showHint_ = show;
    update();
}

void ScreenshotOverlayView::clearHoveredWindowRect() {
    if (!hoveredWindowRect_)
        return;
    hoveredWindowRect_.reset();
    update();
}

bool ScreenshotOverlayView::hasEstablishedSelection() const {
    // Stricter than drawable(): a selection one point wide is painted but does not yet count as
    // made.
    return selectionRect_ && selectionRect_->width() >= 2 && selectionRect_->height() >= 2;
}

// Built on first use and then kept with the view, so a session that never paints a selection does
// not pay for it.
MosaicImageCache& ScreenshotOverlayView::mosaicCache() {
    if (!mosaicCache_)
        mosaicCache_ = std::make_unique<MosaicImageCache>(image_);
    return *mosaicCache_;
}

// Converts view points to image pixels, rounding the origin down and the size up. For a 3840-pixel
// picture in a 1920-point view, left 10.3 and width 100.2 give column 20 and width 201. Selections
// under 2 points, or with less than a pixel left inside the picture, give nothing.
std::optional<QRect> ScreenshotOverlayView::pixelRect(const QRectF& r) const {
    if (r.width() < 2 || r.height() < 2 || width() <= 0 || height() <= 0)
        return std::nullopt;
    const qreal sx = qreal(image_.width()) / width();
    const qreal sy = qreal(image_.height()) / height();
    const qreal x = std::floor(r.left() * sx);
    const qreal y = std::floor(r.top() * sy);
    const qreal w = std::ceil(r.width() * sx);
    const qreal h = std::ceil(r.height() * sy);
    // Clamped in floating point first, so that no huge value overflows an int.
    const qreal left = std::max<qreal>(x, 0);
    const qreal top = std::max<qreal>(y, 0);
    // The right edge comes from the unclamped x, so a part hanging over the left is cut off
    // instead of shifted inwards.
    const qreal right = std::min<qreal>(x + w, image_.width());
    const qreal bottom = std::min<qreal>(y + h, image_.height());
    if (right - left < 1 || bottom - top < 1)
        return std::nullopt;
    return QRect(int(left), int(top), int(right - left), int(bottom - top));
}

void ScreenshotOverlayView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintOverlay(painter);
}

// Paints from back to front: picture, annotations, dimming, then frames and labels. Annotations
// come before the dimming and are clipped to the selection, so they appear only in the bright
// area.
void ScreenshotOverlayView::paintOverlay(QPainter& painter) {
    const QRectF b = bounds();
    painter.drawImage(b, image_);

    if (drawable(selectionRect_)) {
        painter.save();
        painter.setClipRect(*selectionRect_, Qt::IntersectClip);
        MosaicImageCache& cache = mosaicCache();
        const QList<AnnotationItem>& items = history_.items();
        for (int i = 0; i < items.size(); ++i) {
            // The inline editor shows this text while it is being edited; drawing it here as well
            // would double it. An empty index equals no i.
            if (editingTextAnnotationIndex_ == i)
                continue;
            const AnnotationItem& item = items[i];
            // The cache is given the whole view, not the selection, so resizing the selection
            // leaves the stored copies valid.
            rasterCache_->draw(item, painter, b,
                               [&](QPainter& p) { AnnotationRenderer::draw(item, p, b, cache); });
        }
        if (inProgressItem_)
            AnnotationRenderer::draw(*inProgressItem_, painter, b, cache);
        painter.restore();
    }

    // Runs on frames without a selection too. Those draw no items, so the cache is emptied.
    rasterCache_->endFrame();

    std::optional<QRectF> cutOut;
    if (drawable(selectionRect_))
        cutOut = selectionRect_;
    else if (drawable(hoveredWindowRect_))
        cutOut = hoveredWindowRect_;

    painter.save();
    QPainterPath dim;
    // With odd-even filling the second rectangle becomes a hole in the first, leaving the
    // selection or hovered window undimmed.
    dim.setFillRule(Qt::OddEvenFill);
    dim.addRect(b);
    if (cutOut)
        dim.addRect(*cutOut);
    painter.fillPath(dim, QColor::fromRgbF(0, 0, 0, 0.42f));
    painter.restore();

    if (drawable(selectionRect_)) {
        const QRectF s = *selectionRect_;
        painter.save();
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(QColor::fromRgbF(1, 1, 1, 0.85f), 1));
        // Half a point outside the selection, so a light edge shows around the blue line.
        painter.drawRect(s.adjusted(-0.5, -0.5, 0.5, 0.5));
        painter.setPen(QPen(brandBlue(), 1.5));
        painter.drawRect(s);
        // On a smaller selection the handles would cover one another and the content.
        if (s.width() >= 8 && s.height() >= 8)
            drawHandles(s, painter);
        painter.restore();
        drawDimensionPill(s, painter);
        // The index is checked against the list because the two are stored separately. While a
        // text is edited, no selection marks are drawn.
        if (selectedAnnotationIndex_ && *selectedAnnotationIndex_ >= 0 &&
            *selectedAnnotationIndex_ < history_.items().size() && !editingTextAnnotationIndex_) {
            painter.save();
            painter.setClipRect(s, Qt::IntersectClip);
            AnnotationRenderer::drawSelectionOverlay(history_.items()[*selectedAnnotationIndex_], painter);
            painter.restore();
        }
    } else {
        if (drawable(hoveredWindowRect_)) {
            const QRectF h = *hoveredWindowRect_;
            painter.save();
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setBrush(Qt::NoBrush);
            painter.setPen(QPen(QColor::fromRgbF(1, 1, 1, 0.75f), 1));
            // Both lines lie inside the rectangle, so the frame stays visible when the hovered
            // area is the whole view.
            painter.drawRect(h.adjusted(0.5, 0.5, -0.5, -0.5));
            painter.setPen(QPen(brandBlue(), 2));
            painter.drawRect(h.adjusted(1, 1, -1, -1));
            painter.restore();
            drawDimensionPill(h, painter);
        }
        if (showHint_)
            drawHintPill(painter);
    }
}

void ScreenshotOverlayView::drawHandles(const QRectF& rect, QPainter& painter) {
    for (HandlePosition position : allHandlePositions) {
        const QPointF p = handlePoint(position, rect);
        // Seven points across, centred on the handle's point.
        const QRectF circle(p.x() - 3.5, p.y() - 3.5, 7, 7);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::white);
        painter.drawEllipse(circle);
        painter.setPen(QPen(brandBlue(), 1.5));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(circle);
    }
}

namespace {

// Counts image pixels, not view points, so on a scaled screen the numbers are larger than the
// on-screen size.
QString dimensionText(const QRect& pixels) {
    return QStringLiteral("%1 \u00d7 %2").arg(pixels.width()).arg(pixels.height());
}

QFont dimensionFont() { return overlayFont(11.5, QFont::DemiBold); }

}  // namespace

// Places the label above the rectangle's left end, 6 points clear of it and of the view's edges.
// For a 90 x 22 label in a view 1920 wide, left 1900 is pulled back to 1824 and top 100 gives y
// 72. With top 20 the result would be -8, so the label moves inside the rectangle, to y 26.
std::optional<QRectF> ScreenshotOverlayView::dimensionPillFrame(const QRectF& r) const {
    const std::optional<QRect> pixels = pixelRect(r);
    if (!pixels)
        return std::nullopt;
    const QFontMetricsF metrics(dimensionFont());
    const qreal pillWidth = std::ceil(metrics.horizontalAdvance(dimensionText(*pixels))) + 16;
    const qreal pillHeight = std::ceil(metrics.height()) + 8;
    const qreal w = width();
    const qreal h = height();
    qreal x = r.left();
    if (r.left() > w - pillWidth - 6)
        x = w - pillWidth - 6;
    // Tested after the right edge, so in a view too narrow for the label its start stays visible.
    if (x <= 6)
        x = 6;
    qreal y = r.top() - pillHeight - 6;
    if (y < 6)
        y = std::min(h - pillHeight - 6, r.top() + 6);
    return QRectF(std::round(x), std::round(y), pillWidth, pillHeight);
}

void ScreenshotOverlayView::drawDimensionPill(const QRectF& r, QPainter& painter) {
    const std::optional<QRectF> frame = dimensionPillFrame(r);
    if (!frame)
        return;
    // pixelRect() has a value here, because dimensionPillFrame() returns a frame only when it
    // does.
    const QString text = dimensionText(*pixelRect(r));
    const QFont font = dimensionFont();
    const qreal textHeight = QFontMetricsF(font).height();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath pill;
    pill.addRoundedRect(*frame, 6, 6);
    painter.fillPath(pill, QColor::fromRgbF(0.1f, 0.1f, 0.1f, 0.85f));
    painter.setFont(font);
    painter.setPen(Qt::white);
    // The label is 16 wider than its rounded-up text, so 15 off the width leaves one point to
    // spare for the text.
    painter.drawText(QRectF(frame->left() + 8, frame->top() + (frame->height() - textHeight) / 2, frame->width() - 15,
                            textHeight),
                     Qt::AlignLeft | Qt::AlignTop, text);
    painter.restore();
}

void ScreenshotOverlayView::drawHintPill(QPainter& painter) {
    const QString text = screenshotText(QStringLiteral("screenshot.hint"));
    const QFont font = overlayFont(13, QFont::Medium);
    const QFontMetricsF metrics(font);
    const qreal textWidth = metrics.horizontalAdvance(text);
    const qreal textHeight = metrics.height();
    const qreal pillWidth = std::ceil(textWidth) + 28;
    const qreal pillHeight = std::ceil(textHeight) + 14;
    const qreal x = (width() - pillWidth) / 2;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath pill;
    // A corner radius of half the height makes the ends full half circles.
    pill.addRoundedRect(QRectF(x, 36, pillWidth, pillHeight), pillHeight / 2, pillHeight / 2);
    painter.fillPath(pill, QColor::fromRgbF(0, 0, 0, 0.72f));
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QRectF(x + 14, 36 + (pillHeight - textHeight) / 2, std::ceil(textWidth) + 1, textHeight),
                     Qt::AlignLeft | Qt::AlignTop, text);
    painter.restore();
}

void ScreenshotOverlayView::showMagnifier(QPointF p) { magnifier_->update(image_, p, bounds()); }

void ScreenshotOverlayView::hideMagnifier() { magnifier_->hide(); }

// Expects p in view coordinates. The cursor is set even with a selection made, but the window
// highlight and loupe belong to the stage before it.
void ScreenshotOverlayView::updateHover(QPointF p) {
    updateCursor(p);
    if (hasEstablishedSelection())
        return;
    // The whole view is the fallback where no window lies under the pointer.
    hoveredWindowRect_ = bounds();
    for (const QRectF& r : windowRects_) {
        // The first match wins, so where windows overlap the one earlier in the list is taken.
        if (rectContains(r, p)) {
            hoveredWindowRect_ = r;
            break;
        }
    }
    showMagnifier(p);
    update();
}

void ScreenshotOverlayView::updateCursorForHandle(HandlePosition handle) {
    switch (handle) {
    // Opposite corners resize along the same diagonal and share a cursor.
    case HandlePosition::topLeft:
    case HandlePosition::bottomRight: setCursor(Qt::SizeFDiagCursor); break;
    case HandlePosition::topRight:
    case HandlePosition::bottomLeft: setCursor(Qt::SizeBDiagCursor); break;
    case HandlePosition::top:
    case HandlePosition::bottom: setCursor(Qt::SizeVerCursor); break;
    case HandlePosition::left:
    case HandlePosition::right: setCursor(Qt::SizeHorCursor); break;
    }
}

std::optional<int> ScreenshotOverlayView::annotationAt(QPointF p) const {
    const QList<AnnotationItem>& items = history_.items();
    // Searched from the end, because later items are painted on top and the topmost one should be
    // found.
    for (int i = int(items.size()) - 1; i >= 0; --i) {
        // Mosaics are passed over, so an item beneath one can still be hit and the pointer over a
        // bare mosaic keeps the tool's cursor.
        if (editingTextAnnotationIndex_ == i || items[i].kind() == AnnotationTool::mosaic)
            continue;
        if (items[i].hitTest(p))
            return i;
    }
    return std::nullopt;
}

// The first matching case decides: toolbar, no selection yet, handles of the selected annotation,
// handles of the selection, its inside, then everywhere else. Small targets come before the areas
// they lie on, or they would never show their own cursor.
void ScreenshotOverlayView::updateCursor(QPointF p) {
    if (!toolbar_->isHidden() && rectContains(QRectF(toolbar_->geometry()), p)) {
        setCursor(Qt::ArrowCursor);
        return;
    }
    if (!hasEstablishedSelection()) {
        setCursor(Qt::CrossCursor);
        return;
    }
    const QList<AnnotationItem>& items = history_.items();
    if (selectedAnnotationIndex_ && *selectedAnnotationIndex_ >= 0 && *selectedAnnotationIndex_ < items.size()) {
        if (auto handle = hitAnnotationHandle(p, items[*selectedAnnotationIndex_])) {
            if (handle->isArrowEnd())
                setCursor(Qt::CrossCursor);
            else
                updateCursorForHandle(handle->position);
            return;
        }
    }
    // selectionRect_ has a value from here on, since hasEstablishedSelection() returned true
    // above.
    if (auto handle = hitHandle(p, *selectionRect_)) {
        updateCursorForHandle(*handle);
        return;
    }
    if (rectContains(*selectionRect_, p)) {
        // An annotation under the pointer shows the open hand even while a drawing tool is chosen.
        if (annotationAt(p)) {
            setCursor(Qt::OpenHandCursor);
            return;
        }
        const std::optional<AnnotationTool> tool = toolbar_->selectedTool();
        // With no tool chosen, the inside of the selection shows the open hand too.
        if (!tool)
            setCursor(Qt::OpenHandCursor);
        else if (*tool == AnnotationTool::text)
            setCursor(Qt::IBeamCursor);
        else
            setCursor(Qt::CrossCursor);
        return;
    }
    setCursor(Qt::CrossCursor);
}

}  // namespace pelvane::host::screenshot

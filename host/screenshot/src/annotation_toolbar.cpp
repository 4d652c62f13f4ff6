/*
 * Builds the annotation toolbar: a main bar of tool and action buttons, and a style bar with a
 * size slider, a size label and colour swatches. Clicks and drags change either the inspected
 * annotation's style or, with none inspected, the stored style of the selected tool, and then tell
 * the owner through callbacks. An inspected annotation takes precedence over the selected tool in
 * the style controls. State changes refresh the controls and lay the bars out again, and position
 * decides whether the style bar sits above or below the main one.
 */
#include <pelvane/host/screenshot/annotation_toolbar.hpp>
#include <pelvane/host/screenshot/screenshot_strings.hpp>

#include <QLabel>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace pelvane::host::screenshot {

namespace {

// A bar's rounded, translucent body.
class BarView : public QWidget {
public:
    BarView(qreal radius, QWidget* parent) : QWidget(parent), radius_(radius) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(QColor::fromRgbF(1, 1, 1, 0.16f), 1));
        painter.setBrush(QColor::fromRgbF(0.12f, 0.12f, 0.12f, 0.94f));
        // Half a pixel of inset centres the 1-pixel outline on whole pixels, so it stays sharp and
        // inside the widget.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius_, radius_);
    }

private:
    qreal radius_;
};

class DividerView : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), QColor::fromRgbF(1, 1, 1, 0.16f)); }
};

struct ToolButtonDefinition {
    AnnotationTool tool;
    ToolbarIconContent content;
    const char* tooltipKey;
};

int roundHalfAway(qreal v) { return static_cast<int>(std::round(v)); }

}  // namespace

AnnotationToolbarView::AnnotationToolbarView(AnnotationToolSettingsStore& styleStore, QWidget* parent)
    : QWidget(parent), store_(styleStore) {
    // The children must exist first, because the refresh writes to the slider, the label and the
    // buttons.
    setupViews();
    refreshSelectionStates();
}

void AnnotationToolbarView::setupViews() {
    mainBar_ = new BarView(10, this);
    styleBar_ = new BarView(9, this);

    const ToolButtonDefinition tools[] = {
        {AnnotationTool::rectangle, ToolbarIconContent::symbol(QStringLiteral("rectangle")), "screenshot.tool.rectangle"},
        {AnnotationTool::ellipse, ToolbarIconContent::symbol(QStringLiteral("circle")), "screenshot.tool.ellipse"},
        {AnnotationTool::arrow, ToolbarIconContent::symbol(QStringLiteral("arrow.up.right")), "screenshot.tool.arrow"},
        {AnnotationTool::brush, ToolbarIconContent::symbol(QStringLiteral("pencil.tip")), "screenshot.tool.brush"},
        {AnnotationTool::mosaic, ToolbarIconContent::symbol(QStringLiteral("checkerboard.rectangle")), "screenshot.tool.mosaic"},
        {AnnotationTool::text, ToolbarIconContent::text(QStringLiteral("A")), "screenshot.tool.text"},
    };
    // Callbacks hold a guarded pointer, which turns null when the toolbar is destroyed, so a late
    // call does nothing.
    QPointer<AnnotationToolbarView> self(this);
    for (const ToolButtonDefinition& definition : tools) {
        auto* button = new ToolbarIconButton(definition.content, screenshotText(QString::fromLatin1(definition.tooltipKey)),
                                             ToolbarButtonTone::standard, mainBar_);
        const AnnotationTool tool = definition.tool;
        button->onClick = [self, tool] {
            if (self)
                self->toolClicked(tool);
        };
        attachHoverTooltip(button);
        toolButtons_.emplace_back(tool, button);
    }
    // Order matters: the layout code finds these two as dividers_[0] and dividers_[1], and the
    // style bar's divider, added later, as dividers_[2].
    for (int i = 0; i < 2; ++i)
        dividers_.push_back(new DividerView(mainBar_));

    // Takes a pointer to the callback member rather than its value, so the click reads whatever is
    // assigned at that time, and an owner can set onUndo or onSaveAs after construction.
    auto action = [&](const char* symbol, const char* key, ToolbarButtonTone tone,
                      std::function<void()> AnnotationToolbarView::*callback) {
        auto* button = new ToolbarIconButton(ToolbarIconContent::symbol(QString::fromLatin1(symbol)),
                                             screenshotText(QString::fromLatin1(key)), tone, mainBar_);
        button->onClick = [self, callback] {
            if (self && (self->*callback))
                (self->*callback)();
        };
        attachHoverTooltip(button);
        return button;
    };
    undoButton_ = action("arrow.uturn.backward", "screenshot.tool.undo", ToolbarButtonTone::standard, &AnnotationToolbarView::onUndo);
    undoButton_->setButtonEnabled(false);
    saveButton_ = action("square.and.arrow.down", "screenshot.tool.save", ToolbarButtonTone::standard, &AnnotationToolbarView::onSaveAs);
    cancelButton_ = action("xmark", "screenshot.cancel", ToolbarButtonTone::dangerRed, &AnnotationToolbarView::onCancel);
    confirmButton_ = action("checkmark", "screenshot.confirm", ToolbarButtonTone::confirmGreen, &AnnotationToolbarView::onConfirm);

    slider_ = new StyleSliderView(styleBar_);
    slider_->onValueChanged = [self](int value) {
        if (self)
            self->sliderChanged(value);
    };
    slider_->onInteractionEnded = [self] {
        if (self && self->onStyleInteractionEnded)
            self->onStyleInteractionEnded();
    };

    sizeLabel_ = new QLabel(styleBar_);
    sizeLabel_->setFont(overlayFont(11.5, QFont::Medium));
    sizeLabel_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    sizeLabel_->setWordWrap(false);
    QPalette palette = sizeLabel_->palette();
    palette.setColor(QPalette::WindowText, QColor::fromRgbF(0.88f, 0.88f, 0.88f, 1));
    sizeLabel_->setPalette(palette);

    dividers_.push_back(new DividerView(styleBar_));

    const QList<QColor>& colors = AnnotationColor::palette();
    for (int i = 0; i < colors.size(); ++i) {
        auto* swatch = new ColorSwatchButton(colors[i], styleBar_);
        swatch->onClick = [self, i] {
            if (self)
                self->swatchClicked(i);
        };
        colorButtons_.emplace_back(i, swatch);
    }
}

ToolbarIconButton* AnnotationToolbarView::toolButton(AnnotationTool tool) const {
    for (const auto& [t, button] : toolButtons_)
        if (t == tool)
            return button;
    return nullptr;
}

// Does not call onToolChanged; a user's click does that in toolClicked, so the owner can set the
// tool without being called back.
void AnnotationToolbarView::setSelectedTool(std::optional<AnnotationTool> tool) {
    selectedTool_ = tool;
    refreshSelectionStates();
    relayout();
}

void AnnotationToolbarView::setInspectedAnnotation(std::optional<InspectedAnnotationStyle> style) {
    inspected_ = style;
    refreshSelectionStates();
    relayout();
}

AnnotationTool AnnotationToolbarView::effectiveTool() const {
    if (inspected_)
        return inspected_->tool;
    return selectedTool_.value_or(AnnotationTool::rectangle);
}

QSizeF AnnotationToolbarView::styleBarSize() const {
    const bool mosaic = (inspected_ ? std::optional(inspected_->tool) : selectedTool_) == AnnotationTool::mosaic;
    if (mosaic)
        return {154, 34};
    const qreal n = colorButtons_.size();
    // Swatches are 20 wide with gaps of 6, starting at x = 157, plus a right margin of 10, hence
    // 167. Eight colours give 160 + 42 + 167 = 369, matching the positions in
    // layoutStyleBarContents.
    return {20 * n + 6 * (n - 1) + 167, 34};
}

void AnnotationToolbarView::resizeEvent(QResizeEvent*) { relayout(); }

void AnnotationToolbarView::relayout() {
    const bool shown = styleBarShown();
    styleBar_->setVisible(shown);
    const QSizeF style = styleBarSize();
    qreal mainY = 0;
    qreal styleY = mainBarHeight + 6;
    // On top, the style bar takes y = 0 and the main bar moves down to 34 + 6 = 40. A hidden style
    // bar leaves the main bar at 0 whatever styleBarOnTop_ holds.
    if (shown && styleBarOnTop_) {
        styleY = 0;
        mainY = style.height() + 6;
    }
    const qreal w = width();
    mainBar_->setGeometry(QRectF(w - mainBarWidth, mainY, mainBarWidth, mainBarHeight).toRect());
    styleBar_->setGeometry(QRectF(w - style.width(), styleY, style.width(), style.height()).toRect());
    layoutMainBarContents();
    layoutStyleBarContents();
}

// Positions chain from the tool count. Six tools start at 8, 40, up to 168 and end at 198; the
// dividers then land at 203 and 276, and the confirm button ends at 344. One more tool pushes
// everything after it right by 32, so mainBarWidth must leave room for it.
void AnnotationToolbarView::layoutMainBarContents() {
    int x = 8;
    int lastRight = 8 - 2;
    for (const auto& [tool, button] : toolButtons_) {
        button->setGeometry(x, 4, 30, 30);
        lastRight = x + 30;
        x += 32;
    }
    const int divider = lastRight + 5;
    dividers_[0]->setGeometry(divider, 9, 1, 20);
    undoButton_->setGeometry(divider + 6, 4, 30, 30);
    saveButton_->setGeometry(divider + 38, 4, 30, 30);
    const int second = divider + 38 + 35;
    dividers_[1]->setGeometry(second, 9, 1, 20);
    cancelButton_->setGeometry(second + 6, 4, 30, 30);
    confirmButton_->setGeometry(second + 38, 4, 30, 30);
}

void AnnotationToolbarView::layoutStyleBarContents() {
    slider_->setGeometry(10, 5, 104, 24);
    sizeLabel_->setGeometry(120, 9, 24, 16);
    const bool colors = effectiveTool() != AnnotationTool::mosaic;
    dividers_[2]->setGeometry(150, 8, 1, 18);
    dividers_[2]->setVisible(colors);
    for (const auto& [index, swatch] : colorButtons_) {
        swatch->setGeometry(157 + 26 * index, 7, 20, 20);
        swatch->setVisible(colors);
    }
}

void AnnotationToolbarView::position(const QRectF& around, const QRectF& in) {
    // The tooltip's anchor was computed from the old place, so it is withdrawn before the move.
    withdrawTooltip();
    const bool shown = styleBarShown();
    const QSizeF style = styleBarSize();
    const qreal w = shown ? std::max(mainBarWidth, style.width()) : mainBarWidth;
    const qreal h = shown ? style.height() + 44 : mainBarHeight;
    qreal y = around.bottom() + 8;
    // The bars go below the area if a margin of 10 remains. With h = 78 and a height of 1000, a
    // bottom of 900 gives y = 908 and fits (996), while 910 does not (1006).
    if (y + h + 10 <= in.height()) {
        styleBarOnTop_ = false;
    } else {
        y = around.top() - 8 - h;
        // No room above either: the bars move over the area, near its bottom, but never above y =
        // 10.
        if (y < 10)
            y = std::max<qreal>(10, std::min(in.height() - h - 10, around.bottom() - h - 8));
        // Away from the lower side the style bar goes on top, which keeps the main bar next to the
        // area's edge.
        styleBarOnTop_ = shown;
    }
    // Right edges line up where possible. The outer max is applied last, so in a narrow container
    // the left margin of 10 wins.
    const qreal x = std::max<qreal>(10, std::min(in.width() - w - 10, around.right() - w));
    setGeometry(roundHalfAway(x), roundHalfAway(y), roundHalfAway(w), roundHalfAway(h));
    // A move without a size change sends no resize event, yet styleBarOnTop_ may have flipped, so
    // the bars are laid out here.
    relayout();
}

void AnnotationToolbarView::refreshSelectionStates() {
    for (const auto& [tool, button] : toolButtons_)
        button->setSelected(selectedTool_ == tool);
    AnnotationTool tool;
    int size;
    std::optional<int> colorIndex;
    if (inspected_) {
        tool = inspected_->tool;
        size = inspected_->size;
        colorIndex = inspected_->colorIndex;
    } else {
        tool = selectedTool_.value_or(AnnotationTool::rectangle);
        const AnnotationToolStyle style = store_.style(tool);
        size = style.size;
        colorIndex = style.colorIndex;
    }
    slider_->setRange(toolMinSize(tool), toolMaxSize(tool));
    slider_->setCurrentValue(clampToolSize(tool, size));
    sizeLabel_->setText(QString::number(size));
    for (const auto& [index, swatch] : colorButtons_)
        swatch->setSelected(colorIndex == index);
}

void AnnotationToolbarView::toolClicked(AnnotationTool tool) {
    selectedTool_ = selectedTool_ == tool ? std::nullopt : std::optional(tool);
    refreshSelectionStates();
    relayout();
    if (onToolChanged)
        onToolChanged(selectedTool_);
}

void AnnotationToolbarView::sliderChanged(int value) {
    if (inspected_) {
        // Edits the toolbar's own copy; onStyleChanged carries no value, so the owner has to fetch
        // the new style itself.
        inspected_->size = clampToolSize(inspected_->tool, value);
        refreshSelectionStates();
        relayout();
    } else if (selectedTool_) {
        store_.setSize(value, *selectedTool_);
        sizeLabel_->setText(QString::number(store_.style(*selectedTool_).size));
    } else {
        return;
    }
    if (onStyleChanged)
        onStyleChanged();
}

void AnnotationToolbarView::swatchClicked(int index) {
    if (inspected_) {
        inspected_->colorIndex = index;
        refreshSelectionStates();
        relayout();
        if (onStyleChanged)
            onStyleChanged();
        // A swatch click is a complete edit, so the interaction ends at once; a slider drag
        // reports its end separately.
        if (onStyleInteractionEnded)
            onStyleInteractionEnded();
    } else if (selectedTool_) {
        store_.setColorIndex(index, *selectedTool_);
        refreshSelectionStates();
        if (onStyleChanged)
            onStyleChanged();
    }
}

void AnnotationToolbarView::attachHoverTooltip(ToolbarIconButton* button) {
    QPointer<AnnotationToolbarView> self(this);
    button->onHoverChanged = [self](bool hovered, ToolbarIconButton* source, const QString& text) {
        if (!self)
            return;
        if (hovered) {
            if (self->isHidden() || !self->parentWidget())
                return;
            self->hoveredTooltipButton_ = source;
            const QRectF anchor(source->mapTo(self->parentWidget(), QPoint(0, 0)), QSizeF(source->size()));
            if (self->onTooltipChanged)
                self->onTooltipChanged(text, anchor, self->styleBarOnTop_ && self->styleBarShown());
        } else if (self->hoveredTooltipButton_ == source) {
            // Checking the source matters when the pointer jumps between buttons: if B's enter
            // arrives before A's leave, A must not withdraw B's tooltip.
            self->withdrawTooltip();
        }
    };
}

void AnnotationToolbarView::withdrawTooltip() {
    if (!hoveredTooltipButton_)
        return;
    // Cleared before the callback, so a nested call returns early and the owner hears of each
    // withdrawal once.
    hoveredTooltipButton_ = nullptr;
    if (onTooltipChanged)
        onTooltipChanged(std::nullopt, std::nullopt, false);
}

void AnnotationToolbarView::setVisible(bool visible) {
    QWidget::setVisible(visible);
    // QWidget's show and hide also pass through setVisible, so hiding the toolbar by either route
    // takes its tooltip away.
    if (!visible)
        withdrawTooltip();
}

}  // namespace pelvane::host::screenshot

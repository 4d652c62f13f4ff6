#pragma once
// The overlay's floating toolbar: the main bar (six tools, undo, save, cancel, confirm) and,
// while a tool is chosen or an annotation is selected, the style bar (size slider with its
// figure and, except for the mosaic, the six palette colours). GUI thread only.

#include <pelvane/host/screenshot/annotation_model.hpp>
#include <pelvane/host/screenshot/annotation_style_store.hpp>
#include <pelvane/host/screenshot/toolbar_controls.hpp>

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

class QLabel;

namespace pelvane::host::screenshot {

struct InspectedAnnotationStyle {
    AnnotationTool tool = AnnotationTool::rectangle;
    int size = 0;
    std::optional<int> colorIndex;  // none when the colour is not in the palette
    friend bool operator==(const InspectedAnnotationStyle&, const InspectedAnnotationStyle&) = default;
};

class AnnotationToolbarView : public QWidget {
    Q_OBJECT
public:
    static constexpr qreal mainBarWidth = 352;
    static constexpr qreal mainBarHeight = 38;

    explicit AnnotationToolbarView(AnnotationToolSettingsStore& styleStore = AnnotationToolSettingsStore::shared(),
                                   QWidget* parent = nullptr);

    std::function<void(std::optional<AnnotationTool>)> onToolChanged;
    std::function<void()> onStyleChanged;
    std::function<void()> onStyleInteractionEnded;
    // Text, the button's rectangle in the parent's coordinates, and whether the tip goes below
    // the button; or none, none, false to hide it.
    std::function<void(std::optional<QString>, std::optional<QRectF>, bool)> onTooltipChanged;
    std::function<void()> onUndo;
    std::function<void()> onSaveAs;
    std::function<void()> onCancel;
    std::function<void()> onConfirm;

    std::optional<AnnotationTool> selectedTool() const { return selectedTool_; }
    void setSelectedTool(std::optional<AnnotationTool> tool);
    const std::optional<InspectedAnnotationStyle>& inspectedAnnotation() const { return inspected_; }
    void setInspectedAnnotation(std::optional<InspectedAnnotationStyle> style);

    AnnotationToolSettingsStore& styleStore() const { return store_; }

    void refreshSelectionStates();
    // Places the toolbar beside `around` (the selection) within `in` (the overlay's bounds).
    void position(const QRectF& around, const QRectF& in);
    // Lays out bars and controls for the current state.
    void relayout();

    bool styleBarShown() const { return selectedTool_ || inspected_; }
    QSizeF styleBarSize() const;
    bool styleBarOnTop() const { return styleBarOnTop_; }

    // Hiding also withdraws a showing tooltip.
    void setVisible(bool visible) override;

    // Controls, for the owner and tests.
    const std::vector<std::pair<AnnotationTool, ToolbarIconButton*>>& toolButtons() const { return toolButtons_; }
    ToolbarIconButton* toolButton(AnnotationTool tool) const;
    ToolbarIconButton* undoButton() const { return undoButton_; }
    ToolbarIconButton* saveButton() const { return saveButton_; }
    ToolbarIconButton* cancelButton() const { return cancelButton_; }
    ToolbarIconButton* confirmButton() const { return confirmButton_; }
    const std::vector<QWidget*>& dividerViews() const { return dividers_; }
    StyleSliderView* styleSlider() const { return slider_; }
    QLabel* sizeLabel() const { return sizeLabel_; }
    const std::vector<std::pair<int, ColorSwatchButton*>>& colorButtons() const { return colorButtons_; }
    QWidget* mainBarContainer() const { return mainBar_; }
    QWidget* styleBarContainer() const { return styleBar_; }
    ToolbarIconButton* hoveredTooltipButton() const { return hoveredTooltipButton_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void setupViews();
    void layoutMainBarContents();
    void layoutStyleBarContents();
    void attachHoverTooltip(ToolbarIconButton* button);
    void withdrawTooltip();
    void toolClicked(AnnotationTool tool);
    void sliderChanged(int value);
    void swatchClicked(int index);
    AnnotationTool effectiveTool() const;

    AnnotationToolSettingsStore& store_;
    std::optional<AnnotationTool> selectedTool_;
    std::optional<InspectedAnnotationStyle> inspected_;
    QWidget* mainBar_ = nullptr;
    QWidget* styleBar_ = nullptr;
    std::vector<std::pair<AnnotationTool, ToolbarIconButton*>> toolButtons_;
    ToolbarIconButton* undoButton_ = nullptr;
    ToolbarIconButton* saveButton_ = nullptr;
    ToolbarIconButton* cancelButton_ = nullptr;
    ToolbarIconButton* confirmButton_ = nullptr;
    std::vector<QWidget*> dividers_;
    StyleSliderView* slider_ = nullptr;
    QLabel* sizeLabel_ = nullptr;
    std::vector<std::pair<int, ColorSwatchButton*>> colorButtons_;
    bool styleBarOnTop_ = false;
    QPointer<ToolbarIconButton> hoveredTooltipButton_;
};

}  // namespace pelvane::host::screenshot

#pragma once
// The small controls the annotation toolbar is built from: the icon button, the size slider,
// the colour swatch and the tooltip bubble. They paint themselves, keep their own small state
// and report the user's actions through optional callbacks. GUI thread only.

#include <QColor>
#include <QString>
#include <QWidget>

#include <functional>

class QLabel;

namespace pelvane::host::screenshot {

enum class ToolbarButtonTone { standard, dangerRed, confirmGreen };

// A symbol name (drawn by paintToolbarSymbol) or a short text shown instead.
struct ToolbarIconContent {
    enum class Kind { symbol, text };
    Kind kind = Kind::symbol;
    QString value;
    static ToolbarIconContent symbol(QString name) { return {Kind::symbol, std::move(name)}; }
    static ToolbarIconContent text(QString text) { return {Kind::text, std::move(text)}; }
};

// Our own vector drawings of the toolbar's symbols, tinted with one colour; false for an
// unknown name (nothing is drawn).
bool paintToolbarSymbol(QPainter& painter, const QString& name, const QRectF& rect, const QColor& color);

class ToolbarIconButton : public QWidget {
    Q_OBJECT
public:
    ToolbarIconButton(ToolbarIconContent content, QString tooltip, ToolbarButtonTone tone, QWidget* parent = nullptr);

    std::function<void()> onClick;
    std::function<void(bool hovered, ToolbarIconButton* button, const QString& tooltip)> onHoverChanged;

    bool isSelected() const { return selected_; }
    void setSelected(bool selected);
    // The button's own enabled state: a disabled button still reports hovering (for its tooltip).
    bool isButtonEnabled() const { return enabled_; }
    void setButtonEnabled(bool enabled);
    bool isHovered() const { return hovered_; }
    const QString& tooltipText() const { return tooltip_; }
    ToolbarButtonTone tone() const { return tone_; }
    const ToolbarIconContent& content() const { return content_; }

    void updateAppearance();
    // What the last appearance chose.
    QColor backgroundColor() const { return background_; }
    QColor contentColor() const { return foreground_; }
    qreal buttonOpacity() const { return opacity_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void setHovered(bool hovered);

    ToolbarIconContent content_;
    QString tooltip_;
    ToolbarButtonTone tone_;
    bool selected_ = false;
    bool enabled_ = true;
    bool hovered_ = false;
    QColor background_;
    QColor foreground_;
    qreal opacity_ = 1;
};

class StyleSliderView : public QWidget {
    Q_OBJECT
public:
    explicit StyleSliderView(QWidget* parent = nullptr);

    std::function<void(int)> onValueChanged;
    std::function<void()> onInteractionEnded;

    int minValue() const { return min_; }
    int maxValue() const { return max_; }
    int currentValue() const { return current_; }
    // The owner keeps min <= current <= max; assignments report nothing.
    void setRange(int minValue, int maxValue);
    void setCurrentValue(int value);

    // The value a press at x (view points) selects.
    int valueAt(qreal x) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void updateValue(qreal x);

    int min_ = 1;
    int max_ = 20;
    int current_ = 4;
};

class ColorSwatchButton : public QWidget {
    Q_OBJECT
public:
    explicit ColorSwatchButton(QColor color, QWidget* parent = nullptr);

    std::function<void()> onClick;

    const QColor& swatchColor() const { return color_; }
    bool isSelected() const { return selected_; }
    void setSelected(bool selected);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    QColor color_;
    bool selected_ = false;
};

// Passes every mouse event through to the view beneath it.
class ToolbarTooltipView : public QWidget {
    Q_OBJECT
public:
    explicit ToolbarTooltipView(QWidget* parent = nullptr);
    QLabel* label() const { return label_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* label_;
};

// Fonts by pixel size (the overlay's points) and weight.
QFont overlayFont(qreal size, QFont::Weight weight, bool monospaced = false);

}  // namespace pelvane::host::screenshot

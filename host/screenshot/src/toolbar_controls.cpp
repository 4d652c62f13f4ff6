/*
 * Draws and drives small toolbar widgets: icon buttons, a value slider, colour swatches and a
 * tooltip bubble. Setters and mouse events change a widget's fields and call update(), and
 * paintEvent later draws from those fields. User input leaves through callbacks such as onClick,
 * onValueChanged and onHoverChanged, which may be unset. Icon buttons work out their colours on a
 * state change, in updateAppearance, and not while painting.
 */
#include <pelvane/host/screenshot/colors.hpp>
#include <pelvane/host/screenshot/toolbar_controls.hpp>

#include <QFontDatabase>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace pelvane::host::screenshot {

QFont overlayFont(qreal size, QFont::Weight weight, bool monospaced) {
    QFont font = QFontDatabase::systemFont(monospaced ? QFontDatabase::FixedFont : QFontDatabase::GeneralFont);
    // setPixelSize needs a size above zero, hence the floor of 1. Halves round away from zero, so
    // 11.5 gives 12 pixels.
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(size))));
    font.setWeight(weight);
    return font;
}

namespace {

QColor grey(qreal level, qreal alpha = 1) { return QColor::fromRgbF(float(level), float(level), float(level), float(alpha)); }

QColor withAlpha(QColor color, qreal alpha) {
    color.setAlphaF(float(alpha));
    return color;
}

// Moves each colour channel the given fraction of its way to 1 and keeps alpha: 0.5 with fraction
// 0.14 gives 0.5 + 0.5 * 0.14 = 0.57.
QColor blendTowardWhite(const QColor& color, qreal fraction) {
    const QColor c = color.toRgb();
    auto mix = [fraction](float v) { return float(v + (1 - v) * fraction); };
    return QColor::fromRgbF(mix(c.redF()), mix(c.greenF()), mix(c.blueF()), c.alphaF());
}

}  // namespace

ToolbarIconButton::ToolbarIconButton(ToolbarIconContent content, QString tooltip, ToolbarButtonTone tone, QWidget* parent)
    : QWidget(parent), content_(std::move(content)), tooltip_(std::move(tooltip)), tone_(tone) {
    setCursor(Qt::ArrowCursor);
    // The tooltip argument has been moved from by now, so the member is read instead.
    setAccessibleName(tooltip_);
    updateAppearance();
}

void ToolbarIconButton::setSelected(bool selected) {
    selected_ = selected;
    updateAppearance();
}

// Sets the button's own flag, not QWidget's enabled state, so a press still reaches
// mousePressEvent, which swallows it without calling onClick.
void ToolbarIconButton::setButtonEnabled(bool enabled) {
    enabled_ = enabled;
    updateAppearance();
}

void ToolbarIconButton::setHovered(bool hovered) {
    hovered_ = hovered;
    updateAppearance();
}

// Derives background_, foreground_ and opacity_ from the tone and the state flags. A setter that
// changes a flag has to call this, or the next paint uses stale colours.
void ToolbarIconButton::updateAppearance() {
    switch (tone_) {
    case ToolbarButtonTone::standard:
        // Selection wins over hover, and a selected button stays blue when disabled, dimmed by
        // opacity_.
        if (selected_) {
            background_ = brandBlue();
            foreground_ = Qt::white;
        } else if (hovered_ && enabled_) {
            background_ = QColor::fromRgbF(1, 1, 1, 0.14f);
            foreground_ = Qt::white;
        } else {
            background_ = Qt::transparent;
            foreground_ = enabled_ ? grey(0.92) : grey(0.55);
        }
        break;
    // The red and green tones look at hover alone and ignore selected_; the disabled state shows
    // in them through opacity_.
    case ToolbarButtonTone::dangerRed:
        background_ = hovered_ ? dangerRed() : withAlpha(dangerRed(), 0.2);
        foreground_ = hovered_ ? QColor(Qt::white) : dangerRed();
        break;
    case ToolbarButtonTone::confirmGreen:
        background_ = hovered_ ? blendTowardWhite(confirmGreen(), 0.14) : confirmGreen();
        foreground_ = Qt::white;
        break;
    }
    opacity_ = enabled_ ? 1.0 : 0.45;
    update();
}

void ToolbarIconButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(opacity_);
    QPainterPath background;
    background.addRoundedRect(QRectF(rect()), 7, 7);
    painter.fillPath(background, background_);
    if (content_.kind == ToolbarIconContent::Kind::symbol) {
        paintToolbarSymbol(painter, content_.value, QRectF(rect()).adjusted(5, 5, -5, -5), foreground_);
    } else {
        const QFont font = overlayFont(15, QFont::Bold);
        painter.setFont(font);
        painter.setPen(foreground_);
        const qreal lineHeight = QFontMetricsF(font).height();
        // Rounds the top of the line to a whole unit: height 28 and line height 17 give 5.5, so
        // the text starts at 6.
        const QRectF line(0, std::round((height() - lineHeight) / 2), width(), lineHeight);
        painter.drawText(line, Qt::AlignHCenter | Qt::AlignTop, content_.value);
    }
}

void ToolbarIconButton::enterEvent(QEnterEvent*) {
    setHovered(true);
    if (onHoverChanged)
        onHoverChanged(true, this, tooltip_);
}

void ToolbarIconButton::leaveEvent(QEvent*) {
    setHovered(false);
    if (onHoverChanged)
        onHoverChanged(false, this, tooltip_);
}

void ToolbarIconButton::mousePressEvent(QMouseEvent* event) {
    // Accepted before the tests, so a press on a disabled button does not travel on to the parent
    // widget. The click fires on press, not on release.
    event->accept();
    if (enabled_ && event->button() == Qt::LeftButton && onClick)
        onClick();
}

StyleSliderView::StyleSliderView(QWidget* parent) : QWidget(parent) { setCursor(Qt::ArrowCursor); }

void StyleSliderView::setRange(int minValue, int maxValue) {
    min_ = minValue;
    max_ = maxValue;
    update();
}

void StyleSliderView::setCurrentValue(int value) {
    current_ = value;
    update();
}

// Maps a widget x to a value, leaving 7 pixels free at both ends of the track. At width 114 and
// range 1 to 21, x = 57 gives t = 50 / 100 = 0.5 and the value 1 + 10 = 11. An x beyond the track
// sticks to the nearer end.
int StyleSliderView::valueAt(qreal x) const {
    const qreal w = width();
    qreal t = (x - 7) / std::max<qreal>(w - 14, 1);
    t = std::clamp<qreal>(t, 0, 1);
    const int v = min_ + static_cast<int>(std::round((max_ - min_) * t));
    // std::clamp requires its upper bound not to be below the lower one; with max_ under min_ the
    // result is min_.
    return std::clamp(v, min_, std::max(min_, max_));
}

// Reports a value only when it differs from the current one, so dragging within one step stays
// silent. setCurrentValue does not call onValueChanged, so a listener may use it without causing a
// loop.
void StyleSliderView::updateValue(qreal x) {
    const int v = valueAt(x);
    if (v == current_)
        return;
    current_ = v;
    update();
    if (onValueChanged)
        onValueChanged(v);
}

void StyleSliderView::mousePressEvent(QMouseEvent* event) {
    event->accept();
    if (event->button() == Qt::LeftButton)
        updateValue(event->position().x());
}

void StyleSliderView::mouseMoveEvent(QMouseEvent* event) {
    event->accept();
    // A move event has no button() of its own, so the held buttons are tested.
    if (event->buttons() & Qt::LeftButton)
        updateValue(event->position().x());
}

void StyleSliderView::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
    if (event->button() != Qt::LeftButton)
        return;
    // The last position is applied first, so onValueChanged has run before onInteractionEnded. The
    // end is reported even if the value did not change.
    updateValue(event->position().x());
    if (onInteractionEnded)
        onInteractionEnded();
}

void StyleSliderView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal trackWidth = std::max<qreal>(width() - 14, 1);
    const qreal trackY = (height() - 4) / 2.0;
    QPainterPath track;
    track.addRoundedRect(QRectF(7, trackY, trackWidth, 4), 2, 2);
    painter.fillPath(track, QColor::fromRgbF(1, 1, 1, 0.22f));
    // The divisor is at least 1, so an empty range does not divide by zero. At width 114, range 1
    // to 21 and value 6, filled is 100 * 5 / 20 = 25 and the knob's centre lies at 32.
    const qreal filled = std::max<qreal>(0, trackWidth * (current_ - min_) / std::max(max_ - min_, 1));
    QPainterPath fill;
    fill.addRoundedRect(QRectF(7, trackY, filled, 4), 2, 2);
    painter.fillPath(fill, brandBlue());
    const QRectF knob(7 + filled - 6, height() / 2.0 - 6, 12, 12);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    painter.drawEllipse(knob);
    painter.setPen(QPen(brandBlue(), 1.5));
    painter.setBrush(Qt::NoBrush);
    // Insetting by half of the 1.5 pen keeps the ring inside the white disc.
    painter.drawEllipse(knob.adjusted(0.75, 0.75, -0.75, -0.75));
}

ColorSwatchButton::ColorSwatchButton(QColor color, QWidget* parent) : QWidget(parent), color_(std::move(color)) {
    setCursor(Qt::ArrowCursor);
}

void ColorSwatchButton::setSelected(bool selected) {
    selected_ = selected;
    update();
}

void ColorSwatchButton::mousePressEvent(QMouseEvent* event) {
    event->accept();
    if (event->button() == Qt::LeftButton && onClick)
        onClick();
}

void ColorSwatchButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds(rect());
    const QRectF disc = bounds.adjusted(3, 3, -3, -3);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color_);
    painter.drawEllipse(disc);
    painter.setPen(QPen(QColor::fromRgbF(1, 1, 1, 0.35f), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(disc);
    if (selected_) {
        painter.setPen(QPen(Qt::white, 2));
        // The 2-wide ring covers 0.2 to 2.2 from the edge and so stays clear of the disc's
        // outline, which starts at 2.5. The brush is still off; otherwise this ellipse would cover
        // the colour.
        painter.drawEllipse(bounds.adjusted(1.2, 1.2, -1.2, -1.2));
    }
}

ToolbarTooltipView::ToolbarTooltipView(QWidget* parent) : QWidget(parent), label_(new QLabel(this)) {
    // Mouse events pass through to the widgets below, so the bubble does not take the pointer from
    // a button under it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    label_->setFont(overlayFont(11.5, QFont::Medium));
    label_->setAlignment(Qt::AlignCenter);
    label_->setWordWrap(false);
    QPalette palette = label_->palette();
    palette.setColor(QPalette::WindowText, Qt::white);
    label_->setPalette(palette);
}

void ToolbarTooltipView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(QPen(QColor::fromRgbF(1, 1, 1, 0.18f), 1));
    painter.setBrush(grey(0.08, 0.94));
    painter.drawRoundedRect(frame, 6, 6);
}

}  // namespace pelvane::host::screenshot

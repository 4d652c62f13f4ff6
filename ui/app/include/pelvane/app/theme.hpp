#pragma once
// The palette and constants every screen shares: ten palette colours in light and dark, the
// brand colour and the scheme colours derived from it, corner radii and the 200 ms switch.
// Follows the system appearance (SystemAppearance) and animates between the palettes.

#include <QColor>
#include <QObject>
#include <QVariantAnimation>

#include <array>

namespace pelvane::app {

struct AppColors {
    QColor textPrimary, textSecondary, textMuted, background, surface, surfaceMuted, border, success, warning, shadow;

    static const AppColors& light();
    static const AppColors& dark();
    // This palette towards `other` at fraction t, channel by channel; none gives this one.
    AppColors lerp(const AppColors* other, double t) const;
};

// The colour-scheme roles Qt 6.4's Material style does not derive from a seed, fixed once for
// the brand colour and each brightness.
struct SchemeColors {
    QColor error, onError, errorContainer, surfaceContainerHighest, outline;
    static const SchemeColors& light();
    static const SchemeColors& dark();
};

class Theme : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool dark READ dark NOTIFY darkChanged)
    Q_PROPERTY(QColor textPrimary READ textPrimary NOTIFY paletteChanged)
    Q_PROPERTY(QColor textSecondary READ textSecondary NOTIFY paletteChanged)
    Q_PROPERTY(QColor textMuted READ textMuted NOTIFY paletteChanged)
    Q_PROPERTY(QColor background READ background NOTIFY paletteChanged)
    Q_PROPERTY(QColor surface READ surface NOTIFY paletteChanged)
    Q_PROPERTY(QColor surfaceMuted READ surfaceMuted NOTIFY paletteChanged)
    Q_PROPERTY(QColor border READ border NOTIFY paletteChanged)
    Q_PROPERTY(QColor success READ success NOTIFY paletteChanged)
    Q_PROPERTY(QColor warning READ warning NOTIFY paletteChanged)
    Q_PROPERTY(QColor shadow READ shadow NOTIFY paletteChanged)
    Q_PROPERTY(QColor error READ error NOTIFY paletteChanged)
    Q_PROPERTY(QColor onError READ onError NOTIFY paletteChanged)
    Q_PROPERTY(QColor errorContainer READ errorContainer NOTIFY paletteChanged)
    Q_PROPERTY(QColor surfaceContainerHighest READ surfaceContainerHighest NOTIFY paletteChanged)
    Q_PROPERTY(QColor brand READ brand CONSTANT)
    Q_PROPERTY(QColor brandText READ brandText NOTIFY darkChanged)
    Q_PROPERTY(QColor brandFill READ brandFill NOTIFY darkChanged)
    Q_PROPERTY(QColor onPrimary READ onPrimary CONSTANT)
    Q_PROPERTY(int cardRadius READ cardRadius CONSTANT)
    Q_PROPERTY(int dialogRadius READ dialogRadius CONSTANT)
    Q_PROPERTY(int inputRadius READ inputRadius CONSTANT)
    Q_PROPERTY(int animationMs READ animationMs CONSTANT)
    Q_PROPERTY(QString tabularFamily READ tabularFamily CONSTANT)

public:
    explicit Theme(QObject* parent = nullptr);

    bool dark() const { return dark_; }
    // Switches the brightness; the palette moves there over 200 ms (at once when `animate`
    // is false).
    void setDark(bool dark, bool animate = true);

    const AppColors& colors() const { return current_; }
    QColor textPrimary() const { return current_.textPrimary; }
    QColor textSecondary() const { return current_.textSecondary; }
    QColor textMuted() const { return current_.textMuted; }
    QColor background() const { return current_.background; }
    QColor surface() const { return current_.surface; }
    QColor surfaceMuted() const { return current_.surfaceMuted; }
    QColor border() const { return current_.border; }
    QColor success() const { return current_.success; }
    QColor warning() const { return current_.warning; }
    QColor shadow() const { return current_.shadow; }
    QColor error() const { return scheme().error; }
    QColor onError() const { return scheme().onError; }
    QColor errorContainer() const { return scheme().errorContainer; }
    QColor surfaceContainerHighest() const { return scheme().surfaceContainerHighest; }
    static QColor brand() { return QColor(0x3B, 0x7C, 0xF6); }
    // The brand colour for text and links on the surfaces, and as the fill behind white labels
    // (filled buttons); both the brand itself in light.
    QColor brandText() const;
    QColor brandFill() const;
    static QColor onPrimary() { return QColor(0xFF, 0xFF, 0xFF); }
    static int cardRadius() { return 20; }
    static int dialogRadius() { return 24; }
    static int inputRadius() { return 14; }
    static int animationMs() { return 200; }
    // A family whose digits are all one width, for sizes, rates and codes.
    static QString tabularFamily();

    // Colours of a transfer status (engine client order).
    Q_INVOKABLE QColor statusColor(int status) const;
    Q_INVOKABLE QColor detailsAccentColor(int status) const;
    // `color` at `opacity` (0..1), for tints and shadows.
    Q_INVOKABLE QColor alpha(const QColor& color, double opacity) const;

signals:
    void darkChanged();
    void paletteChanged();

private:
    const SchemeColors& scheme() const { return dark_ ? SchemeColors::dark() : SchemeColors::light(); }

    bool dark_ = false;
    AppColors from_;
    AppColors current_;
    QVariantAnimation animation_;
};

}  // namespace pelvane::app

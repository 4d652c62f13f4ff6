/*
 * Holds the light and dark palettes and fades between them. Theme keeps the palette on display in
 * current_ and the one a fade began with in from_; a running animation blends from_ towards the
 * palette that dark_ selects and emits paletteChanged at each step. Task statuses become colours
 * by way of a role, which is then looked up in the theme, so they follow the same switch.
 */
#include <pelvane/app/presentation.hpp>
#include <pelvane/app/theme.hpp>

#include <QFontDatabase>

#include <cmath>

namespace pelvane::app {
namespace {

QColor rgb(unsigned v) { return QColor((v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF); }

// Each channel, alpha included, is blended on its own and rounded to the nearest step: from 246 to
// 18 at t = 0.5 gives 246 - 114 = 132.
QColor lerp_color(const QColor& a, const QColor& b, double t) {
    const auto channel = [t](int x, int y) { return static_cast<int>(std::lround(x + (y - x) * t)); };
    return QColor(channel(a.red(), b.red()), channel(a.green(), b.green()), channel(a.blue(), b.blue()),
                  channel(a.alpha(), b.alpha()));
}

QColor role_color(const Theme& theme, ColorRole role) {
    switch (role) {
    case ColorRole::brand: return Theme::brand();
    case ColorRole::success: return theme.success();
    case ColorRole::error: return theme.error();
    case ColorRole::warning: return theme.warning();
    case ColorRole::textMuted: return theme.textMuted();
    case ColorRole::textSecondary: return theme.textSecondary();
    }
    // Reached only by a value outside the listed roles. The switch has no default, so compilers
    // can warn when a new role is not handled.
    return Theme::brand();
}

}  // namespace

const AppColors& AppColors::light() {
    // The values go in by position, in the same order in which lerp() rebuilds the struct; a field
    // added or moved must change here, in dark() and in lerp() together.
    static const AppColors c{rgb(0x0B1026), rgb(0x687493), rgb(0x8A93A6), rgb(0xF6F7F9), rgb(0xFFFFFF),
                             rgb(0xF1F3F7), rgb(0xDCE2EE), rgb(0x08A458), rgb(0xB17814), rgb(0x0E2B6D)};
    return c;
}

const AppColors& AppColors::dark() {
    // Muted text is lighter than #7C8496 so that it keeps 4.5:1 on the surface and on the
    // filled inputs of dialogs.
    static const AppColors c{rgb(0xF1F3F7), rgb(0xA3ABBD), rgb(0x9099AB), rgb(0x121419), rgb(0x1E2129),
                             rgb(0x282C36), rgb(0x363B47), rgb(0x2FC77A), rgb(0xE0A440), rgb(0x000000)};
    return c;
}

AppColors AppColors::lerp(const AppColors* other, double t) const {
    // With nothing to blend towards, the palette comes back unchanged whatever t is.
    if (!other) return *this;
    return AppColors{lerp_color(textPrimary, other->textPrimary, t), lerp_color(textSecondary, other->textSecondary, t),
                     lerp_color(textMuted, other->textMuted, t),     lerp_color(background, other->background, t),
                     lerp_color(surface, other->surface, t),         lerp_color(surfaceMuted, other->surfaceMuted, t),
                     lerp_color(border, other->border, t),           lerp_color(success, other->success, t),
                     lerp_color(warning, other->warning, t),         lerp_color(shadow, other->shadow, t)};
}

// Material 3 tones of the brand's scheme: the error palette (hue 25) at tones 40/100/90 in
// light and 80/20/30 in dark; the neutral palette of #3B7CF6 at tone 90 and 22.
const SchemeColors& SchemeColors::light() {
    static const SchemeColors c{rgb(0xBA1A1A), rgb(0xFFFFFF), rgb(0xFFDAD6), rgb(0xE1E2EC), rgb(0x737780)};
    return c;
}

const SchemeColors& SchemeColors::dark() {
    static const SchemeColors c{rgb(0xFFB4AB), rgb(0x690005), rgb(0x93000A), rgb(0x33353C), rgb(0x8D9199)};
    return c;
}

Theme::Theme(QObject* parent) : QObject(parent), from_(AppColors::light()), current_(AppColors::light()) {
    animation_.setDuration(animationMs());
    animation_.setStartValue(0.0);
    animation_.setEndValue(1.0);
    connect(&animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        // The target is looked up at each step and not stored, so dark_ must already hold the new
        // value when the animation starts.
        const AppColors& target = dark_ ? AppColors::dark() : AppColors::light();
        current_ = from_.lerp(&target, value.toDouble());
        emit paletteChanged();
    });
}

void Theme::setDark(bool dark, bool animate) {
    if (dark == dark_) return;
    animation_.stop();
    // A fade starts from the colours on display, not from a full palette, so switching back
    // halfway through does not jump. The running animation is stopped first so that it no longer
    // moves current_.
    from_ = current_;
    dark_ = dark;
    emit darkChanged();
    if (animate) {
        animation_.start();
    } else {
        // Without animation the palette is replaced at once, and paletteChanged is emitted once by
        // hand because no animation step will do it.
        current_ = dark_ ? AppColors::dark() : AppColors::light();
        emit paletteChanged();
    }
}

// In dark, the brand blue reads at only about 4:1 on the surfaces and white reads at 3.9:1 on it:
// text takes a lighter tint of it and white labels a deeper fill.
QColor Theme::brandText() const { return dark_ ? QColor(0x7F, 0xA9, 0xFF) : brand(); }
QColor Theme::brandFill() const { return dark_ ? QColor(0x2D, 0x6B, 0xE4) : brand(); }

QString Theme::tabularFamily() {
    // Worked out on the first call and kept for the life of the process. That call needs a running
    // QGuiApplication, since it queries the font database; the first installed candidate wins,
    // else the system's general font.
    static const QString family = [] {
        const QStringList families = QFontDatabase::families();
        for (const char* candidate : {"DejaVu Sans", "Noto Sans", "Liberation Sans"})
            if (families.contains(QString::fromLatin1(candidate))) return QString::fromLatin1(candidate);
        return QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
    }();
    return family;
}

QColor Theme::statusColor(int status) const { return role_color(*this, statusColorRole(taskStatusFromNumber(status))); }

QColor Theme::detailsAccentColor(int status) const {
    return role_color(*this, detailsAccentColorRole(taskStatusFromNumber(status)));
}

QColor Theme::alpha(const QColor& color, double opacity) const {
    QColor c = color;
    // Replaces the colour's own alpha instead of multiplying it. Opacity outside 0 to 1 is
    // clamped, so 1.3 gives full opacity.
    c.setAlphaF(static_cast<float>(std::clamp(opacity, 0.0, 1.0)));
    return c;
}

}  // namespace pelvane::app

#pragma once
// The overlay's accent and the two action tones, sRGB at alpha 1.

#include <QColor>

namespace pelvane::host::screenshot {

// Outlines, handles, the loupe's marks, selection decoration and the controls' accent.
inline QColor brandBlue() { return QColor::fromRgbF(0.231f, 0.486f, 0.965f); }
inline QColor dangerRed() { return QColor::fromRgbF(0.957f, 0.247f, 0.369f); }
inline QColor confirmGreen() { return QColor::fromRgbF(0.133f, 0.773f, 0.369f); }

}  // namespace pelvane::host::screenshot

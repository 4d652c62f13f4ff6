#pragma once
// Worker-thread pieces of the X11 capture: each opens a connection of its own to DISPLAY, so
// that a slow grab never holds up Qt's connection or the main thread.

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QRect>
#include <QString>

namespace pelvane::host::screenshot::detail {

struct GrabResult {
    QImage image;   // Format_RGB32, the rectangle's size
    QString error;  // empty on success: "x11_connect", "unsupported_visual", "x11_error"
};

// Reads a rectangle of the root window (MIT-SHM when the server offers it, else GetImage).
// Only 24- or 32-bit TrueColor roots with 8-bit RGB masks and 32 bits per pixel are read.
GrabResult grabRootRect(const QByteArray& display, const QRect& rect);

// Outlines of the visible windows in root pixels, front-most first. With a window manager:
// its stacking list (reversed) with frame extents; without one: the viewable children of the
// root that are not override-redirect, top-most first. Skipped: windows of `ownPid` when
// excludeOwn, unmapped or hidden ones, opacity <= 0.01, desktop, dock, notification, tooltip,
// menu, combo and drag-and-drop types, windows under 24 pixels a side. Empty on any error.
QList<QRect> scanWindows(const QByteArray& display, bool excludeOwn, quint32 ownPid);

}  // namespace pelvane::host::screenshot::detail

/*
 * Finds the X screen that DISPLAY names on a given connection, and hands out Qt's own connection
 * together with that screen's root window. qtX11Display yields nothing when Qt does not run on X11
 * or no screen is found.
 */
#include "x11_connection.hpp"

#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

namespace pelvane::host::screenshot::detail {

namespace {

// ":1.2" and "host:1.2" name screen 2; no dot, screen 0.
int displayScreenNumber() {
    const QByteArray display = qgetenv("DISPLAY");
    const int colon = display.lastIndexOf(':');
    // Searching from the last colon skips dots in the host name: "a.b:1" has none after it and
    // gives screen 0.
    const int dot = display.indexOf('.', colon < 0 ? 0 : colon);
    if (dot < 0)
        return 0;
    bool ok = false;
    const int number = display.mid(dot + 1).toInt(&ok);
    return ok && number >= 0 ? number : 0;
}

}  // namespace

const xcb_screen_t* displayScreen(xcb_connection_t* connection) {
    if (!connection || xcb_connection_has_error(connection))
        return nullptr;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection));
    const xcb_screen_t* first = it.data;
    for (int i = displayScreenNumber(); it.rem > 0 && i > 0; --i)
        xcb_screen_next(&it);
    // The pointer leads into the connection's setup data, so it is valid only while the connection
    // is open.
    return it.rem > 0 ? it.data : first;
}

std::optional<X11Display> qtX11Display() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection())
        return std::nullopt;
    const xcb_screen_t* screen = displayScreen(x11->connection());
    if (!screen)
        return std::nullopt;
    return X11Display{x11->connection(), screen->root, screen};
}

}  // namespace pelvane::host::screenshot::detail

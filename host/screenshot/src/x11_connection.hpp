#pragma once
// The X11 connection Qt itself uses, its screen's root window, and the screen number that
// DISPLAY names.

#include <xcb/xcb.h>

#include <optional>

namespace pelvane::host::screenshot::detail {

struct X11Display {
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = 0;
    const xcb_screen_t* screen = nullptr;
};

// Qt's connection (nothing off xcb) and the root of DISPLAY's screen.
std::optional<X11Display> qtX11Display();

// The root screen of a connection for DISPLAY's screen number (the first when out of range).
const xcb_screen_t* displayScreen(xcb_connection_t* connection);

}  // namespace pelvane::host::screenshot::detail

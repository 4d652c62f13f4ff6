/*
 * Reads pixels and window outlines from an X server over a private connection that closes when the
 * call returns. grabRootRect checks the root's pixel format and the rectangle, then tries shared
 * memory and falls back to a plain image request. scanWindows collects candidate windows, sends
 * its queries for all of them before reading an answer, and filters the results front to back.
 * Replies and connections sit in owning pointers, so the early returns release them.
 */
#include "x11_grab.hpp"

#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace pelvane::host::screenshot::detail {

namespace {

// A connection that failed to open still has to be passed to xcb_disconnect, which this does on
// the early returns of open as well.
struct ConnectionDeleter {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionDeleter>;

// xcb hands out replies and errors as malloc memory that the caller must free.
struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// The screen points into setup data owned by the connection, so it must not be used after the
// connection is gone. Moving the struct is fine, since the connection itself stays where it is.
struct Opened {
    Connection connection;
    const xcb_screen_t* screen = nullptr;
};

std::optional<Opened> open(const QByteArray& display) {
    int number = 0;
    // A null name makes xcb read DISPLAY itself; number receives the screen that the name asks
    // for.
    Connection c(xcb_connect(display.isEmpty() ? nullptr : display.constData(), &number));
    if (!c || xcb_connection_has_error(c.get()))
        return std::nullopt;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
    for (int i = 0; i < number && it.rem > 0; ++i)
        xcb_screen_next(&it);
    // Unlike displayScreen, a screen number past the last one is a failure here, not a fallback to
    // the first.
    if (it.rem <= 0)
        return std::nullopt;
    const xcb_screen_t* screen = it.data;
    return Opened{std::move(c), screen};
}

// 24/32-bit TrueColor with 8-bit masks, 32 bits per pixel, least significant byte first:
// the memory layout of QImage::Format_RGB32 on this machine.
bool readableRoot(xcb_connection_t* c, const xcb_screen_t* screen) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    // With this byte order and the masks below, pixel 0x112233 lies in memory as 33 22 11 00, so
    // rows can be copied or mapped without conversion.
    if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST)
        return false;
    if (screen->root_depth != 24 && screen->root_depth != 32)
        return false;
    bool formatOk = false;
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem > 0; xcb_format_next(&f)) {
        // The depth alone does not tell the storage size: depth 24 may be stored in 24 or 32 bits
        // per pixel, and the row arithmetic below relies on 4 bytes.
        if (f.data->depth == screen->root_depth)
            formatOk = f.data->bits_per_pixel == 32;
    }
    if (!formatOk)
        return false;
    for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem > 0; xcb_depth_next(&d)) {
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
            if (v.data->visual_id != screen->root_visual)
                continue;
            return v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR && v.data->red_mask == 0xff0000 &&
                   v.data->green_mask == 0xff00 && v.data->blue_mask == 0xff;
        }
    }
    return false;
}

// Fills an image that is already allocated with 4 bytes per pixel. Too little data turns it into a
// null image, which the caller tests as failure: 100 x 50 needs 400 * 50 = 20000 bytes.
void copyRows(QImage& image, const std::uint8_t* data, std::size_t length) {
    const std::size_t row = std::size_t(image.width()) * 4;
    if (length < row * std::size_t(image.height())) {
        image = QImage();
        return;
    }
    for (int y = 0; y < image.height(); ++y)
        std::memcpy(image.scanLine(y), data + row * std::size_t(y), row);
}

void detachSegment(void* memory) { shmdt(memory); }

// Through a shared memory segment that then becomes the image's own memory: the pixels cross
// neither the socket nor another copy.
std::optional<QImage> grabShm(xcb_connection_t* c, xcb_window_t root, const QRect& r) {
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_shm_id);
    if (!extension || !extension->present)
        return std::nullopt;
    const std::size_t row = std::size_t(r.width()) * 4;
    const std::size_t size = row * std::size_t(r.height());
    const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0)
        return std::nullopt;
    // The result is tested only after the removal that follows, so the segment is also removed
    // when attaching fails.
    void* memory = shmat(id, nullptr, 0);
    // Removed now: it lives until the last detach, and nothing is left behind on a crash.
    shmctl(id, IPC_RMID, nullptr);
    if (memory == reinterpret_cast<void*>(-1))
        return std::nullopt;
    bool filled = false;
    // The server attaches by id to a segment already marked for removal. Linux allows this while
    // the mapping made above still exists, so that mapping must not be detached earlier.
    const xcb_shm_seg_t segment = xcb_generate_id(c);
    // The checked request waits for the server's verdict. A server that cannot reach this
    // machine's shared memory, such as a remote one, answers with an error, and the caller falls
    // back to grabGetImage.
    if (Reply<xcb_generic_error_t> error{xcb_request_check(c, xcb_shm_attach_checked(c, segment, std::uint32_t(id), 0))};
        !error) {
        Reply<xcb_shm_get_image_reply_t> reply{xcb_shm_get_image_reply(
            c,
            xcb_shm_get_image(c, root, std::int16_t(r.x()), std::int16_t(r.y()), std::uint16_t(r.width()),
                              std::uint16_t(r.height()), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment, 0),
            nullptr)};
        // The reply carries no pixels; its arrival means that the server has finished writing them
        // into the segment.
        filled = reply != nullptr;
        // Drops the server's mapping only; this process keeps its own, which the image takes over
        // below.
        xcb_shm_detach(c, segment);
        xcb_flush(c);
    }
    if (!filled) {
        shmdt(memory);
        return std::nullopt;
    }
    // The image owns the mapping from here and detaches it when its last copy goes.
    QImage image(static_cast<uchar*>(memory), r.width(), r.height(), qsizetype(row), QImage::Format_RGB32,
                 detachSegment, memory);
    // A null image has not taken over the mapping, so it is detached here.
    if (image.isNull()) {
        shmdt(memory);
        return std::nullopt;
    }
    return image;
}

// The slower way, with the pixels sent through the connection and then copied into the image. A
// server error, for example for a rectangle reaching outside the root, shows up as a null reply.
std::optional<QImage> grabGetImage(xcb_connection_t* c, xcb_window_t root, const QRect& r) {
    Reply<xcb_get_image_reply_t> reply{xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, std::int16_t(r.x()), std::int16_t(r.y()),
                      std::uint16_t(r.width()), std::uint16_t(r.height()), ~0u),
        nullptr)};
    if (!reply)
        return std::nullopt;
    QImage image(r.size(), QImage::Format_RGB32);
    if (image.isNull())
        return std::nullopt;
    copyRows(image, xcb_get_image_data(reply.get()), std::size_t(xcb_get_image_data_length(reply.get())));
    if (image.isNull())
        return std::nullopt;
    return image;
}

}  // namespace

GrabResult grabRootRect(const QByteArray& display, const QRect& rect) {
    std::optional<Opened> opened = open(display);
    if (!opened)
        return {{}, QStringLiteral("x11_connect")};
    xcb_connection_t* c = opened->connection.get();
    if (!readableRoot(c, opened->screen))
        return {{}, QStringLiteral("unsupported_visual")};
    // Checked before the grab functions narrow the numbers: width and height up to 0x7fff fit the
    // 16-bit request fields, and an empty rectangle would ask for a segment of size 0.
    if (rect.isEmpty() || rect.width() > 0x7fff || rect.height() > 0x7fff || rect.x() < 0 || rect.y() < 0)
        return {{}, QStringLiteral("x11_error")};
    const xcb_window_t root = opened->screen->root;
    // The image may outlive the connection: its memory is a mapping of this process, not something
    // that belongs to xcb.
    if (std::optional<QImage> image = grabShm(c, root, rect))
        return {*image, {}};
    if (std::optional<QImage> image = grabGetImage(c, root, rect))
        return {*image, {}};
    return {{}, QStringLiteral("x11_error")};
}

namespace {

// These values index atomNames, atomCookies and atoms, so their order must match the strings in
// atomNames, and atomCount has to stay last. An enumerator without a string would leave a null
// pointer there for strlen.
enum AtomName {
    clientListStacking,
    supportingWmCheck,
    frameExtents,
    wmPid,
    wmState,
    wmStateHidden,
    wmWindowOpacity,
    wmWindowType,
    typeDesktop,
    typeDock,
    typeNotification,
    typeTooltip,
    typePopupMenu,
    typeDropdownMenu,
    typeCombo,
    typeDnd,
    atomCount
};

constexpr std::array<const char*, atomCount> atomNames{
    "_NET_CLIENT_LIST_STACKING",      "_NET_SUPPORTING_WM_CHECK",       "_NET_FRAME_EXTENTS",
    "_NET_WM_PID",                    "_NET_WM_STATE",                  "_NET_WM_STATE_HIDDEN",
    "_NET_WM_WINDOW_OPACITY",         "_NET_WM_WINDOW_TYPE",            "_NET_WM_WINDOW_TYPE_DESKTOP",
    "_NET_WM_WINDOW_TYPE_DOCK",       "_NET_WM_WINDOW_TYPE_NOTIFICATION", "_NET_WM_WINDOW_TYPE_TOOLTIP",
    "_NET_WM_WINDOW_TYPE_POPUP_MENU", "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", "_NET_WM_WINDOW_TYPE_COMBO",
    "_NET_WM_WINDOW_TYPE_DND"};

// Waits for one property reply and copies its values out, so they outlive the reply. A failed
// request, an absent property and one with another item size all give an empty vector. For 32-bit
// values a length of 16 bytes gives 4 entries.
template <class T>
std::vector<T> propertyValues(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
    Reply<xcb_get_property_reply_t> reply{xcb_get_property_reply(c, cookie, nullptr)};
    std::vector<T> out;
    if (!reply || reply->format != sizeof(T) * 8)
        return out;
    const int count = xcb_get_property_value_length(reply.get()) / int(sizeof(T));
    const T* values = static_cast<const T*>(xcb_get_property_value(reply.get()));
    out.assign(values, values + count);
    return out;
}

// Only sends the request; propertyValues collects the answer. The length counts 32-bit units, and
// a property of a different type comes back without values.
xcb_get_property_cookie_t property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t atom, xcb_atom_t type,
                                   std::uint32_t length) {
    return xcb_get_property(c, 0, w, atom, type, 0, length);
}

}  // namespace

QList<QRect> scanWindows(const QByteArray& display, bool excludeOwn, quint32 ownPid) {
    std::optional<Opened> opened = open(display);
    if (!opened)
        return {};
    xcb_connection_t* c = opened->connection.get();
    const xcb_window_t root = opened->screen->root;

    std::array<xcb_intern_atom_cookie_t, atomCount> atomCookies{};
    // All names are sent before the first reply is read, which costs about one round trip instead
    // of one per name. The 1 asks for existing atoms only, so a name unknown to the server yields
    // XCB_ATOM_NONE.
    for (int i = 0; i < atomCount; ++i)
        atomCookies[i] = xcb_intern_atom(c, 1, std::uint16_t(std::strlen(atomNames[i])), atomNames[i]);
    std::array<xcb_atom_t, atomCount> atoms{};
    for (int i = 0; i < atomCount; ++i) {
        Reply<xcb_intern_atom_reply_t> reply{xcb_intern_atom_reply(c, atomCookies[i], nullptr)};
        atoms[i] = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    }

    // The window manager's stacking list, bottom to top; without one, the root's children.
    std::vector<xcb_window_t> candidates;
    // True only once a window manager has supplied a stacking list that is not empty. It later
    // decides whether override-redirect windows are skipped and frame extents are added.
    bool managed = false;
    if (atoms[supportingWmCheck] != XCB_ATOM_NONE && atoms[clientListStacking] != XCB_ATOM_NONE &&
        !propertyValues<std::uint32_t>(c, property(c, root, atoms[supportingWmCheck], XCB_ATOM_WINDOW, 1)).empty()) {
        const auto stacking = propertyValues<std::uint32_t>(
            c, property(c, root, atoms[clientListStacking], XCB_ATOM_WINDOW, 0x10000));
        if (!stacking.empty()) {
            managed = true;
            candidates.assign(stacking.begin(), stacking.end());
        }
    }
    if (!managed) {
        Reply<xcb_query_tree_reply_t> tree{xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr)};
        if (!tree)
            return {};
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        // Children arrive bottom to top, like the stacking list, so the one reversal below serves
        // both sources.
        candidates.assign(children, children + xcb_query_tree_children_length(tree.get()));
    }
    std::reverse(candidates.begin(), candidates.end());  // front-most first

    // Holds the pending requests of one window. The braces in the loop below fill the members by
    // position, so both orders must agree.
    struct Cookies {
        xcb_get_window_attributes_cookie_t attributes;
        xcb_get_geometry_cookie_t geometry;
        xcb_translate_coordinates_cookie_t origin;
        xcb_get_property_cookie_t pid, state, opacity, type, extents;
    };
    std::vector<Cookies> cookies;
    cookies.reserve(candidates.size());
    // Sending everything first keeps the wait from growing by a round trip for each query of each
    // window.
    for (xcb_window_t w : candidates) {
        cookies.push_back({xcb_get_window_attributes(c, w), xcb_get_geometry(c, w),
                           xcb_translate_coordinates(c, w, root, 0, 0),
                           property(c, w, atoms[wmPid], XCB_ATOM_CARDINAL, 1),
                           property(c, w, atoms[wmState], XCB_ATOM_ATOM, 64),
                           property(c, w, atoms[wmWindowOpacity], XCB_ATOM_CARDINAL, 1),
                           property(c, w, atoms[wmWindowType], XCB_ATOM_ATOM, 16),
                           property(c, w, atoms[frameExtents], XCB_ATOM_CARDINAL, 4)});
    }
    const std::array<xcb_atom_t, 8> skippedTypes{atoms[typeDesktop],   atoms[typeDock],     atoms[typeNotification],
                                                 atoms[typeTooltip],   atoms[typePopupMenu], atoms[typeDropdownMenu],
                                                 atoms[typeCombo],     atoms[typeDnd]};
    QList<QRect> out;
    for (const Cookies& k : cookies) {
        // All eight replies are fetched before the first test, so a skipped window leaves none of
        // them waiting in the connection's queue.
        Reply<xcb_get_window_attributes_reply_t> attributes{xcb_get_window_attributes_reply(c, k.attributes, nullptr)};
        Reply<xcb_get_geometry_reply_t> geometry{xcb_get_geometry_reply(c, k.geometry, nullptr)};
        Reply<xcb_translate_coordinates_reply_t> origin{xcb_translate_coordinates_reply(c, k.origin, nullptr)};
        const auto pid = propertyValues<std::uint32_t>(c, k.pid);
        const auto state = propertyValues<std::uint32_t>(c, k.state);
        const auto opacity = propertyValues<std::uint32_t>(c, k.opacity);
        const auto types = propertyValues<std::uint32_t>(c, k.type);
        const auto extents = propertyValues<std::uint32_t>(c, k.extents);
        // A window destroyed since the list was read ends up here with null replies. Missing
        // properties are tolerated; these three replies are not.
        if (!attributes || !geometry || !origin)
            continue;
        if (attributes->map_state != XCB_MAP_STATE_VIEWABLE)
            continue;
        if (!managed && attributes->override_redirect)
            continue;
        // A missing pid is no reason to skip.
        if (excludeOwn && !pid.empty() && pid.front() == ownPid)
            continue;
        // The last test keeps an atom unknown to the server, which is 0, from matching a zero
        // entry in the list.
        if (std::find(state.begin(), state.end(), atoms[wmStateHidden]) != state.end() && atoms[wmStateHidden])
            continue;
        // The property is a fraction of 0xffffffff: 0x80000000 is about 0.5 and stays, 0x01000000
        // is about 0.004 and is skipped. Without the property the window counts as opaque.
        if (!opacity.empty() && double(opacity.front()) / 0xffffffffu <= 0.01)
            continue;
        bool skippedType = false;
        // A window may list several types, and one match is enough to skip it. skippedTypes can
        // itself hold XCB_ATOM_NONE for names the server does not know, hence the test for it.
        for (std::uint32_t type : types)
            skippedType = skippedType || (type != XCB_ATOM_NONE &&
                                          std::find(skippedTypes.begin(), skippedTypes.end(), type) != skippedTypes.end());
        if (skippedType)
            continue;
        // The property lists left, right, top, bottom in this order. The extents stay 0 without a
        // window manager or when the property is incomplete.
        int left = 0, right = 0, top = 0, bottom = 0;
        if (managed && extents.size() == 4) {
            left = int(extents[0]);
            right = int(extents[1]);
            top = int(extents[2]);
            bottom = int(extents[3]);
        }
        // Grows the client area by its frame: origin (110, 140), size 800 x 600 and extents 5, 5,
        // 30, 5 give (105, 110) and 810 x 635.
        const QRect rect(origin->dst_x - left, origin->dst_y - top, geometry->width + left + right,
                         geometry->height + top + bottom);
        // The limit applies to the outline with its frame, not to the client area alone.
        if (rect.width() < 24 || rect.height() < 24)
            continue;
        out.append(rect);
    }
    return out;
}

}  // namespace pelvane::host::screenshot::detail

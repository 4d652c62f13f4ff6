/*
 * Turns a key description into an X11 key grab on the root window and calls a callback when the
 * combination is pressed. A binding is parsed and checked, translated from key name to keysym and
 * then to this keyboard's keycode, and grabbed once per lock state. Presses arrive through a
 * native event filter, which matches them and queues the callback. A manager holds at most one
 * hotkey at a time, and registering a new one releases the previous grabs first.
 */
#include <pelvane/host/screenshot/global_hotkey.hpp>

#include "x11_connection.hpp"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QTimer>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <array>

namespace pelvane::host::screenshot {

namespace {

// X keysyms in place of the Carbon key codes: a-z, 0-9, F1-F12.
constexpr std::uint32_t firstLetterKeysym = 0x61;    // XK_a
constexpr std::uint32_t firstDigitKeysym = 0x30;     // XK_0
constexpr std::uint32_t firstFunctionKeysym = 0xffbe;  // XK_F1

constexpr std::uint16_t shiftMask = XCB_MOD_MASK_SHIFT;
constexpr std::uint16_t lockMask = XCB_MOD_MASK_LOCK;
constexpr std::uint16_t controlMask = XCB_MOD_MASK_CONTROL;
constexpr std::uint16_t mod1Mask = XCB_MOD_MASK_1;  // alt
constexpr std::uint16_t mod2Mask = XCB_MOD_MASK_2;  // NumLock
constexpr std::uint16_t mod4Mask = XCB_MOD_MASK_4;  // meta
constexpr std::uint16_t bindingModifiers = shiftMask | controlMask | mod1Mask | mod4Mask;
// The grab is taken once per state of the two locks that must not change its meaning.
constexpr std::array<std::uint16_t, 4> lockVariants{0, lockMask, mod2Mask, lockMask | mod2Mask};
constexpr std::uint8_t badAccess = 10;

std::optional<std::uint32_t> functionKeyNumber(const QString& key) {
    if (key.size() < 2 || key.size() > 3 || key[0] != QLatin1Char('F'))
        return std::nullopt;
    bool ok = false;
    const int n = key.mid(1).toInt(&ok);
    // Converting back rejects other spellings of a number, such as F01 or F+1, which toInt
    // accepts.
    if (!ok || n < 1 || n > 12 || key.mid(1) != QString::number(n))
        return std::nullopt;
    return std::uint32_t(n);
}

}  // namespace

std::optional<std::uint32_t> NativeHotkeyBinding::keysym() const {
    if (key.size() == 1) {
        const QChar c = key[0];
        // Names are upper case but the keysyms are those of lower-case letters: C gives 0x61 + 2 =
        // 0x63. Lower-case names are not accepted here; fromArguments converts them first.
        if (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
            return firstLetterKeysym + std::uint32_t(c.unicode() - 'A');
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            return firstDigitKeysym + std::uint32_t(c.unicode() - '0');
        return std::nullopt;
    }
    // F5 gives 0xffbe + 5 - 1 = 0xffc2.
    if (auto n = functionKeyNumber(key))
        return firstFunctionKeysym + *n - 1;
    return std::nullopt;
}

bool NativeHotkeyBinding::isFunctionKey() const { return functionKeyNumber(key).has_value(); }

bool NativeHotkeyBinding::isValid() const {
    if (!keysym())
        return false;
    // Shift alone is not enough for a letter or digit, since the grab would swallow ordinary
    // typing; function keys may stand alone.
    return isFunctionKey() || meta || control || alt;
}

std::uint16_t NativeHotkeyBinding::modifierMask() const {
    return (meta ? mod4Mask : 0) | (control ? controlMask : 0) | (alt ? mod1Mask : 0) | (shift ? shiftMask : 0);
}

std::optional<NativeHotkeyBinding> NativeHotkeyBinding::fromArguments(const channels::Value& arguments) {
    const channels::Map* map = arguments.asMap();
    if (!map)
        return std::nullopt;
    for (const auto& [name, value] : *map) {
        if (!name.string())
            return std::nullopt;
    }
    const std::optional<QString> raw = arguments.find("key") ? arguments.find("key")->qstring() : std::nullopt;
    if (!raw)
        return std::nullopt;
    NativeHotkeyBinding binding;
    binding.key = raw->trimmed().toUpper();
    if (binding.key.isEmpty())
        return std::nullopt;
    binding.meta = arguments.boolAt("meta").value_or(false);
    binding.control = arguments.boolAt("control").value_or(false);
    binding.alt = arguments.boolAt("alt").value_or(false);
    binding.shift = arguments.boolAt("shift").value_or(false);
    if (!binding.isValid())
        return std::nullopt;
    return binding;
}

bool x11SessionAvailable() {
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return false;
    // The xcb platform can also run through XWayland, so the session variables are checked as
    // well.
    if (qEnvironmentVariable("XDG_SESSION_TYPE").compare(QLatin1String("wayland"), Qt::CaseInsensitive) == 0)
        return false;
    return qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

struct X11GlobalHotkeyManager::Impl : QAbstractNativeEventFilter {
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = 0;
    xcb_keycode_t keycode = 0;
    std::uint16_t mask = 0;
    bool registered = false;
    bool filterInstalled = false;
    std::function<void()> onTrigger;
    // Queued triggers die with the manager.
    QObject context;

    ~Impl() override { removeFilter(); }

    void removeFilter() {
        // The application object may be gone already at shutdown.
        if (filterInstalled && QCoreApplication::instance())
            QCoreApplication::instance()->removeNativeEventFilter(this);
        filterInstalled = false;
    }

    void ungrab(std::size_t variants) {
        for (std::size_t i = 0; i < variants; ++i)
            xcb_ungrab_key(connection, keycode, root, mask | lockVariants[i]);
        // Requests wait in a buffer until flushed; without this the release could reach the server
        // much later.
        xcb_flush(connection);
    }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (!registered || type != "xcb_generic_event_t")
            return false;
        auto* event = static_cast<xcb_generic_event_t*>(message);
        // The top bit marks events sent by another client and is not part of the type.
        if ((event->response_type & 0x7f) != XCB_KEY_PRESS)
            return false;
        auto* press = reinterpret_cast<xcb_key_press_event_t*>(event);
        // Ctrl+Alt with Num Lock on has state 4 + 8 + 16 = 28; masking leaves 12, which equals the
        // mask for Ctrl+Alt.
        if (press->detail != keycode || (press->state & bindingModifiers) != mask)
            return false;
        // Read when it runs: an unregister in between drops this press.
        QTimer::singleShot(0, &context, [this] {
            // A copy is called, so the callback may unregister or replace the hotkey without
            // destroying the function that is running.
            if (std::function<void()> trigger = onTrigger)
                trigger();
        });
        return true;
    }
};

X11GlobalHotkeyManager::X11GlobalHotkeyManager() : impl_(std::make_unique<Impl>()) {}

X11GlobalHotkeyManager::~X11GlobalHotkeyManager() { unregisterHotkey(); }

bool X11GlobalHotkeyManager::isRegistered() const { return impl_->registered; }

// Returns ok, unsupported, invalid, conflict or failed. The first two checks leave an existing
// hotkey in place; later failures come after its release, so no hotkey is registered then.
QString X11GlobalHotkeyManager::registerHotkey(const NativeHotkeyBinding& binding, std::function<void()> onTrigger) {
    if (!x11SessionAvailable())
        return QStringLiteral("unsupported");
    if (!binding.isValid())
        return QStringLiteral("invalid");
    Impl& d = *impl_;
    if (d.registered) {
        d.ungrab(lockVariants.size());
        d.registered = false;
    }
    d.onTrigger = nullptr;
    const std::optional<detail::X11Display> display = detail::qtX11Display();
    if (!display)
        return QStringLiteral("failed");
    d.connection = display->connection;
    d.root = display->root;

    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(d.connection);
    // A keysym may sit on several keys; the first keycode is used. The list is allocated with
    // malloc, hence free.
    xcb_keycode_t* codes = symbols ? xcb_key_symbols_get_keycode(symbols, *binding.keysym()) : nullptr;
    const xcb_keycode_t keycode = codes ? codes[0] : XCB_NO_SYMBOL;
    free(codes);
    if (symbols)
        xcb_key_symbols_free(symbols);
    if (keycode == XCB_NO_SYMBOL)
        return QStringLiteral("failed");  // no key of this keyboard produces it

    // The filter can go in before the grabs because it ignores events until registered is set.
    if (!d.filterInstalled) {
        QCoreApplication::instance()->installNativeEventFilter(&d);
        d.filterInstalled = true;
    }
    d.keycode = keycode;
    d.mask = binding.modifierMask();
    d.onTrigger = std::move(onTrigger);

    std::array<xcb_void_cookie_t, lockVariants.size()> cookies{};
    // All grabs are sent before any answer is awaited, so the four share roughly one round trip.
    for (std::size_t i = 0; i < lockVariants.size(); ++i) {
        cookies[i] = xcb_grab_key_checked(d.connection, 1, d.root, d.mask | lockVariants[i], keycode,
                                          XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    }
    QString answer;
    // Runs through every cookie even after an error, so that each error is fetched and freed; the
    // first one decides the answer.
    for (xcb_void_cookie_t cookie : cookies) {
        if (xcb_generic_error_t* error = xcb_request_check(d.connection, cookie)) {
            if (answer.isEmpty())
                answer = error->error_code == badAccess ? QStringLiteral("conflict") : QStringLiteral("failed");
            free(error);
        }
    }
    if (!answer.isEmpty()) {
        // Releasing a variant another client holds is harmless: only our own grabs go.
        d.ungrab(lockVariants.size());
        d.onTrigger = nullptr;
        return answer;
    }
    d.registered = true;
    return QStringLiteral("ok");
}

void X11GlobalHotkeyManager::unregisterHotkey() {
    Impl& d = *impl_;
    // The connection is null until a registration got that far, so the ungrab depends on
    // registered. Calling this twice is allowed.
    if (d.registered)
        d.ungrab(lockVariants.size());
    d.registered = false;
    d.removeFilter();
    d.onTrigger = nullptr;
}

}  // namespace pelvane::host::screenshot

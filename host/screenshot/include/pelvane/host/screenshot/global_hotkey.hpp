#pragma once
// The global screenshot hotkey: the validated key combination, and one system-wide key grab on
// the X11 root window whose press runs a trigger in a later turn of the event loop.
// Main thread only.

#include <pelvane/channels/value.hpp>

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace pelvane::host::screenshot {

struct NativeHotkeyBinding {
    QString key;  // trimmed, upper case: "A".."Z", "0".."9" or "F1".."F12"
    bool meta = false;
    bool control = false;
    bool alt = false;
    bool shift = false;

    // From a channel call's arguments: a map with a text "key"; modifiers count only when they
    // are Boolean true. Nothing for an unknown key, or a key other than F1-F12 without meta,
    // control or alt.
    static std::optional<NativeHotkeyBinding> fromArguments(const channels::Value& arguments);
    // The X keysym of the key, from the letter, digit and function-key tables in that order.
    std::optional<std::uint32_t> keysym() const;
    bool isFunctionKey() const;
    // The key checks above (the key is known; F-keys need no modifier, others meta, control or alt).
    bool isValid() const;
    // X11 modifier bits: meta Mod4, control Control, alt Mod1, shift Shift.
    std::uint16_t modifierMask() const;
    friend bool operator==(const NativeHotkeyBinding&, const NativeHotkeyBinding&) = default;
};

// The answers of a registration: "ok", "invalid", "conflict", "failed" and, where no global key
// can be had (Wayland, no X11), "unsupported".
class GlobalHotkeyManager {
public:
    virtual ~GlobalHotkeyManager() = default;
    virtual QString registerHotkey(const NativeHotkeyBinding& binding, std::function<void()> onTrigger) = 0;
    // Removes the hotkey; harmless when none is registered.
    virtual void unregisterHotkey() = 0;
};

// True when this process talks to an X11 server whose global keys and pixels it can see: the
// Qt platform is xcb and neither XDG_SESSION_TYPE=wayland nor WAYLAND_DISPLAY says otherwise.
bool x11SessionAvailable();

// Grabs the key on the root window of Qt's own xcb connection, once per Lock and NumLock
// variant, and eats only that key's presses through a native event filter. Never selects
// KeyPress on the root (every key would then arrive).
class X11GlobalHotkeyManager : public GlobalHotkeyManager {
public:
    X11GlobalHotkeyManager();
    ~X11GlobalHotkeyManager() override;

    QString registerHotkey(const NativeHotkeyBinding& binding, std::function<void()> onTrigger) override;
    void unregisterHotkey() override;

    bool isRegistered() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace pelvane::host::screenshot

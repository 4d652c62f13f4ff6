#pragma once
// The global screenshot hotkey as a value, and the file that keeps the user's choice.

#include <QString>
#include <QVariantMap>

#include <functional>
#include <optional>

namespace pelvane::ui::desktop {

class HotkeyBinding {
public:
    HotkeyBinding() = default;
    HotkeyBinding(QString key, bool meta, bool control, bool alt, bool shift)
        : key_(std::move(key)), meta_(meta), control_(control), alt_(alt), shift_(shift) {}

    QString key() const { return key_; }
    bool meta() const { return meta_; }
    bool control() const { return control_; }
    bool alt() const { return alt_; }
    bool shift() const { return shift_; }

    bool isSupportedKey() const;  // A-Z, 0-9, F1-F12 (any case)
    bool isFunctionKey() const;
    // A supported key with a function key or at least one of meta, control, alt; shift alone
    // does not make a combination.
    bool isValid() const;

    QVariantMap toMap() const;        // {"key", "meta", "control", "alt", "shift"}
    QString toStorageString() const;  // "control+alt+shift+meta+K"
    // Symbol style "⌃⌥⇧⌘A", otherwise "Ctrl+Alt+Shift+Super+A".
    QString formatLabel(bool symbols) const;

    static std::optional<HotkeyBinding> parseStorageString(const QString& text);
    // A key press as Qt reports it: none for modifier keys, keypad keys and keys outside the
    // tables. The flags come from `modifiers`, the keyboard's state, not from the event.
    static std::optional<HotkeyBinding> fromKeyEvent(int qtKey, Qt::KeyboardModifiers eventModifiers,
                                                     Qt::KeyboardModifiers modifiers);
    static HotkeyBinding defaultForCurrentPlatform();  // Shift+Super+A

    friend bool operator==(const HotkeyBinding& a, const HotkeyBinding& b);
    friend size_t qHash(const HotkeyBinding& b, size_t seed) noexcept;

private:
    QString key_;
    bool meta_ = false;
    bool control_ = false;
    bool alt_ = false;
    bool shift_ = false;
};

// "screenshot-hotkey" in the application-support directory: the storage text, or "disabled".
class ScreenshotHotkeyStore {
public:
    using DirectoryLookup = std::function<QString()>;
    explicit ScreenshotHotkeyStore(DirectoryLookup supportDirectory,
                                   HotkeyBinding defaultBinding = HotkeyBinding::defaultForCurrentPlatform());

    // The stored binding; none for "disabled"; the default for a missing, unreadable or
    // invalid file. Never fails.
    std::optional<HotkeyBinding> load() const;
    // Writes "<file>.tmp", syncs it and renames it over the file; false on a file-system error.
    bool save(const std::optional<HotkeyBinding>& binding) const;

private:
    DirectoryLookup support_directory_;
    HotkeyBinding default_;
};

}  // namespace pelvane::ui::desktop

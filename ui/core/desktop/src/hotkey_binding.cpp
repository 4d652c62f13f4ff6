/*
 * Turns a hotkey into and out of the texts the program needs: a storage text, a label for people
 * and a map of its fields. A binding comes from stored text or from a Qt key event, and both paths
 * accept the same keys: A to Z, 0 to 9 and F1 to F12. The store keeps one binding in a small
 * settings file and tells three states apart: a stored binding, the word for switched off, and
 * anything else, which loads as the default.
 */
#include <pelvane/ui/desktop/hotkey_binding.hpp>
#include <pelvane/ui/desktop/settings_file.hpp>

#include <QHash>
#include <QStringList>

namespace pelvane::ui::desktop {
namespace {

const QString hotkey_file = QStringLiteral("screenshot-hotkey");
const QString disabled = QStringLiteral("disabled");

// Expects upper case, so the callers convert first. The ranges are ASCII only, which refuses an
// accented letter even though it is a single character.
bool is_letter_or_digit(const QString& key) {
    if (key.size() != 1) return false;
    const QChar c = key.at(0);
    return (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
}

bool is_function(const QString& key) {
    if (key.size() < 2 || key.size() > 3 || key.at(0) != u'F') return false;
    bool ok = false;
    const int n = key.mid(1).toInt(&ok);
    // The leading zero is refused because toInt reads "05" as 5, which would give F5 a second
    // spelling.
    return ok && n >= 1 && n <= 12 && !key.mid(1).startsWith(u'0');
}

}  // namespace

bool HotkeyBinding::isSupportedKey() const {
    const QString k = key_.toUpper();
    return is_letter_or_digit(k) || is_function(k);
}

bool HotkeyBinding::isFunctionKey() const { return is_function(key_.toUpper()); }

// Shift does not count as enough: shift+A is how a capital is typed, so it is invalid, while
// shift+meta+A and a bare F5 are valid.
bool HotkeyBinding::isValid() const { return isSupportedKey() && (isFunctionKey() || meta_ || control_ || alt_); }

QVariantMap HotkeyBinding::toMap() const {
    return {{QStringLiteral("key"), key_.toUpper()},
            {QStringLiteral("meta"), meta_},
            {QStringLiteral("control"), control_},
            {QStringLiteral("alt"), alt_},
            {QStringLiteral("shift"), shift_}};
}

// The order of the modifiers is fixed, so equal bindings give equal texts: "Cmd + Shift + a" is
// parsed and stored again as "shift+meta+A".
QString HotkeyBinding::toStorageString() const {
    QStringList parts;
    if (control_) parts << QStringLiteral("control");
    if (alt_) parts << QStringLiteral("alt");
    if (shift_) parts << QStringLiteral("shift");
    if (meta_) parts << QStringLiteral("meta");
    parts << key_.toUpper();
    return parts.join(u'+');
}

QString HotkeyBinding::formatLabel(bool symbols) const {
    if (symbols) {
        QString s;
        if (control_) s += QStringLiteral("⌃");
        if (alt_) s += QStringLiteral("⌥");
        if (shift_) s += QStringLiteral("⇧");
        if (meta_) s += QStringLiteral("⌘");
        return s + key_.toUpper();
    }
    QStringList parts;
    if (control_) parts << QStringLiteral("Ctrl");
    if (alt_) parts << QStringLiteral("Alt");
    if (shift_) parts << QStringLiteral("Shift");
    if (meta_) parts << QStringLiteral("Super");
    parts << key_.toUpper();
    return parts.join(u'+');
}

std::optional<HotkeyBinding> HotkeyBinding::parseStorageString(const QString& text) {
    const QString trimmed = text.trimmed();
    // Switched off and unreadable both come back as nullopt here, so load has to test for the word
    // itself before it calls this.
    if (trimmed.isEmpty() || trimmed == disabled) return std::nullopt;
    bool meta = false, control = false, alt = false, shift = false;
    std::optional<QString> key;
    bool any = false;
    for (const QString& raw : trimmed.split(u'+')) {
        const QString piece = raw.trimmed();
        // Empty pieces are skipped, so "meta++A" reads as meta+A, and a lone "+" leaves any false
        // and is refused.
        if (piece.isEmpty()) continue;
        any = true;
        const QString lower = piece.toLower();
        // Repeating a modifier only sets its flag again, but a second piece that is no modifier
        // refuses the whole text, as in "meta+A+B".
        if (lower == u"meta" || lower == u"cmd" || lower == u"command") meta = true;
        else if (lower == u"control" || lower == u"ctrl") control = true;
        else if (lower == u"alt" || lower == u"option") alt = true;
        else if (lower == u"shift") shift = true;
        else if (key) return std::nullopt;
        else key = piece.toUpper();
    }
    if (!any || !key) return std::nullopt;
    HotkeyBinding binding(*key, meta, control, alt, shift);
    if (!binding.isValid()) return std::nullopt;
    return binding;
}

// The event's own modifiers serve only to spot the keypad; the binding's flags come from the last
// argument. The result may still fail isValid, for example Q with Shift alone, so the caller has
// to check it.
std::optional<HotkeyBinding> HotkeyBinding::fromKeyEvent(int qtKey, Qt::KeyboardModifiers eventModifiers,
                                                         Qt::KeyboardModifiers modifiers) {
    switch (qtKey) {
    case Qt::Key_Meta: case Qt::Key_Super_L: case Qt::Key_Super_R: case Qt::Key_Control:
    case Qt::Key_Alt: case Qt::Key_AltGr: case Qt::Key_Shift: case Qt::Key_CapsLock:
    case Qt::Key_Hyper_L: case Qt::Key_Hyper_R:
        return std::nullopt;
    default:
        break;
    }
    QString name;
    if (qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z) {
        name = QChar(u'A' + (qtKey - Qt::Key_A));
    } else if (qtKey >= Qt::Key_0 && qtKey <= Qt::Key_9) {
        // The numeric keypad's digits are other keys.
        if (eventModifiers & Qt::KeypadModifier) return std::nullopt;
        name = QChar(u'0' + (qtKey - Qt::Key_0));
    } else if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F12) {
        name = QStringLiteral("F%1").arg(qtKey - Qt::Key_F1 + 1);
    } else {
        return std::nullopt;
    }
    return HotkeyBinding(name, modifiers.testFlag(Qt::MetaModifier), modifiers.testFlag(Qt::ControlModifier),
                         modifiers.testFlag(Qt::AltModifier), modifiers.testFlag(Qt::ShiftModifier));
}

HotkeyBinding HotkeyBinding::defaultForCurrentPlatform() {
    return HotkeyBinding(QStringLiteral("A"), true, false, false, true);
}

bool operator==(const HotkeyBinding& a, const HotkeyBinding& b) {
    return a.key_.toUpper() == b.key_.toUpper() && a.meta_ == b.meta_ && a.control_ == b.control_ &&
           a.alt_ == b.alt_ && a.shift_ == b.shift_;
}

// Must hash the same upper-cased key that operator== compares, or equal bindings "a" and "A" would
// land in different buckets.
size_t qHash(const HotkeyBinding& b, size_t seed) noexcept {
    return qHashMulti(seed, b.key_.toUpper(), b.meta_, b.control_, b.alt_, b.shift_);
}

ScreenshotHotkeyStore::ScreenshotHotkeyStore(DirectoryLookup supportDirectory, HotkeyBinding defaultBinding)
    : support_directory_(std::move(supportDirectory)), default_(std::move(defaultBinding)) {}

std::optional<HotkeyBinding> ScreenshotHotkeyStore::load() const {
    // A binding is a few bytes; anything longer is not one.
    const auto bytes = read_settings_file(support_directory_(), hotkey_file, 4096);
    if (!bytes) return default_;
    const QString text = QString::fromUtf8(*bytes).trimmed();
    if (text == disabled) return std::nullopt;
    if (auto parsed = HotkeyBinding::parseStorageString(text)) return parsed;
    return default_;
}

bool ScreenshotHotkeyStore::save(const std::optional<HotkeyBinding>& binding) const {
    // Switched off is written as a word instead of removing the file, because a missing file loads
    // as the default.
    const QString text = binding ? binding->toStorageString() : disabled;
    return write_settings_file(support_directory_(), hotkey_file, text.toUtf8());
}

}  // namespace pelvane::ui::desktop

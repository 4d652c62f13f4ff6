/*
 * Provides custom pieces for a Qt Quick interface: text shortening, a QR code painter, a progress
 * bar, accessible objects, clipboard access and text limits. QR payloads and metered text are
 * encoded or counted once when set, and later painting and checks use the stored result. The
 * accessible classes hold no copy of the state but ask their item on each call; factories
 * registered with QAccessible create them.
 */
#include <pelvane/app/quick_items.hpp>

#include <pelvane/ui/desktop/graphemes.hpp>

#include <QAccessible>
#include <QAccessibleObject>
#include <QClipboard>
#include <QGuiApplication>
#include <QPainter>
#include <QQuickWindow>
#include <QTextLayout>

#include <qrencode.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace pelvane::app {

// ---- middle ellipsis ----

bool EllipsisFitter::fits(const QString& text, const QFont& font, qreal width, int maxLines) {
    // Lays the text out off screen and stops at the first line too many, so even a long text costs
    // at most maxLines + 1 lines.
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    int lines = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        if (++lines > maxLines) break;
        // A single unbreakable piece wider than the line does not fit either.
        if (line.naturalTextWidth() > width + 0.01) {
            // Forces a false result, because the line count alone could still be within the limit.
            lines = maxLines + 1;
            break;
        }
    }
    layout.endLayout();
    return lines <= maxLines;
}

// Keeps count characters, about 60% at the front and the rest at the end. With count 7, ceil(4.2)
// puts 5 in front and 2 behind; with count 0 only the ellipsis stands between prefix and suffix.
// The zero-width spaces joining the pieces let word wrap break between them.
QString EllipsisFitter::compose(const QStringList& characters, int count, const QString& prefix, const QString& suffix) {
    static const QString zwsp(QChar(0x200B));
    const int head = static_cast<int>(std::ceil(count * 0.6));
    QStringList pieces = characters.mid(0, head);
    pieces << QStringLiteral("…");
    pieces << characters.mid(characters.size() - (count - head));
    return prefix + pieces.join(zwsp) + suffix;
}

// Tries the plain text first, then the text with a break allowed between characters, and only then
// cuts. Prefix and suffix are never shortened. Cutting by grapheme cluster keeps an emoji or
// accented letter whole.
QString EllipsisFitter::fit(const QString& text, const QString& prefix, const QString& suffix, const QFont& font,
                            qreal width, int maxLines) const {
    const QString full = prefix + text + suffix;
    if (!std::isfinite(width) || width <= 0 || maxLines < 1) return full;
    if (fits(full, font, width, maxLines)) return full;
    const QStringList chars = ui::desktop::graphemeClusters(text);
    const QString breakable = prefix + chars.join(QChar(0x200B)) + suffix;
    if (fits(breakable, font, width, maxLines)) return breakable;
    // Searches for the largest count that fits. At least one character has to go, hence size - 1;
    // for empty text high is -1 and the loop is skipped.
    int low = 0, high = static_cast<int>(chars.size()) - 1;
    while (low < high) {
        // Rounding up lets the loop end: with low 4 and high 5, mid is 5, so either low or high
        // moves. Rounded down, mid would be 4 and a fit would change nothing.
        const int mid = (low + high + 1) / 2;
        if (fits(compose(chars, mid, prefix, suffix), font, width, maxLines)) low = mid;
        else high = mid - 1;
    }
    return compose(chars, std::max(low, 0), prefix, suffix);
}

// ---- QR code ----

namespace {

// Codes from QRcode_encodeData() have to be released with QRcode_free(), not with delete.
struct QrDeleter {
    void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

QrCodeItem::QrCodeItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
    // Smoothed edges could leave faint seams between neighbouring dark modules.
    setAntialiasing(false);
}

// Encodes the payload only to learn its width in modules, with the same version and error
// correction settings as setPayload(), so the count matches what is painted. Gives 0 when encoding
// fails.
int QrCodeItem::moduleCount(const QString& payload) {
    const QByteArray data = payload.toUtf8();
    std::unique_ptr<QRcode, QrDeleter> code(
        QRcode_encodeData(static_cast<int>(data.size()), reinterpret_cast<const unsigned char*>(data.constData()), 0, QR_ECLEVEL_L));
    return code ? code->width : 0;
}

void QrCodeItem::setPayload(const QString& payload) {
    if (payload == payload_) return;
    payload_ = payload;
    const QByteArray data = payload.toUtf8();
    // Stays null for an empty payload or a failed encoding; both clear the modules, so paint()
    // then draws just the background.
    std::unique_ptr<QRcode, QrDeleter> code;
    if (!data.isEmpty())
        code.reset(QRcode_encodeData(static_cast<int>(data.size()), reinterpret_cast<const unsigned char*>(data.constData()),
                                     0, QR_ECLEVEL_L));
    if (code) {
        modules_ = code->width;
        bits_.resize(modules_ * modules_);
        // Only the lowest bit of each byte tells dark from light; the others describe the module's
        // role in the code. The grid is stored row by row, as paint() reads it.
        for (int i = 0; i < modules_ * modules_; ++i) bits_[i] = static_cast<char>(code->data[i] & 1);
    } else {
        modules_ = 0;
        bits_.clear();
    }
    emit payloadChanged();
    update();
}

void QrCodeItem::setBackground(const QColor& c) {
    if (c == background_) return;
    background_ = c;
    emit backgroundChanged();
    update();
}

void QrCodeItem::setQuietZone(qreal q) {
    if (q == quiet_zone_) return;
    quiet_zone_ = q;
    emit quietZoneChanged();
    update();
}

// Rounds the module size down to a multiple of one half. For available 300, targetEdge 260 and 33
// modules, the edge is 260, 260 / 33 is about 7.88, the module becomes 7.5 and the result is
// 247.5. A module is never smaller than 1, so a dense code can come out larger than the edge asked
// for.
qreal QrCodeItem::qrEdge(qreal available, qreal targetEdge, int modules) {
    const qreal edge = std::min(targetEdge, available - 20);
    if (modules <= 0) return edge;
    const qreal module = std::max<qreal>(1.0, std::floor(edge / modules * 2) / 2);
    return module * modules;
}

void QrCodeItem::paint(QPainter* painter) {
    painter->fillRect(QRectF(0, 0, width(), height()), background_);
    if (modules_ <= 0) return;
    // The quiet zone comes off both sides: 100 by 100 with a zone of 8 leaves 84, so 21 modules
    // get 4 each.
    const qreal edge = std::min(width(), height()) - 2 * quiet_zone_;
    if (edge <= 0) return;
    const qreal module = edge / modules_;
    painter->setPen(Qt::NoPen);
    painter->setBrush(Qt::black);
    for (int y = 0; y < modules_; ++y)
        for (int x = 0; x < modules_; ++x)
            if (bits_[y * modules_ + x])
                painter->drawRect(QRectF(quiet_zone_ + x * module, quiet_zone_ + y * module, module, module));
}

// ---- accessible objects of single items ----

namespace {

// The climb stops below the window's content item, so an item with no accessible ancestor there
// gets the window as its parent. Without a window it goes to the top and can end in null.
QAccessibleInterface* accessible_parent(const QQuickItem* item) {
    QQuickWindow* window = item->window();
    const QQuickItem* root = window ? window->contentItem() : nullptr;
    for (QQuickItem* p = item->parentItem(); p && p != root; p = p->parentItem())
        if (QAccessibleInterface* a = QAccessible::queryAccessibleInterface(p)) return a;
    return window ? QAccessible::queryAccessibleInterface(window) : nullptr;
}

// An item's own accessible object, without children: its parent is the nearest item above it
// that has one, else the window.
class ItemAccessible : public QAccessibleObject {
public:
    explicit ItemAccessible(QQuickItem* item) : QAccessibleObject(item) {}
    QQuickItem* quickItem() const { return static_cast<QQuickItem*>(object()); }

    QAccessibleInterface* parent() const override { return accessible_parent(quickItem()); }
    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QRect rect() const override {
        const QQuickItem* i = quickItem();
        if (!i->window()) return {};
        const QRectF scene = i->mapRectToScene(QRectF(0, 0, i->width(), i->height()));
        return QRect(i->window()->mapToGlobal(scene.topLeft().toPoint()), scene.size().toSize());
    }
    QWindow* window() const override { return quickItem()->window(); }
};

}  // namespace

// ---- progress with an accessible value ----

namespace {

// Reports the bar as a read-only range from 0 to 100, while the item stores 0 to 1: 0.256 is read
// out as 26%. An indeterminate bar gives empty text and an invalid value, as it has no number to
// tell.
class ProgressAccessible : public ItemAccessible, public QAccessibleValueInterface {
public:
    explicit ProgressAccessible(LinearProgress* item) : ItemAccessible(item) {}
    LinearProgress* item() const { return static_cast<LinearProgress*>(object()); }

    QAccessible::Role role() const override { return QAccessible::ProgressBar; }
    QAccessible::State state() const override {
        QAccessible::State s;
        s.invisible = !item()->isVisible();
        s.readOnly = true;
        return s;
    }
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) return item()->accessibleName();
        if (t == QAccessible::Value || t == QAccessible::Description)
            return item()->indeterminate() ? QString()
                                           : QStringLiteral("%1%").arg(std::lround(item()->value() * 100));
        return {};
    }
    void* interface_cast(QAccessible::InterfaceType t) override {
        // The cast has to happen before the pointer becomes void*: with two base classes, the
        // value interface sits at a different address from the accessible object.
        if (t == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
        return ItemAccessible::interface_cast(t);
    }
    QVariant currentValue() const override {
        return item()->indeterminate() ? QVariant() : QVariant(std::round(item()->value() * 100));
    }
    void setCurrentValue(const QVariant&) override {}
    QVariant maximumValue() const override { return 100.0; }
    QVariant minimumValue() const override { return 0.0; }
    QVariant minimumStepSize() const override { return 1.0; }
};

QAccessibleInterface* progress_factory(const QString& className, QObject* object) {
    if (className == QLatin1String("pelvane::app::LinearProgress") || className == QLatin1String("LinearProgress"))
        if (auto* item = qobject_cast<LinearProgress*>(object)) return new ProgressAccessible(item);
    return nullptr;
}

}  // namespace

void LinearProgress::installAccessibility() {
    // The static registers the factory once, however many bars are constructed.
    static const bool installed = [] {
        QAccessible::installFactory(progress_factory);
        return true;
    }();
    (void)installed;
}

LinearProgress::LinearProgress(QQuickItem* parent) : QQuickItem(parent) { installAccessibility(); }

void LinearProgress::setValue(qreal v) {
    v = std::clamp<qreal>(v, 0, 1);
    // qFuzzyCompare() is of no use when one side is 0, so both are shifted by 1.
    if (qFuzzyCompare(v + 1, value_ + 1)) return;
    value_ = v;
    emit valueChanged();
    QAccessibleValueChangeEvent event(this, std::round(v * 100));
    QAccessible::updateAccessibility(&event);
}

void LinearProgress::setIndeterminate(bool v) {
    if (v == indeterminate_) return;
    indeterminate_ = v;
    emit indeterminateChanged();
}

void LinearProgress::setAccessibleName(const QString& name) {
    if (name == name_) return;
    name_ = name;
    emit accessibleNameChanged();
}

// ---- push buttons with their enabled state ----

namespace {

// The object behind a QML item's Accessible properties; none while it has no such property.
QObject* accessible_attached(const QObject* item) {
    for (QObject* child : item->children())
        if (qstrcmp(child->metaObject()->className(), "QQuickAccessibleAttached") == 0) return child;
    return nullptr;
}

// Qt 6.4's accessible object of a Quick item never reports it disabled: a push button gets this
// one instead, which does. Role, name and description are the button's Accessible properties;
// pressing clicks it, as the toolkit's own press does, and does nothing while it is disabled.
class ButtonAccessible : public ItemAccessible, public QAccessibleActionInterface {
public:
    explicit ButtonAccessible(QQuickItem* item) : ItemAccessible(item) {
        // Listeners hear when a button turns disabled or enabled again (once per item).
        if (item->property("_pelvaneA11yWatched").toBool()) return;
        // The mark sits on the item because this object can be dropped and created again for the
        // same item; each new one would otherwise add another connection.
        item->setProperty("_pelvaneA11yWatched", true);
        QObject::connect(item, &QQuickItem::enabledChanged, item, [item] {
            // The event tells which state bits changed, not their new values. focusable is among
            // them because state() clears it for a disabled button.
            QAccessible::State changed;
            changed.disabled = true;
            changed.focusable = true;
            QAccessibleStateChangeEvent event(item, changed);
            QAccessible::updateAccessibility(&event);
        });
    }
    QQuickItem* item() const { return quickItem(); }
    QVariant attached(const char* name) const {
        const QObject* a = accessible_attached(item());
        return a ? a->property(name) : QVariant();
    }

    QAccessible::Role role() const override {
        // A missing property converts to 0, which is NoRole, and so falls back to Button.
        const int r = attached("role").toInt();
        return r != QAccessible::NoRole ? static_cast<QAccessible::Role>(r) : QAccessible::Button;
    }
    QAccessible::State state() const override {
        const QQuickItem* i = item();
        QAccessible::State s;
        s.invisible = !i->isVisible() || qFuzzyIsNull(i->opacity()) || !i->window() || !i->window()->isVisible();
        s.focusable = i->activeFocusOnTab() || attached("focusable").toBool();
        s.focused = i->hasActiveFocus();
        s.pressed = attached("pressed").toBool();
        s.checkable = attached("checkable").toBool();
        s.checked = attached("checked").toBool();
        s.defaultButton = attached("defaultButton").toBool();
        if (!i->isEnabled()) {
            s.disabled = true;
            s.focusable = false;
        }
        return s;
    }
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) return attached("name").toString();
        if (t == QAccessible::Description) return attached("description").toString();
        return {};
    }
    void setText(QAccessible::Text, const QString&) override {}
    void* interface_cast(QAccessible::InterfaceType t) override {
        if (t == QAccessible::ActionInterface) return static_cast<QAccessibleActionInterface*>(this);
        return ItemAccessible::interface_cast(t);
    }

    QStringList actionNames() const override {
        QStringList names{pressAction()};
        if (state().checkable) names << toggleAction();
        if (state().focusable) names << setFocusAction();
        return names;
    }
    void doAction(const QString& name) override {
        if (!item()->isEnabled()) return;
        if (name == setFocusAction()) {
            item()->forceActiveFocus(Qt::OtherFocusReason);
            return;
        }
        // toggle runs before clicked, so a click handler already sees the new checked state.
        if (name == toggleAction()) QMetaObject::invokeMethod(item(), "toggle");
        if (name == pressAction() || name == toggleAction()) QMetaObject::invokeMethod(item(), "clicked");
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }
};

// QAccessible tries the class names up the inheritance chain, so a button type defined in QML
// arrives here under its base class QQuickButton. Null leaves a button without Accessible
// properties to the other factories.
QAccessibleInterface* button_factory(const QString& className, QObject* object) {
    if (className != QLatin1String("QQuickButton")) return nullptr;
    auto* item = qobject_cast<QQuickItem*>(object);
    if (!item || !accessible_attached(item)) return nullptr;
    return new ButtonAccessible(item);
}

void install_button_accessibility() { QAccessible::installFactory(button_factory); }

}  // namespace

// Runs during static initialization, so the factory needs no explicit call.
Q_CONSTRUCTOR_FUNCTION(install_button_accessibility)

// ---- clipboard and text limits ----

void SystemClipboard::setText(const QString& text) const { QGuiApplication::clipboard()->setText(text); }

// Empty clipboard text becomes an invalid QVariant, so callers can tell that there is nothing to
// paste.
QVariant SystemClipboard::text() const {
    const QString t = QGuiApplication::clipboard()->text();
    if (t.isEmpty()) return {};
    return t;
}

bool TextLimits::exceedsLimit(const QString& text) {
    if (text.toUtf8().size() > maxBytes()) return true;
    // Quick bounds before counting clusters.
    if (text.size() <= maxCharacters()) return false;
    return TextMeter::countCharacters(text) > maxCharacters();
}

qsizetype TextMeter::countCharacters(const QString& text) {
    // Below U+0300 every code unit is a character of its own, but for CR LF: no combining mark,
    // joiner, surrogate or other extending character is there.
    qsizetype pairs = 0;
    const char16_t* u = reinterpret_cast<const char16_t*>(text.utf16());
    for (qsizetype i = 0, n = text.size(); i < n; ++i) {
        // One such unit is enough to have the whole text counted by grapheme cluster; the pairs
        // found so far no longer matter.
        if (u[i] >= 0x300) return ui::desktop::graphemeCount(text);
        if (u[i] == u'\n' && i > 0 && u[i - 1] == u'\r') ++pairs;
    }
    // The letter a, CR, LF and the letter b are 4 units with one pair, so 3 characters.
    return text.size() - pairs;
}

void TextMeter::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    // Both counts are stored before the signals, so a listener reads numbers that belong to the
    // new text. judge() compares these stored counts and never counts again.
    characters_ = static_cast<int>(countCharacters(text));
    bytes_ = static_cast<int>(QStringView(text).toUtf8().size());
    emit textChanged();
    emit counted();
    judge();
}

void TextMeter::setMaxCharacters(int n) {
    if (n == max_characters_) return;
    max_characters_ = n;
    emit limitsChanged();
    judge();
}

void TextMeter::setMaxBytes(int n) {
    if (n == max_bytes_) return;
    max_bytes_ = n;
    emit limitsChanged();
    judge();
}

void TextMeter::judge() {
    // A limit of 0 or less is switched off. With a limit of 100, 100 characters pass and 101 do
    // not.
    const bool over = (max_characters_ > 0 && characters_ > max_characters_) || (max_bytes_ > 0 && bytes_ > max_bytes_);
    if (over == too_long_) return;
    too_long_ = over;
    emit tooLongChanged();
}

QStringList TextPieces::split(const QString& text) { return ui::desktop::textPieces(text, pieceUnits, pieceLines); }

}  // namespace pelvane::app

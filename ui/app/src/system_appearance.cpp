/*
 * Tracks whether the desktop asks for a dark look. The constructor takes a first answer from Qt's
 * palette, so a value exists before D-Bus is touched. start() then listens to the settings portal
 * and asks for the current value without blocking; both answers are unwrapped to a number and meet
 * in apply(), which signals only a real change. With no session bus or no usable reply, the
 * palette's answer stands.
 */
#include <pelvane/app/system_appearance.hpp>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QPalette>

namespace pelvane::app {
namespace {

const QString portal_service = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portal_path = QStringLiteral("/org/freedesktop/portal/desktop");
const QString settings_interface = QStringLiteral("org.freedesktop.portal.Settings");
const QString appearance_namespace = QStringLiteral("org.freedesktop.appearance");
const QString color_scheme = QStringLiteral("color-scheme");

bool palette_is_dark() {
    const QColor window = QGuiApplication::palette().color(QPalette::Window);
    return window.lightness() < 128;
}

// The portal wraps the value once more in Read's answer; accept either form.
std::optional<uint> unwrap(QVariant v) {
    // A doubly wrapped number takes two passes and a singly wrapped one takes one. The bound of
    // three stops on deeper nesting, and what is still wrapped then fails toUInt and gives
    // nullopt.
    for (int depth = 0; depth < 3 && v.canConvert<QDBusVariant>() && v.userType() == qMetaTypeId<QDBusVariant>(); ++depth)
        v = v.value<QDBusVariant>().variant();
    bool ok = false;
    const uint value = v.toUInt(&ok);
    if (!ok) return std::nullopt;
    return value;
}

}  // namespace

SystemAppearance::SystemAppearance(QObject* parent) : QObject(parent) { dark_ = palette_is_dark(); }

void SystemAppearance::start() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    // Subscribed before the read is sent, so a change made while the read is in flight is still
    // heard.
    bus.connect(portal_service, portal_path, settings_interface, QStringLiteral("SettingChanged"), this,
                SLOT(onSettingChanged(QDBusMessage)));
    QDBusMessage read =
        QDBusMessage::createMethodCall(portal_service, portal_path, settings_interface, QStringLiteral("Read"));
    read << appearance_namespace << color_scheme;
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(read), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        const QDBusMessage reply = w->reply();
        // An error reply, as when no portal runs, leaves the palette's answer in place.
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return;
        if (auto value = unwrap(reply.arguments().constFirst())) apply(darkForColorScheme(*value), true);
    });
}

void SystemAppearance::onSettingChanged(const QDBusMessage& message) {
    const QVariantList args = message.arguments();
    if (args.size() != 3 || args[0].toString() != appearance_namespace || args[1].toString() != color_scheme) return;
    if (auto v = unwrap(args[2])) apply(darkForColorScheme(*v), true);
}

void SystemAppearance::apply(bool dark, bool portal) {
    // Set before the early return: a portal answer that agrees with the current look still counts
    // as coming from the portal.
    from_portal_ = from_portal_ || portal;
    if (dark == dark_) return;
    dark_ = dark;
    emit darkChanged(dark_);
}

}  // namespace pelvane::app

/*
 * Sends requests to show or cancel an incoming notification over the desktop channel, with the id
 * tying a cancel to its earlier show; no reply is handled.
 */
#include <pelvane/ui/desktop/notification_gateway.hpp>

namespace pelvane::ui::desktop {

void IncomingNotificationGateway::showIncoming(const QString& id, const QString& title, const QString& body) {
    // Without an id the notification could not be cancelled later, so the request is dropped
    // silently.
    if (id.isEmpty()) return;
    channels::MethodChannel(*ui_, "pelvane/desktop")
        .invokeMethod("showIncomingNotification",
                      channels::Value::map({{"id", channels::Value(id)},
                                            {"title", channels::Value(title)},
                                            {"body", channels::Value(body)}}),
                      {}, this);
}

void IncomingNotificationGateway::cancelIncoming(const QString& id) {
    if (id.isEmpty()) return;
    channels::MethodChannel(*ui_, "pelvane/desktop")
        .invokeMethod("cancelIncomingNotification", channels::Value::map({{"id", channels::Value(id)}}), {}, this);
}

}  // namespace pelvane::ui::desktop

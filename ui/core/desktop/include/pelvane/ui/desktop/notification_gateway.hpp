#pragma once
// Shows and withdraws the system notification of an incoming offer through the host
// ("showIncomingNotification", "cancelIncomingNotification" on "pelvane/desktop"). Title and
// body are plain text; the host escapes markup. Missing handlers and host errors are dropped;
// an empty id sends nothing.

#include <pelvane/channels/messenger.hpp>

#include <QObject>

namespace pelvane::ui::desktop {

class IncomingNotificationGateway : public QObject {
    Q_OBJECT

public:
    explicit IncomingNotificationGateway(channels::Endpoint& ui, QObject* parent = nullptr)
        : QObject(parent), ui_(&ui) {}

    virtual void showIncoming(const QString& id, const QString& title, const QString& body);
    virtual void cancelIncoming(const QString& id);

private:
    channels::Endpoint* ui_;
};

// Linux has no notification permission step: no request is ever needed.
struct NotificationPermissionGateway {
    static bool isRequestRequired() { return false; }
    static bool requestPermission() { return true; }
};

}  // namespace pelvane::ui::desktop

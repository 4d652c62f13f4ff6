/*
 * Shows the desktop's panel through a D-Bus call and turns the answer into local paths. For each
 * panel the presenter creates a PortalRequest, which subscribes to the Request path it works out,
 * then sends OpenFile. A Response signal leads to the done callback; an error or empty reply to
 * the call leads to the fallback instead. Either way the request drops both callbacks and deletes
 * itself, so the caller hears from one side only. The folder panel takes the same route and keeps
 * the first path.
 */
#include <pelvane/ui/files/portal_dialogs.hpp>

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QGuiApplication>
#include <QRandomGenerator>
#include <QUrl>

namespace pelvane::ui::files {

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kChooser = QStringLiteral("org.freedesktop.portal.FileChooser");
const QString kRequest = QStringLiteral("org.freedesktop.portal.Request");

// One OpenFile call: follows its Request object until the Response, then answers once and goes.
class PortalRequest : public QObject {
    Q_OBJECT
public:
    PortalRequest(QDBusConnection bus, std::function<void(std::optional<QStringList>)> done,
                  std::function<void()> fallback)
        : m_bus(std::move(bus)), m_done(std::move(done)), m_fallback(std::move(fallback)) {}

    void start(const QString& parentWindow, const QString& title, bool directory) {
        // The Request's path is known before the call, so its Response cannot be missed.
        const QString token = QStringLiteral("pelvane%1").arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0'));
        // The portal derives the path from the caller's unique bus name and the handle_token
        // option: ":1.42" becomes "1_42", followed by the token. The token sent below must
        // therefore be the very one used here, or the subscription listens on the wrong path.
        QString sender = m_bus.baseService().mid(1);
        sender.replace(QLatin1Char('.'), QLatin1Char('_'));
        follow(QStringLiteral("%1/request/%2/%3").arg(kPath, sender, token));

        QVariantMap options;
        options.insert(QStringLiteral("handle_token"), token);
        options.insert(QStringLiteral("modal"), true);
        options.insert(QStringLiteral("multiple"), !directory);
        options.insert(QStringLiteral("directory"), directory);
        QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kChooser, QStringLiteral("OpenFile"));
        call << parentWindow << title << options;
        // The reply to this call only acknowledges the request; the choice comes later with the
        // Response. The watcher is a child of the request, so it cannot outlive the object its
        // lambda uses.
        auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
            w->deleteLater();
            const QDBusMessage reply = w->reply();
            if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
                // No portal (or none with a file chooser) on this bus: Qt's dialog instead.
                unfollow();
                // Moved out, and m_done cleared, before the callback runs, so a late Response
                // finds nothing to answer. deleteLater only schedules the deletion, which keeps
                // this object valid until the callback returns.
                auto fallback = std::move(m_fallback);
                m_done = nullptr;
                deleteLater();
                if (fallback) fallback();
                return;
            }
            // An older portal names the Request itself.
            const QString handle = qvariant_cast<QDBusObjectPath>(reply.arguments().constFirst()).path();
            if (!handle.isEmpty() && handle != m_followed) {
                unfollow();
                follow(handle);
            }
        });
    }

private slots:
    // Takes the message whole: Qt 6.4's QtDBus does not match a slot with a map of variants.
    void onResponse(const QDBusMessage& message) {
        const QVariantList args = message.arguments();
        std::optional<QStringList> chosen;
        // Response code 0 means the user confirmed; another code, or an unexpected number of
        // arguments, leaves chosen unset and is answered as a cancel. A confirmed choice without
        // local files gives an empty list instead.
        if (args.size() == 2 && args[0].toUInt() == 0) {
            // The nested map arrives still marshalled as a QDBusArgument, so it needs qdbus_cast
            // to be read.
            const QVariantMap results = qdbus_cast<QVariantMap>(args[1]);
            chosen = localPathsOfUris(results.value(QStringLiteral("uris")).toStringList());
        }
        unfollow();
        auto done = std::move(m_done);
        // A moved-from std::function has an unspecified state, so it is cleared explicitly for the
        // check below to hold if another Response arrives before deletion.
        m_done = nullptr;
        m_fallback = nullptr;
        deleteLater();
        if (done) done(chosen);
    }

private:
    void follow(const QString& path) {
        m_followed = path;
        m_bus.connect(kService, path, kRequest, QStringLiteral("Response"), this, SLOT(onResponse(QDBusMessage)));
    }
    void unfollow() {
        if (m_followed.isEmpty()) return;
        // Disconnecting needs the same service, path and signal as connecting, which is why the
        // followed path is remembered.
        m_bus.disconnect(kService, m_followed, kRequest, QStringLiteral("Response"), this, SLOT(onResponse(QDBusMessage)));
        m_followed.clear();
    }

    QDBusConnection m_bus;
    std::function<void(std::optional<QStringList>)> m_done;
    std::function<void()> m_fallback;
    QString m_followed;
};

}  // namespace

QString portalParentWindow(const QString& platformName, quintptr windowId) {
    // On "xcb", window id 255 gives "x11:ff"; an id of 0 gives no parent.
    if (platformName != u"xcb" || windowId == 0) return {};
    return QStringLiteral("x11:") + QString::number(windowId, 16);
}

QStringList localPathsOfUris(const QStringList& uris) {
    QStringList paths;
    for (const QString& uri : uris) {
        const QUrl url(uri);
        // toLocalFile also decodes the URI: one ending in "a%20b.txt" gives a path ending in "a
        // b.txt".
        if (url.isLocalFile() && !url.toLocalFile().isEmpty()) paths << url.toLocalFile();
    }
    return paths;
}

PortalDialogPresenter::PortalDialogPresenter(QDBusConnection bus, DialogPresenter& fallback, QWindow* parentWindow,
                                             DialogTextsLookup texts)
    : m_bus(std::move(bus)), m_fallback(fallback), m_window(parentWindow), m_texts(std::move(texts)) {}

void PortalDialogPresenter::open(bool directory, std::function<void(std::optional<QStringList>)> done,
                                 std::function<void()> fallback) {
    // Without a bus connection the fallback runs at once, inside this call, and done is left to
    // it.
    if (!m_bus.isConnected()) return fallback();
    // Looked up for each panel, so a changed UI language shows in the next one.
    const DialogTexts texts = m_texts ? m_texts() : DialogTexts{};
    const QString parent =
        m_window ? portalParentWindow(QGuiApplication::platformName(), static_cast<quintptr>(m_window->winId())) : QString();
    // Nothing else owns the request: it outlives this call and deletes itself once it has been
    // answered.
    auto* request = new PortalRequest(m_bus, std::move(done), std::move(fallback));
    request->start(parent, directory ? texts.folderTitle : texts.filesTitle, directory);
}

void PortalDialogPresenter::openFiles(std::function<void(std::optional<QStringList>)> done) {
    // Both routes get their own copy of done, since only one will run. The fallback captures this,
    // so the presenter must live until the portal has replied.
    open(false, done, [this, done] { m_fallback.openFiles(done); });
}

void PortalDialogPresenter::openFolder(std::function<void(std::optional<QString>)> done) {
    open(
        true,
        [done](std::optional<QStringList> paths) {
            // An empty list, as when no chosen URI was local, counts as a cancel because there is
            // no folder to answer.
            if (!paths || paths->isEmpty()) return done(std::nullopt);
            done(paths->constFirst());
        },
        [this, done] { m_fallback.openFolder(done); });
}

}  // namespace pelvane::ui::files

#include "portal_dialogs.moc"

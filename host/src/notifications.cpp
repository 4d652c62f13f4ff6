/*
 * Keeps incoming-transfer notifications in step with a server that answers asynchronously. show()
 * trims the texts and settles whether the body must be escaped, then post() sends Notify and
 * stores the server's id when the reply comes. That id is what a later post() replaces, what
 * close() withdraws and what the two signal slots match on. A notification can be withdrawn before
 * its id is known, so calls in flight are counted and the withdrawal is carried out on reply.
 */
#include "notifications.hpp"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QTextBoundaryFinder>

#include "host_strings.hpp"

namespace pelvane::host {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

// Works in one pass over the input, so the ampersands it inserts are not escaped again.
QString escapeMarkup(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (const QChar c : text) {
    if (c == u'&') out += QStringLiteral("&amp;");
    else if (c == u'<') out += QStringLiteral("&lt;");
    else if (c == u'>') out += QStringLiteral("&gt;");
    else out += c;
  }
  return out;
}

}  // namespace

QString firstGraphemes(const QString& text, int n) {
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  int count = 0;
  while (count < n && finder.toNextBoundary() >= 0) ++count;
  // Text with fewer than n clusters comes back whole. For "abc" and n = 2 the finder stops at
  // position 2 and "ab" is returned.
  if (count < n || finder.position() < 0) return text;
  return text.left(finder.position());
}

int graphemeCount(const QString& text) {
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  // Each step ends one cluster, so a letter followed by a combining accent counts once and empty
  // text gives 0.
  int count = 0;
  while (finder.toNextBoundary() >= 0) ++count;
  return count;
}

IncomingNotifications::IncomingNotifications(QDBusConnection bus, QWindow* window, std::function<void()> onActivated,
                                             QObject* parent)
    : QObject(parent), m_bus(std::move(bus)), m_window(window), m_onActivated(std::move(onActivated)) {
  if (m_bus.isConnected()) {
    m_bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                  SLOT(onActionInvoked(uint, QString)));
    m_bus.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                  SLOT(onNotificationClosed(uint, uint)));
  }
}

void IncomingNotifications::show(const QString& id, const QString& title, const QString& body) {
  const QString identifier = QStringLiteral("incoming.") + id;
  const QString cutTitle = firstGraphemes(title, kMaxTitle);
  // Cut before any escaping, so the limit counts the characters the user sees and cannot split an
  // entity.
  const QString cutBody = firstGraphemes(body, kMaxBody);
  if (!m_bus.isConnected()) {
    attention();
    return;
  }
  // Tests whether an answer is held, not what it says: a stored false also posts at once.
  if (m_bodyMarkup) {
    post(identifier, cutTitle, cutBody);
    return;
  }
  // The body is escaped only for a server that reads markup: ask once, then post.
  const QDBusMessage ask = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("GetCapabilities"));
  auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(ask), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, identifier, cutTitle, cutBody](QDBusPendingCallWatcher* call) {
            call->deleteLater();
            QDBusPendingReply<QStringList> reply = *call;
            if (reply.isError()) {
              attention();
              return;
            }
            // Several shows may ask before the first reply arrives; the first answer is kept. An
            // error stores nothing, so the next show() asks again.
            if (!m_bodyMarkup) m_bodyMarkup = reply.value().contains(QStringLiteral("body-markup"));
            post(identifier, cutTitle, cutBody);
          });
}

void IncomingNotifications::post(const QString& identifier, const QString& title, const QString& body) {
  if (!m_active.contains(identifier)) {
    // With 64 active, a new identifier pushes out the oldest. An identifier already listed keeps
    // its place and closes nothing.
    if (m_active.size() >= kMaxActive) close(m_active.takeFirst());
    m_active.append(identifier);
  }
  QVariantMap hints;
  hints.insert(QStringLiteral("x-pelvane-identifier"), identifier);
  hints.insert(QStringLiteral("x-pelvane-thread"), QStringLiteral("pelvane.incoming"));
  hints.insert(QStringLiteral("sound-name"), QStringLiteral("message-new-instant"));
  QDBusMessage notify = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
  // A known server id makes the server replace that notification; 0 asks for a new one. The
  // argument types must match the Notify signature, hence 0u and qint32, where -1 leaves the
  // expiry to the server.
  notify << QStringLiteral("Pelvane") << m_serverIds.value(identifier, 0u) << QString() << title
         << (m_bodyMarkup.value_or(false) ? escapeMarkup(body) : body)
         << QStringList{QStringLiteral("default"), hostString(QStringLiteral("tray.show"))} << hints
         << qint32(-1);
  // A count, not a flag, because the same identifier can be posted again before the first reply.
  m_pending[identifier] += 1;
  auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(notify), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, identifier](QDBusPendingCallWatcher* call) {
    call->deleteLater();
    QDBusPendingReply<uint> reply = *call;
    // The entry must go at zero, since close() takes its mere presence to mean a call is in
    // flight.
    if (--m_pending[identifier] <= 0) m_pending.remove(identifier);
    if (reply.isError()) {
      attention();
      return;
    }
    const uint serverId = reply.value();
    if (m_closeOnReply.value(identifier) || !m_active.contains(identifier)) {
      // Withdrawn while the server was still showing it.
      QDBusMessage closing =
          QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("CloseNotification"));
      closing << serverId;
      m_bus.asyncCall(closing);
      // The mark stays until the last reply: with two calls in flight, both notifications get
      // closed.
      if (!m_pending.contains(identifier)) m_closeOnReply.remove(identifier);
      return;
    }
    m_serverIds.insert(identifier, serverId);
  });
}

// Callers take the identifier out of m_active first. A replacement in flight needs both halves:
// close the known id now and mark the coming reply.
void IncomingNotifications::close(const QString& identifier) {
  const auto found = m_serverIds.find(identifier);
  if (found != m_serverIds.end()) {
    QDBusMessage closing = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("CloseNotification"));
    closing << found.value();
    m_bus.asyncCall(closing);
    m_serverIds.erase(found);
  }
  if (m_pending.contains(identifier)) m_closeOnReply.insert(identifier, true);
}

void IncomingNotifications::cancel(const QString& id) {
  const QString identifier = QStringLiteral("incoming.") + id;
  m_active.removeAll(identifier);
  close(identifier);
}

void IncomingNotifications::clear() {
  if (m_active.isEmpty()) return;
  // The list is emptied before the closing starts, so a late reply finds its identifier inactive
  // and closes its own notification.
  const QStringList taken = std::exchange(m_active, {});
  for (const QString& identifier : taken) close(identifier);
}

void IncomingNotifications::onActionInvoked(uint serverId, const QString& /*action*/) {
  // Only a response to one of ours counts; other applications share the server.
  for (auto it = m_serverIds.cbegin(); it != m_serverIds.cend(); ++it) {
    if (it.value() == serverId) {
      if (m_onActivated) m_onActivated();
      // clear() erases from the hash being walked, so the loop must end right after it.
      clear();
      return;
    }
  }
}

void IncomingNotifications::onNotificationClosed(uint serverId, uint /*reason*/) {
  for (auto it = m_serverIds.begin(); it != m_serverIds.end(); ++it) {
    if (it.value() == serverId) {
      // Only the server id is forgotten; the identifier stays active, and posting it again starts
      // a new notification.
      m_serverIds.erase(it);
      return;
    }
  }
}

void IncomingNotifications::attention() {
  if (m_window) m_window->alert(0);
}

}  // namespace pelvane::host

#pragma once
// Incoming-transfer notifications through org.freedesktop.Notifications (session bus).
// There is no permission model: a server that owns or can be activated for the name shows
// them. No server, or an error reply, asks for the window's attention instead. Main thread.

#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWindow>

#include <functional>
#include <optional>

namespace pelvane::host {

class IncomingNotifications : public QObject {
  Q_OBJECT
 public:
  static constexpr int kMaxActive = 64;
  static constexpr int kMaxTitle = 120;
  static constexpr int kMaxBody = 300;

  // window: the attention target; onActivated: the user clicked one of ours.
  IncomingNotifications(QDBusConnection bus, QWindow* window, std::function<void()> onActivated,
                        QObject* parent = nullptr);

  // Once-only request; on this platform it only sets its flag.
  void requestAuthorizationIfNeeded() { m_permissionRequested = true; }
  bool permissionRequested() const { return m_permissionRequested; }

  void show(const QString& id, const QString& title, const QString& body);
  void cancel(const QString& id);
  void clear();

  const QStringList& activeIds() const { return m_active; }

 private slots:
  void onActionInvoked(uint serverId, const QString& action);
  void onNotificationClosed(uint serverId, uint reason);

 private:
  void post(const QString& identifier, const QString& title, const QString& body);
  void close(const QString& identifier);
  void attention();

  QDBusConnection m_bus;
  QPointer<QWindow> m_window;
  std::function<void()> m_onActivated;
  bool m_permissionRequested = false;
  // The server's capabilities, asked for once.
  std::optional<bool> m_bodyMarkup;
  QStringList m_active;                // oldest first, "incoming." + id
  QHash<QString, uint> m_serverIds;    // identifier -> the server's id
  QHash<QString, int> m_pending;       // identifier -> Notify calls not answered yet
  QHash<QString, bool> m_closeOnReply; // withdrawn while its Notify was under way
};

// The first n grapheme clusters of text.
QString firstGraphemes(const QString& text, int n);
// Grapheme clusters in text.
int graphemeCount(const QString& text);

}  // namespace pelvane::host

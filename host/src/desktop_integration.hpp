#pragma once
// The host side of the channel "pelvane/desktop": version facts, receive folders, send-source
// bookmarks, opening folders, the update hand-off, the window title, notifications, and the
// events "filesDropped", "networkChanged" and "resumed". It also carries the tray, the
// notifications and the network watch. Main thread; the window owns it.

#include <QKeySequence>
#include <QObject>
#include <QPointer>
#include <QQuickView>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <pelvane/channels/messenger.hpp>

#include "bundle.hpp"
#include "network_watch.hpp"
#include "notifications.hpp"
#include "receive_folders.hpp"
#include "send_source_bookmarks.hpp"
#include "tray.hpp"

class QMimeData;

namespace pelvane::host {

class NativeDesktopIntegration : public QObject {
  Q_OBJECT
 public:
  static constexpr int kMaxDropped = 1000;
  static constexpr int kMaxTitle = 64;
  static constexpr int kMaxNotificationId = 128;

  struct Options {
    HostPaths paths;
    ReceiveFolders::Chooser chooser;  // empty: the modal folder dialog
    bool watchNetwork = true;
  };

  NativeDesktopIntegration(QQuickView* window, channels::Endpoint& host, std::function<void()> onTrayScreenshot,
                           Options options);
  ~NativeDesktopIntegration() override;

  void handle(const channels::MethodCall& call, channels::MethodResult result);
  // Sends {"type": type, ...extra} as the method "event", after the current main-thread work.
  void emitEvent(const std::string& type, channels::Map extra = {});

  bool canAcceptDrop(const QMimeData* data) const;
  bool acceptDrop(const QMimeData* data);

  void installTrayIfNeeded();
  void updateScreenshotShortcut(const QKeySequence& shortcut);
  bool isForegroundWindowVisible() const;

  // Tray actions (the menu calls them; so does the probe).
  void showWindow();
  void triggerScreenshot();
  void openReceiveFolder();
  void quit();

  StatusTray& tray() { return m_tray; }
  IncomingNotifications& notifications() { return *m_notifications; }

 private:
  void versionMap(channels::MethodResult result) const;
  void selectReceiveDirectory(channels::MethodResult result);
  void applyUpdate(channels::MethodResult result);

  QPointer<QQuickView> m_window;
  channels::MethodChannel m_channel;
  std::function<void()> m_onTrayScreenshot;
  HostPaths m_paths;
  StatusTray m_tray;
  std::unique_ptr<IncomingNotifications> m_notifications;
  std::unique_ptr<NetworkWatch> m_network;
  SendSourceBookmarkWorker m_sendSources;
  ReceiveFolders m_receiveFolders;
  QString m_receiveDirectory;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// The paths of a drop: nothing for no URL, more than 1,000, or any that is not a file URL.
std::optional<QStringList> droppedPaths(const QList<QUrl>& urls);

// Opens a folder in the file viewer: realpath, a directory, then the desktop's opener. Never a file.
bool openFolder(const QString& path);
// Shows the item in the file manager (FileManager1.ShowItems), else opens its folder.
void revealPath(const QString& path);

}  // namespace pelvane::host

#pragma once
// The status-bar item: a QSystemTrayIcon (StatusNotifierItem or XEmbed, as Qt finds a host)
// with its five-entry menu. Created once by installIfNeeded; its texts follow the host's
// language. Main thread.

#include <QAction>
#include <QKeySequence>
#include <QMenu>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>

#include <functional>
#include <memory>

namespace pelvane::host {

class StatusTray {
 public:
  struct Actions {
    std::function<void()> showWindow;
    std::function<void()> triggerScreenshot;
    std::function<void()> openReceiveFolder;
    std::function<void()> quit;
  };

  explicit StatusTray(Actions actions);
  ~StatusTray();

  bool installed() const { return m_item != nullptr; }
  // receiveFolderEnabled: whether a receive folder is known at this moment.
  void installIfNeeded(bool receiveFolderEnabled);
  void enableReceiveFolder();
  // An empty sequence removes the shortcut. Lost when the item is not installed yet.
  void updateScreenshotShortcut(const QKeySequence& shortcut);

  // The menu's entries in order (nothing before installation).
  QMenu* menu() const { return m_menu.get(); }
  QAction* action(const QString& key) const;
  QString toolTip() const;

 private:
  // The entries' texts and the tooltip in the host's current language.
  void retitle();

  Actions m_actions;
  std::unique_ptr<QMenu> m_menu;
  std::unique_ptr<QSystemTrayIcon> m_item;
  QPointer<QAction> m_screenshot;
  QPointer<QAction> m_receiveFolder;
};

}  // namespace pelvane::host

/*
 * Builds the tray icon and its menu once and keeps their texts current. Each entry's string key is
 * also its object name, which is how retitle finds the new text and action finds the entry. Calls
 * that change an entry do nothing before installIfNeeded has run.
 */
#include "tray.hpp"

#include <QIcon>

#include "host_strings.hpp"

namespace pelvane::host {

StatusTray::StatusTray(Actions actions) : m_actions(std::move(actions)) {}

StatusTray::~StatusTray() {
  if (m_item) m_item->hide();
}

void StatusTray::installIfNeeded(bool receiveFolderEnabled) {
  if (m_item) return;
  m_menu = std::make_unique<QMenu>();
  // The callback is copied into the connection, and an empty one makes the entry do nothing when
  // clicked.
  auto add = [this](const char* key, const std::function<void()>& run) {
    QAction* action = m_menu->addAction(hostString(QString::fromLatin1(key)));
    action->setObjectName(QString::fromLatin1(key));
    QObject::connect(action, &QAction::triggered, action, [run] {
      if (run) run();
    });
    return action;
  };
  add("tray.show", m_actions.showWindow);
  m_screenshot = add("tray.screenshot", m_actions.triggerScreenshot);
  m_receiveFolder = add("tray.openReceiveFolder", m_actions.openReceiveFolder);
  m_receiveFolder->setEnabled(receiveFolderEnabled);
  m_menu->addSeparator()->setObjectName(QStringLiteral("separator"));
  QAction* quit = add("tray.quit", m_actions.quit);
  quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));

  QIcon icon(QStringLiteral(":/pelvane-host/TrayIcon.svg"));
  // Drawn in the panel's colours where the tray host supports it.
  icon.setIsMask(true);
  m_item = std::make_unique<QSystemTrayIcon>(icon);
  m_item->setToolTip(hostString(QStringLiteral("tray.accessibility")));
  // The icon does not take ownership of the menu. m_item is declared after m_menu, so it is
  // destroyed first and never points to a deleted menu.
  m_item->setContextMenu(m_menu.get());
  m_item->show();
  // A language chosen in Settings reaches the menu at once.
  QObject::connect(&HostLanguage::instance(), &HostLanguage::changed, m_menu.get(), [this] { retitle(); });
}

void StatusTray::retitle() {
  if (!m_menu) return;
  // The separator has an object name too, but that is not a text key, so it is skipped.
  for (QAction* action : m_menu->actions())
    if (!action->isSeparator()) action->setText(hostString(action->objectName()));
  if (m_item) m_item->setToolTip(hostString(QStringLiteral("tray.accessibility")));
}

QString StatusTray::toolTip() const { return m_item ? m_item->toolTip() : QString(); }

void StatusTray::enableReceiveFolder() {
  if (m_receiveFolder) m_receiveFolder->setEnabled(true);
}

void StatusTray::updateScreenshotShortcut(const QKeySequence& shortcut) {
  if (m_screenshot) m_screenshot->setShortcut(shortcut);
}

QAction* StatusTray::action(const QString& key) const {
  if (!m_menu) return nullptr;
  for (QAction* action : m_menu->actions()) {
    if (action->objectName() == key) return action;
  }
  return nullptr;
}

}  // namespace pelvane::host

#include "main_host_window.hpp"

#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QMimeData>
#include <QRegularExpression>
#include <QScreen>

#include <cmath>

#include "clipboard_bridge.hpp"
#include "native_discovery.hpp"
#include <pelvane/host/screenshot/annotation_style_store.hpp>
#include <pelvane/host/screenshot/capture_provider.hpp>
#include <pelvane/host/screenshot/global_hotkey.hpp>
#include <pelvane/host/screenshot/screenshot_bridge.hpp>
#include <pelvane/host/screenshot/screenshot_strings.hpp>

#include "host_settings.hpp"
#include "host_strings.hpp"

namespace pelvane::host {

namespace {

constexpr int kInitialWidth = 1100;
constexpr int kInitialHeight = 760;

bool onWayland() { return QGuiApplication::platformName().startsWith(QStringLiteral("wayland")); }

// Once per process, before the first overlay: the stored annotation styles live in the host's
// settings file (memory only without a support folder), the overlay's texts in its table.
void useHostScreenshotSettings(const HostPaths& paths) {
  static bool done = false;
  if (done) return;
  done = true;
  if (paths.support) {
    if (std::shared_ptr<QSettings> settings = openHostSettings(*paths.support)) {
      screenshot::AnnotationToolSettingsStore::setSharedStorage(std::make_shared<screenshot::SettingsStyleStorage>(
          settings, [](QSettings& written) { syncHostSettings(written); }));
    }
  }
  screenshot::setScreenshotTextLookup([](const QString& key) -> std::optional<QString> {
    const QString text = hostString(key);
    if (text == key) return std::nullopt;
    return text;
  });
}

}  // namespace

QPoint centredPosition(const QRect& available, int width, int height) {
  const double centreX = available.x() + available.width() / 2.0;
  const double centreY = available.y() + available.height() / 2.0;
  const double x = std::max<double>(available.x(), centreX - width / 2.0);
  const double y = std::max<double>(available.y(), centreY - height / 2.0);
  return {static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y))};
}

QKeySequence trayShortcut(const std::optional<HotkeyChord>& chord) {
  if (!chord || chord->key.isEmpty()) return {};
  QString text;
  if (chord->meta) text += QStringLiteral("Meta+");
  if (chord->control) text += QStringLiteral("Ctrl+");
  if (chord->alt) text += QStringLiteral("Alt+");
  if (chord->shift) text += QStringLiteral("Shift+");
  static const QRegularExpression function(QStringLiteral("^F([1-9]|1[0-2])$"));
  text += function.match(chord->key).hasMatch() ? chord->key : chord->key.toLower();
  return QKeySequence::fromString(text, QKeySequence::PortableText);
}

MainHostWindow::MainHostWindow(channels::Messenger& messenger, const UiStarter& startUi,
                               NativeDesktopIntegration::Options options) {
  setTitle(QStringLiteral("Pelvane"));
  setResizeMode(QQuickView::SizeRootObjectToView);
  // 1-4: the UI root in a window that keeps the size it was made with.
  resize(kInitialWidth, kInitialHeight);
  const QSize size = this->size();
  if (startUi) startUi(*this, messenger);
  resize(size);
  // 5
  centerOnScreen();
  // 6
  nativeDiscovery = std::make_shared<NativeDiscoveryAdapter>(messenger.host());
  // The host's texts in the UI's language, following a choice in Settings.
  HostLanguage::instance().follow(options.paths.support);
  // 7: the screen-capture provider, the hotkey manager and the screenshot bridge, with the
  // annotation styles in the host's settings file and the overlay's texts from its table.
  useHostScreenshotSettings(options.paths);
  screenshotBridge = std::make_shared<screenshot::NativeScreenshotBridge>(
      this, messenger.host(), std::make_unique<screenshot::X11ScreenCaptureProvider>(),
      std::make_unique<screenshot::X11GlobalHotkeyManager>());
  // 8
  std::weak_ptr<screenshot::NativeScreenshotBridge> shot = screenshotBridge;
  desktopIntegration = std::make_shared<NativeDesktopIntegration>(
      this, messenger.host(),
      [shot] {
        if (auto bridge = shot.lock()) bridge->startFromTray();
      },
      std::move(options));
  // 9: every hotkey change reaches the tray's screenshot entry.
  screenshotBridge->onHotkeyChanged = [this](const std::optional<screenshot::NativeHotkeyBinding>& binding) {
    std::optional<HotkeyChord> chord;
    if (binding) chord = HotkeyChord{binding->key, binding->meta, binding->control, binding->alt, binding->shift};
    hotkeyChanged(chord);
  };
  // 10
  clipboardBridge = std::make_shared<NativeClipboardBridge>(messenger.host());
  // 11: drops arrive through event(); only text/uri-list is taken.
  // 13
  ensureTrayItemIsInstalled();
}

MainHostWindow::~MainHostWindow() = default;

void MainHostWindow::centerOnScreen() {
  // Wayland does not let a client place its window.
  if (onWayland()) return;
  QScreen* target = screen();
  if (!target) target = QGuiApplication::primaryScreen();
  if (!target) return;
  setPosition(centredPosition(target->availableGeometry(), width(), height()));
}

void MainHostWindow::ensureTrayItemIsInstalled() {
  if (desktopIntegration) desktopIntegration->installTrayIfNeeded();
}

void MainHostWindow::prepareForApplicationTermination() {
  // The hotkey goes and an open overlay answers its capture as cancelled.
  if (screenshotBridge) screenshotBridge->applicationWillTerminate();
  if (nativeDiscovery) nativeDiscovery->stop();
}

void MainHostWindow::hotkeyChanged(const std::optional<HotkeyChord>& chord) {
  std::weak_ptr<NativeDesktopIntegration> integration = desktopIntegration;
  if (auto target = integration.lock()) target->updateScreenshotShortcut(trayShortcut(chord));
}

bool MainHostWindow::dragEntered(const QMimeData* data) {
  return desktopIntegration && desktopIntegration->canAcceptDrop(data);
}

bool MainHostWindow::dropped(const QMimeData* data) {
  return desktopIntegration && desktopIntegration->acceptDrop(data);
}

bool MainHostWindow::event(QEvent* event) {
  switch (event->type()) {
    case QEvent::Close:
      // The application lives on in the tray; a reopen brings the same window back.
      event->ignore();
      hide();
      return true;
    case QEvent::DragEnter:
    case QEvent::DragMove: {
      auto* drag = static_cast<QDragMoveEvent*>(event);
      if (dragEntered(drag->mimeData())) {
        drag->setDropAction(Qt::CopyAction);
        drag->accept();
      } else {
        drag->ignore();
      }
      return true;
    }
    case QEvent::Drop: {
      auto* drop = static_cast<QDropEvent*>(event);
      if (dropped(drop->mimeData())) {
        drop->setDropAction(Qt::CopyAction);
        drop->accept();
      } else {
        drop->ignore();
      }
      return true;
    }
    default:
      return QQuickView::event(event);
  }
}

}  // namespace pelvane::host

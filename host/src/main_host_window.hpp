#pragma once
// The main window: a Qt Quick view hosting the UI library's root, and the owner of the host's
// bridges, wired in a fixed order at construction. Closing it only hides it. Main thread.

#include <QKeySequence>
#include <QQuickView>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <pelvane/channels/messenger.hpp>

#include "desktop_integration.hpp"

namespace pelvane::host {

// The bridges the window owns (their own headers define them).
class NativeDiscoveryAdapter;
class NativeClipboardBridge;
namespace screenshot {
class NativeScreenshotBridge;
}

// A global hotkey as the tray shows it.
struct HotkeyChord {
  QString key;  // "F1".."F12" or one character
  bool meta = false;
  bool control = false;
  bool alt = false;
  bool shift = false;
};

// The tray's shortcut for a hotkey: function keys by name, other keys in lower case, with the
// modifiers; empty for none.
QKeySequence trayShortcut(const std::optional<HotkeyChord>& chord);

class MainHostWindow : public QQuickView {
  Q_OBJECT
 public:
  // Puts the UI library's root (or the placeholder page) into the view.
  using UiStarter = std::function<void(QQuickView& view, channels::Messenger& messenger)>;

  MainHostWindow(channels::Messenger& messenger, const UiStarter& startUi, NativeDesktopIntegration::Options options);
  ~MainHostWindow() override;

  void ensureTrayItemIsInstalled();
  void prepareForApplicationTermination();
  // Hotkey registered (a chord) or removed (nothing): the tray's screenshot entry follows.
  void hotkeyChanged(const std::optional<HotkeyChord>& chord);
  // Centred in the screen's available area, never left of it or above it.
  void centerOnScreen();

  // Drag entered (whether the drop would be taken) and drop (whether it was), as the window
  // answers them; used by the event handler and by the probe.
  bool dragEntered(const QMimeData* data);
  bool dropped(const QMimeData* data);

  // Owned by the window, in this order; all made by the constructor.
  std::shared_ptr<NativeDiscoveryAdapter> nativeDiscovery;
  std::shared_ptr<NativeDesktopIntegration> desktopIntegration;
  std::shared_ptr<NativeClipboardBridge> clipboardBridge;
  std::shared_ptr<screenshot::NativeScreenshotBridge> screenshotBridge;

 protected:
  bool event(QEvent* event) override;
};

// Where a window of size (w, h) goes in the available area: top-left coordinates, halves
// rounded away from zero.
QPoint centredPosition(const QRect& available, int width, int height);

}  // namespace pelvane::host

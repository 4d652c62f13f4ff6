#pragma once
// The host side of the channel "pelvane/screenshot" and the conductor of one screenshot:
// permission, capture, overlay, and the result as a PNG on the clipboard (and staged for
// sending), a PNG saved through a save dialog, or a status. Also the global hotkey's calls.
// Main thread; PNG encoding and file writes run on the thread "pelvane.screenshot.io".

#include <pelvane/channels/messenger.hpp>
#include <pelvane/host/screenshot/annotation_style_store.hpp>
#include <pelvane/host/screenshot/capture_provider.hpp>
#include <pelvane/host/screenshot/global_hotkey.hpp>

#include <QDateTime>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QThread;
class QWindow;

namespace pelvane::host::screenshot {

class ScreenshotOverlaySession;

class NativeScreenshotBridge : public QObject {
    Q_OBJECT
public:
    static constexpr int hideDelayMs = 150;
    static constexpr int maxSide = 16384;
    static constexpr qint64 maxPixels = 64000000;
    static constexpr qint64 maxPngBytes = 32 * 1024 * 1024;

    struct Options {
        // Stages PNG bytes for sending (on the io thread); answers the staging reply map.
        std::function<channels::Value(const QByteArray& png, const QString& stagingDir)> stagePng;
        // Asks where to save (modal, main thread); nothing when dismissed. Empty: a QFileDialog.
        std::function<std::optional<QString>(const QString& title, const QString& suggestedName)> chooseSavePath;
        AnnotationToolSettingsStore* styleStore = nullptr;  // none: the shared store
    };

    NativeScreenshotBridge(QWindow* mainWindow, channels::Endpoint& host, std::unique_ptr<ScreenCaptureProvider> provider,
                           std::unique_ptr<GlobalHotkeyManager> hotkeyManager, Options options);
    NativeScreenshotBridge(QWindow* mainWindow, channels::Endpoint& host, std::unique_ptr<ScreenCaptureProvider> provider,
                           std::unique_ptr<GlobalHotkeyManager> hotkeyManager);
    ~NativeScreenshotBridge() override;

    // Told the new binding after a registration answered "ok", nothing after an unregister.
    std::function<void(const std::optional<NativeHotkeyBinding>&)> onHotkeyChanged;

    // A capture for the tray's entry and the hotkey: ignored while one runs; the main window
    // stays and is part of the picture; nothing is answered.
    void startFromTray();

    // The quit sequence: the hotkey goes, an open overlay is cancelled (its capture answers
    // {"status": "cancelled"}), and no capture counts as running.
    void applicationWillTerminate();

    bool isCapturing() const { return capturing_; }
    ScreenshotOverlaySession* activeSession() const { return activeSession_.get(); }
    ScreenCaptureProvider& captureProvider() { return *provider_; }
    GlobalHotkeyManager& hotkeyManager() { return *hotkeyManager_; }

    // "Pelvane-Screenshot-yyyyMMdd-HHmmss.png" in the C locale.
    static QString makeSaveFileName(const QDateTime& now);
    static channels::Value mapCaptureError(const ScreenCaptureError& error);
    // {"status": "too_large", "code": "image_dimensions_exceeded"} unless 1..16384 a side and
    // at most 64,000,000 pixels.
    static std::optional<channels::Value> checkImageLimits(const QImage& image);

private:
    using Completion = std::function<void(channels::Value reply)>;

    void handle(const channels::MethodCall& call, channels::MethodResult result);
    void startCapture(const channels::Value& arguments, channels::MethodResult result);
    void startFromChannel(bool hideMainWindow, bool stageForSend, const QString& stagingDir, Completion completion);
    void runCaptureFlow(bool excludingOwnApp, bool restoreMainWindow, bool stageForSend, const QString& stagingDir,
                        Completion completion);
    void finalizeCapturedImage(const QImage& image, bool stageForSend, const QString& stagingDir, Completion completion);
    void saveCapturedImageWithPanel(const QImage& image, Completion completion);
    void registerHotkey(const channels::Value& arguments, channels::MethodResult result);
    void restoreMainWindow();
    void emitEvent(const char* type);
    // Encodes on the io thread, then calls back on the main thread with the bytes or a reply.
    void encode(const QImage& image, std::function<void(QByteArray png)> then, Completion failed);
    template <class Work, class Then>
    void onIoThread(Work work, Then then);

    QPointer<QWindow> mainWindow_;
    channels::MethodChannel channel_;
    std::unique_ptr<ScreenCaptureProvider> provider_;
    std::unique_ptr<GlobalHotkeyManager> hotkeyManager_;
    Options options_;
    QThread* ioThread_ = nullptr;
    QObject* ioContext_ = nullptr;  // lives on the io thread
    bool capturing_ = false;
    std::unique_ptr<ScreenshotOverlaySession, void (*)(ScreenshotOverlaySession*)> activeSession_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace pelvane::host::screenshot

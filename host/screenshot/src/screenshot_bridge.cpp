/*
 * Serves screenshot calls from a method channel and answers captures with status maps. A
 * startCapture call, the tray or the hotkey leads through the permission check to a grab of the
 * displays and an overlay session, whose outcome decides whether the image is copied, copied and
 * staged, saved to a chosen path or dropped. capturing_ admits one capture at a time and stays set
 * until the final answer, through encoding and the save dialog. PNG encoding and file writes run
 * on a private io thread and their results are queued back to the bridge's thread, where callbacks
 * check that the bridge still exists.
 */
#include <pelvane/host/screenshot/overlay_session.hpp>
#include <pelvane/host/screenshot/screenshot_bridge.hpp>
#include <pelvane/host/screenshot/screenshot_strings.hpp>

#include <QBuffer>
#include <QClipboard>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLocale>
#include <QMimeData>
#include <QSaveFile>
#include <QThread>
#include <QTimer>
#include <QWindow>

#include "staged_png.hpp"

namespace pelvane::host::screenshot {

using channels::MethodCall;
using channels::MethodResult;
using channels::Value;

namespace {

Value status(const char* text) { return Value::map({{"status", Value(text)}}); }
Value status(const char* text, const QString& code) { return Value::map({{"status", Value(text)}, {"code", Value(code)}}); }

void deleteLaterSession(ScreenshotOverlaySession* session) {
    // Later: the session's own event handler may be on the stack.
    if (session)
        session->deleteLater();
}

// A Boolean argument; anything else takes the default.
bool boolArgument(const Value& arguments, std::string_view key, bool fallback) {
    // find is reached only when the arguments are a map, so a call with no arguments or with a
    // list also gets the fallback.
    const Value* value = arguments.asMap() ? arguments.find(key) : nullptr;
    return value && value->boolean() ? *value->boolean() : fallback;
}

// A missing or non-string value becomes an empty string, which finalizeCapturedImage reads as no
// staging wanted.
QString textArgument(const Value& arguments, std::string_view key) {
    const Value* value = arguments.asMap() ? arguments.find(key) : nullptr;
    return value && value->string() ? *value->qstring() : QString();
}

// Default for options_.chooseSavePath. exec blocks in a nested event loop, so other events, even
// the bridge's destruction, can happen before it returns. No value means the user cancelled.
std::optional<QString> dialogSavePath(const QString& title, const QString& suggestedName) {
    QFileDialog dialog(nullptr, title);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilter(QStringLiteral("PNG (*.png)"));
    dialog.selectFile(suggestedName);
    dialog.setWindowModality(Qt::ApplicationModal);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().first();
}

}  // namespace

NativeScreenshotBridge::NativeScreenshotBridge(QWindow* mainWindow, channels::Endpoint& host,
                                               std::unique_ptr<ScreenCaptureProvider> provider,
                                               std::unique_ptr<GlobalHotkeyManager> hotkeyManager)
    : NativeScreenshotBridge(mainWindow, host, std::move(provider), std::move(hotkeyManager), Options{}) {}

NativeScreenshotBridge::NativeScreenshotBridge(QWindow* mainWindow, channels::Endpoint& host,
                                               std::unique_ptr<ScreenCaptureProvider> provider,
                                               std::unique_ptr<GlobalHotkeyManager> hotkeyManager, Options options)
    : mainWindow_(mainWindow),
      channel_(host, "pelvane/screenshot"),
      provider_(std::move(provider)),
      hotkeyManager_(std::move(hotkeyManager)),
      options_(std::move(options)),
      activeSession_(nullptr, &deleteLaterSession) {
    // Defaults fill only the hooks the caller left empty, so a caller can replace staging or the
    // save dialog. The staging hook runs on the io thread and must not touch widgets.
    if (!options_.stagePng)
        options_.stagePng = [](const QByteArray& png, const QString& stagingDir) {
            return pelvane::host::writeStagedPng(png, stagingDir.toStdString()).toValue();
        };
    if (!options_.chooseSavePath)
        options_.chooseSavePath = dialogSavePath;
    ioThread_ = new QThread(this);
    ioThread_->setObjectName(QStringLiteral("pelvane.screenshot.io"));
    // No parent here: Qt refuses to move an object that has one to another thread. Its deletion is
    // therefore tied to the thread's finished signal.
    ioContext_ = new QObject;
    ioContext_->moveToThread(ioThread_);
    connect(ioThread_, &QThread::finished, ioContext_, &QObject::deleteLater);
    ioThread_->start();

    // The handler holds a weak reference, so it does not keep alive_ going. Once the destructor
    // resets alive_, a late call returns before touching the bridge.
    std::weak_ptr<bool> alive = alive_;
    channel_.setMethodCallHandler([this, alive](const MethodCall& call, MethodResult result) {
        // Gone: no reply at all.
        if (alive.expired())
            return;
        handle(call, std::move(result));
    });
}

NativeScreenshotBridge::~NativeScreenshotBridge() {
    // New calls are shut out first, then the session is cancelled and dropped, and the io thread
    // stops last. Cancelling may still run the outcome callback, which needs the other members
    // intact.
    alive_.reset();
    channel_.setMethodCallHandler({});
    if (activeSession_)
        activeSession_->cancel();
    activeSession_.reset();
    hotkeyManager_->unregisterHotkey();
    // The io work ends before the bridge: nothing posts to it afterwards.
    ioThread_->quit();
    // quit lets the work item in progress finish and wait blocks until the thread has ended.
    // onIoThread posts back through a plain bridge pointer, so the bridge must outlive that last
    // item.
    ioThread_->wait();
}

// Runs work on the io thread, then passes its value to then on the bridge's thread. work must own
// copies of what it uses and stay away from bridge members. If the bridge is gone when the value
// arrives, then is dropped and a completion inside it is not called.
template <class Work, class Then>
void NativeScreenshotBridge::onIoThread(Work work, Then then) {
    QPointer<NativeScreenshotBridge> self(this);
    QMetaObject::invokeMethod(
        ioContext_,
        [self, bridge = this, work = std::move(work), then = std::move(then)]() mutable {
            auto value = work();
            // self is merely carried across the io thread and tested back on the bridge's thread,
            // because a QPointer check is not synchronised with destruction on another thread.
            QMetaObject::invokeMethod(
                bridge, [self, then = std::move(then), value = std::move(value)]() mutable {
                    if (self)
                        then(std::move(value));
                },
                Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

void NativeScreenshotBridge::handle(const MethodCall& call, MethodResult result) {
    const std::string& method = call.method;
    if (method == "checkPermission") {
        result.success(Value(provider_->hasPermission() ? "granted" : "denied"));
    } else if (method == "requestPermission") {
        QPointer<NativeScreenshotBridge> self(this);
        // The answer may arrive much later, after the user has dealt with a prompt. If the bridge
        // is gone by then, no reply is sent.
        provider_->requestPermission([self, result](bool granted) {
            if (self)
                result.success(Value(granted));
        });
    } else if (method == "openPermissionSettings") {
        provider_->openPermissionSettings();
        result.success();
    } else if (method == "startCapture") {
        startCapture(call.arguments, std::move(result));
    } else if (method == "registerHotkey") {
        registerHotkey(call.arguments, std::move(result));
    } else if (method == "unregisterHotkey") {
        hotkeyManager_->unregisterHotkey();
        // An empty binding tells the listener that no hotkey is set any more.
        if (onHotkeyChanged)
            onHotkeyChanged(std::nullopt);
        result.success();
    } else {
        result.notImplemented();
    }
}

// Problems come back as plain strings in a successful reply, not as channel errors: "invalid" for
// arguments that give no binding, otherwise the manager's own answer. The listener hears of the
// binding only on "ok".
void NativeScreenshotBridge::registerHotkey(const Value& arguments, MethodResult result) {
    const std::optional<NativeHotkeyBinding> binding = NativeHotkeyBinding::fromArguments(arguments);
    if (!binding)
        return result.success(Value("invalid"));
    QPointer<NativeScreenshotBridge> self(this);
    const QString answer = hotkeyManager_->registerHotkey(*binding, [self] {
        // A key press takes the tray path, so it has no caller to answer and is ignored while a
        // capture is running.
        if (self)
            self->startFromTray();
    });
    if (answer == QLatin1String("ok") && onHotkeyChanged)
        onHotkeyChanged(binding);
    result.success(Value(answer));
}

void NativeScreenshotBridge::startCapture(const Value& arguments, MethodResult result) {
    const bool hideMainWindow = boolArgument(arguments, "hideMainWindow", true);
    const bool stageForSend = boolArgument(arguments, "stageForSend", false);
    const QString stagingDir = textArgument(arguments, "stagingDir");
    // The flag is taken before permission is requested, so a second call made while the prompt is
    // open is answered "busy". From here on each path that ends the capture has to clear it.
    if (capturing_)
        return result.success(status("busy"));
    capturing_ = true;
    Completion reply = [result](Value answer) { result.success(answer); };
    if (provider_->hasPermission())
        return startFromChannel(hideMainWindow, stageForSend, stagingDir, std::move(reply));
    QPointer<NativeScreenshotBridge> self(this);
    provider_->requestPermission([self, hideMainWindow, stageForSend, stagingDir, reply](bool granted) {
        if (!self)
            return reply(status("error", QStringLiteral("bridge_deallocated")));
        if (!granted) {
            // The flow that would clear the flag never starts after a refusal, so it is cleared
            // here. Otherwise later calls would stay "busy".
            self->capturing_ = false;
            return reply(status("permission_denied"));
        }
        self->startFromChannel(hideMainWindow, stageForSend, stagingDir, reply);
    });
}

void NativeScreenshotBridge::startFromChannel(bool hideMainWindow, bool stageForSend, const QString& stagingDir,
                                              Completion completion) {
    // Remembers whether this call did the hiding. A window that was already hidden or minimised is
    // left as it was and is not brought up afterwards.
    bool hid = false;
    if (hideMainWindow && mainWindow_ && mainWindow_->isVisible() && mainWindow_->visibility() != QWindow::Minimized) {
        mainWindow_->hide();
        hid = true;
    }
    // The delay gives a hidden window time to leave the screen before the grab. Without hiding,
    // the flow still starts from the event loop. With this as context, the timer is dropped if the
    // bridge is destroyed first.
    QTimer::singleShot(hid ? hideDelayMs : 0, this, [this, hideMainWindow, hid, stageForSend, stagingDir, completion] {
        runCaptureFlow(hideMainWindow, hid, stageForSend, stagingDir, completion);
    });
}

// Has no channel caller, so the completion does nothing and results reach the user through the
// clipboard or a saved file. The main window is neither hidden nor excluded from the grab.
void NativeScreenshotBridge::startFromTray() {
    if (capturing_)
        return;
    capturing_ = true;
    QPointer<NativeScreenshotBridge> self(this);
    auto begin = [self] {
        QTimer::singleShot(hideDelayMs, self.data(), [self] {
            if (self)
                self->runCaptureFlow(false, false, false, QString(), [](Value) {});
        });
    };
    if (provider_->hasPermission())
        return begin();
    provider_->requestPermission([self, begin](bool granted) {
        if (!self)
            return;
        if (granted)
            return begin();
        self->capturing_ = false;
        // With nobody waiting for a reply, a refusal is shown by bringing up the main window and
        // sending an event.
        self->restoreMainWindow();
        self->emitEvent("permissionDenied");
    });
}

void NativeScreenshotBridge::runCaptureFlow(bool excludingOwnApp, bool restore, bool stageForSend,
                                            const QString& stagingDir, Completion completion) {
    QPointer<NativeScreenshotBridge> self(this);
    // Every answer restores the window first when it was hidden, and frees the next capture.
    auto finish = [self, restore, completion](Value reply) {
        if (!self)
            return completion(status("error", QStringLiteral("bridge_deallocated")));
        // Cleared before completion runs, so a caller that starts the next capture from its reply
        // is not turned away as busy.
        self->capturing_ = false;
        if (restore)
            self->restoreMainWindow();
        completion(std::move(reply));
    };
    provider_->captureDisplays(excludingOwnApp, [self, finish, stageForSend, stagingDir](CaptureResult result) {
        // finish tests the same pointer and sends "bridge_deallocated" in place of this empty
        // value.
        if (!self)
            return finish(Value());
        if (const auto* error = std::get_if<ScreenCaptureError>(&result))
            return finish(mapCaptureError(*error));
        auto& screens = std::get<QList<CapturedScreen>>(result);
        AnnotationToolSettingsStore& store =
            self->options_.styleStore ? *self->options_.styleStore : AnnotationToolSettingsStore::shared();
        self->activeSession_.reset(new ScreenshotOverlaySession(
            std::move(screens),
            [self, finish, stageForSend, stagingDir](const OverlayOutcome& outcome) {
                if (!self)
                    return;
                // The deleter only schedules deletion, so the session that was given this lambda
                // stays alive while it runs, and outcome can still be read below. Overlay state is
                // dropped before the slower work begins.
                self->activeSession_.reset();
                switch (outcome.kind) {
                case OverlayOutcome::Kind::confirmedClipboard:
                    return self->finalizeCapturedImage(outcome.image, stageForSend, stagingDir, finish);
                case OverlayOutcome::Kind::confirmedSaveAs:
                    return self->saveCapturedImageWithPanel(outcome.image, finish);
                case OverlayOutcome::Kind::failed:
                    return finish(status("error", outcome.code));
                case OverlayOutcome::Kind::cancelled:
                    return finish(status("cancelled"));
                }
            },
            store));
    });
}

// Run before encoding, so an oversized image costs no io time. The 64-bit sides keep the product
// exact: 50000 by 50000 is 2,500,000,000, more than a 32-bit int holds. A null image measures 0 by
// 0 and is refused with the same answer.
std::optional<Value> NativeScreenshotBridge::checkImageLimits(const QImage& image) {
    const qint64 w = image.width();
    const qint64 h = image.height();
    if (w < 1 || h < 1 || w > maxSide || h > maxSide || w * h > maxPixels)
        return status("too_large", QStringLiteral("image_dimensions_exceeded"));
    return std::nullopt;
}

// Calls either then or failed on the bridge's thread, provided the bridge still exists. The image
// is captured by value, which for QImage shares the pixels instead of copying them.
void NativeScreenshotBridge::encode(const QImage& image, std::function<void(QByteArray)> then, Completion failed) {
    onIoThread(
        [image] {
            QByteArray png;
            QBuffer buffer(&png);
            buffer.open(QIODevice::WriteOnly);
            // A failed save may leave part of a PNG behind. Clearing it lets empty bytes stand for
            // failure.
            if (!image.save(&buffer, "PNG"))
                png.clear();
            return png;
        },
        [then = std::move(then), failed = std::move(failed)](QByteArray png) {
            if (png.isEmpty())
                return failed(status("error", QStringLiteral("encode_failed")));
            // The compressed size is known only after encoding, so this limit cannot be part of
            // checkImageLimits.
            if (png.size() > maxPngBytes)
                return failed(status("too_large", QStringLiteral("image_too_large")));
            then(std::move(png));
        });
}

void NativeScreenshotBridge::finalizeCapturedImage(const QImage& image, bool stageForSend, const QString& stagingDir,
                                                   Completion completion) {
    if (auto refused = checkImageLimits(image))
        return completion(*refused);
    const int width = image.width();
    const int height = image.height();
    // The callback may capture this because onIoThread runs it only while the bridge exists. It
    // also lands on the bridge's thread, where the clipboard can be used.
    encode(
        image,
        [this, width, height, stageForSend, stagingDir, completion](QByteArray png) {
            auto* data = new QMimeData;
            data->setData(QStringLiteral("image/png"), png);
            QClipboard* clipboard = QGuiApplication::clipboard();
            // The clipboard takes ownership of data, so it is not deleted here. The pointer is
            // used below just for comparison.
            clipboard->setMimeData(data, QClipboard::Clipboard);
            // X11 says who owns the selection; other platforms only keep what was set.
            const bool owned = QGuiApplication::platformName() == QLatin1String("xcb")
                                   ? clipboard->ownsClipboard()
                                   : clipboard->mimeData(QClipboard::Clipboard) == data;
            if (!owned)
                return completion(status("error", QStringLiteral("clipboard_write_failed")));
            // Without staging, the answer carries the size alone. A request to stage with an empty
            // directory ends here too and still counts as captured.
            if (!stageForSend || stagingDir.isEmpty()) {
                return completion(Value::map({{"status", Value("captured")},
                                              {"width", Value(std::int32_t(width))},
                                              {"height", Value(std::int32_t(height))}}));
            }
            // A copy of the hook goes to the io thread, so options_ is not read from there.
            auto stage = options_.stagePng;
            onIoThread([stage, png, stagingDir] { return stage(png, stagingDir); },
                       [width, height, completion](Value answer) {
                           const std::optional<std::string> state = answer.stringAt("status");
                           const std::optional<std::string> path = answer.stringAt("path");
                           const std::optional<std::string> name = answer.stringAt("displayName");
                           const std::optional<std::int64_t> bytes = answer.integerAt("size");
                           // All four fields are required. An "ok" that lacks a size, for example,
                           // is answered as an error, with "write_failed" when the hook gave no
                           // code.
                           if (state == "ok" && path && name && bytes) {
                               return completion(Value::map({{"status", Value("captured")},
                                                             {"path", Value(*path)},
                                                             {"displayName", Value(*name)},
                                                             {"size", Value(*bytes)},
                                                             {"width", Value(std::int32_t(width))},
                                                             {"height", Value(std::int32_t(height))}}));
                           }
                           const std::optional<std::string> code = answer.stringAt("code");
                           completion(Value::map({{"status", Value("error")}, {"code", Value(code.value_or("write_failed"))}}));
                       });
        },
        completion);
}

void NativeScreenshotBridge::saveCapturedImageWithPanel(const QImage& image, Completion completion) {
    if (auto refused = checkImageLimits(image))
        return completion(*refused);
    const int width = image.width();
    const int height = image.height();
    QPointer<NativeScreenshotBridge> self(this);
    encode(
        image,
        [self, width, height, completion](QByteArray png) {
            // The dialog runs its own event loop: not inside the delivery that brought the bytes.
            QTimer::singleShot(0, self.data(), [self, png, width, height, completion] {
                const QString title = screenshotText(QStringLiteral("screenshot.savePanel.title"), QStringLiteral("Save screenshot"));
                std::optional<QString> chosen = self->options_.chooseSavePath(title, makeSaveFileName(QDateTime::currentDateTime()));
                // The nested event loop may have destroyed the bridge while the dialog was open,
                // so the pointer is tested again before the bridge is used.
                if (!self)
                    return;
                if (!chosen || chosen->isEmpty())
                    return completion(status("cancelled"));
                // "shot.jpg" becomes "shot.jpg.png", while "SHOT.PNG" is kept because the test
                // ignores case.
                QString path = *chosen;
                // The dialog offered PNG only: a name without the extension gets it.
                if (!path.endsWith(QLatin1String(".png"), Qt::CaseInsensitive))
                    path += QStringLiteral(".png");
                self->onIoThread(
                    [png, path] {
                        // QSaveFile writes to a temporary file and puts it in place on commit.
                        // After a failed open or a short write, commit is not reached and a file
                        // already at that path keeps its contents.
                        QSaveFile file(path);
                        return file.open(QIODevice::WriteOnly) && file.write(png) == png.size() && file.commit();
                    },
                    [path, width, height, completion](bool written) {
                        if (!written)
                            return completion(status("error", QStringLiteral("save_failed")));
                        completion(Value::map({{"status", Value("saved")},
                                               {"path", Value(path)},
                                               {"width", Value(std::int32_t(width))},
                                               {"height", Value(std::int32_t(height))}}));
                    });
            });
        },
        completion);
}

void NativeScreenshotBridge::restoreMainWindow() {
    if (!mainWindow_)
        return;
    // Shown first, since a hidden window cannot be raised or activated.
    mainWindow_->show();
    mainWindow_->raise();
    mainWindow_->requestActivate();
}

void NativeScreenshotBridge::emitEvent(const char* type) {
    QPointer<NativeScreenshotBridge> self(this);
    // Copied because the send waits for the next event loop turn, by which time the caller's
    // buffer may be gone.
    const std::string name = type;
    QTimer::singleShot(0, this, [self, name] {
        if (self)
            self->channel_.invokeMethod("event", Value::map({{"type", Value(name)}}));
    });
}

// Ends hotkey and overlay but leaves the channel and io thread running for the destructor to stop.
// Calling both is expected, so a missing session is fine.
void NativeScreenshotBridge::applicationWillTerminate() {
    hotkeyManager_->unregisterHotkey();
    if (activeSession_)
        activeSession_->cancel();
    activeSession_.reset();
    capturing_ = false;
}

// The C locale keeps the digits plain whatever the user's language. At 14:07:09 the name ends in
// "-140709.png", so two saves in the same second are offered the same name.
QString NativeScreenshotBridge::makeSaveFileName(const QDateTime& now) {
    return QStringLiteral("Pelvane-Screenshot-") + QLocale::c().toString(now, QStringLiteral("yyyyMMdd-HHmmss")) +
           QStringLiteral(".png");
}

Value NativeScreenshotBridge::mapCaptureError(const ScreenCaptureError& error) {
    switch (error.kind) {
    case ScreenCaptureError::Kind::permissionDenied: return status("permission_denied");
    case ScreenCaptureError::Kind::unsupportedOS: return status("unsupported", QStringLiteral("unsupported_os"));
    case ScreenCaptureError::Kind::noDisplay: return status("error", QStringLiteral("no_display"));
    case ScreenCaptureError::Kind::failed: return status("error", QStringLiteral("capture_failed"));
    }
    // Reached only by a kind outside the cases above, which is reported as a general capture
    // failure.
    return status("error", QStringLiteral("capture_failed"));
}

}  // namespace pelvane::host::screenshot

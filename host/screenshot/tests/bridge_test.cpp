/*
 * Tests the screenshot feature's Linux side without a real screen: first its plain rules (hotkey
 * parsing, key codes, file names, size limits, window outlines), then whole captures through the
 * bridge. The fixture gives the bridge a fake capture provider and fake hotkey manager, and keeps
 * raw pointers to them. Each capture begins with a channel call, a hotkey or the tray, passes
 * through the provider to an overlay, and ends when the test sends input to it. Replies arrive
 * through the event loop, so a test has to wait for the overlay or the answer before it goes on.
 */
#include <pelvane/host/screenshot/annotation_toolbar.hpp>
#include <pelvane/host/screenshot/capture_provider.hpp>
#include <pelvane/host/screenshot/global_hotkey.hpp>
#include <pelvane/host/screenshot/overlay_session.hpp>
#include <pelvane/host/screenshot/overlay_view.hpp>
#include <pelvane/host/screenshot/screenshot_bridge.hpp>

#include "test_app.hpp"

#include <QClipboard>
#include <QTimer>
#include <QDir>
#include <QFile>
#include <QMimeData>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>
#include <QWindow>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace pelvane::host::screenshot {
namespace {

using channels::Value;

// An upper bound only: the waits return as soon as their condition holds, so just a failing test
// spends the full 20 seconds.
constexpr int waitMs = 20000;

// Parsing trims and upper-cases the key, so " f5 \n" becomes F5. F1 to F12 may stand alone, while
// a letter with no modifier but shift is refused. A modifier of the wrong type refuses the whole
// binding instead of counting as false.
TEST(ScreenshotHotkeyBindingTest, FromArguments) {
    struct Case {
        const char* name;
        Value arguments;
        std::optional<NativeHotkeyBinding> expected;
    };
    // The four flags after the key are meta, control, alt and shift, in that order; those left out
    // are false.
    const std::vector<Case> cases = {
        {"f5 with blanks, no modifiers", Value::map({{"key", Value(" f5 \n")}}), NativeHotkeyBinding{"F5"}},
        {"A with shift only", Value::map({{"key", Value("A")}, {"shift", Value(true)}}), std::nullopt},
        {"A with alt", Value::map({{"key", Value("a")}, {"alt", Value(true)}}),
         NativeHotkeyBinding{"A", false, false, true, false}},
        {"all four", Value::map({{"key", Value("Z")}, {"meta", Value(true)}, {"control", Value(true)},
                                 {"alt", Value(true)}, {"shift", Value(true)}}),
         NativeHotkeyBinding{"Z", true, true, true, true}},
        {"digit with control", Value::map({{"key", Value("7")}, {"control", Value(true)}}),
         NativeHotkeyBinding{"7", false, true, false, false}},
        {"F12", Value::map({{"key", Value("F12")}}), NativeHotkeyBinding{"F12"}},
        {"F13", Value::map({{"key", Value("F13")}, {"meta", Value(true)}}), std::nullopt},
        {"F0", Value::map({{"key", Value("F0")}, {"meta", Value(true)}}), std::nullopt},
        {"F05", Value::map({{"key", Value("F05")}}), std::nullopt},
        {"space", Value::map({{"key", Value(" ")}, {"meta", Value(true)}}), std::nullopt},
        {"punctuation", Value::map({{"key", Value(",")}, {"meta", Value(true)}}), std::nullopt},
        {"empty", Value::map({{"key", Value("")}, {"meta", Value(true)}}), std::nullopt},
        {"key not text", Value::map({{"key", Value(std::int32_t(5))}, {"meta", Value(true)}}), std::nullopt},
        {"meta not a Boolean", Value::map({{"key", Value("A")}, {"meta", Value(std::int32_t(1))}}), std::nullopt},
        {"not a map", Value(channels::List{Value("A")}), std::nullopt},
        {"a key that is not text", Value(channels::Map{{Value(std::int32_t(1)), Value("A")}}), std::nullopt},
    };
    // The case name goes into the failure output, since every row fails on the same line.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(NativeHotkeyBinding::fromArguments(c.arguments), c.expected);
    }
}

// Letters use the lower-case X11 keysym although the binding stores them in upper case: "A" gives
// 0x61. Function keys count up from F1, so F12 is 0xffbe + 11 = 0xffc9. A key of two letters has
// no keysym.
TEST(ScreenshotHotkeyBindingTest, KeysymsAndMasks) {
    EXPECT_EQ(NativeHotkeyBinding{"A"}.keysym(), 0x61u);
    EXPECT_EQ(NativeHotkeyBinding{"Z"}.keysym(), 0x7au);
    EXPECT_EQ(NativeHotkeyBinding{"0"}.keysym(), 0x30u);
    EXPECT_EQ(NativeHotkeyBinding{"F1"}.keysym(), 0xffbeu);
    EXPECT_EQ(NativeHotkeyBinding{"F12"}.keysym(), 0xffc9u);
    EXPECT_FALSE(NativeHotkeyBinding{"AB"}.keysym());
    // The extra parentheses keep the commas between the braces from splitting the macro's
    // arguments. Each modifier has a bit of its own, so a combination is their sum.
    EXPECT_EQ((NativeHotkeyBinding{"A", true, false, false, false}.modifierMask()), 64);  // Mod4
    EXPECT_EQ((NativeHotkeyBinding{"A", false, true, false, false}.modifierMask()), 4);   // Control
    EXPECT_EQ((NativeHotkeyBinding{"A", false, false, true, false}.modifierMask()), 8);   // Mod1
    EXPECT_EQ((NativeHotkeyBinding{"A", false, false, false, true}.modifierMask()), 1);   // Shift
    EXPECT_EQ((NativeHotkeyBinding{"F5"}.modifierMask()), 0);
}

// Without an X11 session, registering reports "unsupported" as its answer and leaves nothing
// registered.
TEST(ScreenshotHotkeyBindingTest, OffX11NoGlobalKey) {
    testing::application();
    X11GlobalHotkeyManager manager;  // offscreen: no X11 session
    EXPECT_EQ(manager.registerHotkey(NativeHotkeyBinding{"F5"}, [] {}), QStringLiteral("unsupported"));
    EXPECT_FALSE(manager.isRegistered());
    // Unregistering has to be harmless when nothing is registered, and when it is repeated.
    manager.unregisterHotkey();
    manager.unregisterHotkey();
}

// Single digits are padded to two, so 3 January at 9:05:07 gives 20260103-090507 and names sort by
// time.
TEST(ScreenshotSaveNameTest, Names) {
    const QDateTime at(QDate(2026, 1, 3), QTime(9, 5, 7), Qt::LocalTime);
    EXPECT_EQ(NativeScreenshotBridge::makeSaveFileName(at), QStringLiteral("Pelvane-Screenshot-20260103-090507.png"));
}

TEST(ScreenshotBridgeRulesTest, ErrorsAndLimits) {
    using K = ScreenCaptureError::Kind;
    // The message "x" appears in none of the expected replies: only the kind decides what the UI
    // is told.
    auto map = [](K kind) { return channels::debugString(NativeScreenshotBridge::mapCaptureError({kind, QStringLiteral("x")})); };
    EXPECT_EQ(map(K::permissionDenied), channels::debugString(Value::map({{"status", Value("permission_denied")}})));
    EXPECT_EQ(map(K::unsupportedOS),
              channels::debugString(Value::map({{"status", Value("unsupported")}, {"code", Value("unsupported_os")}})));
    EXPECT_EQ(map(K::noDisplay), channels::debugString(Value::map({{"status", Value("error")}, {"code", Value("no_display")}})));
    EXPECT_EQ(map(K::failed), channels::debugString(Value::map({{"status", Value("error")}, {"code", Value("capture_failed")}})));

    // There are two separate limits. 16384 x 3906 is 63,995,904 pixels and passes, while one more
    // row makes 64,012,288 and fails. 16385 x 1 has few pixels but fails on its side alone.
    struct Case {
        QSize size;
        bool accepted;
    };
    for (Case c : {Case{{16384, 3906}, true}, Case{{16384, 3907}, false}, Case{{16385, 1}, false},
                   Case{{20000, 100}, false}, Case{{1, 1}, true}}) {
        // The pixels stay uninitialised because only the size matters here. The largest image
        // still takes about 256 MB, at four bytes a pixel.
        const QImage image(c.size, QImage::Format_RGB32);
        EXPECT_EQ(!NativeScreenshotBridge::checkImageLimits(image).has_value(), c.accepted)
            << c.size.width() << "x" << c.size.height();
    }
    // A null image is refused too, so an empty capture can't get past the check.
    EXPECT_TRUE(NativeScreenshotBridge::checkImageLimits(QImage()).has_value());
}

// Outlines come in global coordinates and leave relative to the display: x -1000 on a display
// starting at -1440 becomes 440. They are clipped to the display, and duplicates and slivers are
// dropped.
TEST(ScreenshotWindowRectsTest, ClippedRoundedBounded) {
    DisplaySnapshot display{1, QStringLiteral("d"), QRect(-1440, 0, 1440, 900), 1, QRect(-1440, 0, 1440, 900)};
    // The third window starts at 1410 and is cut at the display's width of 1440, leaving 30, which
    // is still enough. The fourth keeps 10 and the fifth is only 20 high, so both go.
    const QList<QRect> windows = {
        QRect(-1000, 100, 300, 200),  // inside
        QRect(-1000, 100, 300, 200),  // the same outline again
        QRect(-30, 10, 100, 100),     // overlaps by 30: kept, clipped
        QRect(-10, 10, 100, 100),     // overlaps by 10: no
        QRect(-1400, 10, 30, 20),     // too small
    };
    EXPECT_EQ(windowRectsForDisplay(windows, display), (QList<QRectF>{QRectF(440, 100, 300, 200), QRectF(1410, 10, 30, 100)}));

    // At scale 2 pixels are halved and halves round up: x 50.5 gives 51, y 25.5 gives 26 and
    // height 100.5 gives 101. Position and size are rounded separately; rounding the bottom edge
    // (126) would give a height of 100.
    DisplaySnapshot hidpi{2, QStringLiteral("h"), QRect(0, 0, 640, 400), 2, QRect(0, 0, 1280, 800)};
    EXPECT_EQ(windowRectsForDisplay({QRect(101, 51, 300, 201)}, hidpi), QList<QRectF>{QRectF(51, 26, 150, 101)});
    EXPECT_TRUE(windowRectsForDisplay({QRect(0, 0, 40, 40)}, hidpi).isEmpty());  // 20 points

    // The 250 outlines all differ, so removing duplicates can't explain a shorter result. On the
    // wide display each fits whole, and the list stops at 200.
    QList<QRect> many;
    for (int i = 0; i < 250; ++i)
        many.append(QRect(i, 0, 100, 100));
    EXPECT_EQ(windowRectsForDisplay(many, display).size(), 0);  // all left of the display
    DisplaySnapshot wide{3, QStringLiteral("w"), QRect(0, 0, 2000, 200), 1, QRect(0, 0, 2000, 200)};
    EXPECT_EQ(windowRectsForDisplay(many, wide).size(), 200);
}

// A provider that answers from a table, for the bridge's flow without a screen.
class FakeProvider : public ScreenCaptureProvider {
public:
    // What hasPermission reports. A request answers with grant instead and leaves this value as it
    // was.
    bool permission = true;
    bool grant = true;
    // Must be set before a capture, because captureDisplays dereferences it unchecked. It isn't
    // used up: later captures get the same result until a test replaces it.
    std::optional<CaptureResult> next;
    // One entry for each capture, so its size also tells how many captures reached the provider.
    std::vector<bool> excluding;
    bool hasPermission() override { return permission; }
    void requestPermission(std::function<void(bool)> completion) override {
        // Completes from the event loop, after this call has returned. The answer is copied now,
        // so the timer needs neither this object nor its later values.
        QTimer::singleShot(0, [completion, granted = grant] { completion(granted); });
    }
    void openPermissionSettings() override {}
    // Records the flag at once but delivers the result later, as the permission request does.
    void captureDisplays(bool excludingOwnApp, std::function<void(CaptureResult)> completion) override {
        excluding.push_back(excludingOwnApp);
        QTimer::singleShot(0, [completion, result = *next] { completion(result); });
    }
};

// Stands in for the system's hotkeys: answer decides the outcome of a registration, and calling
// trigger plays the key press.
class FakeHotkeys : public GlobalHotkeyManager {
public:
    QString answer = QStringLiteral("ok");
    std::function<void()> trigger;
    int unregistered = 0;
    QString registerHotkey(const NativeHotkeyBinding&, std::function<void()> onTrigger) override {
        // A refused registration doesn't touch the callback, so trigger is set only after an "ok".
        if (answer == QLatin1String("ok"))
            trigger = std::move(onTrigger);
        return answer;
    }
    void unregisterHotkey() override {
        ++unregistered;
        trigger = nullptr;
    }
};

// Each test gets a new bridge, a visible window and a provider with one 400 x 300 screen ready.
// Tests change the fakes through the raw pointers before starting a capture.
class ScreenshotBridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::application();
        auto fakeProvider = std::make_unique<FakeProvider>();
        auto fakeHotkeys = std::make_unique<FakeHotkeys>();
        // Taken before ownership moves into the bridge; both pointers are valid only as long as
        // the bridge lives.
        provider = fakeProvider.get();
        hotkeys = fakeHotkeys.get();
        window = std::make_unique<QWindow>();
        window->resize(200, 100);
        window->show();
        NativeScreenshotBridge::Options options;
        options.styleStore = &store;
        // Replaces the file dialog. It reads savePath when the bridge asks, so a test can change
        // the choice between two captures.
        options.chooseSavePath = [this](const QString& title, const QString& name) -> std::optional<QString> {
            dialogTitle = title;
            suggested = name;
            return savePath;
        };
        bridge = std::make_unique<NativeScreenshotBridge>(window.get(), messenger.host(), std::move(fakeProvider),
                                                          std::move(fakeHotkeys), options);
        bridge->onHotkeyChanged = [this](const std::optional<NativeHotkeyBinding>& b) { hotkeyChanges.push_back(b); };
        // Scale 1 makes points and pixels equal, so a selection's size is also the size of the
        // resulting image.
        CapturedScreen screen{0, QRect(0, 0, 400, 300), 1, image(), {}};
        provider->next = CaptureResult(QList<CapturedScreen>{screen});
    }
    // The bridge goes first, while the window and messenger it was given still exist. Objects
    // waiting on deleteLater are then deleted here, since no event loop runs between tests that
    // would do it.
    void TearDown() override {
        bridge.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // One flat colour, so any crop of the same size compares equal.
    static QImage image() {
        QImage i(400, 300, QImage::Format_RGB32);
        i.fill(qRgb(10, 200, 30));
        return i;
    }

    // Calls the channel as the UI does; the answer when it came.
    std::optional<channels::MethodResponse> call(const std::string& method, const Value& arguments = {}) {
        // Pumps events until the reply comes, and stays empty if the wait runs out. It suits calls
        // that answer without further input; captures go through startCapture.
        std::optional<channels::MethodResponse> response;
        channels::MethodChannel(messenger.ui(), "pelvane/screenshot").invokeMethod(method, arguments, [&](channels::MethodResponse r) {
            response = std::move(r);
        });
        (void)QTest::qWaitFor([&] { return response.has_value(); }, waitMs);
        return response;
    }
    // Returns at once with an id, because the reply comes only when the capture ends and the test
    // must first drive the overlay. The reply is then filed under that id in answers.
    int startCapture(const Value& arguments) {
        const int id = ++calls;
        channels::MethodChannel(messenger.ui(), "pelvane/screenshot").invokeMethod("startCapture", arguments, [this, id](channels::MethodResponse r) {
            answers[id] = std::move(r);
        });
        return id;
    }
    bool waitAnswer(int id) { return QTest::qWaitFor([&] { return answers.count(id) > 0; }, waitMs); }
    // Call waitAnswer first: indexing the map creates an entry for an unknown id, and a later
    // waitAnswer would then return immediately.
    std::string answerOf(int id) { return channels::debugString(answers[id].value); }
    // Waits for a session and returns the view of the only screen, or null if no session appeared
    // in time.
    ScreenshotOverlayView* waitOverlay() {
        (void)QTest::qWaitFor([&] { return bridge->activeSession() != nullptr; }, waitMs);
        return bridge->activeSession() ? bridge->activeSession()->view(0) : nullptr;
    }
    // Plays a left-button drag across the rectangle. With QRectF the bottom right corner is x +
    // width, y + height, so (10, 20, 100, 50) ends at (110, 70) and selects exactly 100 x 50.
    void select(ScreenshotOverlayView* view, QRectF r) {
        auto send = [&](QEvent::Type t, QPointF p, Qt::MouseButton b, Qt::MouseButtons bs) {
            QMouseEvent e(t, p, view->mapToGlobal(p), b, bs, {});
            QApplication::sendEvent(view, &e);
        };
        send(QEvent::MouseButtonPress, r.topLeft(), Qt::LeftButton, Qt::LeftButton);
        // A move names no changed button but reports the left one as held; the release is the
        // reverse.
        send(QEvent::MouseMove, r.center(), Qt::NoButton, Qt::LeftButton);
        send(QEvent::MouseMove, r.bottomRight(), Qt::NoButton, Qt::LeftButton);
        send(QEvent::MouseButtonRelease, r.bottomRight(), Qt::LeftButton, Qt::NoButton);
    }

    channels::Messenger messenger;
    AnnotationToolSettingsStore store{std::make_shared<MemoryStyleStorage>()};
    FakeProvider* provider = nullptr;
    FakeHotkeys* hotkeys = nullptr;
    std::unique_ptr<QWindow> window;
    std::unique_ptr<NativeScreenshotBridge> bridge;
    std::vector<std::optional<NativeHotkeyBinding>> hotkeyChanges;
    // Empty means that the user dismissed the dialog.
    std::optional<QString> savePath;
    QString dialogTitle, suggested;
    int calls = 0;
    std::map<int, channels::MethodResponse> answers;
};

// The main path: hide the window, capture, select, confirm with Return, then compare reply, staged
// file and clipboard.
TEST_F(ScreenshotBridgeTest, ConfirmPutsThePngOnTheClipboardAndStagesIt) {
    QTemporaryDir dir;
    // hideMainWindow is left out, which means true: the window disappears and the app is excluded
    // from the capture.
    const int id = startCapture(Value::map({{"stageForSend", Value(true)}, {"stagingDir", Value(dir.path())}}));
    ScreenshotOverlayView* view = waitOverlay();
    ASSERT_TRUE(view);
    EXPECT_FALSE(window->isVisible());  // hidden for the capture
    EXPECT_EQ(provider->excluding, std::vector<bool>{true});
    select(view, QRectF(10, 20, 100, 50));
    QTest::keyClick(view, Qt::Key_Return);
    ASSERT_TRUE(waitAnswer(id));
    const Value& reply = answers[id].value;
    EXPECT_EQ(reply.stringAt("status"), std::optional<std::string>("captured")) << answerOf(id);
    EXPECT_EQ(reply.integerAt("width"), 100);
    EXPECT_EQ(reply.integerAt("height"), 50);
    // A missing path becomes an empty name, which can't be opened, so the next check stops the
    // test.
    QFile staged(QString::fromStdString(reply.stringAt("path").value_or("")));
    ASSERT_TRUE(staged.open(QIODevice::ReadOnly));
    const QByteArray bytes = staged.readAll();
    EXPECT_EQ(reply.integerAt("size"), bytes.size());
    // The clipboard holds the very bytes of the staged file, with PNG as its only format.
    EXPECT_EQ(QGuiApplication::clipboard()->mimeData()->data(QStringLiteral("image/png")), bytes);
    EXPECT_EQ(QGuiApplication::clipboard()->mimeData()->formats(), QStringList{QStringLiteral("image/png")});
    // The decoded PNG may have another pixel format, and images of different formats don't compare
    // equal, hence the conversion.
    EXPECT_EQ(QImage::fromData(bytes).convertToFormat(QImage::Format_RGB32), image().copy(10, 20, 100, 50));
    EXPECT_TRUE(window->isVisible());  // restored
    EXPECT_FALSE(bridge->isCapturing());
}

// One capture at a time: a second call is answered "busy" straight away, while the first stays
// pending until its overlay ends.
TEST_F(ScreenshotBridgeTest, BusyCancelAndQuit) {
    const int first = startCapture(Value());  // not a map: the defaults
    ScreenshotOverlayView* view = waitOverlay();
    ASSERT_TRUE(view);
    const int second = startCapture(Value::map({}));
    ASSERT_TRUE(waitAnswer(second));
    EXPECT_EQ(answerOf(second), channels::debugString(Value::map({{"status", Value("busy")}})));
    bridge->startFromTray();  // ignored while one runs
    // The tray start gives no reply, so the provider's count is what shows that no second capture
    // began.
    EXPECT_EQ(provider->excluding.size(), 1u);
    // Quitting must still answer the pending call, or the UI would wait forever, and must release
    // the hotkey.
    bridge->applicationWillTerminate();
    ASSERT_TRUE(waitAnswer(first));
    EXPECT_EQ(answerOf(first), channels::debugString(Value::map({{"status", Value("cancelled")}})));
    EXPECT_FALSE(bridge->isCapturing());
    EXPECT_EQ(hotkeys->unregistered, 1);
}

// A window that was already hidden must stay hidden afterwards, even though the call asks for
// hiding. Restoring it would bring up a window the user had put away.
TEST_F(ScreenshotBridgeTest, MinimisedWindowIsNotHiddenNorRestored) {
    window->hide();
    const int id = startCapture(Value::map({{"hideMainWindow", Value(true)}}));
    ScreenshotOverlayView* view = waitOverlay();
    ASSERT_TRUE(view);
    EXPECT_EQ(provider->excluding, std::vector<bool>{true});  // still excluded
    QTest::keyClick(view, Qt::Key_Escape);
    ASSERT_TRUE(waitAnswer(id));
    EXPECT_EQ(answerOf(id), channels::debugString(Value::map({{"status", Value("cancelled")}})));
    EXPECT_FALSE(window->isVisible());
}

// All the failures run on one bridge. Each has to end its capture fully, or the next call would be
// answered "busy".
TEST_F(ScreenshotBridgeTest, CaptureErrorsAndOverlayFailures) {
    // The detail "capture_timeout" isn't passed on; the reply carries the general code
    // "capture_failed".
    provider->next = CaptureResult(ScreenCaptureError::failed(QStringLiteral("capture_timeout")));
    int id = startCapture(Value::map({}));
    ASSERT_TRUE(waitAnswer(id));
    EXPECT_EQ(answerOf(id), channels::debugString(Value::map({{"status", Value("error")}, {"code", Value("capture_failed")}})));
    // The default hid the window, so a failure has to bring it back as well.
    EXPECT_TRUE(window->isVisible());
    provider->next = CaptureResult(ScreenCaptureError::unsupportedOS());
    id = startCapture(Value::map({}));
    ASSERT_TRUE(waitAnswer(id));
    EXPECT_EQ(answers[id].value.stringAt("status"), std::optional<std::string>("unsupported"));

    // Not permitted, and the request is declined too, so the capture ends before any overlay.
    provider->permission = false;
    provider->grant = false;
    id = startCapture(Value::map({}));
    ASSERT_TRUE(waitAnswer(id));
    EXPECT_EQ(answerOf(id), channels::debugString(Value::map({{"status", Value("permission_denied")}})));
    EXPECT_FALSE(bridge->isCapturing());
}

TEST_F(ScreenshotBridgeTest, SaveThroughTheDialog) {
    QTemporaryDir dir;
    // Has no extension on purpose: the bridge appends ".png" and reports the completed path.
    savePath = dir.filePath(QStringLiteral("shot"));
    const int id = startCapture(Value::map({{"hideMainWindow", Value(false)}}));
    ScreenshotOverlayView* view = waitOverlay();
    ASSERT_TRUE(view);
    EXPECT_EQ(provider->excluding, std::vector<bool>{false});
    select(view, QRectF(0, 0, 40, 30));
    // A press is enough, since toolbar buttons act on the press and not on the release.
    QTest::mousePress(view->toolbarView()->saveButton(), Qt::LeftButton, {}, QPoint(10, 10));
    ASSERT_TRUE(waitAnswer(id));
    EXPECT_EQ(answerOf(id), channels::debugString(Value::map({{"status", Value("saved")},
                                                               {"path", Value(*savePath + QStringLiteral(".png"))},
                                                               {"width", Value(std::int32_t(40))},
                                                               {"height", Value(std::int32_t(30))}})));
    EXPECT_EQ(dialogTitle, QStringLiteral("Save screenshot"));
    EXPECT_TRUE(suggested.startsWith(QStringLiteral("Pelvane-Screenshot-")));
    EXPECT_EQ(QImage(*savePath + QStringLiteral(".png")).size(), QSize(40, 30));

    // Dismissing the dialog ends the whole capture as "cancelled"; it doesn't return to the
    // overlay.
    savePath.reset();  // dismissed
    const int again = startCapture(Value::map({{"hideMainWindow", Value(false)}}));
    view = waitOverlay();
    ASSERT_TRUE(view);
    select(view, QRectF(0, 0, 40, 30));
    QTest::mousePress(view->toolbarView()->saveButton(), Qt::LeftButton, {}, QPoint(10, 10));
    ASSERT_TRUE(waitAnswer(again));
    EXPECT_EQ(answerOf(again), channels::debugString(Value::map({{"status", Value("cancelled")}})));
}

// Follows a hotkey from refusal through registration and use to removal. onHotkeyChanged fires
// only when the binding really changes.
TEST_F(ScreenshotBridgeTest, HotkeyCalls) {
    // The fake would answer "ok" here, so "invalid" comes from the bridge's own parsing.
    EXPECT_EQ(call("registerHotkey", Value(channels::List{}))->value, Value("invalid"));
    EXPECT_TRUE(hotkeyChanges.empty());
    // The manager's refusal reaches the UI word for word, and no change is announced.
    hotkeys->answer = QStringLiteral("conflict");
    EXPECT_EQ(call("registerHotkey", Value::map({{"key", Value("s")}, {"control", Value(true)}}))->value, Value("conflict"));
    EXPECT_TRUE(hotkeyChanges.empty());
    hotkeys->answer = QStringLiteral("ok");
    EXPECT_EQ(call("registerHotkey", Value::map({{"key", Value("s")}, {"control", Value(true)}}))->value, Value("ok"));
    ASSERT_EQ(hotkeyChanges.size(), 1u);
    EXPECT_EQ(hotkeyChanges[0]->key, QStringLiteral("S"));
    ASSERT_TRUE(hotkeys->trigger);
    hotkeys->trigger();  // the key: a capture that keeps the window
    ASSERT_TRUE(waitOverlay());
    // Unlike a plain startCapture call, the hotkey neither hides the window nor excludes the app.
    EXPECT_EQ(provider->excluding, std::vector<bool>{false});
    EXPECT_TRUE(window->isVisible());
    bridge->activeSession()->cancel();
    EXPECT_TRUE(call("unregisterHotkey")->ok());
    ASSERT_EQ(hotkeyChanges.size(), 2u);
    // Removal is announced as an empty binding.
    EXPECT_FALSE(hotkeyChanges[1]);
    // Checking answers with a text, requesting with a Boolean.
    EXPECT_EQ(call("checkPermission")->value, Value("granted"));
    EXPECT_EQ(call("requestPermission")->value, Value(true));
    EXPECT_EQ(call("somethingElse")->kind, channels::MethodResponse::Kind::notImplemented);
}

// A capture from the tray has no call to reply to, so the refusal goes to the UI as an event of
// its own.
TEST_F(ScreenshotBridgeTest, TrayWithoutPermissionTellsTheUi) {
    provider->permission = false;
    provider->grant = false;
    std::vector<std::string> events;
    channels::MethodChannel(messenger.ui(), "pelvane/screenshot")
        .setMethodCallHandler([&](const channels::MethodCall& c, channels::MethodResult r) {
            // Method and arguments are joined into one text, so a single comparison covers both.
            events.push_back(c.method + " " + channels::debugString(c.arguments));
            r.success();
        });
    // Hidden first, to show that the refusal brings the window up, where the user can see the
    // message.
    window->hide();
    bridge->startFromTray();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !events.empty(); }, waitMs));
    EXPECT_EQ(events[0], "event " + channels::debugString(Value::map({{"type", Value("permissionDenied")}})));
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(bridge->isCapturing());
}

}  // namespace
}  // namespace pelvane::host::screenshot

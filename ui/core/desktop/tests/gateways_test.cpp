// The gateways against a messenger whose host end plays the host program.

#include <pelvane/channels/messenger.hpp>
#include <pelvane/ui/desktop/clipboard_gateway.hpp>
#include <pelvane/ui/desktop/clipboard_selection.hpp>
#include <pelvane/ui/desktop/desktop_integration.hpp>
#include <pelvane/ui/desktop/notification_gateway.hpp>
#include <pelvane/ui/desktop/screenshot_gateway.hpp>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using namespace pelvane::ui::desktop;
using pelvane::channels::MethodCall;
using pelvane::channels::MethodChannel;
using pelvane::channels::MethodResult;
using pelvane::channels::Messenger;
using pelvane::channels::Value;

// Pumps the Qt event loop until the condition holds, because calls and replies in these tests are
// completed from that loop. The condition is tested before the deadline, so one that already holds
// returns true without processing a single event, and one that comes true in the last round still
// counts. After 30 seconds it gives up with false, which turns a lost reply into a failed
// assertion instead of a hang.
bool spin_until(const std::function<bool()>& done) {
    QDeadlineTimer deadline(30000);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

// The two vectors grow together, so index i in both belongs to the same call. serve keeps a
// reference to this object, so it must exist whenever the handler runs.
struct Calls {
    std::vector<std::string> methods;
    std::vector<Value> arguments;
};

// The host answers every call on `channel` with `answer`, recording it.
void serve(Messenger& m, const char* channel, Calls& calls, std::function<void(const MethodCall&, MethodResult)> answer) {
    // The channel object is a temporary, so the tests depend on the handler staying registered
    // with the messenger after it is gone. The answer function is copied into the handler, while
    // the record is captured by reference.
    MethodChannel(m.host(), channel).setMethodCallHandler([&calls, answer](const MethodCall& call, MethodResult result) {
        calls.methods.push_back(call.method);
        calls.arguments.push_back(call.arguments);
        // Recording comes first, so a call is on record even when the answer function only stores
        // the result and replies much later.
        answer(call, result);
    });
}

// The completion callback has to run whether the channel has no handler or the host replies with
// an error, so callers can chain work on it without a separate failure path.
TEST(DesktopIntegration, CallsCompleteWhateverTheHostAnswers) {
    Messenger m;
    DesktopIntegration desktop(m.ui());
    int done = 0;
    desktop.configure(4000, QStringLiteral("/r"), [&] { ++done; });  // no host handler
    // Waiting here finishes the first call while there is still no handler. The record made below
    // then holds just the two later calls.
    ASSERT_TRUE(spin_until([&] { return done == 1; }));
    Calls calls;
    serve(m, "pelvane/desktop", calls, [](const MethodCall&, MethodResult r) { r.error("invalid_path"); });
    desktop.setWindowTitle(QStringLiteral("Pelvane"), [&] { ++done; });
    desktop.configure(4000, QStringLiteral("/r"), [&] { ++done; });
    // One completion came from the call without a handler and two come from calls answered with an
    // error, which makes three.
    ASSERT_TRUE(spin_until([&] { return done == 3; }));
    ASSERT_EQ(calls.methods, (std::vector<std::string>{"setWindowTitle", "configure"}));
    EXPECT_EQ(calls.arguments[1].stringAt("receiveDirectory"), "/r");
    EXPECT_EQ(calls.arguments[1].integerAt("listenerPort"), 4000);
    EXPECT_TRUE(desktop.consumeOpenPaths().isEmpty());
}

// Seven events go in and three signals come out: the first drop, the boolean firewall status and
// the resume. Malformed or unknown events are answered but dropped.
TEST(DesktopIntegration, HostEventsBecomeSignals) {
    Messenger m;
    DesktopIntegration desktop(m.ui());
    QSignalSpy events(&desktop, &DesktopIntegration::desktopEvent);
    MethodChannel host(m.host(), "pelvane/desktop");
    int answered = 0;
    const auto send = [&](const Value& args) {
        // Adding ok() counts successful replies only, so reaching seven proves that the malformed
        // events were answered with success too.
        host.invokeMethod("event", args, [&](pelvane::channels::MethodResponse r) { answered += r.ok(); });
    };
    // The number in the middle of the list is skipped without spoiling the rest, so /a and /b
    // arrive in their order. In the next event the paths value is a bare string instead of a list,
    // and no signal follows.
    send(Value::map({{"type", "filesDropped"}, {"paths", Value(pelvane::channels::List{Value("/a"), Value(std::int32_t{7}), Value("/b")})}}));
    send(Value::map({{"type", "filesDropped"}, {"paths", "/a"}}));
    send(Value::map({{"type", "firewallStatus"}, {"restricted", true}}));
    send(Value::map({{"type", "firewallStatus"}, {"restricted", "yes"}}));
    send(Value::map({{"type", "resumed"}}));
    send(Value::map({{"type", "somethingElse"}}));
    send(Value("not a map"));
    // The wait is on replies, not on signals: a dropped event never raises a signal, so only its
    // reply shows that it has been dealt with before the count is checked.
    ASSERT_TRUE(spin_until([&] { return answered == 7; }));
    ASSERT_EQ(events.count(), 3);
    // The first index picks the emission and the second its argument, which the spy stores as a
    // QVariant.
    const auto first = events[0][0].value<DesktopEvent>();
    EXPECT_EQ(first.type, DesktopEvent::Type::filesDropped);
    EXPECT_EQ(first.paths, (QStringList{"/a", "/b"}));
    EXPECT_EQ(events[1][0].value<DesktopEvent>().restricted, true);
    EXPECT_EQ(events[2][0].value<DesktopEvent>().type, DesktopEvent::Type::resumed);
}

TEST(Clipboard, CodesAreSanitized) {
    // Letters are lowered, and both the spaces and the exclamation mark turn into underscores,
    // which explains the trailing one.
    const Value denied("Clipboard Read Denied!");
    EXPECT_EQ(sanitizeCode(&denied, "x"), QStringLiteral("clipboard_read_denied_"));
    // An overlong code is cut, from 50 characters to 40, and not replaced by the fallback.
    const Value long_code(std::string(50, 'a'));
    EXPECT_EQ(sanitizeCode(&long_code, "x"), QString(40, QLatin1Char('a')));
    // An empty string and a value that is no string both lead to the caller's fallback.
    const Value empty(""), number(std::int32_t{3});
    EXPECT_EQ(sanitizeCode(&empty, "fb"), QStringLiteral("fb"));
    EXPECT_EQ(sanitizeCode(&number, "fb"), QStringLiteral("fb"));

    // Write codes follow other rules than the general ones: the colon survives, and a text of 49
    // characters is replaced by error:failed instead of being cut. Null and non-string values end
    // in the same code.
    const Value keep("error:too_large"), upper("Error:Failed"), too_long(std::string(49, 'a'));
    EXPECT_EQ(sanitizeClipboardWriteCode(&keep), QStringLiteral("error:too_large"));
    EXPECT_EQ(sanitizeClipboardWriteCode(&upper), QStringLiteral("error:failed"));
    EXPECT_EQ(sanitizeClipboardWriteCode(&too_long), QStringLiteral("error:failed"));
    EXPECT_EQ(sanitizeClipboardWriteCode(nullptr), QStringLiteral("error:failed"));
    EXPECT_EQ(sanitizeClipboardWriteCode(&number), QStringLiteral("error:failed"));
}

TEST(Clipboard, ReadRepliesAreParsed) {
    using S = ClipboardImageReadResult::Status;
    // Of the four list entries the empty string and the number are dropped, which leaves the two
    // usable paths.
    const Value files = Value::map(
        {{"status", "files"}, {"paths", Value(pelvane::channels::List{Value(""), Value("/a"), Value(std::int32_t{7}), Value("/b")})}});
    auto r = parseReadClipboardImageResult(&files);
    EXPECT_EQ(r.status, S::files);
    EXPECT_EQ(r.paths, (QStringList{"/a", "/b"}));
    // A files reply with no usable path is reported as noImage, so a files result with an empty
    // list does not reach the caller here.
    const Value only_empty = Value::map({{"status", "files"}, {"paths", Value(pelvane::channels::List{Value("")})}});
    EXPECT_EQ(parseReadClipboardImageResult(&only_empty).status, S::noImage);
    // A size of zero makes an otherwise complete reply invalid.
    const Value size0 = Value::map({{"status", "ok"}, {"path", "/p"}, {"displayName", "x.png"}, {"size", std::int32_t{0}}});
    EXPECT_EQ(parseReadClipboardImageResult(&size0).code, QStringLiteral("invalid_response"));
    // The size may also arrive as a floating-point number: 1234.0 is read as the integer 1234.
    const Value ok = Value::map({{"status", "ok"}, {"path", "/p"}, {"displayName", "x.png"}, {"size", 1234.0}});
    EXPECT_EQ(parseReadClipboardImageResult(&ok).size, 1234);
    EXPECT_EQ(parseReadClipboardImageResult(nullptr).code, QStringLiteral("invalid_response"));
}

// The host holds back its answers so the test can see whether a second write starts too early.
// Path lookup, host call and result callback are followed for three queued tasks, one of which has
// no path.
TEST(Clipboard, WritesRunStrictlyOneAfterTheOther) {
    Messenger m;
    ClipboardGateway gateway(m.ui());
    std::vector<std::string> log;
    std::vector<MethodResult> pending;
    Calls calls;
    serve(m, "pelvane/clipboard", calls, [&](const MethodCall& call, MethodResult r) {
        log.push_back("host " + call.arguments.stringAt("path").value_or(""));
        pending.push_back(r);  // answered later, by the test
    });
    std::vector<QString> diagnostics;
    std::vector<QString> auto_done;
    // The coordinator gets its surroundings as functions: one resolves a task id to a path, one
    // takes diagnostic lines, and one is told about finished received tasks. An empty optional
    // from the resolver means that there is no file to write.
    ClipboardWriteCoordinator coordinator(
        gateway,
        [](const QString& id, std::function<void(std::optional<QString>)> done) {
            if (id == u"gone") return done(std::nullopt);
            done(QStringLiteral("/store/") + id);
        },
        [&](const QString& line) { diagnostics.push_back(line); },
        [&](const ClipboardWriteCoordinator::Task& t, const QString& code) { auto_done.push_back(t.id + u' ' + code); });

    std::vector<QString> results;
    coordinator.enqueueReceived({QStringLiteral("one"), true}, [&](QString c) { results.push_back(c); });
    coordinator.enqueueReceived({QStringLiteral("two"), false}, [&](QString c) { results.push_back(c); });
    coordinator.enqueueReceived({QStringLiteral("gone"), false}, [&](QString c) { results.push_back(c); });
    ASSERT_TRUE(spin_until([&] { return pending.size() == 1; }));
    // These extra rounds give a wrongly started second write the chance to reach the host. Without
    // them the size check could pass merely because it ran early.
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(pending.size(), 1u);  // the second waits for the first's answer
    // Answering the first call is what lets the second one start.
    pending[0].success(Value("ok"));
    ASSERT_TRUE(spin_until([&] { return pending.size() == 2; }));
    pending[1].success(Value("Error:Failed"));
    // The third task fails at path lookup, so it yields a result without a host call: three
    // results, but two log entries.
    ASSERT_TRUE(spin_until([&] { return results.size() == 3; }));
    EXPECT_EQ(log, (std::vector<std::string>{"host /store/one", "host /store/two"}));
    EXPECT_EQ(results, (std::vector<QString>{"ok", "error:failed", "error:path_unavailable"}));
    // The task without a path is absent here, although its own callback did get
    // error:path_unavailable.
    EXPECT_EQ(auto_done, (std::vector<QString>{"one ok", "two error:failed"}));
    EXPECT_EQ(diagnostics.back(), QStringLiteral("clipboard_write kind=image result=error:path_unavailable"));

    // After disposal a new task is still called back, with error:disposed, and the host sees no
    // further call, so the pending count stays at two.
    coordinator.dispose();
    QString after;
    coordinator.copyTask({QStringLiteral("three"), true}, [&](QString c) { after = c; });
    ASSERT_TRUE(spin_until([&] { return !after.isEmpty(); }));
    EXPECT_EQ(after, QStringLiteral("error:disposed"));
    EXPECT_EQ(pending.size(), 2u);
}

TEST(Clipboard, WithoutAHostWritesAreUnsupportedAndReadsEmpty) {
    Messenger m;
    ClipboardGateway gateway(m.ui());
    QString code;
    gateway.writeClipboard(true, QStringLiteral("/p"), [&](QString c) { code = c; });
    ASSERT_TRUE(spin_until([&] { return !code.isEmpty(); }));
    EXPECT_EQ(code, QStringLiteral("error:unsupported"));

    QTemporaryDir dir;
    std::optional<ClipboardSelectionResult> result;
    // The first function names the staging directory and the second supplies the clipboard text.
    // With no host to read from and no text, the load ends as empty.
    ClipboardSelectionLoader loader(gateway, {[&] { return dir.path(); }, [] { return std::optional<QString>(); }, {}, {}});
    loader.load([&](ClipboardSelectionResult r) { result = r; });
    ASSERT_TRUE(spin_until([&] { return result.has_value(); }));
    EXPECT_EQ(result->status, ClipboardSelectionResult::Status::empty);

    // Plain text is staged as a clipboard draft; one byte over the limit is refused.
    result.reset();
    ClipboardSelectionLoader text_loader(gateway, {[&] { return dir.path(); }, [] { return std::optional<QString>(QStringLiteral("hi")); }, {}, {}});
    text_loader.load([&](ClipboardSelectionResult r) { result = r; });
    ASSERT_TRUE(spin_until([&] { return result.has_value(); }));
    ASSERT_EQ(result->status, ClipboardSelectionResult::Status::ok);
    EXPECT_TRUE(result->selection.front().isClipboard);
    EXPECT_TRUE(result->selection.front().isText);
    EXPECT_EQ(result->stagedPath, result->selection.front().path);

    // The old result must be cleared first, or the next wait would end at once on the value of the
    // previous load.
    result.reset();
    // This is 1024 * 1024 + 1 characters. Each x takes one byte in UTF-8, so the byte count is the
    // same and lies one above the limit.
    const QString big(1'048'577, QLatin1Char('x'));
    ClipboardSelectionLoader big_loader(gateway, {[&] { return dir.path(); }, [&] { return std::optional<QString>(big); }, {}, {}});
    big_loader.load([&](ClipboardSelectionResult r) { result = r; });
    ASSERT_TRUE(spin_until([&] { return result.has_value(); }));
    EXPECT_EQ(result->status, ClipboardSelectionResult::Status::tooLarge);
    EXPECT_EQ(result->code, QStringLiteral("text_too_large"));
}

TEST(Screenshot, RepliesAndHotkeys) {
    using S = ScreenshotCaptureResult::Status;
    // A reply without a size still parses as captured, but no selection can be made from it.
    const Value no_size = Value::map({{"status", "captured"}, {"path", "/p.png"}, {"displayName", "p.png"}});
    const auto captured = parseScreenshotCaptureResult(&no_size);
    EXPECT_EQ(captured.status, S::captured);
    EXPECT_FALSE(screenshotResultToSelection(captured));
    const Value big = Value::map({{"status", "too_large"}, {"code", "Image Dimensions Exceeded"}});
    EXPECT_EQ(parseScreenshotCaptureResult(&big).code, QStringLiteral("image_dimensions_exceeded"));
    // A map without a status yields failed, whereas a missing reply yields invalid_response.
    const Value nothing = Value::map({});
    EXPECT_EQ(parseScreenshotCaptureResult(&nothing).code, QStringLiteral("failed"));
    EXPECT_EQ(parseScreenshotCaptureResult(nullptr).code, QStringLiteral("invalid_response"));
    const Value sized = Value::map({{"status", "captured"}, {"path", "/p.png"}, {"displayName", "p.png"}, {"size", 1234.0}});
    EXPECT_EQ(screenshotResultToSelection(parseScreenshotCaptureResult(&sized))->size, 1234);

    Messenger m;
    ScreenshotGateway gateway(m.ui());
    std::vector<HotkeyRegistrationStatus> answers;
    gateway.registerHotkey(HotkeyBinding("A", true, false, false, true), [&](auto s) { answers.push_back(s); });
    ASSERT_TRUE(spin_until([&] { return answers.size() == 1; }));
    EXPECT_EQ(answers[0], HotkeyRegistrationStatus::unsupported);  // no host channel
    Calls calls;
    // The handler captures this variable by reference, so assigning a new value later changes what
    // the host answers from then on.
    Value reply("conflict");
    serve(m, "pelvane/screenshot", calls, [&](const MethodCall&, MethodResult r) { r.success(reply); });
    gateway.registerHotkey(HotkeyBinding("A", false, false, false, true), [&](auto s) { answers.push_back(s); });
    gateway.registerHotkey(HotkeyBinding("F5", false, false, false, true), [&](auto s) { answers.push_back(s); });
    ASSERT_TRUE(spin_until([&] { return answers.size() == 3; }));
    EXPECT_EQ(answers[1], HotkeyRegistrationStatus::invalid);  // shift alone: no host call
    EXPECT_EQ(answers[2], HotkeyRegistrationStatus::conflict);
    // Only the F5 binding reached the host. The letter with shift alone was refused before a call
    // was made, while a function key is accepted with the same modifier.
    EXPECT_EQ(calls.methods.size(), 1u);
    // A reply that is not a string cannot name a status, so the registration counts as failed.
    reply = Value(std::int32_t{3});
    gateway.registerHotkey(HotkeyBinding("F5", false, false, false, false), [&](auto s) { answers.push_back(s); });
    ASSERT_TRUE(spin_until([&] { return answers.size() == 4; }));
    EXPECT_EQ(answers[3], HotkeyRegistrationStatus::failed);

    QSignalSpy denied(&gateway, &ScreenshotGateway::permissionDenied);
    int answered = 0;
    MethodChannel host(m.host(), "pelvane/screenshot");
    host.invokeMethod("event", Value::map({{"type", "permissionGranted"}}), [&](auto) { ++answered; });
    host.invokeMethod("event", Value::map({{"type", "permissionDenied"}}), [&](auto) { ++answered; });
    // Both events must be answered before the count is read. The granted event is answered as well
    // but must not raise the signal.
    ASSERT_TRUE(spin_until([&] { return answered == 2; }));
    EXPECT_EQ(denied.count(), 1);
}

// The calls with empty ids go first, so if they were sent, they would be recorded ahead of the
// valid ones and upset the expected list.
TEST(Notifications, EmptyIdsSendNothing) {
    Messenger m;
    Calls calls;
    serve(m, "pelvane/desktop", calls, [](const MethodCall&, MethodResult r) { r.error("invalid_notification"); });
    IncomingNotificationGateway gateway(m.ui());
    gateway.showIncoming({}, QStringLiteral("t"), QStringLiteral("b"));
    gateway.cancelIncoming({});
    gateway.showIncoming(QStringLiteral("incoming-1"), QStringLiteral("t"), QStringLiteral("b"));
    gateway.cancelIncoming(QStringLiteral("incoming-1"));
    ASSERT_TRUE(spin_until([&] { return calls.methods.size() == 2; }));
    EXPECT_EQ(calls.methods, (std::vector<std::string>{"showIncomingNotification", "cancelIncomingNotification"}));
    EXPECT_EQ(calls.arguments[0].stringAt("body"), "b");
    EXPECT_FALSE(NotificationPermissionGateway::isRequestRequired());
}

}  // namespace

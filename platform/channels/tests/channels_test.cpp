/*
 * Tests the value codec byte by byte, then method calls, event streams and object lifetimes on a
 * live Qt event loop. Messenger traffic is queued, so those tests first make sure the application
 * object exists, start their calls, and then pump events with spin_until until the expected result
 * shows. Where a test claims that nothing more arrives, it usually also calls drain, which gives
 * an unwanted callback the chance to run. Callbacks write to plain locals without locking because
 * they run on the test's own thread.
 */
#include <pelvane/channels/codec.hpp>
#include <pelvane/channels/messenger.hpp>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QObject>
#include <QThread>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace pelvane::channels;

// QCoreApplication keeps references to argc and argv, so these are static and built before it. The
// first call creates the single instance, and the thread making it becomes the application's
// thread.
QCoreApplication& app() {
    static int argc = 1;
    static char name[] = "pelvane-channels-test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication instance(argc, argv);
    return instance;
}

// Runs the event loop until `done` holds; generous bound, no fixed sleeps.
bool spin_until(const std::function<bool()>& done) {
    app();
    QDeadlineTimer deadline(30000);
    // The condition is tested before the deadline, so a result from the last pass still counts. On
    // a timeout the function returns false, and the caller's assertion fails instead of hanging.
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

// Several passes, because handling one event may post another: a delivered message, for instance,
// queues its reply.
void drain() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

QByteArray hex(const char* h) { return QByteArray::fromHex(h); }

// ---- codec ----

TEST(Codec, KnownBytes) {
    struct Case {
        const char* name;
        Value value;
        const char* bytes;
    };
    // Each row is checked in both directions, so a mistake made alike in encoder and decoder still
    // shows against the fixed bytes. Rows named "aligned" contain zero padding between the header
    // and the numbers.
    const Case cases[] = {
        {"null", Value(), "00"},
        {"true", Value(true), "01"},
        {"false", Value(false), "02"},
        {"int32", Value(std::int32_t{-2}), "03feffffff"},
        {"int64", Value(std::int64_t{1} << 40), "040000000000010000"},
        {"double aligned to 8", Value(1.5), "0600000000000000000000000000f83f"},
        {"string", Value("hé"), "070368c3a9"},
        {"bytes", Value(Bytes{1, 2}), "08020102"},
        {"int32 list aligned to 4", Value(Int32List{7}), "0901000007000000"},
        {"int64 list aligned to 8", Value(Int64List{1}), "0a010000000000000100000000000000"},
        {"double list", Value(DoubleList{0.0}), "0b010000000000000000000000000000"},
        {"list", Value(List{Value(), Value(true)}), "0c020001"},
        {"map", Value::map({{"a", Value(std::int32_t{1})}}), "0d01070161" "0301000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encodeValue(c.value).toHex(), QByteArray(c.bytes));
        auto decoded = decodeValue(hex(c.bytes));
        // Has to be an assertion: the next line dereferences the decoded value, which a failed
        // decode doesn't provide.
        ASSERT_TRUE(decoded) << decoded.error.message;
        EXPECT_EQ(*decoded.value, c.value);
    }
}

TEST(Codec, SizesTakeOneThreeOrFiveBytes) {
    // These lengths sit on both sides of each change in size format: 253 is the last with one
    // byte, 254 the first with three, 65535 the last with three and 65536 the first with five.
    for (std::size_t n : {std::size_t{253}, std::size_t{254}, std::size_t{65535}, std::size_t{65536}}) {
        SCOPED_TRACE(n);
        Value v(std::string(n, 'x'));
        QByteArray bytes = encodeValue(v);
        const std::size_t header = n < 254 ? 1 : n <= 65535 ? 3 : 5;
        // One type byte, the size field and the text: for 254 characters that is 1 + 3 + 254 =
        // 258.
        EXPECT_EQ(static_cast<std::size_t>(bytes.size()), 1 + header + n);
        auto decoded = decodeValue(bytes);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded.value, v);
    }
}

TEST(Codec, RoundTripsNestedValues) {
    Value v = Value::map({
        {"list", Value(List{Value(std::int64_t{-5}), Value(2.25), Value("x"), Value(Bytes{})})},
        {"nested", Value::map({{"deep", Value(List{Value(Int64List{1, 2, 3})})}})},
        {"nan", Value(std::numeric_limits<double>::quiet_NaN())},
        {"empty", Value(Map{})},
        {"ints", Value(Int32List{})},
    });
    // The outer list header takes 2 bytes and "pad" takes 5, so the map moves from offset 0 to 7
    // and its numbers need different padding than before.
    v = Value(List{Value("pad"), v});  // shifts the alignment of what follows
    auto decoded = decodeValue(encodeValue(v));
    ASSERT_TRUE(decoded) << decoded.error.message;
    // NaN != NaN: compare the text form instead.
    EXPECT_EQ(debugString(*decoded.value), debugString(v));
    // Map keys needn't be text; integer keys must survive the round trip too.
    Value int_key(Map{{Value(std::int32_t{1}), Value("one")}, {Value(std::int32_t{2}), Value("two")}});
    EXPECT_EQ(*decodeValue(encodeValue(int_key)).value, int_key);
}

TEST(Codec, StrictDecodingFailsWithOffset) {
    struct Case {
        const char* name;
        QByteArray bytes;
        const char* message;  // a part of the message
        std::size_t offset;
    };
    // Nests kMaxDepth + 1 one-element lists around a null. Each list header is 2 bytes, so the
    // first list beyond the limit starts at 2 * kMaxDepth, the offset expected in the last case.
    QByteArray deep;
    for (int i = 0; i <= kMaxDepth; ++i) deep += hex("0c01");
    deep += hex("00");
    // Offsets are exact while messages are matched in part. A bad type, size or text is reported
    // at the start of its value, a truncated number where its bytes begin. In the repeated-key
    // case, the map header takes 2 bytes and the first pair 4, so the second key starts at 6.
    const Case cases[] = {
        {"empty", QByteArray(), "truncated value", 0},
        {"unknown type", hex("0e"), "unknown type 14", 0},
        {"large integer text", hex("050130"), "unknown type 5", 0},
        {"truncated int32", hex("030102"), "truncated int32", 1},
        {"string past the end", hex("0705616263"), "past the end", 0},
        {"truncated size", hex("07fe01"), "truncated string", 2},
        {"huge size", hex("07ffffffffff"), "past the end", 0},
        {"bad utf-8", hex("0702c328"), "not UTF-8", 0},
        {"overlong utf-8", hex("0702c0af"), "not UTF-8", 0},
        {"surrogate", hex("0703eda080"), "not UTF-8", 0},
        {"non-zero padding", hex("06010000000000000000000000000000"), "non-zero padding", 1},
        {"list count past the end", hex("0c0500"), "past the end", 0},
        {"huge list", hex("0cffffffff7f"), "past the end", 0},
        {"int64 list past the end", hex("0a0500000000000000"), "past the end", 0},
        {"repeated key", hex("0d0207016100070161" "00"), "repeated map key", 6},
        {"trailing", hex("0000"), "trailing bytes", 1},
        {"too deep", deep, "nesting deeper", static_cast<std::size_t>(2 * kMaxDepth)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = decodeValue(c.bytes);
        ASSERT_FALSE(decoded);
        EXPECT_NE(decoded.error.message.find(c.message), std::string::npos) << decoded.error.message;
        EXPECT_EQ(decoded.error.offset, c.offset) << decoded.error.message;
    }
}

TEST(Codec, EnvelopesAndCalls) {
    auto ok = decodeEnvelope(encodeSuccess(Value("v")));
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok.value->success);
    EXPECT_EQ(ok.value->value, Value("v"));

    auto err = decodeEnvelope(encodeError("selection_limit", "too many", Value(std::int32_t{3})));
    ASSERT_TRUE(err);
    EXPECT_FALSE(err.value->success);
    EXPECT_EQ(err.value->code, "selection_limit");
    EXPECT_EQ(err.value->message, "too many");
    EXPECT_EQ(err.value->details, Value(std::int32_t{3}));

    EXPECT_FALSE(decodeEnvelope(hex("02")));
    EXPECT_FALSE(decodeEnvelope(hex("010301000000")));  // code is not text
    EXPECT_FALSE(decodeEnvelope(hex("01070161010000")));  // message is a bool

    auto call = decodeMethodCall(encodeMethodCall({"configure", Value::map({{"listenerPort", Value(std::int32_t{9})}})}));
    ASSERT_TRUE(call);
    EXPECT_EQ(call.value->method, "configure");
    EXPECT_EQ(call.value->arguments.integerAt("listenerPort"), 9);
    EXPECT_FALSE(decodeMethodCall(hex("0000")));  // method name is not text
}

TEST(Value, IsStrictlyTyped) {
    Value v = Value::map({{"n", Value(std::int32_t{4})}, {"s", Value("text")}, {"b", Value(true)}});
    // Comparing an optional with a plain number also covers absence, as an empty optional equals
    // no number. integerAt finds the int32 and widens it.
    EXPECT_EQ(v.integerAt("n"), 4);
    // The exact getters don't widen: the stored int32 can't be read as an int64 or a double.
    EXPECT_FALSE(v.find("n")->int64());
    EXPECT_FALSE(v.find("n")->float64());
    EXPECT_FALSE(v.stringAt("n"));
    EXPECT_FALSE(v.boolAt("s"));
    EXPECT_EQ(v.stringAt("s"), "text");
    EXPECT_EQ(v.boolAt("b"), true);
    EXPECT_EQ(v.find("missing"), nullptr);
    EXPECT_EQ(Value("x").find("x"), nullptr);
    // The stored width is part of equality, so equal numbers of different types are different
    // values.
    EXPECT_NE(Value(std::int32_t{1}), Value(std::int64_t{1}));
    EXPECT_EQ(debugString(v), R"({"n":4,"s":"text","b":true})");
}

// ---- method channels ----

TEST(MethodChannel, SuccessErrorAndNotImplemented) {
    app();
    Messenger messenger;
    MethodChannel host(messenger.host(), "pelvane/desktop");
    MethodChannel ui(messenger.ui(), "pelvane/desktop");
    host.setMethodCallHandler([](const MethodCall& call, MethodResult result) {
        if (call.method == "echo")
            result.success(call.arguments);
        else if (call.method == "fail")
            result.error("selection_limit", "no", Value("d"));
        else
            result.notImplemented();
    });
    std::vector<MethodResponse> responses;
    // Appends each response as it arrives, so the index shows the order of the answers. The host
    // handler answers during delivery, which makes that order match the order of the calls.
    auto keep = [&](MethodResponse r) { responses.push_back(std::move(r)); };
    ui.invokeMethod("echo", Value(std::int32_t{5}), keep);
    ui.invokeMethod("fail", {}, keep);
    ui.invokeMethod("other", {}, keep);
    // No handler exists under this name, so dispatch itself sends the empty reply. The temporary
    // channel may die at once, since the queued message holds its own copy of the name.
    MethodChannel(messenger.ui(), "no/handler").invokeMethod("x", {}, keep);
    // Nothing is answered inside the call.
    EXPECT_TRUE(responses.empty());
    ASSERT_TRUE(spin_until([&] { return responses.size() == 4; }));
    EXPECT_TRUE(responses[0].ok());
    EXPECT_EQ(responses[0].value, Value(std::int32_t{5}));
    EXPECT_EQ(responses[1].kind, MethodResponse::Kind::error);
    EXPECT_EQ(responses[1].code, "selection_limit");
    EXPECT_EQ(responses[1].message, "no");
    EXPECT_EQ(responses[1].details, Value("d"));
    EXPECT_EQ(responses[2].kind, MethodResponse::Kind::notImplemented);
    EXPECT_EQ(responses[3].kind, MethodResponse::Kind::notImplemented);

    // The same name carries calls the other way, to the UI's own handler.
    std::string seen;
    // Each side has its own handler table, so this doesn't replace the host's handler of the same
    // name.
    ui.setMethodCallHandler([&](const MethodCall& call, MethodResult result) {
        seen = call.method;
        result.success();
    });
    bool answered = false;
    host.invokeMethod("event", Value::map({{"type", Value("networkChanged")}}),
                      [&](MethodResponse r) { answered = r.ok(); });
    ASSERT_TRUE(spin_until([&] { return answered; }));
    EXPECT_EQ(seen, "event");

    // Removing a handler makes the channel answer "not implemented" again.
    host.setMethodCallHandler({});
    responses.clear();
    ui.invokeMethod("echo", {}, keep);
    ASSERT_TRUE(spin_until([&] { return responses.size() == 1; }));
    EXPECT_EQ(responses[0].kind, MethodResponse::Kind::notImplemented);
}

TEST(MethodChannel, HandlerRunsQueuedAndRepliesInOrder) {
    app();
    Messenger messenger;
    bool handler_ran = false;
    std::vector<int> order;
    MethodChannel(messenger.host(), "c").setMethodCallHandler([&](const MethodCall& call, MethodResult result) {
        handler_ran = true;
        result.success(call.arguments);
        result.error("late", "ignored");  // the first answer wins
    });
    MethodChannel ui(messenger.ui(), "c");
    // Requests and replies go through the same dispatcher queue, so twenty calls sent in a row
    // must be answered in that sequence.
    for (std::int32_t i = 0; i < 20; ++i)
        ui.invokeMethod("n", Value(i), [&](MethodResponse r) { order.push_back(*r.value.int32()); });
    // Sender and handler share a thread, yet the handler must not have run before events are
    // processed.
    EXPECT_FALSE(handler_ran);
    ASSERT_TRUE(spin_until([&] { return order.size() == 20; }));
    for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
}

TEST(MethodChannel, UnansweredCallGetsNotImplementedAndMalformedCallAnError) {
    app();
    Messenger messenger;
    // The handler lets its result go unanswered; destroying the last copy is what sends the empty
    // reply.
    MethodChannel(messenger.host(), "c").setMethodCallHandler([](const MethodCall&, MethodResult) {});
    std::vector<MethodResponse> responses;
    MethodChannel(messenger.ui(), "c").invokeMethod("dropped", {}, [&](MethodResponse r) { responses.push_back(r); });
    QByteArray reply;
    bool got = false;
    // Uses the endpoint directly to send an encoded int32 where a method name belongs, which
    // MethodChannel itself couldn't produce. The raw reply shows that the caller gets a decodable
    // error envelope.
    messenger.ui().send("c", hex("0300000000"), [&](const QByteArray& r) {
        reply = r;
        got = true;
    });
    ASSERT_TRUE(spin_until([&] { return responses.size() == 1 && got; }));
    EXPECT_EQ(responses[0].kind, MethodResponse::Kind::notImplemented);
    auto envelope = decodeEnvelope(reply);
    ASSERT_TRUE(envelope);
    EXPECT_EQ(envelope.value->code, "channels.malformed_message");

    // A reply that does not decode arrives as an error, not as a crash or a hang.
    messenger.host().setMessageHandler("raw", [](const QByteArray&, BinaryReply r) { r(hex("0007")); });
    responses.clear();
    MethodChannel(messenger.ui(), "raw").invokeMethod("x", {}, [&](MethodResponse r) { responses.push_back(r); });
    ASSERT_TRUE(spin_until([&] { return responses.size() == 1; }));
    // The code is made on the calling side, when to_response fails to decode the two values it
    // received.
    EXPECT_EQ(responses[0].code, "channels.malformed_reply");
}

TEST(MethodChannel, ContextGoneDropsTheCallback) {
    app();
    Messenger messenger;
    MethodChannel(messenger.host(), "c").setMethodCallHandler([](const MethodCall&, MethodResult r) { r.success(); });
    int called = 0;
    auto context = std::make_unique<QObject>();
    MethodChannel ui(messenger.ui(), "c");
    ui.invokeMethod("a", {}, [&](MethodResponse) { ++called; }, context.get());
    // Destroyed before any event is processed, so the host still handles the call and answers it,
    // and the context check has to drop the callback.
    context.reset();
    bool later = false;
    // Serves as a marker: its reply is queued after that of the first call, so once it arrives the
    // first reply has already been handled.
    ui.invokeMethod("b", {}, [&](MethodResponse) { later = true; });
    ASSERT_TRUE(spin_until([&] { return later; }));
    drain();
    EXPECT_EQ(called, 0);
}

TEST(MethodChannel, ReplyFromAnotherThreadArrivesOnTheMessengerThread) {
    app();
    Messenger messenger;
    // Kept outside the handler so the thread object survives the handler's return.
    std::unique_ptr<QThread> worker;
    MethodChannel(messenger.host(), "c").setMethodCallHandler([&](const MethodCall&, MethodResult result) {
        // Captures a copy of the result, which keeps the reply unanswered after the handler
        // returns and lets the worker answer it later.
        worker.reset(QThread::create([result] { result.success(Value("from worker")); }));
        worker->start();
    });
    QThread* reply_thread = nullptr;
    MethodChannel(messenger.ui(), "c").invokeMethod("x", {}, [&](MethodResponse r) {
        EXPECT_EQ(r.value, Value("from worker"));
        reply_thread = QThread::currentThread();
    });
    ASSERT_TRUE(spin_until([&] { return reply_thread != nullptr; }));
    EXPECT_EQ(reply_thread, app().thread());
    // The reply can arrive while the worker is still finishing, so join it before the thread
    // object is destroyed.
    worker->wait();
}

// ---- event channels ----

struct Recorder {
    // Values, errors and the end become lines of text in one list, so a single comparison checks
    // both their content and their relative order.
    std::vector<std::string> items;
    // The callbacks capture this, so the Recorder must stay in place for as long as events are
    // being processed.
    StreamCallbacks callbacks() {
        return {[this](const Value& v) { items.push_back("event " + debugString(v)); },
                [this](const StreamError& e) { items.push_back("error " + e.code + " " + e.message); },
                [this] { items.push_back("done"); }};
    }
};

TEST(EventChannel, ListenEventsErrorsEndAndCancel) {
    app();
    Messenger messenger;
    EventChannel host(messenger.host(), "pelvane/native_discovery/events");
    EventChannel ui(messenger.ui(), "pelvane/native_discovery/events");
    // Filled by onListen and kept, so the test can send events after the handler has returned. A
    // later listen replaces it with the new stream's sink.
    std::optional<EventSink> sink;
    std::vector<std::string> host_log;
    host.setStreamHandler({[&](const Value& args, EventSink s) -> std::optional<StreamError> {
                               host_log.push_back("listen " + debugString(args));
                               sink = s;
                               s.success(Value("first"));  // may be sent before listen is answered
                               return std::nullopt;
                           },
                           [&](const Value&) -> std::optional<StreamError> {
                               host_log.push_back("cancel");
                               return std::nullopt;
                           }});
    Recorder rec;
    ui.listen(Value("args"), rec.callbacks());
    ASSERT_TRUE(spin_until([&] { return rec.items.size() == 1; }));
    sink->success(Value::map({{"k", Value(std::int32_t{1})}}));
    sink->error("browse_failed", "lost");
    sink->endOfStream();
    // Dropped immediately, as endOfStream closes the sink when called, although the three messages
    // before this one are still queued.
    sink->success(Value("after end"));
    ASSERT_TRUE(spin_until([&] { return rec.items.size() == 4; }));
    drain();
    EXPECT_EQ(rec.items, (std::vector<std::string>{"event \"first\"", "event {\"k\":1}", "error browse_failed lost",
                                                   "done"}));
    EXPECT_FALSE(sink->active());

    // A new listen, then a cancel: the host's onCancel runs once and the sink goes quiet.
    rec.items.clear();
    host_log.clear();
    // The earlier stream has already ended, so replacing it must not run onCancel. That is why the
    // log below holds one listen and one cancel; the empty arguments print as null.
    ui.listen({}, rec.callbacks());
    ASSERT_TRUE(spin_until([&] { return rec.items.size() == 1; }));
    ui.cancel();
    // Waits on the host's log because EventChannel::cancel offers no callback to wait for.
    ASSERT_TRUE(spin_until([&] { return host_log.size() == 2; }));
    EXPECT_EQ(host_log, (std::vector<std::string>{"listen null", "cancel"}));
    sink->success(Value("after cancel"));
    EXPECT_FALSE(sink->active());
    drain();
    // The one item is the "first" event sent during the second listen; nothing came after the
    // cancel.
    EXPECT_EQ(rec.items.size(), 1u);
}

TEST(EventChannel, SecondListenCancelsTheFirstStream) {
    app();
    Messenger messenger;
    std::vector<EventSink> sinks;
    int cancels = 0;
    EventChannel(messenger.host(), "e")
        .setStreamHandler({[&](const Value&, EventSink s) -> std::optional<StreamError> {
                               sinks.push_back(s);
                               return std::nullopt;
                           },
                           [&](const Value&) -> std::optional<StreamError> {
                               ++cancels;
                               return std::nullopt;
                           }});
    // One recorder serves both listens, so an event leaking from the replaced stream would show up
    // in the same list.
    Recorder rec;
    EventChannel ui(messenger.ui(), "e");
    ui.listen({}, rec.callbacks());
    ui.listen({}, rec.callbacks());
    ASSERT_TRUE(spin_until([&] { return sinks.size() == 2; }));
    // Only the first stream was cancelled, as a result of the second listen; the second stream is
    // still running.
    EXPECT_EQ(cancels, 1);
    EXPECT_FALSE(sinks[0].active());
    sinks[0].success(Value("old"));
    sinks[1].success(Value("new"));
    ASSERT_TRUE(spin_until([&] { return !rec.items.empty(); }));
    drain();
    EXPECT_EQ(rec.items, std::vector<std::string>{"event \"new\""});
}

TEST(EventChannel, RefusedOrUnservedListenArrivesAsAnError) {
    app();
    Messenger messenger;
    EventChannel(messenger.host(), "refusing")
        .setStreamHandler({[](const Value&, EventSink) -> std::optional<StreamError> {
                               // The refusal is the answer to the "listen" call and reaches the
                               // listener through onError, as does the missing handler in the
                               // "nobody" case.
                               return StreamError{"unavailable", "no daemon", {}};
                           },
                           {}});
    Recorder refused, unserved;
    EventChannel(messenger.ui(), "refusing").listen({}, refused.callbacks());
    EventChannel(messenger.ui(), "nobody").listen({}, unserved.callbacks());
    ASSERT_TRUE(spin_until([&] { return refused.items.size() == 1 && unserved.items.size() == 1; }));
    EXPECT_EQ(refused.items[0], "error unavailable no daemon");
    EXPECT_EQ(unserved.items[0], "error channels.not_implemented no stream handler");

    bool answered = false;
    MethodResponse response;
    // Sends "cancel" as an ordinary method call, because EventChannel::cancel discards the
    // response. The refused listen left no current stream, so an error is expected.
    MethodChannel(messenger.ui(), "refusing").invokeMethod("cancel", {}, [&](MethodResponse r) {
        response = r;
        answered = true;
    });
    ASSERT_TRUE(spin_until([&] { return answered; }));
    EXPECT_EQ(response.code, "error");
    EXPECT_EQ(response.message, "No active stream to cancel");
}

TEST(EventChannel, EventsFromAnotherThreadKeepTheirOrder) {
    app();
    Messenger messenger;
    std::unique_ptr<QThread> worker;
    EventChannel(messenger.host(), "e")
        .setStreamHandler({[&](const Value&, EventSink s) -> std::optional<StreamError> {
                               // The sink is copied into the worker, which sends while the main
                               // thread runs the event loop. Posts from one thread to one object
                               // keep their order, so the end marker also arrives last.
                               worker.reset(QThread::create([s] {
                                   for (std::int32_t i = 0; i < 100; ++i) s.success(Value(i));
                                   s.endOfStream();
                               }));
                               worker->start();
                               return std::nullopt;
                           },
                           {}});
    std::vector<std::int32_t> got;
    bool done = false;
    QThread* thread = nullptr;
    EventChannel(messenger.ui(), "e")
        .listen({}, {[&](const Value& v) {
                         got.push_back(*v.int32());
                         thread = QThread::currentThread();
                     },
                     {},
                     [&] { done = true; }});
    // Waiting for the end is enough: all hundred events were queued before it.
    ASSERT_TRUE(spin_until([&] { return done; }));
    worker->wait();
    ASSERT_EQ(got.size(), 100u);
    for (std::int32_t i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
    // Callbacks must run on the messenger's thread, even though the events were sent from the
    // worker.
    EXPECT_EQ(thread, app().thread());
}

TEST(Messenger, RepliesAndSinksOutlivingTheMessengerAreHarmless) {
    app();
    // Declared outside the block so that both outlive the messenger created inside it.
    std::optional<MethodResult> kept_result;
    std::optional<EventSink> kept_sink;
    {
        Messenger messenger;
        MethodChannel(messenger.host(), "c").setMethodCallHandler([&](const MethodCall&, MethodResult r) {
            kept_result = r;
        });
        EventChannel(messenger.host(), "e")
            .setStreamHandler({[&](const Value&, EventSink s) -> std::optional<StreamError> {
                                   kept_sink = s;
                                   return std::nullopt;
                               },
                               {}});
        // Holding a copy of the result keeps the call unanswered while the messenger lives, and
        // afterwards no reply can be delivered, so this callback running at all is a failure.
        MethodChannel(messenger.ui(), "c").invokeMethod("x", {}, [](MethodResponse) { ADD_FAILURE(); });
        EventChannel(messenger.ui(), "e").listen({}, {});
        ASSERT_TRUE(spin_until([&] { return kept_result && kept_sink; }));
    }
    // The kept sink still owns Core, so the reply and the events below get as far as post, find
    // the dispatcher null and are dropped.
    kept_result->success();
    kept_sink->success(Value("late"));
    kept_sink->endOfStream();
    // Pumps the event loop so that a callback queued by mistake would run and fail the test.
    drain();
}

}  // namespace

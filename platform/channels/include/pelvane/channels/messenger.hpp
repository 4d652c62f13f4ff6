#pragma once
// The messenger between the host program and the UI library, and the method and event channels
// on it.
//
// One Messenger per process, created by the host program on the GUI thread and handed to the UI
// library. It has two ends: whatever one end sends reaches the handler the other end set for
// that channel name, so a channel name can carry calls both ways (the UI calling the host and
// the host calling the UI). Tests create their own Messenger and play the host on host().
//
// Delivery: handlers, replies and events always run on the thread that created the Messenger
// (the GUI event loop), queued, never inside the call that sent them; messages sent from one
// thread arrive in the order sent. send(), a reply and an EventSink may be used from any thread;
// setting handlers belongs to the messenger's thread.

#include <pelvane/channels/codec.hpp>
#include <pelvane/channels/value.hpp>

#include <QByteArray>

#include <functional>
#include <memory>
#include <string>

class QObject;

namespace pelvane::channels {

class Messenger;
namespace detail {
struct Core;
struct ReplyFactory;
}  // namespace detail

// Answers one binary message. Copies share one answer: the first call wins, later ones are
// ignored, and a message whose every copy is dropped unanswered gets the empty reply, so no
// sender waits forever.
class BinaryReply {
public:
    BinaryReply();
    void operator()(QByteArray reply) const;  // empty = no handler ("not implemented")
    bool answered() const;

    struct State;

private:
    friend struct detail::ReplyFactory;
    std::shared_ptr<State> m_state;
};

using BinaryReplyCallback = std::function<void(const QByteArray& reply)>;
using BinaryHandler = std::function<void(const QByteArray& message, BinaryReply reply)>;

// One end of the messenger.
class Endpoint {
public:
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    // Sends to the other end's handler of `channel`. A channel without handler replies with the
    // empty reply. `onReply` runs on the messenger's thread; it is dropped when `context` is set
    // and has been destroyed by then.
    void send(const std::string& channel, QByteArray message, BinaryReplyCallback onReply = {},
              const QObject* context = nullptr);
    // Sets (or, with an empty handler, removes) this end's handler of `channel`.
    void setMessageHandler(const std::string& channel, BinaryHandler handler);

private:
    friend class Messenger;
    friend class EventChannel;
    Endpoint(std::shared_ptr<detail::Core> core, int side) : m_core(std::move(core)), m_side(side) {}
    std::shared_ptr<detail::Core> m_core;
    int m_side;  // the side whose handlers this end sets; it sends to the other
};

class Messenger {
public:
    Messenger();  // on the thread that will run handlers and replies
    ~Messenger();
    Messenger(const Messenger&) = delete;
    Messenger& operator=(const Messenger&) = delete;

    Endpoint& ui();    // the UI library's end
    Endpoint& host();  // the host program's end

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// What a method call answered.
struct MethodResponse {
    enum class Kind { success, error, notImplemented };
    Kind kind = Kind::notImplemented;
    Value value;          // success
    std::string code;     // error; "channels.malformed_reply" when the reply did not decode
    std::string message;  // error
    Value details;        // error
    bool ok() const { return kind == Kind::success; }
};

// A handler's answer to one call: exactly one of the three (later ones are ignored).
class MethodResult {
public:
    explicit MethodResult(BinaryReply reply) : m_reply(std::move(reply)) {}
    void success(const Value& value = {}) const;
    void error(const std::string& code, const std::string& message = {}, const Value& details = {}) const;
    void notImplemented() const;

private:
    BinaryReply m_reply;
};

using MethodCallHandler = std::function<void(const MethodCall& call, MethodResult result)>;
using MethodResponseCallback = std::function<void(MethodResponse response)>;

// A named method channel on one end. Cheap to copy; handlers live in the end, not the object.
class MethodChannel {
public:
    MethodChannel(Endpoint& end, std::string name) : m_end(&end), m_name(std::move(name)) {}
    const std::string& name() const { return m_name; }

    // The callback is dropped when `context` is set and destroyed before the reply arrives.
    void invokeMethod(const std::string& method, const Value& arguments = {}, MethodResponseCallback onResponse = {},
                      const QObject* context = nullptr) const;
    // A malformed call is answered with the error "channels.malformed_message"; an empty
    // handler removes the channel's handler, after which calls answer "not implemented".
    void setMethodCallHandler(MethodCallHandler handler) const;

private:
    Endpoint* m_end;
    std::string m_name;
};

// Sends a stream's items to the listening end. Usable from any thread; after endOfStream, a
// cancel or a new listen, the sink is spent and ignores everything.
class EventSink {
public:
    void success(const Value& event) const;
    void error(const std::string& code, const std::string& message = {}, const Value& details = {}) const;
    void endOfStream() const;
    bool active() const;

    struct State;

private:
    friend class EventChannel;
    std::shared_ptr<State> m_state;
};

struct StreamError {
    std::string code;
    std::string message;
    Value details;
};

// The host side of an event channel. onListen answers nothing to accept or an error to refuse.
struct StreamHandler {
    std::function<std::optional<StreamError>(const Value& arguments, EventSink sink)> onListen;
    std::function<std::optional<StreamError>(const Value& arguments)> onCancel;
};

// The listening side's callbacks: items, stream errors (the stream stays open) and the end.
// A refused listen arrives as onError.
struct StreamCallbacks {
    std::function<void(const Value& event)> onEvent;
    std::function<void(const StreamError& error)> onError;
    std::function<void()> onDone;
};

// A named event channel ("listen"/"cancel" calls one way, events the other way).
class EventChannel {
public:
    EventChannel(Endpoint& end, std::string name) : m_end(&end), m_name(std::move(name)) {}
    const std::string& name() const { return m_name; }

    // Listening side. A second listen replaces the first one's callbacks.
    void listen(const Value& arguments, StreamCallbacks callbacks, const QObject* context = nullptr) const;
    void cancel(const Value& arguments = {}) const;

    // Serving side. A listen while a stream is active cancels that one first; a cancel without
    // an active stream answers the error "error" "No active stream to cancel".
    void setStreamHandler(StreamHandler handler) const;

private:
    Endpoint* m_end;
    std::string m_name;
};

}  // namespace pelvane::channels

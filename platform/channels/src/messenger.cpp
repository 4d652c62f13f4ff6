/*
 * Carries byte messages between two in-process sides over Qt's event queue, and layers method
 * calls and event streams on top. A send is posted to the messenger's thread, where dispatch finds
 * the other side's handler by channel name; the answer travels back as a second post. Method calls
 * wrap arguments and answers in encoded envelopes, and event streams use "listen" and "cancel"
 * calls one way and plain messages on the same channel name the other way. The sides share one
 * Core, whose mutex guards the dispatcher pointer and handler tables, while handlers and callbacks
 * run outside that lock.
 */
#include <pelvane/channels/messenger.hpp>

#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace pelvane::channels {

namespace {
constexpr int kUiSide = 0;
constexpr int kHostSide = 1;
constexpr const char* kMalformedReply = "channels.malformed_reply";
constexpr const char* kMalformedMessage = "channels.malformed_message";
constexpr const char* kNotImplemented = "channels.not_implemented";
}  // namespace

namespace detail {

// Shared by the messenger, its replies and its sinks, so a reply or sink that outlives the
// messenger posts into nothing instead of into a freed object.
struct Core {
    std::mutex mutex;
    QObject* dispatcher = nullptr;                               // null once the messenger is gone
    std::unordered_map<std::string, BinaryHandler> handlers[2];  // by side

    template <typename F>
    void post(F&& fn) {
        // The lock spans both the null check and the queueing, so ~Messenger can't clear the
        // pointer and destroy the object in between. The queued connection makes fn run later from
        // the event loop, even for a caller on the same thread, so fn never runs under this lock.
        std::lock_guard lock(mutex);
        if (dispatcher) QMetaObject::invokeMethod(dispatcher, std::forward<F>(fn), Qt::QueuedConnection);
    }

    // Returns a copy so the lock is released before the handler runs. A handler may then send, or
    // replace itself, without deadlocking or destroying the function being executed.
    BinaryHandler handler(int side, const std::string& channel) {
        std::lock_guard lock(mutex);
        auto it = handlers[side].find(channel);
        return it == handlers[side].end() ? BinaryHandler() : it->second;
    }

    // On the messenger's thread: hands one message to `side`'s handler of `channel`.
    void dispatch(int side, const std::string& channel, const QByteArray& message, BinaryReply reply) {
        BinaryHandler h = handler(side, channel);
        if (!h) {
            // An empty reply is how a missing handler is reported; to_response turns it into
            // notImplemented.
            reply(QByteArray());
            return;
        }
        h(message, std::move(reply));
    }
};

struct ReplyFactory {
    static BinaryReply make(const std::shared_ptr<Core>& core, BinaryReplyCallback on_reply, const QObject* context);
};

}  // namespace detail

using detail::Core;

// One-shot answer shared by the copies of a BinaryReply. The exchange lets just the first answer
// through, even when two threads answer at once.
struct BinaryReply::State {
    std::atomic<bool> answered{false};
    std::function<void(QByteArray)> deliver;  // posts to the sender; empty when nobody waits

    void answer(QByteArray reply) {
        if (answered.exchange(true)) return;
        if (deliver) deliver(std::move(reply));
    }
    // When the last copy goes away unanswered, the sender gets an empty reply instead of waiting
    // forever. A method handler that ignores its result therefore yields notImplemented.
    ~State() {
        if (!answered.exchange(true) && deliver) deliver(QByteArray());
    }
};

BinaryReply::BinaryReply() : m_state(std::make_shared<State>()) {}

void BinaryReply::operator()(QByteArray reply) const { m_state->answer(std::move(reply)); }

bool BinaryReply::answered() const { return m_state->answered.load(); }

BinaryReply detail::ReplyFactory::make(const std::shared_ptr<Core>& core, BinaryReplyCallback on_reply,
                                       const QObject* context) {
    BinaryReply reply;
    if (!on_reply) return reply;
    // A null QPointer looks the same whether no context was given or the context has died, so this
    // flag records which of the two it is.
    const bool guarded = context != nullptr;
    QPointer<const QObject> guard(context);
    // Weak, because a handler stored in Core may itself hold replies; a strong pointer here could
    // make Core keep itself alive.
    std::weak_ptr<Core> weak = core;
    reply.m_state->deliver = [weak, on_reply = std::move(on_reply), guarded, guard](QByteArray bytes) {
        auto core = weak.lock();
        if (!core) return;
        core->post([on_reply, guarded, guard, bytes = std::move(bytes)] {
            // Checked when the callback is about to run, not when the answer is given, so a
            // context destroyed on this thread while the reply was queued still suppresses it.
            if (guarded && !guard) return;
            on_reply(bytes);
        });
    };
    return reply;
}

void Endpoint::send(const std::string& channel, QByteArray message, BinaryReplyCallback onReply,
                    const QObject* context) {
    BinaryReply reply = detail::ReplyFactory::make(m_core, std::move(onReply), context);
    std::weak_ptr<Core> weak = m_core;
    // Sides are 0 and 1, so the UI (0) sends to 1 and the host (1) sends to 0.
    const int target = 1 - m_side;
    // The handler is looked up on delivery, not here, so one registered after this call but before
    // the event loop runs still gets the message. The lambda is mutable so it can move the reply
    // out.
    m_core->post([weak, target, channel, message = std::move(message), reply = std::move(reply)]() mutable {
        if (auto core = weak.lock()) core->dispatch(target, channel, message, std::move(reply));
    });
}

// Registers for the endpoint's own side, so the handler sees what the other endpoint sends. An
// empty handler removes the entry.
void Endpoint::setMessageHandler(const std::string& channel, BinaryHandler handler) {
    std::lock_guard lock(m_core->mutex);
    if (handler)
        m_core->handlers[m_side][channel] = std::move(handler);
    else
        m_core->handlers[m_side].erase(channel);
}

struct Messenger::Impl {
    std::shared_ptr<Core> core = std::make_shared<Core>();
    // Lives in the thread that constructs the Messenger, which makes that the thread where
    // handlers and callbacks run.
    QObject dispatcher;
    std::unique_ptr<Endpoint> ui;
    std::unique_ptr<Endpoint> host;
};

Messenger::Messenger() : m_impl(std::make_unique<Impl>()) {
    m_impl->core->dispatcher = &m_impl->dispatcher;
    m_impl->ui.reset(new Endpoint(m_impl->core, kUiSide));
    m_impl->host.reset(new Endpoint(m_impl->core, kHostSide));
}

Messenger::~Messenger() {
    // Declared outside the locked block so the handlers die after the unlock. Destroying an
    // unanswered reply calls post, which takes the same non-recursive mutex.
    std::unordered_map<std::string, BinaryHandler> handlers[2];
    {
        std::lock_guard lock(m_impl->core->mutex);
        m_impl->core->dispatcher = nullptr;
        // Handlers may hold replies or sinks; release them outside the lock.
        handlers[0].swap(m_impl->core->handlers[0]);
        handlers[1].swap(m_impl->core->handlers[1]);
    }
}

Endpoint& Messenger::ui() { return *m_impl->ui; }
Endpoint& Messenger::host() { return *m_impl->host; }

// ---- method channels ----

void MethodResult::success(const Value& value) const { m_reply(encodeSuccess(value)); }

void MethodResult::error(const std::string& code, const std::string& message, const Value& details) const {
    m_reply(encodeError(code, message, details));
}

void MethodResult::notImplemented() const { m_reply(QByteArray()); }

namespace {

// Maps the three possible replies: empty bytes keep the default kind, undecodable bytes become an
// error with the malformed-reply code, and the rest follow the envelope.
MethodResponse to_response(const QByteArray& reply) {
    MethodResponse response;
    if (reply.isEmpty()) return response;  // not implemented
    auto envelope = decodeEnvelope(reply);
    if (!envelope) {
        response.kind = MethodResponse::Kind::error;
        response.code = kMalformedReply;
        response.message = envelope.error.message;
        return response;
    }
    response.kind = envelope.value->success ? MethodResponse::Kind::success : MethodResponse::Kind::error;
    response.value = std::move(envelope.value->value);
    response.code = std::move(envelope.value->code);
    response.message = std::move(envelope.value->message);
    response.details = std::move(envelope.value->details);
    return response;
}

}  // namespace

void MethodChannel::invokeMethod(const std::string& method, const Value& arguments,
                                 MethodResponseCallback onResponse, const QObject* context) const {
    BinaryReplyCallback on_reply;
    // Wrapped only when set: a lambda around an empty callback would count as a real one and throw
    // when the reply arrived.
    if (onResponse) {
        on_reply = [cb = std::move(onResponse)](const QByteArray& reply) { cb(to_response(reply)); };
    }
    m_end->send(m_name, encodeMethodCall({method, arguments}), std::move(on_reply), context);
}

void MethodChannel::setMethodCallHandler(MethodCallHandler handler) const {
    if (!handler) {
        // Passes an empty handler rather than a wrapper, so the channel entry is erased and later
        // calls get the empty reply.
        m_end->setMessageHandler(m_name, {});
        return;
    }
    m_end->setMessageHandler(m_name, [handler = std::move(handler)](const QByteArray& message, BinaryReply reply) {
        auto call = decodeMethodCall(message);
        if (!call) {
            reply(encodeError(kMalformedMessage, call.error.message, {}));
            return;
        }
        handler(*call.value, MethodResult(std::move(reply)));
    });
}

// ---- event channels ----

struct EventSink::State {
    // Once a stream is current, this strong pointer closes a ring through the stream handler
    // stored in Core. ~Messenger breaks it by emptying the handler tables.
    std::shared_ptr<Core> core;
    int target = kUiSide;
    std::string channel;
    std::atomic<bool> closed{false};     // no more sends accepted (end sent, or cancelled)
    std::atomic<bool> cancelled{false};  // set on the messenger's thread; drops what is still queued

    static void send(const std::shared_ptr<State>& self, QByteArray message, bool end) {
        // The end marker closes the sink and goes out once; ordinary events just test the flag.
        // Closing takes effect at once, before the marker is delivered.
        if (end ? self->closed.exchange(true) : self->closed.load()) return;
        self->core->post([self, message = std::move(message)] {
            // Tests cancelled rather than closed: after endOfStream the sink is already closed,
            // yet events queued before the end must still arrive.
            if (self->cancelled) return;
            self->core->dispatch(self->target, self->channel, message, BinaryReply());
        });
    }

    void cancel() {
        closed = true;
        cancelled = true;
    }
};

void EventSink::success(const Value& event) const {
    if (m_state) State::send(m_state, encodeSuccess(event), false);
}

void EventSink::error(const std::string& code, const std::string& message, const Value& details) const {
    if (m_state) State::send(m_state, encodeError(code, message, details), false);
}

void EventSink::endOfStream() const {
    // Empty bytes mark the end of the stream; listen turns them into onDone.
    if (m_state) State::send(m_state, QByteArray(), true);
}

bool EventSink::active() const { return m_state && !m_state->closed && !m_state->cancelled; }

void EventChannel::listen(const Value& arguments, StreamCallbacks callbacks, const QObject* context) const {
    const bool guarded = context != nullptr;
    QPointer<const QObject> guard(context);
    auto shared = std::make_shared<StreamCallbacks>(std::move(callbacks));
    // Installed before the "listen" call goes out, so an event sent from inside onListen already
    // finds a receiver.
    m_end->setMessageHandler(m_name, [shared, guarded, guard](const QByteArray& message, BinaryReply reply) {
        reply(QByteArray());
        if (guarded && !guard) return;
        if (message.isEmpty()) {
            if (shared->onDone) shared->onDone();
            return;
        }
        auto envelope = decodeEnvelope(message);
        if (!envelope) {
            if (shared->onError) shared->onError({kMalformedMessage, envelope.error.message, {}});
        } else if (envelope.value->success) {
            if (shared->onEvent) shared->onEvent(envelope.value->value);
        } else if (shared->onError) {
            shared->onError({envelope.value->code, envelope.value->message, envelope.value->details});
        }
    });
    MethodChannel(*m_end, m_name)
        .invokeMethod(
            "listen", arguments,
            [shared](MethodResponse response) {
                // Success is silent. A refusal reaches onError, but the event handler above stays
                // installed until cancel or another listen on this channel.
                if (response.ok() || !shared->onError) return;
                if (response.kind == MethodResponse::Kind::notImplemented)
                    shared->onError({kNotImplemented, "no stream handler", {}});
                else
                    shared->onError({response.code, response.message, response.details});
            },
            context);
}

void EventChannel::cancel(const Value& arguments) const {
    // Removing the handler first means events still queued find no receiver. The call below has no
    // callback, so a failed cancel goes unreported.
    m_end->setMessageHandler(m_name, {});
    MethodChannel(*m_end, m_name).invokeMethod("cancel", arguments);
}

void EventChannel::setStreamHandler(StreamHandler handler) const {
    if (!handler.onListen && !handler.onCancel) {
        m_end->setMessageHandler(m_name, {});
        return;
    }
    struct Stream {
        StreamHandler handler;
        std::shared_ptr<EventSink::State> current;
    };
    auto stream = std::make_shared<Stream>();
    stream->handler = std::move(handler);
    // Weak because the lambda below is stored inside Core itself.
    const std::weak_ptr<Core> weak_core = m_end->m_core;
    const int target = 1 - m_end->m_side;
    const std::string name = m_name;
    MethodChannel(*m_end, m_name).setMethodCallHandler([stream, weak_core, target, name](const MethodCall& call,
                                                                                         MethodResult result) {
        // Ends the current stream and runs onCancel only if the host had not already ended it. An
        // ended stream is still cancelled, so its queued leftovers can't reach a new listener.
        auto stop_current = [&](const Value& arguments) -> std::optional<StreamError> {
            auto current = std::exchange(stream->current, nullptr);
            if (!current || current->closed) {
                if (current) current->cancel();
                return std::nullopt;
            }
            current->cancel();
            if (stream->handler.onCancel) return stream->handler.onCancel(arguments);
            return std::nullopt;
        };
        if (call.method == "listen") {
            auto core = weak_core.lock();
            if (!core) return;
            // A second listen replaces the first: the old stream's onCancel gets a null value and
            // its result is dropped.
            stop_current(Value());
            auto state = std::make_shared<EventSink::State>();
            state->core = core;
            state->target = target;
            state->channel = name;
            stream->current = state;
            EventSink sink;
            sink.m_state = state;
            std::optional<StreamError> refused;
            if (stream->handler.onListen) refused = stream->handler.onListen(call.arguments, sink);
            if (refused) {
                // Drops events that onListen queued before it refused.
                state->cancel();
                stream->current = nullptr;
                result.error(refused->code, refused->message, refused->details);
            } else {
                result.success();
            }
        } else if (call.method == "cancel") {
            // A stream that already sent its end counts as inactive, so cancelling it is an error
            // and onCancel doesn't run.
            if (!stream->current || stream->current->closed) {
                stream->current = nullptr;
                result.error("error", "No active stream to cancel");
                return;
            }
            if (auto failed = stop_current(call.arguments))
                result.error(failed->code, failed->message, failed->details);
            else
                result.success();
        } else {
            result.notImplemented();
        }
    });
}

}  // namespace pelvane::channels

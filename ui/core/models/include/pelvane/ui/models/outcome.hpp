#pragma once
// How engine and host calls answer on the UI side: a value or a Failure, handed to a callback
// on the GUI thread; and Stream, a single-listener stream of items.

#include <pelvane/channels/value.hpp>

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace pelvane::channels {
struct MethodResponse;
}

namespace pelvane::ui {

struct Failure {
    enum class Kind {
        notInitialized,     // a bridge call before the engine library was bound
        state,              // a state error of this side; `text` says which
        engine,             // the engine answered an error text (`text`)
        rawError,           // an error answer of a function that has no error text
        streamClosed,       // the engine closed the reply port
        internal,           // an internal failure of the engine (`text`)
        decode,             // the answer did not decode (`text`)
        unsupportedAction,  // the answer's first byte is unknown
        startup,            // a failed start-up step; `code` is its diagnostic code
        host,               // a host channel answered an error; `code`, `text`, `details`
        hostMissing,        // the host has no handler for the method
    };
    Kind kind = Kind::state;
    QString text;
    QString code;
    channels::Value details;

    static Failure startupStep(QString code) { return {Kind::startup, {}, std::move(code), {}}; }
    static Failure stateError(QString text) { return {Kind::state, std::move(text), {}, {}}; }
    // The error's text form (what the diagnostic code is searched in): the text the bridge client
    // or the engine gave, led by the step or host code where the failure has one.
    QString describe() const;
};

// A host channel's answer that is not a success: "not implemented" becomes hostMissing, an
// error reply host (code, message, details).
Failure hostFailure(const channels::MethodResponse& response);

// The diagnostic code of a failure: a start-up step's own code, "native.missing_plugin",
// "native." + the host code made safe, a dotted engine code found in the text
// (dashboard|session|identity|storage|transport|discovery), else "startup.unexpected".
QString safeDiagnosticCode(const Failure& failure);

struct Unit {};

template <typename T>
class Outcome {
public:
    Outcome(T value) : m_value(std::move(value)) {}
    Outcome(Failure failure) : m_failure(std::move(failure)) {}
    bool ok() const { return m_value.has_value(); }
    const T& value() const { return *m_value; }
    T& value() { return *m_value; }
    const Failure& failure() const { return m_failure; }

private:
    std::optional<T> m_value;
    Failure m_failure;
};

template <typename T>
using Reply = std::function<void(Outcome<T>)>;

// A stream with one listener. Items, an error or the end that arrive before the listener are
// kept and delivered, in order, when it listens. An error ends the stream. After cancel() the
// listener hears nothing more. GUI thread only.
template <typename T>
class Stream {
public:
    struct Callbacks {
        std::function<void(const T&)> onItem;
        std::function<void(const Failure&)> onError;
        std::function<void()> onDone;
    };

    // The producer's hooks: onListen runs at the (first) listen, onCancel at cancel().
    std::function<void()> onListen;
    std::function<void()> onCancel;

    void listen(Callbacks callbacks) {
        if (m_listened || m_cancelled) return;
        m_listened = true;
        m_callbacks = std::move(callbacks);
        auto buffered = std::move(m_buffer);
        m_buffer.clear();
        for (auto& event : buffered) deliver(std::move(event));
        if (onListen && !m_ended && !m_cancelled) onListen();
    }
    void cancel() {
        if (m_cancelled) return;
        m_cancelled = true;
        m_callbacks = {};
        m_buffer.clear();
        if (auto hook = std::move(onCancel)) hook();
    }
    bool listened() const { return m_listened; }
    bool cancelled() const { return m_cancelled; }
    bool ended() const { return m_ended; }

    void push(T item) { offer(Event{std::move(item), std::nullopt, false}); }
    void fail(Failure failure) { offer(Event{std::nullopt, std::move(failure), true}); }
    void close() { offer(Event{std::nullopt, std::nullopt, true}); }

private:
    struct Event {
        std::optional<T> item;
        std::optional<Failure> failure;
        bool end = false;
    };
    void offer(Event event) {
        if (m_cancelled || m_ended) return;
        if (event.end) m_ended = true;
        if (!m_listened) {
            m_buffer.push_back(std::move(event));
            return;
        }
        deliver(std::move(event));
    }
    void deliver(Event event) {
        auto callbacks = m_callbacks;  // a callback may cancel
        if (event.item && callbacks.onItem) callbacks.onItem(*event.item);
        if (event.failure && callbacks.onError) callbacks.onError(*event.failure);
        if (event.end && !m_cancelled && callbacks.onDone) callbacks.onDone();
    }

    bool m_listened = false;
    bool m_cancelled = false;
    bool m_ended = false;
    Callbacks m_callbacks;
    std::vector<Event> m_buffer;
};

template <typename T>
using StreamPtr = std::shared_ptr<Stream<T>>;

}  // namespace pelvane::ui

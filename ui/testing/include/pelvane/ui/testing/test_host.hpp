#pragma once
// An in-process stand-in for the host program: it answers the UI's calls on "pelvane/desktop"
// (and, when asked, on "pelvane/native_discovery") with success and reports each call as
// "host <channel> <method> <compact JSON>". For uitool and offscreen tests.

#include <pelvane/channels/messenger.hpp>

#include <QString>

#include <functional>
#include <optional>

namespace pelvane::ui::testing {

class TestHost {
public:
    struct Options {
        bool discovery = false;  // serve "pelvane/native_discovery" and its event channel
        // Each call as one line; nothing printed when empty.
        std::function<void(const QString& line)> print;
    };
    TestHost(channels::Messenger& messenger, Options options);

    // Sends one event on "pelvane/native_discovery/events" while the UI listens; false otherwise.
    bool sendDiscoveryEvent(const channels::Value& event);
    // A test's own answer to "pelvane/desktop" calls; when it answers none, the defaults hold.
    using DesktopAnswer = std::function<std::optional<channels::Value>(const channels::MethodCall& call)>;
    void setDesktopAnswer(DesktopAnswer answer) { m_desktopAnswer = std::move(answer); }
    // Calls "event" on "pelvane/desktop" towards the UI (a host event such as networkChanged).
    void sendDesktopEvent(const channels::Value& event);

private:
    channels::Messenger& m_messenger;
    Options m_options;
    std::optional<channels::EventSink> m_sink;
    DesktopAnswer m_desktopAnswer;
};

// Compact JSON of a channel value (map keys as text, byte lists as number arrays).
QString toJson(const channels::Value& value);
// A channel value from JSON text: integers that fit 32 bits become int32, larger ones int64;
// none when the text is not JSON.
std::optional<channels::Value> fromJson(const QString& text);

}  // namespace pelvane::ui::testing

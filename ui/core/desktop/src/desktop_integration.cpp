/*
 * Links the UI with the host's desktop features over one method channel. Incoming "event" calls
 * are parsed into a DesktopEvent and emitted as a signal, while outgoing requests go through
 * invoke(), which reports completion but no result. A caller therefore cannot tell from done
 * whether the host carried out the request.
 */
#include <pelvane/ui/desktop/desktop_integration.hpp>

namespace pelvane::ui::desktop {
namespace {

constexpr const char* desktop_channel = "pelvane/desktop";

}  // namespace

// Returns nullopt for a non-map, a missing or unknown type, or an event that lacks the data it
// needs, so a returned event can be used without further checks on its shape.
std::optional<DesktopEvent> parseDesktopEvent(const channels::Value& arguments) {
    if (!arguments.asMap()) return std::nullopt;
    const auto type = arguments.stringAt("type");
    if (!type) return std::nullopt;
    DesktopEvent event;
    if (*type == "filesDropped") {
        const channels::Value* paths = arguments.find("paths");
        if (!paths || !paths->list()) return std::nullopt;
        event.type = DesktopEvent::Type::filesDropped;
        // Entries that are not strings are skipped, and the event is kept even if no path remains.
        // A receiver must be ready for an empty list.
        for (const channels::Value& p : *paths->list())
            if (auto s = p.qstring()) event.paths << *s;
    } else if (*type == "openPathsReady") {
        event.type = DesktopEvent::Type::openPathsReady;
    } else if (*type == "networkChanged") {
        event.type = DesktopEvent::Type::networkChanged;
    } else if (*type == "resumed") {
        event.type = DesktopEvent::Type::resumed;
    } else if (*type == "firewallAllowed") {
        event.type = DesktopEvent::Type::firewallAllowed;
    } else if (*type == "firewallStatus") {
        const auto restricted = arguments.boolAt("restricted");
        // The flag is the whole content of this event, so without a boolean there is no default to
        // assume and the event is dropped.
        if (!restricted) return std::nullopt;
        event.type = DesktopEvent::Type::firewallStatusChanged;
        event.restricted = restricted;
    } else {
        return std::nullopt;
    }
    return event;
}

DesktopIntegration::DesktopIntegration(channels::Endpoint& ui, QObject* parent) : QObject(parent), ui_(&ui) {
    // Registers the type so that desktopEvent can also be delivered over queued connections, which
    // store a copy of the argument.
    qRegisterMetaType<DesktopEvent>();
    channels::MethodChannel(*ui_, desktop_channel)
        .setMethodCallHandler([this](const channels::MethodCall& call, channels::MethodResult result) {
            // An event that cannot be parsed is dropped silently; the host gets success either
            // way.
            if (call.method == "event")
                if (auto event = parseDesktopEvent(call.arguments)) emit desktopEvent(*event);
            result.success();
        });
}

// The handler captured this, so it is removed here, while the endpoint must still exist.
DesktopIntegration::~DesktopIntegration() { channels::MethodChannel(*ui_, desktop_channel).setMethodCallHandler({}); }

void DesktopIntegration::invoke(const std::string& method, const channels::Value& arguments,
                                std::function<void()> done) {
    // Every outcome completes the call: the host's answer carries nothing the UI uses.
    channels::MethodChannel(*ui_, desktop_channel)
        .invokeMethod(method, arguments, [done = std::move(done)](channels::MethodResponse) {
            if (done) done();
        }, this);
}

void DesktopIntegration::configure(int listenerPort, const QString& receiveDirectory, std::function<void()> done) {
    invoke("configure",
           channels::Value::map({{"receiveDirectory", channels::Value(receiveDirectory)},
                                 {"listenerPort", channels::Value(static_cast<std::int32_t>(listenerPort))}}),
           std::move(done));
}

void DesktopIntegration::setWindowTitle(const QString& title, std::function<void()> done) {
    invoke("setWindowTitle", channels::Value::map({{"title", channels::Value(title)}}), std::move(done));
}

void DesktopIntegration::openReceiveDirectory(const QString& path) {
    invoke("openReceiveDirectory", channels::Value::map({{"path", channels::Value(path)}}), {});
}

void DesktopIntegration::revealPath(const QString& path) {
    invoke("revealPath", channels::Value::map({{"path", channels::Value(path)}}), {});
}

void DesktopIntegration::openNetworkHelp() { invoke("openNetworkHelp", {}, {}); }

}  // namespace pelvane::ui::desktop

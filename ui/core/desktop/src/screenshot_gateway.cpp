/*
 * Talks to the host's screenshot service over one method channel: it starts captures, registers
 * and removes the global hotkey, and opens the permission settings. Replies are untyped values, so
 * they are first turned into a result with a status and optional fields, and a captured image can
 * then become a selection entry. In the other direction the host sends events, which the gateway's
 * handler turns into a signal. That handler stays on the channel from construction to destruction.
 */
#include <pelvane/ui/desktop/clipboard_gateway.hpp>
#include <pelvane/ui/desktop/screenshot_gateway.hpp>

#include <cmath>

namespace pelvane::ui::desktop {
namespace {

constexpr const char* screenshot_channel = "pelvane/screenshot";

// A missing key, a value that is no string and an empty string all become nullopt, so callers have
// one case to test.
std::optional<QString> non_empty(const channels::Value& map, std::string_view key) {
    const channels::Value* v = map.find(key);
    if (!v) return std::nullopt;
    auto s = v->qstring();
    if (!s || s->isEmpty()) return std::nullopt;
    return s;
}

std::optional<qint64> positive(const channels::Value& map, std::string_view key) {
    const channels::Value* v = map.find(key);
    if (!v) return std::nullopt;
    double n = 0;
    if (auto i = v->integer()) n = static_cast<double>(*i);
    else if (auto d = v->float64()) n = *d;
    else return std::nullopt;
    // Written as a negation so that NaN, which compares false with everything, is refused together
    // with zero and negative numbers.
    if (!(n > 0)) return std::nullopt;
    return static_cast<qint64>(std::trunc(n));
}

}  // namespace

// Has no failure path of its own: a null pointer, a value that is no map and an unknown status all
// give a result with status error and a code.
ScreenshotCaptureResult parseScreenshotCaptureResult(const channels::Value* map) {
    using Status = ScreenshotCaptureResult::Status;
    ScreenshotCaptureResult r;
    if (!map || !map->asMap()) {
        r.status = Status::error;
        r.code = QStringLiteral("invalid_response");
        return r;
    }
    const std::string status = map->stringAt("status").value_or(std::string());
    // Null when the host sent no code; sanitizeCode gets it together with the fallback for the
    // status at hand.
    const channels::Value* code = map->find("code");
    if (status == "captured") {
        r.status = Status::captured;
        r.path = non_empty(*map, "path");
        r.displayName = non_empty(*map, "displayName");
        r.size = positive(*map, "size");
        r.width = positive(*map, "width");
        r.height = positive(*map, "height");
    } else if (status == "saved") {
        // Neither name nor size is read here, since a saved image is not turned into a selection
        // entry.
        r.status = Status::saved;
        r.path = non_empty(*map, "path");
        r.width = positive(*map, "width");
        r.height = positive(*map, "height");
    } else if (status == "cancelled") {
        r.status = Status::cancelled;
    } else if (status == "permission_denied") {
        r.status = Status::permissionDenied;
        // Denied permission and busy carry a fixed code, whatever code the host sent along.
        r.code = QStringLiteral("permission_denied");
    } else if (status == "busy") {
        r.status = Status::busy;
        r.code = QStringLiteral("busy");
    } else if (status == "unsupported") {
        r.status = Status::unsupported;
        r.code = sanitizeCode(code, QStringLiteral("unsupported"));
    } else if (status == "too_large") {
        r.status = Status::tooLarge;
        r.code = sanitizeCode(code, QStringLiteral("too_large"));
    } else {
        r.status = Status::error;
        r.code = sanitizeCode(code, QStringLiteral("failed"));
    }
    return r;
}

std::optional<SelectionEntry> screenshotResultToSelection(const ScreenshotCaptureResult& result) {
    // The size is tested again because positive truncates: 0.5 is above zero there but comes back
    // as 0.
    if (result.status != ScreenshotCaptureResult::Status::captured || !result.path || !result.displayName ||
        !result.size || *result.size <= 0)
        return std::nullopt;
    SelectionEntry e;
    e.path = *result.path;
    e.displayName = *result.displayName;
    e.size = *result.size;
    e.isClipboard = true;
    return e;
}

ScreenshotGateway::ScreenshotGateway(channels::Endpoint& ui, QObject* parent) : QObject(parent), ui_(&ui) {
    // The handler captures this, so it must not stay on the channel longer than the gateway lives;
    // the destructor replaces it with an empty one.
    channels::MethodChannel(*ui_, screenshot_channel)
        .setMethodCallHandler([this](const channels::MethodCall& call, channels::MethodResult result) {
            // asMap is tested before stringAt, so arguments of another shape are passed over.
            // Every call is answered with success, including those that emit nothing.
            if (call.method == "event" && call.arguments.asMap() && call.arguments.stringAt("type") == "permissionDenied")
                emit permissionDenied();
            result.success();
        });
}

ScreenshotGateway::~ScreenshotGateway() { channels::MethodChannel(*ui_, screenshot_channel).setMethodCallHandler({}); }

// The reply is mapped to a result whichever way the call ended, and done is then called without a
// test, so it must hold a function.
void ScreenshotGateway::startCapture(bool hideMainWindow, bool stageForSend, const QString& stagingDir,
                                     std::function<void(ScreenshotCaptureResult)> done) {
    channels::MethodChannel(*ui_, screenshot_channel)
        .invokeMethod("startCapture",
                      channels::Value::map({{"hideMainWindow", channels::Value(hideMainWindow)},
                                            {"stageForSend", channels::Value(stageForSend)},
                                            {"stagingDir", channels::Value(stagingDir)}}),
                      [done = std::move(done)](channels::MethodResponse response) {
                          ScreenshotCaptureResult r;
                          switch (response.kind) {
                          case channels::MethodResponse::Kind::success:
                              // A null value is passed as a null pointer, which the parser reports
                              // as invalid_response.
                              r = parseScreenshotCaptureResult(response.value.isNull() ? nullptr : &response.value);
                              break;
                          // A host that does not know the method is reported in the same way as
                          // one that answers "unsupported".
                          case channels::MethodResponse::Kind::notImplemented:
                              r.status = ScreenshotCaptureResult::Status::unsupported;
                              r.code = QStringLiteral("unsupported");
                              break;
                          case channels::MethodResponse::Kind::error: {
                              // Wrapped in a Value so that the code of a channel error goes
                              // through the same sanitizeCode as a code inside a reply.
                              const channels::Value c(response.code);
                              r.status = ScreenshotCaptureResult::Status::error;
                              r.code = sanitizeCode(&c, QStringLiteral("failed"));
                              break;
                          }
                          }
                          done(r);
                      },
                      this);
}

// An invalid binding never reaches the host; in that case done runs before this method returns,
// otherwise it runs from the reply.
void ScreenshotGateway::registerHotkey(const HotkeyBinding& binding, std::function<void(HotkeyRegistrationStatus)> done) {
    if (!binding.isValid()) {
        done(HotkeyRegistrationStatus::invalid);
        return;
    }
    // The key is taken from the map because toMap gives it in upper case, so "k" is registered as
    // "K".
    const QVariantMap m = binding.toMap();
    channels::MethodChannel(*ui_, screenshot_channel)
        .invokeMethod("registerHotkey",
                      channels::Value::map({{"key", channels::Value(m.value("key").toString())},
                                            {"meta", channels::Value(binding.meta())},
                                            {"control", channels::Value(binding.control())},
                                            {"alt", channels::Value(binding.alt())},
                                            {"shift", channels::Value(binding.shift())}}),
                      [done = std::move(done)](channels::MethodResponse response) {
                          if (response.kind == channels::MethodResponse::Kind::notImplemented)
                              return done(HotkeyRegistrationStatus::unsupported);
                          if (response.kind == channels::MethodResponse::Kind::error)
                              return done(HotkeyRegistrationStatus::failed);
                          const std::string* s = response.value.string();
                          if (!s) return done(HotkeyRegistrationStatus::failed);
                          if (*s == "ok") return done(HotkeyRegistrationStatus::registered);
                          if (*s == "conflict") return done(HotkeyRegistrationStatus::conflict);
                          if (*s == "invalid") return done(HotkeyRegistrationStatus::invalid);
                          if (*s == "unsupported") return done(HotkeyRegistrationStatus::unsupported);
                          // A text outside the four known ones counts as a failure, so a new host
                          // answer is not mistaken for a registration.
                          done(HotkeyRegistrationStatus::failed);
                      },
                      this);
}

// The kind of reply is ignored: done runs after an error too, and here it may be empty.
void ScreenshotGateway::unregisterHotkey(std::function<void()> done) {
    channels::MethodChannel(*ui_, screenshot_channel)
        .invokeMethod("unregisterHotkey", {}, [done = std::move(done)](channels::MethodResponse) {
            if (done) done();
        }, this);
}

void ScreenshotGateway::openPermissionSettings() {
    channels::MethodChannel(*ui_, screenshot_channel).invokeMethod("openPermissionSettings", {}, {}, this);
}

}  // namespace pelvane::ui::desktop

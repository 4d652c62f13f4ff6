// pelvane-uitool redact | usage | update | feedback | install-options: the update client from
// the command line, with an in-process host that answers "applicationVersion" and
// "applyUpdate" and prints each call.

#include "command.hpp"

#include <pelvane/channels/messenger.hpp>
#include <pelvane/ui/localization/app_locale.hpp>
#include <pelvane/ui/updates/app_version.hpp>
#include <pelvane/ui/updates/feedback_uploader.hpp>
#include <pelvane/ui/updates/install_options.hpp>
#include <pelvane/ui/updates/update_controller.hpp>
#include <pelvane/ui/updates/usage_stores.hpp>

#include <nlohmann/json.hpp>

#include <QCoreApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <QSysInfo>

#include <charconv>
#include <iostream>
#include <memory>

namespace {

using namespace pelvane::ui::updates;
using pelvane::devtool::Args;
namespace channels = pelvane::channels;

// Built on the first call and shared by later ones. QCoreApplication keeps references to argc and
// argv for its whole life, so they are static here rather than locals. Commands that wait in
// await() call this first; redact and install-options do without it.
QCoreApplication& application() {
    static int argc = 1;
    static char name[] = "pelvane-uitool";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// Runs the event loop until `start` calls the function it is given.
void await(const std::function<void(std::function<void()>)>& start) {
    // Turns a callback-style call into a blocking one. `start` receives a function that must be
    // called once the work is done; if that never happens, this never returns. That function
    // refers to the locals here, so it must not be called again after the wait has ended.
    QEventLoop loop;
    bool finished = false;
    start([&] {
        finished = true;
        loop.quit();
    });
    // The callback may already have run inside start(). quit() has no effect on a loop that is not
    // running, so entering exec() after that would wait forever.
    if (!finished) loop.exec();
}

// Accepts a whole decimal number and nothing around it: "42" and "-7" pass, while "", "+7", " 7",
// "7x" and a number too large for 64 bits give nullopt. The check of `end` is what rejects "7x",
// since from_chars itself stops at the x and reports success.
std::optional<qint64> integer(const std::string& text) {
    qint64 value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The words must match exactly; "1", "yes" or "True" give nullopt, which the callers turn into a
// usage error.
std::optional<bool> flag(const std::string& text) {
    if (text == "true") return true;
    if (text == "false") return false;
    return std::nullopt;
}

// Writes a channel value on one line in a JSON-like form, recursing through lists and maps.
// Strings go through the JSON library so that quotes and line feeds come out escaped and cannot
// break the line.
std::string compact(const channels::Value& value) {
    using T = channels::Value::Type;
    switch (value.type()) {
        case T::null: return "null";
        case T::boolean: return *value.boolean() ? "true" : "false";
        case T::int32:
        case T::int64: return std::to_string(*value.integer());
        // The JSON library keeps 1.0 distinct from the integer 1 and writes a non-finite number as
        // null.
        case T::float64: return nlohmann::json(*value.float64()).dump();
        case T::string: return nlohmann::json(*value.string()).dump();
        case T::list: {
            std::string out = "[";
            // The opening bracket makes the length 1, so a longer `out` means an item is already
            // there and a comma is due: "[" becomes "[1", then "[1,2".
            for (const auto& item : *value.list()) out += (out.size() > 1 ? "," : "") + compact(item);
            return out + "]";
        }
        case T::map: {
            std::string out = "{";
            // A key that is not a string is written in its own compact form without quotes, so
            // {1:"a"} is possible here although strict JSON does not allow it.
            for (const auto& [key, item] : *value.asMap())
                out += (out.size() > 1 ? "," : "") + (key.string() ? nlohmann::json(*key.string()).dump() : compact(key)) +
                       ":" + compact(item);
            return out + "}";
        }
        // Value types without a case above are printed as null, so in the output they look the
        // same as a real null.
        default: return "null";
    }
}

// ---- redact ----

int run_redact(const Args& args) {
    if (args.size() != 1) return pelvane::devtool::usage_error("redact TEXT");
    std::cout << ActionDetailStore::redactAddresses(QString::fromStdString(args[0])).toStdString() << "\n";
    return 0;
}

// ---- usage ----

constexpr std::string_view kUsageUsage =
    "usage DIR record ACTION | success MS FILES SENT KIND BYTES | failure CODE STAGE SENT | pending [--failures] | "
    "ack JSON";

int run_usage(const Args& args) {
    if (args.size() < 2) return pelvane::devtool::usage_error(kUsageUsage);
    application();
    const QString dir = QString::fromStdString(args[0]);
    StoreEnvironment environment{[dir] { return dir; }, {}};
    ActionCounter counter(environment);
    ActionDetailStore details(environment);
    const std::string& verb = args[1];
    // Waits for the two stores one after the other: details is asked once the counter has reported
    // idle, and `done` runs after both.
    auto idle = [&](std::function<void()> done) { counter.whenIdle([&details, done] { details.whenIdle(done); }); };

    if (verb == "record" && args.size() == 3) {
        counter.record(QString::fromStdString(args[2]));
    } else if (verb == "success" && args.size() == 7) {
        // All five arguments are parsed before the store is touched, so one bad value records
        // nothing.
        const auto ms = integer(args[2]);
        const auto files = integer(args[3]);
        const auto sent = flag(args[4]);
        const auto kind = integer(args[5]);
        const auto bytes = integer(args[6]);
        if (!ms || !files || !sent || !kind || !bytes) return pelvane::devtool::usage_error(kUsageUsage);
        details.recordSuccess(*ms, *files, *sent, static_cast<int>(*kind), *bytes);
    } else if (verb == "failure" && args.size() == 5) {
        const auto sent = flag(args[4]);
        if (!sent) return pelvane::devtool::usage_error(kUsageUsage);
        QStringList lines;
        // Log lines come from standard input up to its end, so this verb blocks until the input is
        // closed.
        for (std::string line; std::getline(std::cin, line);) lines << QString::fromStdString(line);
        // An empty argument stands for an absent value: failure "" STAGE true records a failure
        // without a code.
        auto optionalText = [](const std::string& text) {
            return text.empty() ? std::nullopt : std::optional(QString::fromStdString(text));
        };
        details.recordFailure(optionalText(args[2]), optionalText(args[3]),
                              ActionDetailStore::extractCurrentLaunchLogs(lines), *sent);
    } else if (verb == "pending" && (args.size() == 2 || (args.size() == 3 && args[2] == "--failures"))) {
        Json result;
        // `done` is captured by copy because it is a parameter of the outer lambda and would be
        // gone if the answer came later. `result` belongs to the enclosing function, which stays
        // alive during the wait, and is filled before done() ends it.
        if (args.size() == 3)
            await([&](auto done) { details.pending(true, [&, done](const Json& items) { result = items; done(); }); });
        else
            await([&](auto done) { counter.pending([&, done](const Json& counts) { result = counts; done(); }); });
        std::cout << result.dump() << "\n";
    } else if (verb == "ack" && args.size() == 3) {
        // With exceptions turned off, malformed text gives a discarded value instead of throwing.
        // Valid JSON of another kind, such as [1], is refused as well, before either store sees
        // it.
        const Json sent = Json::parse(args[2], nullptr, false);
        if (sent.is_discarded() || !sent.is_object()) {
            std::cerr << "not a JSON object\n";
            return 1;
        }
        // Each store takes the entries of its own shape: counts or lists.
        counter.acknowledge(sent);
        details.acknowledge(sent);
    } else {
        // Also reached by a known verb with the wrong number of arguments, because the counts are
        // part of the conditions above.
        return pelvane::devtool::usage_error(kUsageUsage);
    }
    // The stores are locals, so the command waits for both to go idle before they are destroyed
    // and the process can end.
    await(idle);
    return 0;
}

// ---- the tool's host ----

struct ToolHost {
    QString version = QStringLiteral("1.0.0");
    qint64 build = 1;
    QString apply = QStringLiteral("ok");  // ok | unavailable | missing

    // The handler captures `this`, so the ToolHost has to outlive the messenger's use of it. The
    // callers declare the host before the messenger, which destroys them in the right order.
    void serve(channels::Messenger& messenger) {
        channels::MethodChannel(messenger.host(), "pelvane/desktop")
            .setMethodCallHandler([this](const channels::MethodCall& call, channels::MethodResult result) {
                std::cout << "host pelvane/desktop " << call.method;
                if (!call.arguments.isNull()) std::cout << " " << compact(call.arguments);
                // endl flushes, so the call shows up at once and in order with the state lines
                // even when the output goes to a pipe.
                std::cout << std::endl;
                if (call.method == "applicationVersion") {
                    // Goes up two levels from the running binary: /opt/x/bin/tool gives
                    // /opt/x/libexec/pelvane-update. The reply tells whether that file exists.
                    const QString exe = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
                    const QString helper = QFileInfo(QFileInfo(exe).absolutePath()).absolutePath() +
                                           QStringLiteral("/libexec/pelvane-update");
                    // The build number and the yes/no entries are sent as text, "1" or "false",
                    // not as numbers or booleans.
                    result.success(channels::Value::map(
                        {{"version", channels::Value(version)},
                         {"build", channels::Value(QString::number(build))},
                         {"appStoreReceipt", channels::Value("false")},
                         {"updaterHelper", channels::Value(QFileInfo::exists(helper) ? "true" : "false")},
                         {"osVersion", channels::Value(QSysInfo::kernelVersion())},
                         {"model", channels::Value("")},
                         {"arch", channels::Value(QSysInfo::currentCpuArchitecture())}}));
                } else if (call.method == "applyUpdate") {
                    // Nothing is installed here. The --apply value just selects which of the three
                    // kinds of channel reply the controller gets: success, an error with the code
                    // "unavailable", or not implemented.
                    if (apply == QLatin1String("ok"))
                        result.success();
                    else if (apply == QLatin1String("unavailable"))
                        result.error("unavailable");
                    else
                        result.notImplemented();
                } else {
                    result.notImplemented();
                }
            });
    }
};

// Reads --version, --build and, when `apply`, --apply and --active; the rest stays in `rest`.
bool readHostFlags(const Args& args, std::size_t from, ToolHost& host, bool* active, QString* locale, Args& rest) {
    // `active` and `locale` double as switches: with a null pointer the matching flags are not
    // recognised. A null `active` turns off both --active and --apply. False means a bad value,
    // such as --build x.
    for (std::size_t i = from; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool hasValue = i + 1 < args.size();
        if (arg == "--version" && hasValue) {
            host.version = QString::fromStdString(args[++i]);
        } else if (arg == "--build" && hasValue) {
            const auto build = integer(args[++i]);
            if (!build) return false;
            host.build = *build;
        } else if (active && arg == "--apply" && hasValue) {
            host.apply = QString::fromStdString(args[++i]);
            if (host.apply != QLatin1String("ok") && host.apply != QLatin1String("unavailable") &&
                host.apply != QLatin1String("missing"))
                return false;
        } else if (active && arg == "--active") {
            *active = true;
        } else if (locale && arg == "--locale" && hasValue) {
            *locale = QString::fromStdString(args[++i]);
        } else {
            // The first argument that is not a recognised flag with its value ends the flags, and
            // everything from there on is kept untouched. For DIR --build 4 download restart,
            // `rest` is {download, restart}. With flags alone `rest` stays empty, which both
            // callers refuse.
            rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
            return true;
        }
    }
    return true;
}

// ---- update ----

constexpr std::string_view kUpdateUsage =
    "update DIR [--version V] [--build N] [--apply ok|unavailable|missing] [--active] STEP...";

// One line of key=value pairs, with "none" standing in for a missing channel or an empty error, so
// those fields are never blank.
void printState(const UpdateController& controller) {
    std::cout << "state channel=" << (controller.available() ? controller.channelWireName().toStdString() : "none")
              << " action=" << controller.actionText().toStdString()
              << " checked=" << (controller.checked() ? "true" : "false")
              << " check_failed=" << (controller.checkFailed() ? "true" : "false")
              << " staged=" << controller.stagedBuild()
              << " error=" << (controller.error().isEmpty() ? std::string("none") : controller.error().toStdString())
              << std::endl;
}

int run_update(const Args& args) {
    if (args.empty()) return pelvane::devtool::usage_error(kUpdateUsage);
    ToolHost host;
    bool active = false;
    Args steps;
    if (!readHostFlags(args, 1, host, &active, nullptr, steps) || steps.empty())
        return pelvane::devtool::usage_error(kUpdateUsage);
    // All steps are checked before the first one runs, so a misspelt last step cannot leave DIR
    // changed by the earlier ones. The final else of the dispatch below relies on this too.
    for (const auto& step : steps) {
        if (step != "check-launch" && step != "check-manual" && step != "check-auto" && step != "download" &&
            step != "install" && step != "postpone" && step != "restart")
            return pelvane::devtool::usage_error(kUpdateUsage);
    }
    application();
    channels::Messenger messenger;
    // The host must be answering before make() initializes a controller, because the controller
    // reaches it through this messenger.
    host.serve(messenger);
    const QString dir = QString::fromStdString(args[0]);

    std::unique_ptr<UpdateController> controller;
    // Kept outside make(), so the last printed figure carries over a restart.
    qint64 printedBytes = -1;
    auto make = [&] {
        UpdateController::Options options;
        options.ui = &messenger.ui();
        options.supportDirectory = [dir] { return dir; };
        // Checks are driven by the steps here; the launch check has its own step, check-launch.
        options.launchCheck = false;
        controller = std::make_unique<UpdateController>(options);
        // Set anew for each controller and before initialize(), so --active still holds after a
        // restart.
        if (active) controller->setTransferActive([] { return true; });
        UpdateController* c = controller.get();
        // The controller is also the connection's context object, so Qt drops the connection when
        // a restart destroys it. The lambda holds the raw pointer because `controller` is later
        // reset and refilled.
        QObject::connect(c, &UpdateController::changed, c, [c, &printedBytes] {
            // `changed` can arrive without new bytes, so repeated figures are skipped: counts of
            // 0, 100, 100 and 250 print 100 and 250.
            if (c->downloading() && c->downloadedBytes() != printedBytes && c->downloadedBytes() > 0) {
                printedBytes = c->downloadedBytes();
                std::cout << "progress " << printedBytes << std::endl;
            }
            // One signal prints at most one prompt. The ready prompt is not taken while an
            // available prompt is there to take, so it is left for a later signal.
            if (c->takeAvailablePrompt())
                std::cout << "prompt available" << std::endl;
            else if (c->takeReadyPrompt())
                std::cout << "prompt ready" << std::endl;
        });
        await([&](auto done) { controller->initialize(done); });
    };
    make();
    for (const auto& step : steps) {
        if (step == "restart") {
            // Lets the old controller finish its work before a new one starts on the same
            // directory.
            await([&](auto done) { controller->whenIdle(done); });
            // make() builds the new controller before assigning it, so without this reset two of
            // them would briefly exist on the same DIR.
            controller.reset();
            make();
        } else {
            await([&](auto done) {
                // The two booleans tell the checks apart: the first is true for check-launch, the
                // second for check-manual, and neither for check-auto.
                if (step == "check-launch") controller->check(true, false, done);
                else if (step == "check-manual") controller->check(false, true, done);
                else if (step == "check-auto") controller->check(false, false, done);
                else if (step == "download") controller->download(done);
                else if (step == "install") controller->install(done);
                else controller->postpone(done);
            });
        }
        printState(*controller);
    }
    // A step's callback may come before all work is over, so wait once more while the messenger
    // and the host still exist.
    await([&](auto done) { controller->whenIdle(done); });
    return 0;
}

// ---- feedback ----

constexpr std::string_view kFeedbackUsage = "feedback DIR [--version V] [--build N] [--locale TAG] MESSAGE [LINE...]";

int run_feedback(const Args& args) {
    if (args.empty()) return pelvane::devtool::usage_error(kFeedbackUsage);
    ToolHost host;
    QString locale;
    Args rest;
    if (!readHostFlags(args, 1, host, nullptr, &locale, rest) || rest.empty())
        return pelvane::devtool::usage_error(kFeedbackUsage);
    // An empty --locale counts as none given. The system locale is used next, then "en" when there
    // is none.
    if (locale.isEmpty()) {
        const auto system = pelvane::ui::localization::system_locale();
        locale = system ? QString::fromStdString(system->language_tag()) : QStringLiteral("en");
    }
    application();
    channels::Messenger messenger;
    host.serve(messenger);
    const QString dir = QString::fromStdString(args[0]);
    UpdateController::Options options;
    options.ui = &messenger.ui();
    options.supportDirectory = [dir] { return dir; };
    options.launchCheck = false;
    UpdateController controller(options);
    AppVersion version(&messenger.ui());
    FeedbackUploader uploader(controller, version);
    await([&](auto done) { controller.initialize(done); });
    QStringList lines;
    // rest[0] is the message itself, so the log lines start at index 1; with a message alone the
    // list is empty.
    for (std::size_t i = 1; i < rest.size(); ++i) lines << QString::fromStdString(rest[i]);
    bool accepted = false;
    await([&](auto done) {
        uploader.uploadFeedback(QString::fromStdString(rest[0]), locale, lines, [&, done](bool ok) {
            accepted = ok;
            done();
        });
    });
    await([&](auto done) { controller.whenIdle(done); });
    // The outcome is in the printed word alone: the exit code is 0 even when the upload was not
    // accepted.
    std::cout << (accepted ? "true" : "false") << std::endl;
    return 0;
}

// ---- install-options ----

int run_install_options(const Args& args) {
    constexpr std::string_view usage = "install-options website|googlePlay|appStore";
    if (args.size() != 1) return pelvane::devtool::usage_error(usage);
    // An unknown channel name gives no value and ends in the same usage error as a wrong argument
    // count.
    const auto channel = distributionChannelFromName(QString::fromStdString(args[0]));
    if (!channel) return pelvane::devtool::usage_error(usage);
    for (const auto& option : installOptionsFor(*channel)) {
        QStringList sources;
        for (const auto source : option.sources) sources << sourceName(source);
        std::cout << platformName(option.platform).toStdString() << " " << sources.join(u',').toStdString() << " "
                  << option.anchor().toStdString() << " "
                  << option.uri(ServiceEndpoint::current()).toString(QUrl::FullyEncoded).toStdString() << "\n";
    }
    return 0;
}

// Initializing this constant registers the commands before main's body runs. The && chain stops at
// the first registration that returns false, leaving out the commands after it. The usage texts
// are constexpr, so they are ready by then.
const bool registered =
    pelvane::devtool::register_command({"redact", "redact TEXT", "a log line with addresses and ids masked", run_redact}) &&
    pelvane::devtool::register_command({"usage", kUsageUsage, "the usage stores in DIR", run_usage}) &&
    pelvane::devtool::register_command(
        {"update", kUpdateUsage, "the update controller on DIR through the given steps, with its own host", run_update}) &&
    pelvane::devtool::register_command({"feedback", kFeedbackUsage, "uploads feedback; true when the service took it",
                                        run_feedback}) &&
    pelvane::devtool::register_command(
        {"install-options", "install-options website|googlePlay|appStore", "where else the app installs", run_install_options});

}  // namespace

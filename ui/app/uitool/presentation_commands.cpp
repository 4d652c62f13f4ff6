// pelvane-uitool format | peer-name | short-code | ellipsis | message | failure: the texts the
// transfer screens show for engine values.

#include "command.hpp"

#include <pelvane/app/presentation.hpp>
#include <pelvane/ui/l10n/lookup.hpp>

#include <charconv>
#include <iostream>

namespace {

using namespace pelvane::app;
using pelvane::devtool::Args;
using pelvane::ui::localization::AppLocale;

// Accepts a text only if all of it is one decimal number: "-3" passes, while "", "+5", " 5" and
// "12x" give nullopt. A value beyond 64 bits sets ec and gives nullopt too, so nothing is clamped
// or cut.
std::optional<qint64> integer(const std::string& text) {
    qint64 n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

// The table of LOCALE; none (after printing the refusal) for a locale without one.
std::unique_ptr<AppLocalizations> table_for(const std::string& tag) {
    const auto locale = AppLocale::parse(tag);
    // Gives null without printing anything. The commands that take a locale parse it themselves
    // first and answer a malformed one with their usage, so for them null means that the refusal
    // below was printed.
    if (!locale) return nullptr;
    try {
        return pelvane::ui::l10n::lookup_app_localizations(*locale);
    } catch (const pelvane::ui::l10n::UnsupportedLocale& e) {
        std::cout << e.what() << "\n";
        return nullptr;
    }
}

// toStdString gives UTF-8, whatever the terminal's own encoding is.
void print(const QString& text) { std::cout << text.toStdString() << "\n"; }

// Returns 0 after printing, 1 for a well-formed locale without a table, and the result of
// usage_error for wrong arguments. "duration" is handled first because it alone takes no locale
// and so has two arguments instead of three.
int run_format(const Args& args) {
    constexpr std::string_view usage = "format duration MS | friendly LOCALE MS | bytes LOCALE N | rate LOCALE N";
    if (args.size() == 2 && args[0] == "duration") {
        const auto ms = integer(args[1]);
        if (!ms) return pelvane::devtool::usage_error(usage);
        print(formatDuration(*ms));
        return 0;
    }
    if (args.size() != 3 || (args[0] != "friendly" && args[0] != "bytes" && args[0] != "rate"))
        return pelvane::devtool::usage_error(usage);
    const auto n = integer(args[2]);
    // Both arguments are checked before the table is looked up, so "bytes en 12x" shows the usage.
    if (!n || !AppLocale::parse(args[1])) return pelvane::devtool::usage_error(usage);
    auto table = table_for(args[1]);
    if (!table) return 1;
    // Takes the locale from the table that was found, so words and figures follow the same one.
    // Bytes and rates use only these formats, yet a locale without a table is refused for them as
    // well.
    const LocaleFormats formats(table->locale_name());
    if (args[0] == "friendly") print(friendlyDuration(*table, *n));
    else if (args[0] == "bytes") print(transferBytes(formats, *n));
    else print(transferRate(formats, *n));
    return 0;
}

int run_peer_name(const Args& args) {
    if (args.size() != 1) return pelvane::devtool::usage_error("peer-name TEXT");
    // The table is a temporary that lives to the end of the statement, long enough for the name to
    // be made and printed.
    print(peerName(*table_for("en"), QString::fromStdString(args[0])));
    return 0;
}

int run_short_code(const Args& args) {
    if (args.size() != 1) return pelvane::devtool::usage_error("short-code ID");
    print(shortDeviceCode(QString::fromStdString(args[0])));
    return 0;
}

// A name with blanks has to arrive as one argument, or the count check turns it away.
int run_ellipsis(const Args& args) {
    if (args.size() != 1) return pelvane::devtool::usage_error("ellipsis TEXT");
    print(middleEllipsis(QString::fromStdString(args[0])));
    return 0;
}

int run_message(const Args& args) {
    if (args.size() != 2 || !AppLocale::parse(args[0])) return pelvane::devtool::usage_error("message LOCALE CODE");
    auto table = table_for(args[0]);
    if (!table) return 1;
    print(*localizedMessage(*table, QString::fromStdString(args[1])));
    return 0;
}

// Checks its arguments as run_message does, but looks the code up among the transfer failures.
int run_failure(const Args& args) {
    if (args.size() != 2 || !AppLocale::parse(args[0])) return pelvane::devtool::usage_error("failure LOCALE CODE");
    auto table = table_for(args[0]);
    if (!table) return 1;
    print(taskFailureMessage(*table, QString::fromStdString(args[1])));
    return 0;
}

// Initialising this constant is what registers the commands, so main need not name them. The &&
// chain runs in order and stops at the first registration that returns false, leaving out those
// after it.
const bool registered =
    pelvane::devtool::register_command({"format", "format duration MS | friendly LOCALE MS | bytes LOCALE N | rate LOCALE N",
                                        "durations, byte counts and rates as the transfer screens show them",
                                        run_format}) &&
    pelvane::devtool::register_command({"peer-name", "peer-name TEXT", "an announced peer name as shown", run_peer_name}) &&
    pelvane::devtool::register_command({"short-code", "short-code ID", "the four-character code of a device id", run_short_code}) &&
    pelvane::devtool::register_command({"ellipsis", "ellipsis TEXT", "a name shortened in the middle to 28 characters", run_ellipsis}) &&
    pelvane::devtool::register_command({"message", "message LOCALE CODE", "the text of a controller message code", run_message}) &&
    pelvane::devtool::register_command({"failure", "failure LOCALE CODE", "the text of a transfer's failure code", run_failure});

}  // namespace

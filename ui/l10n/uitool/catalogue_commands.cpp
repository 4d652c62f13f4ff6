// pelvane-uitool keys | msg | dump: the message catalogue as the UI reads it.

#include "command.hpp"

#include <pelvane/ui/l10n/lookup.hpp>

#include <nlohmann/json.hpp>

#include <charconv>
#include <iostream>
#include <optional>

namespace {

using namespace pelvane::ui::l10n;
using pelvane::devtool::Args;
using pelvane::ui::localization::AppLocale;

// A linear search by exact, case-sensitive name. An unknown name gives nullopt, not an error.
std::optional<PlainKey> plain_key(std::string_view name) {
    for (std::size_t i = 0; i < plain_key_count; ++i)
        if (detail::plain_key_info(static_cast<PlainKey>(i)).name == name) return static_cast<PlainKey>(i);
    return std::nullopt;
}

std::optional<FormattedKey> formatted_key(std::string_view name) {
    for (std::size_t i = 0; i < formatted_key_count; ++i)
        if (detail::formatted_key_info(static_cast<FormattedKey>(i)).name == name) return static_cast<FormattedKey>(i);
    return std::nullopt;
}

// The table for LOCALE, or the lookup's refusal printed (exit 1).
std::unique_ptr<AppLocalizations> table_or_refusal(const AppLocale& locale) {
    try {
        return lookup_app_localizations(locale);
    } catch (const UnsupportedLocale& e) {
        // The refusal goes to stdout like the other results, and the null table tells the command
        // to return 1. Other exceptions pass through.
        std::cout << e.what() << "\n";
        return nullptr;
    }
}

int run_keys(const Args& args) {
    if (!args.empty()) return pelvane::devtool::usage_error("keys");
    for (std::size_t i = 0; i < plain_key_count; ++i)
        std::cout << "plain " << detail::plain_key_info(static_cast<PlainKey>(i)).name << "\n";
    for (std::size_t i = 0; i < formatted_key_count; ++i) {
        const auto& info = detail::formatted_key_info(static_cast<FormattedKey>(i));
        std::cout << "formatted " << info.name << " ";
        // The comma comes before each type except the first, so a text followed by an integer
        // prints as "text,int".
        for (std::size_t a = 0; a < info.argument_types.size(); ++a)
            std::cout << (a ? "," : "") << (info.argument_types[a] == ArgType::integer ? "int" : "text");
        std::cout << "\n";
    }
    return 0;
}

// The checks run in a fixed order: usage, key, locale, then arguments. An unknown key is therefore
// reported even when the locale is unsupported too.
int run_msg(const Args& args) {
    constexpr std::string_view usage = "msg LOCALE KEY [ARG...]";
    if (args.size() < 2) return pelvane::devtool::usage_error(usage);
    const auto locale = AppLocale::parse(args[0]);
    if (!locale) return pelvane::devtool::usage_error(usage);
    const auto plain = plain_key(args[1]);
    const auto formatted = formatted_key(args[1]);
    if (!plain && !formatted) {
        std::cout << "unknown_key " << args[1] << "\n";
        return 1;
    }
    auto table = table_or_refusal(*locale);
    if (!table) return 1;
    // Cannot wrap around, because fewer than two arguments were turned away above.
    const std::size_t given = args.size() - 2;
    // Plain keys are tried first and take no arguments; past this block formatted is known to hold
    // a value.
    if (plain) {
        if (given != 0) {
            std::cout << "bad_arguments " << args[1] << "\n";
            return 1;
        }
        std::cout << table->text(*plain) << "\n";
        return 0;
    }
    const auto& info = detail::formatted_key_info(*formatted);
    std::vector<Argument> values;
    // A wrong count keeps the loop from running at all, so argument_types is never indexed past
    // its end.
    bool ok = given == info.argument_types.size();
    for (std::size_t i = 0; ok && i < given; ++i) {
        const std::string& text = args[2 + i];
        if (info.argument_types[i] == ArgType::text) {
            // The view points into args, which outlives values, so nothing is copied.
            values.emplace_back(std::string_view(text));
            continue;
        }
        std::int64_t n = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        // Both conditions matter: "12x" converts without an error but stops before the end, while
        // an empty text or a number beyond 64 bits sets ec. Leading blanks and a plus sign are
        // refused as well.
        ok = ec == std::errc() && end == text.data() + text.size();
        // A failed number is appended too, but ok then ends the loop and format is never reached.
        values.emplace_back(n);
    }
    if (!ok) {
        std::cout << "bad_arguments " << args[1] << "\n";
        return 1;
    }
    std::cout << table->format(*formatted, values) << "\n";
    return 0;
}

// Prints the table's name first, which shows the table a locale fell back to: de_CH gives
// locale_name=de. Formatted messages are left out, as they need arguments.
int run_dump(const Args& args) {
    constexpr std::string_view usage = "dump LOCALE";
    if (args.size() != 1) return pelvane::devtool::usage_error(usage);
    const auto locale = AppLocale::parse(args[0]);
    if (!locale) return pelvane::devtool::usage_error(usage);
    auto table = table_or_refusal(*locale);
    if (!table) return 1;
    std::cout << "locale_name=" << table->locale_name() << "\n";
    for (std::size_t i = 0; i < plain_key_count; ++i) {
        const auto key = static_cast<PlainKey>(i);
        // JSON escaping keeps each entry on one line whatever the text contains, and the ordered
        // type puts key before text.
        nlohmann::ordered_json line = {{"key", detail::plain_key_info(key).name}, {"text", table->text(key)}};
        std::cout << line.dump() << "\n";
    }
    return 0;
}

// Initialising this constant registers the commands before main needs them. The && chain stops at
// the first registration that returns false, leaving the later commands unregistered.
const bool registered = pelvane::devtool::register_command(
                            {"keys", "keys", "every message key in catalogue order, with argument types", run_keys}) &&
                        pelvane::devtool::register_command(
                            {"msg", "msg LOCALE KEY [ARG...]", "one message of the table for LOCALE", run_msg}) &&
                        pelvane::devtool::register_command(
                            {"dump", "dump LOCALE", "the table's name and every plain text as JSON lines", run_dump});

}  // namespace

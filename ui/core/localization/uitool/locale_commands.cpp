// pelvane-uitool resolve-locale | bytes | locale-pref: locale choice and formats.

#include "command.hpp"

#include <pelvane/ui/localization/app_locale.hpp>
#include <pelvane/ui/localization/locale_controller.hpp>
#include <pelvane/ui/localization/locale_formats.hpp>

#include <QCoreApplication>

#include <charconv>
#include <iostream>

namespace {

using namespace pelvane::ui::localization;
using pelvane::devtool::Args;

// Rejects a tag that does not parse as a usage error, so the resolver is handed only an optional
// that holds a locale.
int run_resolve(const Args& args) {
    constexpr std::string_view usage = "resolve-locale TAG";
    if (args.size() != 1) return pelvane::devtool::usage_error(usage);
    const auto locale = AppLocale::parse(args[0]);
    if (!locale) return pelvane::devtool::usage_error(usage);
    std::cout << resolve_app_locale(locale, app_supported_locales()).to_string() << "\n";
    return 0;
}

int run_bytes(const Args& args) {
    constexpr std::string_view usage = "bytes LOCALE N";
    if (args.size() != 2) return pelvane::devtool::usage_error(usage);
    const auto locale = AppLocale::parse(args[0]);
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(args[1].data(), args[1].data() + args[1].size(), n);
    // from_chars stops at the first character it cannot use and still reports success, so the end
    // check is what rejects trailing text: "12kb" yields 12 with end at "k". A number too big for
    // 64 bits sets ec. A leading minus is accepted.
    if (!locale || ec != std::errc() || end != args[1].data() + args[1].size()) return pelvane::devtool::usage_error(usage);
    std::cout << LocaleFormats(locale->to_string()).bytes(n) << "\n";
    return 0;
}

int run_locale_pref(const Args& args) {
    constexpr std::string_view usage = "locale-pref DIR get|set TAG|clear";
    const bool get = args.size() == 2 && args[1] == "get";
    const bool set = args.size() == 3 && args[1] == "set";
    const bool clear = args.size() == 2 && args[1] == "clear";
    if (!get && !set && !clear) return pelvane::devtool::usage_error(usage);
    std::optional<AppLocale> chosen;
    if (set) {
        // The tag is checked before the controller exists, so an unsupported one returns 1 and
        // leaves the preference in DIR as it was.
        chosen = LocaleController::parseOverride(args[2]);
        if (!chosen) {
            std::cout << "unsupported_locale " << args[2] << "\n";
            return 1;
        }
    }
    // QCoreApplication keeps references to argc and argv, so these locals are declared before app
    // and outlive it.
    int argc = 1;
    char name[] = "pelvane-uitool";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    const QString dir = QString::fromStdString(args[0]);
    LocaleController controller([dir] { return dir; });
    // For clear, chosen is still empty, and that empty optional is what removes the override. For
    // get, setLocale is skipped.
    if (set || clear) controller.setLocale(chosen);
    while (controller.busy()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    // Read after the loop above has seen busy() turn false, so pending work is over.
    const QString tag = controller.localeTag();
    std::cout << (tag.isEmpty() ? std::string("none") : tag.toStdString()) << "\n";
    return 0;
}

// Runs during static initialisation, before main. The && chain stops at the first registration
// that returns false.
const bool registered =
    pelvane::devtool::register_command(
        {"resolve-locale", "resolve-locale TAG", "the catalogue locale a system locale resolves to", run_resolve}) &&
    pelvane::devtool::register_command({"bytes", "bytes LOCALE N", "a byte count as the locale shows it", run_bytes}) &&
    pelvane::devtool::register_command({"locale-pref", "locale-pref DIR get|set TAG|clear",
                                        "the stored language override in DIR, after any change is written",
                                        run_locale_pref});

}  // namespace

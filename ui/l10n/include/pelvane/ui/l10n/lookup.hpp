#pragma once
// Choosing the message table for a locale.

#include <pelvane/ui/l10n/app_localizations.hpp>
#include <pelvane/ui/localization/app_locale.hpp>

#include <memory>
#include <stdexcept>

namespace pelvane::ui::l10n {

struct UnsupportedLocale : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The table for a locale: zh+Hans/Hant, en_XA and pt_BR first, then the language alone.
// Throws UnsupportedLocale, whose message names the locale, for any other language.
std::unique_ptr<AppLocalizations> lookup_app_localizations(const localization::AppLocale& locale);

// True when the locale's language has a table (script and country play no part).
bool is_supported(const localization::AppLocale& locale);

// The CLDR category of a count under a table's locale, as the formatted messages use it.
PluralCase plural_category(std::string_view locale_name, std::int64_t count);

}  // namespace pelvane::ui::l10n

#pragma once
// Locales as explicit language, script and country subtags, and the mapping of a system
// locale onto the catalogue's locales. Nothing here fills in a likely script: "zh_TW" stays
// zh with country TW and no script.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelvane::ui::localization {

struct AppLocale {
    std::string language;
    std::string script;   // empty: none
    std::string country;  // empty: none

    // "zh", "zh_Hant_TW", "pt-BR", "en_US.UTF-8"; deprecated language and region codes are
    // replaced by their successors ("iw" -> "he", "in" -> "id", "BU" -> "MM"). None for text
    // that is not a locale.
    static std::optional<AppLocale> parse(std::string_view tag);

    std::string to_string() const;     // subtags joined by "_": "zh_Hant_TW"
    std::string language_tag() const;  // subtags joined by "-": "zh-Hant"

    friend bool operator==(const AppLocale&, const AppLocale&) = default;
};

// The 14 locales the UI offers to the toolkit (plain "pt" is offered only as pt_BR).
std::span<const AppLocale> app_supported_locales();

// The 12 locales a user may choose as an override, in the order of the language list.
std::span<const AppLocale> selectable_locales();

// The catalogue locale for a system locale; English when nothing fits.
AppLocale resolve_app_locale(const std::optional<AppLocale>& locale, std::span<const AppLocale> supported);

// The system's preferred locale from LANGUAGE, LC_ALL, LC_MESSAGES and LANG, in that order.
std::optional<AppLocale> system_locale();

}  // namespace pelvane::ui::localization

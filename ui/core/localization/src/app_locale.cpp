/*
 * Parses locale names into subtags and maps them onto the entries of a fixed catalogue. A name
 * goes through parse, which replaces deprecated codes but otherwise keeps the letters as written,
 * and then through resolve_app_locale, which falls back to English. Two constant lists stand
 * behind the accessors: what the UI offers and what a user may pick.
 */
#include <pelvane/ui/localization/app_locale.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace pelvane::ui::localization {
namespace {

// False for an empty string. The cast to unsigned char is needed because the <cctype> functions
// are undefined for negative values other than EOF.
bool all_of(std::string_view s, int (*pred)(int)) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [&](char c) { return pred(static_cast<unsigned char>(c)) != 0; });
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Deprecated subtags and their successors.
std::string canonical_language(std::string l) {
    static constexpr std::pair<std::string_view, std::string_view> map[] = {
        {"in", "id"}, {"iw", "he"}, {"ji", "yi"}, {"jw", "jv"}, {"mo", "ro"}};
    for (auto [from, to] : map)
        if (l == from) return std::string(to);
    return l;
}

std::string canonical_country(std::string c) {
    static constexpr std::pair<std::string_view, std::string_view> map[] = {
        {"BU", "MM"}, {"DD", "DE"}, {"FX", "FR"}, {"TP", "TL"}, {"YD", "YE"}, {"ZR", "CD"}};
    for (auto [from, to] : map)
        if (c == from) return std::string(to);
    return c;
}

// A function-local static, built on first use and kept, so the span handed out stays valid while
// the program runs.
const std::vector<AppLocale>& supported() {
    static const std::vector<AppLocale> list = {
        {"ar", "", ""}, {"de", "", ""}, {"en", "", ""}, {"en", "", "XA"}, {"es", "", ""},
        {"fr", "", ""}, {"id", "", ""}, {"ja", "", ""}, {"ko", "", ""}, {"pt", "", "BR"},
        {"ru", "", ""}, {"zh", "", ""}, {"zh", "Hans", ""}, {"zh", "Hant", ""}};
    return list;
}

const std::vector<AppLocale>& selectable() {
    static const std::vector<AppLocale> list = {
        {"en", "", ""}, {"zh", "Hans", ""}, {"zh", "Hant", ""}, {"es", "", ""}, {"ar", "", ""}, {"pt", "", "BR"},
        {"id", "", ""}, {"fr", "", ""}, {"ja", "", ""}, {"ru", "", ""}, {"de", "", ""}, {"ko", "", ""}};
    return list;
}

}  // namespace

std::optional<AppLocale> AppLocale::parse(std::string_view tag) {
    // POSIX names carry an encoding and a modifier: "de_DE.UTF-8@euro".
    tag = tag.substr(0, std::min(tag.find('.'), tag.find('@')));
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Runs one step past the end so that the last part is stored too. An empty text gives one
    // empty part; "zh__TW" gives "zh", "" and "TW" and is refused below for its empty part.
    for (std::size_t i = 0; i <= tag.size(); ++i)
        if (i == tag.size() || tag[i] == '_' || tag[i] == '-') {
            parts.emplace_back(tag.substr(start, i - start));
            start = i + 1;
        }
    AppLocale out;
    std::size_t i = 0;
    if (parts.empty() || parts[0].size() < 2 || parts[0].size() > 8 || !all_of(parts[0], std::isalpha)) return std::nullopt;
    out.language = canonical_language(parts[i++]);
    // Each optional subtag is recognised by its length and kind of characters, and only in this
    // order: in "zh_TW" the second part has two letters, so the script stays empty and TW becomes
    // the country.
    if (i < parts.size() && parts[i].size() == 4 && all_of(parts[i], std::isalpha)) out.script = parts[i++];
    if (i < parts.size() && ((parts[i].size() == 2 && all_of(parts[i], std::isalpha)) ||
                             (parts[i].size() == 3 && all_of(parts[i], std::isdigit))))
        out.country = canonical_country(parts[i++]);
    // Variants and extensions ("POSIX", "u-...") play no part in choosing a table.
    for (; i < parts.size(); ++i)
        if (parts[i].empty()) return std::nullopt;
    return out;
}

std::string AppLocale::to_string() const {
    std::string s = language;
    if (!script.empty()) s += "_" + script;
    if (!country.empty()) s += "_" + country;
    return s;
}

std::string AppLocale::language_tag() const {
    std::string s = language;
    if (!script.empty()) s += "-" + script;
    if (!country.empty()) s += "-" + country;
    return s;
}

std::span<const AppLocale> app_supported_locales() { return supported(); }

std::span<const AppLocale> selectable_locales() { return selectable(); }

// Chinese and Portuguese are settled before the list is searched: zh_HK gives zh_Hant, zh_SG gives
// zh_Hans, pt_PT gives pt_BR. Other locales need an equal entry, or else one with the same
// language and no country: fr_CA becomes fr, while sv_SE finds neither and becomes en.
AppLocale resolve_app_locale(const std::optional<AppLocale>& locale, std::span<const AppLocale> candidates) {
    if (!locale) return {"en", "", ""};
    if (locale->language == "zh") {
        const std::string country = upper(locale->country);
        const bool traditional =
            lower(locale->script) == "hant" || country == "TW" || country == "HK" || country == "MO";
        return {"zh", traditional ? "Hant" : "Hans", ""};
    }
    if (locale->language == "pt") return {"pt", "", "BR"};
    for (const AppLocale& s : candidates)
        if (s == *locale) return s;
    for (const AppLocale& s : candidates)
        if (s.language == locale->language && s.country.empty()) return s;
    return {"en", "", ""};
}

// The first variable that yields a locale wins; an unset, empty or unparsable one passes the
// search on. "C.UTF-8" is not caught by the comparison with "C", but parse refuses its one-letter
// language.
std::optional<AppLocale> system_locale() {
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (!value || !*value) continue;
        std::string_view v(value);
        v = v.substr(0, v.find(':'));  // LANGUAGE is a list; its first entry is the preference
        if (v == "C" || v == "POSIX" || v.empty()) continue;
        if (auto locale = AppLocale::parse(v)) return locale;
    }
    return std::nullopt;
}

}  // namespace pelvane::ui::localization

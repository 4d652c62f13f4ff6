/*
 * Turns message tables into finished text and picks the table for a locale. A formatted message is
 * a sequence of pieces: format checks the arguments against the key's declared types, then render
 * appends literals and arguments in order and hands plural pieces to render_plural, which chooses
 * a case and renders that in turn, so plurals can nest. Plural categories come from ICU rules held
 * in one mutex-guarded cache shared by all callers. Table lookup goes from the specific variants
 * to the bare language and throws when neither matches.
 */
#include <pelvane/ui/l10n/app_localizations.hpp>
#include <pelvane/ui/l10n/lookup.hpp>

#include <unicode/plurrule.h>
#include <unicode/unistr.h>

#include <charconv>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace pelvane::ui::l10n {
namespace {

// The plural rules of each table's locale, made once; tables are few and never change.
const icu::PluralRules* rules_for(std::string_view locale_name) {
    // The lock covers both search and insertion. The returned pointer stays valid after it is
    // released, because entries are never erased or replaced.
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<icu::PluralRules>, std::less<>> cache;
    std::lock_guard lock(mutex);
    auto it = cache.find(locale_name);
    if (it == cache.end()) {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::PluralRules> rules(
            icu::PluralRules::forLocale(icu::Locale(std::string(locale_name).c_str()), status));
        // A failure is cached as null, so ICU is not asked again for that locale; category then
        // answers other.
        if (U_FAILURE(status)) rules.reset();
        it = cache.emplace(std::string(locale_name), std::move(rules)).first;
    }
    return it->second.get();
}

PluralCase category(std::string_view locale_name, std::int64_t n) {
    // CLDR's rules read the absolute value; a negative count is no "one" of anything.
    if (n < 0) return PluralCase::other;
    const icu::PluralRules* rules = rules_for(locale_name);
    if (!rules) return PluralCase::other;
    // toUTF8String appends, so keyword has to start empty. Under Russian rules 21 gives "one",
    // which becomes PluralCase::one.
    std::string keyword;
    rules->select(static_cast<double>(n)).toUTF8String(keyword);
    // The index found here is cast to PluralCase, so the names must stay in the enum's order.
    static constexpr std::string_view names[] = {"zero", "one", "two", "few", "many", "other"};
    for (std::size_t i = 0; i < plural_case_count; ++i)
        if (keyword == names[i]) return static_cast<PluralCase>(i);
    return PluralCase::other;
}

void append_integer(std::string& out, std::int64_t value) {
    // The longest value, -9223372036854775808, takes 20 characters, so to_chars always fits and ec
    // needs no check.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, end);
}

// Declared ahead because render and render_plural call each other.
void render(std::string& out, const detail::Sequence& seq, std::span<const Argument> args, std::string_view locale_name);

void render_plural(std::string& out, const detail::Piece& piece, std::span<const Argument> args,
                   std::string_view locale_name) {
    // std::get throws on a text argument; format has already matched the types against the key's
    // declaration. The index itself comes from the table and must lie within the declared
    // arguments.
    const std::int64_t n = std::get<std::int64_t>(args[piece.argument]);
    auto supplied = [&](PluralCase c) { return piece.cases[static_cast<std::size_t>(c)]; };
    const detail::Sequence* chosen = nullptr;
    // Exact 0, 1 and 2 texts win over the category; they never name another number.
    if (n == 0) chosen = supplied(PluralCase::zero);
    else if (n == 1) chosen = supplied(PluralCase::one);
    else if (n == 2) chosen = supplied(PluralCase::two);
    // Reached when the count is above 2 or negative, or its exact text is not supplied. Russian 21
    // has no exact text, falls in category one and takes that case. An Arabic 2 without a two case
    // tries few, then other.
    if (!chosen) {
        PluralCase c = category(locale_name, n);
        chosen = supplied(c);
        if (!chosen && c == PluralCase::two) chosen = supplied(PluralCase::few);
        if (!chosen) chosen = supplied(PluralCase::other);
    }
    // A table has to supply other for any plural piece whose remaining cases do not cover every
    // count, since chosen is dereferenced here.
    render(out, *chosen, args, locale_name);
}

void render(std::string& out, const detail::Sequence& seq, std::span<const Argument> args, std::string_view locale_name) {
    for (std::size_t i = 0; i < seq.count; ++i) {
        const detail::Piece& piece = seq.pieces[i];
        switch (piece.kind) {
            case detail::PieceKind::literal:
                out += piece.text;
                break;
            case detail::PieceKind::argument:
                if (const auto* text = std::get_if<std::string_view>(&args[piece.argument])) out += *text;
                else append_integer(out, std::get<std::int64_t>(args[piece.argument]));
                break;
            case detail::PieceKind::plural:
                render_plural(out, piece, args, locale_name);
                break;
        }
    }
}

}  // namespace

// Throws std::invalid_argument on a wrong argument count or type before any text is built, so
// render can index and unpack the arguments without checks of its own.
std::string AppLocalizations::format(FormattedKey key, std::span<const Argument> arguments) const {
    const detail::KeyInfo& info = detail::formatted_key_info(key);
    if (arguments.size() != info.argument_types.size())
        throw std::invalid_argument(std::string(info.name) + " takes " + std::to_string(info.argument_types.size()) + " arguments");
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        // Argument holds either text or an integer, so one flag settles the comparison for both
        // types.
        bool integer = std::holds_alternative<std::int64_t>(arguments[i]);
        if (integer != (info.argument_types[i] == ArgType::integer))
            throw std::invalid_argument(std::string(info.name) + ": argument " + std::string(info.argument_names[i]) + " has the wrong type");
    }
    std::string out;
    render(out, *table_->formatted[static_cast<std::size_t>(key)], arguments, table_->locale_name);
    return out;
}

PluralCase plural_category(std::string_view locale_name, std::int64_t count) { return category(locale_name, count); }

std::string unsupported_locale_message(const localization::AppLocale& locale) {
    return "AppLocalizations.delegate failed to load unsupported locale \"" + locale.to_string() +
           "\". This is likely an issue with the localizations generation tool. Please report this "
           "problem together with a sample program that shows it and the configuration of the catalogue "
           "generator that was used.";
}

// Order matters: the variants must come before the bare languages, or pt with country BR would
// already return at the plain pt line. A zh locale with country TW but no script gets the plain zh
// table, as country is not consulted for Chinese.
std::unique_ptr<AppLocalizations> lookup_app_localizations(const localization::AppLocale& locale) {
    const std::string& lang = locale.language;
    if (lang == "zh" && locale.script == "Hans") return std::make_unique<AppLocalizationsZhHans>();
    if (lang == "zh" && locale.script == "Hant") return std::make_unique<AppLocalizationsZhHant>();
    if (lang == "en" && locale.country == "XA") return std::make_unique<AppLocalizationsEnXa>();
    if (lang == "pt" && locale.country == "BR") return std::make_unique<AppLocalizationsPtBr>();
    if (lang == "ar") return std::make_unique<AppLocalizationsAr>();
    if (lang == "de") return std::make_unique<AppLocalizationsDe>();
    if (lang == "en") return std::make_unique<AppLocalizationsEn>();
    if (lang == "es") return std::make_unique<AppLocalizationsEs>();
    if (lang == "fr") return std::make_unique<AppLocalizationsFr>();
    if (lang == "id") return std::make_unique<AppLocalizationsId>();
    if (lang == "ja") return std::make_unique<AppLocalizationsJa>();
    if (lang == "ko") return std::make_unique<AppLocalizationsKo>();
    if (lang == "pt") return std::make_unique<AppLocalizationsPt>();
    if (lang == "ru") return std::make_unique<AppLocalizationsRu>();
    if (lang == "zh") return std::make_unique<AppLocalizationsZh>();
    throw UnsupportedLocale(unsupported_locale_message(locale));
}

bool is_supported(const localization::AppLocale& locale) {
    // Keep in step with the language-only branches of lookup_app_localizations. A language listed
    // here without a branch there would make setLocale throw instead of returning false.
    static constexpr std::string_view languages[] = {"ar", "de", "en", "es", "fr", "id", "ja", "ko", "pt", "ru", "zh"};
    for (auto l : languages)
        if (locale.language == l) return true;
    return false;
}

}  // namespace pelvane::ui::l10n

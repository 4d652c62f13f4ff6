// Message catalogue: a plain key read against returning a constant text, a pluralised
// message against one ICU plural selection, and building one locale's texts at a switch.
#include <pelvane/ui/l10n/app_strings.hpp>
#include <pelvane/ui/l10n/lookup.hpp>

#include <benchmark/benchmark.h>
#include <unicode/plurrule.h>

#include <memory>

namespace {

using namespace pelvane::ui::l10n;
using pelvane::ui::localization::AppLocale;

// The parse result is dereferenced unchecked, so the tag must be one AppLocale::parse accepts; the
// callers here pass "de" and "ru".
std::unique_ptr<AppLocalizations> table(const char* tag) { return lookup_app_localizations(*AppLocale::parse(tag)); }

void ConstantText(benchmark::State& state) {
    static constexpr std::string_view texts[] = {"Settings", "Receive", "Send"};
    std::size_t i = 0;
    for (auto _ : state) {
        // Cycles through indexes 0, 1, 2 just as PlainKeyRead does, so both rows carry the same
        // counter and modulo cost and differ in how the text is obtained.
        std::string_view t = texts[i++ % 3];
        benchmark::DoNotOptimize(t);
    }
}
BENCHMARK(ConstantText);

void PlainKeyRead(benchmark::State& state) {
    // The table is built before the loop, so the row times text reads and not the lookup of a
    // locale.
    auto de = table("de");
    const PlainKey keys[] = {PlainKey::settings, PlainKey::receive, PlainKey::send};
    std::size_t i = 0;
    for (auto _ : state) {
        std::string_view t = de->text(keys[i++ % 3]);
        benchmark::DoNotOptimize(t);
    }
}
BENCHMARK(PlainKeyRead);

void IcuPluralSelect(benchmark::State& state) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::PluralRules> rules(icu::PluralRules::forLocale(icu::Locale("ru"), status));
    double n = 3;
    for (auto _ : state) {
        icu::UnicodeString keyword = rules->select(n);
        benchmark::DoNotOptimize(keyword);
        // At 1001 the count returns to 3; PluralisedMessage steps through the same numbers, which
        // keeps the two rows comparable.
        n = n > 1000 ? 3 : n + 1;
    }
}
BENCHMARK(IcuPluralSelect);

void PluralisedMessage(benchmark::State& state) {
    auto ru = table("ru");
    std::int64_t n = 3;
    for (auto _ : state) {
        std::string text = ru->transferFiles(n);
        benchmark::DoNotOptimize(text);
        n = n > 1000 ? 3 : n + 1;
    }
}
BENCHMARK(PluralisedMessage);

void LocaleSwitch(benchmark::State& state) {
    AppStrings strings;
    const QString locales[] = {QStringLiteral("de"), QStringLiteral("ja")};
    std::size_t i = 0;
    // Alternating the two locales makes each call ask for a different one from the call before it.
    for (auto _ : state) benchmark::DoNotOptimize(strings.setLocale(locales[i++ % 2]));
}
BENCHMARK(LocaleSwitch);

}  // namespace

/*
 * Turns numbers into text with a locale's separators but ASCII digits, through two ICU formatters
 * that are built once per object and reused. Byte counts first pick a unit and then go through the
 * same formatters, so they follow the locale as well.
 */
#include <pelvane/ui/localization/locale_formats.hpp>

#include <unicode/numberformatter.h>

#include <string>

namespace pelvane::ui::localization {

namespace number = icu::number;

struct LocaleFormats::Impl {
    number::LocalizedNumberFormatter integer;
    number::LocalizedNumberFormatter one_decimal;
};

namespace {

// The locale's separators with ASCII digits, the digits every other text of the UI uses.
icu::Locale icu_locale(std::string_view locale_name) {
    return icu::Locale((std::string(locale_name) + "@numbers=latn").c_str());
}

std::string to_utf8(const number::FormattedNumber& formatted, UErrorCode& status) {
    std::string out;
    icu::UnicodeString text = formatted.toString(status);
    if (U_FAILURE(status)) return {};
    text.toUTF8String(out);
    return out;
}

}  // namespace

LocaleFormats::LocaleFormats(std::string_view locale_name) {
    const icu::Locale locale = icu_locale(locale_name);
    // ICU rounds halves to even by default; with half-up, 1.25 gives 1.3 and not 1.2.
    auto base = number::NumberFormatter::with().roundingMode(UNUM_ROUND_HALFUP);
    impl_ = std::make_unique<Impl>(Impl{base.precision(number::Precision::integer()).locale(locale),
                                        base.precision(number::Precision::fixedFraction(1)).locale(locale)});
}

// Defined here, where Impl is complete, as unique_ptr needs for deleting it. A moved-from object
// has no Impl and must not be asked to format.
LocaleFormats::~LocaleFormats() = default;
LocaleFormats::LocaleFormats(LocaleFormats&&) noexcept = default;
LocaleFormats& LocaleFormats::operator=(LocaleFormats&&) noexcept = default;

std::string LocaleFormats::integer(std::int64_t value) const {
    UErrorCode status = U_ZERO_ERROR;
    // An error from formatInt stays in `status`, which the later steps check; the caller then gets
    // plain ungrouped digits.
    std::string out = to_utf8(impl_->integer.formatInt(value, status), status);
    return U_FAILURE(status) ? std::to_string(value) : out;
}

std::string LocaleFormats::one_decimal(double value) const {
    UErrorCode status = U_ZERO_ERROR;
    std::string out = to_utf8(impl_->one_decimal.formatDouble(value, status), status);
    return U_FAILURE(status) ? std::to_string(value) : out;
}

// The unit is chosen from the exact count: 1536 is at least 1 KiB and below 1 MiB, so 1536 / 1024
// = 1.5 gives "1.5 KiB". Dividing as double keeps the fraction.
std::string LocaleFormats::bytes(std::int64_t count) const {
    constexpr std::int64_t kib = 1024, mib = kib * 1024, gib = mib * 1024;
    if (count < 0) count = 0;
    if (count >= gib) return one_decimal(static_cast<double>(count) / gib) + " GiB";
    if (count >= mib) return one_decimal(static_cast<double>(count) / mib) + " MiB";
    if (count < kib) return integer(count) + " B";
    return one_decimal(static_cast<double>(count) / kib) + " KiB";
}

}  // namespace pelvane::ui::localization

#pragma once
// Number formats of a screen's locale and the byte-size text built on them.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace pelvane::ui::localization {

class LocaleFormats {
public:
    // `locale_name` as the catalogue names its tables ("de", "pt_BR", "zh_Hant").
    explicit LocaleFormats(std::string_view locale_name);
    ~LocaleFormats();
    LocaleFormats(LocaleFormats&&) noexcept;
    LocaleFormats& operator=(LocaleFormats&&) noexcept;

    std::string integer(std::int64_t value) const;  // grouped, no fraction digits
    std::string one_decimal(double value) const;    // grouped, exactly one fraction digit

    // "1,023 B", "1.0 KiB", "2.5 MiB", "1.0 GiB"; a negative count counts as 0. The unit
    // words are the same in every locale.
    std::string bytes(std::int64_t count) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace pelvane::ui::localization

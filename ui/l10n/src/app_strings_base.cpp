/*
 * Holds the current catalogue together with QString copies of its plain texts and its locale name,
 * and replaces all three on a locale change. Formatted messages are rendered from the catalogue on
 * each call instead of being cached.
 */
#include <pelvane/ui/l10n/app_strings_base.hpp>
#include <pelvane/ui/l10n/lookup.hpp>

namespace pelvane::ui::l10n {

AppStringsBase::AppStringsBase(QObject* parent) : QObject(parent) {
    // English is loaded at once, so catalogue_ is set before any getter can run.
    setCatalogue(std::make_unique<AppLocalizationsEn>());
}

AppStringsBase::~AppStringsBase() = default;

bool AppStringsBase::setLocale(const QString& locale) {
    auto parsed = localization::AppLocale::parse(locale.toStdString());
    // Checking support first keeps lookup_app_localizations from throwing.
    if (!parsed || !is_supported(*parsed)) return false;
    setCatalogue(lookup_app_localizations(*parsed));
    return true;
}

// The texts are turned into QStrings once per switch, so a property read hands out a
// shared string.
void AppStringsBase::setCatalogue(std::unique_ptr<AppLocalizations> catalogue) {
    QVector<QString> texts;
    texts.reserve(static_cast<qsizetype>(plain_key_count));
    for (std::size_t i = 0; i < plain_key_count; ++i) {
        std::string_view t = catalogue->text(static_cast<PlainKey>(i));
        texts.push_back(QString::fromUtf8(t.data(), static_cast<qsizetype>(t.size())));
    }
    // All three members change before the signal, because directly connected receivers read them
    // during the emit. The parameter is empty after the move, so the name is read from catalogue_.
    catalogue_ = std::move(catalogue);
    plain_ = std::move(texts);
    locale_name_ = QString::fromUtf8(catalogue_->locale_name().data(), static_cast<qsizetype>(catalogue_->locale_name().size()));
    emit catalogueChanged();
}

Qt::LayoutDirection AppStringsBase::layoutDirection() const {
    return catalogue_->right_to_left() ? Qt::RightToLeft : Qt::LeftToRight;
}

QString AppStringsBase::formatted(FormattedKey key, std::span<const Argument> arguments) const {
    const std::string text = catalogue_->format(key, arguments);
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace pelvane::ui::l10n

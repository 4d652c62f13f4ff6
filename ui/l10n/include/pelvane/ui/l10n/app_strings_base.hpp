#pragma once
// The catalogue as QML reads it. The generated AppStrings adds a property per plain key and
// an invokable per formatted key; all of them notify through catalogueChanged, so a locale
// change redraws every text at once. QML does not track what an invokable reads, so a binding
// calls formatted messages through the `current` property ("strings.current.transferFiles(n)"),
// which makes it depend on the catalogue.

#include <pelvane/ui/l10n/app_localizations.hpp>

#include <QObject>
#include <QString>
#include <QVector>

#include <memory>
#include <span>

namespace pelvane::ui::l10n {

class AppStringsBase : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString localeName READ localeName NOTIFY catalogueChanged)
    Q_PROPERTY(Qt::LayoutDirection layoutDirection READ layoutDirection NOTIFY catalogueChanged)
    Q_PROPERTY(QObject* current READ current NOTIFY catalogueChanged)

public:
    explicit AppStringsBase(QObject* parent = nullptr);
    ~AppStringsBase() override;

    // Loads the table of a locale ("de", "zh_Hant_TW", "pt-BR"); false, and nothing changes,
    // for a locale without a table.
    Q_INVOKABLE bool setLocale(const QString& locale);
    void setCatalogue(std::unique_ptr<AppLocalizations> catalogue);

    const AppLocalizations& catalogue() const { return *catalogue_; }
    QString localeName() const { return locale_name_; }
    Qt::LayoutDirection layoutDirection() const;
    QObject* current() { return this; }

signals:
    void catalogueChanged();

protected:
    const QString& plain(std::size_t index) const { return plain_[index]; }
    QString formatted(FormattedKey key, std::span<const Argument> arguments) const;

private:
    std::unique_ptr<AppLocalizations> catalogue_;
    QVector<QString> plain_;
    QString locale_name_;
};

}  // namespace pelvane::ui::l10n

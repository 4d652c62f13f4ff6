#pragma once
// The user's language override, kept in the settings file "locale_preference".

#include <pelvane/ui/localization/app_locale.hpp>

#include <QObject>
#include <QString>

#include <deque>
#include <functional>
#include <optional>

namespace pelvane::ui::localization {

// The application-support directory: $PELVANE_SUPPORT_DIR, else $XDG_DATA_HOME/Pelvane,
// else ~/.local/share/Pelvane.
QString application_support_directory();

class LocaleController : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString localeTag READ localeTag NOTIFY localeChanged)

public:
    using DirectoryLookup = std::function<QString()>;

    // Starts reading the stored override; a choice made before that finishes wins.
    explicit LocaleController(DirectoryLookup directory = application_support_directory, QObject* parent = nullptr);

    const std::optional<AppLocale>& locale() const { return locale_; }
    QString localeTag() const;  // the override's language tag, or empty

    // Sets (a locale) or clears (none) the override and saves it; quick successions write
    // only the last choice.
    void setLocale(const std::optional<AppLocale>& locale);
    Q_INVOKABLE void setLocaleTag(const QString& tag);  // empty clears

    // True while a read or write is queued or running.
    bool busy() const { return restoring_ || !writes_.empty(); }

    static std::optional<AppLocale> storedOverride(const QString& directory);
    static std::optional<AppLocale> parseOverride(std::string_view text);

signals:
    void localeChanged();
    void settled();  // nothing left to read or write

private:
    void restore();
    void enqueue(std::function<void()> write);
    void runNext();
    void write(const std::optional<AppLocale>& locale, quint64 generation);

    DirectoryLookup directory_;
    std::optional<AppLocale> locale_;
    bool user_chose_ = false;
    quint64 generation_ = 0;
    bool restoring_ = true;
    bool running_ = false;
    std::deque<std::function<void()>> writes_;
};

}  // namespace pelvane::ui::localization

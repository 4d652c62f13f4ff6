/*
 * Checks locale parsing and mapping, byte-size text and the stored language override. The first
 * tests call plain functions or change environment variables. The LocalePreference fixture gives
 * each test its own temporary directory and makes sure a Qt application exists, because the
 * controller reads and writes from the event loop. Tests of the controller therefore call settle
 * before they look at the final state or the file.
 */
#include <pelvane/ui/localization/app_locale.hpp>
#include <pelvane/ui/localization/locale_controller.hpp>
#include <pelvane/ui/localization/locale_formats.hpp>

#include <pelvane/ui/testing/core_application.hpp>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace pelvane::ui::localization;

QCoreApplication& app() { return pelvane::ui::testing::core_application(); }

// Runs the whole path from text to catalogue entry; text that parse refuses arrives as none and
// comes out as "en".
std::string resolved(const std::string& tag) {
    return resolve_app_locale(AppLocale::parse(tag), app_supported_locales()).to_string();
}

// The rows reach different branches: "zh-mo" has a lower-case country that is raised for the
// comparison, "en_XA" equals an entry, "in" is first replaced by "id", and "iw_IL" becomes he,
// which the catalogue lacks, so English.
TEST(ResolveAppLocale, MapsSystemLocalesOntoTheCatalogue) {
    const std::pair<std::string, std::string> cases[] = {
        {"zh_TW", "zh_Hant"},      {"zh_HK", "zh_Hant"}, {"zh-mo", "zh_Hant"},   {"zh_hant", "zh_Hant"},
        {"zh_Hant_TW", "zh_Hant"}, {"zh_SG", "zh_Hans"}, {"zh", "zh_Hans"},      {"zh_CN", "zh_Hans"},
        {"pt_PT", "pt_BR"},        {"pt", "pt_BR"},      {"en_GB", "en"},        {"en_XA", "en_XA"},
        {"fr_CA", "fr"},           {"sv_SE", "en"},      {"de_CH", "de"},        {"in", "id"},
        {"ar_EG", "ar"},           {"iw_IL", "en"},
    };
    for (const auto& [tag, expected] : cases) EXPECT_EQ(resolved(tag), expected) << tag;
    EXPECT_EQ(resolve_app_locale(std::nullopt, app_supported_locales()).to_string(), "en");
}

TEST(AppLocaleParse, KeepsExplicitSubtagsOnly) {
    auto tw = AppLocale::parse("zh_TW.UTF-8");
    ASSERT_TRUE(tw);
    EXPECT_EQ(*tw, (AppLocale{"zh", "", "TW"}));  // no inferred script
    EXPECT_EQ(AppLocale::parse("zh-Hant-TW")->to_string(), "zh_Hant_TW");
    EXPECT_EQ(AppLocale::parse("de_DE@euro")->to_string(), "de_DE");
    EXPECT_EQ(AppLocale::parse("my_BU")->country, "MM");
    EXPECT_EQ(AppLocale::parse("pt_BR")->language_tag(), "pt-BR");
    // An empty text splits into one empty part, too short for a language; "1x" has the length but
    // is not all letters.
    EXPECT_FALSE(AppLocale::parse(""));
    EXPECT_FALSE(AppLocale::parse("1x"));
    EXPECT_EQ(app_supported_locales().size(), 14u);
    EXPECT_EQ(selectable_locales().size(), 12u);
}

// The three variables ahead of LANG must be unset before LANG can decide. The changes stay in the
// process's environment after the test.
TEST(SystemLocale, ReadsLanguageBeforeTheOtherVariables) {
    ::setenv("LANGUAGE", "zh_TW:en", 1);
    ::setenv("LANG", "de_DE.UTF-8", 1);
    EXPECT_EQ(system_locale()->to_string(), "zh_TW");
    ::unsetenv("LANGUAGE");
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    EXPECT_EQ(system_locale()->to_string(), "de_DE");
    ::setenv("LANG", "C", 1);
    EXPECT_FALSE(system_locale());
}

TEST(LocaleFormats, BytesUseTheLocaleSeparators) {
    // Arabic is expected with ASCII digits, as the formatter fixes them. French groups with
    // U+202F; the escape takes exactly four hex digits, so the 023 after it is plain text. The 2.5
    // GiB row is computed as long long, since 5 * 1073741824 does not fit in 32 bits.
    const std::tuple<std::string, std::int64_t, std::string> cases[] = {
        {"en", 1023, "1,023 B"},
        {"en", 1024, "1.0 KiB"},
        {"en", 1536, "1.5 KiB"},
        {"en", 1048576, "1.0 MiB"},
        {"en", 1073741824, "1.0 GiB"},
        {"en", 5LL * 1073741824 / 2, "2.5 GiB"},
        {"en", -5, "0 B"},
        {"en", 0, "0 B"},
        {"de", 1536, "1,5 KiB"},
        {"de", 1023, "1.023 B"},
        {"fr", 1536, "1,5 KiB"},
        {"fr", 1023, "1\u202f023 B"},
        {"ar", 1536, "1.5 KiB"},
        {"pt_BR", 1536, "1,5 KiB"},
    };
    for (const auto& [locale, count, expected] : cases)
        EXPECT_EQ(LocaleFormats(locale).bytes(count), expected) << locale << " " << count;
}

class LocalePreference : public ::testing::Test {
protected:
    void SetUp() override {
        // Timers need the application object, so it must exist before a test builds a controller.
        app();
        ASSERT_TRUE(dir_.isValid());
    }
    QString path() const { return dir_.filePath(QStringLiteral("locale_preference")); }
    void write(const QByteArray& text) {
        QFile f(path());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    }
    QByteArray read() const {
        QFile f(path());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Runs the event loop until the controller has nothing left to read or write.
    static void settle(LocaleController& c) {
        while (c.busy()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    // The function holds the fixture's `this`; the controllers are locals of the test bodies and
    // so are gone before the fixture is.
    LocaleController::DirectoryLookup lookup() {
        return [this] {
            ++lookups_;
            return dir_.path();
        };
    }

    QTemporaryDir dir_;
    int lookups_ = 0;
};

TEST_F(LocalePreference, ReadsOnlySelectableTags) {
    // Plain "pt" and "en-US" are well-formed locales, but the selectable list has only pt-BR and
    // plain en.
    const std::pair<QByteArray, std::string> cases[] = {
        {" PT-br ", "pt-BR"}, {"zh-hant\n", "zh-Hant"}, {"de", "de"}, {"pt", ""}, {"en-US", ""}, {"", ""}, {"xx", ""}};
    for (const auto& [text, expected] : cases) {
        write(text);
        auto stored = LocaleController::storedOverride(dir_.path());
        EXPECT_EQ(stored ? stored->language_tag() : "", expected) << text.constData();
    }
    QFile::remove(path());
    EXPECT_FALSE(LocaleController::storedOverride(dir_.path()));
}

TEST_F(LocalePreference, RestoresTheStoredChoice) {
    write("ja");
    LocaleController controller(lookup());
    QSignalSpy spy(&controller, &LocaleController::localeChanged);
    // The constructor only queues the read, so nothing is set until the loop runs.
    EXPECT_FALSE(controller.locale());
    settle(controller);
    ASSERT_TRUE(controller.locale());
    EXPECT_EQ(controller.localeTag(), QStringLiteral("ja"));
    EXPECT_EQ(spy.count(), 1);
}

TEST_F(LocalePreference, AChoiceBeforeTheRestoreWins) {
    write("ja");
    LocaleController controller(lookup());
    controller.setLocale(AppLocale{"fr", "", ""});
    settle(controller);
    EXPECT_EQ(controller.localeTag(), QStringLiteral("fr"));
    EXPECT_EQ(read(), QByteArray("fr"));
    EXPECT_FALSE(QFile::exists(path() + QStringLiteral(".tmp")));
}

TEST_F(LocalePreference, SetThenClearBeforeTheWriteLeavesNoFile) {
    LocaleController controller(lookup());
    // The first write finds its generation overtaken (1 against 2) and does nothing; the second
    // removes a file that does not exist.
    controller.setLocale(AppLocale{"es", "", ""});
    controller.setLocale(std::nullopt);
    settle(controller);
    EXPECT_FALSE(controller.locale());
    EXPECT_FALSE(QFile::exists(path()));
    EXPECT_FALSE(QFile::exists(path() + QStringLiteral(".tmp")));
}

TEST_F(LocalePreference, QuickChoicesWriteOnlyTheLast) {
    LocaleController controller(lookup());
    QSignalSpy spy(&controller, &LocaleController::localeChanged);
    controller.setLocaleTag(QStringLiteral("zh-Hans"));
    controller.setLocaleTag(QStringLiteral("pt-BR"));
    settle(controller);
    EXPECT_EQ(read(), QByteArray("pt-BR"));
    // Memory follows both choices at once; only the file skips the first.
    EXPECT_EQ(spy.count(), 2);
    EXPECT_EQ(lookups_, 2);  // the restore and one write; the overtaken write never ran
    // The same choice again notifies nothing but is still written.
    controller.setLocaleTag(QStringLiteral("pt-br"));
    settle(controller);
    EXPECT_EQ(spy.count(), 2);
    EXPECT_EQ(read(), QByteArray("pt-BR"));
}

TEST_F(LocalePreference, AnUnselectableLocaleIsNotWritten) {
    write("de");
    LocaleController controller(lookup());
    settle(controller);
    // "it" is not selectable, so the write ends before it touches the file and "de" survives.
    controller.setLocale(AppLocale{"it", "", ""});
    settle(controller);
    EXPECT_EQ(controller.localeTag(), QStringLiteral("it"));  // kept in memory only
    EXPECT_EQ(read(), QByteArray("de"));
}

TEST_F(LocalePreference, AnUnwritableDirectoryIsIgnored) {
    // procfs takes no new directories, even from root, so the write cannot succeed whoever runs
    // the test.
    LocaleController controller([] { return QStringLiteral("/proc/pelvane-no-such-dir"); });
    controller.setLocaleTag(QStringLiteral("ko"));
    settle(controller);
    EXPECT_EQ(controller.localeTag(), QStringLiteral("ko"));
}

}  // namespace

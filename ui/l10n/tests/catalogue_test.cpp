/*
 * Checks the message catalogue through its public lookup: a locale tag is parsed, the lookup turns
 * it into a table, and the table is asked for plain texts by key and for formatted messages by key
 * and arguments. The keys are walked by casting indexes from 0 up to the key counts, so the tests
 * rely on both enums being contiguous. Expectations come from literals here, from JSON files under
 * PELVANE_L10N_DIR and from comparing one table with another. Checks of translated plain texts are
 * skipped for tables whose plain.json is absent, unless the build is strict.
 */
#include <pelvane/ui/l10n/lookup.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace pelvane::ui::l10n;
using pelvane::ui::localization::AppLocale;

// Each name serves both as a tag to parse and as the locale_name() expected back. The loops over
// this list see nothing else, so a new table is checked only once it is added here.
const std::vector<std::string> all_tables = {"ar", "de", "en", "en_XA", "es", "fr", "id", "ja",
                                             "ko", "pt", "pt_BR", "ru", "zh", "zh_Hans", "zh_Hant"};

// The tag must parse and be supported; a refused locale leaves here as an UnsupportedLocale
// exception. The caller owns the table, so in table(x)->text(k) it lives until the end of that
// full expression.
std::unique_ptr<AppLocalizations> table(const std::string& tag) {
    auto locale = AppLocale::parse(tag);
    EXPECT_TRUE(locale) << tag;
    return lookup_app_localizations(*locale);
}

// The ordered JSON type keeps object keys in file order, which EnglishAndPseudoLocale needs to
// match keys by position. A file that cannot be opened reads as empty input and makes parse throw.
nlohmann::ordered_json read_json(const std::string& relative) {
    std::ifstream in(std::string(PELVANE_L10N_DIR) + "/" + relative);
    return nlohmann::ordered_json::parse(in);
}

// Until every translation has landed, a table without its plain texts carries the English
// ones; checks of translated plain texts skip such tables unless the build is strict.
bool has_own_plain_texts(const std::string& name) {
    // A strict build answers true without looking at the disk, so the checks then run, and can
    // fail, for a table whose file is absent.
    return PELVANE_L10N_STRICT || std::filesystem::exists(std::string(PELVANE_L10N_DIR) + "/" + name + "/plain.json");
}

// True when a table and the tables it derives from have their plain texts.
bool translated(const std::string& name) {
    // zh_Hans is expected to equal zh throughout, so only the file of zh counts.
    if (name == "zh_Hans") return has_own_plain_texts("zh");
    // substr(0, 2) yields the base table, "pt" or "zh". Both files are needed, because inherited
    // texts come from the base and the others from the table itself.
    if (name == "pt_BR" || name == "zh_Hant") return has_own_plain_texts(name) && has_own_plain_texts(name.substr(0, 2));
    return has_own_plain_texts(name);
}

// Builds arguments that can be recognised in the finished message. Text arguments are views into
// storage, so the caller must keep storage alive and unchanged for as long as it uses the result.
std::vector<Argument> sentinel_arguments(FormattedKey key, std::vector<std::string>& storage) {
    const auto& info = detail::formatted_key_info(key);
    std::vector<Argument> args;
    // Without this a later push_back could reallocate and move the strings, leaving the views
    // already handed out dangling.
    storage.reserve(info.argument_names.size());
    for (std::size_t i = 0; i < info.argument_names.size(); ++i) {
        if (info.argument_types[i] == ArgType::integer) {
            // The position goes into the number: 7007, 7107, 7207 and so on. Distinct values let a
            // repeated or dropped argument show up in the count of occurrences.
            args.emplace_back(std::int64_t(7000 + 100 * static_cast<std::int64_t>(i) + 7));  // never 0, 1 or 2
        } else {
            // The brackets keep an argument name from matching an ordinary word of the message or
            // the tail of a longer name.
            storage.push_back("\xe2\x9f\xa6" + std::string(info.argument_names[i]) + "\xe2\x9f\xa7");  // ⟦name⟧
            args.emplace_back(std::string_view(storage.back()));
        }
    }
    return args;
}

// Counts without overlap, so "aa" occurs twice in "aaaa". The needle must not be empty: the search
// position would then never advance.
std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

TEST(Lookup, PicksTheTableByLanguageScriptAndCountry) {
    // The script decides between the Chinese tables, not the country: zh_Hant_TW gets zh_Hant, but
    // zh_TW gets zh. An unlisted script or country falls back to the language's table, as zh_Latn
    // and de_CH do. A hyphen works like an underscore, and the old code "in" finds id.
    const std::pair<std::string, std::string> cases[] = {
        {"zh_Hant_TW", "zh_Hant"}, {"zh_TW", "zh"},      {"zh_Hans", "zh_Hans"}, {"zh_Hans_CN", "zh_Hans"},
        {"zh", "zh"},              {"zh_SG", "zh"},      {"zh_Latn", "zh"},      {"en_XA", "en_XA"},
        {"en_US", "en"},           {"en_GB", "en"},      {"en", "en"},           {"pt_BR", "pt_BR"},
        {"pt-BR", "pt_BR"},        {"pt_PT", "pt"},      {"pt", "pt"},           {"de_CH", "de"},
        {"in_ID", "id"},           {"ar_EG", "ar"},      {"ja", "ja"},           {"ko_KR", "ko"},
        {"ru", "ru"},              {"fr_CA", "fr"},      {"es_419", "es"},
    };
    for (const auto& [tag, name] : cases) EXPECT_EQ(table(tag)->locale_name(), name) << tag;
}

TEST(Lookup, RefusesOtherLanguagesNamingTheLocale) {
    for (const std::string tag : {"it", "it_IT", "iw", "sv_SE"}) {
        auto locale = AppLocale::parse(tag);
        ASSERT_TRUE(locale);
        EXPECT_FALSE(is_supported(*locale));
        try {
            // Getting past this call is the failure. It is recorded without ending the test, so
            // the remaining tags are still tried.
            lookup_app_localizations(*locale);
            ADD_FAILURE() << tag << " was accepted";
        } catch (const UnsupportedLocale& e) {
            // The message shows the locale as parsed, not as typed: "iw" has become "he" by then,
            // so the expected text is built from to_string().
            const std::string shown = locale->to_string();
            EXPECT_EQ(std::string(e.what()),
                      "AppLocalizations.delegate failed to load unsupported locale \"" + shown +
                          "\". This is likely an issue with the localizations generation tool. Please report this "
                          "problem together with a sample program that shows it and the configuration of the "
                          "catalogue generator that was used.");
        }
    }
    // Deprecated codes are read as their successors before the lookup.
    EXPECT_EQ(AppLocale::parse("iw")->language, "he");
}

// Every table answers every key with a usable text, and every formatted message puts each
// of its arguments in exactly once.
TEST(Tables, EveryTableAnswersEveryKey) {
    // Adding or removing a key means changing these totals, and possibly the count of overridden
    // texts in EnglishAndPseudoLocale.
    ASSERT_EQ(plain_key_count, 374u);
    ASSERT_EQ(formatted_key_count, 52u);
    for (const auto& name : all_tables) {
        auto t = table(name);
        EXPECT_EQ(t->locale_name(), name);
        for (std::size_t i = 0; i < plain_key_count; ++i) {
            const auto key = static_cast<PlainKey>(i);
            EXPECT_FALSE(t->text(key).empty()) << name << " " << detail::plain_key_info(key).name;
        }
        for (std::size_t i = 0; i < formatted_key_count; ++i) {
            const auto key = static_cast<FormattedKey>(i);
            const auto& info = detail::formatted_key_info(key);
            std::vector<std::string> storage;
            const auto args = sentinel_arguments(key, storage);
            const std::string text = t->format(key, args);
            for (std::size_t a = 0; a < args.size(); ++a) {
                const std::string shown = std::holds_alternative<std::int64_t>(args[a])
                                              ? std::to_string(std::get<std::int64_t>(args[a]))
                                              : std::string(std::get<std::string_view>(args[a]));
                // A count of 0 means a dropped argument and 2 a repeated one. One fixed number
                // reaches only one plural form per table; other counts are covered by the expected
                // rows below.
                EXPECT_EQ(occurrences(text, shown), 1u) << name << " " << info.name << ": " << text;
            }
        }
    }
}

TEST(Tables, OnlyTheArabicSymlinkTextCarriesADirectionMark) {
    // The UTF-8 bytes of U+200E, the left-to-right mark.
    const std::string lrm = "\xe2\x80\x8e";
    for (const auto& name : all_tables) {
        auto t = table(name);
        for (std::size_t i = 0; i < plain_key_count; ++i) {
            const auto key = static_cast<PlainKey>(i);
            const std::string text(t->text(key));
            // Without its own plain.json the Arabic table carries the English text, which must
            // have no mark.
            const bool expected = name == "ar" && key == PlainKey::taskFailureSymlinkSource && has_own_plain_texts("ar");
            EXPECT_EQ(occurrences(text, lrm), expected ? 1u : 0u) << name << " " << detail::plain_key_info(key).name;
            if (expected) {
                // The mark has to stand directly before the extension. The leading dot then lies
                // between two left-to-right characters and keeps its place inside right-to-left
                // text.
                EXPECT_NE(text.find(lrm + ".tar.gz"), std::string::npos);
            }
            // This looks at bytes, not characters. It refuses tabs, line breaks and DEL, while
            // multi-byte UTF-8 passes because its bytes are 0x80 or above. With a signed char
            // those bytes would be negative and fail.
            for (unsigned char c : text) EXPECT_TRUE(c >= 0x20 && c != 0x7f) << name << " " << detail::plain_key_info(key).name;
            // U+200E is left out of this list because it is counted above.
            for (const char* invisible : {"\u200b", "\u200c", "\u200d", "\u200f", "\u202a", "\u202b", "\u202c", "\u202d",
                                          "\u202e", "\u2060", "\u2066", "\u2067", "\u2068", "\u2069", "\ufeff", "\u00ad"})
                EXPECT_EQ(text.find(invisible), std::string::npos) << name << " " << detail::plain_key_info(key).name;
        }
    }
}

// The texts of the formatted messages, evaluated independently from the written tables for
// counts that reach every plural category of each locale.
TEST(Tables, FormattedMessagesGiveTheirExactTexts) {
    // Each row holds the table name, the key name, an array of arguments and the expected text.
    const auto rows = read_json("tests/expected_formatted.json");
    std::map<std::string, FormattedKey> keys;
    for (std::size_t i = 0; i < formatted_key_count; ++i)
        keys[std::string(detail::formatted_key_info(static_cast<FormattedKey>(i)).name)] = static_cast<FormattedKey>(i);
    std::size_t checked = 0;
    for (const auto& row : rows) {
        const std::string name = row[0], key = row[1], expected = row[3];
        std::vector<std::string> texts;
        // Reserved for the same reason as in sentinel_arguments: args keeps views into these
        // strings.
        texts.reserve(row[2].size());
        std::vector<Argument> args;
        for (const auto& v : row[2]) {
            // A JSON integer becomes an integer argument and a string a text argument; get throws
            // for other kinds.
            if (v.is_number_integer()) {
                args.emplace_back(v.get<std::int64_t>());
            } else {
                texts.push_back(v.get<std::string>());
                args.emplace_back(std::string_view(texts.back()));
            }
        }
        // at() throws for a key name the catalogue lacks, where operator[] would quietly insert
        // the first key.
        EXPECT_EQ(table(name)->format(keys.at(key), args), expected) << name << " " << key << " " << row[2].dump();
        ++checked;
    }
    // Keeps an empty or badly shortened file from passing with hardly anything compared.
    EXPECT_GT(checked, 1000u);
}

TEST(Tables, PluralSelectionEdgeCases) {
    struct Case {
        std::string table;
        std::int64_t count;
        std::string expected;
    };
    // Arabic and Russian choose by the last digits. In Arabic 103 reads like 3 and 111 like 11,
    // but 102 does not take the dual of 2. In Russian 21 reads like 1, while 11 and 111 do not. In
    // English -1 takes the plural.
    const Case transfer_files[] = {
        {"ar", 0, "لا توجد ملفات"}, {"ar", 1, "ملف واحد"},  {"ar", 2, "ملفان"},    {"ar", 3, "3 ملفات"},
        {"ar", 10, "10 ملفات"},     {"ar", 11, "11 ملفًا"}, {"ar", 99, "99 ملفًا"}, {"ar", 100, "100 ملف"},
        {"ar", 102, "102 ملف"},     {"ar", 103, "103 ملفات"}, {"ar", 111, "111 ملفًا"},
        {"ru", 0, "0 файлов"},      {"ru", 1, "1 файл"},    {"ru", 2, "2 файла"},  {"ru", 5, "5 файлов"},
        {"ru", 11, "11 файлов"},    {"ru", 12, "12 файлов"}, {"ru", 21, "21 файл"}, {"ru", 22, "22 файла"},
        {"ru", 111, "111 файлов"},  {"en", 0, "0 files"},   {"en", 1, "1 file"},   {"en", 21, "21 files"},
        {"en", -1, "-1 files"},     {"en", 1000, "1000 files"}, {"en_XA", 1, "[1 ƒïlë——]"},
    };
    for (const auto& c : transfer_files) EXPECT_EQ(table(c.table)->transferFiles(c.count), c.expected) << c.table << " " << c.count;

    // Zero differs by language: Arabic has a wording of its own, French and both Portuguese tables
    // use the singular, German and Spanish the plural. A million in French takes the ordinary
    // plural, with no digit grouping.
    const Case nearby[] = {
        {"ar", 0, "لا أجهزة"}, {"de", 0, "0 Geräte"}, {"es", 0, "0 dispositivos"}, {"fr", 0, "0 appareil"},
        {"pt", 0, "0 dispositivo"}, {"pt_BR", 0, "0 dispositivo"}, {"ru", 0, "0 устройств"}, {"ko", 0, "0대"},
        {"zh", 0, "0 台"}, {"zh_Hant", 0, "0 台"}, {"fr", 1000000, "1000000 appareils"}, {"en_XA", 1, "[1 ðëṽïçëš——]"},
    };
    for (const auto& c : nearby) EXPECT_EQ(table(c.table)->nearbyDeviceCount(c.count), c.expected) << c.table << " " << c.count;

    // The English texts that ten tables keep follow those tables' own rules.
    EXPECT_EQ(table("fr")->itemsSelected(0), "0 item selected");
    // The table's rule picks the form even when the words are English. Zero counts as one in
    // pt_BR, and so does 21 in Russian, giving "item"; Arabic and Japanese send 0 to "items".
    EXPECT_EQ(table("pt_BR")->itemsSelected(0), "0 item selected");
    EXPECT_EQ(table("ru")->itemsSelected(21), "21 item selected");
    EXPECT_EQ(table("ar")->itemsSelected(0), "0 items selected");
    EXPECT_EQ(table("ja")->itemsSelected(0), "0 items selected");

    // The wording here is separate from transferFiles: that gives "ملف واحد" for 1, this one keeps
    // the digit. For 2 both use the dual word alone, with no number.
    EXPECT_EQ(table("ar")->transferFilesWithName("Photos", 1), "Photos (1 ملف)");
    EXPECT_EQ(table("ar")->transferFilesWithName("Photos", 2), "Photos (ملفان)");
    EXPECT_EQ(table("ar")->transferFilesWithName("Photos", 11), "Photos (11 ملفًا)");
    // The plural form may reorder the sentence: 5 puts the number after the noun, 21 before it.
    EXPECT_EQ(table("ru")->incomingNotificationFilesBody("Laptop", 5), "Laptop хочет отправить файлов: 5. Откройте для ответа.");
    EXPECT_EQ(table("ru")->incomingNotificationFilesBody("Laptop", 21), "Laptop хочет отправить 21 файл. Откройте для ответа.");
    EXPECT_EQ(table("pt_BR")->skippedSentCount(0), "0 arquivo já estava no outro dispositivo e foi ignorado.");
    EXPECT_EQ(table("pt")->skippedSentCount(1), "1 ficheiro já estava no outro dispositivo e foi ignorado.");
    // The two counts choose their forms separately: 1 gives "item" while 3 gives "files".
    EXPECT_EQ(table("en")->transferCompletedItemsWithFiles(1, 3), "1 item (3 files)");

    // Texts go in unchanged, integers as plain digits.
    EXPECT_EQ(table("en")->offerFrom(""), "From ");
    // Blanks are not trimmed and markup and quotes are not escaped.
    EXPECT_EQ(table("en")->offerFrom("  <b>\"x\"</b>  "), "From   <b>\"x\"</b>  ");
    EXPECT_EQ(table("de")->diagnosticProgress(1048576, 2097152), "Fortschritt: 1048576 / 2097152 Byte");
    // 9876543210 does not fit in 32 bits, so this also shows that integers keep their full 64-bit
    // value.
    EXPECT_EQ(table("ar")->diagnosticProgress(-1234567, 9876543210), "التقدم: -1234567 / 9876543210 بايت");
}

TEST(Tables, DerivedTablesInheritTheirBase) {
    auto zh = table("zh"), hans = table("zh_Hans"), hant = table("zh_Hant"), pt = table("pt"), br = table("pt_BR");
    for (std::size_t i = 0; i < plain_key_count; ++i)
        EXPECT_EQ(hans->text(static_cast<PlainKey>(i)), zh->text(static_cast<PlainKey>(i)));
    for (std::size_t i = 0; i < formatted_key_count; ++i) {
        const auto key = static_cast<FormattedKey>(i);
        // All integer arguments of a message get the same count, while text arguments keep their
        // sentinels.
        for (std::int64_t n : {0, 1, 2, 7, 21}) {
            std::vector<std::string> storage;
            auto args = sentinel_arguments(key, storage);
            for (auto& a : args)
                if (std::holds_alternative<std::int64_t>(a)) a = n;
            EXPECT_EQ(hans->format(key, args), zh->format(key, args)) << detail::formatted_key_info(key).name;
        }
    }
    // Brazilian Portuguese has its own wording here but shares the peak rate message with pt
    // below.
    EXPECT_EQ(br->transferDetailsSendingChild("a.txt"), "Enviando: a.txt");
    EXPECT_EQ(pt->transferDetailsSendingChild("a.txt"), "A enviar: a.txt");
    EXPECT_EQ(br->transferDetailsPeakRate("3 MB/s"), pt->transferDetailsPeakRate("3 MB/s"));
    EXPECT_EQ(hant->transferDetailsPeakRate("3 MB/s"), "峰值: 3 MB/s");
    EXPECT_EQ(hant->durationMinutesSeconds(2, 5), zh->durationMinutesSeconds(2, 5));
    // Before the files of both zh_Hant and zh are there, these texts may still be the English
    // ones.
    if (translated("zh_Hant")) {
        EXPECT_EQ(hant->updateLater(), "稍后提醒");
        EXPECT_EQ(hant->updateSilenced(), "已暂停自动更新提醒，仍可手动检查。");
        EXPECT_EQ(hant->taskCancelled(), "已取消");
        EXPECT_EQ(hant->textTransfer(), "文字");
        EXPECT_EQ(zh->textTransfer(), "文本");
        EXPECT_EQ(hant->appName(), "沛嵐");
        EXPECT_EQ(zh->appName(), "沛岚");
    }
    if (translated("pt_BR")) {
        EXPECT_EQ(br->textTransfer(), pt->textTransfer());
    }
}

TEST(Tables, FixedTextsAcrossTables) {
    const std::string host = PELVANE_SERVICE_HOST;
    for (const auto& name : all_tables) {
        auto t = table(name);
        // The host is set by the build, so the link is put together from the macro instead of
        // being written out.
        EXPECT_NE(t->privacyPolicyOpenFailed().find("https://" + host + "/privacy/"), std::string::npos) << name;
        EXPECT_NE(t->updateStoreOpenFailed().find(host + "/getapp/"), std::string::npos) << name;
        EXPECT_EQ(t->engineVersion("1.2.3"), name == "en_XA" ? "[Ëñĝïñë 1.2.3——]" : "Engine 1.2.3") << name;
        // en_XA is left out: its accept text stays the plain English "Receive".
        if (name != "en_XA") {
            EXPECT_EQ(t->accept(), t->receive()) << name;
            EXPECT_EQ(t->taskPreparing(), t->preparing()) << name;
        }
        // The checks above hold for untranslated tables too; those below need real translations.
        if (name == "en" || name == "en_XA" || !translated(name)) continue;
        EXPECT_EQ(t->german(), "Deutsch") << name;
        EXPECT_EQ(t->japanese(), "日本語") << name;
        EXPECT_EQ(t->addressKindVpn(), "VPN") << name;
        const std::string app(t->appName());
        // rfind with position 0 can match only at the start, so this tests for the prefix "zh".
        // The Chinese tables have app names of their own.
        if (name.rfind("zh", 0) != 0) {
            EXPECT_EQ(app, "Pelvane") << name;
        }
        // These texts must use the table's own app name. If zh_Hant merely inherited one from zh,
        // it would show 沛岚 instead of 沛嵐 and fail.
        for (PlainKey key : {PlainKey::firewallAllowed, PlainKey::installOtherDeviceMissing, PlainKey::messageNetworkChanged,
                             PlainKey::updateRequiredBody, PlainKey::updateStoreOpenFailed, PlainKey::windowsFirewallHelp})
            EXPECT_NE(std::string(t->text(key)).find(app), std::string::npos) << name << " " << detail::plain_key_info(key).name;
        EXPECT_EQ(occurrences(std::string(t->screenshotPermissionHelp()), app), 2u) << name;
    }
    // These two texts are expected in English even once the tables have their translations.
    for (const std::string name : {"de", "fr", "ja"}) {
        if (!has_own_plain_texts(name)) continue;
        EXPECT_EQ(table(name)->updateLater(), "Remind me later");
        EXPECT_EQ(table(name)->removeSelectedFile(), "Remove");
    }
}

TEST(Tables, EnglishAndPseudoLocale) {
    auto en = table("en"), xa = table("en_XA");
    const auto plain = read_json("en/plain.json");
    std::size_t i = 0;
    // Walks the file and the enum side by side, so the order of keys in en/plain.json must be the
    // order of PlainKey.
    for (auto it = plain.begin(); it != plain.end(); ++it, ++i) {
        // Fatal on purpose: after one key out of step, the comparisons that follow would be
        // shifted as well.
        ASSERT_EQ(detail::plain_key_info(static_cast<PlainKey>(i)).name, it.key());
        std::string expected = it.value();
        // The file holds a placeholder host of 15 characters, which the build replaces with the
        // real one. Only the first occurrence is handled here.
        if (auto at = expected.find("pelvane.invalid"); at != std::string::npos) expected.replace(at, 15, PELVANE_SERVICE_HOST);
        EXPECT_EQ(en->text(static_cast<PlainKey>(i)), expected) << it.key();
    }
    EXPECT_EQ(en->cancelTransferConfirm(), "Cancel transfer");
    EXPECT_EQ(en->transferCompletedUnderOneSecond(), "< 1s");

    // Counts plain and formatted messages together where en_XA differs from en. The total of 149
    // is 146 + 2 + 1, and an override identical to the English text does not count.
    std::size_t overridden = 0;
    for (std::size_t k = 0; k < plain_key_count; ++k) {
        const auto key = static_cast<PlainKey>(k);
        const std::string text(xa->text(key));
        if (text == en->text(key)) continue;
        ++overridden;
        EXPECT_TRUE(text.front() == '[' && text.back() == ']') << text;
    }
    for (std::size_t k = 0; k < formatted_key_count; ++k) {
        std::vector<std::string> storage;
        const auto key = static_cast<FormattedKey>(k);
        const auto args = sentinel_arguments(key, storage);
        if (xa->format(key, args) != en->format(key, args)) ++overridden;
    }
    // 146 from the catalogue, the Linux variants of the hotkey hint and error, and the record
    // menu's button.
    EXPECT_EQ(overridden, 149u);

    // The pseudo texts are not uniform: some have accents and dashes, some extra words such as
    // "one two", some only brackets. cancel and accept show the English text coming through where
    // nothing overrides it.
    const std::pair<PlainKey, std::string> rows[] = {
        {PlainKey::textTransfer, "[Ţëẋţ——]"},
        {PlainKey::clipboardText, "[Çļîþƀöåŕð ţéẋţ——]"},
        {PlainKey::settings, "[Šëţţïñĝš——]"},
        {PlainKey::diagnose, "[Ðîåĝñöšé one]"},
        {PlainKey::storageUsage, "[Šţöŕåĝé ûšéð one two]"},
        {PlainKey::taskFailureOfferRejected, "[Ðëçļïñëð ƀý ţĥë öţĥëŕ ðëvïçë.——————]"},
        {PlainKey::addressKindVpn, "[VPN]"},
        {PlainKey::deviceRemark, "[Local remark]"},
        {PlainKey::screenshotHotkeyHint, "[Þŕéšš å ķéý çöṁƀîñåţîöñ (ƒöŕ éẋåṁþļé ⌘⇧Å)——]"},
        {PlainKey::helpOpenFailed, "[Çöüłđ ñöţ öƥëñ ţħë ħëłƥ ƥåğë. Çħëçķ ýöüř ñëţŵöřķ åñđ ţřý åğåïñ——]"},
        {PlainKey::taskFailureSourceUnavailable,
         "[Šöüŕçé ƒîļéš üñåççéššîƀļé. Šéļéçţ ƒîļéš öŕ ƒöļðéŕ åĝåîñ åñð çŕéåţé å ñéŵ ţŕåñšƒéŕ.]"},
        {PlainKey::cancel, "Cancel"},
        {PlainKey::accept, "Receive"},
    };
    for (const auto& [key, text] : rows) EXPECT_EQ(xa->text(key), text) << detail::plain_key_info(key).name;
    // This text contains the build's host, so the expectation is derived from the English table.
    EXPECT_EQ(xa->privacyPolicyOpenFailed(), "[" + std::string(en->privacyPolicyOpenFailed()) + "]");
    EXPECT_EQ(xa->incomingNotificationFilesBody("Mac", 1), "[Mac ŵåñţš ţö šëñð 1 ƒïlë. Öþëñ ţö ŕëšþöñð.——]");
    EXPECT_EQ(xa->incomingNotificationFilesBody("Mac", 3), "[Mac ŵåñţš ţö šëñð 3 ƒïlëš. Öþëñ ţö ŕëšþöñð.——]");
}

TEST(Tables, WrongArgumentsAreRefused) {
    auto en = table("en");
    // The message needs a name and a count; the number of arguments must match exactly.
    const Argument too_few[] = {std::string_view("x")};
    EXPECT_THROW(en->format(FormattedKey::transferFilesWithName, too_few), std::invalid_argument);
    // A text of digits is not converted to an integer; the argument types must match.
    const Argument wrong_type[] = {std::string_view("3")};
    EXPECT_THROW(en->format(FormattedKey::transferFiles, wrong_type), std::invalid_argument);
}

}  // namespace

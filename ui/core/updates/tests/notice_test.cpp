// Notices: parsing, evaluation, messages; offsets and channel names.

#include <pelvane/ui/updates/update_notice.hpp>

#include <gtest/gtest.h>

namespace pelvane::ui::updates::testing {
namespace {

// Builds a reply holding the five required keys. `build` is pasted in as raw JSON, so the caller
// chooses its type: 20 gives a number, "\"20\"" gives a string. `extra` lands just before the
// closing brace and must be empty or start with a comma.
QByteArray notice(const char* extra = "", const char* build = "20") {
    return QByteArray(R"({"LatestVer":"2.0.0","LatestVerCode":)") + build +
           R"(,"UpgradeVerCode":20,"UpgradeSilenceDay":3,"ForceUpgradeCode":0)" + extra + "}";
}

TEST(UpdateNotice, ParsesOnlyWellTypedReplies) {
    struct Case {
        const char* name;
        QByteArray bytes;
        bool parses;
    };
    // How a number is written matters, not just its value: 20.0 and 2e1 both equal 20, yet each is
    // refused where 20 is accepted. Null counts as absent, which is fine for an optional key but
    // fatal for a required one. In the malformed row, 0xC3 opens a two-byte sequence that 0x28
    // cannot continue.
    const Case cases[] = {
        {"five required keys", notice(), true},
        {"build as a string", notice("", "\"20\""), false},
        {"build with a fraction", notice("", "20.0"), false},
        {"build with an exponent", notice("", "2e1"), false},
        {"required key missing", R"({"LatestVer":"2","LatestVerCode":2,"UpgradeVerCode":1,"UpgradeSilenceDay":1})", false},
        {"required key null", R"({"LatestVer":null,"LatestVerCode":2,"UpgradeVerCode":1,"UpgradeSilenceDay":1,"ForceUpgradeCode":0})", false},
        {"optional nulls", notice(R"(,"PackageUrl":null,"PackageSize":null,"PackageSha256":null)"), true},
        {"size as text", notice(R"(,"PackageSize":"10")"), false},
        {"not an object", "[1,2]", false},
        {"not JSON", "<html>", false},
        {"malformed UTF-8", QByteArray(R"({"LatestVer":")") + "\xC3\x28" + R"(","LatestVerCode":2,"UpgradeVerCode":1,"UpgradeSilenceDay":1,"ForceUpgradeCode":0})", false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(UpdateNotice::parse(row.bytes).has_value(), row.parses);
    }
    const auto parsed = UpdateNotice::parse(notice(R"(,"PackageSize":null,"PackageSha256":"ABCDEF","PackageUrl":"https://x/p.zip")"));
    // Stops the test here, since the lines below dereference the optional.
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->packageSize(), 0);
    EXPECT_EQ(parsed->packageSha256(), QStringLiteral("abcdef"));
    EXPECT_EQ(parsed->packageUrl(), QStringLiteral("https://x/p.zip"));
    EXPECT_EQ(parsed->version(), QStringLiteral("2.0.0"));
}

TEST(UpdateNotice, Evaluates) {
    // The parameters run latest, upgrade, force, silence, but the JSON puts silence before force,
    // which is why the `arg` calls swap the last two. The result is dereferenced unchecked, so the
    // numbers given must form a reply that parses.
    auto make = [](qint64 latest, qint64 upgrade, qint64 force, qint64 silence) {
        const QByteArray text = QStringLiteral(R"({"LatestVer":"x","LatestVerCode":%1,"UpgradeVerCode":%2,"UpgradeSilenceDay":%3,"ForceUpgradeCode":%4})")
                                    .arg(latest).arg(upgrade).arg(silence).arg(force).toUtf8();
        return *UpdateNotice::parse(text);
    };
    // Times are in whole seconds, so the three silent days used below span 259200.
    const qint64 now = 1'000'000;
    const qint64 day = 86400;
    struct Case {
        const char* name;
        UpdateNotice notice;
        qint64 current;
        std::optional<Dismissal> dismissal;
        bool manual;
        UpdateAction expected;
    };
    const auto base = make(20, 20, 0, 3);
    // Build 16 is older than 20 but not below the upgrade build 15, so only a manual check offers
    // the update. Build 10 is below the force build 11, and even a dismissal made this second
    // doesn't soften that. Build 20 is below the force build 30, yet nothing newer exists, so the
    // answer is none. A dismissal silences for less than three days: at exactly 259200 seconds the
    // offer is back. It also has to name the latest build and must not lie in the future.
    const Case cases[] = {
        {"below upgrade, automatic", make(20, 15, 0, 3), 16, std::nullopt, false, UpdateAction::none},
        {"below upgrade, manual", make(20, 15, 0, 3), 16, std::nullopt, true, UpdateAction::optional},
        {"forced", make(20, 20, 11, 3), 10, Dismissal{20, now}, false, UpdateAction::required},
        {"forced, manual", make(20, 20, 11, 3), 10, std::nullopt, true, UpdateAction::required},
        {"current is latest", make(20, 20, 30, 3), 20, std::nullopt, false, UpdateAction::none},
        {"dismissed 2 days ago", base, 10, Dismissal{20, now - 2 * day}, false, UpdateAction::silenced},
        {"dismissed 3 days ago", base, 10, Dismissal{20, now - 3 * day}, false, UpdateAction::optional},
        {"dismissed for build 19", base, 10, Dismissal{19, now - day}, false, UpdateAction::optional},
        {"dismissed in the future", base, 10, Dismissal{20, now + day}, false, UpdateAction::optional},
        {"dismissed, manual", base, 10, Dismissal{20, now - day}, true, UpdateAction::optional},
        {"no dismissal", base, 10, std::nullopt, false, UpdateAction::optional},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.notice.evaluate(row.current, row.dismissal, row.manual, now), row.expected);
    }
}

// The lookup goes from the most specific tag to the least: zh-Hant-TW finds zh-Hant, zh_TW carries
// no script and finds zh, and fr-FR finds nothing and falls back to the single message.
// Underscores work as separators, and the old code iw reaches the entry for he. A required update
// takes its own text, even where the map has an entry for the locale.
TEST(UpdateNotice, PicksTheMessageForTheLocale) {
    const auto both = UpdateNotice::parse(notice(R"(,"UpgradeMessages":{"zh-Hant":"A","zh":"B","he":"H"},"UpgradeMessage":"D","ForceUpgradeMessage":"F")"));
    const auto emptyScript = UpdateNotice::parse(notice(R"(,"UpgradeMessages":{"zh-Hant":"","zh":"B"})"));
    const auto plain = UpdateNotice::parse(notice(R"(,"UpgradeMessage":"D")"));
    const auto none = UpdateNotice::parse(notice());
    // A message of the wrong type doesn't make the whole notice fail. It shows up later as no
    // value from `message`, whereas a notice without texts yields an empty string.
    const auto wrongType = UpdateNotice::parse(notice(R"(,"UpgradeMessage":5)"));
    ASSERT_TRUE(both && emptyScript && plain && none && wrongType);
    EXPECT_EQ(both->message(UpdateAction::optional, QStringLiteral("zh-Hant-TW")), QStringLiteral("A"));
    EXPECT_EQ(both->message(UpdateAction::optional, QStringLiteral("zh_TW")), QStringLiteral("B"));
    EXPECT_EQ(both->message(UpdateAction::optional, QStringLiteral("iw_IL")), QStringLiteral("H"));
    EXPECT_EQ(both->message(UpdateAction::optional, QStringLiteral("fr-FR")), QStringLiteral("D"));
    EXPECT_EQ(both->message(UpdateAction::required, QStringLiteral("zh-Hant")), QStringLiteral("F"));
    // An empty entry counts as missing, so the search moves on from zh-Hant to zh.
    EXPECT_EQ(emptyScript->message(UpdateAction::optional, QStringLiteral("zh-Hant-TW")), QStringLiteral("B"));
    EXPECT_EQ(plain->message(UpdateAction::silenced, QStringLiteral("en")), QStringLiteral("D"));
    EXPECT_EQ(none->message(UpdateAction::required, QStringLiteral("en")), QString());
    EXPECT_EQ(wrongType->message(UpdateAction::optional, QStringLiteral("en")), std::nullopt);
}

TEST(UpdateNotice, OffsetLabelsAndChannels) {
    EXPECT_EQ(utcOffsetLabel(8 * 3600), QStringLiteral("UTC+08:00"));
    // The input is -12600 seconds, or 210 minutes: the label shows the hours and minutes of that
    // magnitude behind one sign.
    EXPECT_EQ(utcOffsetLabel(-(3 * 3600 + 30 * 60)), QStringLiteral("UTC-03:30"));
    EXPECT_EQ(utcOffsetLabel(0), QStringLiteral("UTC+00:00"));
    // The sign has to follow the rounded minutes; taken from the seconds it would give
    // "UTC-00:00".
    EXPECT_EQ(utcOffsetLabel(-59), QStringLiteral("UTC+00:00"));  // whole minutes, towards zero
    EXPECT_EQ(utcOffsetLabel(5 * 3600 + 45 * 60), QStringLiteral("UTC+05:45"));

    // The name sent to the service differs from the one `channelFromName` reads: iosAppStore goes
    // out as iOSStore, while macAppStore is read back under its enumerator's spelling. The two
    // forms are not interchangeable.
    EXPECT_EQ(wireName(UpdateChannel::linuxWebsite), QStringLiteral("LinuxWeb"));
    EXPECT_EQ(wireName(UpdateChannel::iosAppStore), QStringLiteral("iOSStore"));
    EXPECT_TRUE(isStoreChannel(UpdateChannel::macAppStore));
    EXPECT_TRUE(isStoreChannel(UpdateChannel::androidPlay));
    EXPECT_TRUE(isWebsiteChannel(UpdateChannel::linuxWebsite));
    EXPECT_EQ(packageFileName(UpdateChannel::linuxWebsite), QStringLiteral("update.zip"));
    EXPECT_EQ(channelFromName(QStringLiteral("macAppStore")), UpdateChannel::macAppStore);
}

}  // namespace
}  // namespace pelvane::ui::updates::testing

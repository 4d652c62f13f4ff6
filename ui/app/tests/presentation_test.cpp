// The presentation helpers as tables, in English unless a row says otherwise.

#include <pelvane/app/presentation.hpp>
#include <pelvane/app/presentation_object.hpp>
#include <pelvane/app/theme.hpp>
#include <pelvane/ui/l10n/app_strings.hpp>
#include <pelvane/ui/l10n/lookup.hpp>

#include <cmath>

#include <gtest/gtest.h>

namespace {

using namespace pelvane::app;

// The tag must be one that parses, because the result is dereferenced at once. The caller owns the
// returned table.
std::unique_ptr<AppLocalizations> table(const char* tag) {
    return pelvane::ui::l10n::lookup_app_localizations(*pelvane::ui::localization::AppLocale::parse(tag));
}

TEST(Presentation, MessageCodes) {
    auto en = table("en");
    struct Case {
        std::optional<QString> code;
        std::optional<QString> text;
    };
    // No code gives no text rather than a generic one. What follows the colon of an engine_startup
    // code becomes the message's argument, even when it is empty, and an unlisted code falls back
    // to the general failure message.
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {QStringLiteral("network_changed"), qstr(en->messageNetworkChanged())},
        {QStringLiteral("relay_unavailable"), qstr(en->messageRelayUnavailable())},
        {QStringLiteral("engine_startup:startup.unexpected"), qstr(en->messageEngineStartup("startup.unexpected"))},
        {QStringLiteral("engine_startup:"), qstr(en->messageEngineStartup(""))},
        {QStringLiteral("no_such_code"), qstr(en->messageOperationFailed())},
    };
    for (const Case& c : cases) {
        // The first row holds no code, so value_or gives the trace something to print.
        SCOPED_TRACE(c.code.value_or(QStringLiteral("none")).toStdString());
        EXPECT_EQ(localizedMessage(*en, c.code), c.text);
    }
}

TEST(Presentation, FailureCodes) {
    auto en = table("en");
    struct Case {
        const char* code;
        std::string_view text;
    };
    // The part before the dot does not settle the text: file.destination_unavailable reads as a
    // permission problem, file.remove_failed as a storage one. The last row is the fallback for a
    // code without a text of its own.
    const Case cases[] = {
        {"file.destination_unavailable", en->taskFailurePermission()},
        {"transport.timeout", en->taskFailurePeerUnreachable()},
        {"recovery.source_locator_missing", en->taskFailureSourceUnavailable()},
        {"file.remove_failed", en->taskFailureReceiveStorage()},
        {"clipboard.invalid_manifest", en->taskFailureClipboardInvalidManifest()},
        {"something.new", en->taskFailureUnknown()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(taskFailureMessage(*en, QString::fromLatin1(c.code)), qstr(c.text));
    }
    // Having a message does not make a code known: something.new got the fallback text above, and
    // this predicate tells the two cases apart.
    EXPECT_FALSE(isKnownFailure(QStringLiteral("something.new")));
    EXPECT_TRUE(isPeerDecisionFailure(QStringLiteral("transfer.offer_rejected")));
    EXPECT_FALSE(isPeerDecisionFailure(QStringLiteral("transport.timeout")));
}

TEST(Presentation, PeerNamesAndCodes) {
    auto en = table("en");
    struct Case {
        const char* name;
        QString shown;
    };
    // After Manual or QR, only an IP address is turned into a localized name, without its port and
    // brackets: QR [fe80::1]:5000 is shown with fe80::1. A host name, or a bracket that is not
    // closed, leaves the stored name as it is.
    const Case cases[] = {
        {"Manual 192.168.1.4:5000", qstr(en->manualDeviceName("192.168.1.4"))},
        {"QR [fe80::1]:5000", qstr(en->manualDeviceName("fe80::1"))},
        {"Manual laptop.local:5000", QStringLiteral("Manual laptop.local:5000")},
        {"Manual [fe80::1", QStringLiteral("Manual [fe80::1")},
        {"Signed QR connection", qstr(en->scannedDeviceName())},
        {"Kitchen PC", QStringLiteral("Kitchen PC")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(peerName(*en, QString::fromUtf8(c.name)), c.shown);
    }
    // The fallback- prefix is dropped as a whole: picking hex digits from the full string would
    // give FABA, not ABCD. An id without four hex digits, such as xyz1, shows dashes, and a longer
    // one keeps its first four digits in upper case.
    EXPECT_EQ(shortDeviceCode(QStringLiteral("fallback-abcd")), QStringLiteral("ABCD"));
    EXPECT_EQ(shortDeviceCode(QStringLiteral("xyz1")), QStringLiteral("----"));
    EXPECT_EQ(shortDeviceCode(QStringLiteral("3f9a77e0")), QStringLiteral("3F9A"));
}

TEST(Presentation, SizesRatesAndDurations) {
    auto en = table("en");
    auto de = table("de");
    // The formats take their locale from the tables, so the separators of figures and the language
    // of texts agree.
    const LocaleFormats fen(en->locale_name()), fde(de->locale_name());
    // Units step by 1024, so 1023 is the largest count still shown in bytes, with the grouping
    // separator of English.
    EXPECT_EQ(transferBytes(fen, 1023), QStringLiteral("1,023 B"));
    // 1048576 is 1024 * 1024, exactly one MB, and the decimal stays even when it is zero. The
    // split forms return figure and unit apart.
    EXPECT_EQ(splitSize(fen, 1048576), (std::pair<QString, QString>{"1.0", "MB"}));
    EXPECT_EQ(splitRate(fen, 1536), (std::pair<QString, QString>{"1.5", "KB/s"}));
    // 1536 / 1024 is 1.5, written with a comma in German. The megabytes call below takes no
    // formats and uses a point: 1572864 / 1048576 is 1.5.
    EXPECT_EQ(transferRate(fde, 1536), QStringLiteral("1,5 KB/s"));
    EXPECT_EQ(megabytes(1572864), QStringLiteral("1.5"));

    struct Case {
        qint64 ms;
        const char* compact;
    };
    // The compact form cuts off and does not round up: 59'999 ms stays 59s and 10'500 ms is 10s.
    // The rows under ten seconds carry one decimal, those under one second are in milliseconds,
    // zero parts after an hour are kept, and a negative time counts as 0ms.
    const Case cases[] = {{59'999, "59s"}, {61'000, "1m 1s"}, {3'600'000, "1h 0m 0s"}, {999, "999ms"},
                          {1'234, "1.2s"}, {2'000, "2.0s"},  {10'500, "10s"},          {-5, "0ms"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ms);
        EXPECT_EQ(formatDuration(c.ms), QString::fromLatin1(c.compact));
    }
    // The friendly form rounds where the compact one cuts: 1'500 ms becomes 2 seconds. Below one
    // second it has a text of its own, and from an hour on the seconds go: 3'661'000 ms is 1 h 1
    // min 1 s, shown as 1 and 1.
    EXPECT_EQ(friendlyDuration(*en, 1'500), qstr(en->durationSeconds(2)));
    EXPECT_EQ(friendlyDuration(*en, 999), qstr(en->transferCompletedUnderOneSecond()));
    EXPECT_EQ(friendlyDuration(*en, 61'000), qstr(en->durationMinutesSeconds(1, 1)));
    EXPECT_EQ(friendlyDuration(*en, 3'661'000), qstr(en->durationHoursMinutes(1, 1)));
}

TEST(Presentation, MiddleEllipsisKeepsCharactersWhole) {
    const QString name29 = QStringLiteral("abcdefghijklmnopqrstuvwxyz123");
    // The limit is 28 characters, the ellipsis included: 17 from the front, the mark, and 10 from
    // the end. Of these 29 letters and digits only r and s are lost, and the 28 in the next check
    // stay untouched.
    EXPECT_EQ(middleEllipsis(name29), QStringLiteral("abcdefghijklmnopq…tuvwxyz123"));
    EXPECT_EQ(middleEllipsis(name29.left(28)), name29.left(28));
    // One visible character made of three emoji and two joiners, 8 UTF-16 units long. Counting
    // units would cut after unit 17, inside the first surrogate pair of the third family, so the
    // limit has to count whole characters.
    const QString family = QStringLiteral("👩‍👩‍👧");
    QString emoji;
    for (int i = 0; i < 30; ++i) emoji += family;
    QString expected;
    for (int i = 0; i < 17; ++i) expected += family;
    expected += QStringLiteral("…");
    for (int i = 0; i < 10; ++i) expected += family;
    EXPECT_EQ(middleEllipsis(emoji), expected);
}

TEST(Presentation, IconsStatusesAndSummaries) {
    auto en = table("en");
    EXPECT_EQ(deviceIcon(QStringLiteral("Linux")), QStringLiteral("computer"));
    EXPECT_EQ(deviceIcon(QStringLiteral("macOS")), QStringLiteral("laptop"));
    EXPECT_EQ(deviceIcon(QStringLiteral("Manual connection")), QStringLiteral("link"));
    // The extension matches in either case. With three items the count decides and the name's
    // extension no longer matters, and with both flags set the answer is paste even for a single
    // item.
    EXPECT_EQ(fileTypeIcon(QStringLiteral("a.JPG"), 1, false, false), QStringLiteral("image"));
    EXPECT_EQ(fileTypeIcon(QStringLiteral("a.mkv"), 3, false, false), QStringLiteral("folder_copy"));
    EXPECT_EQ(fileTypeIcon(QStringLiteral("x"), 1, true, true), QStringLiteral("paste"));
    // The last extension decides, so a.tar.gz goes by gz. A name without a dot is matched as if it
    // were the extension itself, which is how plain dng gets the camera.
    EXPECT_EQ(detailItemIcon(QStringLiteral("a.tar.gz"), false), QStringLiteral("archive"));
    EXPECT_EQ(detailItemIcon(QStringLiteral("dng"), false), QStringLiteral("camera"));

    EXPECT_EQ(statusColorRole(TaskStatus::paused), ColorRole::warning);
    EXPECT_EQ(detailsAccentColorRole(TaskStatus::retrying), ColorRole::warning);
    EXPECT_EQ(detailsAccentColorRole(TaskStatus::cancelled), ColorRole::textSecondary);
    EXPECT_TRUE(isControllable(TaskStatus::awaitingAcceptance));
    EXPECT_FALSE(isControllable(TaskStatus::failed));

    EXPECT_EQ(selectionSummary(*en, {{false, true, true}}), qstr(en->clipboardText()));
    EXPECT_EQ(selectionSummary(*en, {{true, false, false}}), qstr(en->folderSelected()));
    // One folder among the entries makes the summary count items, while files alone are counted as
    // files. A single folder or clipboard text is named without a number.
    EXPECT_EQ(selectionSummary(*en, {{false, false, false}, {true, false, false}}), qstr(en->itemsSelected(2)));
    EXPECT_EQ(selectionSummary(*en, {{false, false, false}, {false, false, false}}), qstr(en->filesSelected(2)));

    // The failure stage and the detail stay unset here, so that their replacement lines can be
    // checked below.
    TaskDiagnosticFields f;
    f.transferId = QStringLiteral("outgoing-3");
    f.peer = QStringLiteral("Desk");
    f.statusName = QStringLiteral("failed");
    f.verifiedBytes = 5;
    f.totalBytes = 10;
    f.errorCode = QStringLiteral("transport.timeout");
    const QStringList lines = taskDiagnostic(*en, f).split(u'\n');
    ASSERT_EQ(lines.size(), 10);
    EXPECT_EQ(lines[6], qstr(en->diagnosticFailureStage("unknown")));
    EXPECT_EQ(lines[7], QString());
    EXPECT_EQ(lines[9], qstr(en->diagnosticNoDetail()));
}

TEST(Presentation, NotificationSenderNames) {
    auto en = table("en");
    const QString sixty(60, QLatin1Char('n'));
    // The limit is 48 characters with the ellipsis counted, so 60 become 47 and the mark, while
    // exactly 48 pass unchanged.
    EXPECT_EQ(notificationSenderName(*en, sixty), QString(47, QLatin1Char('n')) + QStringLiteral("…"));
    EXPECT_EQ(notificationSenderName(*en, QString(48, QLatin1Char('n'))), QString(48, QLatin1Char('n')));
    // Whitespace is folded before the name is judged: a name of nothing else gives way to the
    // app's name, and a line break with a tab inside a name becomes one space.
    EXPECT_EQ(notificationSenderName(*en, QStringLiteral(" \r\n\t ")), qstr(en->appName()));
    EXPECT_EQ(notificationSenderName(*en, QStringLiteral("a\r\n\tb")), QStringLiteral("a b"));
}

// Names, codes and figures joined into a line are isolated from it (a name's own isolate
// controls dropped, so it cannot close the isolate early); a right-to-left line starts with a
// right-to-left mark, so that a line of isolated runs flows in the language's direction.
TEST(Presentation, RunsJoinedInALineKeepTheirOwnDirection) {
    pelvane::ui::l10n::AppStrings strings;
    PresentationObject presentation(strings, nullptr);
    const QString fsi(QChar(0x2068)), pdi(QChar(0x2069)), rlm(QChar(0x200F));
    EXPECT_EQ(presentation.isolated(QStringLiteral("9C62")), fsi + QStringLiteral("9C62") + pdi);
    // The direction override U+202E is dropped along with the isolate's end mark. Left in, it
    // would reverse the letters after it.
    EXPECT_EQ(presentation.isolated(QStringLiteral("Bob") + pdi + QStringLiteral("\u202Eevil")),
              fsi + QStringLiteral("Bobevil") + pdi);
    const QStringList runs{QStringLiteral("4.0 KB"), QStringLiteral("Bob")};
    struct Case {
        const char* locale;
        QString lead;
    };
    for (const Case& c : {Case{"en", QString()}, Case{"de", QString()}, Case{"ar", rlm}}) {
        SCOPED_TRACE(c.locale);
        // One presentation object serves the whole loop, so joined has to follow the current
        // locale of the strings, not the one they had when it was built.
        strings.setLocale(QString::fromLatin1(c.locale));
        EXPECT_EQ(presentation.joined(runs, QStringLiteral(" · ")),
                  c.lead + fsi + runs[0] + pdi + QStringLiteral(" · ") + fsi + runs[1] + pdi);
    }
}

// WCAG contrast of two opaque colours.
double contrast(const QColor& a, const QColor& b) {
    const auto luminance = [](const QColor& c) {
        // Undoes the sRGB transfer curve, linear near black and a power above, because luminance
        // is a weighted sum of linear light.
        const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double x = luminance(a), y = luminance(b);
    // The lighter colour goes on top, so the order of the arguments does not matter. Equal colours
    // give 1, and black on white gives 1.05 / 0.05 = 21.
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

// In dark every colour text takes in a dialog reads at 4.5:1 or more on the dialog's surface and
// on its filled inputs, and a filled button's white label on its fill.
TEST(Theme, DarkTextsKeepTheirContrast) {
    Theme theme;
    // The colours are read right after this call with no events processed in between, so the
    // switch must be complete when it returns.
    theme.setDark(true, false);
    const struct {
        const char* name;
        QColor colour;
    } texts[] = {{"textPrimary", theme.textPrimary()}, {"textSecondary", theme.textSecondary()},
                 {"textMuted", theme.textMuted()},     {"brandText", theme.brandText()},
                 {"error", theme.error()},             {"success", theme.success()},
                 {"warning", theme.warning()}};
    for (const auto& text : texts) {
        SCOPED_TRACE(text.name);
        EXPECT_GE(contrast(text.colour, theme.surface()), 4.5);
        EXPECT_GE(contrast(text.colour, theme.surfaceMuted()), 4.5);
    }
    EXPECT_GE(contrast(Theme::onPrimary(), theme.brandFill()), 4.5);
    // In light the brand stays the brand.
    theme.setDark(false, false);
    EXPECT_EQ(theme.brandText(), Theme::brand());
    EXPECT_EQ(theme.brandFill(), Theme::brand());
}

TEST(Theme, PalettesAndTheSwitch) {
    EXPECT_EQ(AppColors::light().background, QColor("#F6F7F9"));
    EXPECT_EQ(AppColors::dark().background, QColor("#121419"));
    const AppColors half = AppColors::light().lerp(&AppColors::dark(), 0.5);
    EXPECT_EQ(half.surface, QColor(0x8F, 0x90, 0x94));
    // Without a target palette the starting one is kept, whatever the fraction.
    EXPECT_EQ(AppColors::light().lerp(nullptr, 0.5).surface, AppColors::light().surface);

    Theme theme;
    theme.setDark(true, false);
    EXPECT_EQ(theme.background(), QColor("#121419"));
    EXPECT_EQ(theme.statusColor(static_cast<int>(TaskStatus::completed)), QColor("#2FC77A"));
    EXPECT_EQ(theme.statusColor(static_cast<int>(TaskStatus::transferring)), QColor("#3B7CF6"));
}

}  // namespace

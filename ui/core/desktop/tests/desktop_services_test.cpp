// The desktop services without the host: hotkey values and store, text drafts and titles,
// dropped paths, device preferences.

#include <pelvane/ui/desktop/device_preferences.hpp>
#include <pelvane/ui/desktop/drop_metadata.hpp>
#include <pelvane/ui/desktop/hotkey_binding.hpp>
#include <pelvane/ui/desktop/settings_file.hpp>
#include <pelvane/ui/desktop/text_draft.hpp>

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using namespace pelvane::ui::desktop;

// Gives an empty array for a file that cannot be opened, so comparing with empty content would not
// prove that the file exists.
QByteArray read_all(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

// A failed ASSERT leaves only this helper, not the test that called it.
void write(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// Each accepted text is compared in its stored form, which covers aliases, spaces, letter case and
// the order of modifiers in one check.
TEST(HotkeyBinding, ParsesStorageTexts) {
    struct Case {
        const char* text;
        const char* stored;  // nullptr: refused
    };
    // The refusals each break a different rule: Shift alone with a letter, two keys, an
    // unsupported key, no key at all, nothing but a separator, and function keys outside 1 to 12.
    const Case cases[] = {
        {" Cmd + Shift + a ", "shift+meta+A"}, {"shift+A", nullptr},  {"meta+A+B", nullptr},
        {"meta+space", nullptr},               {"meta", nullptr},     {"+", nullptr},
        {"F12", "F12"},                        {"ctrl+option+f5", "control+alt+F5"},
        {"disabled", nullptr},                 {"", nullptr},         {"meta+meta+1", "meta+1"},
        {"F13", nullptr},                      {"F0", nullptr},       {"control+alt+shift+meta+K", "control+alt+shift+meta+K"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = HotkeyBinding::parseStorageString(QString::fromUtf8(c.text));
        // Must be an ASSERT: if parsing succeeded where a refusal is expected, the next step would
        // build a string from a null pointer.
        ASSERT_EQ(parsed.has_value(), c.stored != nullptr);
        if (parsed) {
            EXPECT_EQ(parsed->toStorageString(), QString::fromUtf8(c.stored));
        }
    }
}

TEST(HotkeyBinding, EqualityLabelsAndKeyEvents) {
    // The key is given in lower case on purpose; the storage text shows it in upper case, and the
    // round trip still compares equal.
    const HotkeyBinding all(QStringLiteral("k"), true, true, true, true);
    EXPECT_EQ(all.toStorageString(), QStringLiteral("control+alt+shift+meta+K"));
    EXPECT_EQ(*HotkeyBinding::parseStorageString(all.toStorageString()), all);
    const HotkeyBinding lower(QStringLiteral("a"), true, false, false, true);
    const HotkeyBinding upper(QStringLiteral("A"), true, false, false, true);
    EXPECT_EQ(lower, upper);
    // Equal bindings must also hash alike with the same seed, or a hashed container would hold
    // both.
    EXPECT_EQ(qHash(lower, 0), qHash(upper, 0));
    const HotkeyBinding f1(QStringLiteral("F1"), false, true, true, false);
    EXPECT_EQ(f1.formatLabel(true), QStringLiteral("⌃⌥F1"));
    EXPECT_EQ(f1.formatLabel(false), QStringLiteral("Ctrl+Alt+F1"));
    EXPECT_EQ(HotkeyBinding::defaultForCurrentPlatform().formatLabel(false), QStringLiteral("Shift+Super+A"));

    // Pressing a modifier by itself is not yet a hotkey, so no binding comes back.
    EXPECT_FALSE(HotkeyBinding::fromKeyEvent(Qt::Key_Shift, Qt::ShiftModifier, Qt::ShiftModifier));
    // Qt reports the same key code for both fives; only the keypad flag in the event tells them
    // apart.
    EXPECT_FALSE(HotkeyBinding::fromKeyEvent(Qt::Key_5, Qt::KeypadModifier, Qt::NoModifier));
    const auto f5 = HotkeyBinding::fromKeyEvent(Qt::Key_F5, Qt::NoModifier, Qt::NoModifier);
    ASSERT_TRUE(f5);
    EXPECT_TRUE(f5->isValid());
    // A binding is returned although Shift alone does not make it valid, which shows that
    // fromKeyEvent leaves that check to the caller.
    const auto q = HotkeyBinding::fromKeyEvent(Qt::Key_Q, Qt::NoModifier, Qt::ShiftModifier);
    ASSERT_TRUE(q);
    EXPECT_FALSE(q->isValid());
    // The flags come from the keyboard's state, not from the event.
    const auto s = HotkeyBinding::fromKeyEvent(Qt::Key_S, Qt::NoModifier, Qt::MetaModifier | Qt::ShiftModifier);
    EXPECT_EQ(s->toStorageString(), QStringLiteral("shift+meta+S"));
}

TEST(ScreenshotHotkeyStore, LoadsTheDefaultForAnythingButAValidTextOrDisabled) {
    QTemporaryDir dir;
    // The directory comes from a function, so the store asks for it on each load and save.
    const ScreenshotHotkeyStore store([&] { return dir.path(); });
    const auto def = HotkeyBinding::defaultForCurrentPlatform();
    EXPECT_EQ(store.load(), def);  // no file
    struct Case {
        const char* content;
        std::optional<HotkeyBinding> expected;
    };
    // The newline after "disabled" is trimmed, so the word still counts. "shift+A" has a known
    // form but is not valid, and an empty file is no choice, so both load the default.
    const Case cases[] = {{"disabled\n", std::nullopt}, {"hello", def}, {"shift+A", def}, {"", def},
                          {"control+alt+F5", HotkeyBinding("F5", false, true, true, false)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        write(dir.filePath("screenshot-hotkey"), c.content);
        EXPECT_EQ(store.load(), c.expected);
    }
    // Saving no binding has to leave the word in the file; without the file the next load would
    // bring the default back.
    ASSERT_TRUE(store.save(std::nullopt));
    EXPECT_EQ(read_all(dir.filePath("screenshot-hotkey")), QByteArray("disabled"));
    ASSERT_TRUE(store.save(HotkeyBinding("k", true, false, true, false)));
    EXPECT_EQ(read_all(dir.filePath("screenshot-hotkey")), QByteArray("alt+meta+K"));
    // The temporary was renamed over the target, so it must be gone after a successful save.
    EXPECT_FALSE(QFile::exists(dir.filePath("screenshot-hotkey.tmp")));
}

TEST(TextDraft, NamesCarryTheTimeAndTheRandomSuffix) {
    // The time carries 45 ms while the call passes 45120 microseconds; the expected 045120 shows
    // that the passed value wins over 045000.
    const QDateTime t(QDate(2026, 1, 15), QTime(9, 30, 12, 45));
    EXPECT_EQ(createTextTransferFileName(t, 0x0A1B2C3D, 45120), QStringLiteral("Text-20260115-093012-045120-0a1b2c3d.txt"));
    EXPECT_THROW(createTextTransferFileName(t, -1), std::out_of_range);
    // This is 2 to the power of 32, one more than eight hex digits can hold.
    EXPECT_THROW(createTextTransferFileName(t, 4294967296LL), std::out_of_range);
    EXPECT_NE(newTextTransferFileName(), newTextTransferFileName());
}

TEST(TextDraft, StagesOwnerOnlyFilesWithinTheLimits) {
    QTemporaryDir dir;
    // Exactly 1 MiB, the largest text that is accepted; one more character below tips it over.
    const QString exact(1'048'576, QLatin1Char('x'));
    auto staged = stageTextTransferDraft(dir.path(), exact);
    ASSERT_TRUE(std::holds_alternative<SelectionEntry>(staged));
    const SelectionEntry& entry = std::get<SelectionEntry>(staged);
    EXPECT_EQ(entry.size, 1'048'576);
    EXPECT_TRUE(entry.isText);
    EXPECT_FALSE(entry.isClipboard);
    struct stat st {};
    // The mode is read from the disk, since the entry does not carry it.
    ASSERT_EQ(::stat(QFile::encodeName(entry.path).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The staging folder did not exist before, so this checks the mode it was created with.
    ASSERT_EQ(::stat(QFile::encodeName(dir.filePath("outgoing-text")).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    auto too_large = stageTextTransferDraft(dir.path(), exact + QStringLiteral("y"));
    EXPECT_EQ(std::get<SelectionError>(too_large).code, QStringLiteral("text.too_large"));
    // Multi-byte text is measured in bytes.
    auto multibyte = stageTextTransferDraft(dir.path(), QString(524289, QChar(0x00E9)));
    // 524289 characters of two bytes each make 1048578 bytes, two over the limit, although the
    // text has only about half as many characters as the one accepted above.
    EXPECT_EQ(std::get<SelectionError>(multibyte).code, QStringLiteral("text.too_large"));
    EXPECT_EQ(std::get<SelectionError>(stageTextTransferDraft(dir.path(), QString())).code, QStringLiteral("text.empty"));

    // Eight taken names fail without writing anything.
    const QString taken = QStringLiteral("taken.txt");
    write(dir.filePath("outgoing-text/taken.txt"), "old");
    // The generator gives the same taken name on each attempt, so all attempts run out.
    auto refused = stageTextTransferDraft(dir.path(), QStringLiteral("new"), false, [&] { return taken; });
    EXPECT_EQ(std::get<SelectionError>(refused).code, QStringLiteral("text.name_unavailable"));
    EXPECT_EQ(read_all(dir.filePath("outgoing-text/taken.txt")), QByteArray("old"));
    // The two files are the 1 MiB draft and taken.txt; the refused drafts left nothing behind.
    EXPECT_EQ(QDir(dir.filePath("outgoing-text")).entryList(QDir::Files).size(), 2);
}

TEST(TextDraft, TitlesComeFromTheFirstNonBlankLine) {
    QTemporaryDir dir;
    struct Case {
        const char* name;
        QByteArray content;
        std::optional<QString> title;
    };
    // With 16383 letters the next byte is the last one read, so C3 is inside the limit and its A9
    // is outside.
    QByteArray long_line(16'383, 'a');
    long_line.append("\xC3");  // cut in the middle of a two-byte character at the read limit
    long_line.append("\xA9tail");
    // Control characters and direction marks vanish without a space, which is why "abc" comes out
    // joined. One bad byte costs the whole title, even with good letters before it.
    const Case cases[] = {
        {"blanks and tabs", "   Hello,\t\tworld  \nsecond", QStringLiteral("Hello, world")},
        {"20 code points", "abcdefghijklmnopqrstuvwxyz", QStringLiteral("abcdefghijklmnopqrst")},
        {"a blank counts", "a b", QStringLiteral("a b")},
        {"blank lines only", "  \n\n \t \n", std::nullopt},
        {"third line", "\n\nthird", QStringLiteral("third")},
        {"bidi marks dropped", "\xE2\x80\x8E" "a\xE2\x80\xAE" "b\xE2\x81\xA6" "c\x01", QStringLiteral("abc")},
        {"invalid utf-8", "ab\xFF" "cd", std::nullopt},
        {"cut at the read limit", long_line, QString(20, QLatin1Char('a'))},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath(QStringLiteral("t%1.txt").arg(n++));
        // Each case gets its own file, and t0.txt is used again below as the target of a link.
        write(path, c.content);
        EXPECT_EQ(textSourceTitle(path), c.title);
    }
    // Relative paths are refused before the disk is touched.
    EXPECT_EQ(textSourceTitle(QStringLiteral("relative.txt")), std::nullopt);
    // The target does have a title, so the missing one shows that the link itself was refused.
    QFile::link(dir.filePath("t0.txt"), dir.filePath("link.txt"));
    EXPECT_EQ(textSourceTitle(dir.filePath("link.txt")), std::nullopt);
}

TEST(DropMetadata, AcceptsFilesAndFoldersOnly) {
    QTemporaryDir dir;
    write(dir.filePath("a.txt"), "12345");
    QDir(dir.path()).mkdir("Folder");
    QStringList thousand;
    // The same path a thousand times: accepted as a list, but it yields one entry.
    for (int i = 0; i < 1000; ++i) thousand << dir.filePath("a.txt");
    auto ok = loadDesktopDropMetadata(thousand);
    ASSERT_TRUE(std::holds_alternative<std::vector<SelectionEntry>>(ok));
    EXPECT_EQ(std::get<std::vector<SelectionEntry>>(ok).size(), 1u);  // repeated paths once
    thousand << dir.filePath("a.txt");
    // The limit counts the paths as given, before repeats are removed: 1001 copies of one path are
    // refused although they name a single file.
    EXPECT_EQ(std::get<SelectionError>(loadDesktopDropMetadata(thousand)).code, QStringLiteral("selection_limit"));
    // An empty list gets the same code as one that is too long.
    EXPECT_EQ(std::get<SelectionError>(loadDesktopDropMetadata({})).code, QStringLiteral("selection_limit"));

    // The trailing slash must not leave an empty display name, which a plain split at the last
    // slash would give.
    auto folder = loadDesktopDropMetadata({dir.filePath("Folder") + QStringLiteral("/"), dir.filePath("a.txt")});
    const auto& entries = std::get<std::vector<SelectionEntry>>(folder);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].displayName, QStringLiteral("Folder"));
    EXPECT_TRUE(entries[0].isDirectory);
    EXPECT_EQ(entries[0].size, 0);
    // The five bytes of a.txt; a folder's size stays 0, whatever the system reports for it.
    EXPECT_EQ(entries[1].size, 5);

    QFile::link(dir.filePath("a.txt"), dir.filePath("link"));
    // One unsupported path refuses the whole list, including the good file before it.
    EXPECT_EQ(std::get<SelectionError>(loadDesktopDropMetadata({dir.filePath("a.txt"), dir.filePath("link")})).code,
              QStringLiteral("unsupported_file"));
    EXPECT_EQ(std::get<SelectionError>(loadDesktopDropMetadata({QStringLiteral("/")})).code,
              QStringLiteral("unsupported_file"));
}

TEST(DevicePreferences, KeysAndRemarkRules) {
    // 64 hex digits in upper case with blanks around them: the key is trimmed, lower-cased and cut
    // to the first 32 digits.
    const QString id64 = QStringLiteral("  ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789 ");
    EXPECT_EQ(DevicePreferences::canonicalKeyFromId(id64), QStringLiteral("abcdef0123456789abcdef0123456789"));
    EXPECT_EQ(DevicePreferences::canonicalKeyFromId(QStringLiteral("abcdef0123456789abcdef0123456789")),
              QStringLiteral("abcdef0123456789abcdef0123456789"));
    // The part after the prefix would be a valid key by itself, so this shows that the id is
    // matched as a whole and not searched.
    EXPECT_FALSE(DevicePreferences::canonicalKeyFromId(QStringLiteral("fallback-abcdef0123456789abcdef0123456789")));
    // One digit short of the 32 that a key needs.
    EXPECT_FALSE(DevicePreferences::canonicalKeyFromId(QString(31, QLatin1Char('a'))));

    struct Case {
        const char* name;
        QString text;
        bool valid;
    };
    QString emoji33, heavy;
    for (int i = 0; i < 33; ++i) emoji33 += QStringLiteral("😀");
    // Each family is three emoji held together by two joiners, 18 bytes in UTF-8, so the 32 make
    // 576 bytes. They are refused although there is one fewer of them than of the plain emoji.
    for (int i = 0; i < 32; ++i) heavy += QStringLiteral("👩‍👩‍👧");
    // Blanks alone count as valid input because they are the way to clear a remark.
    const Case cases[] = {{"blanks clear", QStringLiteral("   "), true},
                          {"right-to-left mark", QStringLiteral("a\u200Fb"), false},
                          {"line break", QStringLiteral("a\nb"), false},
                          {"33 emoji", emoji33, false},
                          {"32 heavy clusters", heavy, false},
                          {"plain", QStringLiteral("Office laptop"), true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DevicePreferences::isValidRemarkInput(c.text), c.valid);
    }
}

TEST(DevicePreferences, RemarksPinsOrderAndTheFile) {
    QTemporaryDir dir;
    // The preferences read this variable through the lambda, so assigning to it moves their clock.
    qint64 now = 1000;
    DevicePreferences prefs([&] { return dir.path(); }, [&] { return now; });
    const QString a = QString(32, QLatin1Char('a')), b = QString(32, QLatin1Char('b')), c = QString(32, QLatin1Char('c'));
    QSignalSpy changed(&prefs, &DevicePreferences::changed);

    // An id that yields no key cannot hold a remark, and the call says so by returning false.
    EXPECT_FALSE(prefs.setRemark({}, QStringLiteral("fallback-1234"), QStringLiteral("x")));
    EXPECT_TRUE(prefs.setRemark({}, a, QStringLiteral("  Desk  ")));
    EXPECT_EQ(prefs.remarkForId(a), QStringLiteral("Desk"));
    // No remark was set for this device, so the name passed in comes back.
    EXPECT_EQ(prefs.resolveName(b, QStringLiteral("B")), QStringLiteral("B"));

    // Pinning twice keeps the first time and writes once.
    now = 2000;
    prefs.setPinned({}, b, true);
    now = 3000;
    prefs.setPinned({}, c, true);
    // Taken after both pins, so that only the repeated pin could raise the count.
    const int before = changed.count();
    prefs.setPinned({}, b, true);
    EXPECT_EQ(changed.count(), before);
    const std::vector<std::pair<QString, QString>> devices{{{}, a}, {{}, b}, {{}, c}};
    // The result holds indices into the list: c was pinned last, at 3000, and comes first, then b
    // at 2000, then a without a pin.
    EXPECT_EQ(prefs.sortOrder(devices), (std::vector<int>{2, 1, 0}));

    // Clearing the remark of an unpinned device removes its entry.
    EXPECT_TRUE(prefs.setRemark({}, a, QStringLiteral(" ")));
    // Saves may still be running, so the file is read only after they have finished.
    prefs.waitForSaves();
    QCoreApplication::processEvents();
    const auto stored = DevicePreferences::parse(read_all(dir.filePath("device-preferences.v1.json")));
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 2u);
    // The entry for a is gone, so b is first in the file.
    EXPECT_EQ((*stored)[0].first, b);
    // Both times of b are still 2000 although it was pinned again at 3000, so the repeat did not
    // touch the entry. The exact bytes also fix the order of the members.
    EXPECT_EQ(read_all(dir.filePath("device-preferences.v1.json")),
              QByteArray(R"({"version":1,"entries":{"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb":{"pinnedAtMs":2000,"updatedAtMs":2000},)"
                         R"("cccccccccccccccccccccccccccccccc":{"pinnedAtMs":3000,"updatedAtMs":3000}}})"));

    // Without pins the order is the given one.
    DevicePreferences empty([&] { return dir.path() + QStringLiteral("/none"); });
    EXPECT_EQ(empty.sortOrder(devices), (std::vector<int>{0, 1, 2}));
}

TEST(DevicePreferences, The201stEntryDropsTheOldestAndBadMembersAreSkipped) {
    QTemporaryDir dir;
    qint64 now = 0;
    // The clock moves on at each reading, so no two entries share a time and the oldest one is
    // clear.
    DevicePreferences prefs([&] { return dir.path(); }, [&] { return ++now; });
    // The number is padded to 32 hex digits, which makes each one a valid key.
    for (int i = 0; i < 201; ++i) prefs.setPinned({}, QStringLiteral("%1").arg(i, 32, 16, QLatin1Char('0')), true);
    EXPECT_EQ(prefs.entries().size(), 200u);
    // Number 0 was pinned first and made way when the 201st arrived.
    EXPECT_FALSE(prefs.isPinned({}, QStringLiteral("%1").arg(0, 32, 16, QLatin1Char('0'))));
    EXPECT_TRUE(prefs.isPinned({}, QStringLiteral("%1").arg(200, 32, 16, QLatin1Char('0'))));
    prefs.waitForSaves();

    const auto parsed = DevicePreferences::parse(
        R"({"entries":{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa":{"pinnedAtMs":-5},"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb":{"pinnedAtMs":"7"},)"
        R"("cccccccccccccccccccccccccccccccc":{"pinnedAtMs":7},"fallback-x":{"remark":"y"}}})");
    ASSERT_TRUE(parsed);
    // Only the c entry survives: the others have a negative time, a time given as text and a key
    // with a prefix. A bad member is skipped without refusing the rest.
    ASSERT_EQ(parsed->size(), 1u);
    EXPECT_EQ((*parsed)[0].second.updatedAtMs, 7);  // no updatedAtMs: the pin time
    EXPECT_FALSE(DevicePreferences::parse("not json"));
    // An array in place of the entries object refuses the whole document, unlike a bad member
    // inside it.
    EXPECT_FALSE(DevicePreferences::parse(R"({"entries":[]})"));

    // A file written by another run is loaded by initialize.
    write(dir.filePath("device-preferences.v1.json"),
          R"({"version":1,"entries":{"dddddddddddddddddddddddddddddddd":{"remark":"Phone","updatedAtMs":5}}})");
    DevicePreferences loaded([&] { return dir.path(); });
    // The spy has to exist before initialize starts the load, or the signal could be missed.
    QSignalSpy done(&loaded, &DevicePreferences::loaded);
    loaded.initialize();
    // The wait runs the event loop until the signal arrives, for at most ten seconds, so the
    // remark is read only after loading.
    ASSERT_TRUE(done.wait(10000));
    EXPECT_EQ(loaded.remarkForId(QString(32, QLatin1Char('d'))), QStringLiteral("Phone"));
}

}  // namespace

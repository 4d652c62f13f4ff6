// Send selection rows, receive preferences and generated device names.

#include <pelvane/channels/messenger.hpp>
#include <pelvane/ui/device/device_name.hpp>
#include <pelvane/ui/files/file_selection.hpp>
#include <pelvane/ui/files/receive_preferences.hpp>
#include <pelvane/ui/models/list_models.hpp>
#include "gui_application.hpp"
#include <pelvane/ui/testing/test_host.hpp>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace pelvane::ui;
using models::SelectedFileMetadata;


// The defaults make a row built from just a path and a name an ordinary, non-empty file.
SelectedFileMetadata entry(const QString& path, const QString& name, qint64 size = 1, bool dir = false) {
    SelectedFileMetadata e;
    e.path = path;
    e.displayName = name;
    e.size = size;
    e.isDirectory = dir;
    return e;
}

// Every path and name is distinct, so each entry forms a row of its own: rows(999) stands for 999
// groups, from row0 to row998.
QList<SelectedFileMetadata> rows(int n) {
    QList<SelectedFileMetadata> out;
    for (int i = 0; i < n; ++i) out.push_back(entry(QString("/r/%1").arg(i), QString("row%1").arg(i)));
    return out;
}

// Rows are formed from the display name, not the path, and stay in the order in which their first
// entry appeared.
TEST(SendSelection, GroupsByFirstComponent) {
    // Six entries give four rows. "Docs/x" and "Docs\y" share "Docs" because both slashes separate
    // components, "b.txt" stands alone, "/lead" has an empty first component, and the two "a.txt"
    // share a name.
    const auto groups = files::groupSendSelection({entry("/a/x", "Docs/x"), entry("/b", "b.txt"), entry("/a/y", "Docs\\y"),
                                                   entry("/c", "/lead"), entry("/d/a.txt", "a.txt"),
                                                   entry("/e/a.txt", "a.txt")});
    ASSERT_EQ(groups.size(), 4);
    EXPECT_EQ(groups[0].name, "Docs");
    EXPECT_EQ(groups[0].entries.size(), 2);
    EXPECT_EQ(groups[1].name, "b.txt");
    EXPECT_EQ(groups[2].name, "");
    EXPECT_EQ(groups[3].entries.size(), 2);  // two a.txt from different folders: one row
    // The row counts as a directory although neither of its two entries is flagged as one.
    EXPECT_TRUE(groups[3].isDirectory());

    models::SendSelectionGroup folder;
    // A folder of size 0 has an unknown size, while the text entry below, also of size 0, has a
    // known one.
    folder.entries = {entry("/f", "f", 0, true)};
    EXPECT_FALSE(folder.sizeKnown());
    EXPECT_TRUE(folder.isDirectory());
    models::SendSelectionGroup text;
    auto t = entry("/t", "t", 0);
    t.isText = true;
    text.entries = {t};
    EXPECT_TRUE(text.sizeKnown());
    // The enum is compared by its numeric values: an empty selection gives 1, a clipboard entry
    // gives 4 even beside a folder, a folder alone gives 2 and a single jpg gives 0.
    EXPECT_EQ(int(models::sendContentTypeFromSelection({}, false)), 1);
    auto clip = entry("/c", "c");
    clip.isClipboard = true;
    EXPECT_EQ(int(models::sendContentTypeFromSelection({clip, entry("/f", "f", 0, true)}, false)), 4);
    EXPECT_EQ(int(models::sendContentTypeFromSelection({entry("/f", "f", 0, true)}, true)), 2);
    EXPECT_EQ(int(models::sendContentTypeFromSelection({entry("/p", "p.jpg")}, true)), 0);
}

// The limit is 1,000 rows, and duplicates are dropped before it is applied: with 999 rows and
// "photo.jpg" selected, "Photo.JPG" is skipped instead of failing the merge, because keys ignore
// case.
TEST(SendSelection, MergeRules) {
    struct Case {
        const char* name;
        QList<SelectedFileMetadata> current;
        QList<SelectedFileMetadata> incoming;
        int merged;  // -1: selection_limit
        // Counts entries, while the next field counts the rows they belonged to.
        int skipped;
        int skipped_groups;
    };
    auto with = [](QList<SelectedFileMetadata> list, QList<SelectedFileMetadata> more) { return list + more; };
    // In the last case "/x" is already selected, so its incoming row "y" is dropped. The key of
    // that dropped row still blocks "Y" from "/z", which makes two entries and two rows skipped
    // and leaves one merged.
    const Case cases[] = {
        {"same key in another case is skipped at the limit", with(rows(999), {entry("/p", "photo.jpg")}),
         {entry("/q", "Photo.JPG")}, 1000, 1, 1},
        {"1,000 rows plus one fails", rows(1000), {entry("/new", "new")}, -1, 0, 0},
        {"999 rows plus one is accepted", rows(999), {entry("/new", "new")}, 1000, 0, 0},
        {"two a.txt form one row and are both added", {}, {entry("/d/a.txt", "a.txt"), entry("/e/a.txt", "a.txt")}, 2, 0, 0},
        {"a selected path skips its row, and its key a later row", {entry("/x", "x")},
         {entry("/x", "y"), entry("/z", "Y")}, 1, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = files::mergeSendSelection(c.current, c.incoming);
        // A refused merge has a failure and no value, so the remaining checks are left out for it.
        if (c.merged < 0) {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.failure().code, "selection_limit");
            continue;
        }
        ASSERT_TRUE(result.ok());
        EXPECT_EQ(result.value().merged.size(), c.merged);
        EXPECT_EQ(result.value().skipped.size(), c.skipped);
        EXPECT_EQ(result.value().skippedGroups, c.skipped_groups);
    }
}

TEST(ListModel, RowsChangeWithTheNarrowestSignal) {
    client_test_application();
    models::TransferListModel model;
    // Only the id is set, so it is all that tells one row from another.
    auto task = [](const char* id) {
        models::TransferTask t;
        t.transferId = id;
        return t;
    };
    // The spies are attached before the first setRows, so the initial fill is counted too.
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    // The five calls are, in order, a fill from empty, an insertion of "c" in the middle, its
    // removal, the same rows again, and a swap. Only the fill and the swap may reset the model;
    // the insertion and the removal must each be reported as one row change.
    model.setRows({task("a"), task("b")});
    model.setRows({task("a"), task("c"), task("b")});
    model.setRows({task("a"), task("b")});
    model.setRows({task("a"), task("b")});
    model.setRows({task("b"), task("a")});
    EXPECT_EQ(reset.count(), 2);  // from empty to two rows, and the reorder
    EXPECT_EQ(inserted.count(), 1);
    EXPECT_EQ(removed.count(), 1);
    // A lower bound, because the test does not fix how many ranges a refresh is reported in.
    EXPECT_GE(changed.count(), 1);
    EXPECT_EQ(model.count(), 2);
    const auto roles = model.roleNames();
    EXPECT_TRUE(roles.values().contains("transferId"));
    EXPECT_TRUE(roles.values().contains("modelData"));
    // The role number is looked up by its name. After the swap the first row must be "b".
    EXPECT_EQ(model.data(model.index(0), roles.key("transferId")).toString(), "b");
}

// ---- receive preferences ----

struct Prefs {
    // The settings files live in the first folder, and the default receive folder is created under
    // the second. Both are new for each Prefs, so no case sees another's files.
    QTemporaryDir support, downloads;
    pelvane::channels::Messenger messenger;
    pelvane::ui::testing::TestHost host{messenger, {false, {}}};
    // Declared last and therefore destroyed first, while the messenger it was given a pointer into
    // still exists.
    files::ReceivePreferences preferences;
    Prefs() {
        client_test_application();
        preferences.setHost(&messenger.ui());
        // A fixed locale keeps the generated folder name independent of the machine's language.
        preferences.setSystemLocale([] { return QString("de_DE"); });
    }
    // Call this before init() for the file to be seen at startup. The bytes are written as given,
    // without a line break. A failed ASSERT leaves only this helper, not the calling test.
    void write(const QString& name, const QByteArray& content) {
        QFile f(support.path() + "/" + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    // Turns the asynchronous start into a plain call by running the event loop until the callback
    // has stored its result. EXPECT is used because ASSERT cannot return from a function with a
    // value.
    Outcome<QString> init(const QString& downloads_path) {
        std::optional<Outcome<QString>> result;
        preferences.initialize(support.path(), downloads_path, [&](Outcome<QString> r) { result = r; });
        EXPECT_TRUE(spin_until([&] { return result.has_value(); }));
        return *result;
    }
};

TEST(ReceivePreferences, SettingsFilesAndDefaults) {
    // A trailing slash on the downloads path must not be doubled in the result.
    EXPECT_EQ(files::ReceivePreferences::defaultDirectory("/Users/a/Downloads/", "Pelvane"), "/Users/a/Downloads/Pelvane");
    EXPECT_EQ(files::ReceivePreferences::defaultDirectory("/d", "P"), "/d/P");
    struct Case {
        const char* name;
        // A null array means that the file is not written at all, which is different from an empty
        // file.
        QByteArray policy;
        QByteArray album;
        models::ConflictPolicy expected_policy;
        bool expected_album;
    };
    // Values must match exactly. "Rename" and "rename" with a line break both fall back to ask.
    // For the album a missing file means true, but any text other than "true", such as "TRUE",
    // means false.
    const Case cases[] = {
        {"missing files", {}, {}, models::ConflictPolicy::ask, true},
        {"capitalised policy", "Rename", "TRUE", models::ConflictPolicy::ask, false},
        {"policy with a line break", "rename\n", "false", models::ConflictPolicy::ask, false},
        {"exact values", "skip", "true", models::ConflictPolicy::skip, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Prefs p;
        if (!c.policy.isNull()) p.write("receive-conflict-policy", c.policy);
        if (!c.album.isNull()) p.write("receive-album", c.album);
        auto dir = p.init(p.downloads.path());
        ASSERT_TRUE(dir.ok());
        EXPECT_EQ(p.preferences.conflictPolicy(), c.expected_policy);
        EXPECT_EQ(p.preferences.saveMedia(), c.expected_album);
        // Evaluated after init(), because canonicalPath gives an empty string for a folder that
        // does not exist. It also resolves links in the temporary path, as the returned directory
        // does.
        EXPECT_EQ(dir.value(), QDir(p.downloads.path() + "/Pelvane").canonicalPath());
        EXPECT_TRUE(QFileInfo(dir.value()).isDir());
    }
}

TEST(ReceivePreferences, FolderNames) {
    struct Case {
        const char* name;
        QByteArray saved;  // null: no file
        QString expected;
        bool unsafe_reported;
    };
    // A saved name is trimmed first and then checked. An unsafe one is replaced by "Pelvane" and
    // reported. The length limit is 64: 65 characters fall back here, while 64 pass the direct
    // check at the end of the test.
    const Case cases[] = {
        {"locale's name written at first start", {}, "Pelvane", false},
        {"saved name trimmed", "  Empfang  ", "Empfang", false},
        {"65 characters", QByteArray(65, 'x'), "Pelvane", true},
        {"leading full stop", ".hidden", "Pelvane", true},
        {"colon", "a:b", "Pelvane", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Prefs p;
        if (!c.saved.isNull()) p.write("receive-folder-name", c.saved);
        ASSERT_TRUE(p.init(p.downloads.path()).ok());
        EXPECT_EQ(p.preferences.folderName(), c.expected);
        // Compares two flags, so a report that appears for a good name fails as well.
        EXPECT_EQ(p.preferences.pendingDiagnostics().contains("folder_unsafe_saved"), c.unsafe_reported);
        // After startup the file must hold the name in use, including where it was missing or
        // unsafe. The text is trimmed before comparing, so the padded name passes whether or not
        // its file was rewritten.
        QFile f(p.support.path() + "/receive-folder-name");
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(QString::fromUtf8(f.readAll()).trimmed(), c.expected);
    }
    EXPECT_FALSE(files::ReceiveFolderName::isSafe("ends."));
    // isSafe does not trim, so a trailing space makes a name unsafe here although the same padding
    // is accepted in a saved file.
    EXPECT_FALSE(files::ReceiveFolderName::isSafe("ends "));
    EXPECT_FALSE(files::ReceiveFolderName::isSafe(QString("tab\there")));
    EXPECT_TRUE(files::ReceiveFolderName::isSafe(QString(64, 'x')));
}

TEST(ReceivePreferences, SavedFolderGoneOrUnreadableUsesTheDefault) {
    {
        SCOPED_TRACE("saved folder gone");
        Prefs p;
        // This folder is never created, so the saved path leads nowhere.
        p.write("receive-directory", (p.downloads.path() + "/gone").toUtf8());
        auto dir = p.init(p.downloads.path());
        ASSERT_TRUE(dir.ok());
        EXPECT_EQ(dir.value(), QDir(p.downloads.path() + "/Pelvane").canonicalPath());
        // Startup still succeeds with the default folder; the lost setting shows only in the error
        // code and the diagnostic. The errno of 2 is ENOENT.
        EXPECT_EQ(p.preferences.errorCode(), "settings");
        EXPECT_TRUE(p.preferences.pendingDiagnostics().contains("saved_dir_unavailable errno=2"));
        EXPECT_TRUE(QFile::exists(p.support.path() + "/receive-directory"));  // kept
    }
    {
        SCOPED_TRACE("saved folder present");
        Prefs p;
        // An existing folder outside the downloads folder, so the result shows that the saved path
        // wins over the default.
        QTemporaryDir chosen;
        p.write("receive-directory", chosen.path().toUtf8());
        auto dir = p.init(p.downloads.path());
        ASSERT_TRUE(dir.ok());
        EXPECT_EQ(dir.value(), QDir(chosen.path()).canonicalPath());
        EXPECT_EQ(p.preferences.errorCode(), "");
    }
    {
        SCOPED_TRACE("settings file whose path is too long counts as missing");
        Prefs p;
        // A single component of 300 characters is longer than the 255 bytes that common Linux file
        // systems allow, so opening a file below it fails because of the name and not because the
        // file is absent.
        const QString long_support = p.support.path() + "/" + QString(300, 'l');
        std::optional<Outcome<QString>> result;
        // Called directly because init() always passes the temporary support folder.
        p.preferences.initialize(long_support, p.downloads.path(), [&](Outcome<QString> r) { result = r; });
        ASSERT_TRUE(spin_until([&] { return result.has_value(); }));
        ASSERT_TRUE(result->ok());
        EXPECT_EQ(result->value(), QDir(p.downloads.path() + "/Pelvane").canonicalPath());
        // 36 is ENAMETOOLONG on Linux; other systems number it differently.
        EXPECT_TRUE(p.preferences.pendingDiagnostics().contains("folder_read_failed errno=36"));
    }
}

TEST(ReceivePreferences, DiagnosticsBufferSixteenThenFlushInOrder) {
    Prefs p;
    for (int i = 0; i < 17; ++i) p.preferences.reportDiagnostic(QString("line %1").arg(i));
    QStringList sent;
    // The callback is called at once, so nothing on the test's side holds up the flush.
    p.preferences.setDiagnosticSink([&](const QString& line, std::function<void()> done) {
        sent.push_back(line);
        done();
    });
    bool flushed = false;
    p.preferences.flushDiagnostics([&] { flushed = true; });
    ASSERT_TRUE(spin_until([&] { return flushed; }));
    ASSERT_EQ(sent.size(), 16);
    EXPECT_EQ(sent.front(), "line 0");
    EXPECT_EQ(sent.back(), "line 15");
    // Once flushed, a line goes straight to the sink, with no further flush and no turn of the
    // event loop.
    p.preferences.reportDiagnostic("after");
    EXPECT_EQ(sent.back(), "after");
}

TEST(ReceivePreferences, ConflictPolicyChangesWriteTheFile) {
    Prefs p;
    ASSERT_TRUE(p.init(p.downloads.path()).ok());
    // Attached after init(), so signals sent during startup are not counted.
    QSignalSpy changed(&p.preferences, &files::ReceivePreferences::changed);
    p.preferences.changeConflictPolicy(models::ConflictPolicy::ask);  // already set
    EXPECT_EQ(changed.count(), 0);
    p.preferences.changeConflictPolicy(models::ConflictPolicy::overwrite);
    EXPECT_EQ(p.preferences.conflictPolicy(), models::ConflictPolicy::overwrite);
    QFile f(p.support.path() + "/receive-conflict-policy");
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // The file holds the bare word. A line break after it would make the next start fall back to
    // ask, since values are matched exactly.
    EXPECT_EQ(f.readAll(), "overwrite");
    // No temporary file may be left beside the setting once the change has returned.
    EXPECT_FALSE(QFile::exists(p.support.path() + "/receive-conflict-policy.tmp"));
}

TEST(ReceivePreferences, AFolderChangeWhoseFileWasWrittenSurvivesAFailedConfigure) {
    Prefs p;
    ASSERT_TRUE(p.init(p.downloads.path()).ok());
    QTemporaryDir chosen;
    const QString path = chosen.path();
    // Answers on the host's side of the channel. The handler captures the path by value, so it
    // does not depend on the local variable.
    pelvane::channels::MethodChannel(p.messenger.host(), "pelvane/desktop")
        .setMethodCallHandler([path](const pelvane::channels::MethodCall& call, pelvane::channels::MethodResult result) {
            // Only the folder choice succeeds. Every other method gets an error, which is what
            // makes the configure step fail.
            if (call.method == "selectReceiveDirectory")
                result.success(pelvane::channels::Value(path));
            else
                result.error("unavailable", "no window");
        });
    bool done = false;
    // With no folder given, the path comes from the host's selectReceiveDirectory, as the checks
    // below confirm.
    p.preferences.change(std::nullopt, [&] { done = true; });
    ASSERT_TRUE(spin_until([&] { return done; }));
    // The new folder stays in force without an error code, and the failed configure is noted only
    // as a diagnostic. The file must hold the same path, so the next start would find it.
    EXPECT_EQ(p.preferences.receiveDirectory(), path);
    EXPECT_EQ(p.preferences.errorCode(), "");
    EXPECT_TRUE(p.preferences.pendingDiagnostics().contains("configure_failed"));
    QFile f(p.support.path() + "/receive-directory");
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(f.readAll()), path);

    // The user cancels: nothing changes.
    pelvane::channels::MethodChannel(p.messenger.host(), "pelvane/desktop")
        .setMethodCallHandler([](const pelvane::channels::MethodCall&, pelvane::channels::MethodResult result) {
            // A success without a value is how the host reports a cancel.
            result.success();
        });
    // Set back so that the wait below ends only with the second change.
    done = false;
    p.preferences.change(std::nullopt, [&] { done = true; });
    ASSERT_TRUE(spin_until([&] { return done; }));
    EXPECT_EQ(p.preferences.receiveDirectory(), path);
    EXPECT_EQ(p.preferences.errorCode(), "");
}

// ---- device names ----

TEST(DeviceName, KeysPerLocaleTag) {
    // Both separators are accepted. The script Hant or the regions TW and HK choose the
    // traditional key, and other regions are dropped, as in "pt_BR" to "pt". "sv" keeps its own
    // key although it has no word lists of its own.
    const std::pair<const char*, const char*> cases[] = {
        {"zh_Hant_TW", "zh_hant"}, {"zh-HK", "zh_hant"}, {"zh-Hant", "zh_hant"}, {"zh_CN", "zh"}, {"zh-Hans", "zh"},
        {"pt_BR", "pt"},           {"pt-PT", "pt"},      {"sv_SE", "sv"},        {"tr", "tr"},    {"", ""},
    };
    for (const auto& [tag, key] : cases) EXPECT_EQ(device::deviceNameKey(tag), key) << tag;
    // Compares addresses: a key without lists returns the English object itself, not a copy.
    EXPECT_EQ(&device::deviceNameWords("sv"), &device::deviceNameWords("en"));
    EXPECT_EQ(&device::deviceNameWords(""), &device::deviceNameWords("en"));
}

TEST(DeviceName, ListsAndLimits) {
    EXPECT_EQ(device::deviceNameKeys().size(), 12);
    for (const QString& key : device::deviceNameKeys()) {
        SCOPED_TRACE(key.toStdString());
        const auto& words = device::deviceNameWords(key);
        ASSERT_EQ(words.adjectives.size(), 32);
        ASSERT_EQ(words.nouns.size(), 32);
        // A set drops repeated words, so 32 remaining entries prove that the list has no
        // duplicates.
        EXPECT_EQ(std::set<QString>(words.adjectives.begin(), words.adjectives.end()).size(), 32u);
        EXPECT_EQ(std::set<QString>(words.nouns.begin(), words.nouns.end()).size(), 32u);
        // The longest possible name stays within the engine's limits (32 graphemes, 128 bytes).
        qsizetype longest_adjective = 0, longest_noun = 0;
        for (const auto& w : words.adjectives) longest_adjective = std::max(longest_adjective, w.toUtf8().size());
        for (const auto& w : words.nouns) longest_noun = std::max(longest_noun, w.toUtf8().size());
        EXPECT_LE(longest_adjective + longest_noun + words.separator.toUtf8().size(), 128);
        for (const auto& w : words.adjectives + words.nouns) {
            EXPECT_FALSE(w.isEmpty());
            // A space inside a word would break the split into two parts that the next test relies
            // on.
            EXPECT_FALSE(w.contains(' '));
            // Two words of 15 make 30, which leaves two of the 32 graphemes for the separator.
            // size() counts UTF-16 units, of which there are at least as many as graphemes.
            EXPECT_LE(w.size(), 15);
        }
    }
    // Pins the first word of three lists, so a reordered or swapped list fails here.
    EXPECT_EQ(device::deviceNameWords("de").adjectives.front(), "Sanfter");
    EXPECT_EQ(device::deviceNameWords("fr").nouns.front(), "Ruisseau");
    EXPECT_EQ(device::deviceNameWords("zh_hant").adjectives.front(), "安寧");
}

TEST(DeviceName, WordOrderAndOneSeparator) {
    const auto& en = device::deviceNameWords("en");
    // Repeated because the name can differ from one call to the next.
    for (int i = 0; i < 50; ++i) {
        const QString name = device::generateDeviceName("en_US");
        const QStringList parts = name.split(' ');
        ASSERT_EQ(parts.size(), 2) << name.toStdString();
        EXPECT_TRUE(en.adjectives.contains(parts[0]));
        EXPECT_TRUE(en.nouns.contains(parts[1]));
        const QStringList fr = device::generateDeviceName("fr").split(' ');
        ASSERT_EQ(fr.size(), 2);
        // French puts the noun first and the adjective second, the reverse of English.
        EXPECT_TRUE(device::deviceNameWords("fr").nouns.contains(fr[0]));
        EXPECT_TRUE(device::deviceNameWords("fr").adjectives.contains(fr[1]));
    }
}

}  // namespace

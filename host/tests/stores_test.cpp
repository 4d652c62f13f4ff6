// The send-source bookmark store, the receive-folder store and the update hand-off, on real files.

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>

#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <pelvane/testing/temp_dir.hpp>

#include "host_settings.hpp"
#include "receive_folders.hpp"
#include "send_source_bookmarks.hpp"
#include "update_handoff.hpp"

namespace pelvane::host {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// Checks three parts of the host that keep their state on disk: bookmarks of sent files, the list
// of receive folders and the start of a staged update. The tests act through the classes, then
// read the resulting files, modes and settings back on their own, so a value held just in memory
// does not pass. Pruning depends on file age, which the tests fake by setting timestamps instead
// of waiting. Folder choices and the installer are replaced by a callback and a shell script.
// Within a test the order of steps matters, since later ones build on what earlier ones stored.
std::set<std::string> listing(const fs::path& directory) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(directory)) out.insert(entry.path().filename().string());
  return out;
}

// Sets access and modification time to the same moment in the past. The assertion in here ends
// this helper alone, not the test that called it.
void setAge(const fs::path& file, std::int64_t secondsAgo) {
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= secondsAgo;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

std::string readAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Two batches of 300 make 600 files. With 512 allowed, 88 have to go, and the faked ages decide
// which.
TEST(SendSourceBookmarks, SixHundredPathsKeepTheNewest512) {
  TempDir dir;
  fs::create_directory(dir / "sources");
  std::vector<std::string> first, second;
  // The files must really exist, since save skips paths that are missing.
  for (int i = 0; i < 600; ++i) {
    const fs::path file = dir / "sources" / ("f" + std::to_string(i));
    std::ofstream(file) << i;
    (i < 300 ? first : second).push_back(file.string());
  }
  SendSourceBookmarks store(dir / "support");
  store.save(first);
  const fs::path directory = dir / "support/send-source-bookmarks";
  ASSERT_EQ(listing(directory).size(), 300u);
  struct stat st {};
  ASSERT_EQ(::stat(directory.c_str(), &st), 0);
  // The directory is closed to other users, because the files in it reveal which paths were sent.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The first batch is older: the cut takes its oldest 88.
  for (int i = 0; i < 300; ++i) setAge(directory / SendSourceBookmarks::name(first[i]), 1000 - i);
  // f0 is now 1000 seconds old, f87 913, f88 912 and f299 701. Steps of a whole second keep the
  // order clear whatever the file system's time resolution, and the second batch is newer than all
  // of them.
  store.save(second);
  const auto kept = listing(directory);
  EXPECT_EQ(kept.size(), 512u);
  for (int i = 0; i < 88; ++i) EXPECT_FALSE(kept.count(SendSourceBookmarks::name(first[i]))) << i;
  for (int i = 88; i < 300; ++i) EXPECT_TRUE(kept.count(SendSourceBookmarks::name(first[i]))) << i;
  for (const auto& path : second) EXPECT_TRUE(kept.count(SendSourceBookmarks::name(path)));

  const fs::path token = directory / SendSourceBookmarks::name(second[0]);
  ASSERT_EQ(::stat(token.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto json = QJsonDocument::fromJson(QByteArray::fromStdString(readAll(token))).object();
  // The file name is a hash and cannot be turned back into a path, so the path has to be stored
  // inside.
  EXPECT_EQ(json.value("path").toString().toStdString(), second[0]);
  struct stat source {};
  ASSERT_EQ(::stat(second[0].c_str(), &source), 0);
  // Inode and device identify the file itself, which lets a later restore notice that another file
  // has taken over the path.
  EXPECT_EQ(json.value("ino").toInteger(), static_cast<qint64>(source.st_ino));
  EXPECT_EQ(json.value("dev").toInteger(), static_cast<qint64>(source.st_dev));
  EXPECT_EQ(SendSourceBookmarks::name("/a").size(), 64u);
  // This is the well-known SHA-256 test value for "abc": the name is the plain hash of the path's
  // bytes in lowercase hex, with nothing added.
  EXPECT_EQ(SendSourceBookmarks::name("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(SendSourceBookmarks, SkipsRelativeAndEmptyAndPrunesOldFiles) {
  TempDir dir;
  std::ofstream(dir / "kept") << "x";
  SendSourceBookmarks store(dir / "support");
  // One of the four qualifies. The relative, the empty and the missing path are passed over
  // without stopping the save.
  store.save({"relative/path", "", (dir / "kept").string(), (dir / "missing").string()});
  const fs::path directory = dir / "support/send-source-bookmarks";
  EXPECT_EQ(listing(directory), std::set<std::string>{SendSourceBookmarks::name((dir / "kept").string())});

  // A 31-day-old file goes with the next save though far fewer than 512 exist.
  std::ofstream(dir / "other") << "y";
  // 31 days are 2,678,400 seconds. The bookmarked file itself still exists, so age is the one
  // reason for its bookmark to go.
  setAge(directory / SendSourceBookmarks::name((dir / "kept").string()), 31 * 86400);
  store.save({(dir / "other").string()});
  EXPECT_EQ(listing(directory), std::set<std::string>{SendSourceBookmarks::name((dir / "other").string())});
}

// Five bookmarks and a broken one are prepared so that each has its own fate: kept, dropped for a
// missing target, rewritten, dropped for age, kept for a folder, dropped as unreadable.
TEST(SendSourceBookmarks, RestoreDropsGoneTargetsRewritesReplacedOnesAndRunsOnce) {
  TempDir dir;
  for (const char* name : {"stays", "deleted", "replaced", "old"}) std::ofstream(dir / name) << name;
  fs::create_directory(dir / "folder");
  std::vector<std::string> paths;
  for (const char* name : {"stays", "deleted", "replaced", "old", "folder"}) paths.push_back((dir / name).string());
  {
    // Plays the part of an earlier run. The store ends with this scope, so the one made further
    // down knows just what is on disk.
    SendSourceBookmarks store(dir / "support");
    store.save(paths);
  }
  const fs::path directory = dir / "support/send-source-bookmarks";
  // 64 times "a" has the length and the characters of a real bookmark name, so the file has to be
  // rejected by its content.
  std::ofstream(directory / std::string(64, 'a')) << "{not json";
  setAge(directory / SendSourceBookmarks::name(paths[3]), 31 * 86400);
  fs::remove(dir / "deleted");
  const fs::path replaced = directory / SendSourceBookmarks::name(paths[2]);
  const std::string before = readAll(replaced);
  // Made while the old file still holds its inode, so the number cannot be reused.
  std::ofstream(dir / "replaced.new") << "new";
  // The rename puts a different inode under the same path, while the bookmark still holds the old
  // number.
  fs::rename(dir / "replaced.new", dir / "replaced");

  SendSourceBookmarks store(dir / "support");
  store.restore();
  // Compared as sets, because the order of restored paths is not part of the rule.
  std::set<std::string> restored(store.restored().begin(), store.restored().end());
  EXPECT_EQ(restored, (std::set<std::string>{paths[0], paths[2], paths[4]}));
  EXPECT_EQ(listing(directory), (std::set<std::string>{SendSourceBookmarks::name(paths[0]),
                                                       SendSourceBookmarks::name(paths[2]),
                                                       SendSourceBookmarks::name(paths[4])}));
  // The path still leads to a file, so the bookmark stays, but its content must change to describe
  // the new one.
  EXPECT_NE(readAll(replaced), before);

  // A second restore in the same run does nothing, even with something new to restore.
  std::ofstream(dir / "later") << "z";
  // Saved through another store object, so the bookmark is on disk and would be found if the
  // second restore read the directory again.
  SendSourceBookmarks(dir / "support").save({(dir / "later").string()});
  store.restore();
  EXPECT_EQ(store.restored().size(), 3u);
}

// Stores n entries for folders under dir (created when make is true), oldest first.
void storeFolders(const fs::path& support, const fs::path& dir, int n, bool make = true) {
  auto settings = openHostSettings(support);
  QVariantMap map;
  for (int i = 0; i < n; ++i) {
    const fs::path folder = dir / ("folder" + std::to_string(i));
    if (make) fs::create_directories(folder);
    // Device and inode are made-up numbers that need not match the folders. "at" rises with the
    // index: folder0 has 1000 and is the oldest, folder1 has 1001.
    map.insert(QString::fromStdString(folder.string()),
               QVariantMap{{"dev", 1}, {"ino", i}, {"at", qint64(1000 + i)}});
  }
  // The whole map is replaced, not merged. Storing 32 entries after 33 therefore leaves 32.
  settings->setValue("receiveBookmarks", map);
  ASSERT_TRUE(syncHostSettings(*settings));
}

QStringList storedFolders(const fs::path& support) {
  // Opens the settings afresh to see what was stored. The keys come back sorted, and a value that
  // is not a map gives an empty list.
  auto settings = openHostSettings(support);
  return settings->value("receiveBookmarks").toMap().keys();
}

TEST(ReceiveFolders, ThirtyTwoAndThirtyThreeEntries) {
  TempDir dir;
  const fs::path support = dir / "support";
  storeFolders(support, dir.path(), 33);
  // Counts how often the folder picker is opened, to show that a refusal comes before the user is
  // asked anything.
  int asked = 0;
  ReceiveFolders folders(support, [&] {
    ++asked;
    return std::optional<QString>(QString::fromStdString((dir / "new").string()));
  });
  EXPECT_EQ(folders.restore(), ReceiveFolders::Outcome::denied);
  EXPECT_EQ(folders.select({}).outcome, ReceiveFolders::Outcome::denied);
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(folders.scopes().empty());
  // Too many entries are refused as they stand; the list is not cut down to fit.
  EXPECT_EQ(storedFolders(support).size(), 33);

  // The same object is used again after the stored list has changed, so it must read the settings
  // anew.
  storeFolders(support, dir.path(), 32);
  EXPECT_EQ(folders.restore(), ReceiveFolders::Outcome::ok);
  EXPECT_EQ(folders.scopes().size(), 32u);
  // Restoring twice must not list the folders twice.
  EXPECT_EQ(folders.restore(), ReceiveFolders::Outcome::ok);
  EXPECT_EQ(folders.scopes().size(), 32u);

  // At 32, a new folder replaces the oldest that is not the configured one.
  fs::create_directory(dir / "new");
  // folder0 is the oldest but configured, so it is spared and folder1, the next oldest, has to
  // make room.
  const QString configured = QString::fromStdString((dir / "folder0").string());
  const auto selection = folders.select(configured);
  ASSERT_EQ(selection.outcome, ReceiveFolders::Outcome::ok);
  EXPECT_EQ(selection.path.toStdString(), (dir / "new").string());
  const QStringList stored = storedFolders(support);
  EXPECT_EQ(stored.size(), 32);
  EXPECT_TRUE(stored.contains(configured));
  EXPECT_FALSE(stored.contains(QString::fromStdString((dir / "folder1").string())));
  EXPECT_TRUE(stored.contains(selection.path));
  EXPECT_EQ(folders.scopes().size(), 32u);
  EXPECT_EQ(std::count(folders.scopes().begin(), folders.scopes().end(),
                       QString::fromStdString((dir / "folder1").string())), 0);

  // The same folder again replaces its own entry and is listed once.
  EXPECT_EQ(folders.select(configured).outcome, ReceiveFolders::Outcome::ok);
  // Choosing a stored folder again needs no free place, so no other entry is pushed out even at
  // the limit of 32.
  EXPECT_EQ(storedFolders(support).size(), 32);
  EXPECT_EQ(std::count(folders.scopes().begin(), folders.scopes().end(), selection.path), 1);

  struct stat st {};
  ASSERT_EQ(::stat((support / "host-settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ReceiveFolders, VanishedFolderIsDroppedAndCancelStoresNothing) {
  TempDir dir;
  const fs::path support = dir / "support";
  storeFolders(support, dir.path(), 3);
  fs::remove(dir / "folder1");
  // The picker captures this variable by reference, so each assignment below changes what the next
  // select receives. While it is empty, the picker acts as cancelled.
  std::optional<QString> answer;
  ReceiveFolders folders(support, [&] { return answer; });
  EXPECT_EQ(folders.restore(), ReceiveFolders::Outcome::ok);
  EXPECT_EQ(folders.scopes().size(), 2u);
  // The vanished folder leaves the stored list too, not just the scopes of this run.
  EXPECT_EQ(storedFolders(support).size(), 2);

  EXPECT_EQ(folders.select({}).outcome, ReceiveFolders::Outcome::cancelled);
  EXPECT_EQ(storedFolders(support).size(), 2);

  answer = QString::fromStdString((dir / "not-there").string());
  // A path that does not exist and, below, one that is a regular file are both refused, and the
  // two stored entries stay untouched.
  EXPECT_EQ(folders.select({}).outcome, ReceiveFolders::Outcome::denied);
  answer = QString::fromStdString((dir / "file").string());
  std::ofstream(dir / "file") << "x";
  EXPECT_EQ(folders.select({}).outcome, ReceiveFolders::Outcome::denied);
  EXPECT_EQ(storedFolders(support).size(), 2);

  // Another shape under the key counts as empty and is overwritten by the next choice.
  {
    auto settings = openHostSettings(support);
    settings->setValue("receiveBookmarks", QStringLiteral("junk"));
    syncHostSettings(*settings);
  }
  answer = QString::fromStdString((dir / "folder0").string());
  EXPECT_EQ(folders.select({}).outcome, ReceiveFolders::Outcome::ok);
  // The new choice is the sole entry: the two folders stored earlier went when the key was
  // overwritten.
  EXPECT_EQ(storedFolders(support), QStringList{*answer});
}

// The installer stand-in records its arguments, session, and a variable of the environment.
fs::path fakeBundle(const TempDir& dir, const std::string& script) {
  const fs::path bundle = dir / "bundle";
  fs::create_directories(bundle / "libexec");
  std::ofstream(bundle / "libexec/pelvane-update") << "#!/bin/sh\n" << script << "\n";
  // The script can be started directly only with its execute bit set.
  fs::permissions(bundle / "libexec/pelvane-update", fs::perms::owner_all);
  return bundle;
}

// Turns the callback into a return value: nothing when the hand-off went through, otherwise the
// reason. The promise is shared because a std::function must be copyable and a promise is not.
std::optional<QString> applyAndWait(const HostPaths& paths) {
  auto promise = std::make_shared<std::promise<std::optional<QString>>>();
  auto future = promise->get_future();
  DesktopUpdateHandoff::apply(paths, [promise](std::optional<QString> report) { promise->set_value(report); });
  EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  return future.get();
}

// Polls up to 600 times at 50 ms, about 30 seconds. An empty file does not count, as its content
// may still be on the way.
bool waitForFile(const fs::path& file) {
  for (int i = 0; i < 600; ++i) {
    if (fs::exists(file) && fs::file_size(file) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(UpdateHandoff, NotStagedUnavailableAndOneInstallerInItsOwnSession) {
  TempDir dir;
  // There is no bundle yet. Without a hand-off file the answer is "not_staged"; once the file
  // exists, the missing bundle makes it "unavailable".
  HostPaths paths{std::nullopt, dir / "support"};
  EXPECT_EQ(applyAndWait(paths), QStringLiteral("not_staged"));
  fs::create_directories(dir / "support/updates/apply");
  std::ofstream(dir / "support/updates/apply/handoff") << "apply\n";
  EXPECT_EQ(applyAndWait(paths), QStringLiteral("unavailable"));

  const fs::path record = dir / "record";
  // The script writes to a temporary name and renames it when done, so waitForFile never sees half
  // a line.
  paths.bundle = fakeBundle(dir, "echo \"args=$# sid=$(ps -o sid= -p $$ | tr -d ' ') pid=$$ var=$PELVANE_HANDOFF_TEST "
                                 "stdin=$(readlink /proc/$$/fd/0) fds=$(ls /proc/$$/fd | wc -l)\" > " +
                                     record.string() + ".tmp && mv " + record.string() + ".tmp " + record.string());
  ::setenv("PELVANE_HANDOFF_TEST", "inherited", 1);
  EXPECT_EQ(applyAndWait(paths), std::nullopt);
  ASSERT_TRUE(waitForFile(record));
  const std::string line = readAll(record);
  // Takes the text between "pid=" and " var=". From "args=0 sid=77 pid=77 var=inherited" it yields
  // "77".
  const auto pid = line.substr(line.find("pid=") + 4, line.find(" var=") - line.find("pid=") - 4);
  // A process whose session id equals its own pid leads its session, so it is detached from the
  // session of the host that started it.
  EXPECT_NE(line.find("args=0 sid=" + pid + " "), std::string::npos) << line;
  EXPECT_NE(line.find("var=inherited"), std::string::npos) << line;
  EXPECT_NE(line.find("stdin=/dev/null"), std::string::npos) << line;

  // Handed off once: the quit after it starts no second installer.
  fs::remove(record);
  EXPECT_EQ(applyAndWait(paths), std::nullopt);
  // Gives a second installer, had one been started, time to write its record before its absence is
  // checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(record));
}

}  // namespace
}  // namespace pelvane::host

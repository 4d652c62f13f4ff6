/*
 * Opens repositories on real files in temp directories and checks what ends up on disk: file
 * modes, schema objects, journal mode, leftovers beside the database, and the error codes of
 * refused opens. The tests act through open_repository and then look at the same path from
 * outside, with a second RawDb connection, with raw byte reads, or with the descriptors in
 * /proc/self/fd, which ties them to Linux. Inner blocks matter: they close a repository or raw
 * connection before the file is read byte by byte or opened again.
 */
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "pelvane/storage/migrations.hpp"
#include "test_support.hpp"

namespace pelvane::storage::test {
namespace {

// A failed stat gives 07777, which the 0777 mask below can never produce, so a missing file fails
// a comparison with 0600 instead of looking like a real mode.
mode_t file_mode(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 07777;
  return info.st_mode & 0777;
}

std::set<std::string> dir_entries(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Whether this process still has the file open (the refused file must be closed).
bool open_in_process(const std::string& path) {
  // The links under /proc/self/fd hold resolved paths. Without resolving the target too, a temp
  // directory reached through a symlink would never match.
  const auto target = std::filesystem::weakly_canonical(path);
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // A descriptor can be gone by the time its link is read; the error_code overload turns that
    // into a skipped entry instead of an exception.
    std::error_code ec;
    auto link = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && link == target) return true;
  }
  return false;
}

// Restores the process umask when a test changed it.
struct UmaskGuard {
  // umask returns the mask it replaces, so this one call both sets the new mask and saves the old
  // one.
  explicit UmaskGuard(mode_t mask) : previous(::umask(mask)) {}
  ~UmaskGuard() { ::umask(previous); }
  mode_t previous;
};

TEST(OpenRepository, NewDatabaseIsOwnerOnlyWalAndFullyMigrated) {
  // Neither mask strips group or other read: a file created with 0666 would end as 0666 or 0644.
  // The 0600 expected below must therefore come from the opening code, not from the environment.
  for (mode_t mask : {mode_t{0}, mode_t{022}}) {
    SCOPED_TRACE(mask);
    UmaskGuard guard(mask);
    TempDir dir;
    const std::string path = dir.file(kDatabaseFileName);
    auto repo = open_repository(path);
    ASSERT_TRUE(repo.ok()) << repo.error().describe();
    ASSERT_STORAGE_OK(repo->upsert_device(device(1)));
    // Shows that the helper does see an open file, which gives the EXPECT_FALSE checks in the
    // later tests their meaning.
    EXPECT_TRUE(open_in_process(path));

    // The repository keeps the database open, so the WAL companions exist now.
    EXPECT_EQ(file_mode(path), 0600u);
    EXPECT_EQ(file_mode(path + "-wal"), 0600u);
    EXPECT_EQ(file_mode(path + "-shm"), 0600u);

    // Opened after the mode checks, so this second connection cannot be what created the
    // companions just examined.
    RawDb raw(path);
    EXPECT_EQ(raw.integer("PRAGMA user_version"), 12);
    EXPECT_EQ(raw.text("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(raw.text("PRAGMA quick_check"), "ok");
    EXPECT_EQ(raw.integer("SELECT count(*) FROM sqlite_master WHERE type = 'table'"), 9);
    // SQLite itself names the indexes behind UNIQUE and PRIMARY KEY constraints
    // sqlite_autoindex_*; the filter leaves the ones created by an explicit statement.
    EXPECT_EQ(raw.integer("SELECT count(*) FROM sqlite_master WHERE type = 'index' "
                          "AND name NOT LIKE 'sqlite_autoindex_%'"),
              7);
    EXPECT_EQ(raw.integer("SELECT count(*) FROM sqlite_master WHERE type = 'trigger'"), 3);
    // The same number as the table count above, so each table carries STRICT in its stored SQL.
    EXPECT_EQ(raw.integer("SELECT count(*) FROM sqlite_master WHERE sql LIKE '%STRICT%' "
                          "AND type = 'table'"),
              9);
  }
}

TEST(OpenRepository, EmptyFileOpensAsNewDatabase) {
  TempDir dir;
  const std::string path = dir.file(kDatabaseFileName);
  // SQLite treats a zero-length file as an empty database with user_version 0, so reading 12 below
  // shows that the migrations ran.
  write_file(path, "");
  auto repo = open_repository(path);
  ASSERT_TRUE(repo.ok()) << repo.error().describe();
  RawDb raw(path);
  EXPECT_EQ(raw.integer("PRAGMA user_version"), 12);
}

TEST(OpenRepository, SecondOpenRunsNoMigrationAndKeepsRows) {
  TempDir dir;
  const std::string path = dir.file(kDatabaseFileName);
  std::string schema_before;
  {
    auto repo = open_repository(path);
    ASSERT_TRUE(repo.ok());
    ASSERT_STORAGE_OK(repo->upsert_device(device(7)));
    RawDb raw(path);
    // Joins the CREATE text of the schema objects into one string to compare after the second
    // open. Automatic indexes have a NULL sql column, which group_concat skips.
    schema_before = raw.text("SELECT group_concat(sql, ';') FROM sqlite_master");
  }
  auto repo = open_repository(path);
  ASSERT_TRUE(repo.ok()) << repo.error().describe();
  auto name = repo->device_display_name(id32(7));
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(name.value(), std::optional<std::string>("Laptop"));
  RawDb raw(path);
  EXPECT_EQ(raw.text("SELECT group_concat(sql, ';') FROM sqlite_master"), schema_before);
}

// The repository keeps its prepared statements between calls: a read it left after one row
// must not keep its snapshot (another connection's write is seen, a checkpoint completes),
// and closing the repository really closes the file.
TEST(OpenRepository, KeptStatementsHoldNoSnapshotAndCloseWithTheRepository) {
  TempDir dir;
  const std::string path = dir.file(kDatabaseFileName);
  {
    auto repo = open_repository(path);
    ASSERT_TRUE(repo.ok()) << repo.error().describe();
    ASSERT_STORAGE_OK(repo->upsert_device(device(7, TrustState::verified, "Laptop")));
    RawDb other(path);
    for (const char* name : {"Desk", "Phone", "Tablet"}) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(repo->device_display_name(id32(7)).ok());  // leaves its statement after one row
      ASSERT_EQ(other.exec("UPDATE devices SET display_name = '" + std::string(name) + "'"), SQLITE_OK);
      auto seen = repo->device_display_name(id32(7));
      ASSERT_TRUE(seen.ok());
      EXPECT_EQ(seen.value(), std::optional<std::string>(name));
      EXPECT_EQ(other.integer("PRAGMA wal_checkpoint(TRUNCATE)"), 0) << "a reader still holds the log";
    }
  }
  // SQLite does not release a connection while it has unfinalized statements, so a kept statement
  // that outlived the repository would show up here as an open descriptor.
  EXPECT_FALSE(open_in_process(path));
}

// Files the repository refuses keep their bytes and their name; nothing is created beside
// them once the connection is closed.
TEST(OpenRepository, RefusedFilesAreLeftAsTheyWere) {
  {
    SCOPED_TRACE("text file");
    TempDir dir;
    const std::string path = dir.file(kDatabaseFileName);
    const std::string text = "these are notes, not a database\n";
    write_file(path, text);
    auto repo = open_repository(path);
    ASSERT_FALSE(repo.ok());
    EXPECT_EQ(repo.error().code(), codes::corrupt_database);
    EXPECT_EQ(read_file(path), text);
    EXPECT_EQ(dir_entries(dir.path()), std::set<std::string>{std::string(kDatabaseFileName)});
    EXPECT_FALSE(open_in_process(path));
  }

  {
    SCOPED_TRACE("damaged pages");
    TempDir dir;
    const std::string path = dir.file(kDatabaseFileName);
    {
      auto repo = open_repository(path);
      ASSERT_TRUE(repo.ok());
      // 59 names of 900 bytes make about 53,000 bytes, roughly 13 pages of 4096, enough for the
      // size check below. Leaving the block closes the repository, so the rows are read from the
      // main file and not missed in the log.
      for (std::uint8_t i = 1; i < 60; ++i) {
        ASSERT_STORAGE_OK(repo->upsert_device(device(i, TrustState::unknown,
                                                     std::string(900, char('a' + i % 26)))));
      }
    }
    std::string bytes = read_file(path);
    ASSERT_GT(bytes.size(), 8u * 4096u);
    // Scribble over the b-tree pages that hold the devices rows.
    for (std::size_t i = 3 * 4096; i < 8 * 4096; i += 7) bytes[i] = static_cast<char>(0xa5);
    write_file(path, bytes);
    auto repo = open_repository(path);
    ASSERT_FALSE(repo.ok());
    EXPECT_EQ(repo.error().code(), codes::corrupt_database);
    EXPECT_EQ(read_file(path), bytes);
    EXPECT_EQ(dir_entries(dir.path()), std::set<std::string>{std::string(kDatabaseFileName)});
  }

  {
    SCOPED_TRACE("newer schema");
    TempDir dir;
    const std::string path = dir.file(kDatabaseFileName);
    {
      auto repo = open_repository(path);
      ASSERT_TRUE(repo.ok());
    }
    {
      RawDb raw(path);
      // One above the supported version 12. The block closes the connection so that the new
      // version has reached the main file before its bytes are captured.
      ASSERT_EQ(raw.exec("PRAGMA user_version = 13"), SQLITE_OK);
    }
    const std::string bytes = read_file(path);
    auto repo = open_repository(path);
    ASSERT_FALSE(repo.ok());
    EXPECT_EQ(repo.error().code(), codes::unsupported_schema);
    EXPECT_EQ(repo.error().found_version, 13u);
    EXPECT_EQ(repo.error().supported_version, 12u);
    EXPECT_EQ(read_file(path), bytes);
    EXPECT_FALSE(open_in_process(path));
    EXPECT_EQ(dir_entries(dir.path()), std::set<std::string>{std::string(kDatabaseFileName)});
  }
}

TEST(OpenRepository, BadPathsFailAsOpenFailed) {
  TempDir dir;
  // The NUL sits in the middle of the name. Code that passed this on as a C string would stop
  // there and create a file called "pelvane", which the empty directory check would reveal.
  std::string with_nul = dir.file("pelvane");
  with_nul.push_back('\0');
  with_nul += ".sqlite3";
  auto nul = open_repository(with_nul);
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().code(), codes::open_failed);
  EXPECT_TRUE(dir_entries(dir.path()).empty());

  // The parent directory does not exist, and the open must not create it.
  auto missing_dir = open_repository(dir.file("absent/pelvane.sqlite3"));
  ASSERT_FALSE(missing_dir.ok());
  EXPECT_EQ(missing_dir.error().code(), codes::open_failed);
  EXPECT_TRUE(dir_entries(dir.path()).empty());
}

TEST(StorageError, CodeTextsInKindOrder) {
  const std::vector<std::string_view> expected = {
      "storage.corrupt_database",     "storage.unsupported_schema", "storage.invalid_input",
      "storage.resume_mismatch",      "storage.constraint_violation", "storage.open_failed",
      "storage.migration_failed",     "storage.query_failed"};
  // The index is cast to the enum, so list position equals numeric value: corrupt_database is 0
  // and query_failed is 7. Reordering the kinds means reordering this list.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(code_of(static_cast<StorageErrorKind>(i)), expected[i]);
  }
}

}  // namespace
}  // namespace pelvane::storage::test

/*
 * Checks how application packages become archives and how those archives are staged and cleaned
 * up. create_package_archive writes one tar.gz through a partial file, and the tests read the
 * result back with libarchive. stage_outgoing_packages runs that step for each scanned package and
 * points the entry at the finished archive, reusing a folder from an earlier attempt when one is
 * passed in. clean_package_staging later removes the staging folders that the caller's query does
 * not name.
 */
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pelvane/base/blake3.hpp"
#include "pelvane/base/hex.hpp"
#include "pelvane/core/package_staging.hpp"
#include "test_support.hpp"

namespace pelvane::core {
namespace {

namespace fs = std::filesystem;

using test::TempDir;
using test::write_file;

// One archive member as read back. For anything but a symbolic link, link is empty.
struct ArchivedEntry {
  std::string name;
  unsigned type;
  std::int64_t size;
  std::string link;
  std::string content;
};

// Reads the whole archive into memory and reports through gzip whether the outer compression was
// gzip. Reading ends at the first header result other than ARCHIVE_OK, so a damaged archive shows
// up as missing entries.
std::vector<ArchivedEntry> read_archive(const fs::path& path, bool* gzip) {
  std::vector<ArchivedEntry> out;
  struct archive* a = archive_read_new();
  // Accepts any compression, so an archive with the wrong one would still be read and fail the
  // separate gzip check.
  archive_read_support_filter_all(a);
  archive_read_support_format_all(a);
  EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 10240), ARCHIVE_OK);
  struct archive_entry* entry = nullptr;
  while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
    // The strings belong to libarchive and last only until the next header is read, so they are
    // copied here.
    ArchivedEntry e{archive_entry_pathname(entry), archive_entry_filetype(entry), archive_entry_size(entry),
                    archive_entry_symlink(entry) ? archive_entry_symlink(entry) : "", ""};
    std::string content(static_cast<std::size_t>(e.size), '\0');
    if (e.size > 0) archive_read_data(a, content.data(), content.size());
    e.content = content;
    out.push_back(e);
  }
  *gzip = archive_filter_code(a, 0) == ARCHIVE_FILTER_GZIP;
  // Freed last, because the compression query above still needs the handle.
  archive_read_free(a);
  return out;
}

TEST(PackageArchive, GnuTarGzipWithLongNamesAndLinks) {
  TempDir dir;
  // The classic tar header has 100 bytes each for the name and the link target; 150 and 300
  // characters exceed them and need the GNU long-name entries.
  std::string long_name(150, 'n');
  std::string long_target(300, 't');
  write_file(dir / "App.app/Contents/MacOS/app", "binary");
  write_file(dir / ("App.app/Contents/" + long_name), "long");
  write_file(dir / "App.app/b.txt", "b");
  ::symlink("Contents/MacOS/app", (dir / "App.app/run").c_str());
  ::symlink(long_target.c_str(), (dir / "App.app/far").c_str());
  auto size = create_package_archive(dir / "App.app", dir / "out.tar.gz", kMaxSelectionBytes, {});
  ASSERT_TRUE(size.ok()) << directory_error_code(size.error());
  // The value returned is the compressed size on disk, the one a receiver will be told, not the
  // sum of the contents.
  EXPECT_EQ(*size, fs::file_size(dir / "out.tar.gz"));
  EXPECT_FALSE(fs::exists(dir / "out.tar.gz.partial"));
  bool gzip = false;
  auto entries = read_archive(dir / "out.tar.gz", &gzip);
  EXPECT_TRUE(gzip);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  // Children of one folder together in byte order; the last sub-folder written is listed next.
  // Folder entries carry tar's usual trailing slash.
  EXPECT_EQ(names, (std::vector<std::string>{"App.app/", "App.app/Contents/", "App.app/b.txt", "App.app/far",
                                             "App.app/run", "App.app/Contents/MacOS/",
                                             "App.app/Contents/" + long_name, "App.app/Contents/MacOS/app"}));
  // The indexes follow the list above: 0 is the package folder, 3 the link "far", 4 the link
  // "run", 6 the long-named file and 7 the program.
  EXPECT_EQ(entries[0].type, static_cast<unsigned>(AE_IFDIR));
  EXPECT_EQ(entries[3].type, static_cast<unsigned>(AE_IFLNK));
  // All 300 characters come back, so the target was not cut at the header's limit.
  EXPECT_EQ(entries[3].link, long_target);
  EXPECT_EQ(entries[4].link, "Contents/MacOS/app");
  EXPECT_EQ(entries[6].content, "long");
  EXPECT_EQ(entries[7].content, "binary");
}

TEST(PackageArchive, RefusalsLeaveNothingBehind) {
  TempDir dir;
  // setup adds the one offending entry to a package that is otherwise valid.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> setup;
    const char* code;
  };
  std::vector<Case> cases = {
      {"link target too long", [](const fs::path& p) { ::symlink(std::string(1025, 'x').c_str(), (p / "l").c_str()); },
       "manifest.link_target_invalid"},
      {"fifo", [](const fs::path& p) { ::mkfifo((p / "pipe").c_str(), 0600); }, "manifest.special_source"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path package = dir / (std::string(c.name) + ".app");
    // A regular file is present in each case, so the package has something to archive besides the
    // offending entry.
    write_file(package / "f", "x");
    c.setup(package);
    fs::path archive = dir / (std::string(c.name) + ".tar.gz");
    auto result = create_package_archive(package, archive, kMaxSelectionBytes, {});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(directory_error_code(result.error()), c.code);
    EXPECT_FALSE(fs::exists(archive));
    // A failure must remove the partial file too, or it would stay behind under a name derived
    // from the archive's.
    EXPECT_FALSE(fs::exists(partial_archive_path(archive)));
  }
  write_file(dir / "big.app/f", "12345");
  // The cap is 4 bytes and the content has 5, so the archive is refused as too large.
  auto too_large = create_package_archive(dir / "big.app", dir / "big.tar.gz", 4, {});
  ASSERT_FALSE(too_large.ok());
  EXPECT_EQ(directory_error_code(too_large.error()), "selection.total_too_large");
  auto cancelled = create_package_archive(dir / "big.app", dir / "big.tar.gz", kMaxSelectionBytes, [] { return true; });
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(directory_error_code(cancelled.error()), "transfer.cancelled");
}

TEST(PackageStaging, ReuseAndDistinctArchiveNames) {
  TempDir dir;
  write_file(dir / "A.app/f", "a");
  write_file(dir / "B.app/f", "b");
  // Before staging an entry has no source, only the archive's name in the manifest and the package
  // folder to read.
  std::vector<ScanEntry> entries = {{std::nullopt, "x/A.app.tar.gz", dir / "A.app", 0, false},
                                    {std::nullopt, "x/B.app.tar.gz", dir / "B.app", 0, false}};
  auto staged = stage_outgoing_packages(dir / "data", entries, std::nullopt, {}, {});
  ASSERT_TRUE(staged.ok()) << staged.error();
  // The file name comes from the manifest path: the first 32 hex digits of its hash, which is 16
  // bytes. Different paths thus get different names in the one flat folder, and a retry finds the
  // same name again.
  std::string expected_name = to_hex(blake3(as_bytes("x/A.app.tar.gz"))).substr(0, 32) + ".tar.gz";
  EXPECT_EQ(entries[0].source->text, (*staged / expected_name).native());
  EXPECT_NE(entries[0].source->text, entries[1].source->text);
  // Clearing package_folder turns the entry into an ordinary file, so it is not packed a second
  // time.
  EXPECT_FALSE(entries[0].package_folder.has_value());
  // Mode 0600: readable and writable by the owner only.
  EXPECT_EQ(fs::status(entries[0].source->text).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // A retry reuses the recorded folder and its finished archive; a leftover partial is overwritten.
  write_file(*staged / "leftover.tar.gz.partial", "junk");
  // An unchanged modification time shows that the retry did not write the archive again.
  auto before = fs::last_write_time(entries[0].source->text);
  std::vector<ScanEntry> retry = {{std::nullopt, "x/A.app.tar.gz", dir / "A.app", 0, false}};
  auto again = stage_outgoing_packages(dir / "data", retry, *staged, {}, {});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *staged);
  EXPECT_EQ(fs::last_write_time(retry[0].source->text), before);
}

TEST(PackageStaging, StartUpCleanUp) {
  TempDir dir;
  fs::path root = dir / "data/outgoing-packages";
  // Only a folder named with 32 lower-case digits counts as a staging folder. The upper-case name
  // and the one with 31 characters break that rule and must survive, like the plain file.
  std::string referenced(32, 'a'), unreferenced(32, 'b'), upper(32, 'C'), short_name(31, 'd');
  for (const auto& name : {referenced, unreferenced, upper, short_name}) fs::create_directories(root / name);
  write_file(root / referenced / "x.tar.gz", "keep");
  write_file(root / referenced / "y.tar.gz.partial", "drop");
  write_file(root / "plain-file", "keep");
  std::vector<std::string> lines;
  LogSink log;
  log.line = [&](std::string_view line) { lines.emplace_back(line); };
  std::string asked;
  // The query receives a piece of text to look for and returns the source paths still in use. A
  // folder is kept when one of these paths lies in it.
  clean_package_staging(dir / "data", [&](std::string_view text) -> Result<std::vector<std::string>, std::string> {
    asked = std::string(text);
    return std::vector<std::string>{(root / referenced / "x.tar.gz").native()};
  }, log);
  EXPECT_EQ(asked, "outgoing-packages");
  EXPECT_TRUE(fs::exists(root / referenced / "x.tar.gz"));
  // Partial files go even from a folder that is kept, since no finished archive depends on them.
  EXPECT_FALSE(fs::exists(root / referenced / "y.tar.gz.partial"));
  EXPECT_FALSE(fs::exists(root / unreferenced));
  EXPECT_TRUE(fs::exists(root / upper));
  EXPECT_TRUE(fs::exists(root / short_name));
  EXPECT_TRUE(fs::exists(root / "plain-file"));
  // The count covers removed folders only; the partial file dropped from the kept folder does not
  // add to it.
  EXPECT_EQ(lines, (std::vector<std::string>{"STARTUP package_staging_removed count=1"}));

  // A failing query removes nothing; a missing root is not created.
  lines.clear();
  // The first pass deleted this folder, so it is made again to give the failing query something it
  // could wrongly remove.
  fs::create_directories(root / unreferenced);
  clean_package_staging(dir / "data", [](std::string_view) -> Result<std::vector<std::string>, std::string> {
    return fail(std::string("storage.query_failed"));
  }, log);
  EXPECT_TRUE(fs::exists(root / unreferenced));
  EXPECT_EQ(lines, (std::vector<std::string>{"STARTUP package_staging_query_failed"}));
  clean_package_staging(dir / "none", [](std::string_view) -> Result<std::vector<std::string>, std::string> {
    return std::vector<std::string>{};
  }, log);
  EXPECT_FALSE(fs::exists(dir / "none/outgoing-packages"));
}

}  // namespace
}  // namespace pelvane::core

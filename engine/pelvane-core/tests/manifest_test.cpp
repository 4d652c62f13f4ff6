/*
 * Runs the manifest scan over small trees built in temporary folders and checks either the
 * resulting item list or the error code. Two entry points are used: scan_selection_manifest, whose
 * error is the code itself, and scan_manifest, whose error carries a code plus an optional summary
 * of links and which can also stage archives below a data folder. Each test first writes its
 * files, then describes them as SelectedEntry values, then scans, because the sizes in the
 * selection are compared with what is on disk. The size limits are probed on both sides: the
 * largest accepted tree first, then one entry more.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pelvane/base/blake3.hpp"
#include "pelvane/base/hex.hpp"
#include "pelvane/core/manifest.hpp"
#include "test_support.hpp"

namespace pelvane::core {
namespace {

namespace fs = std::filesystem;

using test::TempDir;
using test::write_file;

// Folders are selected with size 0; the last field marks the entry as a directory.
SelectedEntry folder(const fs::path& path, std::string name) { return {path.native(), std::move(name), 0, true}; }
// The size is read from disk at this call, so the file must already exist and must not change
// before the scan, or the scan answers file.source_changed.
SelectedEntry file(const fs::path& path, std::string name) {
  return {path.native(), std::move(name), fs::file_size(path), false};
}

// Folds success and failure into one string so that a test can compare a whole scan in one
// expectation. The predicate returns false, so these scans are not cancelled.
std::string scan_code(const std::vector<SelectedEntry>& selection, LinkPolicy policy = LinkPolicy::Ask) {
  auto result = scan_selection_manifest(selection, policy, [] { return false; });
  return result ? "ok" : result.error();
}

TEST(ManifestScan, FolderOrderIdsDigestAndHashes) {
  TempDir dir;
  write_file(dir / "Docs/b.txt", "bee");
  write_file(dir / "Docs/A.txt", "A");
  write_file(dir / "Docs/a/x.txt", "");
  auto scanned = scan_manifest({folder(dir / "Docs", "Docs")}, LinkPolicy::Ask, dir / "data", std::nullopt, {});
  ASSERT_TRUE(scanned.ok()) << scanned.error().code;
  const auto& items = scanned->items;
  std::vector<std::string> paths;
  for (const auto& item : items) paths.push_back(item.relative_path);
  // Siblings are in byte order, so 'A' (0x41) precedes 'a' (0x61), which precedes 'b' (0x62). A
  // folder is followed at once by its own children, which is why Docs/a/x.txt comes ahead of
  // Docs/b.txt.
  EXPECT_EQ(paths, (std::vector<std::string>{"Docs", "Docs/A.txt", "Docs/a", "Docs/a/x.txt", "Docs/b.txt"}));
  // Ids are the one-based position in the sorted list, written as 16 big-endian bytes: index 2
  // gives 3. A change in sorting therefore changes ids and the digest with them.
  EXPECT_EQ(to_hex(items[2].file_id), "00000000000000000000000000000003");
  EXPECT_TRUE(items[0].is_directory);
  // A folder has no hash at all, unlike an empty file, which carries the hash of zero bytes.
  EXPECT_FALSE(items[0].content_hash.has_value());
  EXPECT_EQ(items[0].modified_ms, 0);
  EXPECT_EQ(*items[1].content_hash, blake3(as_bytes("A")));
  EXPECT_EQ(*items[3].content_hash, blake3(ByteView{}));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "Docs/b.txt").c_str(), &st), 0);
  // Nanoseconds are cut down to whole milliseconds, not rounded: 5 s and 1,999,999 ns give 5001.
  EXPECT_EQ(items[4].modified_ms, st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1'000'000);
  EXPECT_EQ(items[4].size, 3u);

  // The digest, recomputed from its definition.
  Bytes expected(std::begin("pelvane-manifest-v1"), std::end("pelvane-manifest-v1"));  // with the 0x00
  // Each item adds its id, its path, a zero byte that ends the path, the size and, for files only,
  // the content hash. Items go in list order, so the same items in another order give another
  // digest.
  for (const auto& item : items) {
    expected.insert(expected.end(), item.file_id.begin(), item.file_id.end());
    expected.insert(expected.end(), item.relative_path.begin(), item.relative_path.end());
    expected.push_back(0);
    // The size takes eight bytes, highest first: a size of 3 becomes seven zero bytes and then
    // 0x03.
    for (int i = 7; i >= 0; --i) expected.push_back(static_cast<std::uint8_t>(item.size >> (8 * i)));
    if (item.content_hash) expected.insert(expected.end(), item.content_hash->begin(), item.content_hash->end());
  }
  EXPECT_EQ(compute_manifest_digest(items), blake3(expected));
  // With no items the digest still covers the prefix. The explicit length 20 keeps the zero byte
  // after the 19 visible characters; a view built from the literal alone would stop before it.
  EXPECT_EQ(compute_manifest_digest({}), blake3(as_bytes(std::string_view("pelvane-manifest-v1\0", 20))));
}

TEST(ManifestScan, CaseCollisionsAcrossRootsAndInsideFolders) {
  TempDir dir;
  write_file(dir / "one/Report", "1");
  write_file(dir / "two/report", "2");
  // The two files live in different folders, but both names become "report" at the top level of
  // the manifest, so they would clash at a receiver that ignores case.
  EXPECT_EQ(scan_code({file(dir / "one/Report", "Report"), file(dir / "two/report", "report")}),
            "manifest.case_collision");
  // Both names must exist side by side, so this test needs a temporary folder on a case-sensitive
  // file system.
  write_file(dir / "f/Read.me", "1");
  write_file(dir / "f/read.me", "2");
  EXPECT_EQ(scan_code({folder(dir / "f", "f")}), "manifest.case_collision");
  // Full Unicode lower-casing: a capital sharp-s style pair differing beyond ASCII.
  write_file(dir / "g/\xC3\x89t\xC3\xA9", "1");   // Été
  write_file(dir / "g/\xC3\xA9t\xC3\xA9", "2");   // été
  // Only the first letter differs, as bytes C3 89 against C3 A9. Lower-casing that handled ASCII
  // alone would let this pair through.
  EXPECT_EQ(scan_code({folder(dir / "g", "g")}), "manifest.case_collision");
  // The result can be longer than the input, here three bytes from two, so lower-casing cannot be
  // done in place.
  EXPECT_EQ(lower_case_full("\xC4\xB0"), "i\xCC\x87");  // İ lower-cases to two code points
}

TEST(ManifestScan, SelectionRefusals) {
  TempDir dir;
  write_file(dir / "a.txt", "abc");
  ::symlink("a.txt", (dir / "link").c_str());
  // The file holds 3 bytes but the selection claims 4, as if it had changed after it was picked.
  SelectedEntry wrong_size{(dir / "a.txt").native(), "a.txt", 4, false};
  EXPECT_EQ(scan_code({wrong_size}), "file.source_changed");
  // The claimed size 3 is that of the link's target, yet the entry is refused: a selected link
  // does not stand in for the file it points to.
  EXPECT_EQ(scan_code({{(dir / "link").native(), "link", 3, false}}), "file.source_changed");
  EXPECT_EQ(scan_code({{(dir / "missing").native(), "missing", 0, false}}), "file.source_metadata");
  // The source path is valid here and in the next case; it is the name meant for the manifest that
  // is refused.
  EXPECT_EQ(scan_code({{(dir / "a.txt").native(), "../a.txt", 3, false}}), "file.unsafe_path");
  // The reserved device name is caught in lower case and with an extension.
  EXPECT_EQ(scan_code({{(dir / "a.txt").native(), "con.txt", 3, false}}), "file.unsafe_path");
  // The entry says directory while the disk has a regular file.
  EXPECT_EQ(scan_code({{(dir / "a.txt").native(), "a.txt", 3, true}}), "file.source_changed");
  // No descriptor was registered under number 999, so the locator cannot be opened.
  EXPECT_EQ(scan_code({{"native-fd:v1:999", "x", 1, false}}), "file.source_permission");
  // A directory lease is accepted by this scan although the test registers no such lease.
  EXPECT_EQ(scan_code({{"native-dir:v1:lease", "x", 0, true}}), "ok");
}

TEST(ManifestScan, WidthDepthAndEntryLimits) {
  TempDir dir;
  fs::create_directories(dir / "wide");
  // The width limit is inclusive: 10,000 children pass and the next one is refused.
  for (int i = 0; i < 10'000; ++i) write_file(dir / ("wide/f" + std::to_string(i)), "");
  EXPECT_EQ(scan_code({folder(dir / "wide", "wide")}), "ok");
  write_file(dir / "wide/f10000", "");
  EXPECT_EQ(scan_code({folder(dir / "wide", "wide")}), "manifest.directory_too_wide");

  fs::path deep = dir / "deep";
  // Builds 64 levels below the selected folder, the deepest accepted nesting; the level added
  // afterwards is the 65th.
  for (int i = 0; i < 64; ++i) deep /= "d";
  fs::create_directories(deep);
  EXPECT_EQ(scan_code({folder(dir / "deep", "deep")}), "ok");
  fs::create_directories(deep / "d");
  EXPECT_EQ(scan_code({folder(dir / "deep", "deep")}), "manifest.too_deep");
}

TEST(ManifestScan, TooManyEntriesAcrossSelectedRoots) {
  TempDir dir;
  // 10 folders of 9,999 files plus their folder entries: 100,000 entries exactly.
  std::vector<SelectedEntry> selection;
  for (int f = 0; f < 10; ++f) {
    fs::path root = dir / ("r" + std::to_string(f));
    fs::create_directories(root);
    // With 9,999 files each folder stays below the width limit of 10,000, so only the total can
    // cause a refusal.
    for (int i = 0; i < 9'999; ++i) {
      int fd = ::open((root / ("f" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY, 0644);
      ::close(fd);
    }
    selection.push_back(folder(root, "r" + std::to_string(f)));
  }
  EXPECT_EQ(scan_code(selection), "ok");
  // The 100,001st entry is a separate root, which shows that the count runs over the whole
  // selection and does not restart for each root.
  write_file(dir / "extra", "");
  selection.push_back(file(dir / "extra", "extra"));
  EXPECT_EQ(scan_code(selection), "manifest.too_many_entries");
}

TEST(ManifestScan, SpecialAndNonUtf8Entries) {
  TempDir dir;
  fs::create_directories(dir / "fifo");
  // A pipe has no fixed content to hash or send, so it stops the scan instead of being left out.
  ASSERT_EQ(::mkfifo((dir / "fifo/pipe").c_str(), 0600), 0);
  EXPECT_EQ(scan_code({folder(dir / "fifo", "fifo")}), "manifest.special_source");
  write_file(dir / "bad/ok.txt", "");
  // The byte 0xFF cannot occur in valid UTF-8. One such name fails the whole scan, even with a
  // valid sibling next to it.
  write_file(dir / "bad" / std::string("x\xFF"), "");
  EXPECT_EQ(scan_code({folder(dir / "bad", "bad")}), "manifest.non_utf8_path");
  write_file(dir / "unsafe/a:b", "");
  EXPECT_EQ(scan_code({folder(dir / "unsafe", "unsafe")}), "file.unsafe_path");
}

// Plain.app holds no link and is walked like any folder under all three policies. Tool.APP holds
// one, so it is handled as a unit, and its upper-case extension counts as a package extension too.
TEST(ManifestScan, PackagesAndLinksUnderEachPolicy) {
  TempDir dir;
  write_file(dir / "sel/Plain.app/Contents/Info.plist", "plist");
  write_file(dir / "sel/Tool.APP/bin/tool", "tool");
  ::symlink("bin/tool", (dir / "sel/Tool.APP/current").c_str());
  write_file(dir / "sel/readme.txt", "hi");
  auto selection = std::vector<SelectedEntry>{folder(dir / "sel", "sel")};

  auto ask = scan_manifest(selection, LinkPolicy::Ask, dir / "data", std::nullopt, {});
  ASSERT_FALSE(ask.ok());
  EXPECT_EQ(ask.error().code, "manifest.symlink_source");
  ASSERT_TRUE(ask.error().summary.has_value());
  // The package is named once, and the link inside it is not repeated among the loose links.
  EXPECT_EQ(ask.error().summary->packages, (std::vector<std::string>{"sel/Tool.APP"}));
  EXPECT_TRUE(ask.error().summary->loose_links.empty());

  // Skip drops the whole package, not just its link: bin/tool is a regular file and is still
  // missing from the list below.
  auto skip = scan_manifest(selection, LinkPolicy::Skip, dir / "data", std::nullopt, {});
  ASSERT_TRUE(skip.ok()) << skip.error().code;
  std::vector<std::string> skipped;
  for (const auto& item : skip->items) skipped.push_back(item.relative_path);
  EXPECT_EQ(skipped, (std::vector<std::string>{"sel", "sel/Plain.app", "sel/Plain.app/Contents",
                                                "sel/Plain.app/Contents/Info.plist", "sel/readme.txt"}));
  EXPECT_FALSE(skip->staging_folder.has_value());

  auto package = scan_manifest(selection, LinkPolicy::Package, dir / "data", std::nullopt, {});
  ASSERT_TRUE(package.ok()) << package.error().code;
  std::vector<std::string> packaged;
  for (const auto& item : package->items) packaged.push_back(item.relative_path);
  // The archive takes the place of the package folder and is sorted under its own name, so 'T'
  // (0x54) comes before the 'r' (0x72) of readme.txt.
  EXPECT_EQ(packaged, (std::vector<std::string>{"sel", "sel/Plain.app", "sel/Plain.app/Contents",
                                                 "sel/Plain.app/Contents/Info.plist", "sel/Tool.APP.tar.gz",
                                                 "sel/readme.txt"}));
  const ManifestItem& archive = package->items[4];
  ASSERT_TRUE(archive.source.has_value());
  // Size and hash describe the finished archive, since that is what gets sent, not the folder it
  // was made from.
  EXPECT_EQ(archive.size, fs::file_size(archive.source->text));
  EXPECT_EQ(*archive.content_hash, blake3(as_bytes(test::read_file(archive.source->text))));
  ASSERT_TRUE(package->staging_folder.has_value());
  EXPECT_EQ(package->staging_folder->parent_path(), dir / "data/outgoing-packages");
  // The staging folder has mode 0700: owner only.
  EXPECT_EQ(fs::status(*package->staging_folder).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(ManifestScan, LooseLinksSummaryAndNothingToSend) {
  TempDir dir;
  fs::create_directories(dir / "links");
  // Two digits, l00 to l11, make byte order equal numeric order. The targets do not exist, so the
  // links are reported without being followed.
  for (int i = 0; i < 12; ++i) ::symlink("/nowhere", (dir / ("links/l" + std::to_string(i / 10) + std::to_string(i % 10))).c_str());
  auto selection = std::vector<SelectedEntry>{folder(dir / "links", "links")};
  auto ask = scan_manifest(selection, LinkPolicy::Ask, dir / "data", std::nullopt, {});
  ASSERT_FALSE(ask.ok());
  EXPECT_EQ(ask.error().code, "manifest.symlink_source");
  ASSERT_TRUE(ask.error().summary.has_value());
  // The summary lists at most ten links and counts the rest: 12 found, 10 listed, 2 omitted.
  EXPECT_EQ(ask.error().summary->loose_links.size(), 10u);
  EXPECT_EQ(ask.error().summary->loose_links.front(), "links/l00");
  EXPECT_EQ(ask.error().summary->omitted, 2u);
  auto skip = scan_manifest(selection, LinkPolicy::Skip, dir / "data", std::nullopt, {});
  ASSERT_FALSE(skip.ok());
  // With its links left out only the folder itself remains, and a folder alone is not enough to
  // send.
  EXPECT_EQ(skip.error().code, "manifest.nothing_to_send");
  write_file(dir / "links/real.txt", "x");
  auto with_file = scan_manifest(selection, LinkPolicy::Skip, dir / "data", std::nullopt, {});
  ASSERT_TRUE(with_file.ok());
  // The folder and real.txt; the twelve links are dropped without an error once there is a file to
  // send.
  EXPECT_EQ(with_file->items.size(), 2u);
}

TEST(ManifestScan, CancellationStopsTheWalk) {
  TempDir dir;
  write_file(dir / "c/a", "1");
  // The predicate is true from its first call, so the scan ends with the cancellation code
  // although the tree itself is valid.
  auto result = scan_selection_manifest({folder(dir / "c", "c")}, LinkPolicy::Ask, [] { return true; });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "transfer.cancelled");
}

}  // namespace
}  // namespace pelvane::core

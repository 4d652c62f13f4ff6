// Package extraction: hostile archives are refused with nothing written outside staging;
// accepted ones get fixed permissions; the limits hold.

#include "install/extract.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "lib/text.hpp"
#include "test_support.hpp"

namespace pelvane::updater::install {
namespace {

using namespace testing;

// Builds small zip packages, extracts them into a staging folder and checks both what appears
// there and what changes around it. The accepted bundle is the base: hostile cases add one bad
// entry to it, and the limit cases count its entries and bytes. Refusals are compared with a
// listing taken before the package was written, so a stray file beside staging shows up. Modes are
// read without following links, so a link reports its own type.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode;
}

// root/parent/staging, with a bystander file beside staging.
struct Extraction {
  TempDir tmp;
  fs::path parent = tmp / "parent";
  fs::path staging = parent / ".pelvane-update-42";
  fs::path package = tmp / "update.zip";

  // Creates parent and staging together. The bystander gives the listing something beside staging
  // that a stray write could change.
  Extraction() {
    fs::create_directories(staging);
    write_file(parent / "bystander", "untouched");
  }
  // Everything under the temporary folder except the staging tree.
  std::string outside() const {
    std::string listing = tree_listing(tmp.path());
    std::string out;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
      // The trailing slash hides what is inside staging but not an entry for the folder itself.
      // The package is left out too, because the tests write it after taking the first listing.
      if (!line.starts_with("parent/.pelvane-update-42/") && !line.starts_with("update.zip "))
        out += line + "\n";
    }
    return out;
  }
};

// The modes differ on purpose from the ones expected after extraction. The bin, lib and share
// folders have no entries of their own, so they must be made for their files, and the link comes
// before the file it names.
std::vector<ZipEntry> bundle_entries() {
  return {{ZipEntry::Folder, "Pelvane/", "", 0755},
          {ZipEntry::File, "Pelvane/bundle-info", "identifier=a.b\n", 0600},
          {ZipEntry::File, "Pelvane/bin/pelvane", "#!/bin/sh\n", 0700},
          {ZipEntry::Link, "Pelvane/lib/libx.so.1", "libx.so", 0777},
          {ZipEntry::File, "Pelvane/lib/libx.so", "x", 0666},
          {ZipEntry::File, "Pelvane/share/caf\xc3\xa9.txt", "", 0644}};
}

// "Pelvane/d/.../d" of this many parts.
std::string deep(std::size_t parts) {
  std::string path = "Pelvane";
  // Starts at 1 because "Pelvane" is the first part: deep(3) gives "Pelvane/d/d".
  for (std::size_t i = 1; i < parts; ++i) path += "/d";
  return path;
}

TEST(Extract, WritesFilesAndFoldersWithFixedModes) {
  Extraction e;
  write_zip(e.package, bundle_entries());
  ASSERT_TRUE(extract_package(e.package, e.staging));
  const fs::path bundle = e.staging / "Pelvane";
  // Modes are normalised, not copied: the script stored as 0700 becomes 0755, while files stored
  // as 0600 and 0666 both become 0644. The comparison is exact, so a leftover special bit would
  // fail it as well.
  EXPECT_EQ(mode_of(bundle), S_IFDIR | 0755);
  EXPECT_EQ(mode_of(bundle / "bin"), S_IFDIR | 0755);  // created for its file
  EXPECT_EQ(mode_of(bundle / "bundle-info"), S_IFREG | 0644);
  EXPECT_EQ(mode_of(bundle / "bin/pelvane"), S_IFREG | 0755);
  EXPECT_EQ(mode_of(bundle / "lib/libx.so"), S_IFREG | 0644);
  EXPECT_EQ(fs::read_symlink(bundle / "lib/libx.so.1"), "libx.so");
  EXPECT_EQ(read_file(bundle / "bin/pelvane"), "#!/bin/sh\n");
  EXPECT_TRUE(fs::exists(bundle / "share/caf\xc3\xa9.txt"));
}

TEST(Extract, RefusesHostilePackages) {
  // Puts the bad entry last, after six good ones, so a refusal must also hold once valid entries
  // have gone before it.
  auto plus = [](ZipEntry extra) {
    auto entries = bundle_entries();
    entries.push_back(std::move(extra));
    return entries;
  };
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
  };
  // Both traversal names would land in parent: staging/Pelvane/../../escaped is parent/escaped,
  // beside the bystander. In the row that writes through a link, the target "." stays inside the
  // bundle, so the file placed beneath the link is what matters.
  const std::vector<Case> cases = {
      {"traversal", plus({ZipEntry::File, "Pelvane/../../escaped", "x"})},
      {"leading traversal", plus({ZipEntry::File, "../escaped", "x"})},
      {"absolute path", plus({ZipEntry::File, "/tmp/pelvane-escaped-" + std::to_string(::getpid()), "x"})},
      {"dot part", plus({ZipEntry::File, "Pelvane/./x", "x"})},
      {"empty part", plus({ZipEntry::File, "Pelvane//x", "x"})},
      {"control byte", plus({ZipEntry::File, "Pelvane/x\ty", "x"})},
      {"link out", plus({ZipEntry::Link, "Pelvane/out", "../../parent"})},
      {"absolute link", plus({ZipEntry::Link, "Pelvane/out", "/etc"})},
      {"writing through a link",
       {{ZipEntry::Link, "Pelvane/lib", "."}, {ZipEntry::File, "Pelvane/lib/x", "x"}}},
      {"set-user-id", plus({ZipEntry::File, "Pelvane/bin/su", "x", 04755})},
      {"set-group-id folder", plus({ZipEntry::Folder, "Pelvane/g/", "", 02755})},
      {"sticky", plus({ZipEntry::File, "Pelvane/s", "x", 01644})},
      {"duplicate file", plus({ZipEntry::File, "Pelvane/bin/pelvane", "#!/bin/sh\nevil\n", 0755})},
      {"deeper than a bundle may be", plus({ZipEntry::File, deep(kMaxBundleDepth + 2), "x"})},
      {"name that is not UTF-8", plus({ZipEntry::File, "Pelvane/share/x\xff", "x"})},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    Extraction e;
    const std::string before = e.outside();
    write_zip(e.package, row.entries);
    auto result = extract_package(e.package, e.staging);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), "update.digest");
    EXPECT_EQ(e.outside(), before);
    // The absolute path lies outside the folder that outside() lists, so it needs its own check.
    // The process id keeps parallel runs apart.
    EXPECT_FALSE(fs::exists("/tmp/pelvane-escaped-" + std::to_string(::getpid())));
  }
}

TEST(Extract, RefusesOtherFormatsAndDamage) {
  Extraction e;
  write_zip(e.package, bundle_entries());
  // Reads the good package back so that it can be halved. A zip keeps its central directory at the
  // end, so the first half has lost it.
  const std::string zip = read_file(e.package);
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"not an archive", "just text"},
      {"empty file", ""},
      {"tar", std::string(512, '\0')},
      {"cut short", zip.substr(0, zip.size() / 2)},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    Extraction other;
    write_file(other.package, row.bytes);
    auto result = extract_package(other.package, other.staging);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), "update.digest");
  }
  // A package that cannot be opened is reported as update.digest here, while the digest command
  // answers update.io for a missing file.
  EXPECT_EQ(extract_package(e.tmp / "missing.zip", e.staging).error().code(), "update.digest");
}

TEST(Extract, Limits) {
  struct Case {
    const char* name;
    // Entries first, then bytes. Folders and links count as entries, which gives 6; the bytes are
    // 15 for bundle-info, 10 for the script and 1 for libx.so, 26 in all, without the link's
    // target. Both limits are inclusive.
    ExtractLimits limits;
    bool accepted;
  };
  // 6 entries holding 26 bytes of file content.
  const std::vector<Case> cases = {
      {"at both limits", {6, 26}, true},
      {"one entry too many", {5, 26}, false},
      {"one byte too many", {6, 25}, false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    Extraction e;
    write_zip(e.package, bundle_entries());
    EXPECT_EQ(extract_package(e.package, e.staging, row.limits).ok(), row.accepted);
  }
  EXPECT_EQ(ExtractLimits{}.entries, 200000u);
  EXPECT_EQ(ExtractLimits{}.bytes, 4ull << 30);
}

TEST(Extract, EntryPaths) {
  struct Case {
    std::string path;
    bool folder;
    bool safe;
  };
  // One trailing slash is allowed, and only for a folder. It adds no depth: the deepest accepted
  // path has kMaxBundleDepth + 1 parts with or without it, the bundle folder being the first. A
  // lone \xc3 starts a two-byte character that never ends, so it is refused like \xff.
  for (const auto& row : {Case{"a/b", false, true}, Case{"a/b/", true, true}, Case{"a/b/", false, false},
                          Case{"a/b//", true, false}, Case{"", false, false}, Case{"/a", false, false},
                          Case{"a/../b", false, false}, Case{"..", true, false}, Case{"a/\x7f", false, false},
                          Case{"a/\xc3\xa9", false, true}, Case{"a/\xff", false, false},
                          Case{"a/\xc3", false, false}, Case{deep(kMaxBundleDepth + 1), false, true},
                          Case{deep(kMaxBundleDepth + 1) + "/", true, true},
                          Case{deep(kMaxBundleDepth + 2), false, false}}) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(safe_entry_path(row.path, row.folder), row.safe);
  }
}

}  // namespace
}  // namespace pelvane::updater::install

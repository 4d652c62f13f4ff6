/*
 * Checks how received files get their names, folders, part files and final database state, using
 * real temporary directories and a test database. Entries built by `entry` go through
 * prepare_receive_entries, which plans a destination and part path for each file; one test carries
 * that plan on through opening, writing and committing the part file. Failures are compared by
 * their text codes. Several tests reuse the same directory from step to step, so the order of
 * their statements matters.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "pelvane/base/blake3.hpp"
#include "pelvane/core/destination.hpp"
#include "pelvane/core/manifest.hpp"
#include "pelvane/core/part_file.hpp"
#include "storage_fixture.hpp"

namespace pelvane::core {
namespace {

namespace fs = std::filesystem;

using test::TempDir;

// Builds a manifest entry whose 16-byte id is zero except for the last byte, `n`, so entries in a
// batch stay distinct. Size and digest are filled in from the content for files only; a directory
// ignores `content` and keeps the defaults, which lets the invalid-directory case below break one
// rule by setting a size.
protocol::FileEntry entry(std::uint8_t n, std::string path, std::string_view content,
                          protocol::EntryType type = protocol::EntryType::file) {
  protocol::FileEntry e;
  e.file_id = Bytes(16, 0);
  e.file_id[15] = n;
  e.relative_path = std::move(path);
  e.type = type;
  if (type == protocol::EntryType::file) {
    e.size = content.size();
    Digest d = blake3(as_bytes(content));
    e.content_hash = Bytes(d.begin(), d.end());
  }
  return e;
}

// The set of taken names is both read and extended: with a.txt and a (1).txt on disk the result is
// a (2).txt, and that name is then in the set, so a later pick in the same batch cannot choose it
// again.
TEST(ConflictFreeNames, CandidatesAndTakenNames) {
  TempDir dir;
  test::write_file(dir / "a.txt", "");
  test::write_file(dir / "a (1).txt", "");
  TakenNames taken;
  EXPECT_EQ(*pick_conflict_free_name(dir.path(), "a.txt", taken), "a (2).txt");
  EXPECT_TRUE(taken.contains("a (2).txt"));
  // Nothing named "sub" is on disk here, so the set alone blocks number 1: sub/A (1).txt matches
  // sub/a (1).txt once case is ignored.
  TakenNames upper{"sub/a (1).txt"};
  EXPECT_EQ(*pick_conflict_free_name(dir.path(), "sub/A.txt", upper), "sub/A (2).txt");  // taken in any case
  // The dot that starts a hidden name does not begin an extension, so the number goes at the end.
  EXPECT_EQ(*pick_conflict_free_name(dir.path(), "photos/.env", taken), "photos/.env (1)");
  // No file called "name" exists, yet the answer is numbered: the function looks for an
  // alternative and does not try the plain name first.
  EXPECT_EQ(*pick_conflict_free_name(dir.path(), "name", taken), "name (1)");
  // Only the last extension is split off, which leaves "archive.tar" as the stem.
  EXPECT_EQ(*pick_conflict_free_name(dir.path(), "archive.tar.gz", taken), "archive.tar (1).gz");
  // A dangling link is not a free name; a leftover part file blocks its name too.
  ::symlink("/nowhere", (dir / "d (1)").c_str());
  EXPECT_EQ(*pick_conflict_free_name(dir.path(), "d", taken), "d (2)");
  // The part file of "p (1)" is named with a leading dot and a trailing ".part", so this file
  // blocks number 1 although "p (1)" itself is free.
  test::write_file(dir / ".p (1).part", "");
  EXPECT_EQ(*pick_conflict_free_name(dir.path(), "p", taken), "p (2)");

  // A stem too long for the number is cut on a character boundary.
  std::string stem;
  while (stem.size() < 236) stem += "\xC3\xA9";  // é, two bytes each
  // The loop stops at 236 bytes, 118 characters. Adding " (1)" would make 244 bytes, so at least
  // two whole characters must go to stay within 240.
  std::string name = stem + ".txt";              // 240 bytes
  ASSERT_TRUE(validate_relative_path(name).ok());
  auto shortened = pick_conflict_free_name(dir.path(), name, taken);
  ASSERT_TRUE(shortened.ok());
  EXPECT_LE(shortened->size(), 240u);
  EXPECT_TRUE(shortened->ends_with(" (1).txt"));
  EXPECT_TRUE(validate_relative_path(*shortened).ok());
}

// The child "a/b" is listed before its parent "a" on purpose: callers may pass folders in any
// order.
TEST(Destination, PrepareFoldersInDepthOrder) {
  TempDir dir;
  ASSERT_TRUE(prepare_destination(dir / "root", {"a/b", "a", "c/d/e"}).ok());
  EXPECT_TRUE(fs::is_directory(dir / "root/a/b"));
  EXPECT_TRUE(fs::is_directory(dir / "root/c/d/e"));
  // A plain file stands where the folder "a" is needed, which is reported as a conflict.
  test::write_file(dir / "root2/a", "file");
  EXPECT_EQ(prepare_destination(dir / "root2", {"a/b", "a"}).error(), "file.destination_conflict");
  TempDir outside;
  ::symlink(outside.path().c_str(), (dir / "root/link").c_str());
  // The link points to a directory, but it leads out of the root, so it must not be followed; the
  // empty `outside` afterwards shows that "x" was not created through it.
  EXPECT_EQ(prepare_destination(dir / "root", {"link/x"}).error(), "file.destination_conflict");
  EXPECT_TRUE(fs::is_empty(outside.path()));
  // A path that climbs with ".." gets a different code from a link on disk, because the name
  // itself is unacceptable whatever the directory holds.
  EXPECT_EQ(prepare_destination(dir / "root", {"../x"}).error(), "file.unsafe_path");
  EXPECT_TRUE(check_free_space(dir / "root").ok());
  EXPECT_GT(*check_free_space(dir / "root"), 0u);
}

// Uses the testing hooks to count parent syncs and to make them fail. The steps share directories,
// so each expected count depends on which folders the earlier steps have already created.
TEST(Destination, EveryCreatedFolderIsSyncedIntoItsParent) {
  TempDir dir;
  // Each step runs in order; `syncs` counts the parent syncs it made, one per folder it created.
  struct Step {
    const char* name;
    std::function<std::string()> run;
    std::uint64_t syncs;
  };
  // These two adapters turn different result types into "ok" or an error code, so one loop can
  // check every step.
  auto code = [](const Result<void, std::string>& r) { return r ? std::string("ok") : r.error(); };
  auto part = [](const Result<PartFile, FileError>& r) { return r ? std::string("ok") : file_error_code(r.error()); };
  // Counts include the root when it is new: root, Docs and Docs/sub give 3, and r2, a and a/b give
  // 3. The space query creates the path it is asked about, so r3 and r3/x give 2.
  const Step steps[] = {
      {"root and two folders", [&] { return code(prepare_destination(dir / "root", {"Docs/sub", "Docs"})); }, 3},
      {"all there already", [&] { return code(prepare_destination(dir / "root", {"Docs/sub", "Docs"})); }, 0},
      {"a deeper folder only", [&] { return code(prepare_destination(dir / "root", {"Docs/sub/deeper"})); }, 1},
      {"folders on the way to a part file", [&] { return part(open_new_part(dir / "r2", "a/b/f", 1, false)); }, 3},
      {"a second file in them", [&] { return part(open_new_part(dir / "r2", "a/b/g", 1, false)); }, 0},
      {"the root of a space query", [&] { return check_free_space(dir / "r3/x") ? "ok" : "failed"; }, 2},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // The counter keeps running across steps, so only the difference belongs to this one.
    std::uint64_t before = testing::created_folder_syncs();
    EXPECT_EQ(step.run(), "ok");
    EXPECT_EQ(testing::created_folder_syncs() - before, step.syncs);
  }
  // A failed sync fails the step that created the folder; existing folders need none.
  testing::inject_folder_sync_failure(EIO);
  // The injected error stays active for the calls that follow. "New" has to be created and fails,
  // while "Docs/sub" already exists, needs no sync and still succeeds.
  EXPECT_EQ(code(prepare_destination(dir / "root", {"New"})), "file.create_directory");
  EXPECT_EQ(code(prepare_destination(dir / "root", {"Docs/sub"})), "ok");
  // r2 exists from an earlier step, so the first folder to create is "c" and the error names the
  // directory operation. In the next call r4 itself is missing, so the error names the root
  // operation instead.
  auto nested = open_new_part(dir / "r2", "c/f", 1, false);
  ASSERT_FALSE(nested.ok());
  EXPECT_EQ(nested.error().operation, "create_destination_directory");
  auto rooted = open_new_part(dir / "r4", "f", 1, false);
  ASSERT_FALSE(rooted.ok());
  EXPECT_EQ(rooted.error().operation, "create_destination_root");
  // Zero switches the failure off. The setting is not tied to this test's objects, so leaving it
  // on would affect later tests in the same process.
  testing::inject_folder_sync_failure(0);
}

// Plans the same batch under each conflict policy in one directory. This works only because
// planning leaves the existing files as they are; the later parts cover leftover part files and
// malformed entries.
TEST(Destination, IdenticalFilesPoliciesAndLeftovers) {
  test::StorageFixture db;
  TempDir dir;
  test::write_file(dir / "same.txt", "same");
  test::write_file(dir / "other.txt", "other");
  test::write_file(dir / "longer.txt", "much longer");
  TempDir outside;
  test::write_file(outside / "same.txt", "same");
  ::symlink(outside.path().c_str(), (dir / "via-link").c_str());
  std::vector<protocol::FileEntry> batch = {
      entry(1, "same.txt", "same"),    // identical: skipped under every policy
      entry(2, "other.txt", "OTHER"),  // same size, other digest: policy decides
      entry(3, "longer.txt", "short"),  // other size: policy decides without reading
      entry(4, "new.txt", "new"),
      entry(5, "folder", "", protocol::EntryType::directory),
      entry(6, "via-link/same.txt", "same"),  // identical, but behind a link leaving the root: not read
  };
  // The vectors run parallel to the planned file entries. The directory goes to `folders` instead,
  // so index 4 is the via-link file, not the folder.
  struct Case {
    ConflictPolicy policy;
    std::vector<std::string> destinations;
    std::vector<bool> skip;
    std::vector<bool> overwrite;
    std::vector<std::uint32_t> conflict;
  };
  // A matching digest skips same.txt under every policy, and new.txt has nothing to clash with.
  // For the rest, Overwrite sets its flag, Rename picks a numbered name, Skip sets `skip`, and Ask
  // keeps the name but marks a nonzero `conflict`. The file behind the link is treated as a clash
  // because its content is not compared.
  std::vector<Case> cases = {
      {ConflictPolicy::Overwrite, {"same.txt", "other.txt", "longer.txt", "new.txt", "via-link/same.txt"},
       {true, false, false, false, false}, {false, true, true, false, true}, {0, 0, 0, 0, 0}},
      {ConflictPolicy::Rename, {"same.txt", "other (1).txt", "longer (1).txt", "new.txt", "via-link/same (1).txt"},
       {true, false, false, false, false}, {false, false, false, false, false}, {0, 0, 0, 0, 0}},
      {ConflictPolicy::Skip, {"same.txt", "other.txt", "longer.txt", "new.txt", "via-link/same.txt"},
       {true, true, true, false, true}, {false, false, false, false, false}, {0, 0, 0, 0, 0}},
      {ConflictPolicy::Ask, {"same.txt", "other.txt", "longer.txt", "new.txt", "via-link/same.txt"},
       {true, false, false, false, false}, {false, false, false, false, false}, {0, 1, 1, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.policy));
    auto prepared = prepare_receive_entries(dir.path(), &db.shared(), batch, {}, false, false, c.policy);
    ASSERT_TRUE(prepared.ok()) << prepared.error();
    EXPECT_EQ(prepared->folders, (std::vector<std::string>{"folder"}));
    ASSERT_EQ(prepared->entries.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(prepared->entries[i].relative_destination, c.destinations[i]);
      EXPECT_EQ(prepared->entries[i].skip, c.skip[i]);
      EXPECT_EQ(prepared->entries[i].overwrite, c.overwrite[i]);
      EXPECT_EQ(prepared->entries[i].conflict, c.conflict[i]);
    }
  }

  // A leftover part file of an unfinished receive into the same root and name: renamed around.
  test::write_file(dir / ".busy.txt.part", "half");
  // This row makes the leftover part file belong to a live receive: same root, same name, still
  // transferring. The new entry then moves to busy (1).txt even under Ask, with no file called
  // busy.txt on disk, and the half-written data stays intact.
  db.insert(test::StorageFixture::id16(9), storage::TransferDirection::receive, storage::TransferState::transferring,
            receive_root_text(dir.path()), {test::file_row(1, "busy.txt", 4)});
  auto busy = prepare_receive_entries(dir.path(), &db.shared(), {entry(1, "busy.txt", "abcd")}, {}, false, false,
                                      ConflictPolicy::Ask);
  ASSERT_TRUE(busy.ok());
  EXPECT_EQ(busy->entries[0].relative_destination, "busy (1).txt");
  EXPECT_EQ(busy->entries[0].part_path, dir / ".busy (1).txt.part");
  EXPECT_EQ(test::read_file(dir / ".busy.txt.part"), "half");
  // Without such a receive the name is used; the file under the part name is kept and the
  // part file goes elsewhere.
  test::write_file(dir / ".free.txt.part", "half");
  auto free_name = prepare_receive_entries(dir.path(), &db.shared(), {entry(1, "free.txt", "abcd")}, {}, false, false,
                                           ConflictPolicy::Ask);
  ASSERT_TRUE(free_name.ok());
  EXPECT_EQ(free_name->entries[0].relative_destination, "free.txt");
  // The number goes into the part name only, as "~1" before ".part", so the destination keeps the
  // name that was sent.
  EXPECT_EQ(free_name->entries[0].part_path, dir / ".free.txt~1.part");
  EXPECT_EQ(test::read_file(dir / ".free.txt.part"), "half");

  // Each entry below is valid except for one field, so the expected code can come only from that
  // field.
  struct Bad {
    protocol::FileEntry e;
    const char* code;
  };
  auto folder_with_size = entry(1, "d", "", protocol::EntryType::directory);
  folder_with_size.size = 1;
  auto bad_type = entry(1, "x", "x");
  bad_type.type = static_cast<protocol::EntryType>(3);
  auto bad_id = entry(1, "x", "x");
  // One byte short of the 16 an id needs; the digest below is likewise cut from 32 to 31.
  bad_id.file_id.resize(15);
  auto bad_digest = entry(1, "x", "x");
  bad_digest.content_hash->resize(31);
  for (const auto& bad : std::vector<Bad>{{folder_with_size, "manifest.invalid_directory"},
                                          {bad_type, "manifest.invalid_entry_type"},
                                          {bad_id, "manifest.invalid_file_id"},
                                          {bad_digest, "protocol.invalid_digest"}}) {
    SCOPED_TRACE(bad.code);
    // One bad entry fails the whole call rather than being dropped from the plan.
    auto r = prepare_receive_entries(dir.path(), &db.shared(), {bad.e}, {}, false, false, ConflictPolicy::Ask);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), bad.code);
  }
}

// A received name beside a file that merely looks like its part file: that file is kept,
// and the entry's part file, chosen elsewhere, carries it to its destination.
TEST(Destination, PartFilesNeverTakeAnotherFilesName) {
  struct Case {
    const char* name;
    std::vector<std::string> on_disk;    // existing files (content: their own name)
    std::vector<std::string> manifest;   // received files, in order (content: "new " + name)
    std::vector<std::string> parts;      // the part path chosen for each, relative to the root
  };
  // In the third case "x" comes first, yet it already avoids .x.part, the name of the entry after
  // it. Part names therefore have to be chosen with all destinations of the batch in view. The
  // second entry's own part name is a dot, then .x.part, then .part, giving ..x.part.part.
  // Comparison ignores case, so .K.part also rules out .k.part.
  const std::vector<Case> cases = {
      {"the user's hidden-looking file", {".a.txt.part"}, {"a.txt"}, {".a.txt~1.part"}},
      {"the user's plain part name", {"report.pdf.part"}, {"report.pdf"}, {".report.pdf.part"}},
      {"another entry of the same transfer", {}, {"x", ".x.part"}, {".x~1.part", "..x.part.part"}},
      {"the same, in the other order", {}, {"Docs/.y.part", "Docs/y"}, {"Docs/..y.part.part", "Docs/.y~1.part"}},
      {"an entry differing in case only", {}, {"k", ".K.part"}, {".k~1.part", "..K.part.part"}},
      {"two names taken", {".b.part", ".b~1.part"}, {"b"}, {".b~2.part"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::StorageFixture db;
    TempDir dir;
    for (const auto& name : c.on_disk) test::write_file(dir / name, name);
    std::vector<protocol::FileEntry> batch;
    for (std::size_t i = 0; i < c.manifest.size(); ++i) {
      batch.push_back(entry(static_cast<std::uint8_t>(i + 1), c.manifest[i], "new " + c.manifest[i]));
    }
    auto prepared = prepare_receive_entries(dir.path(), &db.shared(), batch, {}, false, false, ConflictPolicy::Ask);
    ASSERT_TRUE(prepared.ok()) << prepared.error();
    ASSERT_EQ(prepared->entries.size(), c.manifest.size());
    ASSERT_TRUE(prepare_destination(dir.path(), {"Docs"}).ok());
    // Each entry is committed before the next is opened. In the reversed case Docs/.y.part is
    // already a finished file when "Docs/y" starts, so a part file under the usual name would
    // collide with it.
    for (std::size_t i = 0; i < c.manifest.size(); ++i) {
      const auto& e = prepared->entries[i];
      EXPECT_EQ(e.relative_destination, c.manifest[i]);
      EXPECT_EQ(e.part_path, dir / c.parts[i]);
      std::string content = "new " + c.manifest[i];
      // The planned file name is passed on so that the part file is opened exactly where the plan
      // put it.
      auto part = open_new_part(dir.path(), e.relative_destination, content.size(), false,
                                e.part_path.filename().native());
      ASSERT_TRUE(part.ok()) << file_error_code(part.error());
      // The whole content is a single chunk at offset 0, so the chunk digest and the file digest
      // are the same value.
      ASSERT_TRUE(write_part_chunk(*part, 0, as_bytes(content), blake3(as_bytes(content))).ok());
      ASSERT_TRUE(commit_part_file(std::move(part).value(), blake3(as_bytes(content))).ok());
    }
    // Checked after the last commit, so damage done by a later entry to an earlier one would show
    // up too.
    for (const auto& name : c.on_disk) EXPECT_EQ(test::read_file(dir / name), name);
    for (const auto& name : c.manifest) EXPECT_EQ(test::read_file(dir / name), "new " + name);
  }
}

// The row starts as "f.txt" while the file on disk is "f (1).txt". Publishing must store the name
// actually used along with the completed state, since later duplicate lookups go by that name.
TEST(Destination, PublishRecordsStateAndFingerprint) {
  test::StorageFixture db;
  TempDir dir;
  auto id = test::StorageFixture::id16(1);
  Digest digest = blake3(as_bytes("data"));
  db.insert(id, storage::TransferDirection::receive, storage::TransferState::transferring,
            receive_root_text(dir.path()), {test::file_row(1, "f.txt", 4, digest)});
  test::write_file(dir / "f (1).txt", "data");
  ASSERT_TRUE(publish_received_file(dir / "f (1).txt", std::string("f (1).txt"), db.shared(), id, id, digest, false,
                                    false, {})
                  .ok());
  auto rows = db.repo().list_transfer_files(id);
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->front().relative_path, "f (1).txt");
  EXPECT_EQ(rows->front().state, storage::FileState::completed);
  // The fingerprint lets the next receive of the same file skip it without reading.
  struct stat st {};
  ::lstat((dir / "f (1).txt").c_str(), &st);
  // The lookup uses root, name and a fingerprint taken from file metadata. Its result has two
  // layers: an error means the query failed, while an empty optional means it ran and found no
  // match, hence the two asserts before the digest is read.
  auto duplicate = db.repo().find_received_duplicate(receive_root_text(dir.path()), "f (1).txt", *file_fingerprint(st));
  ASSERT_TRUE(duplicate.ok());
  ASSERT_TRUE(duplicate->has_value());
  EXPECT_EQ(**duplicate, digest);
}

// Covers two small rules: which file contents switch the album task off, and which names count as
// media.
TEST(Destination, AlbumSettingsAndMediaNames) {
  TempDir dir;
  struct Case {
    const char* content;
    bool expected;
  };
  // Only the exact text "false" turns the setting off. Other case, a trailing newline, an empty
  // file or a missing one all leave it on.
  for (const auto& c : std::vector<Case>{{"false", false}, {"False", true}, {"false\n", true}, {"", true}}) {
    SCOPED_TRACE(c.content);
    test::write_file(dir / "receive-album", c.content);
    EXPECT_EQ(read_receive_album_task(dir / "receive-album"), c.expected);
  }
  EXPECT_TRUE(read_receive_album_task(dir / "missing"));
  // The extension is matched in any case and taken from the last path component, so a dot in a
  // folder name, as in a.jpg/notes, does not count.
  EXPECT_TRUE(is_media_extension("a/b.JPG"));
  EXPECT_TRUE(is_media_extension("x.heic"));
  EXPECT_FALSE(is_media_extension("x.txt"));
  EXPECT_FALSE(is_media_extension("jpg"));
  EXPECT_FALSE(is_media_extension("photos/.jpg"));  // a hidden name without extension
  EXPECT_TRUE(is_media_extension("photos/.trip.jpeg"));
  EXPECT_FALSE(is_media_extension("a.jpg/notes"));
}

}  // namespace
}  // namespace pelvane::core

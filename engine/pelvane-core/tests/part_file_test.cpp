/*
 * Follows a received file from its hidden part file to its final name. A part is opened new or for
 * resuming, filled by chunks that each carry a digest, and then committed, which checks length and
 * whole-file digest before renaming. The commit takes the part by move, so a test opens another
 * one for a further attempt. Slots wrap a part for the receiving tasks and are emptied by a
 * commit, and checkpoints record in the database which ranges are on disk. Failures of writes,
 * renames and folder syncs are injected through process-wide switches that each test has to turn
 * off again.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "pelvane/base/blake3.hpp"
#include "pelvane/core/checkpoint.hpp"
#include "pelvane/core/part_file.hpp"
#include "storage_fixture.hpp"

namespace pelvane::core {
namespace {

namespace fs = std::filesystem;

using test::TempDir;

// Gives "ok" or the error code, so that the resume table can hold either in one column.
std::string part_error(const Result<PartFile, FileError>& r) { return r ? "ok" : file_error_code(r.error()); }

TEST(PartFile, ChunkGridLengthDigestAndDuplicates) {
  TempDir dir;
  // Makes one full chunk and a shorter last one, so both length rules can be tested.
  const std::uint64_t size = 6 * 1024 * 1024;
  auto bytes = test::pattern_bytes(size);
  auto part = open_new_part(dir / "root", "a/b/file.bin", size, false);
  ASSERT_TRUE(part.ok()) << part_error(part);
  // The part lies beside its destination, with a leading dot and ".part" added, and missing parent
  // folders are created. The final rename thus stays inside one folder.
  EXPECT_TRUE(fs::exists(dir / "root/a/b/.file.bin.part"));
  ByteView first(bytes.data(), kChunkSize);
  ByteView second(bytes.data() + kChunkSize, size - kChunkSize);
  // Without an explicit digest the chunk's own is used, so a case fails on the digest only when it
  // passes a wrong one.
  auto write = [&](std::uint64_t offset, ByteView chunk, std::optional<Digest> digest = std::nullopt) {
    auto r = write_part_chunk(*part, offset, chunk, digest.value_or(blake3(chunk)));
    if (!r) return file_error_code(r.error());
    return std::string(*r == ChunkWriteOutcome::Appended ? "appended" : "duplicate");
  };
  // An offset must be a multiple of the chunk size and lie below the file size; 1000 breaks the
  // first rule and size itself the second.
  EXPECT_EQ(write(1000, first), "file.invalid_chunk_offset");
  EXPECT_EQ(write(size, first), "file.invalid_chunk_offset");
  // The last chunk must have exactly the remaining length: one byte less is refused, and so is a
  // full chunk. Nothing has been written yet, so this offset is also too early; the length is
  // judged before that.
  EXPECT_EQ(write(kChunkSize, ByteView(second.data(), second.size() - 1)), "file.invalid_chunk_length");
  EXPECT_EQ(write(kChunkSize, first), "file.invalid_chunk_length");
  EXPECT_EQ(write(kChunkSize, second), "file.invalid_chunk_offset");  // beyond the written prefix
  // The digest is checked before anything is stored, so the correct chunk is still accepted as new
  // on the next line.
  EXPECT_EQ(write(0, first, blake3(second)), "file.chunk_digest_mismatch");
  EXPECT_EQ(write(0, first), "appended");
  // Sending the same bytes again is harmless: they are recognised and written does not grow.
  EXPECT_EQ(write(0, first), "duplicate");
  EXPECT_EQ(part->written, kChunkSize);
  Bytes other(first.begin(), first.end());
  other[0] ^= 1;
  // The changed chunk has a matching digest of its own, so the conflict can be found only by
  // comparing it with what is already stored.
  EXPECT_EQ(write(0, other), "file.duplicate_chunk_conflict");
  EXPECT_EQ(write(kChunkSize, second), "appended");

  // All bytes are present and each chunk was verified, so only the digest of the whole file can
  // fail here.
  auto bad = commit_part_file(std::move(part).value(), blake3(as_bytes("other")));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(file_error_code(bad.error()), "file.final_digest_mismatch");
  EXPECT_TRUE(fs::exists(dir / "root/a/b/.file.bin.part"));  // a failed commit keeps the part file

  // The commit's digest comes from the pieces hashed while the chunks were written; a refused
  // chunk leaves no piece behind.
  const std::uint64_t three = 2 * kChunkSize + 3;
  // Two full chunks and a last one of 3 bytes, so the pieces combined at the end are not all of
  // equal length.
  auto whole = test::pattern_bytes(three, 5);
  auto pieces = open_new_part(dir / "root", "c.bin", three, false);
  ASSERT_TRUE(pieces.ok()) << part_error(pieces);
  for (std::uint64_t offset = 0; offset < three; offset += kChunkSize) {
    const ByteView chunk = ByteView(whole).subspan(offset, std::min<std::uint64_t>(kChunkSize, three - offset));
    // Each chunk is refused once and then accepted at the same offset. A piece kept from the
    // refused attempt would spoil the digest at commit.
    auto refused = write_part_chunk(*pieces, offset, chunk, blake3(as_bytes("other")));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(file_error_code(refused.error()), "file.chunk_digest_mismatch");
    ASSERT_TRUE(write_part_chunk(*pieces, offset, chunk, blake3(chunk)).ok());
  }
  auto committed = commit_part_file(std::move(pieces).value(), blake3(whole));
  ASSERT_TRUE(committed.ok()) << file_error_code(committed.error());
  const auto written = test::read_file(dir / "root/c.bin");
  // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of data.
  EXPECT_TRUE(Bytes(written.begin(), written.end()) == whole);
}

TEST(PartFile, CommitNoClobberOverwriteAndEmptyFile) {
  TempDir dir;
  auto empty = open_new_part(dir.path(), "empty", 0, false);
  ASSERT_TRUE(empty.ok());
  // A file of size 0 needs no chunk; its commit is checked against the digest of zero bytes.
  auto committed = commit_part_file(std::move(empty).value(), blake3(ByteView{}));
  ASSERT_TRUE(committed.ok());
  // The path returned has the root's links resolved, so it is compared with the canonical form of
  // the temporary folder.
  EXPECT_EQ(*committed, fs::canonical(dir.path()) / "empty");
  EXPECT_FALSE(fs::exists(dir / ".empty.part"));

  auto short_part = open_new_part(dir.path(), "short", 10, false);
  ASSERT_TRUE(short_part.ok());
  // The digest given does match the zero bytes received, so only the length check, 0 of 10, can
  // refuse this commit.
  auto incomplete = commit_part_file(std::move(short_part).value(), blake3(ByteView{}));
  EXPECT_EQ(file_error_code(incomplete.error()), "file.destination_incomplete");

  // The destination appears while the file is received: no clobber refuses, the part stays.
  auto data = as_bytes("data");
  auto racing = open_new_part(dir.path(), "race.txt", 4, false);
  ASSERT_TRUE(racing.ok());
  ASSERT_TRUE(write_part_chunk(*racing, 0, data, blake3(data)).ok());
  test::write_file(dir / "race.txt", "theirs");
  auto refused = commit_part_file(std::move(racing).value(), blake3(data));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(file_error_code(refused.error()), "file.io");
  EXPECT_EQ(refused.error().operation, "commit_part_file");
  EXPECT_EQ(test::read_file(dir / "race.txt"), "theirs");
  EXPECT_TRUE(fs::exists(dir / ".race.txt.part"));
  // The leftover part would make the next open fail with file.destination_exists.
  fs::remove(dir / ".race.txt.part");

  // With overwrite set, the existing race.txt stops neither the open nor the rename.
  auto over = open_new_part(dir.path(), "race.txt", 4, true);
  ASSERT_TRUE(over.ok());
  ASSERT_TRUE(write_part_chunk(*over, 0, data, blake3(data)).ok());
  ASSERT_TRUE(commit_part_file(std::move(over).value(), blake3(data)).ok());
  EXPECT_EQ(test::read_file(dir / "race.txt"), "data");
}

TEST(PartFile, ReceiveSideRefusals) {
  TempDir dir;
  TempDir outside;
  fs::path root = dir / "root";
  fs::create_directories(root / "real");
  ::symlink(outside.path().c_str(), (root / "escape").c_str());
  ::symlink((outside / "target").c_str(), (root / "dest-link").c_str());
  test::write_file(root / "plainfile", "x");
  test::write_file(root / ".exists.part", "leftover");
  // reason is compared only where it is set; the two cases of an existing file have none.
  struct Case {
    const char* name;
    std::string path;
    bool overwrite;
    const char* code;
    std::optional<UnsafePathReason> reason;
  };
  // The link destination is tried with overwrite on, so permission to replace a file does not
  // extend to a link in its place.
  std::vector<Case> cases = {
      {"traversal", "../evil", false, "file.unsafe_path", UnsafePathReason::Traversal},
      {"inner traversal", "real/../../evil", false, "file.unsafe_path", UnsafePathReason::Traversal},
      {"absolute", "/tmp/evil", false, "file.unsafe_path", UnsafePathReason::Absolute},
      {"reserved", "real/CON.txt", false, "file.unsafe_path", UnsafePathReason::ReservedName},
      {"link folder to outside", "escape/evil", false, "file.unsafe_path", UnsafePathReason::Symlink},
      {"link destination", "dest-link", true, "file.unsafe_path", UnsafePathReason::Symlink},
      {"file in folder's place", "plainfile/x", false, "file.unsafe_path", UnsafePathReason::InvalidComponent},
      {"existing destination", "plainfile", false, "file.destination_exists", std::nullopt},
      {"existing part file", "exists", false, "file.destination_exists", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = open_new_part(root, c.path, 1, c.overwrite);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(file_error_code(r.error()), c.code);
    if (c.reason) {
      EXPECT_EQ(r.error().reason, *c.reason);
    }
  }
  EXPECT_TRUE(fs::is_empty(outside.path()));  // nothing was written outside the root
  // Both traversal paths would resolve to this name, one level above the root.
  EXPECT_FALSE(fs::exists(dir / "evil"));
}

TEST(PartFile, FullDiskIsReportedAndLosesNothing) {
  TempDir dir;
  auto bytes = test::pattern_bytes(100);
  auto part = open_new_part(dir.path(), "f", bytes.size(), false);
  ASSERT_TRUE(part.ok());
  // The switch stays on until it is set to 0, so it is cleared right after the one write that
  // should fail.
  testing::inject_write_failure(ENOSPC);
  auto r = write_part_chunk(*part, 0, bytes, blake3(bytes));
  testing::inject_write_failure(0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(file_error_code(r.error()), "file.disk_full");
  EXPECT_EQ(r.error().operation, "write_part_chunk");
  // The position did not move, so the chunk can be sent again at the same offset, as the last step
  // does.
  EXPECT_EQ(part->written, 0u);
  EXPECT_FALSE(fs::exists(dir / "f"));
  ASSERT_TRUE(write_part_chunk(*part, 0, bytes, blake3(bytes)).ok());  // room again: the write goes through
}

TEST(PartFile, NumberedNameFallbackWhenRenamesAreRefused) {
  TempDir dir;
  auto data = as_bytes("pdf");
  // Receives a complete file and commits it while the given number of renames fail with EACCES.
  auto commit = [&](int failures) {
    auto part = open_new_part(dir.path(), "report.pdf", 3, false);
    EXPECT_TRUE(part.ok());
    EXPECT_TRUE(write_part_chunk(*part, 0, data, blake3(data)).ok());
    // Set only now, after the part is opened and filled, so the failures are spent on the renames
    // of the commit.
    testing::inject_rename_failures(EACCES, failures);
    auto committed = commit_part_file(std::move(part).value(), blake3(data));
    testing::inject_rename_failures(0, 0);
    return committed;
  };
  // The no-replace rename and the placeholder rename are refused: "report (1).pdf" is used.
  auto fallback = commit(2);
  ASSERT_TRUE(fallback.ok()) << file_error_code(fallback.error());
  EXPECT_EQ(fallback->filename(), "report (1).pdf");
  EXPECT_FALSE(fs::exists(dir / "report.pdf"));  // the placeholder was removed
  // Every rename refused: all 100 candidates are tried, the first failure is reported.
  auto refused = commit(1000);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(file_error_code(refused.error()), "file.permission_denied");
  EXPECT_TRUE(fs::exists(dir / ".report.pdf.part"));
  // A refused commit must not leave empty placeholders under the numbered names; only the first
  // commit's file and the waiting part remain.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    std::string name = entry.path().filename();
    EXPECT_TRUE(name == "report (1).pdf" || name == ".report.pdf.part") << name;
  }
}

TEST(PartFile, SlotsAndTasks) {
  TempDir dir;
  auto bytes = test::pattern_bytes(10);
  auto part = open_new_part(dir.path(), "f", bytes.size(), false);
  ASSERT_TRUE(part.ok());
  // The slot is what the receiving tasks share; taking the part out of it ends further use.
  PartSlot slot = make_part_slot(std::move(part).value());
  auto written = write_received_chunk(bytes, slot, 0, blake3(bytes));
  ASSERT_TRUE(written.ok());
  // The buffer is handed back with the result, so the caller can use it again.
  EXPECT_EQ(written->buffer, bytes);
  LogSink log;
  auto committed = commit_received_file(slot, blake3(bytes), log);
  ASSERT_TRUE(committed.ok());
  EXPECT_FALSE(committed->has_value());
  // The slot is empty after the commit, so a late chunk and a second commit are both refused with
  // the same code.
  EXPECT_EQ(write_received_chunk(bytes, slot, 0, blake3(bytes)).error(), "session.receiver_committed");
  EXPECT_EQ(commit_received_file(slot, blake3(bytes), log).error(), "session.receiver_committed");
}

// Resuming may cut a file, so it must touch only a part file that the stored record names. Each
// row sets up a folder, resumes at an offset of a 10 MiB file and gives the expected code;
// afterwards the files that were not opened must be unchanged.
TEST(PartResume, OpensOnlyTheRecordedPartFile) {
  constexpr std::uint64_t MiB = 1024 * 1024;
  constexpr std::uint64_t size = 10 * MiB;
  struct OnDisk {
    const char* name;
    std::uint64_t length;  // a link when 0
  };
  struct Case {
    const char* name;
    std::vector<OnDisk> disk;
    const char* relative;
    const char* recorded;  // the file name of the stored temp_path; "" when none
    std::uint64_t offset;
    const char* code;         // "ok" or the failure's code
    const char* opened = "";  // the part file in use afterwards
  };
  // An offset must lie on the chunk grid or equal the full size, which is why 10 MiB passes and
  // 5,000,000 does not. A part longer than the checkpoint is cut, 9 MiB to 8 MiB in the first row;
  // a shorter one is refused, since the recorded bytes are not there.
  const Case cases[] = {
      {"cut back to the checkpoint", {{".big.part", 9 * MiB}}, "big", ".big.part", 8 * MiB, "ok", ".big.part"},
      {"offset at the size, off the grid", {{".whole.part", size}}, "whole", ".whole.part", size, "ok", ".whole.part"},
      {"offset off the grid", {{".big.part", 9 * MiB}}, "big", ".big.part", 5'000'000, "file.invalid_chunk_offset"},
      {"offset beyond the size", {{".big.part", 9 * MiB}}, "big", ".big.part", size + 1, "file.invalid_chunk_offset"},
      {"nothing recorded, nothing there", {}, "new", "", 0, "ok", ".new.part"},
      {"recorded name gone, from the start", {}, "n", ".n~1.part", 0, "ok", ".n~1.part"},
      {"recorded name gone, later offset", {}, "gone", ".gone.part", 4 * MiB, "file.io"},
      {"recorded other name", {{".r.part", 6 * MiB}, {".r~1.part", 5 * MiB}}, "r", ".r~1.part", 4 * MiB, "ok",
       ".r~1.part"},
      {"recorded plain name", {{"report.pdf.part", 5 * MiB}}, "report.pdf", "report.pdf.part", 4 * MiB, "ok",
       "report.pdf.part"},
      // Files under the usual part names that nothing recorded are never cut.
      {"unrecorded plain name", {{"user.pdf.part", 6 * MiB}}, "user.pdf", "", 4 * MiB, "file.io"},
      {"unrecorded hidden name", {{".h.part", 6 * MiB}}, "h", "", 4 * MiB, "file.io"},
      {"unrecorded hidden name, from the start", {{".z.part", 3}}, "z", "", 0, "file.destination_exists"},
      {"recorded part shorter than the checkpoint", {{".short.part", 3 * MiB}}, "short", ".short.part", 4 * MiB,
       "file.destination_exists"},
      {"recorded part is a link", {{".linked.part", 0}}, "linked", ".linked.part", 0, "file.destination_exists"},
      {"recorded name with a folder", {}, "p", "sub/.p.part", 0, "file.unsafe_path"},
      {"recorded name of the destination", {}, "d", "d", 0, "file.unsafe_path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& f : c.disk) {
      if (f.length == 0) {
        ASSERT_EQ(::symlink("/etc/hostname", (dir / f.name).c_str()), 0);
      } else {
        test::write_bytes(dir / f.name, test::pattern_bytes(f.length));
      }
    }
    auto opened = open_part_for_resume(dir.path(), c.relative, size, c.offset, false, c.recorded);
    EXPECT_EQ(part_error(opened), c.code);
    if (opened) {
      EXPECT_EQ(opened->part_path, dir / c.opened);
      EXPECT_EQ(opened->written, c.offset);
      // The file ends exactly at the checkpoint, so bytes written after it are received again
      // rather than trusted.
      EXPECT_EQ(fs::file_size(dir / c.opened), c.offset);
    } else if (std::string_view(c.code) == "file.io") {
      // A part that nothing recorded counts as absent: .h.part is on disk with 6 MiB, yet the
      // error says NotFound.
      EXPECT_EQ(opened.error().operation, "inspect_part_file");
      EXPECT_EQ(io_error_kind_name(opened.error().io.kind), "NotFound");
    }
    for (const auto& f : c.disk) {
      // Links and the part in use are skipped. A failing row has an empty opened name, so all its
      // regular files are compared. In the row with two names, .r.part keeps its 6 MiB while
      // .r~1.part is cut to 4 MiB.
      if (f.length == 0 || f.name == std::string_view(c.opened)) continue;
      EXPECT_EQ(test::read_file(dir / f.name), as_text(test::pattern_bytes(f.length))) << f.name;
    }
  }
}

// A fresh part file is committed on the digest of the bytes written; a resumed one also covers
// the prefix left by the earlier run, so a changed prefix fails the commit.
TEST(PartResume, CommitCoversThePrefixOfAResumedPartFile) {
  constexpr std::uint64_t size = 2 * kChunkSize + 5;
  const Bytes whole = test::pattern_bytes(size);
  // The last 5 bytes, the only ones received in this run.
  const ByteView tail = ByteView(whole).subspan(2 * kChunkSize);
  for (bool changed_prefix : {false, true}) {
    SCOPED_TRACE(changed_prefix ? "changed prefix" : "same prefix");
    TempDir dir;
    Bytes earlier(whole.begin(), whole.begin() + 2 * kChunkSize);
    // One flipped bit in the first chunk, well before the offset where the resume starts.
    if (changed_prefix) earlier[7] ^= 0x01;
    earlier.push_back(0x55);  // beyond the checkpoint: cut back
    test::write_bytes(dir / ".f.part", earlier);
    auto part = open_part_for_resume(dir.path(), "f", size, 2 * kChunkSize, false, ".f.part");
    ASSERT_TRUE(part.ok()) << part_error(part);
    // The tail and its digest are right in both rounds, so this write succeeds even over a changed
    // prefix; only the commit can notice.
    ASSERT_TRUE(write_part_chunk(*part, 2 * kChunkSize, tail, blake3(tail)).ok());
    auto committed = commit_part_file(std::move(part).value(), blake3(whole));
    if (changed_prefix) {
      ASSERT_FALSE(committed.ok());
      EXPECT_EQ(file_error_code(committed.error()), "file.final_digest_mismatch");
    } else {
      ASSERT_TRUE(committed.ok());
      EXPECT_EQ(test::read_file(dir / "f"), as_text(whole));
    }
  }
}

TEST(PartResume, CheckpointsStoreRangesAfterSync) {
  test::StorageFixture db;
  TempDir dir;
  // The same 16-byte id serves as transfer id and as file id, so it is passed twice when ranges
  // are loaded.
  auto id = test::StorageFixture::id16(1);
  auto bytes = test::pattern_bytes(2 * kChunkSize);
  db.insert(id, storage::TransferDirection::receive, storage::TransferState::transferring, dir.path().native(),
            {test::file_row(1, "f", bytes.size(), blake3(bytes))});
  auto part = open_new_part(dir.path(), "f", bytes.size(), false);
  ASSERT_TRUE(part.ok());
  PartSlot slot = make_part_slot(std::move(part).value());
  ByteView first(bytes.data(), kChunkSize);
  ASSERT_TRUE(write_received_chunk(Bytes(first.begin(), first.end()), slot, 0, blake3(first)).ok());
  // The request holds the ranges, the file id, the checkpoint generation and the slot. Only the
  // first of two chunks has been written, so the range ends at one chunk.
  auto stored = checkpoint_part({{{{0, kChunkSize}}, id, 2, slot}}, db.shared(), id);
  ASSERT_TRUE(stored.ok()) << stored.error();
  EXPECT_EQ(stored->generations.at(id), 2u);
  auto ranges = db.repo().load_file_ranges(id, id);
  ASSERT_TRUE(ranges.ok());
  ASSERT_EQ(ranges->size(), 1u);
  EXPECT_EQ(ranges->front().end_offset, kChunkSize);

  // Generation 1 after a stored 2 is refused, and the stored row keeps generation 2, so a late
  // checkpoint cannot replace a newer one.
  auto backwards = checkpoint_part({{{{0, kChunkSize}}, id, 1, slot}}, db.shared(), id);
  ASSERT_FALSE(backwards.ok());
  EXPECT_EQ(backwards.error(), "storage.invalid_input");
  EXPECT_EQ(db.repo().load_file_ranges(id, id)->front().checkpoint_generation, 2u);

  // A new part file's name is synced with its first checkpoint: when that fails, nothing is
  // recorded, so the database never names a part file a crash could take away.
  auto second_id = test::StorageFixture::id16(2);
  db.insert(second_id, storage::TransferDirection::receive, storage::TransferState::transferring,
            dir.path().native(), {test::file_row(2, "g", kChunkSize, blake3(first))});
  auto second = open_new_part(dir.path(), "g", kChunkSize, false);
  ASSERT_TRUE(second.ok());
  PartSlot second_slot = make_part_slot(std::move(second).value());
  ASSERT_TRUE(write_received_chunk(Bytes(first.begin(), first.end()), second_slot, 0, blake3(first)).ok());
  testing::inject_folder_sync_failure(EIO);
  auto unsynced = checkpoint_part({{{{0, kChunkSize}}, second_id, 1, second_slot}}, db.shared(), second_id);
  testing::inject_folder_sync_failure(0);
  ASSERT_FALSE(unsynced.ok());
  EXPECT_EQ(unsynced.error(), "file.io");
  EXPECT_TRUE(db.repo().load_file_ranges(second_id, second_id)->empty());
  // The failed attempt used up nothing: the same generation 1 is accepted once the sync works.
  ASSERT_TRUE(checkpoint_part({{{{0, kChunkSize}}, second_id, 1, second_slot}}, db.shared(), second_id).ok());
  EXPECT_EQ(db.repo().load_file_ranges(second_id, second_id)->size(), 1u);
  // The name is durable now: later checkpoints no longer sync the folder.
  testing::inject_folder_sync_failure(EIO);
  // Repeating a generation with the same range is accepted; only a lower one is refused. The
  // injected failure is not met, because the folder is not synced again.
  auto again = checkpoint_part({{{{0, kChunkSize}}, second_id, 1, second_slot}}, db.shared(), second_id);
  testing::inject_folder_sync_failure(0);
  EXPECT_TRUE(again.ok());
  LogSink log;
  EXPECT_TRUE(commit_received_file(second_slot, blake3(first), log).ok());

  ASSERT_FALSE(commit_received_file(slot, blake3(bytes), log).ok());  // incomplete: slot is emptied
  // Generation 3 would be the next valid one, so the refusal comes from the emptied slot.
  EXPECT_EQ(checkpoint_part({{{{0, kChunkSize}}, id, 3, slot}}, db.shared(), id).error(),
            "session.receiver_committed");
}

}  // namespace
}  // namespace pelvane::core

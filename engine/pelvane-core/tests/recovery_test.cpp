/*
 * Runs startup recovery of stored transfers against a fixture database and real files in a
 * temporary directory. The main test first stores every transfer with the outcome it expects, then
 * lets one recovery pass judge them all together, and finally compares the report, the database
 * rows and the files left on disk. Because the transfers share one database and one destination
 * folder, cases can affect each other, which some of them rely on. Two further tests store many
 * transfers, to check that finished ones are reported without their file rows and that an old
 * unfinished one is still settled.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include <gtest/gtest.h>

#include "pelvane/base/blake3.hpp"
#include "pelvane/core/recovery.hpp"
#include "pelvane/core/source_reader.hpp"
#include "storage_fixture.hpp"

namespace pelvane::core {
namespace {

namespace fs = std::filesystem;

using storage::FileState;
using storage::TransferDirection;
using storage::TransferState;
using test::StorageFixture;
using test::TempDir;
constexpr std::uint64_t MiB = 1024 * 1024;

// Creates an empty file and extends it with truncate, so a part file of several MiB gets its
// length without its data being written. The ASSERT leaves only this helper on failure; the
// calling test carries on.
void sized(const fs::path& path, std::uint64_t size) {
  test::write_file(path, "");
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
}

// Builds a row that matches the source as it is on disk right now, so a test must call this before
// it alters or deletes the file. lstat describes a symlink itself, not its target.
storage::TransferFileRow send_row(std::uint8_t n, const fs::path& source) {
  struct stat st {};
  ::lstat(source.c_str(), &st);
  auto row = test::file_row(n, source.filename().native(), static_cast<std::uint64_t>(st.st_size));
  row.source_locator = Bytes(source.native().begin(), source.native().end());
  row.mtime_ms = *modified_ms_of(st.st_mtim);
  return row;
}

// The code is checked twice, against the report entry and against the error code stored for the
// transfer, so both must carry the same value.
struct Expect {
  RecoveryDisposition disposition;
  std::optional<std::string> code;
  TransferState state;
};

TEST(Recovery, DecisionTable) {
  StorageFixture db;
  TempDir dir;
  fs::path root = dir / "root";
  fs::create_directories(root);
  std::string root_text = root.native();
  std::map<std::uint8_t, Expect> expected;
  // Stores a transfer and its expected outcome under the same number. The checks below read that
  // number back from the last byte of the id, so each case needs its own n; emplace would keep the
  // first expectation for a repeated one.
  auto add = [&](std::uint8_t n, TransferDirection direction, TransferState state, std::optional<std::string> rt,
                 std::vector<storage::TransferFileRow> files, Expect e) {
    db.insert(StorageFixture::id16(n), direction, state, std::move(rt), files);
    expected.emplace(n, std::move(e));
  };
  // Records the byte ranges as durably received. The second id is always number 1, the number that
  // the journaled cases pass to file_row.
  auto journal = [&](std::uint8_t n, std::vector<storage::ByteRange> ranges) {
    ASSERT_TRUE(db.repo().commit_checkpoint(StorageFixture::id16(n), StorageFixture::id16(1), ranges, 1, 2000).ok());
  };

  // Kept states; final ones are settled without reading their files.
  add(1, TransferDirection::send, TransferState::cancelled, std::nullopt, {test::file_row(1, "c", 1)}, {RecoveryDisposition::Cancelled, std::nullopt, TransferState::cancelled});
  // Nothing here stores an error code for this failed transfer, so recovery is expected to supply
  // a general one. Transfer 3 below has a code of its own, which must survive.
  add(2, TransferDirection::receive, TransferState::failed, root_text, {test::file_row(1, "f", 1)}, {RecoveryDisposition::Failed, "recovery.previously_failed", TransferState::failed});
  add(3, TransferDirection::receive, TransferState::failed, root_text, {}, {RecoveryDisposition::Failed, "transfer.offer_timeout", TransferState::failed});
  ASSERT_TRUE(db.repo().set_transfer_state(StorageFixture::id16(3), TransferState::failed, "transfer.offer_timeout", 1500).ok());
  add(4, TransferDirection::send, TransferState::completed, std::nullopt, {test::file_row(1, "s", 1)}, {RecoveryDisposition::Completed, std::nullopt, TransferState::completed});
  add(5, TransferDirection::send, TransferState::transferring, std::nullopt, {}, {RecoveryDisposition::WaitingForPeer, std::nullopt, TransferState::waiting_for_peer});
  // The transfer goes in as transferring and is paused afterwards, so the expectation that add
  // stored is overwritten on the next line. Recovery must leave a pause alone and not turn it into
  // waiting_for_peer.
  ASSERT_TRUE(db.repo().set_transfer_state(StorageFixture::id16(5), TransferState::paused, std::nullopt, 1500).ok());
  expected[5] = {RecoveryDisposition::Paused, std::nullopt, TransferState::paused};

  // Sends: sources present, touched, deleted, scoped, missing locator.
  test::write_file(dir / "src/ok.txt", "ok");
  test::write_file(dir / "src/touched.txt", "t");
  test::write_file(dir / "src/deleted.txt", "d");
  add(10, TransferDirection::send, TransferState::transferring, std::nullopt, {send_row(1, dir / "src/ok.txt")},
      {RecoveryDisposition::WaitingForPeer, std::nullopt, TransferState::waiting_for_peer});
  // The row is built while the file still has its first modification time. The timestamp change
  // must come after this call, or row and file would agree and nothing would look changed.
  add(11, TransferDirection::send, TransferState::transferring, std::nullopt, {send_row(1, dir / "src/touched.txt")},
      {RecoveryDisposition::Failed, "file.source_changed", TransferState::failed});
  // UTIME_OMIT leaves the access time as it is, and the modification time becomes 1000 seconds
  // after the epoch. The size stays 1 byte, so the time alone has to reveal the change.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1000, 0}};
  ::utimensat(AT_FDCWD, (dir / "src/touched.txt").c_str(), times, 0);
  add(12, TransferDirection::send, TransferState::offering, std::nullopt, {send_row(1, dir / "src/deleted.txt")},
      {RecoveryDisposition::Failed, "recovery.source_unavailable", TransferState::failed});
  // Removed only now because send_row needed the file for its size and time.
  fs::remove(dir / "src/deleted.txt");
  auto scoped = test::file_row(1, "scoped", 5);
  scoped.source_locator = Bytes{'c', 'o', 'n', 't', 'e', 'n', 't', ':', '/', '/', 'x'};
  add(13, TransferDirection::send, TransferState::transferring, std::nullopt, {scoped},
      {RecoveryDisposition::WaitingForPeer, std::nullopt, TransferState::waiting_for_peer});
  add(14, TransferDirection::send, TransferState::transferring, std::nullopt, {test::file_row(1, "x", 1)},
      {RecoveryDisposition::Failed, "recovery.source_locator_missing", TransferState::failed});
  auto not_utf8 = test::file_row(1, "bad", 1);
  // The byte 0xFF can't occur in valid UTF-8, so this locator can't be read as text. The expected
  // code differs from that of a deleted source.
  not_utf8.source_locator = Bytes{'/', 't', 'm', 'p', '/', 0xFF};
  add(15, TransferDirection::send, TransferState::transferring, std::nullopt, {not_utf8},
      {RecoveryDisposition::Failed, "recovery.source_permission", TransferState::failed});
  ::symlink((dir / "src/ok.txt").c_str(), (dir / "src/link.txt").c_str());
  // The row holds the link's own size and time, while the target ok.txt is a regular 2-byte file.
  // A source that is a symlink must be refused even though its target is still there.
  auto linked = send_row(1, dir / "src/link.txt");
  add(16, TransferDirection::send, TransferState::transferring, std::nullopt, {linked},
      {RecoveryDisposition::Failed, "file.source_changed", TransferState::failed});

  // Receives: journal against part-file lengths.
  add(20, TransferDirection::receive, TransferState::transferring, root_text, {test::file_row(1, "tail.bin", 12 * MiB)},
      {RecoveryDisposition::WaitingForPeer, "recovery.unjournaled_tail", TransferState::waiting_for_peer});
  journal(20, {{0, 8 * MiB}});
  // The part file is 1 MiB longer than the 8 MiB journaled. Extra bytes don't stop the transfer
  // from resuming; they are only reported through the code.
  sized(root / ".tail.bin.part", 9 * MiB);
  add(21, TransferDirection::receive, TransferState::transferring, root_text, {test::file_row(1, "short.bin", 12 * MiB)},
      {RecoveryDisposition::Failed, "recovery.part_invalid", TransferState::failed});
  journal(21, {{0, 8 * MiB}});
  // The reverse case: 8 MiB are journaled but only 7 MiB are on disk, so bytes recorded as
  // received are gone and the transfer must fail.
  sized(root / ".short.bin.part", 7 * MiB);
  add(22, TransferDirection::receive, TransferState::transferring, root_text, {test::file_row(1, "gaps.bin", 16 * MiB)},
      {RecoveryDisposition::Failed, "recovery.non_contiguous_journal", TransferState::failed});
  // Bytes from 4 to 8 MiB are absent between the two ranges. No part file is made for this case,
  // yet the gap is what gets reported, so the journal's shape takes precedence over a missing
  // part.
  journal(22, {{0, 4 * MiB}, {8 * MiB, 12 * MiB}});
  // With neither a journal nor a part file there is nothing to lose, so this waits without a code.
  // Transfer 24 has 4 MiB journaled and no part file, which is a failure.
  add(23, TransferDirection::receive, TransferState::transferring, root_text, {test::file_row(1, "fresh.bin", MiB)},
      {RecoveryDisposition::WaitingForPeer, std::nullopt, TransferState::waiting_for_peer});
  add(24, TransferDirection::receive, TransferState::transferring, root_text, {test::file_row(1, "lost.bin", 8 * MiB)},
      {RecoveryDisposition::Failed, "recovery.part_missing", TransferState::failed});
  journal(24, {{0, 4 * MiB}});
  add(25, TransferDirection::receive, TransferState::verifying, root_text, {test::file_row(1, "full.bin", 6 * MiB)},
      {RecoveryDisposition::WaitingForPeer, std::nullopt, TransferState::waiting_for_peer});
  journal(25, {{0, 6 * MiB}});
  // Journal, part file and expected size all agree at 6 MiB, but nothing stands at the destination
  // yet, so the transfer waits and isn't marked completed.
  sized(root / ".full.bin.part", 6 * MiB);
  // Already complete at its destination: marked completed, its recorded part file removed.
  auto complete = [&](std::uint8_t n, const std::string& name, const char* recorded_part) {
    test::write_file(root / name, name);
    auto row = test::file_row(n, name, name.size(), blake3(as_bytes(name)));
    if (recorded_part != nullptr) row.temp_path = (root / recorded_part).native();
    return row;
  };
  test::write_file(root / ".done.txt.part", "do");
  add(26, TransferDirection::receive, TransferState::transferring, root_text, {complete(1, "done.txt", ".done.txt.part")},
      {RecoveryDisposition::Completed, std::nullopt, TransferState::completed});
  // Files that only look like its part file are kept: nothing recorded them, or the recorded
  // name is now a received file of this or another stored receive.
  test::write_file(root / ".mine.txt.part", "user");
  test::write_file(root / "mine.txt.part", "user");
  add(32, TransferDirection::receive, TransferState::transferring, root_text, {complete(1, "mine.txt", nullptr)},
      {RecoveryDisposition::Completed, std::nullopt, TransferState::completed});
  // The recorded name starts with a dot and this one doesn't. The recorded part file doesn't
  // exist, which must not keep the transfer from completing, and the similar name must stay
  // untouched.
  test::write_file(root / "report.pdf.part", "user");
  add(33, TransferDirection::receive, TransferState::verifying, root_text,
      {complete(1, "report.pdf", ".report.pdf.part")},
      {RecoveryDisposition::Completed, std::nullopt, TransferState::completed});
  // File 2 of the same transfer is really called .x.part, the very name file 1 recorded for its
  // part file. Removing that part would destroy a received file.
  auto sibling = complete(2, ".x.part", nullptr);
  sibling.state = FileState::completed;
  add(34, TransferDirection::receive, TransferState::transferring, root_text, {complete(1, "x", ".x.part"), sibling},
      {RecoveryDisposition::Completed, std::nullopt, TransferState::completed});
  // Here the clash is between two transfers: 35 has received .r.part, and 36 recorded that name
  // for its part file. Transfer 35 is reported without file rows, so its claim on the name has to
  // be found by other means than the report.
  auto received_since = complete(1, ".r.part", nullptr);
  received_since.state = FileState::completed;
  add(35, TransferDirection::receive, TransferState::completed, root_text, {received_since},
      {RecoveryDisposition::Completed, std::nullopt, TransferState::completed});
  add(36, TransferDirection::receive, TransferState::transferring, root_text, {complete(1, "r", ".r.part")},
      {RecoveryDisposition::Completed, std::nullopt, TransferState::completed});
  // The file at the destination has 6 bytes where the row expects 3, so it isn't this transfer's
  // result and must not be taken for it.
  test::write_file(root / "theirs.txt", "theirs");
  add(27, TransferDirection::receive, TransferState::transferring, root_text, {test::file_row(1, "theirs.txt", 3)},
      {RecoveryDisposition::Failed, "recovery.final_conflict", TransferState::failed});
  add(28, TransferDirection::receive, TransferState::transferring, std::nullopt, {test::file_row(1, "x", 1)},
      {RecoveryDisposition::Failed, "recovery.destination_missing", TransferState::failed});
  auto replace = test::file_row(1, "old.txt", 10);
  // Again the existing file differs, 3 bytes against 10, but permission to replace it turns the
  // conflict into a wait. The tail code is expected although this case journals nothing and
  // creates no part file.
  replace.replace_existing = true;
  test::write_file(root / "old.txt", "old");
  add(29, TransferDirection::receive, TransferState::transferring, root_text, {replace},
      {RecoveryDisposition::WaitingForPeer, "recovery.unjournaled_tail", TransferState::waiting_for_peer});
  add(30, TransferDirection::receive, TransferState::completed, root_text, {},
      {RecoveryDisposition::Completed, std::nullopt, TransferState::completed});
  // A path that came from the database is validated again, so a stored name can't lead out of the
  // root.
  add(31, TransferDirection::receive, TransferState::transferring, root_text, {test::file_row(1, "../escape", 1)},
      {RecoveryDisposition::Failed, "file.unsafe_path", TransferState::failed});

  std::vector<std::string> lines;
  LogSink log;
  log.line = [&](std::string_view line) { lines.emplace_back(line); };
  auto report = recover_transfers(db.repo(), log);
  ASSERT_TRUE(report.ok()) << report.error();
  ASSERT_EQ(report->entries.size(), expected.size());
  for (const auto& entry : report->entries) {
    std::uint8_t n = entry.transfer.transfer_id[15];
    SCOPED_TRACE(static_cast<int>(n));
    // at() throws for an id that was never inserted, so an unexpected entry can't pass unnoticed.
    const Expect& e = expected.at(n);
    EXPECT_EQ(recovery_disposition_name(entry.disposition), recovery_disposition_name(e.disposition));
    EXPECT_EQ(entry.code, e.code);
    auto stored = db.repo().get_transfer(entry.transfer.transfer_id);
    ASSERT_TRUE(stored.ok() && stored->has_value());
    EXPECT_EQ(storage::to_text((*stored)->state), storage::to_text(e.state));
    EXPECT_EQ((*stored)->error_code, e.code);
  }
  EXPECT_FALSE(fs::exists(root / ".done.txt.part"));
  EXPECT_TRUE(fs::exists(root / ".tail.bin.part"));
  for (const char* kept : {".mine.txt.part", "mine.txt.part", "report.pdf.part"}) {
    EXPECT_EQ(test::read_file(root / kept), "user") << kept;
  }
  // complete() wrote each file's name as its content, so this shows that the received files are
  // still there and unaltered.
  EXPECT_EQ(test::read_file(root / ".x.part"), ".x.part");
  EXPECT_EQ(test::read_file(root / ".r.part"), ".r.part");
  for (const auto& entry : report->entries) {
    std::uint8_t n = entry.transfer.transfer_id[15];
    // Transfers stored in a final state come back without file rows. Number 5 is paused, not
    // final, but was inserted with no files, so its list is empty as well.
    bool stored_final = n == 1 || n == 2 || n == 3 || n == 4 || n == 30 || n == 35;
    EXPECT_EQ(entry.files.empty(), stored_final || n == 5) << static_cast<int>(n);
  }
  auto done_files = db.repo().list_transfer_files(StorageFixture::id16(26));
  EXPECT_EQ(done_files->front().state, FileState::completed);
  // The label ends in the id as 32 hex digits: 26 is 0x1a.
  EXPECT_EQ(recovered_session_label(StorageFixture::id16(26)), "recovered-0000000000000000000000000000001a");

  // A second pass writes nothing new and decides the same.
  auto again = recover_transfers(db.repo(), log);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->entries.size(), expected.size());
}

// A restart shows finished transfers with their names and counts, which the database
// summarises: their 25,000 file rows are never read into the report.
TEST(Recovery, FinishedTransfersKeepTheirNamesWithoutTheirRows) {
  StorageFixture db;
  constexpr int kTransfers = 250;
  constexpr int kFiles = 100;
  const TransferState finished[] = {TransferState::completed, TransferState::failed, TransferState::cancelled};
  for (int i = 0; i < kTransfers; ++i) {
    // One folder (of files in two sub-folders), or that folder and two loose files.
    const bool loose = i % 2 == 1;
    std::vector<storage::TransferFileRow> files;
    for (int f = 0; f < kFiles; ++f) {
      std::string path = "Folder" + std::to_string(i) + (f % 2 ? "/a/" : "/b/") + std::to_string(f) + ".jpg";
      // For odd i the last two files, 98 and 99, move out of the folder. The top level then holds
      // Folder, loose98.txt and loose99.txt, hence the count of 3 below; even i leaves only the
      // folder.
      if (loose && f >= kFiles - 2) path = "loose" + std::to_string(f) + ".txt";
      files.push_back(test::file_row(static_cast<std::uint8_t>(f + 1), std::move(path), 10));
    }
    storage::Id16 id{};
    id[0] = 1;
    id[14] = static_cast<std::uint8_t>(i >> 8);
    id[15] = static_cast<std::uint8_t>(i);
    // The remainder of i by 3 picks the state: 0 is a completed send, 1 a failed receive, 2 a
    // cancelled receive.
    db.insert(id, i % 3 ? TransferDirection::receive : TransferDirection::send, finished[i % 3], "/tmp", files,
              1000 + i);
  }
  auto report = recover_transfers(db.repo(), {});
  ASSERT_TRUE(report.ok()) << report.error();
  ASSERT_EQ(report->entries.size(), static_cast<std::size_t>(kTransfers));
  std::size_t rows_loaded = 0;
  for (const auto& entry : report->entries) {
    const int i = entry.transfer.transfer_id[14] << 8 | entry.transfer.transfer_id[15];
    SCOPED_TRACE(i);
    rows_loaded += entry.files.size();
    EXPECT_EQ(entry.summary.top_level_count, i % 2 ? 3u : 1u);
    // The folder comes first both by insertion and by byte order, since an upper-case F sorts
    // before a lower-case l.
    EXPECT_EQ(entry.summary.first_top_level_name, "Folder" + std::to_string(i));
  }
  EXPECT_EQ(rows_loaded, 0u);
}

TEST(Recovery, SettlesUnfinishedTransfersBeyondTheNewestThousand) {
  StorageFixture db;
  TempDir dir;
  // The oldest transfer is unfinished; 1,000 newer ones are finished.
  db.insert(StorageFixture::id16(0), TransferDirection::receive, TransferState::transferring, dir.path().native(),
            {test::file_row(1, "f", 1)});
  for (int i = 1; i <= 1000; ++i) {
    storage::Id16 id{};
    // The number is spread over two bytes because one would repeat after 256 values: 1000 is
    // stored as 3 and 232.
    id[14] = static_cast<std::uint8_t>(i >> 8);
    id[15] = static_cast<std::uint8_t>(i);
    id[0] = 1;
    db.insert(id, TransferDirection::send, TransferState::cancelled, std::nullopt, {}, 5000 + i);
  }
  auto report = recover_transfers(db.repo(), {});
  ASSERT_TRUE(report.ok());
  // 1,000 finished plus the unfinished one. A pass that stopped at the newest thousand would miss
  // the oldest and leave it in transferring.
  EXPECT_EQ(report->entries.size(), 1001u);
  auto stored = db.repo().get_transfer(StorageFixture::id16(0));
  EXPECT_EQ(storage::to_text((*stored)->state), "waiting_for_peer");
}

}  // namespace
}  // namespace pelvane::core

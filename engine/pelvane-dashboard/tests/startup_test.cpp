// Start-up pieces on real files: the database that is moved aside or left alone, the recovered
// transfer as a dashboard task, and the start-up record's checks.

#include <algorithm>
#include <atomic>
#include <fstream>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pelvane/context/engine.hpp"
#include "pelvane/dashboard/builders.hpp"
#include "pelvane/ffi/bridge/bodies.hpp"
#include "pelvane/ffi/bridge/published.hpp"
#include "pelvane/dashboard/dashboard.hpp"
#include "pelvane/dashboard/fallback.hpp"
#include "pelvane/dashboard/startup.hpp"
#include "pelvane/engine_testing/engine_support.hpp"
#include "pelvane/engine_testing/test_files.hpp"
#include "pelvane/session/paired_devices.hpp"
#include "pelvane/testing/temp_dir.hpp"

namespace pelvane::ffi {
namespace {

namespace fs = std::filesystem;

using test_support::read_file;
using test_support::write_file;

// The one ".backup-<ms>" database beside `database`, or an empty path.
fs::path backup_of(const fs::path& database) {
  // Stays empty when the loop finds no match, which callers use to tell that nothing was moved
  // aside.
  fs::path found;
  for (const auto& entry : fs::directory_iterator(database.parent_path())) {
    const std::string name = entry.path().filename().string();
    const std::string prefix = database.filename().string() + ".backup-";
    // What follows the prefix must be digits to the end. A companion such as
    // "pelvane.sqlite3.backup-1700-wal" is passed over because of its dash, so the backup's own
    // -wal and -shm files do not count as further backups.
    if (name.starts_with(prefix) && name.find_first_not_of("0123456789", prefix.size()) == std::string::npos) {
      // The check does not stop the search. With two backups the test fails, and the one met last
      // is returned.
      EXPECT_TRUE(found.empty()) << "two backups";
      found = entry.path();
    }
  }
  return found;
}

// A database of schema version 255: a fresh one with its header's user_version raised.
void write_newer_schema(const fs::path& database) {
  // The repository is a temporary that is gone after this statement, so the database is no longer
  // open here when its bytes are changed below. A failed assertion leaves this helper but not the
  // test that called it.
  ASSERT_TRUE(storage::open_repository(database.string()));
  // Opening for both reading and writing keeps the contents; with std::ios::out alone the file
  // would be cut to nothing.
  std::fstream file(database, std::ios::in | std::ios::out | std::ios::binary);
  // SQLite keeps user_version as four bytes, highest first, at offset 60 of the header. The bytes
  // 0, 0, 0, 0xff therefore read as 255.
  file.seekp(60);
  // 0xff does not fit a signed char, and the braces would refuse the narrowing without the cast.
  const char version[4] = {0, 0, 0, static_cast<char>(0xff)};
  file.write(version, 4);
}

// Each damaged file must end up under the backup name with its bytes unchanged, while the path it
// had holds a new database that works.
TEST(OpenStorageWithRecovery, DamagedDatabasesAreMovedAsideWithTheirCompanions) {
  struct Case {
    const char* name;
    // A plain function pointer takes both the lambda, which captures nothing, and
    // write_newer_schema.
    void (*prepare)(const fs::path& database);
    const char* reason;
  };
  const Case cases[] = {
      {"not a database", [](const fs::path& db) { write_file(db, std::string(4096, 'x')); }, "storage.corrupt_database"},
      {"newer schema", write_newer_schema, "storage.unsupported_schema"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    test_support::TempDir dir;
    const fs::path database = dir.path() / "pelvane.sqlite3";
    row.prepare(database);
    // The companions are written after prepare, since that step may itself open the database and
    // SQLite would then deal with them before the recovery does.
    write_file(database.string() + "-wal", "old wal");
    write_file(database.string() + "-shm", "old shm");
    // Read before the recovery runs, because afterwards this path belongs to the new database.
    const std::string old_bytes = read_file(database);

    auto opened = open_storage_with_recovery(process_dashboard(), database);
    ASSERT_TRUE(opened) << opened.error().code;
    // The reason in the line is the error code that the damaged file caused, so the two cases
    // differ in this part alone.
    EXPECT_EQ(opened->recovered_line,
              "STORAGE recovered reason=" + std::string(row.reason) + " action=preserved_old_database_and_created_fresh");
    // The new database holds no transfers, so there is nothing to reconcile.
    EXPECT_TRUE(opened->outcomes.empty());
    const fs::path backup = backup_of(database);
    ASSERT_FALSE(backup.empty());
    EXPECT_EQ(read_file(backup), old_bytes);
    // SQLite may drop companions it finds unusable; those that are left follow the database.
    for (const char* suffix : {"-wal", "-shm"}) {
      // SQLite finds companions by adding the suffix to the database's name, so they have to
      // follow the backup's new name to stay with it.
      const fs::path moved = backup.string() + suffix;
      if (fs::exists(moved)) {
        // `suffix + 1` steps over the dash: "-wal" becomes "wal", and the expected text is "old
        // wal", as written above.
        EXPECT_EQ(read_file(moved), std::string("old ") + (suffix + 1));
      }
      // An old companion left here would sit beside the new database, and SQLite would take it for
      // that database's own.
      EXPECT_NE(read_file(database.string() + suffix), std::string("old ") + (suffix + 1));
    }
    // A query that succeeds shows that the repository handed back is usable and not merely open.
    EXPECT_TRUE(opened->repository.list_transfers(1));
  }
}

TEST(OpenStorageWithRecovery, HealthyAndUnopenableDatabasesAreLeftAlone) {
  test_support::TempDir dir;
  const fs::path database = dir.path() / "pelvane.sqlite3";
  {
    // The block ends the first repository before the same path is opened again. The first call
    // creates the database, the second finds it healthy, and neither reports a recovery.
    auto fresh = open_storage_with_recovery(process_dashboard(), database);
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(fresh->recovered_line);
  }
  auto again = open_storage_with_recovery(process_dashboard(), database);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->recovered_line);

  // A folder where the database should be cannot be opened, and is not a damaged database.
  const fs::path folder = dir.path() / "folder.sqlite3";
  // Only a file that opens and proves damaged may be moved aside. If a failure to open counted as
  // damage, this folder would be renamed.
  fs::create_directory(folder);
  auto refused = open_storage_with_recovery(process_dashboard(), folder);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "storage.open_failed");
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(backup_of(folder).empty());

  // The parent folder is missing here. The call fails with the same code and does not create the
  // folder on the way.
  auto missing = open_storage_with_recovery(process_dashboard(), dir.path() / "none" / "pelvane.sqlite3");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "storage.open_failed");
  EXPECT_FALSE(fs::exists(dir.path() / "none"));
}

// The entries below are built from one another by copying and changing a few fields, so a change
// to an earlier one carries over to the later ones.
TEST(TransferTaskFromRecord, StoredTransfersBecomeTasks) {
  using core::RecoveryDisposition;
  auto file = [](std::string path) {
    storage::TransferFileRow row;
    row.relative_path = std::move(path);
    return row;
  };
  // `outcome` is the input; the fields after it are what the task made from it must show.
  struct Case {
    const char* name;
    core::RecoveryEntry outcome;
    bridge::TransferTaskStatus status;
    std::string path;
    std::uint64_t items;
    std::uint8_t kind;
    std::uint64_t average;
  };
  core::RecoveryEntry waiting;
  waiting.transfer.transfer_id[15] = 1;
  waiting.transfer.peer_device_id[0] = 0xab;
  waiting.transfer.peer_device_name = "Laptop";
  waiting.transfer.total_bytes = 4000;
  // 1000 verified bytes in 500 milliseconds give the average of 2000 bytes per second expected
  // below. The total of 4000 plays no part in it.
  waiting.transfer.verified_bytes = 1000;
  waiting.transfer.elapsed_millis = 500;
  waiting.files = {file("album/a.jpg"), file("album/b.jpg"), file("notes.txt")};
  // The three files lie under two top-level names, "album" and "notes.txt". The task shows the
  // first name and the count of 2 from this summary.
  waiting.summary = {2, "album"};
  waiting.disposition = RecoveryDisposition::WaitingForPeer;

  // A copy of the waiting send, so name, count and average stay the same; direction, code and
  // status are what changes.
  core::RecoveryEntry failed = waiting;
  failed.transfer.direction = storage::TransferDirection::receive;
  failed.code = "recovery.part_missing";
  failed.disposition = RecoveryDisposition::Failed;

  // Starts from an empty entry instead of a copy, so there are no files and no summary, and the
  // task has an empty path and 0 items.
  core::RecoveryEntry clipboard;
  clipboard.transfer.is_clipboard = true;
  clipboard.transfer.send_type = 7;  // not a kind: derived from the flags
  // The largest 64-bit count in one millisecond would overflow when scaled to a second. The
  // average is expected to stop at the largest value instead of wrapping round.
  clipboard.transfer.verified_bytes = std::numeric_limits<std::uint64_t>::max();
  clipboard.transfer.elapsed_millis = 1;
  clipboard.disposition = RecoveryDisposition::Completed;

  core::RecoveryEntry text = clipboard;
  text.transfer.is_clipboard = false;
  text.transfer.is_text = true;
  // Without a stored kind the flags decide: is_text gives 3 here, as is_clipboard gave 4 above.
  // The clipboard flag came with the copy and had to be cleared first.
  text.transfer.send_type.reset();
  text.transfer.verified_bytes = 10;
  // No elapsed time means an average of 0, although 10 bytes were verified; a plain division would
  // be by zero.
  text.transfer.elapsed_millis = 0;
  text.disposition = RecoveryDisposition::Cancelled;

  core::RecoveryEntry kind_two = text;
  // The text flag is still set from the copy and would give kind 3. A stored kind that is valid
  // goes before the flags, so 2 is expected.
  kind_two.transfer.send_type = 2;
  kind_two.disposition = RecoveryDisposition::Paused;

  const Case cases[] = {
      {"waiting send", waiting, bridge::TransferTaskStatus::retrying, "album", 2, 1, 2000},
      {"failed receive", failed, bridge::TransferTaskStatus::failed, "album", 2, 1, 2000},
      {"completed clipboard", clipboard, bridge::TransferTaskStatus::completed, "", 0, 4,
       std::numeric_limits<std::uint64_t>::max()},
      {"cancelled text", text, bridge::TransferTaskStatus::cancelled, "", 0, 3, 0},
      {"paused with a stored kind", kind_two, bridge::TransferTaskStatus::paused, "", 0, 2, 0},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const auto task = transfer_task_from_record(row.outcome);
    // The task is known by the label made from the stored id, not by the raw 16 bytes.
    EXPECT_EQ(task.transfer_id, core::recovered_session_label(row.outcome.transfer.transfer_id));
    EXPECT_EQ(task.status, row.status);
    EXPECT_EQ(task.path, row.path);
    EXPECT_EQ(task.item_count, row.items);
    EXPECT_EQ(task.content_kind, row.kind);
    EXPECT_EQ(task.average_bytes_per_second, row.average);
    EXPECT_EQ(task.transferred_bytes, row.outcome.transfer.verified_bytes);
    // The current speed is 0 for every outcome, since nothing is moving yet; the bytes of the
    // earlier run show in the average.
    EXPECT_EQ(task.bytes_per_second, 0u);
    // The bridge and the storage have separate direction types, so each side is first reduced to
    // "is it a receive".
    EXPECT_EQ(task.direction == bridge::TransferDirection::receive,
              row.outcome.transfer.direction == storage::TransferDirection::receive);
    if (row.outcome.code) {
      // The three error fields come together: a code fills the code, the stage and the message,
      // and without a code all three are absent.
      EXPECT_EQ(task.error_code, *row.outcome.code);
      EXPECT_EQ(task.error_stage, "startup_reconciliation");
      EXPECT_EQ(task.error_message, "Startup recovery stopped safely. Stable engine code: " + *row.outcome.code + ".");
    } else {
      EXPECT_FALSE(task.error_code || task.error_stage || task.error_message);
    }
  }
  // Start-up lists them all, in the order the recovery pass gave.
  std::vector<core::RecoveryEntry> all;
  for (const auto& row : cases) all.push_back(row.outcome);
  const auto tasks = collect_recovery_rows(all);
  ASSERT_EQ(tasks.size(), all.size());
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(tasks[i], transfer_task_from_record(all[i]));
  EXPECT_TRUE(collect_recovery_rows({}).empty());
  // The peer id is written in hex, two digits for each byte. The first byte 0xab and the zero
  // after it give "ab00", and 32 bytes give 64 digits.
  EXPECT_EQ(transfer_task_from_record(waiting).peer_id.substr(0, 4), "ab00");
  EXPECT_EQ(transfer_task_from_record(waiting).peer_id.size(), 64u);
}

// A finished transfer's files are not read at start-up; its record still shows its first
// top-level name and the number of top-level items.
TEST(TransferTaskFromRecord, FinishedTransfersKeepTheirNameAndCount) {
  using storage::TransferDirection;
  using storage::TransferState;
  test_support::TempDir dir;
  const fs::path database = dir.path() / storage::kDatabaseFileName;
  struct Case {
    const char* name;
    TransferDirection direction;
    TransferState state;
    std::vector<std::string> paths;
    const char* shown;
    std::uint64_t items;
  };
  // Items are counted by the first part of the path. The five files of the received folder all lie
  // under "Album" and count as 1; "Docs", "a.txt" and "b.txt" count as 3.
  const Case cases[] = {
      {"sent file", TransferDirection::send, TransferState::completed, {"photo.bin"}, "photo.bin", 1},
      {"received folder", TransferDirection::receive, TransferState::completed,
       {"Album/cover.bin", "Album/edits/e1.bin", "Album/raw/r1.bin", "Album/raw/r2.bin", "Album/raw/r3.bin"}, "Album",
       1},
      {"cancelled selection", TransferDirection::send, TransferState::cancelled, {"Docs/x.txt", "a.txt", "b.txt"},
       "Docs", 3},
      {"failed receive", TransferDirection::receive, TransferState::failed, {"note.txt"}, "note.txt", 1},
  };
  {
    // The transfers are written through a repository of their own, which the block closes before
    // start-up opens the same file.
    auto repository = storage::open_repository(database.string());
    ASSERT_TRUE(repository);
    storage::DeviceRow device;
    device.device_id[0] = 0x42;
    device.display_name = "peer";
    ASSERT_TRUE(repository->upsert_device(device));
    std::uint8_t n = 0;
    for (const auto& c : cases) {
      storage::NewTransfer transfer;
      // The number goes into the first byte of the id, so the rows get 1 to 4. The check at the
      // end uses that byte to find its case again.
      transfer.transfer_id = transfer.session_id = storage::Id16{++n};
      transfer.direction = c.direction;
      transfer.peer_device_id = device.device_id;
      transfer.peer_device_name = "peer";
      transfer.state = c.state;
      transfer.created_at = 1000 + n;
      transfer.destination_root = (dir.path() / "recv").string();
      std::vector<storage::TransferFileRow> files;
      for (const auto& path : c.paths) {
        files.emplace_back();
        // The new row is already part of the size, so file ids begin at 1 and differ within a
        // transfer.
        files.back().file_id[15] = static_cast<std::uint8_t>(files.size());
        files.back().relative_path = path;
      }
      ASSERT_TRUE(repository->insert_transfer(transfer, files));
    }
  }
  auto opened = open_storage_with_recovery(process_dashboard(), database);
  ASSERT_TRUE(opened) << opened.error().code;
  // Finished transfers are not filtered out: all four states and directions come back as outcomes.
  ASSERT_EQ(opened->outcomes.size(), std::size(cases));
  for (const auto& outcome : opened->outcomes) {
    // The id leads back to the case, 1 to the first row and so on, so the check does not depend on
    // the order of the outcomes.
    const auto& c = cases[outcome.transfer.transfer_id[0] - 1];
    SCOPED_TRACE(c.name);
    const auto task = transfer_task_from_record(outcome);
    EXPECT_EQ(task.path, c.shown);
    EXPECT_EQ(task.item_count, c.items);
  }
}

// The checks on the published engine need a process in which no engine has been published yet.
TEST(InitializeDashboardEngine, RefusesBadDirectoriesBeforeAnything) {
  test_support::TempDir dir;
  const std::string good = dir.path().string();
  struct Case {
    const char* name;
    std::string data;
    std::string receive;
  };
  // Each row has one bad directory beside a good one, so the refusal can only come from the bad
  // one. The explicit length of 2 keeps the NUL in the string; built from the literal alone it
  // would end before the NUL and add nothing.
  const Case cases[] = {
      {"empty data directory", "", good},
      {"empty receive directory", good, ""},
      {"data directory of 10241 bytes", std::string(10241, 'a'), good},
      {"receive directory of 10241 bytes", good, std::string(10241, 'a')},
      {"NUL in the data directory", good + std::string("\0x", 2), good},
      {"NUL in the receive directory", good, good + std::string("\0x", 2)},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto result = initialize_dashboard_engine({row.data, row.receive, "name", true, false}, published_engine_slot());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "dashboard.invalid_configuration");
  }
  EXPECT_FALSE(published_engine());
  // The good directory is a real one, so a database or folder made before the check would be found
  // here.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(InitializeDashboardEngine, AReceiveFolderThatCannotBeCreatedFailsStartUp) {
  test_support::TempDir dir;
  // A plain file stands where a parent folder is needed, so creating "recv" below it fails with
  // ENOTDIR, which is errno 20 on Linux. The data directory is fine and cannot be the cause.
  write_file(dir.path() / "file", "x");
  auto result = initialize_dashboard_engine(
      {(dir.path() / "support").string(), (dir.path() / "file" / "recv").string(), "Desk", true, false},
      published_engine_slot());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "dashboard.receive_directory");
  EXPECT_FALSE(published_engine());
  const auto lines = dashboard_snapshot(process_dashboard()).log_lines;
  // The end of the line is compared because other text stands before the message, and any line may
  // match since start-up logs others too.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.ends_with(" STARTUP receive_directory_failed code=dashboard.receive_directory kind=NotADirectory errno=20");
  }));
}

// The previous run left five transfers; start-up lists them, holds them in the control table
// and keeps the interrupted sends for their resumption. A later call answers the running engine.
TEST(InitializeDashboardEngine, SeedsStoredTransfersAndAnswersLaterCallsWithTheRunningEngine) {
  using storage::TransferDirection;
  using storage::TransferState;
  test_support::TempDir dir;
  const fs::path data = dir.path() / "support";
  fs::create_directories(data);
  storage::Id32 peer{};
  peer[0] = 0x42;
  storage::Id32 paired_peer{};
  paired_peer[0] = 0x43;
  // The first four fields say what is stored, the last three what the running engine must make of
  // it: the task's status, its entry in the control table and whether it is kept for resumption.
  struct Stored {
    std::uint8_t n;
    TransferDirection direction;
    TransferState state;
    bool with_file;  // a send file without a source locator: recovery.source_locator_missing
    bridge::TransferTaskStatus status;
    TransferControlState control;
    bool restorable;
  };
  // Status and control state are separate answers. The completed send is held as Cancelled and not
  // kept, while the send that failed in recovery is Dormant and still kept. The two interrupted
  // sends 2 and 5 differ in the file alone: without one there is no locator to miss, and the send
  // waits as retrying.
  const Stored stored[] = {
      {1, TransferDirection::send, TransferState::completed, false, bridge::TransferTaskStatus::completed,
       TransferControlState::Cancelled, false},
      {2, TransferDirection::send, TransferState::transferring, true, bridge::TransferTaskStatus::failed,
       TransferControlState::Dormant, true},
      {3, TransferDirection::send, TransferState::paused, false, bridge::TransferTaskStatus::paused,
       TransferControlState::Paused, true},
      {4, TransferDirection::receive, TransferState::cancelled, false, bridge::TransferTaskStatus::cancelled,
       TransferControlState::Cancelled, false},
      {5, TransferDirection::send, TransferState::transferring, false, bridge::TransferTaskStatus::retrying,
       TransferControlState::Running, true},
  };
  // Here the number goes into the last byte of the id, and the same function makes the keys for
  // the lookups below.
  auto id_of = [](std::uint8_t n) {
    storage::Id16 id{};
    id[15] = n;
    return id;
  };
  {
    // The block closes this repository before the engine opens the database for itself.
    auto repository = storage::open_repository((data / storage::kDatabaseFileName).string());
    ASSERT_TRUE(repository);
    storage::DeviceRow device;
    device.device_id = peer;
    device.display_name = "peer";
    ASSERT_TRUE(repository->upsert_device(device));
    for (const auto& row : stored) {
      storage::NewTransfer transfer;
      transfer.transfer_id = transfer.session_id = id_of(row.n);
      transfer.direction = row.direction;
      transfer.peer_device_id = peer;
      transfer.peer_device_name = "peer";
      transfer.state = row.state;
      // The total matches the one stored file of one byte; the transfers without files have a
      // total of 0.
      transfer.total_bytes = row.with_file ? 1 : 0;
      transfer.created_at = 1000 + row.n;
      // Only a receive has a place to write to; the sends keep the field unset.
      if (row.direction == TransferDirection::receive) transfer.destination_root = (dir.path() / "recv").string();
      std::vector<storage::TransferFileRow> files;
      if (row.with_file) {
        files.emplace_back();
        files.back().file_id = id_of(1);
        files.back().relative_path = "photos/a.jpg";
        files.back().size = 1;
      }
      ASSERT_TRUE(repository->insert_transfer(transfer, files));
    }
    // Another device: a route to the transfers' peer would let the supervisor resume them.
    storage::ManualDeviceRow paired;
    paired.device_id = paired_peer;
    // The address is from a range reserved for documentation, so no real device should answer
    // there. That is why the device gets a route below without being listed.
    paired.addresses = {"192.0.2.7:4000"};
    paired.display_name = "paired";
    ASSERT_TRUE(repository->upsert_manual_device(paired));
  }

  auto started = initialize_dashboard_engine({data.string(), (dir.path() / "recv").string(), "Desk", true, false},
                                             published_engine_slot());
  ASSERT_TRUE(started) << started.error().code << " " << started.error().detail;
  // Kept to the end of the test, where the second call must still find this same engine.
  auto engine = published_engine();
  ASSERT_TRUE(engine);
  EXPECT_EQ(started->device_id.size(), 32u);
  EXPECT_EQ(started->display_name, "Desk");
  // The system may give any free port, so it is checked for being set and then compared with the
  // snapshot's.
  EXPECT_NE(started->listener_port, 0);
  EXPECT_TRUE(fs::is_directory(dir.path() / "recv"));

  const auto snapshot = dashboard_snapshot(process_dashboard());
  EXPECT_EQ(snapshot.local_device_id, started->device_id);
  EXPECT_EQ(snapshot.local_display_name, "Desk");
  EXPECT_EQ(snapshot.listener_port, started->listener_port);
  EXPECT_EQ(snapshot.receive_directory, (dir.path() / "recv").string());
  // The count rules out extra tasks, and the loop below finds each stored transfer by its label,
  // so the order does not matter.
  ASSERT_EQ(snapshot.transfers.size(), std::size(stored));
  for (const auto& row : stored) {
    SCOPED_TRACE(static_cast<int>(row.n));
    const std::string id = core::recovered_session_label(id_of(row.n));
    auto task = std::find_if(snapshot.transfers.begin(), snapshot.transfers.end(),
                             [&](const auto& t) { return t.transfer_id == id; });
    ASSERT_NE(task, snapshot.transfers.end());
    EXPECT_EQ(task->status, row.status);
    // The control table is keyed by the label, the other two by the raw id. `at` throws when an
    // entry is missing, so a transfer that was not seeded fails the test and does not pass as a
    // default value.
    EXPECT_EQ(engine->transfer_control.states.at(id), row.control);
    EXPECT_EQ(engine->stored_transfers.ids.at(id_of(row.n)), id);
    EXPECT_EQ(engine->restorable.transfers.count(id_of(row.n)), row.restorable ? 1u : 0u);
  }
  const std::string failed = core::recovered_session_label(id_of(2));
  std::size_t recovery_lines = 0;
  for (const auto& line : snapshot.log_lines) {
    // The comparison adds 0 or 1. Of the five transfers only number 2 has a recovery code, so one
    // line is expected in all, and it must name that transfer.
    recovery_lines += line.find("RECOVERY task=") != std::string::npos;
    if (line.find("RECOVERY task=") != std::string::npos) {
      EXPECT_NE(line.find("RECOVERY task=" + failed + " disposition=Failed code=recovery.source_locator_missing"),
                std::string::npos);
    }
  }
  EXPECT_EQ(recovery_lines, 1u);

  // The stored paired device has its route back; it is listed only once a probe reaches it.
  const auto route = engine->routes.get(qr_fallback_id(paired_peer));
  ASSERT_TRUE(route);
  EXPECT_EQ(route->candidates, (std::vector{transport::SocketAddress::v4({192, 0, 2, 7}, 4000)}));
  EXPECT_TRUE(std::any_of(snapshot.log_lines.begin(), snapshot.log_lines.end(),
                          [](const std::string& line) { return line.ends_with(" PAIR restored count=1"); }));

  // A second call neither checks nor uses its configuration.
  auto again = initialize_dashboard_engine({"", "", "Other", false, true}, published_engine_slot());
  // Two empty directories would be refused on a first start. The success here shows that the
  // running engine is answered before the configuration is looked at.
  ASSERT_TRUE(again);
  // The name "Other" must not show up either: the whole answer equals the first one.
  EXPECT_EQ(*again, *started);
  EXPECT_EQ(published_engine(), engine);
}

// Listening TCP sockets among this process's descriptors.
std::size_t listening_sockets() {
  std::set<std::string> listening;  // socket inodes in state LISTEN
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    // The first line of the table is its heading and is read away.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      // The inode is the tenth column, so the nine before it are read to get there. The two queue
      // sizes are joined by a colon and count as one column, as do the two timer values.
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state == "0A") listening.insert(inode);
    }
  }
  std::size_t count = 0;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    // A descriptor may be closed between being listed and being read. The error code lets such an
    // entry be skipped where the other overload would throw.
    std::error_code ec;
    const std::string target = fs::read_symlink(fd.path(), ec).string();
    // "socket:[" has 8 characters, and together with the closing bracket 9 do not belong to the
    // inode. "socket:[12345]" has 14 characters, so 5 are taken from position 8, which gives
    // "12345".
    if (!ec && target.starts_with("socket:[") && listening.contains(target.substr(8, target.size() - 9))) ++count;
  }
  return count;
}

// Callers that start the engine at the same time all get the one engine that was published,
// and only one listener is bound. Its ready line names the device by its 32-hex PeerId.
TEST(InitializeDashboardEngine, ConcurrentCallersShareTheOneEngine) {
  test_support::TempDir dir;
  const bridge::DashboardEngineConfig config{(dir.path() / "support").string(), (dir.path() / "recv").string(), "Desk",
                                             true, false};
  constexpr int kCallers = 8;
  // Sized before the threads start, so the vector does not move, and each thread fills its own
  // element without a lock.
  std::vector<std::optional<bridge::Fallible<bridge::DashboardEngineInitialization>>> results(kCallers);
  {
    std::atomic<int> waiting{kCallers};
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      // The index is copied because the loop goes on changing it. The rest is taken by reference,
      // which holds because all threads are joined inside this block.
      callers.emplace_back([&, i] {
        // Each thread counts itself down and then waits for zero, so the eight calls begin close
        // together and can really meet in the start-up.
        --waiting;
        while (waiting.load() > 0) std::this_thread::yield();
        results[i].emplace(bridge::initialize_dashboard_engine(config));
      });
    }
    for (auto& caller : callers) caller.join();
  }
  // The first result is checked before its value is read, since the others are measured against
  // it.
  ASSERT_TRUE(results[0]->ok()) << results[0]->error();
  const auto first = results[0]->value();
  for (int i = 0; i < kCallers; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(results[i]->ok()) << results[i]->error();
    EXPECT_EQ(results[i]->value(), first);
  }
  // Equal answers could still hide a second listener left open by a caller that lost, so the
  // sockets themselves are counted.
  EXPECT_EQ(listening_sockets(), 1u);
  ASSERT_EQ(first.device_id.size(), 32u);
  const auto lines = dashboard_snapshot(process_dashboard()).log_lines;
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& line) {
                            // The spaces around the text make the match exact: without the last
                            // one, port 400 would also be found in a line for port 4000.
                            return line.find(" ENGINE ready local_id=" + first.device_id +
                                             " listener_port=" + std::to_string(first.listener_port) + " ") !=
                                   std::string::npos;
                          }),
            1);
}

TEST(IsSelfRoute, OwnIdOrOwnEndpoint) {
  auto started = engine_test::start_test_engine(false);
  ASSERT_TRUE(started->engine);
  Engine& engine = *started->engine;
  // Only the number in the engine's record is replaced, so the table can use a fixed port; the
  // test opens no connection to it.
  engine.listener.port = 4567;
  // Differs from the engine's own id, so that the last case is not self through its device id.
  DeviceIdBytes other{};
  other[0] = 1;
  const auto at = [](std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
    return transport::SocketAddress::v4({a, b, c, d}, port);
  };
  struct Case {
    const char* name;
    PeerRoute route;
    bool self;
  };
  // Either sign is enough. In the second row one matching candidate decides, though the first has
  // a foreign address. The last two rows each have half of an own endpoint, the address without
  // the port and the port without the address, and neither counts as self.
  const Case cases[] = {
      {"own device id", {{}, {}, ExpectedPeer::device(engine.identity().device.device_id())}, true},
      {"loopback at the listener port", {{at(192, 0, 2, 1, 4567), at(127, 0, 0, 1, 4567)}, {}, ExpectedPeer::any()}, true},
      {"loopback at another port", {{at(127, 0, 0, 1, 4568)}, {}, ExpectedPeer::any()}, false},
      {"another device at a foreign address", {{at(192, 0, 2, 1, 4567)}, {}, ExpectedPeer::device(other)}, false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(is_self_route(engine, row.route), row.self);
  }
}

}  // namespace
}  // namespace pelvane::ffi

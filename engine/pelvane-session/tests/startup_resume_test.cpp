// Sends left waiting by the previous run: their restored sources, and what a supervisor pass
// does with them by control state and route (held, skipped, started, failed and held again).

#include <gtest/gtest.h>

#include "pelvane/dashboard/dashboard.hpp"
#include "pelvane/dashboard/transfers.hpp"
#include "pelvane/engine_testing/engine_support.hpp"
#include "pelvane/session/control.hpp"
#include "pelvane/session/startup_resume.hpp"

namespace pelvane::ffi {
namespace {

using engine_test::dashboard;

using engine_test::eventually;

// Builds a row whose fields all follow from n, so a mix-up between rows shows in any of them. An
// even n has a hash and an odd n has none, and a null locator leaves the source unset.
storage::TransferFileRow file_row(std::uint8_t n, std::optional<std::string> locator) {
  storage::TransferFileRow row;
  row.file_id[15] = n;
  row.relative_path = "dir/f" + std::to_string(n);
  if (locator) row.source_locator = Bytes(locator->begin(), locator->end());
  row.size = 1000u + n;
  row.mtime_ms = 77 + n;
  if (n % 2 == 0) row.expected_hash = Digest{n};
  return row;
}

TEST(RestoredSources, KindsAndFieldsFollowTheStoredRows) {
  // One row is a stored locator and the kind of source it should come back as.
  struct Case {
    std::string locator;
    core::ManifestSource::Kind kind;
  };
  const std::vector<Case> cases = {
      {"/home/u/a.bin", core::ManifestSource::Kind::Path},
      {"ios-scoped:v1:abc", core::ManifestSource::Kind::Scoped},
      {"content://media/1", core::ManifestSource::Kind::Scoped},
      // A process-local registration of the old run is only a name now.
      {"native-fd:v1:3", core::ManifestSource::Kind::Path},
  };
  std::vector<storage::TransferFileRow> rows;
  // The index serves as n, so rows 0 and 2 have a hash and rows 1 and 3 do not; both cases pass
  // through the comparison below.
  for (std::size_t i = 0; i < cases.size(); ++i) rows.push_back(file_row(static_cast<std::uint8_t>(i), cases[i].locator));
  auto items = restored_send_sources(rows);
  ASSERT_TRUE(items.ok());
  ASSERT_EQ(items->size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& item = (*items)[i];
    ASSERT_TRUE(item.source);
    EXPECT_EQ(item.source->kind, cases[i].kind) << cases[i].locator;
    // The text is kept whole, prefix included, whichever kind was chosen.
    EXPECT_EQ(item.source->text, cases[i].locator);
    EXPECT_EQ(item.file_id, rows[i].file_id);
    EXPECT_EQ(item.relative_path, rows[i].relative_path);
    EXPECT_EQ(item.size, rows[i].size);
    EXPECT_EQ(item.modified_ms, rows[i].mtime_ms);
    EXPECT_EQ(item.content_hash, rows[i].expected_hash);
    EXPECT_FALSE(item.is_directory);
  }
}

TEST(RestoredSources, MissingOrNonUtf8LocatorIsRefused) {
  auto missing = file_row(2, std::nullopt);
  // The bytes ff and fe never occur in valid UTF-8, so this locator cannot be turned into text.
  auto not_utf8 = file_row(3, std::string("/tmp/\xff\xfe"));
  for (const auto& bad : {missing, not_utf8}) {
    // A good row comes first: one bad row refuses the whole list, and no partial send is restored.
    auto items = restored_send_sources({file_row(1, "/tmp/ok"), bad});
    ASSERT_FALSE(items.ok());
    EXPECT_EQ(items.error().code, "recovery.source_permission");
  }
}

// Entries differ by n in the last byte of the transfer id and in the peer id, which is filled with
// 41 hex for n = 1 and 42 hex for n = 2. Each entry therefore looks for a route of its own.
core::RecoveryEntry waiting_send(std::uint8_t n, std::optional<std::string> locator) {
  core::RecoveryEntry entry;
  entry.transfer.transfer_id[0] = 0xa0;
  entry.transfer.transfer_id[15] = n;
  entry.transfer.session_id = entry.transfer.transfer_id;
  entry.transfer.peer_device_id.fill(static_cast<std::uint8_t>(0x40 + n));
  entry.transfer.direction = storage::TransferDirection::send;
  // Matches the single file below, whose size is 1000 + 1.
  entry.transfer.total_bytes = 1001;
  entry.files.push_back(file_row(1, std::move(locator)));
  entry.disposition = core::RecoveryDisposition::WaitingForPeer;
  return entry;
}

// Takes the lock for this one lookup only, so the test never holds it while a pass needs the
// entries.
bool held(Engine& engine, const core::RecoveryEntry& entry) {
  std::lock_guard guard(engine.restorable.lock);
  return engine.restorable.transfers.count(entry.transfer.transfer_id) != 0;
}

void hold(Engine& engine, const core::RecoveryEntry& entry) {
  std::lock_guard guard(engine.restorable.lock);
  // An entry already held under the same transfer id is replaced, not doubled.
  engine.restorable.transfers[entry.transfer.transfer_id] = entry;
}

// Works on a snapshot and returns a copy, so the task can be examined while the engine goes on
// changing the dashboard.
std::optional<bridge::TransferTask> task_of(const std::string& id) {
  for (const auto& task : dashboard_snapshot(dashboard).transfers) {
    if (task.transfer_id == id) return task;
  }
  return std::nullopt;
}

TEST(StartupResume, PassHoldsSkipsStartsAndHoldsAFailureAgain) {
  auto test = engine_test::start_test_engine(true);
  ASSERT_TRUE(test->engine);
  auto& engine = *test->engine;

  // Peer reachable, but the stored row has no source: the resume fails before any connection.
  const auto sourceless = waiting_send(1, std::nullopt);
  // The label is the id under which dashboard, control state and log know this restored send; the
  // held entries go by the raw transfer id.
  const std::string label = core::recovered_session_label(sourceless.transfer.transfer_id);
  EXPECT_EQ(label.size(), 42u);
  PeerRoute route;
  route.candidates.push_back(transport::SocketAddress::v4({127, 0, 0, 1}, 9));
  route.expected_peer = ExpectedPeer::peer_id(peer_id_text(sourceless.transfer.peer_device_id));
  // The route is stored under the peer id text, the same text it expects of the peer.
  engine.routes.set(peer_id_text(sourceless.transfer.peer_device_id), route);
  // The task must exist under the label beforehand, as the failure is later read from it.
  update_dashboard(dashboard, [&](DashboardState& state) {
    bridge::TransferTask task;
    task.transfer_id = label;
    task.direction = bridge::TransferDirection::send;
    task.status = bridge::TransferTaskStatus::paused;
    add_transfer_task(state, std::move(task));
    return true;
  });
  // Without a route the entry only waits.
  const auto unrouted = waiting_send(2, "/nowhere");

  // Paused before the entry is held, so no pass can find it both held and free to run.
  set_transfer_control_state(engine, label, TransferControlState::Paused);
  hold(engine, sourceless);
  hold(engine, unrouted);
  // Both entries stay, for different reasons: the first has a route but is paused, the second may
  // run but has no route.
  spawn_startup_resumes(test->engine);
  EXPECT_TRUE(held(engine, sourceless)) << "a paused send was resumed";
  EXPECT_TRUE(held(engine, unrouted));

  // Released: the pass takes it and the resume fails with the stored rows' code.
  set_transfer_control_state(engine, label, TransferControlState::Running);
  spawn_startup_resumes(test->engine);
  // The resume may finish after the pass has returned, so the test polls for the failed status for
  // up to 5 seconds.
  ASSERT_TRUE(eventually([&] {
    auto task = task_of(label);
    return task && task->status == bridge::TransferTaskStatus::failed;
  }, std::chrono::milliseconds(5000)));
  const auto task = task_of(label);
  EXPECT_EQ(task->error_code, "recovery.source_permission");
  EXPECT_EQ(task->error_stage, "startup_resume");
  ASSERT_TRUE(task->error_message);
  // Searches for a part of the message, as the text around the cause is not fixed here.
  EXPECT_NE(task->error_message->find("Cause: Startup recovery stopped safely. Stable engine code: "
                                      "recovery.source_permission.\n"),
            std::string::npos);
  // Polled separately because the failed status may show before the entry is put back.
  EXPECT_TRUE(eventually([&] { return held(engine, sourceless); }));
  // Read without polling: once the entry is back, the state must already be Dormant, or another
  // pass could start the same failing send again.
  EXPECT_EQ(transfer_control_state(engine, label), TransferControlState::Dormant);
  EXPECT_TRUE(held(engine, unrouted));

  // Dormant: later passes leave it until the user acts.
  spawn_startup_resumes(test->engine);
  EXPECT_TRUE(held(engine, sourceless));
  // Still one failure line after the extra pass, which shows that no second attempt was made; the
  // held entry alone would not prove it.
  EXPECT_EQ(engine_test::count_log(engine, "FAILURE transfer_id=" + label + " stage=startup_resume"), 1u);

  // A cancel takes the entry out; with it gone no pass can start it again.
  auto taken = take_restorable_transfer(engine, sourceless.transfer.transfer_id);
  ASSERT_TRUE(taken);
  // Taking also removes, so a second take finds nothing and the entry can have only one owner.
  EXPECT_FALSE(take_restorable_transfer(engine, sourceless.transfer.transfer_id));
}

}  // namespace
}  // namespace pelvane::ffi

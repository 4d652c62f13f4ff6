// The dashboard state, the publish rule and the watchers, end to end through the bridge's own
// stream sinks and a recording post function.

#include <limits>
#include <memory>

#include <gtest/gtest.h>

#include "pelvane/dashboard/dashboard.hpp"
#include "pelvane/ffi/bridge/published.hpp"
#include "pelvane/dashboard/log.hpp"
#include "pelvane/dashboard/transfers.hpp"
#include "pelvane/dashboard/watchers.hpp"
#include "pelvane/engine_testing/test_ports.hpp"
#include "pelvane/ffi/bridge/bodies.hpp"
#include "pelvane/ffi/bridge/streams.hpp"
#include "pelvane/engine_testing/engine_support.hpp"

namespace pelvane::ffi {
namespace {

using test_support::TestPorts;

// Each published change raises this number by one until it saturates, so comparing two readings
// shows whether an update changed anything.
std::uint64_t revision() { return dashboard_snapshot(process_dashboard()).revision; }

// A change published without a post function drops every watcher.
void drop_all_watchers() {
  // The order matters: the log line is the change that makes the dashboard publish while no post
  // function is registered. If the ports were installed again before it, the old watchers would
  // stay.
  pelvane_register_post_function(nullptr);
  engine_log_static(process_dashboard(), "TEST drop_watchers");
  TestPorts::install();
}

// Runs first in its process (ctest runs each case alone).
TEST(DashboardState, SnapshotBeforeStartUpHoldsOnlyTheLog) {
  engine_log_static(process_dashboard(), "ENGINE first");
  engine_log_static(process_dashboard(), "ENGINE second");
  const auto snapshot = dashboard_snapshot(process_dashboard());
  // Each of the two log lines is one change. The equality holds only while nothing else has
  // changed the state in this process.
  EXPECT_EQ(snapshot.revision, snapshot.log_lines.size());
  EXPECT_EQ(snapshot.discovery_status, bridge::DiscoveryStatus::ready);
  EXPECT_EQ(snapshot.listener_port, 0);
  EXPECT_TRUE(snapshot.local_device_id.empty() && snapshot.local_display_name.empty() &&
              snapshot.receive_directory.empty());
  EXPECT_TRUE(snapshot.devices.empty() && snapshot.transfers.empty() && snapshot.pending_offers.empty() &&
              snapshot.rejected_offers.empty() && snapshot.conflicts.empty() && snapshot.relay.saved_relays.empty());
  EXPECT_FALSE(bridge::engine_has_started());
  // Comparing whole snapshots also shows that reading one doesn't raise the revision.
  EXPECT_EQ(bridge::dashboard_snapshot(), snapshot);
}

TEST(DashboardState, ChangesPublishAndNoChangePublishesNothing) {
  TestPorts& ports = TestPorts::install();
  // The number is the port under which the recording side files what this stream receives. Tests
  // use different numbers, so their counts don't mix.
  bridge::watch_dashboard(std::make_shared<bridge::StreamSink>(501));
  bridge::TransferTask task;
  task.transfer_id = "outgoing-state-1";
  task.total_bytes = 100;
  // The lambda returns true to report that it changed the state, which makes this count as a
  // change to publish.
  update_dashboard(process_dashboard(), [&](DashboardState& state) {
    add_transfer_task(state, task);
    return true;
  });
  // Both baselines are taken after subscribing and adding the task, because each of these steps
  // delivers a snapshot of its own.
  const std::uint64_t before = revision();
  const std::size_t delivered = ports.snapshots(501).size();

  struct Case {
    const char* name;
    std::function<void()> update;
  };
  // Each row names something absent, repeats a stored value or offers one that is refused. The
  // task has total 100 and no skipped items, so 100 and 0 change nothing. The length 3 keeps the
  // NUL inside "a\0b"; without it the string would end after the a and be a valid path. The
  // preview is refused because the task isn't a text transfer.
  const Case unchanged[] = {
      {"removal of an absent offer", [] { remove_pending_offer(process_dashboard(), "incoming-none"); }},
      {"removal of an absent conflict", [] { remove_conflict_request(process_dashboard(), "conflict-none"); }},
      {"unknown transfer", [] { mark_transfer_transferring(process_dashboard(), "outgoing-none", 1, 1); }},
      {"equal skipped count", [] { set_transfer_skipped_count(process_dashboard(), "outgoing-state-1", 0); }},
      {"equal total", [] { set_transfer_total_bytes(process_dashboard(), "outgoing-state-1", 100); }},
      {"invalid path", [] { set_transfer_path(process_dashboard(), "outgoing-state-1", std::string("a\0b", 3)); }},
      {"path of invalid UTF-8", [] { set_transfer_path(process_dashboard(), "outgoing-state-1", "\xff\xfe"); }},
      {"preview of a file transfer", [] { set_transfer_preview(process_dashboard(), "outgoing-state-1", "hello"); }},
  };
  for (const auto& row : unchanged) {
    SCOPED_TRACE(row.name);
    row.update();
    // The revision and the deliveries are checked separately: a snapshot sent again with an old
    // revision would pass the first check but not the second.
    EXPECT_EQ(revision(), before);
    EXPECT_EQ(ports.snapshots(501).size(), delivered);
  }

  // Going from 0 to 2 is a real change, so it must cost exactly one revision and one snapshot.
  set_transfer_skipped_count(process_dashboard(), "outgoing-state-1", 2);
  EXPECT_EQ(revision(), before + 1);
  const auto seen = ports.snapshots(501);
  ASSERT_EQ(seen.size(), delivered + 1);
  EXPECT_EQ(seen.back().revision, before + 1);
  EXPECT_EQ(seen.back().transfers.front().skipped_count, 2u);
}

TEST(DashboardWatchers, SixteenKeptSeventeenthGetsOneSnapshotFailedOnesLeave) {
  TestPorts& ports = TestPorts::install();
  drop_all_watchers();
  const std::int64_t base = 1000;
  // Ports 1000 to 1015 fill the sixteen places; 1016 is the one too many.
  for (std::int64_t i = 0; i < 17; ++i) bridge::watch_dashboard(std::make_shared<bridge::StreamSink>(base + i));
  EXPECT_EQ(bridge::dashboard_watcher_count(), 16u);
  EXPECT_EQ(ports.snapshots(base + 16).size(), 1u);
  // The surplus stream is closed right after its single snapshot and isn't counted as a watcher.
  EXPECT_EQ(ports.closings(base + 16), 1);

  // The UI cancels the third stream: it leaves at the next change, the others keep their order.
  ports.close(base + 2);
  engine_log_static(process_dashboard(), "ENGINE change");
  EXPECT_EQ(bridge::dashboard_watcher_count(), 15u);
  for (std::int64_t i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    // A kept stream has two snapshots, one from subscribing and one from the change. The cancelled
    // stream has only the first.
    EXPECT_EQ(ports.snapshots(base + i).size(), i == 2 ? 1u : 2u);
  }
  EXPECT_EQ(ports.snapshots(base + 16).size(), 1u);

  // Room again: the next watcher is kept and gets later changes.
  bridge::watch_dashboard(std::make_shared<bridge::StreamSink>(base + 17));
  EXPECT_EQ(bridge::dashboard_watcher_count(), 16u);
  engine_log_static(process_dashboard(), "ENGINE later");
  // One snapshot comes from subscribing and one from the later line; the change made before it
  // subscribed isn't delivered separately.
  EXPECT_EQ(ports.snapshots(base + 17).size(), 2u);
  EXPECT_EQ(ports.closings(base + 17), 0);
}

TEST(DashboardWatchers, WithoutPostFunctionEveryWatcherIsDropped) {
  TestPorts& ports = TestPorts::install();
  // Watchers left by an earlier test would spoil the exact counts below.
  drop_all_watchers();
  bridge::watch_dashboard(std::make_shared<bridge::StreamSink>(601));
  bridge::watch_dashboard(std::make_shared<bridge::StreamSink>(602));
  ASSERT_EQ(bridge::dashboard_watcher_count(), 2u);
  pelvane_register_post_function(nullptr);
  engine_log_static(process_dashboard(), "ENGINE unseen");
  EXPECT_EQ(bridge::dashboard_watcher_count(), 0u);
  TestPorts::install();
  engine_log_static(process_dashboard(), "ENGINE after");
  // The one snapshot is from subscribing. The stream got neither the unseen line nor the one after
  // the post function came back, so a dropped watcher doesn't return by itself.
  EXPECT_EQ(ports.snapshots(601).size(), 1u);
}

TEST(DashboardWatchers, SnapshotListsPendingAndRefusedOffersWithoutKeys) {
  TestPorts& ports = TestPorts::install();
  bridge::watch_dashboard(std::make_shared<bridge::StreamSink>(701));
  bridge::IncomingOffer offer;
  offer.transfer_id = "incoming-1";
  push_pending_offer(process_dashboard(), offer);
  offer.transfer_id = "incoming-2";
  push_pending_offer(process_dashboard(), offer);
  offer.transfer_id = "incoming-3";
  record_rejected_offer(process_dashboard(), "sender-key", offer);
  // Each snapshot holds the full state, not a difference, so the last one is enough to see all
  // three offers.
  const auto last = ports.snapshots(701).back();
  ASSERT_EQ(last.pending_offers.size(), 2u);
  EXPECT_EQ(last.pending_offers[1].transfer_id, "incoming-2");
  ASSERT_EQ(last.rejected_offers.size(), 1u);
  // The sender key is passed beside the offer. The listed entry equals the offer alone, so the key
  // isn't shown.
  EXPECT_EQ(last.rejected_offers[0], offer);
}

TEST(DashboardWatchers, TransferDetailsRefuseBadIdsAndCloseTheStream) {
  TestPorts& ports = TestPorts::install();
  struct Case {
    const char* name;
    std::string id;
  };
  // 129 bytes is one above the 128 that valid_transfer_id accepts below. The length 11 covers nine
  // letters and signs, the NUL and the x; without it the string would end at the NUL.
  const Case bad[] = {
      {"empty", ""},
      {"129 bytes", std::string(129, 'a')},
      {"NUL inside", std::string("incoming-\0x", 11)},
  };
  // Every row gets its own port, so a closing counted there can only come from that row.
  std::int64_t port = 801;
  for (const auto& row : bad) {
    SCOPED_TRACE(row.name);
    bridge::watch_transfer_details(row.id, std::make_shared<bridge::StreamSink>(port));
    EXPECT_TRUE(ports.snapshots(port).empty());
    EXPECT_EQ(ports.closings(port), 1);
    ++port;
  }
  EXPECT_TRUE(valid_transfer_id(std::string(128, 'a')));
}

TEST(DashboardState, EngineSlotKeepsTheFirstEngine) {
  // The slot only holds references: two distinct non-owning pointers stand in for engines.
  static int first_cell = 1;
  static int second_cell = 2;
  // An empty owner with a non-null pointer: nothing is ever deleted through it. It may be
  // compared, but must not be dereferenced, as no Engine lives there.
  const std::shared_ptr<Engine> first(std::shared_ptr<void>(), reinterpret_cast<Engine*>(&first_cell));
  const std::shared_ptr<Engine> second(std::shared_ptr<void>(),
                                                reinterpret_cast<Engine*>(&second_cell));
  // Needs a process in which no engine has been published yet.
  EXPECT_EQ(published_engine(), nullptr);
  ASSERT_TRUE(publish_engine(first).ok());
  auto again = publish_engine(second);
  ASSERT_FALSE(again.ok());
  // The refusal hands back both pointers, the one in the slot and the one turned away, and the
  // slot stays as it was.
  EXPECT_EQ(again.error().existing, first);
  EXPECT_EQ(again.error().rejected, second);
  EXPECT_EQ(published_engine(), first);
  EXPECT_TRUE(bridge::engine_has_started());
}

// Last: it leaves the revision at its largest value.
TEST(DashboardState, RevisionSaturates) {
  {
    auto guard = lock_dashboard_state(process_dashboard());
    // One change away from the largest value: the first line reaches it, and a plain increment for
    // the second would wrap to 0.
    guard->revision = std::numeric_limits<std::uint64_t>::max() - 1;
  }
  engine_log_static(process_dashboard(), "ENGINE one");
  EXPECT_EQ(revision(), std::numeric_limits<std::uint64_t>::max());
  TestPorts& ports = TestPorts::install();
  bridge::watch_dashboard(std::make_shared<bridge::StreamSink>(502));
  engine_log_static(process_dashboard(), "ENGINE two");
  const auto seen = ports.snapshots(502);
  ASSERT_EQ(seen.size(), 2u);  // still published, with the same revision
  EXPECT_EQ(seen[1].revision, std::numeric_limits<std::uint64_t>::max());
  // With equal revisions, only the content shows that the second snapshot is a new one.
  EXPECT_NE(seen[1].log_lines.back().find("ENGINE two"), std::string::npos);
}

}  // namespace
}  // namespace pelvane::ffi

// The transfer-details registry end to end: trackers publish, bridge stream sinks watch, and a
// recording post function stands in for the UI. Instants are chosen by the test.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pelvane/dashboard/dashboard.hpp"
#include "pelvane/dashboard/dashboard.hpp"
#include "pelvane/dashboard/transfer_details.hpp"
#include "pelvane/dashboard/transfers.hpp"
#include "pelvane/engine_testing/test_ports.hpp"
#include "pelvane/ffi/bridge/bodies.hpp"
#include "pelvane/ffi/bridge/messages.hpp"
#include "pelvane/engine_testing/engine_support.hpp"
#include "pelvane/ffi/bridge/published.hpp"

namespace pelvane::ffi {
namespace {

using bridge::TransferDetailSnapshot;
using bridge::TransferTaskStatus;
using test_support::TestPorts;
using std::chrono::milliseconds;

// The instants handed to the registry and the trackers in these cases are offsets from this fixed
// point, so the intervals under test are exact and do not depend on how fast the test runs.
const MonotonicInstant t0{std::chrono::hours(2)};
MonotonicInstant at(std::int64_t ms) { return t0 + milliseconds(ms); }

// Ids are scoped to a tracker: the trackers built here use fid(1) for their one file, and the
// transfer id is what keeps them apart in the registry.
core::FileId fid(std::uint64_t n) { return core::manifest_file_id(n); }

// A fresh registry and post function for each case.
TestPorts& start() {
  // The process dashboard outlives a single case. The cases assert exact entry and sink counts, so
  // leftovers from an earlier case would break them; this call has to come before the first watch
  // or publication.
  clear_transfer_details_for_testing(process_dashboard());
  return TestPorts::install();
}

// A dashboard task with a known peak rate.
void add_task(const std::string& id, TransferTaskStatus status, std::uint64_t peak = 0) {
  update_dashboard(process_dashboard(), [&](DashboardState& state) {
    bridge::TransferTask task;
    task.transfer_id = id;
    task.status = status;
    task.total_bytes = 1000;
    add_transfer_task(state, task);
    // The peak is kept beside the task, keyed by the same id, and snapshots draw on it.
    // "outgoing-running" below shows a peak of 300 though no details were ever stored for it.
    state.transfer_rates[id].peak_rate = peak;
    return true;
  });
}

// Builds a tracker with a single item, so items.at(0) is the movie file wherever a case reads it.
// Its 1000 bytes match the total_bytes that add_task sets.
TransferDetailTracker tracker_for(const std::string& id) {
  TransferDetailRow row;
  row.path = "movie.mkv";
  row.size = 1000;
  row.file_id = fid(1);
  return build_detail_tracker(id, {}, {row});
}

// Plays the UI subscribing. The test keeps no reference to the sink, so a case can follow the
// stream only through what is posted to or closed on its port.
void watch(const std::string& id, std::int64_t port) {
  bridge::watch_transfer_details(id, std::make_shared<bridge::StreamSink>(port));
}

// Returns what was posted to the port so far. Reading does not drain it, so the sizes compared
// below are running totals and not counts since the last look.
std::vector<TransferDetailSnapshot> seen(TestPorts& ports, std::int64_t port) {
  return ports.items<TransferDetailSnapshot>(port);
}

// Walks one tracker through an unwatched phase and a watched one. The steps depend on each other:
// both the tracker and the time of the last publication carry over from step to step.
TEST(DetailRegistry, ProgressPublishesAtMostEvery250MsAndOnlyWhileWatched) {
  TestPorts& ports = start();
  const std::string id = "outgoing-throttle";
  add_task(id, TransferTaskStatus::transferring);
  TransferDetailTracker tracker = tracker_for(id);

  // Nobody watches anything: events never publish, however far apart.
  update_transfer_details(process_dashboard(), tracker, t0);
  // The events are 1000 ms apart, four times the interval, so throttling cannot be what holds them
  // back; the missing watcher is.
  for (int i = 1; i <= 4; ++i) {
    record_item_progress(process_dashboard(), tracker, DetailProgressEvent::file_bytes(fid(1), 10), at(i * 1000));
  }
  // The update at t0 stored a snapshot even without a watcher, so there is something to
  // dereference. It still reads 0 bytes because the four events changed the tracker but not the
  // stored copy.
  EXPECT_EQ(stored_transfer_details(process_dashboard(), id)->items.at(0).transferred_bytes, 0u);

  watch(id, 2001);
  ASSERT_EQ(seen(ports, 2001).size(), 1u);  // the stored snapshot at once
  // A plain update is not throttled. It posts the second snapshot and makes 10'000 the instant
  // from which the first steps are measured.
  update_transfer_details(process_dashboard(), tracker, at(10'000));
  struct Step {
    const char* name;
    std::int64_t ms;
    DetailProgressEvent event;
    std::size_t posted;  // snapshots on the port after the step
  };
  // Traced: 10'100 and 10'249 lie less than 250 ms after 10'000, so the total stays at 2, even for
  // a finished file. 10'250 is exactly 250 ms later and publishes, so the limit is inclusive.
  // 10'000 is then earlier than the last publication and must count as too soon, not as a huge
  // gap. The reset at 10'260 ignores the interval, and 10'400 is 140 ms after it.
  const Step steps[] = {
      {"100 ms after a publication", 10'100, DetailProgressEvent::file_bytes(fid(1), 10), 2},
      {"249 ms", 10'249, DetailProgressEvent::file_finished(fid(1), false), 2},
      {"250 ms", 10'250, DetailProgressEvent::plain_bytes(5), 3},
      {"clock behind the last publication", 10'000, DetailProgressEvent::plain_bytes(5), 3},
      {"rate reset publishes at once", 10'260, DetailProgressEvent::rate_reset(), 4},
      {"then 250 ms again", 10'400, DetailProgressEvent::plain_bytes(5), 4},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    record_item_progress(process_dashboard(), tracker, step.event, at(step.ms));
    EXPECT_EQ(seen(ports, 2001).size(), step.posted);
  }
  // The tracker kept every change, published or not.
  const auto last = seen(ports, 2001).back();
  // This is the snapshot sent by the rate reset. The file finished at 10'249 without a
  // publication, yet its full 1000 bytes arrive here: a throttled event is delayed, not lost.
  EXPECT_EQ(last.items.at(0).transferred_bytes, 1000u);
  EXPECT_EQ(last.completed_items, 1u);

  // The receive stage's own throttle follows the same rule.
  update_transfer_details_throttled(process_dashboard(), tracker, at(10'500));
  // 10'500 is 250 ms after the publication at 10'250 but only 240 ms after the reset at 10'260. No
  // snapshot is due, which shows that a reset also restarts the interval.
  EXPECT_EQ(seen(ports, 2001).size(), 4u);
  update_transfer_details_throttled(process_dashboard(), tracker, at(10'510));
  EXPECT_EQ(seen(ports, 2001).size(), 5u);
}

// Covers the combinations of stored or missing details with a running, finished or unknown task. A
// watcher gets one snapshot at once in each row; the task's status decides whether its stream
// stays open.
TEST(DetailRegistry, FirstSnapshotOfAWatcher) {
  TestPorts& ports = start();
  add_task("outgoing-done", TransferTaskStatus::completed, 900);
  add_task("outgoing-running", TransferTaskStatus::transferring, 300);
  add_task("recovered-old", TransferTaskStatus::failed);
  TransferDetailTracker done = tracker_for("outgoing-done");
  complete_all_detail_items(done, t0);
  // The snapshot is computed with a peak of 500 while the dashboard holds 900. The first row
  // expects 900, so the higher value has to win before a watcher sees it.
  publish_transfer_details(process_dashboard(), "outgoing-done", compute_detail_rates(done, t0, 500));

  struct Case {
    const char* name;
    std::string id;
    std::int64_t port;
    std::uint64_t items, peak;
    int closings;  // a finished transfer's stream closes after its one snapshot
  };
  // With nothing stored, the snapshot has the id, no items and whatever peak the dashboard knows.
  // An unknown transfer stays open because it may still start; a failed one will not publish
  // again, so it closes.
  const Case cases[] = {
      {"finished, final snapshot stored", "outgoing-done", 2101, 1, 900, 1},
      {"running, nothing stored yet", "outgoing-running", 2102, 0, 300, 0},
      {"unknown transfer", "incoming-unknown", 2103, 0, 0, 0},
      {"finished before a restart", "recovered-old", 2104, 0, 0, 1},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    watch(row.id, row.port);
    const auto got = seen(ports, row.port);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].transfer_id, row.id);
    EXPECT_EQ(got[0].item_count, row.items);
    EXPECT_EQ(got[0].peak_bytes_per_second, row.peak);
    EXPECT_EQ(ports.closings(row.port), row.closings);
  }
  // The two still open are 2102 for the running transfer and 2103 for the unknown one.
  EXPECT_EQ(transfer_details_sink_count(process_dashboard()), 2u);

  // A watcher the UI has gone away from leaves at the next publication.
  ports.close(2102);
  TransferDetailTracker running = tracker_for("outgoing-running");
  update_transfer_details(process_dashboard(), running, t0);
  // The sink left is 2103. It watches another id, so this publication does not concern it.
  EXPECT_EQ(transfer_details_sink_count(process_dashboard()), 1u);
}

TEST(DetailRegistry, SixteenWatchersPerTransfer) {
  TestPorts& ports = start();
  const std::string id = "outgoing-sixteen";
  add_task(id, TransferTaskStatus::transferring);
  // Ports 2200 to 2216 make 17 watchers, one over the limit.
  for (std::int64_t port = 2200; port < 2217; ++port) watch(id, port);
  EXPECT_EQ(transfer_details_sink_count(process_dashboard()), 16u);
  EXPECT_EQ(ports.closings(2216), 1);  // the 17th got its first snapshot and was let go
  TransferDetailTracker tracker = tracker_for(id);
  update_transfer_details(process_dashboard(), tracker, t0);
  for (std::int64_t port = 2200; port < 2217; ++port) {
    SCOPED_TRACE(port);
    // The newcomer is turned away and no earlier watcher is displaced: the first sixteen get the
    // live snapshot as their second, while 2216 stays at the one it got on arrival.
    EXPECT_EQ(seen(ports, port).size(), port < 2216 ? 2u : 1u);
  }
}

// Ends a transfer in three ways and expects the same outcome on the port: exactly one more
// snapshot, then one closing.
TEST(DetailRegistry, FinalPublicationClosesEveryStream) {
  TestPorts& ports = start();
  struct Case {
    const char* name;
    std::string id;
    std::int64_t port;
    std::function<void(TransferDetailTracker&)> finish;
    std::uint64_t final_bytes, final_peak;
  };
  const Case cases[] = {
      {"completed: the dashboard raises the peak", "outgoing-final-1", 2301,
       [](TransferDetailTracker& t) {
         complete_all_detail_items(t, at(1000));
         // The final snapshot is computed with a peak of 0. The row still expects 700, the peak
         // that add_task put on the dashboard.
         mark_transfer_finished(process_dashboard(), t.transfer_id, 1000, compute_detail_rates(t, at(1000), 0));
       },
       1000, 700},
      {"cancelled: the stored snapshot is the last", "outgoing-final-2", 2302,
       [](TransferDetailTracker& t) {
         update_dashboard(process_dashboard(), [&](DashboardState& state) {
           // This relies on the newest task being at the front of the list, since the previous
           // row's task was added before it.
           state.transfers.front().status = TransferTaskStatus::cancelled;
           return true;
         });
         // Without a snapshot argument the registry falls back on what it has stored, which is the
         // live publication with 40 bytes.
         mark_transfer_finished(process_dashboard(), t.transfer_id, 0, std::nullopt);
       },
       40, 700},
      {"failed: the session's final snapshot", "outgoing-final-3", 2303,
       [](TransferDetailTracker& t) {
         // Recording the failure and publishing the final snapshot are separate calls, but
         // together they may produce only one snapshot and one closing.
         record_transfer_failure(process_dashboard(), t.transfer_id, "transfer.peer_error", "payload_send",
                                 "peer failed", std::nullopt);
         publish_final_transfer_details(process_dashboard(), t, at(1000));
       },
       40, 700},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    add_task(row.id, TransferTaskStatus::transferring, 700);
    TransferDetailTracker tracker = tracker_for(row.id);
    watch(row.id, row.port);
    // This changes the tracker alone. The update on the next line carries the 40 bytes into the
    // registry, and the cancelled row depends on that stored copy.
    set_detail_item_progress(tracker, fid(1), 40, t0);
    update_transfer_details(process_dashboard(), tracker, t0);
    row.finish(tracker);
    const auto got = seen(ports, row.port);
    ASSERT_EQ(got.size(), 3u);  // first, live, final
    EXPECT_EQ(got.back().items.at(0).transferred_bytes, row.final_bytes);
    EXPECT_EQ(got.back().peak_bytes_per_second, row.final_peak);
    EXPECT_EQ(ports.closings(row.port), 1);
    // A later watcher gets the stored last state, once.
    watch(row.id, row.port + 50);
    const auto later = seen(ports, row.port + 50);
    ASSERT_EQ(later.size(), 1u);
    // The whole snapshot is compared, so the stored copy must include the raised peak and not just
    // the item's bytes.
    EXPECT_EQ(later[0], got.back());
    EXPECT_EQ(ports.closings(row.port + 50), 1);
  }
}

// Fills the registry to its limit of 64 entries, then checks who makes room, what happens when
// nobody can, and that a final publication is exempt from the limit.
TEST(DetailRegistry, SixtyFifthTransferEvictsTheLeastRecentlyTouchedUnwatched) {
  TestPorts& ports = start();
  const auto id = [](int i) { return "outgoing-evict-" + std::to_string(i); };
  std::vector<TransferDetailTracker> trackers;
  for (int i = 0; i < 66; ++i) {
    add_task(id(i), TransferTaskStatus::transferring);
    trackers.push_back(tracker_for(id(i)));
  }
  // These 64 share the instant t0, yet transfer 2 has to go and not 3 or 63, so the order of the
  // touches decides between equal instants. Trackers 64 and 65 are held back for later.
  for (int i = 0; i < 64; ++i) update_transfer_details(process_dashboard(), trackers[i], t0);
  watch(id(0), 2400);              // watched: never evicted
  update_transfer_details(process_dashboard(), trackers[1], at(1));  // touched again: no longer the oldest
  update_transfer_details(process_dashboard(), trackers[64], at(2));
  // One entry came and one went: 0 is protected by its watcher, 1 by its second update, which
  // leaves 2 as the oldest candidate.
  EXPECT_EQ(transfer_details_entry_count(process_dashboard()), 64u);
  EXPECT_TRUE(stored_transfer_details(process_dashboard(), id(64)));
  EXPECT_FALSE(stored_transfer_details(process_dashboard(), id(2)));  // the oldest unwatched
  for (const int kept : {0, 1, 3, 63}) EXPECT_TRUE(stored_transfer_details(process_dashboard(), id(kept))) << kept;

  // Every entry watched: a new transfer is neither tracked nor kept as a watcher.
  for (int i = 1; i <= 64; ++i) {
    // Transfer 2 no longer has an entry. The 63 watchers added here and the one on transfer 0
    // cover the 64 entries.
    if (i != 2) watch(id(i), 2400 + i);
  }
  EXPECT_EQ(transfer_details_sink_count(process_dashboard()), 64u);
  update_transfer_details(process_dashboard(), trackers[65], at(3));
  EXPECT_FALSE(stored_transfer_details(process_dashboard(), id(65)));
  watch(id(65), 2500);
  EXPECT_EQ(seen(ports, 2500).size(), 1u);
  EXPECT_EQ(ports.closings(2500), 1);
  // A final publication is stored even so.
  publish_transfer_details(process_dashboard(), id(65), compute_detail_rates(trackers[65], at(4), 0));
  // The registry grows past 64 here instead of dropping the last state of a transfer that will not
  // publish again.
  EXPECT_EQ(transfer_details_entry_count(process_dashboard()), 65u);
  EXPECT_TRUE(stored_transfer_details(process_dashboard(), id(65)));
}

TEST(DetailRegistry, ForgetClosesStreamsWithoutALastSnapshot) {
  TestPorts& ports = start();
  const std::string id = "incoming-forget";
  add_task(id, TransferTaskStatus::completed);
  TransferDetailTracker tracker = tracker_for(id);
  update_transfer_details(process_dashboard(), tracker, t0);
  EXPECT_TRUE(stored_transfer_details(process_dashboard(), id));
  update_dashboard(process_dashboard(), [&](DashboardState& state) {
    // A watcher of a completed transfer is closed right after its first snapshot. Back in the
    // transferring state, the stream stays open, so the closing counted below can come from the
    // forget call.
    state.transfers.front().status = TransferTaskStatus::transferring;
    return true;
  });
  watch(id, 2601);
  forget_transfer_details(process_dashboard(), id);
  EXPECT_EQ(seen(ports, 2601).size(), 1u);
  EXPECT_EQ(ports.closings(2601), 1);
  EXPECT_FALSE(stored_transfer_details(process_dashboard(), id));
  EXPECT_EQ(transfer_details_sink_count(process_dashboard()), 0u);
  forget_transfer_details(process_dashboard(), id);                 // twice is harmless
  publish_transfer_details(process_dashboard(), id, std::nullopt);  // nothing stored, nothing to send
  // Publishing without a snapshot for a forgotten id must not bring back an empty entry.
  EXPECT_EQ(transfer_details_entry_count(process_dashboard()), 0u);
}

}  // namespace
}  // namespace pelvane::ffi

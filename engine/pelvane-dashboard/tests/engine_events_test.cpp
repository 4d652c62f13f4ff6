// What an engine reports through its events reaches the dashboard it was started with, in the
// dashboard's records.

#include <gtest/gtest.h>

#include "pelvane/context/engine.hpp"
#include "pelvane/dashboard/conversions.hpp"
#include "pelvane/dashboard/dashboard.hpp"
#include "pelvane/dashboard/log.hpp"
#include "pelvane/dashboard/transfers.hpp"
#include "pelvane/engine_testing/engine_support.hpp"

namespace pelvane::ffi {
namespace {

using engine_test::dashboard;

using bridge::TransferTaskStatus;

// Returns a pointer into the snapshot, or null when no task has the id. It is valid only until
// that snapshot is destroyed or assigned anew.
const bridge::TransferTask* find(const bridge::DashboardSnapshot& snapshot, std::string_view id) {
  for (const auto& task : snapshot.transfers) {
    if (task.transfer_id == id) return &task;
  }
  return nullptr;
}

TEST(EngineEvents, ReportsOfAStartedEngineChangeItsDashboard) {
  auto test = engine_test::start_test_engine(false);
  ASSERT_TRUE(test->engine);
  EngineEvents& events = test->engine->events();
  const std::string id = "outgoing-events-1";
  bridge::TransferTask task;
  task.transfer_id = id;
  task.status = TransferTaskStatus::awaitingAcceptance;
  // The task is put into the dashboard by hand under the id that the reports below carry, because
  // no real transfer runs here.
  update_dashboard(dashboard, [&](DashboardState& state) {
    add_transfer_task(state, task);
    return true;
  });

  events.transfer_total(id, 1000);
  // This is the only phase reported, yet the task is expected to be transferring further down: the
  // progress reports after it move the task on from preparing.
  events.transfer_phase(id, TransferPhase::preparing, 0, std::nullopt);
  events.transfer_bytes(id, 400, 400);
  events.transfer_path(id, "photo.jpg");
  events.transfer_skipped(id, 2);
  auto snapshot = dashboard_snapshot(dashboard);
  const auto* shown = find(snapshot, id);
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->status, TransferTaskStatus::transferring);
  EXPECT_EQ(shown->total_bytes, 1000u);
  EXPECT_EQ(shown->reported_bytes, 400u);
  EXPECT_EQ(shown->path, "photo.jpg");
  EXPECT_EQ(shown->skipped_count, 2u);
  EXPECT_FALSE(events.transfer_has_failed(id));
  ASSERT_TRUE(events.transfer_counters(id));
  EXPECT_EQ(events.transfer_counters(id)->reported_bytes, 400u);
  // An unknown transfer gives no counters at all, which a caller can tell apart from counters that
  // are zero.
  EXPECT_FALSE(events.transfer_counters("outgoing-unknown"));

  events.transfer_failed(id, TransferFailureReport{"io.disk_full", "payload", "no space",
                                                    core::SymlinkSummary{{"App.app"}, {"link"}, 1}});
  snapshot = dashboard_snapshot(dashboard);
  // The assignment above replaced the tasks that shown pointed into, so it has to be looked up
  // again.
  shown = find(snapshot, id);
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->status, TransferTaskStatus::failed);
  EXPECT_EQ(shown->error_code, "io.disk_full");
  ASSERT_TRUE(shown->symlink_summary);
  EXPECT_EQ(shown->symlink_summary->packages, std::vector<std::string>{"App.app"});
  EXPECT_TRUE(events.transfer_has_failed(id));
  // A failure leaves its mark in two places, in the task's fields and as a log line that carries
  // the transfer id.
  EXPECT_TRUE(engine_test::log_has(*test->engine, "FAILURE transfer_id=" + id));

  const OfferInfo offer{"incoming-events-1", "Laptop", std::string(64, 'a'), 3, "a.txt", 12, false, false,
                        SendContentType::folder, std::nullopt};
  events.offer_waiting(offer);
  // The conflict names the offer's transfer but has an id of its own, and each of the two is
  // withdrawn by its own id below.
  events.conflict_waiting(ConflictInfo{"conflict-events-1", offer.transfer_id, "a.txt", 1});
  snapshot = dashboard_snapshot(dashboard);
  ASSERT_EQ(snapshot.pending_offers.size(), 1u);
  // Comparing with to_record only shows that the offer arrived complete; the mapping of the fields
  // is checked by the next test.
  EXPECT_EQ(snapshot.pending_offers[0], to_record(offer));
  ASSERT_EQ(snapshot.conflicts.size(), 1u);
  EXPECT_EQ(snapshot.conflicts[0].relative_path, "a.txt");
  events.offer_withdrawn(offer.transfer_id);
  events.conflict_withdrawn("conflict-events-1");
  snapshot = dashboard_snapshot(dashboard);
  EXPECT_TRUE(snapshot.pending_offers.empty());
  EXPECT_TRUE(snapshot.conflicts.empty());

  events.log_line("EVENTS line one");
  EXPECT_TRUE(engine_test::log_has(*test->engine, "EVENTS line one"));
}

TEST(EngineEvents, EngineTypesBecomeRecordsFieldByField) {
  // The texts and numbers differ from each other, so a value that lands in the wrong one of those
  // fields shows up below.
  const OfferInfo offer{"incoming-7", "Phone", std::string(64, 'b'), 5, "notes", 99, true, true,
                        SendContentType::clipboard, std::string("hello")};
  const auto record = to_record(offer);
  EXPECT_EQ(record.transfer_id, "incoming-7");
  EXPECT_EQ(record.peer_name, "Phone");
  EXPECT_EQ(record.peer_id, std::string(64, 'b'));
  EXPECT_EQ(record.item_count, 5u);
  EXPECT_EQ(record.primary_name, "notes");
  EXPECT_EQ(record.total_bytes, 99u);
  EXPECT_TRUE(record.is_text);
  EXPECT_TRUE(record.is_clipboard);
  // The record holds the content type as a plain number, and clipboard is 4 there.
  EXPECT_EQ(record.content_kind, 4);
  EXPECT_EQ(record.text_preview, "hello");
  // A kind no name has keeps its byte, so that the record's checks still see it.
  OfferInfo odd = offer;
  odd.content_type = static_cast<SendContentType>(9);
  EXPECT_EQ(to_record(odd).content_kind, 9);

  const auto conflict = to_record(ConflictInfo{"c-1", "incoming-7", "dir/x", 1});
  // The extra parentheses keep the macro from splitting its argument at the commas inside the
  // braces.
  EXPECT_EQ(conflict, (bridge::ConflictRequest{"c-1", "incoming-7", "dir/x", 1}));

  const std::pair<TransferPhase, TransferTaskStatus> phases[] = {
      {TransferPhase::awaiting_acceptance, TransferTaskStatus::awaitingAcceptance},
      {TransferPhase::preparing, TransferTaskStatus::preparing},
      {TransferPhase::transferring, TransferTaskStatus::transferring},
      {TransferPhase::retrying, TransferTaskStatus::retrying},
  };
  // Each phase is paired with its status by name, so reordering the enumerators of either type
  // can't make a wrong mapping pass.
  for (const auto& [phase, status] : phases) EXPECT_EQ(status_of(phase), status);

  const std::pair<core::ConflictPolicy, bridge::DashboardConflictPolicy> policies[] = {
      {core::ConflictPolicy::Ask, bridge::DashboardConflictPolicy::ask},
      {core::ConflictPolicy::Rename, bridge::DashboardConflictPolicy::rename},
      {core::ConflictPolicy::Overwrite, bridge::DashboardConflictPolicy::overwrite},
      {core::ConflictPolicy::Skip, bridge::DashboardConflictPolicy::skip},
  };
  for (const auto& [policy, shown] : policies) EXPECT_EQ(to_record(policy), shown);

  const auto links = to_record(core::SymlinkSummary{{"A.app", "B.app"}, {"l"}, 7});
  // The count of 7 doesn't match the single link listed, so it must be copied from the source and
  // not worked out from the list's length.
  EXPECT_EQ(links, (bridge::SymlinkSummary{{"A.app", "B.app"}, {"l"}, 7}));
}

TEST(EngineEvents, AnEngineWithoutEventsReportsToNobody) {
  // Declared before the engine, the directory is destroyed after it and so outlasts the engine
  // that uses it.
  pelvane::test_support::TempDir dir;
  auto device = identity::generate_identity_key();
  ASSERT_TRUE(device);
  auto tls = identity::create_tls_identity();
  ASSERT_TRUE(tls);
  // The engine is built directly from an identity instead of being started for a dashboard, so
  // nothing is attached to receive its reports. The key and the TLS identity are moved in and must
  // not be used afterwards.
  Engine engine(EngineIdentity{std::move(device).value(), std::move(tls).value(), dir.path()});
  const auto before = dashboard_log_lines(dashboard);
  engine_log(engine, "NOBODY hears this");
  EXPECT_EQ(dashboard_log_lines(dashboard), before);
  // events() still returns a usable object without a dashboard: reports are dropped and questions
  // get an empty answer, so callers need no check of their own.
  EXPECT_FALSE(engine.events().transfer_counters("outgoing-1"));
  // Such an engine doesn't share the dashboard's clock either, so changing the time of one leaves
  // the other alone.
  EXPECT_NE(&engine.clock(), dashboard.clock().get());
}

}  // namespace
}  // namespace pelvane::ffi

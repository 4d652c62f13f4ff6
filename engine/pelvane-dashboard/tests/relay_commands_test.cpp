// The relay commands as the bridge answers them: a refusal with its error code and the snapshot
// the watchers get too, a success with the snapshot the command left, no engine as unavailable.

#include <gtest/gtest.h>

#include "pelvane/context/engine.hpp"
#include "pelvane/dashboard/dashboard.hpp"
#include "pelvane/dashboard/relay_commands.hpp"
#include "pelvane/dashboard/watchers.hpp"
#include "pelvane/engine_testing/engine_support.hpp"

namespace pelvane::ffi {
namespace {

using engine_test::dashboard;

using bridge::DashboardErrorCode;

// Both tests here work on the shared `dashboard` of the engine test support, so the revision is
// compared with one read beforehand and not with a fixed number.
TEST(RelayCommands, RefusalsAnswerTheirCodesAndReachTheWatchers) {
  std::vector<std::uint64_t> delivered;
  // The lambda holds `delivered` by reference. The observer therefore has to be taken off again
  // before the test returns, or a later publication would write to a vector that is gone.
  set_dashboard_snapshot_observer(
      dashboard, [&](const bridge::DashboardSnapshot& snapshot) { delivered.push_back(snapshot.revision); });
  struct Row {
    RelayRefusal refusal;
    DashboardErrorCode code;
  };
  const std::vector<Row> rows = {
      {RelayRefusal::invalid_connection, DashboardErrorCode::invalidConnection},
      {RelayRefusal::connection_expired, DashboardErrorCode::connectionExpired},
      {RelayRefusal::connection_tampered, DashboardErrorCode::connectionTampered},
      {RelayRefusal::self_connection, DashboardErrorCode::selfConnection},
      {RelayRefusal::relay_not_supported, DashboardErrorCode::relayNotSupported},
      {RelayRefusal::relay_invalid_port, DashboardErrorCode::relayInvalidPort},
      {RelayRefusal::relay_limit_reached, DashboardErrorCode::relayLimitReached},
      {RelayRefusal::relay_not_found, DashboardErrorCode::relayNotFound},
      {RelayRefusal::relay_unavailable, DashboardErrorCode::relayUnavailable},
  };
  // A refusal changes nothing on the dashboard, so this one revision is expected in every answer
  // and in every delivery of the loop.
  const auto revision = dashboard_snapshot(dashboard).revision;
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.refusal));
    const auto answer = answer_relay_command(dashboard, row.refusal);
    EXPECT_EQ(answer.error_code, row.code);
    EXPECT_EQ(answer.snapshot.revision, revision);
  }
  // One delivery per refusal, although the revision did not move: nine rows must leave nine equal
  // entries.
  EXPECT_EQ(delivered, std::vector<std::uint64_t>(rows.size(), revision));

  // Emptied so that the success is counted by itself; it answers with the same snapshot but hands
  // nothing to the observer.
  delivered.clear();
  const auto success = answer_relay_command(dashboard, std::nullopt);
  EXPECT_FALSE(success.error_code.has_value());
  EXPECT_EQ(success.snapshot.revision, revision);
  EXPECT_TRUE(delivered.empty());

  // A null engine is refused by the command itself, whatever the other arguments are.
  const std::vector<bridge::DashboardCommandResult> without_engine = {
      configure_relay_server_command(dashboard, nullptr, true, std::nullopt),
      join_relay_server_command(dashboard, nullptr, "127.0.0.1:4000"),
      regenerate_relay_join_code_command(dashboard, nullptr),
      remove_relay_server_command(dashboard, nullptr, std::string(64, 'a')),
      revoke_relay_client_command(dashboard, nullptr, std::string(64, 'a')),
  };
  for (const auto& answer : without_engine) EXPECT_EQ(answer.error_code, DashboardErrorCode::relayUnavailable);
  // These refusals take the same way as those of the table, so each of the five reaches the
  // observer once.
  EXPECT_EQ(delivered.size(), without_engine.size());
  set_dashboard_snapshot_observer(dashboard, {});
}

TEST(RelayCommands, AnEnginesCommandAnswersWithTheSectionItLeft) {
  auto test = engine_test::start_test_engine(false);
  ASSERT_TRUE(test->engine);
  Engine* engine = test->engine.get();
  // Port 0 in the optional is a refused choice, while std::nullopt in the next call asks for no
  // fixed port and succeeds.
  EXPECT_EQ(configure_relay_server_command(dashboard, engine, true, std::uint16_t{0}).error_code,
            DashboardErrorCode::relayInvalidPort);
  const auto enabled = configure_relay_server_command(dashboard, engine, true, std::nullopt);
  EXPECT_FALSE(enabled.error_code.has_value());
  EXPECT_TRUE(enabled.snapshot.relay.enabled);
  // Whole snapshots are compared, revision included, so the answer must have been taken after the
  // command's change reached the dashboard.
  EXPECT_EQ(enabled.snapshot, dashboard_snapshot(dashboard));
  EXPECT_FALSE(regenerate_relay_join_code_command(dashboard, engine).error_code.has_value());
  // Text that is no 64-character id gets the same code as a well-formed id that is not known, as
  // the next call shows.
  EXPECT_EQ(revoke_relay_client_command(dashboard, engine, "xyz").error_code, DashboardErrorCode::relayNotFound);
  EXPECT_EQ(remove_relay_server_command(dashboard, engine, std::string(64, 'a')).error_code,
            DashboardErrorCode::relayNotFound);
  const auto disabled = configure_relay_server_command(dashboard, engine, false, std::nullopt);
  EXPECT_FALSE(disabled.error_code.has_value());
  EXPECT_FALSE(disabled.snapshot.relay.enabled);
}

}  // namespace
}  // namespace pelvane::ffi

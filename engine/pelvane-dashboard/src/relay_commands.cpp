/*
 * Wraps relay operations as dashboard commands that answer with a snapshot and an optional error
 * code. Each command needs an engine and reports relayUnavailable without one; otherwise it runs
 * the relay call and passes the outcome to a shared answer step. That step translates a refusal
 * into a dashboard code and notifies watchers, while success returns a snapshot without a
 * notification from here.
 */
#include "pelvane/dashboard/relay_commands.hpp"

#include "pelvane/dashboard/dashboard.hpp"
#include "pelvane/dashboard/watchers.hpp"
#include "pelvane/relay/client.hpp"
#include "pelvane/relay/server.hpp"

namespace pelvane::ffi {
namespace {

using bridge::DashboardErrorCode;

}  // namespace

// The switch has no default, so a compiler can warn when a new refusal lacks a case.
// relay_unavailable leaves the switch and shares the final return with any value outside the
// listed ones.
DashboardErrorCode relay_error_code(RelayRefusal refusal) {
  switch (refusal) {
    case RelayRefusal::invalid_connection: return DashboardErrorCode::invalidConnection;
    case RelayRefusal::connection_expired: return DashboardErrorCode::connectionExpired;
    case RelayRefusal::connection_tampered: return DashboardErrorCode::connectionTampered;
    case RelayRefusal::self_connection: return DashboardErrorCode::selfConnection;
    case RelayRefusal::relay_not_supported: return DashboardErrorCode::relayNotSupported;
    case RelayRefusal::relay_invalid_port: return DashboardErrorCode::relayInvalidPort;
    case RelayRefusal::relay_limit_reached: return DashboardErrorCode::relayLimitReached;
    case RelayRefusal::relay_not_found: return DashboardErrorCode::relayNotFound;
    case RelayRefusal::relay_unavailable: break;
  }
  return DashboardErrorCode::relayUnavailable;
}

// The snapshot is copied under the state lock, but watchers are notified after it is released, so
// a watcher that reads the dashboard does not run into a lock held by this function. Watchers and
// caller get the same copy.
bridge::DashboardCommandResult relay_command_result(Dashboard& dashboard, std::optional<DashboardErrorCode> code) {
  bridge::DashboardSnapshot snapshot;
  {
    auto guard = lock_dashboard_state(dashboard);
    snapshot = clone_dashboard_snapshot(*guard);
  }
  notify_dashboard_watchers(dashboard, snapshot);
  return {std::move(snapshot), code};
}

bridge::DashboardCommandResult relay_command_success(Dashboard& dashboard) {
  return {dashboard_snapshot(dashboard), std::nullopt};
}

// An outcome that holds a value is a refusal; an empty one means the relay call succeeded.
bridge::DashboardCommandResult answer_relay_command(Dashboard& dashboard, RelayOutcome outcome) {
  if (outcome) return relay_command_result(dashboard, relay_error_code(*outcome));
  return relay_command_success(dashboard);
}

bridge::DashboardCommandResult configure_relay_server_command(Dashboard& dashboard, Engine* engine, bool enabled,
                                                              std::optional<std::uint16_t> fixed_port) {
  if (engine == nullptr) return relay_command_result(dashboard, DashboardErrorCode::relayUnavailable);
  return answer_relay_command(dashboard, configure_relay_server(*engine, enabled, fixed_port));
}

bridge::DashboardCommandResult join_relay_server_command(Dashboard& dashboard, const std::shared_ptr<Engine>& engine,
                                                         std::string_view input) {
  // The shared pointer is passed on whole because joining takes the engine as a shared pointer,
  // unlike the other commands, which pass a reference.
  if (!engine) return relay_command_result(dashboard, DashboardErrorCode::relayUnavailable);
  return answer_relay_command(dashboard, join_relay_server(engine, input));
}

bridge::DashboardCommandResult regenerate_relay_join_code_command(Dashboard& dashboard, Engine* engine) {
  if (engine == nullptr) return relay_command_result(dashboard, DashboardErrorCode::relayUnavailable);
  return answer_relay_command(dashboard, regenerate_relay_join_code(*engine));
}

bridge::DashboardCommandResult remove_relay_server_command(Dashboard& dashboard, Engine* engine,
                                                           std::string_view relay_device_id) {
  if (engine == nullptr) return relay_command_result(dashboard, DashboardErrorCode::relayUnavailable);
  return answer_relay_command(dashboard, remove_relay_server(*engine, relay_device_id));
}

bridge::DashboardCommandResult revoke_relay_client_command(Dashboard& dashboard, Engine* engine,
                                                           std::string_view device_id) {
  if (engine == nullptr) return relay_command_result(dashboard, DashboardErrorCode::relayUnavailable);
  return answer_relay_command(dashboard, revoke_relay_client(*engine, device_id));
}

}  // namespace pelvane::ffi

#include "pelvane/dashboard/dashboard.hpp"

#include <limits>

#include "pelvane/dashboard/watchers.hpp"

namespace pelvane::ffi {
namespace {

struct DashboardCell {
  std::mutex lock;
  DashboardState state;
};

// Never destroyed: engine threads may still log while the process exits.
DashboardCell& dashboard_cell() {
  static DashboardCell* cell = new DashboardCell();
  return *cell;
}

}  // namespace

DashboardGuard lock_dashboard_state() {
  DashboardCell& cell = dashboard_cell();
  return DashboardGuard(std::unique_lock(cell.lock), &cell.state);
}

bridge::DashboardSnapshot clone_dashboard_snapshot(const DashboardState& state) {
  bridge::DashboardSnapshot snapshot;
  snapshot.revision = state.revision;
  snapshot.discovery_status = state.discovery_status;
  snapshot.devices = state.devices;
  snapshot.auto_receive_rules = state.auto_receive_rules;
  snapshot.local_device_id = state.local_device_id;
  snapshot.local_display_name = state.local_display_name;
  snapshot.receive_directory = state.receive_directory;
  snapshot.listener_port = state.listener_port;
  snapshot.blocked_devices = state.blocked_devices;
  snapshot.pending_offers = state.pending_offers;
  snapshot.rejected_offers.reserve(state.recent_rejections.size());
  for (const auto& rejection : state.recent_rejections) snapshot.rejected_offers.push_back(rejection.offer);
  snapshot.conflicts = state.conflict_requests;
  snapshot.transfers = state.transfers;
  snapshot.log_lines.assign(state.log_lines.begin(), state.log_lines.end());
  snapshot.relay = state.relay;
  return snapshot;
}

void raise_revision(DashboardState& state) {
  if (state.revision != std::numeric_limits<std::uint64_t>::max()) ++state.revision;
}

bridge::DashboardSnapshot commit_dashboard_change(DashboardState& state) {
  raise_revision(state);
  return clone_dashboard_snapshot(state);
}

bool update_dashboard(const std::function<bool(DashboardState&)>& change) {
  auto guard = lock_dashboard_state();
  if (!change(*guard)) return false;
  bridge::DashboardSnapshot snapshot = commit_dashboard_change(*guard);
  guard.unlock();
  notify_dashboard_watchers(snapshot);
  return true;
}

bridge::DashboardSnapshot dashboard_snapshot() {
  auto guard = lock_dashboard_state();
  return clone_dashboard_snapshot(*guard);
}

MonotonicInstant dashboard_now() { return process_clock()->now(); }

void set_dashboard_clock_for_testing(std::function<MonotonicInstant()> clock) {
  process_clock()->set_for_testing(std::move(clock));
}

}  // namespace pelvane::ffi

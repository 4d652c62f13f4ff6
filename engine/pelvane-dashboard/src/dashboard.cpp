/*
 * Guards the dashboard state with one lock and turns changes into numbered snapshots for the
 * watchers. update_dashboard runs the whole path: lock, change, raise the revision, copy, unlock,
 * notify. Code that edits the state through lock_dashboard_state has to do the later steps itself.
 */
#include "pelvane/dashboard/dashboard.hpp"

#include <limits>

#include "pelvane/dashboard/diagnostics.hpp"
#include "pelvane/dashboard/log.hpp"
#include "pelvane/dashboard/transfer_details.hpp"
#include "pelvane/dashboard/watchers.hpp"

namespace pelvane::ffi {

// A null clock is replaced by a new one, so m_clock is set in either case.
Dashboard::Dashboard(std::shared_ptr<EngineClock> clock)
    : m_clock(clock ? std::move(clock) : std::make_shared<EngineClock>()), m_details(make_detail_registry()) {
  m_log.throttle = std::make_unique<LogThrottle>();
}

// The diagnostics log is stopped while the members still exist.
Dashboard::~Dashboard() { stop_diagnostics_log(*this); }

DashboardGuard lock_dashboard_state(Dashboard& dashboard) {
  return DashboardGuard(std::unique_lock(dashboard.m_lock), &dashboard.m_state);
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
  // Only the offer of each rejection goes into the snapshot.
  for (const auto& rejection : state.recent_rejections) snapshot.rejected_offers.push_back(rejection.offer);
  snapshot.conflicts = state.conflict_requests;
  snapshot.transfers = state.transfers;
  snapshot.log_lines.assign(state.log_lines.begin(), state.log_lines.end());
  snapshot.relay = state.relay;
  return snapshot;
}

void raise_revision(DashboardState& state) {
  // The counter stops at its maximum: wrapping to 0 would make new snapshots look older than the
  // highest revision the UI has kept.
  if (state.revision != std::numeric_limits<std::uint64_t>::max()) ++state.revision;
}

bridge::DashboardSnapshot commit_dashboard_change(DashboardState& state) {
  raise_revision(state);
  return clone_dashboard_snapshot(state);
}

bool update_dashboard(Dashboard& dashboard, const std::function<bool(DashboardState&)>& change) {
  auto guard = lock_dashboard_state(dashboard);
  // A false result means no new revision and no notification, so change must return true whenever
  // it altered the state.
  if (!change(*guard)) return false;
  bridge::DashboardSnapshot snapshot = commit_dashboard_change(*guard);
  // The snapshot is a full copy, so watchers can read it after the lock has been released.
  guard.unlock();
  notify_dashboard_watchers(dashboard, snapshot);
  return true;
}

bridge::DashboardSnapshot dashboard_snapshot(Dashboard& dashboard) {
  auto guard = lock_dashboard_state(dashboard);
  return clone_dashboard_snapshot(*guard);
}

void set_dashboard_clock_for_testing(Dashboard& dashboard, std::function<MonotonicInstant()> clock) {
  dashboard.clock()->set_for_testing(std::move(clock));
}

}  // namespace pelvane::ffi

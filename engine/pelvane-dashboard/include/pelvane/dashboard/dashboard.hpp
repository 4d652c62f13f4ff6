#pragma once
// DashboardState: everything the UI may show, one value per process behind the dashboard lock,
// created with its initial values on first use and never destroyed. Every visible change is
// published: lock, change, raise the revision, copy a snapshot, unlock, notify the watchers.
// A change that finds nothing to change publishes nothing.
//
// The dashboard lock is the innermost engine lock: while it is held no other lock is taken
// (the log's diagnostics queue and line observer are leaves that take none of the engine's).
// A caller may hold the discovery lock or the retained-send lock when it takes it.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "pelvane/base/result.hpp"
#include "pelvane/bridge/records.hpp"
#include "pelvane/context/clock.hpp"

namespace pelvane::ffi {

class Engine;


// Speed estimator state of one transfer. Rates count only bytes that crossed the network:
// bytes credited as already in place (skipped files, bytes kept from before a resume) count for
// progress, never as moved.
struct TransferRateSample {
  MonotonicInstant started_at{};
  MonotonicInstant sampled_at{};
  std::uint64_t seen_bytes = 0;     // the task's transferred_bytes when last looked at
  std::uint64_t moved_bytes = 0;    // moved since started_at
  std::uint64_t sampled_bytes = 0;  // moved_bytes at sampled_at
  double rate_average = 0;  // bytes per second, time-decayed sum
  double rate_weight = 0;   // decayed weight of that sum
  std::uint64_t peak_rate = 0;
  bool primed = false;
};

// An offer the engine refused by itself, with the sender key it is listed under.
struct RecentRejection {
  std::string sender_key;
  bridge::IncomingOffer offer;
};

inline constexpr std::size_t kDashboardLogLines = 1024;
inline constexpr std::size_t kRecentRejections = 8;

struct DashboardState {
  std::vector<bridge::DashboardDevice> devices;
  std::vector<bridge::DashboardAutoReceiveRule> auto_receive_rules;
  std::string receive_directory;
  std::string local_display_name;
  std::string local_device_id;
  std::vector<bridge::DashboardBlockedDevice> blocked_devices;
  std::vector<bridge::IncomingOffer> pending_offers;    // oldest first
  std::vector<RecentRejection> recent_rejections;       // oldest first, at most 8, one per key
  std::vector<bridge::ConflictRequest> conflict_requests;  // oldest first
  std::vector<bridge::TransferTask> transfers;          // newest first
  std::deque<std::string> log_lines;                    // oldest first, at most 1024
  bridge::DashboardRelaySnapshot relay;
  std::uint64_t revision = 0;                           // saturating
  std::map<std::string, TransferRateSample, std::less<>> transfer_rates;
  std::uint64_t log_sequence = 1;                       // number of the next log line, saturating
  std::map<std::string, std::string, std::less<>> device_routes;
  std::set<std::string, std::less<>> relay_listed_devices;
  std::uint16_t listener_port = 0;
  bridge::DiscoveryStatus discovery_status = bridge::DiscoveryStatus::ready;
};

// Holds the dashboard lock; releasing (or destroying) it releases the lock. A holder that
// throws leaves the lock free (std::mutex has no poisoning) and the state as the change left it:
// every change in the engine is written so that it is whole or not made.
class DashboardGuard {
 public:
  DashboardState& operator*() const { return *m_state; }
  DashboardState* operator->() const { return m_state; }
  void unlock() { m_lock.unlock(); }
  bool owns_lock() const { return m_lock.owns_lock(); }

 private:
  friend DashboardGuard lock_dashboard_state();
  DashboardGuard(std::unique_lock<std::mutex> lock, DashboardState* state)
      : m_lock(std::move(lock)), m_state(state) {}
  std::unique_lock<std::mutex> m_lock;
  DashboardState* m_state;
};

// Takes the dashboard lock (creating the state on first use). Any thread.
DashboardGuard lock_dashboard_state();

// A deep copy of the visible fields; the caller holds the lock. The refused offers lose their keys.
bridge::DashboardSnapshot clone_dashboard_snapshot(const DashboardState& state);

// Raises the revision by one, staying at the largest value.
void raise_revision(DashboardState& state);

// Steps 3-4 of publishing: raise the revision and copy the snapshot (lock held).
bridge::DashboardSnapshot commit_dashboard_change(DashboardState& state);

// The whole publish rule: `change` runs under the lock and returns whether it changed anything;
// when it did, the revision rises, the snapshot is copied, the lock released and the watchers
// notified. Returns whether it published. Must not be called with the dashboard lock held.
bool update_dashboard(const std::function<bool(DashboardState&)>& change);

// Body of bridge function 7: the current snapshot; changes nothing, notifies nobody.
bridge::DashboardSnapshot dashboard_snapshot();

// The dashboard's monotonic clock: the process clock (context/clock.hpp) every engine reads.
// Tests may replace it; an empty function restores the real clock.
MonotonicInstant dashboard_now();
void set_dashboard_clock_for_testing(std::function<MonotonicInstant()> clock);

}  // namespace pelvane::ffi

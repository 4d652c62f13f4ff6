#pragma once
// The dashboard: what the UI may show of one engine (its state behind the dashboard lock), who
// watches it, its log, its diagnostics file, its clock and its transfer details. It is the
// engine's events: the engine holds it, it never holds the engine. The C face keeps one for the
// process, which exists before start-up; tests and the devtool may make more.
//
// Every visible change is published: lock, change, raise the revision, copy a snapshot, unlock,
// notify the watchers. A change that finds nothing to change publishes nothing.
//
// The dashboard lock is the innermost engine lock: while it is held no other lock is taken
// (the log's diagnostics queue and line observer are leaves that take none of the engine's).
// A caller may hold the discovery lock or the retained-send lock when it takes it.

#include <atomic>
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
#include "pelvane/context/events.hpp"

namespace pelvane::ffi {

class Engine;
class Dashboard;
class DiagnosticsQueue;
struct TransferDetailRegistry;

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
  friend DashboardGuard lock_dashboard_state(Dashboard& dashboard);
  DashboardGuard(std::unique_lock<std::mutex> lock, DashboardState* state)
      : m_lock(std::move(lock)), m_state(state) {}
  std::unique_lock<std::mutex> m_lock;
  DashboardState* m_state;
};

using SnapshotObserver = std::function<void(const bridge::DashboardSnapshot&)>;
using LogLineObserver = std::function<void(const std::string& line)>;
class SnapshotListener;
class LogThrottle;

class Dashboard final : public EngineEvents {
 public:
  // A clock of its own unless one is given (the engine built on this dashboard reads the same).
  explicit Dashboard(std::shared_ptr<EngineClock> clock = nullptr);
  ~Dashboard() override;
  Dashboard(const Dashboard&) = delete;
  Dashboard& operator=(const Dashboard&) = delete;

  MonotonicInstant now() const { return m_clock->now(); }
  const std::shared_ptr<EngineClock>& clock() const { return m_clock; }

  // ---- the engine's events (engine_events*.cpp) ----
  void log_line(std::string_view text) override;
  void log_line_throttled(std::string_view key, std::string_view text) override;

  void transfer_phase(std::string_view transfer_id, TransferPhase phase, std::optional<std::uint64_t> bytes,
                      std::optional<std::string> waiting_code) override;
  void transfer_bytes(std::string_view transfer_id, std::uint64_t bytes_done, std::uint64_t rate_bytes) override;
  void transfer_payload_started(std::string_view transfer_id, std::uint64_t bytes_in_place) override;
  void transfer_total(std::string_view transfer_id, std::uint64_t total_bytes) override;
  void transfer_skipped(std::string_view transfer_id, std::uint64_t count) override;
  void transfer_item_count(std::string_view transfer_id, std::uint64_t count) override;
  void transfer_path(std::string_view transfer_id, std::string_view path) override;
  void transfer_preview(std::string_view transfer_id, std::string_view preview) override;
  void transfer_peer(std::string_view transfer_id, const identity::DeviceId& peer) override;
  void details_changed(TransferDetailTracker& tracker, MonotonicInstant now, DetailPublish when) override;

  void transfer_finished(std::string_view transfer_id, std::uint64_t bytes_done, TransferDetailTracker* tracker,
                         MonotonicInstant now) override;
  void details_ended(std::string_view transfer_id, TransferDetailTracker* tracker, MonotonicInstant now) override;
  void transfer_failed(std::string_view transfer_id, const TransferFailureReport& failure) override;

  void offer_waiting(const OfferInfo& offer) override;
  void offer_withdrawn(std::string_view transfer_id) override;
  void offer_refused(std::string_view sender_key, const OfferInfo& offer) override;
  void offer_auto_accepted(const OfferInfo& offer, core::ConflictPolicy policy) override;
  void conflict_waiting(const ConflictInfo& conflict) override;
  void conflict_withdrawn(std::string_view conflict_id) override;

  std::optional<TransferCounters> transfer_counters(std::string_view transfer_id) override;
  bool transfer_has_failed(std::string_view transfer_id) override;

  std::size_t relay_peers_changed(const std::vector<RelayPeerDevice>& devices, const RelaySection& section) override;
  void relay_section_changed(const RelaySection& section) override;
  std::optional<std::string> listed_device_name(std::string_view device_id) override;

  void listener_port_changed(Engine& engine, std::uint16_t port) override;
  void device_verified(std::string_view listed_id, std::string_view display_name,
                       const identity::DeviceId& device_id) override;
  CodeResult<void> trust_changed(Engine& engine, bool blocked) override;
  void paired_device_saved(Engine& engine, const PairedListing& listing) override;
  void paired_device_unlisted(std::string_view listed_id) override;
  bool route_refused(Engine& engine, std::string_view key, const std::vector<ConnectionCandidate>& candidates,
                     std::string_view reason) override;
  void maintenance_pass(const std::shared_ptr<Engine>& engine) override;

  // ---- parts kept by the files that use them ----
  // Watchers (watchers.cpp): taken only after the dashboard lock has been released.
  struct Watchers {
    std::mutex lock;
    std::shared_ptr<SnapshotListener> listener;
    SnapshotObserver observer;
  };
  // The log (log.cpp): the line observer runs under the dashboard lock.
  struct Log {
    std::mutex observer_lock;
    LogLineObserver observer;
    std::unique_ptr<LogThrottle> throttle;
  };
  // The diagnostics file (diagnostics.cpp): the writer's queue, set once when it has started.
  struct Diagnostics {
    std::mutex start_lock;
    bool started = false;
    std::atomic<DiagnosticsQueue*> queue{nullptr};
    std::shared_ptr<DiagnosticsQueue> owned;
  };
  Watchers& watchers() { return m_watchers; }
  Log& log() { return m_log; }
  Diagnostics& diagnostics() { return m_diagnostics; }
  TransferDetailRegistry& details() { return *m_details; }

 private:
  friend DashboardGuard lock_dashboard_state(Dashboard& dashboard);

  std::mutex m_lock;
  DashboardState m_state;
  std::shared_ptr<EngineClock> m_clock;
  Watchers m_watchers;
  Log m_log;
  Diagnostics m_diagnostics;
  std::shared_ptr<TransferDetailRegistry> m_details;
};

// Takes the dashboard lock. Any thread.
DashboardGuard lock_dashboard_state(Dashboard& dashboard);

// A deep copy of the visible fields; the caller holds the lock. The refused offers lose their keys.
bridge::DashboardSnapshot clone_dashboard_snapshot(const DashboardState& state);

// Raises the revision by one, staying at the largest value.
void raise_revision(DashboardState& state);

// Steps 3-4 of publishing: raise the revision and copy the snapshot (lock held).
bridge::DashboardSnapshot commit_dashboard_change(DashboardState& state);

// The whole publish rule: `change` runs under the lock and returns whether it changed anything;
// when it did, the revision rises, the snapshot is copied, the lock released and the watchers
// notified. Returns whether it published. Must not be called with the dashboard lock held.
bool update_dashboard(Dashboard& dashboard, const std::function<bool(DashboardState&)>& change);

// Body of bridge function 7: the current snapshot; changes nothing, notifies nobody.
bridge::DashboardSnapshot dashboard_snapshot(Dashboard& dashboard);

// Replaces the clock of the dashboard and of the engine built on it; an empty function restores
// the real clock.
void set_dashboard_clock_for_testing(Dashboard& dashboard, std::function<MonotonicInstant()> clock);

}  // namespace pelvane::ffi

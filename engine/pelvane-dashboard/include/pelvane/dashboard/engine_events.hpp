/*
 * Adapts the engine's event interface to the dashboard, so code that knows only EngineEvents can
 * drive the device list, transfer tasks and log. Reports are matched to entries by text ids, and
 * some overrides also answer back, with counters, a listed name, a count or a result. The class
 * declares no fields of its own; overrides that need one engine's tables receive that Engine as an
 * argument.
 */
#pragma once
// The dashboard as the engine's events: each report becomes a change of the dashboard's state,
// its transfer details or its log.

#include <memory>

#include "pelvane/context/events.hpp"

namespace pelvane::ffi {

class DashboardEvents final : public EngineEvents {
 public:
  // The view is borrowed for the call, so a line that is kept needs its own copy. Callers must not
  // hold the dashboard lock, which logging takes.
  void log_line(std::string_view text) override;
  // With the log's 60 s window, lines under one key at 0, 10 and 20 s give one line, and the next
  // at 61 s carries suppressed=2.
  void log_line_throttled(std::string_view key, std::string_view text) override;

  // An absent byte count is distinct from 0: the phase can change without saying anything about
  // progress.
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

  // The tracker is a pointer here but a reference in details_changed, so test it for null before
  // use.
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

  // An empty result is distinct from counters that are all zero.
  std::optional<TransferCounters> transfer_counters(std::string_view transfer_id) override;
  bool transfer_has_failed(std::string_view transfer_id) override;

  // ---- relay ----
  std::size_t relay_peers_changed(const std::vector<RelayPeerDevice>& devices, const RelaySection& section) override;
  void relay_section_changed(const RelaySection& section) override;
  std::optional<std::string> listed_device_name(std::string_view device_id) override;
  // ---- devices, trust, listener, maintenance (engine_events_devices.cpp) ----
  void listener_port_changed(Engine& engine, std::uint16_t port) override;
  void device_verified(std::string_view listed_id, std::string_view display_name,
                       const identity::DeviceId& device_id) override;
  CodeResult<void> trust_changed(Engine& engine, bool blocked) override;
  void paired_device_saved(Engine& engine, const PairedListing& listing) override;
  void paired_device_unlisted(std::string_view listed_id) override;
  bool route_refused(Engine& engine, std::string_view key, const std::vector<ConnectionCandidate>& candidates,
                     std::string_view reason) override;
  // Takes the shared pointer because lease expiry, which needs one too, can start probe threads.
  void maintenance_pass(const std::shared_ptr<Engine>& engine) override;
};

// The events every engine of this process reports to, while the dashboard is one per process.
const std::shared_ptr<DashboardEvents>& dashboard_events();

}  // namespace pelvane::ffi

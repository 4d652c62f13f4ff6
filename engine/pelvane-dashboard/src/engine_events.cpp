#include "pelvane/dashboard/engine_events.hpp"

#include "pelvane/context/detail_tracker.hpp"
#include "pelvane/dashboard/conversions.hpp"
#include "pelvane/dashboard/log.hpp"
#include "pelvane/dashboard/transfer_details.hpp"
#include "pelvane/dashboard/transfers.hpp"

namespace pelvane::ffi {

void DashboardEvents::log_line(std::string_view text) { engine_log(std::string(text)); }

void DashboardEvents::log_line_throttled(std::string_view key, std::string_view text) {
  engine_log_throttled(key, text);
}

void DashboardEvents::transfer_phase(std::string_view transfer_id, TransferPhase phase,
                                     std::optional<std::uint64_t> bytes, std::optional<std::string> waiting_code) {
  update_transfer_progress(transfer_id, status_of(phase), bytes, std::move(waiting_code));
}

void DashboardEvents::transfer_bytes(std::string_view transfer_id, std::uint64_t bytes_done,
                                     std::uint64_t rate_bytes) {
  mark_transfer_transferring(transfer_id, bytes_done, rate_bytes);
}

void DashboardEvents::transfer_payload_started(std::string_view transfer_id, std::uint64_t bytes_in_place) {
  start_transfer_payload(transfer_id, bytes_in_place);
}

void DashboardEvents::transfer_total(std::string_view transfer_id, std::uint64_t total_bytes) {
  set_transfer_total_bytes(transfer_id, total_bytes);
}

void DashboardEvents::transfer_skipped(std::string_view transfer_id, std::uint64_t count) {
  set_transfer_skipped_count(transfer_id, count);
}

void DashboardEvents::transfer_item_count(std::string_view transfer_id, std::uint64_t count) {
  set_transfer_item_count(transfer_id, count);
}

void DashboardEvents::transfer_path(std::string_view transfer_id, std::string_view path) {
  set_transfer_path(transfer_id, path);
}

void DashboardEvents::transfer_preview(std::string_view transfer_id, std::string_view preview) {
  set_transfer_preview(transfer_id, preview);
}

void DashboardEvents::transfer_peer(std::string_view transfer_id, const identity::DeviceId& peer) {
  set_transfer_peer_id(transfer_id, peer);
}

void DashboardEvents::details_changed(TransferDetailTracker& tracker, MonotonicInstant now, DetailPublish when) {
  if (when == DetailPublish::now) {
    update_transfer_details(tracker, now);
  } else {
    update_transfer_details_throttled(tracker, now);
  }
}

void DashboardEvents::transfer_finished(std::string_view transfer_id, std::uint64_t bytes_done,
                                        TransferDetailTracker* tracker, MonotonicInstant now) {
  std::optional<bridge::TransferDetailSnapshot> details;
  if (tracker != nullptr) details = compute_detail_rates(*tracker, now, transfer_peak_rate(transfer_id));
  mark_transfer_finished(transfer_id, bytes_done, std::move(details));
}

void DashboardEvents::details_ended(std::string_view transfer_id, TransferDetailTracker* tracker,
                                    MonotonicInstant now) {
  if (tracker != nullptr) {
    publish_final_transfer_details(*tracker, now);
  } else {
    publish_transfer_details(std::string(transfer_id), std::nullopt);
  }
}

void DashboardEvents::transfer_failed(std::string_view transfer_id, const TransferFailureReport& failure) {
  std::optional<bridge::SymlinkSummary> symlinks;
  if (failure.symlinks) symlinks = to_record(*failure.symlinks);
  record_transfer_failure(transfer_id, failure.code, failure.stage, failure.message, std::move(symlinks));
}

void DashboardEvents::offer_waiting(const OfferInfo& offer) { push_pending_offer(to_record(offer)); }

void DashboardEvents::offer_withdrawn(std::string_view transfer_id) { remove_pending_offer(transfer_id); }

void DashboardEvents::offer_refused(std::string_view sender_key, const OfferInfo& offer) {
  record_rejected_offer(std::string(sender_key), to_record(offer));
}

void DashboardEvents::offer_auto_accepted(const OfferInfo& offer, core::ConflictPolicy policy) {
  record_auto_accepted_offer(to_record(offer), to_record(policy));
}

void DashboardEvents::conflict_waiting(const ConflictInfo& conflict) { push_conflict_request(to_record(conflict)); }

void DashboardEvents::conflict_withdrawn(std::string_view conflict_id) { remove_conflict_request(conflict_id); }

std::optional<TransferCounters> DashboardEvents::transfer_counters(std::string_view transfer_id) {
  return ffi::transfer_counters(transfer_id);
}

bool DashboardEvents::transfer_has_failed(std::string_view transfer_id) {
  auto state = lock_dashboard_state();
  for (const auto& task : state->transfers) {
    if (task.transfer_id == transfer_id) return task.status == bridge::TransferTaskStatus::failed;
  }
  return false;
}

const std::shared_ptr<DashboardEvents>& dashboard_events() {
  // Never destroyed: engine threads may still report while the process exits.
  static auto* events = new std::shared_ptr<DashboardEvents>(std::make_shared<DashboardEvents>());
  return *events;
}

}  // namespace pelvane::ffi

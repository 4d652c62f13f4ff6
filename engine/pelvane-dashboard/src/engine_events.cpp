/*
 * Receives transfer, offer and conflict events as Dashboard methods and passes them to the free
 * functions that change the dashboard. Engine-side offers, conflicts, policies and phases are
 * turned into bridge values on the way, by to_record and status_of. Transfer events name their
 * transfer by id, and the methods keep nothing between calls. Where a tracker comes as a pointer,
 * null stands for a transfer without detail tracking.
 */
#include "pelvane/dashboard/dashboard.hpp"

#include "pelvane/context/detail_tracker.hpp"
#include "pelvane/dashboard/conversions.hpp"
#include "pelvane/dashboard/log.hpp"
#include "pelvane/dashboard/transfer_details.hpp"
#include "pelvane/dashboard/transfers.hpp"

namespace pelvane::ffi {

// engine_log takes an owned string, so the borrowed text is copied first.
void Dashboard::log_line(std::string_view text) { engine_log(*this, std::string(text)); }

void Dashboard::log_line_throttled(std::string_view key, std::string_view text) {
  engine_log_throttled(*this, key, text);
}

void Dashboard::transfer_phase(std::string_view transfer_id, TransferPhase phase, std::optional<std::uint64_t> bytes,
                               std::optional<std::string> waiting_code) {
  update_transfer_progress(*this, transfer_id, status_of(phase), bytes, std::move(waiting_code));
}

void Dashboard::transfer_bytes(std::string_view transfer_id, std::uint64_t bytes_done, std::uint64_t rate_bytes) {
  mark_transfer_transferring(*this, transfer_id, bytes_done, rate_bytes);
}

void Dashboard::transfer_payload_started(std::string_view transfer_id, std::uint64_t bytes_in_place) {
  start_transfer_payload(*this, transfer_id, bytes_in_place);
}

void Dashboard::transfer_total(std::string_view transfer_id, std::uint64_t total_bytes) {
  set_transfer_total_bytes(*this, transfer_id, total_bytes);
}

void Dashboard::transfer_skipped(std::string_view transfer_id, std::uint64_t count) {
  set_transfer_skipped_count(*this, transfer_id, count);
}

void Dashboard::transfer_item_count(std::string_view transfer_id, std::uint64_t count) {
  set_transfer_item_count(*this, transfer_id, count);
}

void Dashboard::transfer_path(std::string_view transfer_id, std::string_view path) {
  set_transfer_path(*this, transfer_id, path);
}

void Dashboard::transfer_preview(std::string_view transfer_id, std::string_view preview) {
  set_transfer_preview(*this, transfer_id, preview);
}

void Dashboard::transfer_peer(std::string_view transfer_id, const identity::DeviceId& peer) {
  set_transfer_peer_id(*this, transfer_id, peer);
}

// Only DetailPublish::now takes the unthrottled path; use it for a change that must show at once.
void Dashboard::details_changed(TransferDetailTracker& tracker, MonotonicInstant now, DetailPublish when) {
  if (when == DetailPublish::now) {
    update_transfer_details(*this, tracker, now);
  } else {
    update_transfer_details_throttled(*this, tracker, now);
  }
}

// The closing rates are computed first, from the tracker and the transfer's recorded peak rate,
// and go in together with the finished mark. Without a tracker the details stay empty, but the
// transfer is still marked finished.
void Dashboard::transfer_finished(std::string_view transfer_id, std::uint64_t bytes_done,
                                  TransferDetailTracker* tracker, MonotonicInstant now) {
  std::optional<bridge::TransferDetailSnapshot> details;
  if (tracker != nullptr) details = compute_detail_rates(*tracker, now, transfer_peak_rate(*this, transfer_id));
  mark_transfer_finished(*this, transfer_id, bytes_done, std::move(details));
}

// With a tracker, the final details are published from it and transfer_id is not used. Without
// one, nullopt is published under transfer_id.
void Dashboard::details_ended(std::string_view transfer_id, TransferDetailTracker* tracker, MonotonicInstant now) {
  if (tracker != nullptr) {
    publish_final_transfer_details(*this, *tracker, now);
  } else {
    publish_transfer_details(*this, std::string(transfer_id), std::nullopt);
  }
}

// The symlink summary is converted only when the report has one, so its absence is passed on as
// nullopt and not as an empty summary.
void Dashboard::transfer_failed(std::string_view transfer_id, const TransferFailureReport& failure) {
  std::optional<bridge::SymlinkSummary> symlinks;
  if (failure.symlinks) symlinks = to_record(*failure.symlinks);
  record_transfer_failure(*this, transfer_id, failure.code, failure.stage, failure.message, std::move(symlinks));
}

void Dashboard::offer_waiting(const OfferInfo& offer) { push_pending_offer(*this, to_record(offer)); }

void Dashboard::offer_withdrawn(std::string_view transfer_id) { remove_pending_offer(*this, transfer_id); }

void Dashboard::offer_refused(std::string_view sender_key, const OfferInfo& offer) {
  record_rejected_offer(*this, std::string(sender_key), to_record(offer));
}

void Dashboard::offer_auto_accepted(const OfferInfo& offer, core::ConflictPolicy policy) {
  record_auto_accepted_offer(*this, to_record(offer), to_record(policy));
}

void Dashboard::conflict_waiting(const ConflictInfo& conflict) { push_conflict_request(*this, to_record(conflict)); }

// This is the overload that takes the Dashboard; the one in edits.cpp works on a bare list of
// requests.
void Dashboard::conflict_withdrawn(std::string_view conflict_id) { remove_conflict_request(*this, conflict_id); }

std::optional<TransferCounters> Dashboard::transfer_counters(std::string_view transfer_id) {
  // The ffi:: qualifier is needed, because inside the class the plain name finds this member,
  // which hides the free function.
  return ffi::transfer_counters(*this, transfer_id);
}

// Holds the state lock for the whole search. The first task with the id decides, and an unknown id
// gives false, so false does not prove that the transfer exists.
bool Dashboard::transfer_has_failed(std::string_view transfer_id) {
  auto state = lock_dashboard_state(*this);
  for (const auto& task : state->transfers) {
    if (task.transfer_id == transfer_id) return task.status == bridge::TransferTaskStatus::failed;
  }
  return false;
}

}  // namespace pelvane::ffi

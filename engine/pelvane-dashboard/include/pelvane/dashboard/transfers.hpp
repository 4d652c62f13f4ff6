#pragma once
// Transfer tasks in the dashboard: the updaters the sessions and commands call. Each looks the
// transfer up by its exact id, changes a few fields under the dashboard lock and publishes;
// an unknown id, or an update that changes nothing, publishes nothing. Unless noted, each takes
// the dashboard lock itself and must be called without it. Any thread.
//
// Status stickiness: a session's update never moves a task out of paused or cancelled; only the
// user's commands and the failure report do.
//
// Field names are the bridge record's: `reported_bytes` is the byte count the session last
// reported (at most `total_bytes`); `transferred_bytes` is the progress shown, which the speed
// estimator samples: never lowered while the status stays, reset to the reported count when it
// changes. Rates and `average_bytes_per_second` count only the bytes that crossed the network;
// bytes a payload stage starts with (start_transfer_payload) count for progress alone.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pelvane/bridge/records.hpp"
#include "pelvane/context/events.hpp"
#include "pelvane/dashboard/dashboard.hpp"
#include "pelvane/identity/device_identity.hpp"

namespace pelvane::ffi {

class Engine;

inline constexpr std::size_t kFailureCauseChars = 1024;
inline constexpr std::size_t kFailureReportChars = 8192;
inline constexpr std::size_t kFailureStageChars = 128;
inline constexpr std::size_t kFailureStackLines = 48;
inline constexpr std::size_t kFailureStackChars = 5500;
inline constexpr std::size_t kTransferPathBytes = 10240;

// ---- callers that hold the dashboard lock ----
// Inserts the task at the front of the list.
void add_transfer_task(DashboardState& state, bridge::TransferTask task);
// A new receive task from an accepted offer, at the front, with a fresh rate sample.
void add_accepted_offer_task(Dashboard& dashboard, DashboardState& state, const bridge::IncomingOffer& offer,
                             bridge::DashboardConflictPolicy policy);

// ---- offers and conflicts ----
void record_auto_accepted_offer(Dashboard& dashboard, const bridge::IncomingOffer& offer,
                                bridge::DashboardConflictPolicy policy);
void push_pending_offer(Dashboard& dashboard, bridge::IncomingOffer offer);
void remove_pending_offer(Dashboard& dashboard, std::string_view transfer_id);
// Lists an offer the engine refused by itself: at most 8, the first refusal per sender key
// stays, the oldest goes when full.
void record_rejected_offer(Dashboard& dashboard, std::string sender_key, bridge::IncomingOffer offer);
void push_conflict_request(Dashboard& dashboard, bridge::ConflictRequest request);
void remove_conflict_request(Dashboard& dashboard, std::string_view conflict_id);

// ---- progress and status ----
void update_transfer_progress(Dashboard& dashboard, std::string_view transfer_id, bridge::TransferTaskStatus status,
                              std::optional<std::uint64_t> bytes, std::optional<std::string> failure_code);
void mark_transfer_transferring(Dashboard& dashboard, std::string_view transfer_id, std::uint64_t bytes_done,
                                std::uint64_t rate_bytes);
// A payload stage begins with `bytes_in_place` bytes already done (files the receiver has,
// bytes kept from before a resume): transferring (unless paused or cancelled) with that
// progress, which never counts toward the transfer's rates.
void start_transfer_payload(Dashboard& dashboard, std::string_view transfer_id, std::uint64_t bytes_in_place);
// Completed (unless paused or cancelled); then the transfer details are published (with the
// result, its peak raised to the dashboard's, for completed; without one for cancelled) before
// the watchers are notified.
void mark_transfer_finished(Dashboard& dashboard, std::string_view transfer_id, std::uint64_t bytes_done,
                            std::optional<bridge::TransferDetailSnapshot> detail_result);
// Marks the task failed with a failure report (code, stage, build, redacted cause, call stack)
// and logs "FAILURE transfer_id={} stage={} code={}".
void record_transfer_failure(Dashboard& dashboard, std::string_view transfer_id, std::string_view code,
                             std::string_view stage, std::string_view message,
                             std::optional<bridge::SymlinkSummary> symlinks);

// ---- single fields ----
void set_transfer_total_bytes(Dashboard& dashboard, std::string_view transfer_id, std::uint64_t total);
void set_transfer_peer_id(Dashboard& dashboard, std::string_view transfer_id, const identity::DeviceId& device_id);
// Stored only when 1 to 10240 bytes of valid UTF-8 without NUL.
void set_transfer_path(Dashboard& dashboard, std::string_view transfer_id, std::string_view path);
// Stored only for a text task and only when the text is already in one-line preview form.
void set_transfer_preview(Dashboard& dashboard, std::string_view transfer_id, std::string_view preview);
void set_transfer_skipped_count(Dashboard& dashboard, std::string_view transfer_id, std::uint64_t count);
// The number of top-level items, once a receive has read its manifest.
void set_transfer_item_count(Dashboard& dashboard, std::string_view transfer_id, std::uint64_t count);

// ---- reads (no change, no publication) ----
// What the stored record keeps of the task, or nothing for an unknown id.
std::optional<TransferCounters> transfer_counters(Dashboard& dashboard, std::string_view transfer_id);
// The peak rate of the transfer's rate sample; 0 without one.
std::uint64_t transfer_peak_rate(Dashboard& dashboard, std::string_view transfer_id);
// True when the task exists and is failed, completed or cancelled.
bool transfer_is_terminal(Dashboard& dashboard, std::string_view transfer_id);

// ---- devices and the listener ----
// The engine's, the dashboard's and the relay section's listener port.
void set_listener_port(Engine& engine, std::uint16_t port);
// Marks the listed device verified with its proven id, its auto-receive flag and, when it is 1
// to 128 bytes without NUL, the announced name.
void record_verified_identity(Dashboard& dashboard, std::string_view device_id_text, std::string_view display_name,
                              const identity::DeviceId& device_id);

// ---- pieces, for tests ----
// The speed sample step for one task at `now` (lock held); only for transferring or completed.
void sample_transfer_speed(DashboardState& state, bridge::TransferTask& task, MonotonicInstant now);
// bytes × 1000 ÷ elapsed_ms, whole; 0 without elapsed time, the largest value when it does not
// fit. A restored record computes its average the same way from what was stored.
std::uint64_t average_rate(std::uint64_t bytes, std::uint64_t elapsed_ms);
// The report's text, before the task takes it.
std::string build_failure_report(std::string_view code, std::string_view stage, std::string_view message,
                                 std::string_view call_stack);
// The call stack text from the platform's lines: trimmed, filtered, blanked, at most 48 lines
// and 5500 characters; "<unavailable>" when nothing is left.
std::string sanitize_call_stack(std::string_view raw);
// "Build: profile={} target=linux/{}".
std::string build_line();

}  // namespace pelvane::ffi

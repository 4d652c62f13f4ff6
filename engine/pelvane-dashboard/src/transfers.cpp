/*
 * Keeps the dashboard's list of transfers, offers and conflicts, and derives the speed, average
 * and peak shown for each transfer. Progress reports find the task by id, set its status and byte
 * counts, then call sample_transfer_speed, which measures against a rate sample kept under the
 * same id. Simple changes run as a callback that tells update_dashboard whether anything changed.
 * Finishing and failing instead lock the state themselves, commit a snapshot, unlock and only then
 * notify watchers. Byte counts must be set before sampling, since the sample works on the
 * difference from the count it last saw.
 */
#include "pelvane/dashboard/transfers.hpp"

#include <cxxabi.h>
#include <execinfo.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

#include "pelvane/base/hex.hpp"
#include "pelvane/base/utf8.hpp"
#include "pelvane/context/engine.hpp"
#include "pelvane/context/text.hpp"
#include "pelvane/dashboard/log.hpp"
#include "pelvane/dashboard/transfer_details.hpp"
#include "pelvane/dashboard/watchers.hpp"
#include "pelvane/protocol/validation.hpp"

namespace pelvane::ffi {
namespace {

using bridge::TransferTaskStatus;
constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint64_t>::max();

// Returns the first match; tasks are inserted at the front, so the newest wins if an id repeats.
// The pointer is good only while the state is locked and no task is added or removed.
bridge::TransferTask* find_task(DashboardState& state, std::string_view transfer_id) {
  for (auto& task : state.transfers) {
    if (task.transfer_id == transfer_id) return &task;
  }
  return nullptr;
}

// The publish rule for one task: `change` returns whether it changed the task.
template <class Change>
void update_task(Dashboard& dashboard, std::string_view transfer_id, Change&& change) {
  // An unknown id counts as no change, so late reports for a removed task do nothing.
  update_dashboard(dashboard, [&](DashboardState& state) {
    bridge::TransferTask* task = find_task(state, transfer_id);
    return task != nullptr && change(state, *task);
  });
}

// Progress, start and finish reports leave these two statuses in place. record_transfer_failure
// does not ask and replaces them with failed.
bool sticky(TransferTaskStatus status) {
  return status == TransferTaskStatus::paused || status == TransferTaskStatus::cancelled;
}

double seconds_between(MonotonicInstant from, MonotonicInstant to) {
  return std::chrono::duration<double>(to - from).count();
}

// The test subtracts instead of adding, so it cannot overflow itself: with a = kMaxCount - 5, b =
// 5 still fits and b = 6 gives kMaxCount.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) { return b > kMaxCount - a ? kMaxCount : a + b; }

// Part milliseconds are cut off, so 1.9 ms gives 1, and a negative span gives 0 instead of a huge
// unsigned value.
std::uint64_t whole_milliseconds(MonotonicInstant from, MonotonicInstant to) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// A sample that starts now, with `bytes` already in place (not moved).
TransferRateSample fresh_sample(MonotonicInstant now, std::uint64_t bytes) {
  TransferRateSample sample;
  sample.started_at = sample.sampled_at = now;
  sample.seen_bytes = bytes;
  return sample;
}

// The moved bytes the session has reported: the shown count may run ahead of the report by
// bytes still on their way, which the average leaves out.
std::uint64_t reported_moved(const TransferRateSample& sample, const bridge::TransferTask& task) {
  // With 100 bytes shown and 80 reported, 20 are in flight, so 100 moved bytes count as 80. Both
  // inner minimums keep the unsigned subtractions from wrapping.
  const std::uint64_t in_flight = task.transferred_bytes - std::min(task.transferred_bytes, task.reported_bytes);
  return sample.moved_bytes - std::min(sample.moved_bytes, in_flight);
}

// transferred_bytes after a report of `reported` bytes: kept from falling within one status.
std::uint64_t shown_progress(const bridge::TransferTask& task, bool same_status) {
  // With 100 shown and 80 reported, the same status keeps 100, while a new status drops to 80.
  return same_status ? std::max(task.transferred_bytes, task.reported_bytes) : task.reported_bytes;
}

void clear_failure(bridge::TransferTask& task) {
  task.error_code.reset();
  task.error_stage.reset();
  task.error_message.reset();
}

// The limit of 128 is in bytes, not characters.
bool valid_display_name(std::string_view name) {
  return !name.empty() && name.size() <= 128 && name.find('\0') == std::string_view::npos;
}

const char* architecture_word() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

// "symbol+offset" of one frame as glibc prints it ("module(symbol+0x1f) [0x...]"), demangled,
// without the module path, which may name the user's home.
std::string frame_text(const char* symbolized) {
  std::string_view line(symbolized);
  const auto open = line.find('(');
  const auto close = line.find(')', open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || close == std::string_view::npos) return "??";
  std::string_view inside = line.substr(open + 1, close - open - 1);
  std::string_view offset;
  // The offset is split off first because the demangler accepts only the bare symbol.
  if (const auto plus = inside.rfind('+'); plus != std::string_view::npos) {
    offset = inside.substr(plus);
    inside = inside.substr(0, plus);
  }
  if (inside.empty()) return "??" + std::string(offset);
  std::string mangled(inside);
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                   std::free);
  // A name that is not a mangled C++ one, such as a C function, fails to demangle and is kept as
  // it is.
  return (status == 0 && demangled ? std::string(demangled.get()) : mangled) + std::string(offset);
}

std::string capture_call_stack() {
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  // backtrace_symbols returns one malloc block that holds the array and its strings, so a single
  // free releases all of it.
  std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(frames, count), std::free);
  // An empty result makes sanitize_call_stack answer "<unavailable>".
  if (!symbols) return {};
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += std::to_string(i) + ": " + frame_text(symbols.get()[i]) + "\n";
  }
  return text;
}

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

// Bytes per second: 1500 bytes in 2000 ms give 750. No elapsed time gives 0 instead of a division
// by zero.
std::uint64_t average_rate(std::uint64_t bytes, std::uint64_t elapsed_ms) {
  if (elapsed_ms == 0) return 0;
  // The product with 1000 can exceed 64 bits, so it is formed in 128 and the result is clamped
  // afterwards.
  const unsigned __int128 rate = static_cast<unsigned __int128>(bytes) * 1000 / elapsed_ms;
  return rate > kMaxCount ? kMaxCount : static_cast<std::uint64_t>(rate);
}

// Measures what was moved since the last sample and refreshes the task's elapsed time, average and
// speed. Other statuses return before any figure is touched. The state must be locked, and the
// task's status and byte counts must already be the new ones.
void sample_transfer_speed(DashboardState& state, bridge::TransferTask& task, MonotonicInstant now) {
  if (task.status != TransferTaskStatus::transferring && task.status != TransferTaskStatus::completed) return;
  auto it = state.transfer_rates.find(task.transfer_id);
  if (it == state.transfer_rates.end()) {
    // A sample created here starts from the present count, so bytes already there are not taken
    // for moved ones.
    it = state.transfer_rates.emplace(task.transfer_id, fresh_sample(now, task.transferred_bytes)).first;
  }
  TransferRateSample& sample = it->second;
  // A count lowered by a status change measures from there on; it moved nothing.
  const bool lowered = task.transferred_bytes < sample.seen_bytes;
  // Skipping the lowered case also protects the subtraction, which would wrap if the count were
  // below seen_bytes.
  if (!lowered) sample.moved_bytes = add_saturating(sample.moved_bytes, task.transferred_bytes - sample.seen_bytes);
  sample.seen_bytes = task.transferred_bytes;
  const double dt = seconds_between(sample.sampled_at, now);
  if (task.status == TransferTaskStatus::transferring && sample.rate_weight == 0 && !sample.primed) {
    sample.primed = true;  // the first sample only marks the start of the measurement
  } else if (dt > 0 && !lowered) {
    // An exponential average with a time constant of 3 seconds, so uneven sample spacing is
    // weighed by its length.
    const double instant = static_cast<double>(sample.moved_bytes - sample.sampled_bytes) / dt;
    const double v = std::exp(-dt / 3.0);
    sample.rate_average = v * sample.rate_average + (1 - v) * instant;
    // The weight tracks how much of the average is real data. From zero, one second at 3,000,000
    // bytes/s gives v = 0.717, an average near 850,000 and a weight near 0.283; their quotient is
    // 3,000,000 again, so early readings are not dragged down by the zero start.
    sample.rate_weight = v * sample.rate_weight + (1 - v);
  }
  sample.sampled_at = now;
  sample.sampled_bytes = sample.moved_bytes;

  task.elapsed_ms = whole_milliseconds(sample.started_at, now);
  // The average covers the whole time since started_at and counts only reported bytes, unlike the
  // smoothed speed, which uses everything moved.
  task.average_bytes_per_second = average_rate(reported_moved(sample, task), task.elapsed_ms);
  const std::uint64_t smoothed = sample.rate_weight > 0 ? real_to_count(sample.rate_average / sample.rate_weight) : 0;
  sample.peak_rate = std::max(sample.peak_rate, smoothed);
  if (task.status == TransferTaskStatus::completed) {
    // A transfer may finish before any smoothed rate exists, so its average serves as the lowest
    // possible peak.
    sample.peak_rate = std::max(sample.peak_rate, task.average_bytes_per_second);
  }
  // A completed transfer shows no current speed; its average and peak remain.
  task.bytes_per_second = task.status == TransferTaskStatus::transferring ? smoothed : 0;
}

// Newest first. No rate sample is made here; the first call to sample_transfer_speed creates one.
void add_transfer_task(DashboardState& state, bridge::TransferTask task) {
  state.transfers.insert(state.transfers.begin(), std::move(task));
}

// Runs inside a dashboard change, with the state given by the caller. It does not remove the offer
// from pending_offers.
void add_accepted_offer_task(Dashboard& dashboard, DashboardState& state, const bridge::IncomingOffer& offer,
                             bridge::DashboardConflictPolicy policy) {
  bridge::TransferTask task;
  task.transfer_id = offer.transfer_id;
  task.peer_name = offer.peer_name;
  task.peer_id = offer.peer_id;
  task.item_count = offer.item_count;
  task.total_bytes = offer.total_bytes;
  task.is_text = offer.is_text;
  task.is_clipboard = offer.is_clipboard;
  task.content_kind = offer.content_kind;
  task.text_preview = offer.text_preview;
  task.direction = bridge::TransferDirection::receive;
  task.status = TransferTaskStatus::preparing;
  task.conflict_policy = policy;
  auto sample = fresh_sample(dashboard.now(), 0);
  state.transfers.insert(state.transfers.begin(), std::move(task));
  // Replaces any sample left under the same id, so old moved bytes and an old peak do not carry
  // over. The clock starts at acceptance, and time spent preparing counts as elapsed.
  state.transfer_rates.insert_or_assign(offer.transfer_id, sample);
}

void record_auto_accepted_offer(Dashboard& dashboard, const bridge::IncomingOffer& offer,
                                bridge::DashboardConflictPolicy policy) {
  update_dashboard(dashboard, [&](DashboardState& state) {
    add_accepted_offer_task(dashboard, state, offer, policy);
    return true;
  });
}

void push_pending_offer(Dashboard& dashboard, bridge::IncomingOffer offer) {
  update_dashboard(dashboard, [&](DashboardState& state) {
    state.pending_offers.push_back(std::move(offer));
    return true;
  });
}

void remove_pending_offer(Dashboard& dashboard, std::string_view transfer_id) {
  update_dashboard(dashboard, [&](DashboardState& state) {
    // Removes every offer with this id and reports no change when there was none.
    return std::erase_if(state.pending_offers, [&](const auto& o) { return o.transfer_id == transfer_id; }) > 0;
  });
}

// Keeps at most one refusal per sender key and drops the oldest entry when the list is full.
void record_rejected_offer(Dashboard& dashboard, std::string sender_key, bridge::IncomingOffer offer) {
  update_dashboard(dashboard, [&](DashboardState& state) {
    auto& list = state.recent_rejections;
    if (std::any_of(list.begin(), list.end(), [&](const auto& r) { return r.sender_key == sender_key; })) {
      return false;  // the sender's first refusal stays
    }
    // The key and offer are moved only after the duplicate check, which still reads the key.
    RecentRejection entry{std::move(sender_key), std::move(offer)};
    if (list.size() >= kRecentRejections) list.erase(list.begin());
    list.push_back(std::move(entry));
    return true;
  });
}

void push_conflict_request(Dashboard& dashboard, bridge::ConflictRequest request) {
  update_dashboard(dashboard, [&](DashboardState& state) {
    state.conflict_requests.push_back(std::move(request));
    return true;
  });
}

void remove_conflict_request(Dashboard& dashboard, std::string_view conflict_id) {
  update_dashboard(dashboard, [&](DashboardState& state) {
    return std::erase_if(state.conflict_requests, [&](const auto& c) { return c.conflict_id == conflict_id; }) > 0;
  });
}

// Applies one progress report. A paused or cancelled task keeps its status but still takes the
// byte count and the failure code. Without `bytes` both counts stay as they were.
void update_transfer_progress(Dashboard& dashboard, std::string_view transfer_id, TransferTaskStatus status,
                              std::optional<std::uint64_t> bytes, std::optional<std::string> failure_code) {
  const MonotonicInstant now = dashboard.now();
  update_task(dashboard, transfer_id, [&](DashboardState& state, bridge::TransferTask& task) {
    const TransferTaskStatus old = task.status;
    // Replacing the incoming status, not just skipping the assignment, makes the later comparisons
    // treat this as the same status, so shown progress cannot fall.
    if (sticky(old)) status = old;
    if (bytes) {
      // The reported count may go down, but it is capped at the total; transferred_bytes is what
      // holds progress steady.
      task.reported_bytes = std::min(task.total_bytes, *bytes);
      task.transferred_bytes = shown_progress(task, status == old);
    }
    // A task waiting for its receiver keeps that code through further preparing or retrying
    // reports that bring no code of their own. Any other status without a code clears the failure
    // fields.
    const bool keeps_waiting_code = !failure_code &&
                                    (status == TransferTaskStatus::preparing || status == TransferTaskStatus::retrying) &&
                                    task.error_code == kWaitingForReceiver;
    // A new code replaces only error_code; the stage and message stay until a failure or a clear
    // changes them.
    if (!keeps_waiting_code) {
      if (failure_code)
        task.error_code = std::move(failure_code);
      else
        clear_failure(task);
    }
    task.status = status;
    // Entering preparing starts a new measurement: elapsed time, moved bytes and peak begin again,
    // with the bytes already shown counted as in place. Repeated preparing reports do not restart
    // it.
    if (status == TransferTaskStatus::preparing && old != TransferTaskStatus::preparing) {
      state.transfer_rates.insert_or_assign(task.transfer_id, fresh_sample(now, task.transferred_bytes));
    }
    sample_transfer_speed(state, task, now);
    return true;
  });
}

// Takes two counts: what is confirmed done and a possibly higher one for display and speed. With a
// total of 100, 40 done and a rate count of 55, it reports 40 and shows 55, leaving 15 in flight.
void mark_transfer_transferring(Dashboard& dashboard, std::string_view transfer_id, std::uint64_t bytes_done,
                                std::uint64_t rate_bytes) {
  const MonotonicInstant now = dashboard.now();
  update_task(dashboard, transfer_id, [&](DashboardState& state, bridge::TransferTask& task) {
    if (!sticky(task.status)) task.status = TransferTaskStatus::transferring;
    task.reported_bytes = std::min(task.total_bytes, bytes_done);
    // Unlike shown_progress this follows the new values downwards too; the speed sample then
    // treats the drop as no movement.
    task.transferred_bytes = std::min(task.total_bytes, std::max(task.reported_bytes, rate_bytes));
    clear_failure(task);
    sample_transfer_speed(state, task, now);
    return true;
  });
}

// Marks the start of the payload when part of it may already be there. Those bytes count as
// progress but not as moved, so they do not inflate the speed.
void start_transfer_payload(Dashboard& dashboard, std::string_view transfer_id, std::uint64_t bytes_in_place) {
  const MonotonicInstant now = dashboard.now();
  update_task(dashboard, transfer_id, [&](DashboardState& state, bridge::TransferTask& task) {
    const TransferTaskStatus old = task.status;
    if (!sticky(old)) task.status = TransferTaskStatus::transferring;
    task.reported_bytes = std::min(task.total_bytes, bytes_in_place);
    task.transferred_bytes = shown_progress(task, task.status == old);
    clear_failure(task);
    auto sample = state.transfer_rates.find(task.transfer_id);
    if (sample == state.transfer_rates.end()) {
      state.transfer_rates.emplace(task.transfer_id, fresh_sample(now, task.transferred_bytes));
    } else {
      // Has to come before the sampling below. Starting at 600 of 1000 bytes sets seen_bytes to
      // 600, so a later count of 700 adds 100 moved bytes and not 700. The existing start time is
      // kept.
      sample->second.seen_bytes = task.transferred_bytes;
    }
    sample_transfer_speed(state, task, now);
    return true;
  });
}

// Completes the task unless it is paused or cancelled, then closes the detail streams. It handles
// the lock itself because the final peak must be read in the same locked step and the details
// published after unlocking.
void mark_transfer_finished(Dashboard& dashboard, std::string_view transfer_id, std::uint64_t bytes_done,
                            std::optional<bridge::TransferDetailSnapshot> detail_result) {
  const MonotonicInstant now = dashboard.now();
  auto guard = lock_dashboard_state(dashboard);
  bridge::TransferTask* task = find_task(*guard, transfer_id);
  if (task == nullptr) return;
  const TransferTaskStatus old = task->status;
  if (!sticky(old)) task->status = TransferTaskStatus::completed;
  task->reported_bytes = std::min(task->total_bytes, bytes_done);
  // Moving to completed is a status change, so the shown count becomes exactly the reported one,
  // even if it was ahead.
  task->transferred_bytes = shown_progress(*task, task->status == old);
  clear_failure(*task);
  sample_transfer_speed(*guard, *task, now);
  // Read after the sampling, which may just have raised the peak to the average.
  const auto rate = guard->transfer_rates.find(transfer_id);
  const std::uint64_t peak = rate == guard->transfer_rates.end() ? 0 : rate->second.peak_rate;
  const TransferTaskStatus status = task->status;
  // Copied because the task pointer must not be used once the lock is released.
  const std::string id = task->transfer_id;
  const bridge::DashboardSnapshot snapshot = commit_dashboard_change(*guard);
  guard.unlock();

  // A cancelled transfer ends on its last stored details, and the given result is ignored. A
  // paused one publishes nothing, so its watchers stay connected.
  if (status == TransferTaskStatus::cancelled) {
    publish_transfer_details(dashboard, id, std::nullopt);
  } else if (status == TransferTaskStatus::completed) {
    if (detail_result) detail_result->peak_bytes_per_second = std::max(detail_result->peak_bytes_per_second, peak);
    publish_transfer_details(dashboard, id, std::move(detail_result));
  }
  notify_dashboard_watchers(dashboard, snapshot);
}

// Keeps lines in order up to a line limit and a character limit. Source locations and bare paths
// are dropped, which leaves the symbol lines; if nothing is left the result is "<unavailable>".
std::string sanitize_call_stack(std::string_view raw) {
  std::string kept;
  std::size_t kept_lines = 0;
  std::size_t kept_chars = 0;
  std::size_t start = 0;
  while (start < raw.size() && kept_lines < kFailureStackLines) {
    std::size_t end = raw.find('\n', start);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view line = raw.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_ascii(line);
    // The tests for path-like starts need the trimmed line, as such lines are often indented.
    // Skipped lines do not use up the line limit.
    if (line.empty() || line.starts_with("at ") || line.starts_with("/") || line.starts_with("\\")) continue;
    std::string clean = blank_control_characters(line);
    const std::size_t chars = count_chars(clean);
    // The extra 1 pays for the line break, so lines of 10 and 20 characters use 32. The first line
    // that does not fit ends the stack, and later shorter ones are not tried.
    if (kept_chars + chars + 1 > kFailureStackChars) break;
    if (!kept.empty()) kept.push_back('\n');
    kept += clean;
    kept_chars += chars + 1;
    ++kept_lines;
  }
  return kept.empty() ? "<unavailable>" : kept;
}

// Profile follows NDEBUG and the architecture comes from the compiler's target macros, so both are
// fixed at build time.
std::string build_line() {
#ifdef NDEBUG
  const char* profile = "release";
#else
  const char* profile = "debug";
#endif
  return std::string("Build: profile=") + profile + " target=linux/" + architecture_word();
}

// Puts the call stack last, so that an overlong report loses stack lines before its code, stage or
// cause. `call_stack` is inserted as given and must already be sanitized.
std::string build_failure_report(std::string_view code, std::string_view stage, std::string_view message,
                                 std::string_view call_stack) {
  // Paths are redacted before the cut, since a path cut in half might no longer be recognised as
  // one.
  const std::string cause = truncate_chars(redact_paths(blank_control_characters(message)), kFailureCauseChars);
  std::string report = "Failure report: transfer_failure.v1";
  report += "\nStable code: " + blank_control_characters(code);
  report += "\nFailure stage: " + blank_control_characters(stage);
  report += "\n" + build_line();
  report += "\nCause: " + cause;
  report += "\nCall stack (sanitized):\n";
  report += call_stack;
  return truncate_chars(report, kFailureReportChars);
}

// Marks the task failed whatever its status was, paused and cancelled included. It does not touch
// the detail streams. An unknown id leaves no task change and no log line.
void record_transfer_failure(Dashboard& dashboard, std::string_view transfer_id, std::string_view code,
                             std::string_view stage, std::string_view message,
                             std::optional<bridge::SymlinkSummary> symlinks) {
  auto guard = lock_dashboard_state(dashboard);
  bridge::TransferTask* task = find_task(*guard, transfer_id);
  if (task == nullptr) return;
  const MonotonicInstant now = dashboard.now();
  std::uint64_t elapsed_ms = 0;
  std::uint64_t average = 0;
  // Without a rate sample, elapsed time and average are recorded as 0.
  if (const auto rate = guard->transfer_rates.find(transfer_id); rate != guard->transfer_rates.end()) {
    elapsed_ms = whole_milliseconds(rate->second.started_at, now);
    // Must run before transferred_bytes is reset below, because the bytes in flight are found from
    // the gap between the shown and reported counts.
    average = average_rate(reported_moved(rate->second, *task), elapsed_ms);
  }
  std::string report = build_failure_report(code, stage, message, sanitize_call_stack(capture_call_stack()));
  std::string stage_text = truncate_characters(stage, kFailureStageChars);
  std::string log_line =
      "FAILURE transfer_id=" + task->transfer_id + " stage=" + std::string(stage) + " code=" + std::string(code);

  task->status = TransferTaskStatus::failed;
  // Drops the bytes that were shown but not confirmed, so a failed task displays only reported
  // progress.
  task->transferred_bytes = task->reported_bytes;
  task->bytes_per_second = 0;
  task->elapsed_ms = elapsed_ms;
  task->average_bytes_per_second = average;
  task->error_code = std::string(code);
  task->error_stage = std::move(stage_text);
  task->error_message = std::move(report);
  task->symlink_summary = std::move(symlinks);
  // Logged before the commit, while the state is still locked, so the log line and the failed task
  // belong to the same change.
  append_log_line(dashboard, *guard, log_line);
  const bridge::DashboardSnapshot snapshot = commit_dashboard_change(*guard);
  guard.unlock();
  notify_dashboard_watchers(dashboard, snapshot);
}

// Lowering the total pulls both counts down with it: a total cut from 100 to 60 turns 80 reported
// bytes into 60. Raising it leaves them alone.
void set_transfer_total_bytes(Dashboard& dashboard, std::string_view transfer_id, std::uint64_t total) {
  update_task(dashboard, transfer_id, [&](DashboardState&, bridge::TransferTask& task) {
    // std::tie holds references, so despite its name `before` reads the new values after the
    // assignments. The tuple below it is the real copy of the old ones, and comparing the two
    // detects a change.
    const auto before = std::tie(task.total_bytes, task.reported_bytes, task.transferred_bytes);
    const std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> old = before;
    task.total_bytes = total;
    task.reported_bytes = std::min(task.reported_bytes, total);
    task.transferred_bytes = std::min(task.transferred_bytes, total);
    return old != before;
  });
}

void set_transfer_peer_id(Dashboard& dashboard, std::string_view transfer_id, const identity::DeviceId& device_id) {
  const std::string hex = to_hex(ByteView(device_id.data(), device_id.size()));
  update_task(dashboard, transfer_id, [&](DashboardState&, bridge::TransferTask& task) {
    if (task.peer_id == hex) return false;
    task.peer_id = hex;
    return true;
  });
}

void set_transfer_path(Dashboard& dashboard, std::string_view transfer_id, std::string_view path) {
  // Not valid UTF-8 (a raw file name): it would make every snapshot undecodable for the UI.
  if (path.empty() || path.size() > kTransferPathBytes || path.find('\0') != std::string_view::npos ||
      !is_valid_utf8(path)) {
    return;
  }
  // Checks run before this point, so a refused path leaves the earlier one in place.
  update_task(dashboard, transfer_id, [&](DashboardState&, bridge::TransferTask& task) {
    if (task.path == path) return false;
    task.path = std::string(path);
    return true;
  });
}

// Accepts only text that make_text_preview returns unchanged. A longer or unprepared text is
// refused, not shortened, and tasks that are not text ignore the call.
void set_transfer_preview(Dashboard& dashboard, std::string_view transfer_id, std::string_view preview) {
  const auto preview_form = protocol::make_text_preview(preview);
  if (!preview_form || *preview_form != preview) return;
  update_task(dashboard, transfer_id, [&](DashboardState&, bridge::TransferTask& task) {
    if (!task.is_text || task.text_preview == preview_form) return false;
    task.text_preview = *preview_form;
    return true;
  });
}

// Replaces the count, so callers pass the running total and not an increment.
void set_transfer_skipped_count(Dashboard& dashboard, std::string_view transfer_id, std::uint64_t count) {
  update_task(dashboard, transfer_id, [&](DashboardState&, bridge::TransferTask& task) {
    if (task.skipped_count == count) return false;
    task.skipped_count = count;
    return true;
  });
}

void set_transfer_item_count(Dashboard& dashboard, std::string_view transfer_id, std::uint64_t count) {
  update_task(dashboard, transfer_id, [&](DashboardState&, bridge::TransferTask& task) {
    if (task.item_count == count) return false;
    task.item_count = count;
    return true;
  });
}

// Gives nullopt for an unknown task. The elapsed time is the one stored by the last sample or
// failure, not measured now, and moved bytes leave out those in flight.
std::optional<TransferCounters> transfer_counters(Dashboard& dashboard, std::string_view transfer_id) {
  auto guard = lock_dashboard_state(dashboard);
  const bridge::TransferTask* task = find_task(*guard, transfer_id);
  if (task == nullptr) return std::nullopt;
  const auto rate = guard->transfer_rates.find(transfer_id);
  const std::uint64_t moved = rate == guard->transfer_rates.end() ? 0 : reported_moved(rate->second, *task);
  return TransferCounters{task->reported_bytes, task->elapsed_ms, moved, task->skipped_count};
}

// Takes the dashboard lock itself and gives 0 when the transfer has no rate sample yet.
std::uint64_t transfer_peak_rate(Dashboard& dashboard, std::string_view transfer_id) {
  auto guard = lock_dashboard_state(dashboard);
  const auto rate = guard->transfer_rates.find(transfer_id);
  return rate == guard->transfer_rates.end() ? 0 : rate->second.peak_rate;
}

// An unknown id is not terminal, and neither is a paused transfer, since it may continue.
bool transfer_is_terminal(Dashboard& dashboard, std::string_view transfer_id) {
  auto guard = lock_dashboard_state(dashboard);
  const bridge::TransferTask* task = find_task(*guard, transfer_id);
  return task != nullptr &&
         (task->status == TransferTaskStatus::failed || task->status == TransferTaskStatus::completed ||
          task->status == TransferTaskStatus::cancelled);
}

// The port is held by the engine's listener and twice in the dashboard state; both dashboard
// copies must already match for this to count as no change.
void set_listener_port(Engine& engine, std::uint16_t port) {
  Dashboard& dashboard = dashboard_of(engine);
  engine.listener.port = port;
  update_dashboard(dashboard, [&](DashboardState& state) {
    if (state.listener_port == port && state.relay.port == port) return false;
    state.listener_port = port;
    state.relay.port = port;
    return true;
  });
}

// Finds the device row by its text id, then stores the verified identity as hex. A device that is
// not listed is left out, not added.
void record_verified_identity(Dashboard& dashboard, std::string_view device_id_text, std::string_view display_name,
                              const identity::DeviceId& device_id) {
  const std::string verified = to_hex(ByteView(device_id.data(), device_id.size()));
  update_dashboard(dashboard, [&](DashboardState& state) {
    // Auto-receive rules are matched against the verified identity, not the text id the row was
    // found by, and only enabled rules count.
    const bool auto_receive = std::any_of(state.auto_receive_rules.begin(), state.auto_receive_rules.end(),
                                          [&](const auto& rule) { return rule.enabled && rule.device_id == verified; });
    auto device = std::find_if(state.devices.begin(), state.devices.end(),
                               [&](const auto& d) { return d.device_id == device_id_text; });
    if (device == state.devices.end()) return false;
    // An empty, overlong or NUL-containing name keeps the one already shown, without stopping the
    // verification.
    const std::string name = valid_display_name(display_name) ? std::string(display_name) : device->display_name;
    if (device->verified && device->display_name == name && device->verified_identity == verified &&
        device->auto_receive == auto_receive) {
      return false;
    }
    device->verified = true;
    device->verified_identity = verified;
    device->auto_receive = auto_receive;
    device->display_name = name;
    return true;
  });
}

}  // namespace pelvane::ffi

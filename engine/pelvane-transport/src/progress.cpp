/*
 * Adds up transferred bytes slice by slice and tells the caller when a progress update is due.
 * Callers pass in the current time, and the records remember when they last reported.
 */
#include "pelvane/transport/progress.hpp"

#include <algorithm>
#include <limits>

namespace pelvane::transport {
namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// With no earlier report the interval counts as passed, so the first slice is due at once.
bool interval_passed(const std::optional<std::int64_t>& last, std::int64_t now, std::int64_t interval) {
  return !last || now - *last >= interval;
}

}  // namespace

bool ResumeProgressRecord::on_slice(std::uint64_t slice, std::int64_t now_ms) {
  // Keeps sent from falling behind acknowledged: with 500 acknowledged, 100 sent and a 50-byte
  // slice, sent becomes 500.
  sent = std::max(acknowledged, saturating_add(sent, slice));
  // Reaching the target skips the interval, so completion is not held back.
  const bool due = acknowledged == target ||
                   interval_passed(last_publish_ms, now_ms, kProgressPublishIntervalMs);
  if (due) last_publish_ms = now_ms;
  return due;
}

ReceiveProgressRecord::Due ReceiveProgressRecord::on_slice(std::uint64_t slice, std::int64_t now_ms,
                                                           bool details_watched) {
  received = saturating_add(received, slice);
  Due due;
  due.publish = interval_passed(last_publish_ms, now_ms, kProgressPublishIntervalMs);
  if (due.publish) last_publish_ms = now_ms;
  // The details timer stands still while nobody watches.
  if (details_watched) {
    due.details = interval_passed(last_details_ms, now_ms, kDetailsPublishIntervalMs);
    if (due.details) last_details_ms = now_ms;
  }
  return due;
}

}  // namespace pelvane::transport

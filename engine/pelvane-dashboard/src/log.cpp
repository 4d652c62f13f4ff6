/*
 * Formats log lines, keeps the latest ones in the dashboard state and passes them on. engine_log
 * runs append_log_line inside a dashboard update; there the line gets its number and goes to the
 * diagnostics queue, the system log and an optional observer before it is stored. Throttled calls
 * ask LogThrottle first and reach engine_log only when admitted.
 */
#include "pelvane/dashboard/log.hpp"

#include <cxxabi.h>
#include <time.h>

#include <cinttypes>
#include <cstdio>
#include <limits>
#include <vector>

#include "pelvane/context/text.hpp"
#include "pelvane/dashboard/builders.hpp"
#include "pelvane/dashboard/diagnostics.hpp"
#include "pelvane/dashboard/system_log.hpp"
#include "pelvane/dashboard/watchers.hpp"
#include "pelvane/session/persistence.hpp"

namespace pelvane::ffi {
namespace {

void show_to_observer(Dashboard& dashboard, const std::string& line) {
  auto& log = dashboard.log();
  // Held during the call, so a thread that swaps the observer waits until a running call has
  // returned.
  std::lock_guard guard(log.observer_lock);
  if (!log.observer) return;
  // With glibc, cancellation unwinds the stack like an exception, and a catch-all that swallowed
  // it would abort the process. Its clause must therefore stand before the general one.
  try {
    log.observer(line);
  } catch (const abi::__forced_unwind&) {
    throw;  // the thread is being cancelled
  } catch (...) {
    // An observer failure must not leave the dashboard half-changed.
  }
}

void log_through_throttle(Dashboard& dashboard, std::string_view key, std::string line) {
  const auto admitted = dashboard.log().throttle->admit(key, dashboard.now());
  if (!admitted) return;
  // After three dropped lines, the next admitted one gains " suppressed=3".
  if (*admitted > 0) line += " suppressed=" + std::to_string(*admitted);
  engine_log(dashboard, std::move(line));
}

}  // namespace

// Sequence 7 at 1500 ms gives the prefix "#0007 t=1500 "; numbers above 9999 just get wider. The
// length limit covers the text without the prefix.
std::string format_log_line(std::uint64_t sequence, std::int64_t unix_ms, std::string_view text) {
  char head[64];
  std::snprintf(head, sizeof head, "#%04" PRIu64 " t=%" PRId64 " ", sequence, unix_ms);
  std::string line = head;
  line += blank_and_cut(text, kLogLineChars);
  return line;
}

std::int64_t log_wall_clock_ms() {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return kMax;
  const std::int64_t seconds = now.tv_sec;
  // Leaves room for seconds * 1000 plus up to 999 ms, so the sum below cannot overflow.
  if (seconds > (kMax - 999) / 1000) return kMax;
  return seconds * 1000 + now.tv_nsec / 1'000'000;
}

void append_log_line(Dashboard& dashboard, DashboardState& state, std::string_view text) {
  std::string line = format_log_line(state.log_sequence, log_wall_clock_ms(), text);
  // Stops at the maximum instead of wrapping to 0.
  if (state.log_sequence != std::numeric_limits<std::uint64_t>::max()) ++state.log_sequence;
  enqueue_diagnostics_line(dashboard, line);
  forward_to_system_log(line);
  show_to_observer(dashboard, line);
  if (state.log_lines.size() >= kDashboardLogLines) state.log_lines.pop_front();
  state.log_lines.push_back(std::move(line));
}

void engine_log(Dashboard& dashboard, std::string line) {
  update_dashboard(dashboard, [&](DashboardState& state) {
    append_log_line(dashboard, state, line);
    return true;
  });
}

void engine_log_static(Dashboard& dashboard, std::string_view line) { engine_log(dashboard, std::string(line)); }

// Both lambdas hold a reference, so the dashboard must outlive the sink and its copies.
core::LogSink dashboard_log_sink(Dashboard& dashboard) {
  core::LogSink sink;
  sink.line = [&dashboard](std::string_view line) { engine_log_static(dashboard, line); };
  sink.throttled = [&dashboard](std::string_view key, std::string_view line) {
    engine_log_throttled(dashboard, key, line);
  };
  return sink;
}

void engine_log_throttled(Dashboard& dashboard, std::string_view key, std::string_view line) {
  log_through_throttle(dashboard, key, std::string(line));
}

void engine_log_throttled_owned(Dashboard& dashboard, std::string_view key, std::string line) {
  log_through_throttle(dashboard, key, std::move(line));
}

void set_log_line_observer(Dashboard& dashboard, LogLineObserver next) {
  auto& log = dashboard.log();
  std::lock_guard guard(log.observer_lock);
  log.observer = std::move(next);
}

std::vector<std::string> dashboard_log_lines(Dashboard& dashboard) {
  auto guard = lock_dashboard_state(dashboard);
  return {guard->log_lines.begin(), guard->log_lines.end()};
}

// The first test looks at the start of the word, the markers match anywhere in it: "root=/srv"
// matches through "=/", while "and/or" does not match.
bool is_path_like(std::string_view word) {
  if (word.starts_with("/") || word.starts_with("file://")) return true;
  for (std::string_view marker : {"=/", ":\\", "/Users/", "/home/", "/private/", "/var/"}) {
    if (word.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

std::string redact_paths(std::string_view text) {
  std::string out;
  for (const auto& word : collect_redacted_words(text)) {
    if (!out.empty()) out.push_back(' ');
    out += word;
  }
  return out;
}

// Returns nullopt for a line to drop, otherwise the number dropped since the last admitted one.
// Dropped lines do not extend the window, because last_emitted moves only on admission.
std::optional<std::uint32_t> LogThrottle::admit(std::string_view key, MonotonicInstant now) {
  std::lock_guard guard(m_lock);
  auto it = m_entries.find(key);
  if (it != m_entries.end()) {
    Entry& entry = it->second;
    if (now - entry.last_emitted < kLogThrottleWindow) {
      if (entry.suppressed != std::numeric_limits<std::uint32_t>::max()) ++entry.suppressed;
      return std::nullopt;
    }
    const std::uint32_t swallowed = entry.suppressed;
    entry.last_emitted = now;
    entry.suppressed = 0;
    return swallowed;
  }
  // Expired entries are swept only when the table is full. If that frees no room, the new key is
  // admitted but not stored, which keeps the table within kLogThrottleKeys.
  if (m_entries.size() >= kLogThrottleKeys) {
    std::erase_if(m_entries, [&](const auto& item) { return now - item.second.last_emitted >= kLogThrottleWindow; });
  }
  if (m_entries.size() < kLogThrottleKeys) m_entries.emplace(std::string(key), Entry{now, 0});
  return 0;
}

std::size_t LogThrottle::size() const {
  std::lock_guard guard(m_lock);
  return m_entries.size();
}

}  // namespace pelvane::ffi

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

std::mutex g_observer_lock;
LogLineObserver& observer() {
  static auto* slot = new LogLineObserver();
  return *slot;
}

LogThrottle& process_throttle() {
  static auto* throttle = new LogThrottle();
  return *throttle;
}

void show_to_observer(const std::string& line) {
  std::lock_guard guard(g_observer_lock);
  if (!observer()) return;
  try {
    observer()(line);
  } catch (const abi::__forced_unwind&) {
    throw;  // the thread is being cancelled
  } catch (...) {
    // An observer failure must not leave the dashboard half-changed.
  }
}

void log_through_throttle(std::string_view key, std::string line) {
  const auto admitted = process_throttle().admit(key, dashboard_now());
  if (!admitted) return;
  if (*admitted > 0) line += " suppressed=" + std::to_string(*admitted);
  engine_log(std::move(line));
}

}  // namespace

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
  if (seconds > (kMax - 999) / 1000) return kMax;
  return seconds * 1000 + now.tv_nsec / 1'000'000;
}

void append_log_line(DashboardState& state, std::string_view text) {
  std::string line = format_log_line(state.log_sequence, log_wall_clock_ms(), text);
  if (state.log_sequence != std::numeric_limits<std::uint64_t>::max()) ++state.log_sequence;
  enqueue_diagnostics_line(line);
  forward_to_system_log(line);
  show_to_observer(line);
  if (state.log_lines.size() >= kDashboardLogLines) state.log_lines.pop_front();
  state.log_lines.push_back(std::move(line));
}

void engine_log(std::string line) {
  update_dashboard([&](DashboardState& state) {
    append_log_line(state, line);
    return true;
  });
}

void engine_log_static(std::string_view line) { engine_log(std::string(line)); }

core::LogSink engine_log_sink() {
  core::LogSink sink;
  sink.line = [](std::string_view line) { engine_log_static(line); };
  sink.throttled = [](std::string_view key, std::string_view line) { engine_log_throttled(key, line); };
  return sink;
}

void engine_log_throttled(std::string_view key, std::string_view line) {
  log_through_throttle(key, std::string(line));
}

void engine_log_throttled_owned(std::string_view key, std::string line) { log_through_throttle(key, std::move(line)); }

void set_log_line_observer(LogLineObserver next) {
  std::lock_guard guard(g_observer_lock);
  observer() = std::move(next);
}

std::vector<std::string> dashboard_log_lines() {
  auto guard = lock_dashboard_state();
  return {guard->log_lines.begin(), guard->log_lines.end()};
}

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

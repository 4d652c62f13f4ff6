#pragma once
// The engine log: every line goes to its dashboard's in-memory log (the last 1024 lines, in
// every snapshot) and to the diagnostics file queue. A line is "#" + its number, zero-padded to
// four digits, " t=" + Unix milliseconds + " " + the text with control characters blanked and
// cut to 8192 characters. Writing a line is a dashboard change and publishes a snapshot.
// Never fails; any thread. engine_log and its forms must not be called with the dashboard lock
// held; append_log_line is the form for code that holds it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pelvane/core/file_error.hpp"
#include "pelvane/dashboard/dashboard.hpp"

namespace pelvane::ffi {

inline constexpr std::size_t kLogLineChars = 8192;
inline constexpr std::size_t kLogThrottleKeys = 64;
inline constexpr std::chrono::seconds kLogThrottleWindow{60};

// The formatted line (the text is blanked and cut here).
std::string format_log_line(std::uint64_t sequence, std::int64_t unix_ms, std::string_view text);

// Milliseconds since the Unix epoch; the largest signed value when the clock is before the
// epoch or the value does not fit.
std::int64_t log_wall_clock_ms();

// Formats the line with the next number, queues it for the diagnostics file, appends it to
// log_lines (dropping the oldest past 1024) and shows it to the line observer. Raises no
// revision: the caller publishes together with its own change.
void append_log_line(Dashboard& dashboard, DashboardState& state, std::string_view text);

// Append, raise the revision, copy, unlock, notify.
void engine_log(Dashboard& dashboard, std::string line);
void engine_log_static(Dashboard& dashboard, std::string_view line);
// Logs the line unless the throttle swallows it (one line per key and minute; the next line let
// through carries " suppressed=N").
void engine_log_throttled(Dashboard& dashboard, std::string_view key, std::string_view line);
void engine_log_throttled_owned(Dashboard& dashboard, std::string_view key, std::string line);
// The dashboard's log as a pipeline sink (throttled lines included), for work that ends before
// the dashboard can go (start-up's steps before its engine exists).
core::LogSink dashboard_log_sink(Dashboard& dashboard);

// Sees every line as it is appended (the devtool prints them). Runs under the dashboard lock:
// it must not call into the engine or take engine locks. Replaces any earlier observer; an empty
// function removes it. Exceptions it throws are swallowed.
void set_log_line_observer(Dashboard& dashboard, LogLineObserver observer);

// A copy of the in-memory log, oldest first.
std::vector<std::string> dashboard_log_lines(Dashboard& dashboard);

// Whether a word names a file-system path.
bool is_path_like(std::string_view word);
// The text with every path-like word replaced by "<path-redacted>", words joined by one blank
// (runs of white space shrink to one; leading and trailing white space go).
std::string redact_paths(std::string_view text);

// One line per key and minute. At most 64 keys: a new key in a full map first prunes entries
// older than a minute, and when none can go it is let through without being remembered.
class LogThrottle {
 public:
  // nullopt: swallow the line. Otherwise let it through; the value is the count swallowed
  // since the key's last line (0: log the plain line).
  std::optional<std::uint32_t> admit(std::string_view key, MonotonicInstant now);
  std::size_t size() const;

 private:
  struct Entry {
    MonotonicInstant last_emitted;
    std::uint32_t suppressed = 0;
  };
  mutable std::mutex m_lock;
  std::map<std::string, Entry, std::less<>> m_entries;
};

}  // namespace pelvane::ffi

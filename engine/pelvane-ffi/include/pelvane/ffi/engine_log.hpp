#pragma once
// The engine log: numbered lines "#0001 t=<ms> <text>" (control characters blanked) kept in an
// in-memory ring of the last 1024 lines. A sink sees every line as it is added (the devtool
// prints them; the diagnostics file and the dashboard publication attach here later).
// Thread-safe; never fails.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace pelvane::ffi {

inline constexpr std::size_t kEngineLogLines = 1024;
inline constexpr std::int64_t kLogThrottleWindowMs = 60'000;

class EngineLog {
 public:
  using Sink = std::function<void(const std::string& line)>;

  void set_sink(Sink sink);
  void log(std::string_view text);
  // Drops the text when its key was logged less than 60 s ago (counting it); otherwise logs
  // it, followed by " suppressed=N" when repeats were dropped since.
  void log_throttled(std::string_view key, std::string_view text);
  std::vector<std::string> lines() const;

 private:
  struct Throttle {
    std::int64_t last_ms = 0;
    std::uint64_t suppressed = 0;
  };
  mutable std::mutex m_lock;
  std::deque<std::string> m_lines;
  std::uint64_t m_sequence = 0;
  std::map<std::string, Throttle, std::less<>> m_throttles;
  Sink m_sink;
};

// "#" + zero-padded four-digit sequence + " t=" + ms + " " + text with control characters
// replaced by blanks.
std::string format_log_line(std::uint64_t sequence, std::int64_t unix_ms, std::string_view text);

}  // namespace pelvane::ffi

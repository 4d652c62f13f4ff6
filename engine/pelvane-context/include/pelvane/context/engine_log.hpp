#pragma once
// The engine's handle on the process-wide engine log (dashboard/log.hpp): one log per process,
// shared by every engine object and by code that runs before an engine exists. Kept so that
// code written against the engine's `log` member goes on working; new code calls the free
// functions of dashboard/log.hpp. Stateless; thread-safe; never fails.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pelvane/dashboard/log.hpp"

namespace pelvane::ffi {

inline constexpr std::size_t kEngineLogLines = kDashboardLogLines;
inline constexpr std::int64_t kLogThrottleWindowMs = 60'000;

class EngineLog {
 public:
  using Sink = LogLineObserver;

  // Shows every line, as it is appended, to the sink (one per process: the last set wins).
  void set_sink(Sink sink) { set_log_line_observer(std::move(sink)); }
  void log(std::string_view text) { engine_log_static(text); }
  void log_throttled(std::string_view key, std::string_view text) { engine_log_throttled(key, text); }
  // The in-memory log, oldest first.
  std::vector<std::string> lines() const { return dashboard_log_lines(); }
};

}  // namespace pelvane::ffi

/*
 * Numbers and stores lines under one mutex, so ring order equals number order. A throttled text is
 * judged under that mutex, then takes the ordinary path through log().
 */
#include "pelvane/ffi/engine_log.hpp"

#include <cstdio>

#include "pelvane/base/clock.hpp"

namespace pelvane::ffi {

// Sequence 7, time 1500 and "a", newline, "b" give "#0007 t=1500 a b".
std::string format_log_line(std::uint64_t sequence, std::int64_t unix_ms, std::string_view text) {
  char head[64];
  std::snprintf(head, sizeof head, "#%04llu t=%lld ", static_cast<unsigned long long>(sequence),
                static_cast<long long>(unix_ms));
  std::string line = head;
  line.reserve(line.size() + text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    line.push_back(byte < 0x20 || byte == 0x7f ? ' ' : c);
  }
  return line;
}

void EngineLog::set_sink(Sink sink) {
  std::lock_guard guard(m_lock);
  m_sink = std::move(sink);
}

void EngineLog::log(std::string_view text) {
  Sink sink;
  std::string line;
  {
    std::lock_guard guard(m_lock);
    line = format_log_line(++m_sequence, now_unix_ms(), text);
    m_lines.push_back(line);
    if (m_lines.size() > kEngineLogLines) m_lines.pop_front();
    // Copied so that it runs after unlocking; a sink may then call back into the log without
    // deadlock.
    sink = m_sink;
  }
  // TODO(dashboard): publish a snapshot and queue the line for "diagnostics.log".
  if (sink) sink(line);
}

void EngineLog::log_throttled(std::string_view key, std::string_view text) {
  std::string out;
  {
    std::lock_guard guard(m_lock);
    const std::int64_t now = now_unix_ms();
    auto it = m_throttles.find(key);
    if (it != m_throttles.end() && now - it->second.last_ms < kLogThrottleWindowMs) {
      // Leaves last_ms alone, so repeats do not extend the window: calls at 0, 30 and 61 s log,
      // count, then log with " suppressed=1".
      ++it->second.suppressed;
      return;
    }
    out = std::string(text);
    if (it != m_throttles.end() && it->second.suppressed > 0) {
      out += " suppressed=" + std::to_string(it->second.suppressed);
    }
    m_throttles[std::string(key)] = Throttle{now, 0};
  }
  // Must follow the unlock, as log() takes the same non-recursive mutex.
  log(out);
}

std::vector<std::string> EngineLog::lines() const {
  std::lock_guard guard(m_lock);
  return {m_lines.begin(), m_lines.end()};
}

}  // namespace pelvane::ffi

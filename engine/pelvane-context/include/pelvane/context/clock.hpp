#pragma once
// The engine's monotonic clock. Tests may replace it on one object; until each dashboard has
// its own, every engine shares the process clock that the dashboard's rates read too, so a
// replaced clock is seen everywhere at once.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace pelvane::ffi {

using MonotonicClock = std::chrono::steady_clock;
using MonotonicInstant = MonotonicClock::time_point;

class EngineClock {
 public:
  MonotonicInstant now() const;
  // An empty function restores the real clock.
  void set_for_testing(std::function<MonotonicInstant()> clock);

 private:
  mutable std::mutex m_lock;
  std::shared_ptr<const std::function<MonotonicInstant()>> m_override;
};

// The clock of this process's dashboard and of every engine built without its own.
const std::shared_ptr<EngineClock>& process_clock();

}  // namespace pelvane::ffi

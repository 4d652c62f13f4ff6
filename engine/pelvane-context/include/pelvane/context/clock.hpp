#pragma once
// The engine's monotonic clock. An engine shares it with its dashboard, whose rates read it too;
// tests may replace it on one object.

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

}  // namespace pelvane::ffi

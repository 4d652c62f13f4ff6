/*
 * Tells the time through a replaceable function, else MonotonicClock; the function is copied out
 * under the lock and called after release, so it can't block other readers.
 */
#include "pelvane/context/clock.hpp"

namespace pelvane::ffi {

MonotonicInstant EngineClock::now() const {
  std::shared_ptr<const std::function<MonotonicInstant()>> clock;
  {
    std::lock_guard guard(m_lock);
    clock = m_override;
  }
  return clock ? (*clock)() : MonotonicClock::now();
}

void EngineClock::set_for_testing(std::function<MonotonicInstant()> clock) {
  auto next = clock ? std::make_shared<const std::function<MonotonicInstant()>>(std::move(clock)) : nullptr;
  std::lock_guard guard(m_lock);
  m_override = std::move(next);
}

}  // namespace pelvane::ffi

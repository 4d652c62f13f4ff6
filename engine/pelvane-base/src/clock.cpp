/*
 * Reads the system clock, which can jump when the time is adjusted.
 */
#include "pelvane/base/clock.hpp"

#include <chrono>

namespace pelvane {

std::int64_t now_unix_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace pelvane

#pragma once
// A time limit as whole seconds and nanoseconds, the form the settings and errors carry.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace pelvane::transport {

struct Duration {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;  // below 1'000'000'000

  static constexpr Duration from_secs(std::uint64_t s) { return {s, 0}; }
  static constexpr Duration from_millis(std::uint64_t ms) {
    return {ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1'000'000)};
  }
  constexpr bool is_zero() const { return seconds == 0 && nanos == 0; }
  bool operator==(const Duration&) const = default;
};

// seconds * 1000 + nanos / 1'000'000 in decimal, exact for every seconds value.
std::string duration_millis_text(Duration d);

// Milliseconds, saturating at the largest 64-bit value.
std::uint64_t duration_millis(Duration d);

using SteadyTime = std::chrono::steady_clock::time_point;

// now + d fixed once when an operation starts; nullopt (no limit) when the sum does not fit.
std::optional<SteadyTime> deadline_after(Duration d, SteadyTime now = std::chrono::steady_clock::now());

}  // namespace pelvane::transport

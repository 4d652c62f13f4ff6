/*
 * Converts Duration values into millisecond text, a millisecond count and a steady-clock deadline.
 * They differ on huge input: the text stays exact, the count saturates, and the deadline comes
 * back empty.
 */
#include "pelvane/transport/duration.hpp"

#include <algorithm>
#include <limits>

namespace pelvane::transport {

std::string duration_millis_text(Duration d) {
  // Seconds times 1000 can pass 64 bits, so the sum is built in 128; 1 s plus 1'999'999 ns
  // truncates to 1001.
  unsigned __int128 ms = static_cast<unsigned __int128>(d.seconds) * 1000u + d.nanos / 1'000'000u;
  if (ms == 0) return "0";
  std::string digits;
  while (ms > 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(ms % 10)));
    ms /= 10;
  }
  std::reverse(digits.begin(), digits.end());
  return digits;
}

std::uint64_t duration_millis(Duration d) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Subtracting 999 leaves room for the milliseconds that nanos adds below.
  if (d.seconds > (kMax - 999) / 1000) return kMax;
  return d.seconds * 1000 + d.nanos / 1'000'000;
}

std::optional<SteadyTime> deadline_after(Duration d, SteadyTime now) {
  using Rep = SteadyTime::duration::rep;  // nanoseconds
  static_assert(std::is_same_v<SteadyTime::duration::period, std::nano>);
  constexpr Rep kMax = std::numeric_limits<Rep>::max();
  const Rep now_ns = now.time_since_epoch().count();
  // Rejects seconds from 9'223'372'036 up, before the multiplication could overflow Rep.
  if (d.seconds >= static_cast<std::uint64_t>(kMax / 1'000'000'000)) return std::nullopt;
  const Rep span = static_cast<Rep>(d.seconds) * 1'000'000'000 + static_cast<Rep>(d.nanos);
  if (span < 0 || (now_ns > 0 && span > kMax - now_ns)) return std::nullopt;
  return now + std::chrono::nanoseconds(span);
}

}  // namespace pelvane::transport

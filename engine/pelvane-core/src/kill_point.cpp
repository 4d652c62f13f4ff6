/*
 * Kills the process with SIGKILL on a chosen pass through a named point, as set by
 * PELVANE_KILL_POINT in the form name:pass. The setting is parsed once, on first use.
 */
#include "pelvane/core/kill_point.hpp"

#include <signal.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <string>

namespace pelvane::core {
namespace {

struct KillPoint {
  std::string name;
  std::uint64_t pass = 0;  // 0: none set
};

const KillPoint& configured() {
  static const KillPoint point = [] {
    KillPoint out;
    const char* text = std::getenv("PELVANE_KILL_POINT");
    if (!text) return out;
    std::string_view value(text);
    // Splitting at the last colon lets the name hold colons: "a:b:3" gives name "a:b" and pass 3.
    const auto colon = value.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return out;
    std::uint64_t pass = 0;
    const auto digits = value.substr(colon + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pass);
    // Trailing characters, overflow or zero leave pass at 0, which turns the feature off.
    if (ec != std::errc() || end != digits.data() + digits.size() || pass == 0) return out;
    out.name = std::string(value.substr(0, colon));
    out.pass = pass;
    return out;
  }();
  return point;
}

std::atomic<std::uint64_t> g_passes{0};

}  // namespace

void kill_point(std::string_view name) {
  const auto& point = configured();
  if (point.pass == 0 || name != point.name) return;
  // fetch_add returns the old count, so adding 1 numbers this pass.
  if (g_passes.fetch_add(1) + 1 == point.pass) ::raise(SIGKILL);
}

}  // namespace pelvane::core

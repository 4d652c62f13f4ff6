#pragma once
// Fault tests stop the process at a named step of the receive pipeline: with
// PELVANE_KILL_POINT="NAME:N" in the environment, the Nth pass of step NAME (counted from 1
// since the process started) ends the process with SIGKILL. Without it a pass costs one load.

#include <string_view>

namespace pelvane::core {

void kill_point(std::string_view name);

}  // namespace pelvane::core

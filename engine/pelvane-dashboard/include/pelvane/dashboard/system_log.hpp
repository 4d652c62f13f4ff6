#pragma once
// Forwarding of engine log lines to the system log, installed once by the bridge's
// initialize_engine. Producers never wait: lines pass through a bounded queue to the thread
// "pelvane-system-log", and a line that finds the queue full is dropped.

#include <string_view>

namespace pelvane::ffi {

inline constexpr const char* kSystemLogIdentity = "pelvane-bridge";
// The environment variable that switches on backtraces in the reports of internal failures.
inline constexpr const char* kBacktraceVariable = "PELVANE_BACKTRACE";

// Starts the forwarder; false when one is already installed (nothing changes then).
bool install_system_log_forwarder();
// Queues the line for the system log; nothing before the forwarder is installed. Any thread,
// any locks held.
void forward_to_system_log(std::string_view line);
// A debug-level record, written at once (no engine log line).
void system_log_debug(std::string_view text);

// The bridge's default diagnostics: the forwarder above, and the backtrace switch in the
// environment unless the environment already sets it (then only a debug record says so).
void install_default_diagnostics();

}  // namespace pelvane::ffi

#pragma once
// What the Xvfb test program's main found: empty when the private X server runs.

#include <string>
#include <sys/types.h>

namespace pelvane::host::screenshot::testing {

// Generous: a loaded CI machine is slow, and nothing here sleeps.
inline constexpr int waitMs = 20000;

std::string& xvfbUnavailableReason();

// Another private server (e.g. of another depth); its pid, 0 when it did not start.
pid_t startXvfb(const char* screen, std::string& display);
void stopXvfb(pid_t server);

}  // namespace pelvane::host::screenshot::testing

#pragma once
// What the Xvfb test program's main found: empty when the private X server runs.

#include <string>

namespace pelvane::host::screenshot::testing {

std::string& xvfbUnavailableReason();

}  // namespace pelvane::host::screenshot::testing

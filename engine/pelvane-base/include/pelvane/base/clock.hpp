#pragma once

#include <cstdint>

namespace pelvane {

// Wall-clock time in milliseconds since the Unix epoch.
std::int64_t now_unix_ms();

}  // namespace pelvane

#pragma once
// Receive diagnostics the UI hands over (buffered before the engine ran, and later ones).

#include <string>
#include <string_view>

namespace pelvane::ffi {

inline constexpr std::size_t kReceiveDiagnosticBytes = 160;

// Body of bridge function 19: logs "RECEIVE <event>" through the throttled log, keyed by the
// line. An event that is not 1 to 160 bytes of ASCII letters, digits, blanks and "-.:=_" is
// logged as "invalid_event". Never fails; works before start-up too.
void record_receive_diagnostic(std::string_view event);

}  // namespace pelvane::ffi

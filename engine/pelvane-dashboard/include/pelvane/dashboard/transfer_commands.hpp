#pragma once
// The user's commands about transfers in flight and the receive diagnostics the UI reports.

#include <string_view>

namespace pelvane::ffi {

// Logs "RECEIVE " and the event (receive_diagnostic_line), throttled under that line. Any
// thread; the log exists before any engine does.
void record_receive_diagnostic(std::string_view event);

}  // namespace pelvane::ffi

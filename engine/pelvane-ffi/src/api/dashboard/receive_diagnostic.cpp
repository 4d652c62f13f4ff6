/*
 * Checks a UI event and logs it, with one fixed word replacing an event that breaks the rule.
 */
#include "pelvane/ffi/dashboard/receive_diagnostic.hpp"

#include <algorithm>

#include "pelvane/ffi/dashboard/log.hpp"

namespace pelvane::ffi {
namespace {

bool valid_event(std::string_view event) {
  return !event.empty() && event.size() <= kReceiveDiagnosticBytes && std::all_of(event.begin(), event.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  std::string_view(" -.:=_").find(c) != std::string_view::npos;
         });
}

}  // namespace

void record_receive_diagnostic(std::string_view event) {
  // Refused events all give the same line and thus share one throttle key.
  std::string line = "RECEIVE " + std::string(valid_event(event) ? event : "invalid_event");
  // Copied first, because the line itself is moved away in the call.
  const std::string key = line;
  engine_log_throttled_owned(key, std::move(line));
}

}  // namespace pelvane::ffi

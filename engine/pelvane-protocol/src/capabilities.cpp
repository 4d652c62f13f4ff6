/*
 * Answers capability questions about a Hello by exact, case-sensitive comparison of words. The
 * named queries go through has_capability, and one overload also records its answer in the session
 * state.
 */
#include "pelvane/protocol/capabilities.hpp"

#include <algorithm>

namespace pelvane::protocol {

bool has_capability(const Hello& hello, std::string_view word) {
  return std::any_of(hello.capabilities.begin(), hello.capabilities.end(),
                     [&](const std::string& listed) { return listed == word; });
}

bool has_clipboard_capability(const Hello& hello) { return has_capability(hello, kCapabilityClipboard); }

bool has_receive_plan_capability(const Hello& hello) { return has_capability(hello, kCapabilityReceivePlan); }

bool has_receive_plan_capability(const Hello& hello, SessionState& state) {
  bool listed = has_receive_plan_capability(hello);
  // Only sets the flag: a Hello without the word leaves an earlier true in place.
  if (listed) state.expects_receive_plan = true;
  return listed;
}

bool has_relay_capability(const Hello& hello) { return has_capability(hello, kCapabilityRelay); }

Result<void, ProtocolError> check_required_capabilities(const Hello& peer_hello,
                                                        std::span<const std::string_view> supported) {
  // Stops at the first unsupported word, which the error carries; an empty list passes.
  for (const auto& word : peer_hello.required_capabilities) {
    if (std::find(supported.begin(), supported.end(), word) == supported.end()) {
      return fail(ProtocolError{error::UnsupportedCapability{word}});
    }
  }
  return {};
}

}  // namespace pelvane::protocol

#pragma once
// Capability words exchanged in Hello. Each check is an exact, case-sensitive match of a
// whole word of Hello.capabilities.

#include <span>
#include <string_view>

#include "pelvane/base/result.hpp"
#include "pelvane/protocol/errors.hpp"
#include "pelvane/protocol/messages.hpp"
#include "pelvane/protocol/session_state.hpp"

namespace pelvane::protocol {

inline constexpr std::string_view kCapabilityTls = "tls";
inline constexpr std::string_view kCapabilityBlake3 = "blake3";
inline constexpr std::string_view kCapabilityFiles = "files-v1";
inline constexpr std::string_view kCapabilityResume = "resume-v1";
inline constexpr std::string_view kCapabilityReceivePlan = "receive-plan-v1";
inline constexpr std::string_view kCapabilityClipboard = "clipboard-v1";
inline constexpr std::string_view kCapabilityRelay = "relay-v1";
inline constexpr std::string_view kCapabilityPlatform = "platform-linux";

bool has_capability(const Hello& hello, std::string_view word);
bool has_clipboard_capability(const Hello& hello);
bool has_receive_plan_capability(const Hello& hello);
// Also sets state.expects_receive_plan when the word is listed (never clears it).
bool has_receive_plan_capability(const Hello& hello, SessionState& state);
bool has_relay_capability(const Hello& hello);

// Fails with unsupported_capability carrying the first of the peer's required words (in the
// peer's order) that is not in supported; an empty requirement list succeeds.
Result<void, ProtocolError> check_required_capabilities(const Hello& peer_hello,
                                                        std::span<const std::string_view> supported);

}  // namespace pelvane::protocol

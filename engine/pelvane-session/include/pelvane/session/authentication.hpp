#pragma once
// The six-message authentication exchange that starts every connection between two engines:
// Hello, AuthChallenge and AuthDecision both ways, the connecting side first each time.
// Both drivers use the caller's connection exclusively while they run; it stays the caller's
// in every outcome. They write no log lines (callers log the failure codes).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "pelvane/context/code_failure.hpp"
#include "pelvane/context/routes.hpp"
#include "pelvane/identity/proof.hpp"
#include "pelvane/session/envelopes.hpp"

namespace pelvane::ffi {

class Engine;

inline constexpr transport::Duration kAuthHelloTimeout = transport::Duration::from_secs(10);
inline constexpr transport::Duration kAuthChallengeTimeout = transport::Duration::from_secs(10);
inline constexpr transport::Duration kClientDecisionTimeout = transport::Duration::from_secs(305);
inline constexpr transport::Duration kServerDecisionTimeout = transport::Duration::from_secs(10);

struct AuthenticatedPeer {
  std::string display_name;
  identity::VerifiedPeer peer;
  std::vector<std::string> capabilities;
  std::string platform;
  protocol::SessionState state;       // stage ready after the exchange
  SessionMessageIds message_ids;      // continued by the caller
  std::optional<std::uint16_t> listen_port;
  bool receive_plan = false;
  bool clipboard = false;
  bool relay = false;
  bool first_contact = false;
};

// session_id: the caller's (a resume through a relay) or 16 fresh random bytes.
asio::awaitable<CodeResult<AuthenticatedPeer>> authenticate_as_client(
    Engine& engine, transport::SecureConnection& connection, ExpectedPeer expected,
    std::optional<identity::SessionId> session_id, bool record_trust);

asio::awaitable<CodeResult<AuthenticatedPeer>> authenticate_as_server(Engine& engine,
                                                                      transport::SecureConnection& connection);

// The peer's AuthChallenge, or "session.expected_auth_challenge".
asio::awaitable<CodeResult<protocol::AuthChallenge>> read_auth_challenge(
    transport::SecureConnection& connection, protocol::SessionState& state, transport::Duration limit);
// Success for status accepted; otherwise the rejection's message_key or
// "identity.confirmation_rejected"; another payload "session.expected_auth_decision".
asio::awaitable<CodeResult<void>> read_auth_decision(transport::SecureConnection& connection,
                                                     protocol::SessionState& state, transport::Duration limit);
asio::awaitable<CodeResult<void>> send_auth_decision(transport::SecureConnection& connection,
                                                     protocol::SessionState& state, SessionMessageIds& ids,
                                                     identity::PeerDecision decision);

// 16 or 32 bytes from the operating system's secure random source; "identity.random_failed".
CodeResult<identity::SessionId> generate_session_id();
CodeResult<identity::Nonce> generate_nonce();

}  // namespace pelvane::ffi

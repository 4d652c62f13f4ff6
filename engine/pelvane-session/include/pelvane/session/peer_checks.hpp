#pragma once
// The building blocks of the authentication exchange on both sides: the own Hello, the checks
// of the peer's Hello and AuthChallenge, the expected-peer check, the trust classification and
// the recording of an accepted or blocked peer. Each failure is a dotted code.
// The trust lock and the storage lock are taken one after the other, never together.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelvane/context/code_failure.hpp"
#include "pelvane/context/routes.hpp"
#include "pelvane/identity/proof.hpp"
#include "pelvane/session/envelopes.hpp"
#include "pelvane/storage/records.hpp"

namespace pelvane::ffi {

class Engine;

// Capabilities this side can satisfy when the peer requires them.
inline constexpr std::array<std::string_view, 6> kSatisfiableCapabilities = {
    "tls", "blake3", "files-v1", "resume-v1", "receive-plan-v1", "clipboard-v1"};
// Required capabilities named in this system's Hello.
inline constexpr std::array<std::string_view, 3> kRequiredCapabilities = {"tls", "blake3", "resume-v1"};

// The words this engine announces: tls, blake3, files-v1, resume-v1, receive-plan-v1,
// clipboard-v1, platform-linux, then relay-v1 while the relay server is enabled.
std::vector<std::string> local_capabilities(Engine& engine);

// The own Hello as the next envelope of the connection; the listen port only when asked for
// and the recorded listener port is non-zero.
protocol::Envelope build_hello(Engine& engine, SessionMessageIds& ids,
                               const identity::Nonce& own_nonce, bool include_listen_port);

// Its Hello, or "session.expected_hello".
CodeResult<protocol::Hello> expect_hello(protocol::Envelope envelope);
// The nonce as 32 bytes, or "identity.invalid_nonce".
CodeResult<identity::Nonce> peer_nonce(const protocol::Hello& hello);
// The peer's proof against the TLS session's peer certificate: "identity.missing_peer_certificate",
// "identity.invalid_proof" or "identity.key_changed".
CodeResult<identity::VerifiedPeer> verify_peer_challenge(const transport::SecureConnection& connection,
                                                         const protocol::Hello& peer_hello,
                                                         const identity::SessionId& session_id,
                                                         const identity::Nonce& own_nonce,
                                                         const protocol::AuthChallenge& challenge);
// "identity.self_connection" when the peer is this device.
CodeResult<void> check_self_connection(Engine& engine, const identity::VerifiedPeer& peer);
// "identity.peer_not_at_address" when the verified identity is not the expected one (whatever
// form the expectation has); changes nothing that is stored.
CodeResult<void> check_expected_peer(Engine& engine, const identity::VerifiedPeer& peer,
                                     const ExpectedPeer& expected);

struct TrustClassification {
  identity::PeerDecision decision = identity::PeerDecision::accept;
  bool first_contact = false;
};
TrustClassification classify_peer_trust(Engine& engine, const identity::VerifiedPeer& peer);

// Whether the trust store holds a block of this peer (asked under the trust lock).
bool peer_is_blocked(Engine& engine, const identity::VerifiedPeer& peer);

// Callers pass accept or block: a first contact or a block goes to the trust store, then the
// devices row is written, then (block) the dashboard's blocked list is refreshed. An accept of
// a peer the store holds blocked changes nothing and fails with "identity.device_blocked": a
// block is never undone by trust that was judged before it.
CodeResult<void> record_peer_trust(Engine& engine, const identity::VerifiedPeer& peer,
                                   const std::string& display_name, bool first_contact,
                                   identity::PeerDecision decision);
// Upserts the peer's devices row (last seen now, "[]" addresses and capabilities), then reloads
// the auto-receive rules. A verified row written while a block of the peer was being stored is
// written again as blocked.
CodeResult<void> remember_peer_device(Engine& engine, const identity::VerifiedPeer& peer,
                                      const std::string& display_name, storage::TrustState state);

struct PlatformAndPort {
  std::string platform;               // empty when the peer lists no platform word
  std::optional<std::uint16_t> port;  // 1..65535
};
PlatformAndPort peer_platform_and_port(const protocol::Hello& hello);

}  // namespace pelvane::ffi

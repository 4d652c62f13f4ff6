/*
 * Builds and checks what two devices tell each other when a session opens, and records how far the
 * peer is trusted. The greeting carries this device's identity, capabilities and nonce; the peer's
 * own greeting supplies the nonce and device id against which its proof is verified. The verified
 * identity is then compared with this device and with the expected peer, and looked up by key in
 * the trust store. Recording updates the trust store first and the device database second, each
 * under its own lock, and looks for a block again after the database write so that a concurrent
 * one is not lost.
 */
#include "pelvane/session/peer_checks.hpp"

#include <algorithm>

#include "pelvane/base/clock.hpp"
#include "pelvane/context/codes.hpp"
#include "pelvane/context/engine.hpp"
#include "pelvane/protocol/capabilities.hpp"
#include "pelvane/session/relay_hooks.hpp"

namespace pelvane::ffi {

std::vector<std::string> local_capabilities(Engine& engine) {
  std::vector<std::string> words = {
      std::string(protocol::kCapabilityTls),         std::string(protocol::kCapabilityBlake3),
      std::string(protocol::kCapabilityFiles),       std::string(protocol::kCapabilityResume),
      std::string(protocol::kCapabilityReceivePlan), std::string(protocol::kCapabilityClipboard),
      std::string(protocol::kCapabilityPlatform)};
  // Offered only while the local relay server is enabled, so the list can differ from one session
  // to the next.
  if (local_relay_server_enabled(engine)) words.emplace_back(protocol::kCapabilityRelay);
  return words;
}

protocol::Envelope build_hello(Engine& engine, SessionMessageIds& ids,
                               const identity::Nonce& own_nonce, bool include_listen_port) {
  protocol::Hello hello;
  const auto& device_id = engine.identity().device.device_id();
  hello.device_id.assign(device_id.begin(), device_id.end());
  hello.display_name = current_display_name(engine);
  hello.capabilities = local_capabilities(engine);
  hello.nonce.assign(own_nonce.begin(), own_nonce.end());
  // Both ends of the range are the same constant: this side offers exactly one protocol version.
  hello.minimum_protocol_version = protocol::kProtocolVersion;
  hello.maximum_protocol_version = protocol::kProtocolVersion;
  for (auto word : kRequiredCapabilities) hello.required_capabilities.emplace_back(word);
  const std::uint16_t port = engine.listener.port.load();
  // Port 0 counts as having no listener port, and the field is then left unset.
  if (include_listen_port && port != 0) hello.listen_port = port;
  return next_envelope(ids, std::move(hello), protocol::MessageType::hello);
}

// Takes the envelope by value so that the greeting can be moved out of it instead of copied.
CodeResult<protocol::Hello> expect_hello(protocol::Envelope envelope) {
  if (auto* hello = std::get_if<protocol::Hello>(&envelope.payload)) return std::move(*hello);
  return fail(code_failure(codes::expected_hello));
}

CodeResult<identity::Nonce> peer_nonce(const protocol::Hello& hello) {
  // Must come before the copy, which writes as many bytes as the peer sent into a fixed array.
  if (hello.nonce.size() != 32) return fail(code_failure(codes::invalid_nonce));
  identity::Nonce nonce{};
  std::copy(hello.nonce.begin(), hello.nonce.end(), nonce.begin());
  return nonce;
}

// The proof is checked against the id and nonce from the peer's greeting, this side's nonce, the
// session id and the certificate of the connection. A missing certificate or a malformed nonce
// fails before any proof is looked at.
CodeResult<identity::VerifiedPeer> verify_peer_challenge(const transport::SecureConnection& connection,
                                                         const protocol::Hello& peer_hello,
                                                         const identity::SessionId& session_id,
                                                         const identity::Nonce& own_nonce,
                                                         const protocol::AuthChallenge& challenge) {
  auto certificate = connection.peer_certificate_der();
  if (!certificate) return fail(code_failure(codes::missing_peer_certificate));
  auto hello_nonce = peer_nonce(peer_hello);
  if (!hello_nonce) return fail(std::move(hello_nonce).error());
  auto verified = identity::verify_auth_proof(challenge, peer_hello.device_id, session_id, *hello_nonce,
                                              own_nonce, *certificate);
  if (!verified) return fail(code_failure(verified.error().code(), verified.error().detail()));
  return std::move(verified).value();
}

CodeResult<void> check_self_connection(Engine& engine, const identity::VerifiedPeer& peer) {
  if (peer.device_id == engine.identity().device.device_id()) {
    return fail(code_failure(codes::self_connection));
  }
  return {};
}

CodeResult<void> check_expected_peer(Engine&, const identity::VerifiedPeer& peer,
                                     const ExpectedPeer& expected) {
  switch (expected.tag) {
    case ExpectedPeer::Tag::AnyPeer:
      return {};
    case ExpectedPeer::Tag::DeviceId:
      if (expected.device_id == peer.device_id) return {};
      return fail(code_failure(codes::peer_not_at_address));
    case ExpectedPeer::Tag::PeerIdText:
      break;
  }
  // An exact match of the full 32 characters is required, so an empty or shortened text matches no
  // peer.
  if (expected.peer_id_text.size() == 32 && expected.peer_id_text == peer_id_text(peer.device_id)) {
    return {};
  }
  // A PeerId is derived from the key: another identity here is another device (one that may
  // announce a copied id), never the expected device with a new key. Nothing known about the
  // expected device changes because of it.
  return fail(code_failure(codes::peer_not_at_address));
}

// The lock covers the lookup alone, so the answer may be outdated by the time it is used;
// record_peer_trust() looks the key up again before storing. The second value is true only for a
// key the store does not know.
TrustClassification classify_peer_trust(Engine& engine, const identity::VerifiedPeer& peer) {
  identity::TrustCheck check;
  {
    std::lock_guard guard(engine.trust.lock);
    check = identity::trust_check_key(engine.trust.store, peer.device_id, peer.public_key);
  }
  switch (check) {
    case identity::TrustCheck::unknown: return {identity::PeerDecision::accept, true};
    case identity::TrustCheck::verified: return {identity::PeerDecision::accept, false};
    case identity::TrustCheck::key_changed: return {identity::PeerDecision::reject, false};
    case identity::TrustCheck::blocked: return {identity::PeerDecision::block, false};
  }
  // Reached only if the check holds a value outside the listed cases; it then rejects.
  return {identity::PeerDecision::reject, false};
}

bool peer_is_blocked(Engine& engine, const identity::VerifiedPeer& peer) {
  std::lock_guard guard(engine.trust.lock);
  return identity::trust_check_key(engine.trust.store, peer.device_id, peer.public_key) ==
         identity::TrustCheck::blocked;
}

// Any decision other than block ends in a row marked verified, so a rejected peer must not be
// passed in.
CodeResult<void> record_peer_trust(Engine& engine, const identity::VerifiedPeer& peer,
                                   const std::string& display_name, bool first_contact,
                                   identity::PeerDecision decision) {
  const bool block = decision == identity::PeerDecision::block;
  {
    std::lock_guard guard(engine.trust.lock);
    // Checked and set under one hold of the lock: a block stored meanwhile is never overwritten.
    if (!block && identity::trust_check_key(engine.trust.store, peer.device_id, peer.public_key) ==
                      identity::TrustCheck::blocked) {
      return fail(code_failure(codes::device_blocked));
    }
    // A known peer that is accepted again leaves the trust store as it is; only its device row is
    // refreshed below.
    if (first_contact || block) {
      auto stored = identity::trust_store_set(engine.trust.store, peer.device_id, peer.public_key, decision);
      // When a block is being stored, an error of kind blocked is the expected answer and counts
      // as success.
      const bool expected_block = block && !stored && stored.error().kind == identity::IdentityErrorKind::blocked;
      if (!stored && !expected_block) {
        return fail(code_failure(stored.error().code(), stored.error().detail()));
      }
    }
  }
  // Runs after the trust lock has been released, because remember_peer_device() takes that lock
  // itself when it looks for a block.
  auto remembered = remember_peer_device(engine, peer, display_name,
                                         block ? storage::TrustState::blocked : storage::TrustState::verified);
  if (!remembered) return remembered;
  // A block is announced twice: with false by remember_peer_device(), and then with true here.
  if (block) return engine.events().trust_changed(engine, true);
  return {};
}

CodeResult<void> remember_peer_device(Engine& engine, const identity::VerifiedPeer& peer,
                                      const std::string& display_name, storage::TrustState state) {
  storage::DeviceRow row;
  row.device_id = peer.device_id;
  row.public_key = peer.public_key;
  row.display_name = display_name;
  row.trust_state = state;
  row.last_seen_at = now_unix_ms();
  row.last_addresses = "[]";
  row.capabilities = "[]";
  // Takes the storage lock for one write only, so it is not held while the trust lock is taken
  // further down. The row is captured by reference, and a second call therefore writes the changed
  // state.
  auto write = [&]() -> CodeResult<void> {
    std::lock_guard guard(engine.storage.lock);
    if (!engine.storage.repository) return fail(code_failure("storage.open_failed", "no database"));
    auto written = engine.storage.repository->upsert_device(row);
    if (!written) return fail(code_failure(written.error().code(), written.error().message));
    return {};
  };
  if (auto written = write(); !written) return written;
  // A block stored between the caller's trust check and this write wrote its row first: the
  // row goes back to blocked. A block stored after this check writes its own row last.
  if (state == storage::TrustState::verified && peer_is_blocked(engine, peer)) {
    row.trust_state = storage::TrustState::blocked;
    if (auto written = write(); !written) return written;
  }
  return engine.events().trust_changed(engine, false);
}

PlatformAndPort peer_platform_and_port(const protocol::Hello& hello) {
  PlatformAndPort out;
  // "platform-" has 9 characters, so the bare prefix counts as well. Without such a word the
  // platform is left at its default and platform_label() is not asked.
  const bool has_platform = std::any_of(hello.capabilities.begin(), hello.capabilities.end(),
                                        [](const std::string& word) {
                                          return word.size() >= 9 && word.starts_with("platform-");
                                        });
  if (has_platform) out.platform = platform_label(hello.capabilities);
  // The range is checked before the narrowing cast: 70000 would otherwise turn into 4464. A port
  // of 0 or one above 65535 leaves the field unset and is not an error.
  if (hello.listen_port && *hello.listen_port >= 1 && *hello.listen_port <= 65535) {
    out.port = static_cast<std::uint16_t>(*hello.listen_port);
  }
  return out;
}

}  // namespace pelvane::ffi

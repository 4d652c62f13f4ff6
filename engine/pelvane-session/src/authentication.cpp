/*
 * Runs the mutual authentication of two peers over an established TLS connection, once from the
 * connecting side and once from the accepting side. Both sides exchange Hellos with fresh nonces,
 * then proofs bound to the session id, both nonces and the sender's certificate digest, then trust
 * decisions. The client sends first in each of the three rounds and the server reads first, so the
 * two functions must change together. One session state and one set of message ids run through
 * every step and leave in the AuthenticatedPeer, so that the caller can continue the same session.
 * The first failing step ends the handshake with its code.
 */
#include "pelvane/session/authentication.hpp"

#include <openssl/rand.h>

#include "pelvane/context/blocking.hpp"
#include "pelvane/context/codes.hpp"
#include "pelvane/context/engine.hpp"
#include "pelvane/protocol/capabilities.hpp"
#include "pelvane/session/peer_checks.hpp"

namespace pelvane::ffi {
namespace {

// RAND_bytes reports success with exactly 1, so any other result becomes a failure and the
// zero-filled array never gets out as if it were random.
template <std::size_t N>
CodeResult<std::array<std::uint8_t, N>> random_bytes() {
  std::array<std::uint8_t, N> out{};
  if (RAND_bytes(out.data(), static_cast<int>(N)) != 1) return fail(code_failure(codes::random_failed));
  return out;
}

// Trust-file and database writes go to the runtime's blocking pool; an engine without a runtime
// (a test peer on its own I/O context) writes in place.
template <class Body>
asio::awaitable<CodeResult<void>> run_store_step(Engine& engine, Body body) {
  // In place means on the caller's strand, which the body then blocks until it returns.
  if (detail::blocking_pool(engine) == nullptr) co_return body();
  co_return co_await run_blocking<void>(engine, std::move(body));
}

// The peer's Hello checks shared by both sides: required capabilities, the three capability
// flags (the receive-plan flag also updates the state) and the nonce.
struct PeerHelloFacts {
  bool receive_plan = false;
  bool clipboard = false;
  bool relay = false;
  identity::Nonce nonce{};
};

// The required capabilities are checked first, so a peer that lacks one is turned away before the
// state is updated or its nonce is read.
CodeResult<PeerHelloFacts> check_peer_hello(const protocol::Hello& hello, protocol::SessionState& state) {
  if (auto checked = protocol::check_required_capabilities(hello, kSatisfiableCapabilities); !checked) {
    return fail(protocol_failure(checked.error()));
  }
  PeerHelloFacts facts;
  facts.receive_plan = protocol::has_receive_plan_capability(hello, state);
  facts.clipboard = protocol::has_clipboard_capability(hello);
  facts.relay = protocol::has_relay_capability(hello);
  auto nonce = peer_nonce(hello);
  if (!nonce) return fail(std::move(nonce).error());
  facts.nonce = *nonce;
  return facts;
}

// Each side passes its own nonce first and the peer's second, so the order is relative to the
// sender. Swapping the two here would change what is signed and must match what
// verify_peer_challenge expects. The proof travels as an auth_challenge message.
protocol::Envelope own_proof(Engine& engine, SessionMessageIds& ids, const identity::Nonce& own_nonce,
                             const identity::Nonce& peer_nonce) {
  auto proof = identity::build_auth_proof(engine.identity().device, ids.session_id, own_nonce, peer_nonce,
                                          engine.identity().tls.certificate_digest());
  return next_envelope(ids, std::move(proof), protocol::MessageType::auth_challenge);
}

// Call it after the last message of the handshake: state is moved in and ids is copied, so a
// message sent later with the caller's ids would not be reflected in the result.
AuthenticatedPeer make_result(const protocol::Hello& hello, const identity::VerifiedPeer& peer,
                              const PeerHelloFacts& facts, protocol::SessionState state,
                              SessionMessageIds ids, bool first_contact) {
  auto platform_port = peer_platform_and_port(hello);
  AuthenticatedPeer out;
  out.display_name = hello.display_name;
  out.peer = peer;
  out.capabilities = hello.capabilities;
  out.platform = std::move(platform_port.platform);
  out.state = std::move(state);
  out.message_ids = ids;
  out.listen_port = platform_port.port;
  out.receive_plan = facts.receive_plan;
  out.clipboard = facts.clipboard;
  out.relay = facts.relay;
  out.first_contact = first_contact;
  return out;
}

}  // namespace

CodeResult<identity::SessionId> generate_session_id() { return random_bytes<16>(); }
CodeResult<identity::Nonce> generate_nonce() { return random_bytes<32>(); }

asio::awaitable<CodeResult<protocol::AuthChallenge>> read_auth_challenge(
    transport::SecureConnection& connection, protocol::SessionState& state, transport::Duration limit) {
  auto envelope = co_await read_envelope_within(connection, state, limit);
  if (!envelope) co_return fail(std::move(envelope).error());
  // Any other payload is a failure rather than something to skip, so messages out of order end the
  // handshake.
  if (auto* challenge = std::get_if<protocol::AuthChallenge>(&envelope->payload)) {
    co_return std::move(*challenge);
  }
  co_return fail(code_failure(codes::expected_auth_challenge));
}

asio::awaitable<CodeResult<void>> read_auth_decision(transport::SecureConnection& connection,
                                                     protocol::SessionState& state, transport::Duration limit) {
  auto envelope = co_await read_envelope_within(connection, state, limit);
  if (!envelope) co_return fail(std::move(envelope).error());
  const auto* decision = std::get_if<protocol::AuthDecision>(&envelope->payload);
  if (decision == nullptr) co_return fail(code_failure(codes::expected_auth_decision));
  // The status alone decides: a rejection detail beside an accepted status is ignored. Otherwise
  // the peer's message key becomes our failure code, and without a detail the code is
  // confirmation_rejected.
  if (decision->status == protocol::AuthStatus::accepted) co_return CodeResult<void>{};
  if (decision->rejection) co_return fail(code_failure(decision->rejection->message_key));
  co_return fail(code_failure(codes::confirmation_rejected));
}

asio::awaitable<CodeResult<void>> send_auth_decision(transport::SecureConnection& connection,
                                                     protocol::SessionState& state, SessionMessageIds& ids,
                                                     identity::PeerDecision decision) {
  protocol::AuthDecision payload;
  // Status and detail come from the same decision, so they cannot contradict each other on the
  // wire.
  payload.status = identity::auth_decision_status(decision);
  payload.rejection = identity::auth_rejection_detail(decision);
  auto envelope = next_envelope(ids, std::move(payload), protocol::MessageType::auth_decision);
  co_return co_await send_envelope(connection, state, envelope);
}

// The caller may pass a session id to authenticate under an existing one; without it a random one
// is drawn. With record_trust false an accepted peer is returned but nothing is stored for it.
asio::awaitable<CodeResult<AuthenticatedPeer>> authenticate_as_client(
    Engine& engine, transport::SecureConnection& connection, ExpectedPeer expected,
    std::optional<identity::SessionId> session_id, bool record_trust) {
  if (!session_id) {
    auto drawn = generate_session_id();
    if (!drawn) co_return fail(std::move(drawn).error());
    session_id = *drawn;
  }
  auto own_nonce = generate_nonce();
  if (!own_nonce) co_return fail(std::move(own_nonce).error());
  SessionMessageIds ids{*session_id, 1};
  protocol::SessionState state;

  if (auto sent = co_await send_envelope(connection, state, build_hello(engine, ids, *own_nonce, true)); !sent) {
    co_return fail(std::move(sent).error());
  }
  auto hello_envelope = co_await read_envelope_within(connection, state, kAuthHelloTimeout);
  if (!hello_envelope) co_return fail(std::move(hello_envelope).error());
  auto hello = expect_hello(std::move(hello_envelope).value());
  if (!hello) co_return fail(std::move(hello).error());
  auto facts = check_peer_hello(*hello, state);
  if (!facts) co_return fail(std::move(facts).error());

  if (auto sent = co_await send_envelope(connection, state, own_proof(engine, ids, *own_nonce, facts->nonce));
      !sent) {
    co_return fail(std::move(sent).error());
  }
  auto challenge = co_await read_auth_challenge(connection, state, kAuthChallengeTimeout);
  if (!challenge) co_return fail(std::move(challenge).error());
  auto verified = verify_peer_challenge(connection, *hello, *session_id, *own_nonce, *challenge);
  if (!verified) co_return fail(std::move(verified).error());
  if (auto self = check_self_connection(engine, *verified); !self) co_return fail(std::move(self).error());
  // Runs after the proof is verified, because until then the identity is just a claim. A mismatch
  // returns before any decision is sent or trust recorded, so the server gets no verdict from this
  // side.
  if (auto matched = check_expected_peer(engine, *verified, expected); !matched) {
    co_return fail(std::move(matched).error());
  }
  const auto trust = classify_peer_trust(engine, *verified);
  if (auto sent = co_await send_auth_decision(connection, state, ids, trust.decision); !sent) {
    co_return fail(std::move(sent).error());
  }
  if (auto accepted = co_await read_auth_decision(connection, state, kClientDecisionTimeout); !accepted) {
    co_return fail(std::move(accepted).error());
  }
  // Our own refusal is acted on after the exchange, so that the server has been told. If the
  // server refuses as well, its code was already returned above; if it accepts while we refuse,
  // the result is confirmation_rejected.
  if (trust.decision != identity::PeerDecision::accept) co_return fail(code_failure(codes::confirmation_rejected));
  if (record_trust) {
    // The peer and name are captured by value because the body may run on a pool thread; the
    // engine is captured by reference and must outlive the write.
    auto record = [&engine, peer = *verified, name = hello->display_name, first = trust.first_contact]() {
      return record_peer_trust(engine, peer, name, first, identity::PeerDecision::accept);
    };
    auto recorded = co_await run_store_step(engine, std::move(record));
    if (!recorded) co_return fail(std::move(recorded).error());
  }
  co_return make_result(*hello, *verified, *facts, std::move(state), ids, trust.first_contact);
}

asio::awaitable<CodeResult<AuthenticatedPeer>> authenticate_as_server(Engine& engine,
                                                                      transport::SecureConnection& connection) {
  // The session id is the client's choice and is unknown until this frame arrives, so the frame is
  // read raw and the state is advanced by hand below.
  auto first = co_await transport::read_control_frame_timeout(connection, kAuthHelloTimeout);
  if (!first) co_return fail(transport_failure(first.error()));
  // Must come before the copy, which writes into a 16-byte array: a 17-byte id would run past its
  // end, and a 15-byte one would leave a byte not taken from the client.
  if (first->session_id.size() != 16) co_return fail(code_failure(codes::invalid_session_id));
  SessionMessageIds ids;
  std::copy(first->session_id.begin(), first->session_id.end(), ids.session_id.begin());
  protocol::SessionState state;
  if (auto advanced = protocol::advance_session_state(state, *first); !advanced) {
    co_return fail(protocol_failure(advanced.error()));
  }
  auto hello = expect_hello(std::move(first).value());
  if (!hello) co_return fail(std::move(hello).error());
  auto facts = check_peer_hello(*hello, state);
  if (!facts) co_return fail(std::move(facts).error());
  auto own_nonce = generate_nonce();
  if (!own_nonce) co_return fail(std::move(own_nonce).error());

  if (auto sent = co_await send_envelope(connection, state, build_hello(engine, ids, *own_nonce, false)); !sent) {
    co_return fail(std::move(sent).error());
  }
  auto challenge = co_await read_auth_challenge(connection, state, kAuthChallengeTimeout);
  if (!challenge) co_return fail(std::move(challenge).error());
  // The own proof goes out before the client's is looked at.
  if (auto sent = co_await send_envelope(connection, state, own_proof(engine, ids, *own_nonce, facts->nonce));
      !sent) {
    co_return fail(std::move(sent).error());
  }
  auto verified = verify_peer_challenge(connection, *hello, ids.session_id, *own_nonce, *challenge);
  if (!verified) co_return fail(std::move(verified).error());
  if (auto self = check_self_connection(engine, *verified); !self) co_return fail(std::move(self).error());
  const auto trust = classify_peer_trust(engine, *verified);

  // The result is kept, not checked yet: our decision goes out even when the client refused or its
  // answer timed out. If that send fails, its error is returned instead of the client's verdict.
  auto client_verdict = co_await read_auth_decision(connection, state, kServerDecisionTimeout);
  if (auto sent = co_await send_auth_decision(connection, state, ids, trust.decision); !sent) {
    co_return fail(std::move(sent).error());
  }
  if (!client_verdict) co_return fail(std::move(client_verdict).error());
  if (trust.decision != identity::PeerDecision::accept) co_return fail(code_failure(codes::confirmation_rejected));
  // A known peer's device entry is refreshed as verified. For a first contact nothing is stored
  // here; the caller learns of it from first_contact in the result.
  if (!trust.first_contact) {
    auto remember = [&engine, peer = *verified, name = hello->display_name]() {
      return remember_peer_device(engine, peer, name, storage::TrustState::verified);
    };
    auto remembered = co_await run_store_step(engine, std::move(remember));
    if (!remembered) co_return fail(std::move(remembered).error());
  }
  co_return make_result(*hello, *verified, *facts, std::move(state), ids, trust.first_contact);
}

}  // namespace pelvane::ffi

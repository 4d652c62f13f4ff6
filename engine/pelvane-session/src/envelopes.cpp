/*
 * Builds numbered protocol envelopes and moves them over a TLS connection while keeping the
 * session state in step. Outgoing envelopes advance the state before they are written, incoming
 * ones after they are read, so a message out of order fails in either direction. Transport and
 * protocol errors are turned into one failure type with a stable code and a detail text. The same
 * code also words engine failures and builds the connector used to reach peers.
 */
#include <limits>

#include "pelvane/context/engine.hpp"
#include "pelvane/session/envelopes.hpp"

namespace pelvane::ffi {

// The message id is 16 bytes: the first 8 bytes of the session id, then the counter with its
// highest byte first. The session id must therefore have at least 8 bytes.
protocol::Envelope next_envelope(SessionMessageIds& ids, protocol::Payload payload,
                                 protocol::MessageType message_type) {
  const std::uint64_t counter = ids.next_counter;
  // The counter stays at its largest value instead of wrapping to 0, where it would start the
  // numbering over.
  if (ids.next_counter != std::numeric_limits<std::uint64_t>::max()) ++ids.next_counter;
  protocol::Envelope envelope;
  envelope.protocol_version = protocol::kProtocolVersion;
  envelope.message_id.assign(ids.session_id.begin(), ids.session_id.begin() + 8);
  // Counter 258 appends six zero bytes, then 1 and 2: shift 8 gives 1, and shift 0 keeps the low
  // byte, 2.
  for (int shift = 56; shift >= 0; shift -= 8) {
    envelope.message_id.push_back(static_cast<std::uint8_t>(counter >> shift));
  }
  envelope.session_id.assign(ids.session_id.begin(), ids.session_id.end());
  envelope.message_type = message_type;
  envelope.payload = std::move(payload);
  return envelope;
}

CodeFailure transport_failure(const transport::TransportError& error) {
  return code_failure(error.code(), transport::format_transport_error(error));
}

CodeFailure protocol_failure(const protocol::ProtocolError& error) {
  return code_failure(error.code(), error.to_string());
}

namespace {

// Stops at the first refused envelope. Those before it have already advanced the state and are not
// rolled back; an empty span succeeds.
CodeResult<void> advance_with(protocol::SessionState& state, std::span<const protocol::Envelope> envelopes) {
  for (const auto& envelope : envelopes) {
    if (auto advanced = protocol::advance_session_state(state, envelope); !advanced) {
      return fail(protocol_failure(advanced.error()));
    }
  }
  return {};
}

}  // namespace

// The envelope is held by reference and must live until the awaited call ends, which a temporary
// in the awaiting expression does.
asio::awaitable<CodeResult<void>> send_envelope(transport::SecureConnection& connection,
                                                protocol::SessionState& state,
                                                const protocol::Envelope& envelope) {
  co_return co_await send_envelopes(connection, state, std::span(&envelope, 1));
}

asio::awaitable<CodeResult<void>> send_envelopes(transport::SecureConnection& connection,
                                                 protocol::SessionState& state,
                                                 std::span<const protocol::Envelope> envelopes) {
  // Advancing first means that a refused batch puts no bytes on the wire. After a failed write the
  // state stays advanced, although the peer may have received nothing.
  if (auto advanced = advance_with(state, envelopes); !advanced) co_return advanced;
  auto written = co_await transport::write_control_frames(connection, envelopes);
  if (!written) co_return fail(transport_failure(written.error()));
  co_return CodeResult<void>{};
}

// The state takes the leading envelope and then the trailing ones, in the order they are written.
// The chunk between them has no state step of its own, and all envelopes must be accepted before
// the first byte goes out.
asio::awaitable<CodeResult<void>> send_framed_chunk(transport::SecureConnection& connection,
                                                    protocol::SessionState& state, const protocol::Envelope& before,
                                                    ByteView chunk, std::span<const protocol::Envelope> after,
                                                    const transport::ProgressHook& hook) {
  if (auto advanced = advance_with(state, std::span(&before, 1)); !advanced) co_return advanced;
  if (auto advanced = advance_with(state, after); !advanced) co_return advanced;
  auto written = co_await transport::write_framed_chunk(connection, before, chunk, after, hook);
  if (!written) co_return fail(transport_failure(written.error()));
  co_return CodeResult<void>{};
}

// A frame that arrives but does not fit the session state is returned as a failure, and the caller
// never sees its content.
asio::awaitable<CodeResult<protocol::Envelope>> read_envelope_within(
    transport::SecureConnection& connection, protocol::SessionState& state, transport::Duration limit) {
  auto envelope = co_await transport::read_control_frame_timeout(connection, limit);
  if (!envelope) co_return fail(transport_failure(envelope.error()));
  if (auto advanced = protocol::advance_session_state(state, *envelope); !advanced) {
    co_return fail(protocol_failure(advanced.error()));
  }
  co_return std::move(envelope).value();
}

asio::awaitable<CodeResult<protocol::Envelope>> read_envelope(transport::SecureConnection& connection,
                                                              protocol::SessionState& state) {
  co_return co_await read_envelope_within(connection, state, connection.io_timeout());
}

// Stage "offer" with code "transport.io" gives "Operation failed during offer. Stable engine code:
// transport.io."
EngineFailure engine_failure(std::string_view stage, std::string_view code) {
  EngineFailure failure;
  failure.code = std::string(code);
  failure.stage = stage;
  failure.message = "Operation failed during " + std::string(stage) + ". Stable engine code: " +
                    std::string(code) + ".";
  return failure;
}

// The TLS settings come from the engine's own identity, and the server name and limits are
// constants. Nothing here depends on a particular peer; the route is chosen when connecting.
CodeResult<transport::ClientConnector> build_peer_connector(const Engine& engine) {
  auto config = identity::build_client_tls_config(engine.identity().tls);
  if (!config) return fail(code_failure(config.error().code(), config.error().detail()));
  auto connector = transport::new_client_connector(
      transport::TlsConfig::from_ssl_ctx(config->native_handle()), std::string(transport::kPeerServerName),
      transport::kPeerConnectTimeout, transport::kPeerIoTimeout);
  if (!connector) return fail(transport_failure(connector.error()));
  return std::move(connector).value();
}

}  // namespace pelvane::ffi

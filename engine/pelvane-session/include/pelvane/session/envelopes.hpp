#pragma once
// The envelope exchange on one connection, the engine failure record and the peer connector.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "pelvane/context/code_failure.hpp"
#include "pelvane/protocol/messages.hpp"
#include "pelvane/protocol/session_state.hpp"
#include "pelvane/transport/connection.hpp"

namespace pelvane::ffi {

class Engine;

// Message numbering of one connection: both ends use the connecting side's session id and
// count their own messages from 1. Owned by the session; no lock.
struct SessionMessageIds {
  std::array<std::uint8_t, 16> session_id{};
  std::uint64_t next_counter = 1;
};

// Version 1, message id = first 8 bytes of the session id + the counter (big-endian), then
// raises the counter (it stays at the largest value once there).
protocol::Envelope next_envelope(SessionMessageIds& ids, protocol::Payload payload,
                                 protocol::MessageType message_type);

// Advances the state with the outgoing envelope (its protocol code on refusal; nothing is
// written), then writes it as one frame: "transport.*" codes on failure.
asio::awaitable<CodeResult<void>> send_envelope(transport::SecureConnection& connection,
                                                protocol::SessionState& state,
                                                const protocol::Envelope& envelope);
// The same for several envelopes, in order, written together (state advanced for all first).
asio::awaitable<CodeResult<void>> send_envelopes(transport::SecureConnection& connection,
                                                 protocol::SessionState& state,
                                                 std::span<const protocol::Envelope> envelopes);
// A small chunk with its header envelope and the envelopes that follow it, in one write
// (write_framed_chunk); the state is advanced for every envelope first.
asio::awaitable<CodeResult<void>> send_framed_chunk(transport::SecureConnection& connection,
                                                    protocol::SessionState& state, const protocol::Envelope& before,
                                                    ByteView chunk, std::span<const protocol::Envelope> after,
                                                    const transport::ProgressHook& hook);
// Reads one frame within the connection's io_timeout, then advances the state.
asio::awaitable<CodeResult<protocol::Envelope>> read_envelope(transport::SecureConnection& connection,
                                                              protocol::SessionState& state);
// The same within a limit of the caller's choosing.
asio::awaitable<CodeResult<protocol::Envelope>> read_envelope_within(
    transport::SecureConnection& connection, protocol::SessionState& state, transport::Duration limit);

// A transport failure as a code failure whose detail is the display text.
CodeFailure transport_failure(const transport::TransportError& error);
CodeFailure protocol_failure(const protocol::ProtocolError& error);

// The engine's failure record.
struct EngineFailure {
  std::string code;
  std::string_view stage;  // one of the fixed stage words
  std::string message;     // "Operation failed during {stage}. Stable engine code: {code}."
};

EngineFailure engine_failure(std::string_view stage, std::string_view code);

// The client connector of peer connections: this run's TLS client configuration, server name
// "pelvane.local", 10 s connect and 120 s I/O limits. Failures: "identity.tls",
// "connection.invalid_server_name", "transport.invalid_timeout".
CodeResult<transport::ClientConnector> build_peer_connector(const Engine& engine);

}  // namespace pelvane::ffi

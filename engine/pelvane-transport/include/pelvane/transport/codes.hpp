#pragma once
// Codes, operation labels and setting names of the connection layer.

#include <cstdint>
#include <string_view>

namespace pelvane::transport {

namespace codes {
// A socket or stream operation failed (payload: operation label and I/O error).
inline constexpr std::string_view io = "transport.io";
// The TLS handshake failed or the peer closed during it.
inline constexpr std::string_view tls_handshake = "transport.tls_handshake";
// An operation did not finish before its deadline.
inline constexpr std::string_view timeout = "transport.timeout";
// A frame could not be encoded, was too large, or did not decode and validate.
inline constexpr std::string_view protocol = "transport.protocol";
// A payload chunk length of 0 or above 16 MiB.
inline constexpr std::string_view data_length = "transport.data_length";
// The connection (or writer) was closed by this side.
inline constexpr std::string_view closed = "transport.closed";
// A required time limit was zero.
inline constexpr std::string_view invalid_timeout = "transport.invalid_timeout";
// The first bytes of a connection are neither TLS nor the rendezvous magic.
inline constexpr std::string_view invalid_prefix = "transport.invalid_prefix";
// The relay answered a rendezvous with a refusal.
inline constexpr std::string_view relay_rendezvous_rejected = "transport.relay_rendezvous_rejected";
}  // namespace codes

// Fixed operation labels: every failure names the step in which it happened.
namespace ops {
inline constexpr std::string_view tcp_connect = "tcp_connect";
inline constexpr std::string_view tcp_set_nodelay = "tcp_set_nodelay";
inline constexpr std::string_view tls_client_handshake = "tls_client_handshake";
inline constexpr std::string_view tls_server_handshake = "tls_server_handshake";
inline constexpr std::string_view read_control_prefix = "read_control_prefix";
inline constexpr std::string_view read_control_body = "read_control_body";
inline constexpr std::string_view read_control = "read_control";
inline constexpr std::string_view write_control = "write_control";
inline constexpr std::string_view write_data = "write_data";
inline constexpr std::string_view read_data = "read_data";
inline constexpr std::string_view discard_inbound = "discard_inbound";
inline constexpr std::string_view wait_readable = "wait_readable";
inline constexpr std::string_view close = "close";
inline constexpr std::string_view tcp_peek_prefix = "tcp_peek_prefix";
inline constexpr std::string_view relay_read_rendezvous = "relay_read_rendezvous";
inline constexpr std::string_view relay_read_magic = "relay_read_magic";
inline constexpr std::string_view relay_read_token = "relay_read_token";
inline constexpr std::string_view relay_write_ack = "relay_write_ack";
inline constexpr std::string_view relay_tcp_connect = "relay_tcp_connect";
inline constexpr std::string_view relay_write_rendezvous = "relay_write_rendezvous";
inline constexpr std::string_view relay_read_ack = "relay_read_ack";
inline constexpr std::string_view relay_splice = "relay_splice";
inline constexpr std::string_view relay_splice_half_close = "relay_splice_half_close";
inline constexpr std::string_view tcp_bind = "tcp_bind";
inline constexpr std::string_view tcp_accept = "tcp_accept";
inline constexpr std::string_view local_addr = "local_addr";
inline constexpr std::string_view tcp_adopt_listener = "tcp_adopt_listener";
inline constexpr std::string_view tcp_set_nonblocking = "tcp_set_nonblocking";
}  // namespace ops

// Names of the settings and arguments that InvalidTimeout reports.
namespace fields {
inline constexpr std::string_view connect_timeout = "connect_timeout";
inline constexpr std::string_view handshake_timeout = "handshake_timeout";
inline constexpr std::string_view io_timeout = "io_timeout";
inline constexpr std::string_view control_read_timeout = "control_read_timeout";
inline constexpr std::string_view discard_timeout = "discard_timeout";
inline constexpr std::string_view ack_timeout = "ack_timeout";
inline constexpr std::string_view idle_timeout = "idle_timeout";
}  // namespace fields

// Limits of the wire.
inline constexpr std::uint64_t kMaxControlFrameBytes = 1'048'576;    // 1 MiB body
inline constexpr std::uint64_t kMaxPayloadChunkBytes = 16'777'216;   // 16 MiB
inline constexpr std::size_t kPayloadSliceBytes = 262'144;           // 256 KiB
inline constexpr std::uint64_t kReceiveDiscardLimitBytes = 41'943'040;  // 40 MiB
inline constexpr std::string_view kRendezvousMagic = "RDR1";
inline constexpr std::size_t kRendezvousTokenBytes = 32;

}  // namespace pelvane::transport

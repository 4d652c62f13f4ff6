#pragma once
// Codes produced by the engine's connection, session and link code.

#include <string_view>

namespace pelvane::ffi::codes {

// ---- session runtime and envelope exchange ----
// The operating system refused to start the session thread.
inline constexpr std::string_view session_thread_start = "session.thread_start";
// The session thread gave no answer within 5 seconds.
inline constexpr std::string_view session_runtime_timeout = "session.runtime_timeout";
// The asynchronous runtime could not be built.
inline constexpr std::string_view session_runtime_start = "session.runtime_start";
// No session runtime runs (yet).
inline constexpr std::string_view session_not_running = "session.not_running";
// The receive-session permits are closed.
inline constexpr std::string_view session_permit_closed = "session.permit_closed";
// Too many connections wait for a receive-session permit, or one waited 120 s.
inline constexpr std::string_view receive_busy = "session.receive_busy";
// The peer's first envelope is not a Hello.
inline constexpr std::string_view expected_hello = "session.expected_hello";
// An AuthChallenge was due.
inline constexpr std::string_view expected_auth_challenge = "session.expected_auth_challenge";
// An AuthDecision was due.
inline constexpr std::string_view expected_auth_decision = "session.expected_auth_decision";

// ---- the main listener ----
// No port could be bound for the main listener.
inline constexpr std::string_view listener_bind = "dashboard.listener_bind";
// The bound listener's address could not be read.
inline constexpr std::string_view listener_address = "dashboard.listener_address";

// ---- identity checks of the authentication exchange ----
inline constexpr std::string_view random_failed = "identity.random_failed";
inline constexpr std::string_view invalid_nonce = "identity.invalid_nonce";
inline constexpr std::string_view missing_peer_certificate = "identity.missing_peer_certificate";
inline constexpr std::string_view self_connection = "identity.self_connection";
inline constexpr std::string_view peer_not_at_address = "identity.peer_not_at_address";
inline constexpr std::string_view key_changed = "identity.key_changed";
inline constexpr std::string_view confirmation_rejected = "identity.confirmation_rejected";
inline constexpr std::string_view device_blocked = "identity.device_blocked";
inline constexpr std::string_view invalid_session_id = "protocol.invalid_session_id";

// ---- connector and addresses ----
inline constexpr std::string_view invalid_server_name = "connection.invalid_server_name";
inline constexpr std::string_view interfaces_unavailable = "connection.interfaces_unavailable";
inline constexpr std::string_view no_local_address = "connection.no_local_address";

// ---- reaching a peer ----
// No route to the peer appeared within the wait.
inline constexpr std::string_view peer_unavailable = "connection.peer_unavailable";
// Every direct candidate failed, or the route had none.
inline constexpr std::string_view peer_unreachable = "connection.peer_unreachable";
// No relay could carry the connection.
inline constexpr std::string_view relay_unavailable = "relay.unavailable";
// The transfer was cancelled (also the message key of a cancel notice).
inline constexpr std::string_view transfer_cancelled = "transfer.cancelled";
// The receiver ended the transfer because of the sender's cancel notice.
inline constexpr std::string_view transfer_peer_cancelled = "transfer.peer_cancelled";

// ---- signed links ----
inline constexpr std::string_view qr_scheme = "connection.qr_scheme";
inline constexpr std::string_view qr_version = "connection.qr_version";
inline constexpr std::string_view qr_too_large = "connection.qr_too_large";
inline constexpr std::string_view invalid_address = "connection.invalid_address";
inline constexpr std::string_view qr_invalid_field = "connection.qr_invalid_field";
inline constexpr std::string_view qr_expired = "connection.qr_expired";
inline constexpr std::string_view qr_lifetime = "connection.qr_lifetime";
inline constexpr std::string_view qr_tampered = "connection.qr_tampered";
inline constexpr std::string_view identity_mismatch = "connection.identity_mismatch";
inline constexpr std::string_view connection_random_failed = "connection.random_failed";
inline constexpr std::string_view clock_invalid = "connection.clock_invalid";

}  // namespace pelvane::ffi::codes

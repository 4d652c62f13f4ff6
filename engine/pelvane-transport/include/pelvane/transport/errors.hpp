#pragma once
// TransportError: the failure value of the connection layer, the listener and the inbound
// dispatch. Callers branch on code() only; format_transport_error() is for log lines.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "pelvane/base/io_error_kind.hpp"
#include "pelvane/base/result.hpp"
#include "pelvane/protocol/errors.hpp"
#include "pelvane/transport/duration.hpp"

namespace pelvane::transport {


// An I/O error: a kind, the system error number when the system produced it, and a text.
struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::optional<int> os_code;
  std::string text;

  // The kind that a system error number stands for (Uncategorized when it has none).
  static IoError from_errno(int error_number);
  // From an asio or system error code: system errors by number, end of stream as
  // UnexpectedEof, TLS failures as InvalidData.
  static IoError from_error_code(const std::error_code& error);
  // An error made by the engine itself.
  static IoError engine(IoErrorKind kind, std::string text);
};

enum class TransportErrorKind : std::uint8_t {
  Io = 0,
  TlsHandshake = 1,
  Timeout = 2,
  Protocol = 3,
  DataLength = 4,
  Closed = 5,
  InvalidTimeout = 6,
  InvalidPrefix = 7,
  RelayRendezvousRejected = 8,
};

struct TransportError {
  TransportErrorKind kind = TransportErrorKind::Closed;
  std::string_view operation;            // Io, TlsHandshake, Timeout: a fixed label
  IoError io;                            // Io, TlsHandshake
  Duration timeout;                      // Timeout
  std::optional<protocol::ProtocolError> protocol;  // Protocol
  std::uint64_t requested = 0;           // DataLength
  std::uint64_t maximum = 0;             // DataLength
  std::string_view field;                // InvalidTimeout: a fixed setting name

  static TransportError io_failure(std::string_view operation, IoError error);
  static TransportError tls_handshake(std::string_view operation, IoError error);
  static TransportError timed_out(std::string_view operation, Duration limit);
  static TransportError protocol_failure(protocol::ProtocolError error);
  static TransportError data_length(std::uint64_t requested, std::uint64_t maximum);
  static TransportError closed();
  static TransportError invalid_timeout(std::string_view field);
  static TransportError invalid_prefix();
  static TransportError relay_rendezvous_rejected();

  std::string_view code() const;
};

std::string_view transport_error_code(TransportErrorKind kind);

// One-line display text, for example
// "transport.io; operation=tcp_connect; io_kind=ConnectionRefused; os_code=Some(111)".
std::string format_transport_error(const TransportError& error);

// Short reason for summaries: the I/O kind name, "tls", "timeout", or the code.
std::string transport_failure_reason(const TransportError& error);

// True when the peer went away before the TLS handshake produced anything.
bool is_closed_before_handshake(const TransportError& error);

template <class T>
using TransportResult = Result<T, TransportError>;

// Engine-made I/O error texts.
inline constexpr std::string_view kUnresolvedAddressText = "could not resolve to any address";
inline constexpr std::string_view kPeerClosedBeforeHandshakeText = "peer closed before handshake";

}  // namespace pelvane::transport

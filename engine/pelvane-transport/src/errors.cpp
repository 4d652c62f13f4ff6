/*
 * Builds the transport's error values and turns them into stable codes, detail text and short
 * reasons. System, asio and TLS error codes are first reduced to an IoError, which a factory then
 * wraps together with the operation that failed. Each factory sets the kind and the fields
 * belonging to it, and the formatting functions switch on that same kind to decide which fields to
 * read.
 */
#include "pelvane/transport/errors.hpp"

#include <array>

#include <asio/error.hpp>
#include <asio/ssl/error.hpp>

#include "pelvane/transport/codes.hpp"

namespace pelvane::transport {
namespace {

// transport_error_code indexes this table with the numeric value of TransportErrorKind, so an
// entry's position must equal its enumerator's value. Reordering either side alone would attach
// wrong codes to errors.
constexpr std::array<std::string_view, 9> kCodes = {
    codes::io, codes::tls_handshake, codes::timeout, codes::protocol, codes::data_length,
    codes::closed, codes::invalid_timeout, codes::invalid_prefix,
    codes::relay_rendezvous_rejected,
};

}  // namespace

IoError IoError::from_errno(int error_number) {
  return IoError{io_error_kind(error_number), error_number,
                 std::system_category().message(error_number)};
}

// The order of the tests matters. Errno-valued categories go first because they alone keep a
// number for os_code; the remaining branches go through engine() and keep just the kind and the
// message.
IoError IoError::from_error_code(const std::error_code& error) {
  const auto& category = error.category();
  // Standalone asio reports socket errors in its own "asio.system" category, with errno values.
  if (category == std::system_category() || category == std::generic_category() ||
      category == asio::error::get_system_category()) {
    return from_errno(error.value());
  }
  // Must precede the category test below: stream_truncated belongs to the SSL stream category and
  // would otherwise become InvalidData. It means the peer ended the connection without a TLS
  // close_notify, so it is treated like a plain end of file.
  if (error == asio::error::eof || error == asio::ssl::error::stream_truncated) {
    return engine(IoErrorKind::UnexpectedEof, error.message());
  }
  if (category == asio::error::get_ssl_category() ||
      category == asio::ssl::error::get_stream_category()) {
    return engine(IoErrorKind::InvalidData, error.message());
  }
  if (error == asio::error::not_found) return engine(IoErrorKind::NotFound, error.message());
  return engine(IoErrorKind::Other, error.message());
}

// Leaves os_code empty, which format_transport_error prints as None.
IoError IoError::engine(IoErrorKind kind, std::string text) {
  return IoError{kind, std::nullopt, std::move(text)};
}

TransportError TransportError::io_failure(std::string_view operation, IoError error) {
  TransportError e;
  e.kind = TransportErrorKind::Io;
  e.operation = operation;
  e.io = std::move(error);
  return e;
}

TransportError TransportError::tls_handshake(std::string_view operation, IoError error) {
  TransportError e;
  e.kind = TransportErrorKind::TlsHandshake;
  e.operation = operation;
  e.io = std::move(error);
  return e;
}

TransportError TransportError::timed_out(std::string_view operation, Duration limit) {
  TransportError e;
  e.kind = TransportErrorKind::Timeout;
  e.operation = operation;
  e.timeout = limit;
  return e;
}

TransportError TransportError::protocol_failure(protocol::ProtocolError error) {
  TransportError e;
  e.kind = TransportErrorKind::Protocol;
  e.protocol = std::move(error);
  return e;
}

TransportError TransportError::data_length(std::uint64_t requested, std::uint64_t maximum) {
  TransportError e;
  e.kind = TransportErrorKind::DataLength;
  e.requested = requested;
  e.maximum = maximum;
  return e;
}

TransportError TransportError::closed() {
  TransportError e;
  e.kind = TransportErrorKind::Closed;
  return e;
}

TransportError TransportError::invalid_timeout(std::string_view field) {
  TransportError e;
  e.kind = TransportErrorKind::InvalidTimeout;
  e.field = field;
  return e;
}

TransportError TransportError::invalid_prefix() {
  TransportError e;
  e.kind = TransportErrorKind::InvalidPrefix;
  return e;
}

TransportError TransportError::relay_rendezvous_rejected() {
  TransportError e;
  e.kind = TransportErrorKind::RelayRendezvousRejected;
  return e;
}

std::string_view transport_error_code(TransportErrorKind kind) {
  return kCodes[static_cast<std::size_t>(kind)];
}

std::string_view TransportError::code() const { return transport_error_code(kind); }

// Produces the code followed by "; key=value" pairs for the active kind. A timeout of 1.5 s, for
// example, adds "; timeout_ms=1500" after its operation.
std::string format_transport_error(const TransportError& error) {
  std::string text(error.code());
  switch (error.kind) {
    case TransportErrorKind::Io:
      text += "; operation=";
      text += error.operation;
      text += "; io_kind=";
      text += io_error_kind_name(error.io.kind);
      text += "; os_code=";
      // An errno of 104 prints as Some(104).
      text += error.io.os_code ? "Some(" + std::to_string(*error.io.os_code) + ")" : "None";
      break;
    case TransportErrorKind::TlsHandshake:
      text += "; operation=";
      text += error.operation;
      text += "; io_kind=";
      text += io_error_kind_name(error.io.kind);
      break;
    case TransportErrorKind::Timeout:
      text += "; operation=";
      text += error.operation;
      text += "; timeout_ms=";
      text += duration_millis_text(error.timeout);
      break;
    case TransportErrorKind::Protocol:
      text += "; protocol_code=";
      // The protocol detail is optional, so a generic code stands in when it is empty.
      text += error.protocol ? error.protocol->code() : std::string_view("protocol.decode_failed");
      break;
    case TransportErrorKind::DataLength:
      text += "; requested=" + std::to_string(error.requested);
      text += "; maximum=" + std::to_string(error.maximum);
      break;
    // The remaining kinds print their code alone; the field name stored by invalid_timeout does
    // not appear in the text.
    default:
      break;
  }
  return text;
}

// Coarser than format_transport_error: I/O errors collapse to their kind name, and the operation,
// OS code and limits are dropped.
std::string transport_failure_reason(const TransportError& error) {
  switch (error.kind) {
    case TransportErrorKind::Io: return std::string(io_error_kind_name(error.io.kind));
    case TransportErrorKind::TlsHandshake: return "tls";
    case TransportErrorKind::Timeout: return "timeout";
    default: return std::string(error.code());
  }
}

// True when the peer ended the connection during the TLS handshake or while the first bytes were
// being peeked. Timeouts, other I/O kinds and an end of file in any other operation give false.
bool is_closed_before_handshake(const TransportError& error) {
  if (error.kind == TransportErrorKind::TlsHandshake) {
    return error.io.kind == IoErrorKind::UnexpectedEof;
  }
  return error.kind == TransportErrorKind::Io && error.operation == ops::tcp_peek_prefix &&
         error.io.kind == IoErrorKind::UnexpectedEof;
}

}  // namespace pelvane::transport

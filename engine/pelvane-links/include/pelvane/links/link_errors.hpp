#pragma once
// ConnectionLinkError: the failure of the signed link codec and of the operations that build
// or read links. Only its dotted "connection." code leaves the engine.

#include <cstdint>
#include <string>
#include <string_view>

namespace pelvane::ffi {

enum class ConnectionLinkErrorKind : std::uint16_t {
  Scheme = 0,
  Version = 1,
  TooLarge = 2,
  InvalidField = 3,
  Expired = 4,
  Lifetime = 5,
  Tampered = 6,
  IdentityMismatch = 7,
};

struct ConnectionLinkError {
  ConnectionLinkErrorKind kind = ConnectionLinkErrorKind::Scheme;
  std::uint16_t version = 0;      // Version: the number found (0 when not a number)
  std::string_view field;         // InvalidField: fixed field name
  std::string_view reason;        // InvalidField: fixed reason text

  static ConnectionLinkError of(ConnectionLinkErrorKind kind) { return {kind, 0, {}, {}}; }
  static ConnectionLinkError bad_version(std::uint16_t found) {
    return {ConnectionLinkErrorKind::Version, found, {}, {}};
  }
  static ConnectionLinkError invalid_field(std::string_view field, std::string_view reason) {
    return {ConnectionLinkErrorKind::InvalidField, 0, field, reason};
  }
};

// "connection.qr_scheme" ... ; InvalidField of the field "addresses" is
// "connection.invalid_address", of any other field "connection.qr_invalid_field".
std::string link_error_code(const ConnectionLinkError& error);

// "connection.random_failed": the secure random source could not give a link nonce.
std::string connection_random_failed_code();

// "Relay": the display name of a relay without a known non-empty name.
std::string relay_route_label();

}  // namespace pelvane::ffi

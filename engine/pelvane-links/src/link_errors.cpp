/*
 * Maps link failures to the code strings that are shown outside, and supplies one further code and
 * a display label.
 */
#include "pelvane/links/link_errors.hpp"

#include "pelvane/context/codes.hpp"

namespace pelvane::ffi {

std::string link_error_code(const ConnectionLinkError& error) {
  switch (error.kind) {
    case ConnectionLinkErrorKind::Scheme: return std::string(codes::qr_scheme);
    case ConnectionLinkErrorKind::Version: return std::string(codes::qr_version);
    case ConnectionLinkErrorKind::TooLarge: return std::string(codes::qr_too_large);
    case ConnectionLinkErrorKind::InvalidField:
      // The field name is compared by its text, so the spelling used when the error is made
      // decides between the two codes.
      return std::string(error.field == "addresses" ? codes::invalid_address : codes::qr_invalid_field);
    case ConnectionLinkErrorKind::Expired: return std::string(codes::qr_expired);
    case ConnectionLinkErrorKind::Lifetime: return std::string(codes::qr_lifetime);
    case ConnectionLinkErrorKind::Tampered: return std::string(codes::qr_tampered);
    case ConnectionLinkErrorKind::IdentityMismatch: return std::string(codes::identity_mismatch);
  }
  // Reached only when kind holds a value outside the enumerators, since each listed kind returns
  // above.
  return std::string(codes::qr_invalid_field);
}

std::string connection_random_failed_code() { return std::string(codes::connection_random_failed); }

std::string relay_route_label() { return "Relay"; }

}  // namespace pelvane::ffi

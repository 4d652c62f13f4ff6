/*
 * Turns a ProtocolError into a short code and a readable text. The code comes from a table indexed
 * by the error's kind, while the detail text comes from visiting the variant that holds the
 * error's values. to_string() joins the two, so a new variant alternative needs both an entry in
 * kCodes and a branch in detail_text().
 */
#include "pelvane/protocol/errors.hpp"

#include <array>

namespace pelvane::protocol {

namespace {

// Entries must keep the order of the Detail alternatives, because the kind serves as the index.
// Slots 0 and 2 share a code: a cut prefix and a cut body differ only in their detail text. A
// forgotten last entry would still compile and yield an empty code.
constexpr std::array<std::string_view, std::variant_size_v<ProtocolError::Detail>> kCodes = {
    codes::truncated_frame,       codes::frame_too_large,      codes::truncated_frame,
    codes::trailing_frame_bytes,  codes::decode_failed,        codes::encode_failed,
    codes::incompatible_version,  codes::unknown_message,      codes::missing_payload,
    codes::message_type_mismatch, codes::invalid_field,        codes::unsupported_capability,
    codes::invalid_state,         codes::manifest_mismatch,
};

// Joins the lambdas into one visitor; std::visit then refuses to compile if some alternative has
// no matching lambda.
template <class... T>
struct Overloaded : T... {
  using T::operator()...;
};
template <class... T>
Overloaded(T...) -> Overloaded<T...>;

// Callers widen 32-bit values explicitly, since such an argument would be ambiguous between these
// two overloads.
std::string number(std::uint64_t value) { return std::to_string(value); }
std::string number(std::int64_t value) { return std::to_string(value); }

}  // namespace

std::string_view protocol_error_code(ProtocolErrorKind kind) { return kCodes[static_cast<std::size_t>(kind)]; }

std::optional<std::string> protocol_error_code(std::optional<ProtocolError> error) {
  if (!error) return std::nullopt;
  return std::string(error->code());
}

std::string_view ProtocolError::code() const { return protocol_error_code(kind()); }

std::string ProtocolError::detail_text() const {
  return std::visit(
      Overloaded{
          [](const error::TruncatedPrefix& e) { return "present=" + number(std::uint64_t{e.present}); },
          [](const error::FrameTooLarge& e) { return "length=" + number(e.length) + " maximum=" + number(e.maximum); },
          [](const error::TruncatedFrame& e) {
            return "announced=" + number(e.announced) + " present=" + number(e.present);
          },
          [](const error::TrailingFrameBytes& e) {
            return "announced=" + number(e.announced) + " present=" + number(e.present);
          },
          [](const error::DecodeFailed& e) { return e.error.to_string(); },
          [](const error::EncodeFailed& e) {
            return "required=" + number(e.required) + " remaining=" + number(e.remaining);
          },
          [](const error::IncompatibleVersion& e) {
            return "version=" + number(std::uint64_t{e.version}) + " supported=" + number(std::uint64_t{e.supported});
          },
          [](const error::UnknownMessage& e) { return "message_type=" + number(std::int64_t{e.message_type}); },
          [](const error::MissingPayload&) { return std::string(); },
          [](const error::MessageTypeMismatch& e) {
            return "message_type=" + number(std::int64_t{e.message_type}) +
                   " payload_type=" + number(std::int64_t{e.payload_type});
          },
          [](const error::InvalidField& e) { return std::string(e.path) + " " + std::string(e.reason); },
          [](const error::UnsupportedCapability& e) { return "capability=" + e.capability; },
          [](const error::InvalidState& e) {
            return "message_type=" + number(std::int64_t{e.message_type}) + " stage=" + std::string(e.stage);
          },
          [](const error::ManifestMismatch&) { return std::string(); },
      },
      detail);
}

std::string ProtocolError::to_string() const {
  std::string text(code());
  std::string extra = detail_text();
  // Alternatives without values give an empty detail, and the code then stands alone with no
  // trailing space. A 3-byte prefix gives the code followed by "present=3".
  if (!extra.empty()) {
    text += ' ';
    text += extra;
  }
  return text;
}

}  // namespace pelvane::protocol

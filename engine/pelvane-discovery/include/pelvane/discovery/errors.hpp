#pragma once
// DiscoveryError: the failure of the mDNS adapter and the device table.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pelvane/base/result.hpp"

namespace pelvane::discovery {

struct DiscoveryError {
  enum class Kind : std::uint8_t { Provider, InvalidField, DeviceLimit, InstanceLimit };

  Kind kind = Kind::Provider;
  std::string operation;  // Provider: one of ops::*
  std::string message;    // Provider: the responder's text, at most 256 bytes
  std::string field;      // InvalidField: dotted field path
  std::string reason;     // InvalidField: fixed text

  static DiscoveryError invalid_field(std::string_view field, std::string_view reason);
  static DiscoveryError device_limit() { return {Kind::DeviceLimit, {}, {}, {}, {}}; }
  static DiscoveryError instance_limit() { return {Kind::InstanceLimit, {}, {}, {}, {}}; }

  std::string_view code() const;
  // "<field>: <reason>", "<operation>: <message>", or empty for the limits.
  std::string detail() const;
};

template <class T>
using DiscoveryResult = Result<T, DiscoveryError>;

inline constexpr std::size_t kProviderMessageBytes = 256;

// A Provider failure: the responder's text cut to at most 256 bytes, never inside a UTF-8
// character.
DiscoveryError discovery_provider_error(std::string_view operation, std::string_view responder_text);

}  // namespace pelvane::discovery

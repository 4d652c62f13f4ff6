#pragma once
// How a relay command ended: nothing when it did what it was asked, else why it refused.

#include <cstdint>
#include <optional>

namespace pelvane::ffi {

enum class RelayRefusal : std::uint8_t {
  invalid_connection,   // no link, device key or address could be read from the input
  connection_expired,   // the link's lifetime is over
  connection_tampered,  // the link's signature does not hold, or another device answered
  self_connection,      // the input leads back to this device
  relay_not_supported,
  relay_invalid_port,
  relay_limit_reached,  // every place for a saved relay is taken
  relay_not_found,
  relay_unavailable,
};

using RelayOutcome = std::optional<RelayRefusal>;

}  // namespace pelvane::ffi

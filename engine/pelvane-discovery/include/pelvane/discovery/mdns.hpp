#pragma once
// MdnsDiscovery: the engine's own mDNS adapter. It advertises this device as one instance of
// "_pelvane._tcp.local.", browses for the others, turns each resolved instance into an
// Observed event and each vanished one into Removed, and verifies the known instances in
// rotation so that peers that left without a goodbye are noticed.
//
// One thread owns an adapter and makes every call; the responder runs on its own thread and
// feeds a channel that receive_discovery_event drains. Every operation may be called in any
// state; after shutdown_discovery they succeed without doing anything.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "pelvane/discovery/records.hpp"

namespace pelvane::discovery {

inline constexpr std::string_view kServiceType = "_pelvane._tcp";
inline constexpr std::string_view kServiceDomain = "local";
inline constexpr std::size_t kMaxLabelChars = 32;
inline constexpr std::size_t kRotationCapacity = 256;
inline constexpr auto kVerifyTimeout = std::chrono::seconds(10);
inline constexpr Ttl kResolvedTtl = std::chrono::seconds(120);

namespace detail {
class Responder;
}

class MdnsDiscovery {
 public:
  struct Impl;

  explicit MdnsDiscovery(std::unique_ptr<Impl> impl);
  MdnsDiscovery(MdnsDiscovery&&) noexcept;
  MdnsDiscovery& operator=(MdnsDiscovery&&) noexcept;
  // Shuts a running adapter down and drops the result.
  ~MdnsDiscovery();

  // The full service name of this device's own instance.
  const std::string& own_instance() const;
  bool is_shut_down() const;

  Impl& impl() { return *m_impl; }

 private:
  std::unique_ptr<Impl> m_impl;
};

// Creates the responder (Provider "start" when it cannot), validates the advertisement
// (InvalidField), registers it ("build_advertisement", "register") and browses ("browse").
DiscoveryResult<MdnsDiscovery> start_advertising(const DiscoveryAdvertisement& advertisement);

// Nothing (no event before the time-out, or shut down), Observed or Removed; Provider
// "receive" once the responder's event stream has ended.
DiscoveryResult<std::optional<DiscoveryEvent>> receive_discovery_event(MdnsDiscovery& adapter,
                                                                       std::chrono::milliseconds timeout);
// Starts a 10-second verification of up to max_count known instances, in rotation.
DiscoveryResult<void> verify_next_service(MdnsDiscovery& adapter, std::size_t max_count);
// Stops browsing and browses again; the rotation and pending verifications stay.
DiscoveryResult<void> refresh_browse(MdnsDiscovery& adapter);
// Stops browsing, unregisters the own instance and shuts the responder down.
DiscoveryResult<void> shutdown_discovery(MdnsDiscovery& adapter);

// "<label>-<8 hex of the PeerId>-<8 hex of BLAKE3(display name)>", label "Pelvane" when empty.
std::string advertised_instance_name(const DiscoveryAdvertisement& advertisement);
// "pelvane-<12 hex of the PeerId>.local"
std::string advertised_host_name(const PeerId& peer_id);

}  // namespace pelvane::discovery

#pragma once
// Leases of host-discovered devices: a device whose lease ran out is not dropped at once; a
// "pelvane-lease-probe" thread first checks with a TCP connect whether it still answers. One
// probe per peer at a time (the engine's probing_peers).

#include <chrono>
#include <memory>

#include "pelvane/discovery/coordinator.hpp"

namespace pelvane::ffi {

class Engine;

inline constexpr auto kProbeLeaseRenewal = std::chrono::seconds(30);

// One maintenance pass (the session runtime calls it about every second): with host discovery,
// every device whose lease is due gets its lease raised for the probe and a lease probe; then
// the instances whose lease passed expire ("DISCOVERY lease_expired changes={} removed={}").
void expire_discovery_leases(const std::shared_ptr<Engine>& engine);

// Body of a lease probe: reachable renews the lease by 30 s ("DISCOVERY lease_renewed_by_probe
// peer_id={}"); otherwise the device goes ("DISCOVERY lease_probe_failed peer_id={}") unless a
// newer observation renewed it past `raised_deadline`.
void probe_expired_lease(Engine& engine, const discovery::DeviceSnapshot& device,
                         discovery::Instant raised_deadline);

inline constexpr auto kRemovalReprobePause = std::chrono::seconds(30);

// A device whose last instance vanished stays listed while a "pelvane-removal-probe" thread
// checks it (one probe per peer); when no thread can start, it goes at once.
void start_removal_probe(const std::shared_ptr<Engine>& engine, const discovery::DeviceSnapshot& device);

// Body of a removal probe. Unless newer discovery data changed the device meanwhile: not
// reachable removes it ("DISCOVERY removal_probe_failed peer_id={}"); reachable keeps it
// ("DISCOVERY removal_kept_by_probe peer_id={}") with a lease of 30 s under host discovery,
// or probes again every 30 s under the engine's own discovery.
void probe_before_removal(Engine& engine, const discovery::DeviceSnapshot& device);

}  // namespace pelvane::ffi

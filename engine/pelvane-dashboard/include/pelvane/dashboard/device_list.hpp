#pragma once
// The device list of the dashboard from service discovery, whether the host runs it (the four
// bridge functions below) or the engine's own thread: discovered peers enter the list when the
// discovered-device table accepts them and leave when it drops them. Every bridge function here
// fails with "dashboard.not_initialized" before start-up. Bridge worker threads.

#include <vector>

#include "pelvane/bridge/records.hpp"
#include "pelvane/context/code_failure.hpp"
#include "pelvane/discovery/coordinator.hpp"

namespace pelvane::ffi {

class Engine;

inline constexpr std::string_view kFallbackDevicePrefix = "fallback-";

// Body of bridge function 14: checks the id (32 lower-case hex, else "discovery.invalid_field"),
// keeps the addresses that parse and are routable with a port (none left:
// "discovery.invalid_address"), and applies the observation.
CodeResult<void> ingest_native_discovery(const std::shared_ptr<Engine>& engine,
                                         const bridge::NativeDiscoveryObservation& observation);
// Body of bridge function 27: the instance disappeared.
CodeResult<void> remove_native_discovery(const std::shared_ptr<Engine>& engine, const std::string& instance);
// Body of bridge function 33: stores the permission; publishes only a new status, and logs
// "DISCOVERY platform_access_denied" for the two denials.
CodeResult<void> set_native_discovery_status(const std::shared_ptr<Engine>& engine, bridge::DiscoveryStatus status);
// Body of bridge function 18: every discovered device leaves the list.
CodeResult<void> native_network_changed(const std::shared_ptr<Engine>& engine);

// The addresses an observation may carry, parsed, in natural order, each once.
std::vector<discovery::SocketAddress> usable_observed_addresses(const std::vector<std::string>& texts);

// Applies the table's changes to the device list (dashboard lock taken last), drops fallback
// entries a discovered one supersedes, sets the discovery status from the platform access and
// publishes when anything changed; returns whether it did. The caller holds the discovery lock.
bool publish_discovered_devices(Engine& engine, const std::vector<discovery::DeviceChange>& changes);

}  // namespace pelvane::ffi

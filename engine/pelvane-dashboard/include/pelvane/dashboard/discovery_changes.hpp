#pragma once
// Discovery changes, whichever discovery produced them (the engine's own thread or the host's
// through the bridge), applied to the discovered-device table and the route table in one
// routine. Lock order: the discovery lock, then under it one at a time the refused-route
// lock, the route table lock and (last) the dashboard lock.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pelvane/context/code_failure.hpp"
#include "pelvane/context/routes.hpp"
#include "pelvane/discovery/coordinator.hpp"

namespace pelvane::ffi {

class Engine;

struct ResolvedChange {
  discovery::DiscoveryObservation observation;
};
struct RemovedChange {
  std::string instance;
};
struct NetworkChangedChange {};
using DiscoveryChange = std::variant<ResolvedChange, RemovedChange, NetworkChangedChange>;

// Applies one change; the coordinator's refusal comes back as its code ("discovery.*"). A
// resolved change of this device, or of a refused peer with nothing new, is dropped quietly.
CodeResult<void> apply_discovery_changes(const std::shared_ptr<Engine>& engine, DiscoveryChange change);

// With the discovery lock held: rewrites the discovered routes from the table, republishes
// the device list, logs the message (always with force_log, otherwise only when the routes or
// the list changed) and releases the lock.
void sync_discovered_devices(Engine& engine, std::unique_lock<std::mutex> discovery_lock,
                             const std::vector<discovery::DeviceChange>& changes, bool force_log,
                             std::optional<std::string> message);

// The socket addresses' display texts joined by ",".
std::string candidate_texts(const std::vector<discovery::SocketAddress>& addresses);

}  // namespace pelvane::ffi

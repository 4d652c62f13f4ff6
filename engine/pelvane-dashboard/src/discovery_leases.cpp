/*
 * Decides whether a device stays listed after its last instance is removed or its lease runs out,
 * by trying its addresses on a separate thread. A shared set of peer ids admits one probe per peer
 * for both causes, and the entry is cleared when the probe ends. Probes run without the discovery
 * lock, so the registry is read again afterwards and a newer state wins over the result. Code that
 * needs both locks takes the discovery lock before the probing lock.
 */
#include "pelvane/dashboard/discovery_leases.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include "pelvane/base/thread_name.hpp"
#include "pelvane/context/engine.hpp"
#include "pelvane/context/spawn.hpp"
#include "pelvane/dashboard/discovery_changes.hpp"
#include "pelvane/dashboard/log.hpp"
#include "pelvane/dashboard/parts.hpp"
#include "pelvane/discovery/records.hpp"
#include "pelvane/links/probes.hpp"

namespace pelvane::ffi {
namespace {

using Clock = std::chrono::steady_clock;

void stop_probing(Engine& engine, const std::string& peer) {
  std::lock_guard guard(dashboard_parts(engine).probing.lock);
  dashboard_parts(engine).probing.peers.erase(peer);
}

bool start_lease_probe(const std::shared_ptr<Engine>& engine, const discovery::DeviceSnapshot& device,
                       discovery::Instant deadline) {
  // The deadline is passed along so the probe can later tell its own lease extension from a newer
  // observation.
  return start_thread(
      "pelvane-lease-probe", [engine, device, deadline] { probe_expired_lease(*engine, device, deadline); },
      engine_spawn_log(engine));
}

}  // namespace

void start_removal_probe(const std::shared_ptr<Engine>& engine, const discovery::DeviceSnapshot& device) {
  const std::string peer = discovery::device_id_to_hex(device.peer_id);
  {
    std::lock_guard guard(dashboard_parts(*engine).probing.lock);
    if (!dashboard_parts(*engine).probing.peers.insert(peer).second) return;  // a probe already runs
  }
  if (!start_thread(
          "pelvane-removal-probe", [engine, device] { probe_before_removal(*engine, device); },
          engine_spawn_log(engine))) {
    // With no thread to decide, the device is removed at once, as after a failed probe. The peer's
    // mark is cleared first so a later removal can be probed.
    stop_probing(*engine, peer);
    std::unique_lock discovery_lock(dashboard_parts(*engine).discovery.lock);
    const auto changes = dashboard_parts(*engine).discovery.devices.remove_device(device.peer_id);
    sync_discovered_devices(*engine, std::move(discovery_lock), changes, false, std::nullopt);
  }
}

// Runs on the probe thread until the device answers under host discovery, fails to answer, or no
// longer matches the registry.
void probe_before_removal(Engine& engine, const discovery::DeviceSnapshot& device) {
  const std::string peer = discovery::device_id_to_hex(device.peer_id);
  for (;;) {
    // Done before the lock is taken, since the attempts can last seconds and would hold up all
    // discovery.
    const bool reachable = probe_candidates_once(device.addresses);
    std::unique_lock discovery_lock(dashboard_parts(engine).discovery.lock);
    // A newer observation or removal took over: it decides.
    const auto devices = dashboard_parts(engine).discovery.devices.devices_iter();
    if (std::none_of(devices.begin(), devices.end(), [&](const auto& each) { return each == device; })) {
      break;
    }
    if (!reachable) {
      const auto changes = dashboard_parts(engine).discovery.devices.remove_device(device.peer_id);
      sync_discovered_devices(engine, std::move(discovery_lock), changes, false,
                              "DISCOVERY removal_probe_failed peer_id=" + peer);
      break;
    }
    engine_log(engine, "DISCOVERY removal_kept_by_probe peer_id=" + peer);
    if (dashboard_parts(engine).discovery.host_discovery.load()) {
      // Under host discovery one answer is enough: the device gets a new lease, and
      // expire_discovery_leases probes it again if nothing renews it.
      dashboard_parts(engine).discovery.devices.renew_device_lease(device.peer_id, Clock::now() + kProbeLeaseRenewal);
      break;
    }
    // The engine's own discovery: probe again until its records expire or change the device.
    discovery_lock.unlock();
    std::this_thread::sleep_for(kRemovalReprobePause);
  }
  // Every break has released the discovery lock by now, either through the loop scope or by
  // passing it on.
  stop_probing(engine, peer);
}

// One pass over the leases; does nothing without an engine or when host discovery is off. Devices
// past their deadline get a short extension and a probe instead of being dropped straight away.
void expire_discovery_leases(const std::shared_ptr<Engine>& engine) {
  if (!engine || !dashboard_parts(*engine).discovery.host_discovery.load()) return;
  // One instant serves the whole pass, so finding due devices and expiring instances judge by the
  // same time.
  const auto now = Clock::now();
  std::unique_lock discovery_lock(dashboard_parts(*engine).discovery.lock);
  std::vector<discovery::DeviceSnapshot> due;
  for (auto& device : dashboard_parts(*engine).discovery.devices.devices_iter()) {
    if (device.lease_deadline <= now) due.push_back(std::move(device));
  }
  if (!due.empty()) {
    std::lock_guard guard(dashboard_parts(*engine).probing.lock);
    for (const auto& device : due) {
      const std::string peer = discovery::device_id_to_hex(device.peer_id);
      // A peer already being probed is left to that probe, with no second extension.
      if (!dashboard_parts(*engine).probing.peers.insert(peer).second) continue;
      // The lease outlives the probe's one-second attempts at each address.
      const auto raised = now + std::chrono::seconds(device.addresses.size() + 1);
      dashboard_parts(*engine).discovery.devices.renew_device_lease(device.peer_id, raised);
      // The probing lock is already held, so the mark is erased directly rather than through
      // stop_probing. The extension stays, and a pass after it ends tries again.
      if (!start_lease_probe(engine, device, raised)) dashboard_parts(*engine).probing.peers.erase(peer);
    }
  }
  // Comes after the extensions, so devices just handed to a probe have deadlines beyond `now`.
  const auto changes = dashboard_parts(*engine).discovery.devices.expire_instances(now);
  if (changes.empty()) return;
  // Changes and removals are counted apart because a change need not remove a device.
  const auto removed = std::count_if(changes.begin(), changes.end(), [](const discovery::DeviceChange& change) {
    return std::holds_alternative<discovery::DeviceRemoved>(change);
  });
  sync_discovered_devices(*engine, std::move(discovery_lock), changes, false,
                          "DISCOVERY lease_expired changes=" + std::to_string(changes.size()) +
                              " removed=" + std::to_string(removed));
}

void probe_expired_lease(Engine& engine, const discovery::DeviceSnapshot& device,
                         discovery::Instant raised_deadline) {
  const std::string peer = discovery::device_id_to_hex(device.peer_id);
  const bool reachable = probe_candidates_once(device.addresses);
  std::unique_lock discovery_lock(dashboard_parts(engine).discovery.lock);
  if (reachable) {
    // False means the device left the registry during the probe; an answer does not bring it back
    // and nothing is logged.
    const bool exists = dashboard_parts(engine).discovery.devices.renew_device_lease(device.peer_id, Clock::now() + kProbeLeaseRenewal);
    discovery_lock.unlock();
    if (exists) engine_log(engine, "DISCOVERY lease_renewed_by_probe peer_id=" + peer);
  } else {
    const auto devices = dashboard_parts(engine).discovery.devices.devices_iter();
    const auto current = std::find_if(devices.begin(), devices.end(),
                                      [&](const auto& entry) { return entry.peer_id == device.peer_id; });
    // A newer observation renewed it past the raised lease: it stays.
    if (current != devices.end() && current->lease_deadline <= raised_deadline) {
      const auto changes = dashboard_parts(engine).discovery.devices.remove_device(device.peer_id);
      sync_discovered_devices(engine, std::move(discovery_lock), changes, false,
                              "DISCOVERY lease_probe_failed peer_id=" + peer);
    } else {
      discovery_lock.unlock();
    }
  }
  // Each branch above has already given up the discovery lock, so the mark is cleared without it.
  stop_probing(engine, peer);
}

}  // namespace pelvane::ffi

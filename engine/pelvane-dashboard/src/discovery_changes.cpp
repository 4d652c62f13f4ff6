/*
 * Applies one discovery change to the device registry and publishes the result as routes and as
 * the dashboard's device list. The discovery lock is held from the registry update through
 * publishing, passed along as a unique_lock, and released before the relay work. Where the
 * refused-route lock is needed with it, the discovery lock comes first. A peer whose route stays
 * withdrawn, or a device losing its last instance, is left to a probe thread instead of being
 * applied at once.
 */
#include "pelvane/dashboard/discovery_changes.hpp"

#include "pelvane/context/spawn.hpp"
#include "pelvane/dashboard/parts.hpp"
#include "pelvane/dashboard/probe_loops.hpp"

#include <system_error>
#include <thread>

#include "pelvane/base/thread_name.hpp"
#include "pelvane/context/engine.hpp"
#include "pelvane/dashboard/device_list.hpp"
#include "pelvane/dashboard/discovery_leases.hpp"
#include "pelvane/dashboard/discovery_thread.hpp"
#include "pelvane/dashboard/log.hpp"
#include "pelvane/dashboard/refused_routes.hpp"
#include "pelvane/discovery/codes.hpp"
#include "pelvane/relay/client.hpp"

namespace pelvane::ffi {

using discovery::DeviceChange;
using discovery::DiscoveryObservation;
using Clock = std::chrono::steady_clock;

// Joins the addresses with commas and no spaces, so they stay one field of a log line. No
// addresses give an empty string.
std::string candidate_texts(const std::vector<discovery::SocketAddress>& addresses) {
  std::string out;
  for (const auto& address : addresses) {
    if (!out.empty()) out.push_back(',');
    out += address.to_string();
  }
  return out;
}

namespace {

// One route per discovered device: its addresses in order, each once, at most 16.
std::map<std::string, PeerRoute> discovered_routes(const std::vector<discovery::DeviceSnapshot>& devices) {
  std::map<std::string, PeerRoute> routes;
  for (const auto& device : devices) {
    const std::string key = discovery::device_id_to_hex(device.peer_id);
    PeerRoute route;
    route.expected_peer = ExpectedPeer::peer_id(key);
    for (const auto& address : device.addresses) {
      // The cap counts distinct addresses, since repeats were never added: 20 entries with 5
      // repeats still reach it, while 18 entries with 3 repeats give 15 and do not.
      if (route.candidates.size() >= kMaxDiscoveredCandidates) break;
      if (std::find(route.candidates.begin(), route.candidates.end(), address) == route.candidates.end()) {
        route.candidates.push_back(address);
      }
    }
    routes.emplace(key, std::move(route));
  }
  return routes;
}

// Starts the "pelvane-route-probe" thread of a refused peer; false when it cannot start.
bool spawn_route_probe(const std::shared_ptr<Engine>& engine, const DiscoveryObservation& observation,
                       const std::string& key) {
  // The thread works on its own copies, and its shared_ptr keeps the engine alive until the probe
  // ends.
  return start_thread(
      "pelvane-route-probe",
      [engine, observation, key]() mutable { restore_refused_route(engine, std::move(observation), key); },
      engine_spawn_log(engine));
}

// Apply passes the observation to the registry, Drop ignores it, and Probe ignores it but obliges
// the caller to start a probe, because the in-flight mark is already set.
enum class RefusedOutcome { Apply, Drop, Probe };

// Under the refused-route lock: whether a resolved peer's route stays withdrawn.
RefusedOutcome check_refused(Engine& engine, const std::string& key, const DiscoveryObservation& observation) {
  std::lock_guard guard(dashboard_parts(engine).refused.lock);
  auto entry = dashboard_parts(engine).refused.routes.find(key);
  if (entry == dashboard_parts(engine).refused.routes.end()) return RefusedOutcome::Apply;
  auto& refused = entry->second;
  // News means an address that is not among the refused ones. If A and B were refused, seeing only
  // A is no news, while A and C is: the refusal is forgotten and the route may return.
  const bool news = std::any_of(observation.addresses.begin(), observation.addresses.end(), [&](const auto& address) {
    return std::find(refused.candidates.begin(), refused.candidates.end(), address) == refused.candidates.end();
  });
  if (news) {
    dashboard_parts(engine).refused.routes.erase(entry);
    return RefusedOutcome::Apply;
  }
  const auto now = Clock::now();
  // Without news, a peer gets one probe at a time and at most one per kRouteProbeInterval. An
  // unset last_probe_at lets the first probe start at once.
  if (refused.probe_in_flight || (refused.last_probe_at && now - *refused.last_probe_at < kRouteProbeInterval)) {
    return RefusedOutcome::Drop;
  }
  // Marked under the lock before the thread exists, so a second observation arriving meanwhile is
  // dropped rather than starting another probe.
  refused.probe_in_flight = true;
  refused.last_probe_at = now;
  return RefusedOutcome::Probe;
}

}  // namespace

CodeResult<void> apply_discovery_changes(const std::shared_ptr<Engine>& engine, DiscoveryChange change) {
  const std::string own = discovery::device_id_to_hex(local_peer_id(*engine));
  // The log text is built first because the change is moved from further down. Whether it is
  // logged is decided once the effect is known.
  std::string message;
  if (const auto* resolved = std::get_if<ResolvedChange>(&change)) {
    const std::string key = discovery::device_id_to_hex(resolved->observation.peer_id);
    // The engine's own announcement is ignored, so the local device never becomes a peer of
    // itself.
    if (key == own) return {};
    message = "DISCOVERY resolved peer_id=" + key + " candidates=" + candidate_texts(resolved->observation.addresses);
  } else if (const auto* removed = std::get_if<RemovedChange>(&change)) {
    message = "DISCOVERY removed instance=" + removed->instance;
  } else {
    message = "DISCOVERY network_changed";
  }

  std::unique_lock discovery_lock(dashboard_parts(*engine).discovery.lock);
  // Reset is what a network change sends to the registry; the other two kinds replace it below.
  discovery::DiscoveryEvent event = discovery::Reset{};
  if (auto* resolved = std::get_if<ResolvedChange>(&change)) {
    const std::string key = discovery::device_id_to_hex(resolved->observation.peer_id);
    const auto outcome = check_refused(*engine, key, resolved->observation);
    if (outcome != RefusedOutcome::Apply) {
      // Released before a thread is started and before the refused-route lock is taken again.
      discovery_lock.unlock();
      if (outcome == RefusedOutcome::Probe && !spawn_route_probe(engine, resolved->observation, key)) {
        std::lock_guard guard(dashboard_parts(*engine).refused.lock);
        // Looked up again because the entry may have gone while no lock was held. Clearing the
        // mark lets a later probe start; last_probe_at stays, so that one still waits out the
        // interval.
        if (auto entry = dashboard_parts(*engine).refused.routes.find(key); entry != dashboard_parts(*engine).refused.routes.end()) {
          entry->second.probe_in_flight = false;
        }
      }
      return {};
    }
    event = discovery::Observed{std::move(resolved->observation)};
  } else if (auto* removed = std::get_if<RemovedChange>(&change)) {
    // A device's last instance: the device stays listed until a removal probe fails.
    if (auto device = dashboard_parts(*engine).discovery.devices.device_for_instance(removed->instance)) {
      if (dashboard_parts(*engine).discovery.host_discovery.load()) {
        // The lease outlives the probe's one-second attempts at each address.
        const auto raised = Clock::now() + std::chrono::seconds(device->addresses.size() + 1);
        dashboard_parts(*engine).discovery.devices.renew_device_lease(device->peer_id, raised);
        // Read again so the probe starts from the entry as it stands after the renewal.
        // probe_before_removal compares its copy with the listed devices and gives up when none is
        // equal.
        device = dashboard_parts(*engine).discovery.devices.device_for_instance(removed->instance);
      }
      discovery_lock.unlock();
      engine_log(*engine, message);
      if (device) start_removal_probe(engine, *device);
      return {};
    }
    event = discovery::Removed{std::move(removed->instance)};
  } else {
    // Refusals were learned on the old network, so a network change forgets them and peers may be
    // routed again when next resolved.
    std::lock_guard guard(dashboard_parts(*engine).refused.lock);
    dashboard_parts(*engine).refused.routes.clear();
  }

  const bool network_changed = std::holds_alternative<NetworkChangedChange>(change);
  auto changes = dashboard_parts(*engine).discovery.devices.apply_observation(event, Clock::now());
  // A rejected observation is not published. An invalid field is also logged by name before the
  // error is returned.
  if (!changes) {
    discovery_lock.unlock();
    const auto& error = changes.error();
    if (error.kind == discovery::DiscoveryError::Kind::InvalidField) {
      engine_log(*engine, "DISCOVERY rejected field=" + error.field);
    }
    return fail(code_failure(error.code(), error.detail()));
  }
  // Hands over the lock, which is free again when the call returns, so the pairing probe below
  // starts without it.
  sync_discovered_devices(*engine, std::move(discovery_lock), *changes, network_changed, std::move(message));
  if (network_changed) start_pairing_probe_now(engine);
  return {};
}

// Publishes the registry after a change. The caller passes in the held discovery lock, so no other
// change can slip between reading the devices and replacing the routes.
void sync_discovered_devices(Engine& engine, std::unique_lock<std::mutex> discovery_lock,
                             const std::vector<DeviceChange>& changes, bool force_log,
                             std::optional<std::string> message) {
  const auto devices = dashboard_parts(engine).discovery.devices.devices_iter();
  // Routes are rebuilt from the whole registry rather than from `changes`, so a peer that has gone
  // loses its route by being absent.
  const bool routes_changed = engine.routes.replace_discovered(discovered_routes(devices));
  const bool list_changed = !changes.empty() && publish_discovered_devices(engine, changes);
  // A repeated announcement that alters neither routes nor list stays out of the log unless
  // force_log is set.
  if (message && (force_log || routes_changed || list_changed)) engine_log(engine, *message);
  // Unlocked before the relay steps, so discovery does not wait for them.
  discovery_lock.unlock();
  rebuild_relay_peer_devices(engine);
  if (routes_changed) wake_relays_for_routes(engine);
}

}  // namespace pelvane::ffi

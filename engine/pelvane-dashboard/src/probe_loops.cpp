/*
 * Probes paired devices and discovered peers, and brings the engine's routes and the dashboard's
 * device list in line with the answers. A paired pass loads the devices, probes them before taking
 * the dashboard state lock, refreshes the routes, edits the list under that lock and notifies
 * watchers after releasing it. Atomic flags in the dashboard parts keep two passes of the same
 * kind from overlapping. The paired pass is repeated by a timer thread and can also be requested
 * at once; refresh_dashboard does so and leaves the probing to detached threads.
 */
#include "pelvane/dashboard/probe_loops.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "pelvane/base/hex.hpp"
#include "pelvane/base/thread_name.hpp"
#include "pelvane/context/engine.hpp"
#include "pelvane/context/spawn.hpp"
#include "pelvane/dashboard/builders.hpp"
#include "pelvane/dashboard/dashboard.hpp"
#include "pelvane/dashboard/discovery_changes.hpp"
#include "pelvane/dashboard/edits.hpp"
#include "pelvane/dashboard/fallback.hpp"
#include "pelvane/dashboard/log.hpp"
#include "pelvane/dashboard/parts.hpp"
#include "pelvane/dashboard/refused_routes.hpp"
#include "pelvane/dashboard/watchers.hpp"
#include "pelvane/links/probes.hpp"
#include "pelvane/relay/client.hpp"
#include "pelvane/session/paired_devices.hpp"
#include "pelvane/session/pairing.hpp"

namespace pelvane::ffi {
namespace {

// Starts a detached thread; false when the system refuses it.
template <class Body>
bool start_detached(std::string_view name, const std::shared_ptr<Engine>& engine, Body body) {
  // The lambda handed on holds only a shared pointer, so copying it never copies the body, and the
  // body lives until the last copy is gone.
  auto held = std::make_shared<Body>(std::move(body));
  return start_thread(
      std::string(name), [held] { (*held)(); }, engine_spawn_log(engine));
}

// The route of a device that answered, stored under its QR fallback id (keeping the relay
// routes of an existing entry); a discovered entry of the same peer learns its addresses.
void refresh_paired_routes(Engine& engine, const std::vector<PairedDevice>& devices,
                           const std::vector<bool>& reachable) {
  // reachable runs parallel to devices, so both need the same length and order. A device that did
  // not answer leaves its stored route untouched.
  engine.routes.edit_quietly([&](std::map<std::string, PeerRoute>& routes) {
    for (std::size_t i = 0; i < devices.size(); ++i) {
      if (!reachable[i]) continue;
      const PairedDevice& device = devices[i];
      if (auto it = routes.find(device.id); it != routes.end()) {
        it->second.candidates = device.route.candidates;
        it->second.expected_peer = device.route.expected_peer;
      } else {
        routes.emplace(device.id, device.route);
      }
      if (auto peer = routes.find(peer_id_text(device.row.device_id)); peer != routes.end()) {
        auto& candidates = peer->second.candidates;
        for (const auto& address : device.route.candidates) {
          // Known addresses keep their place and new ones go to the end. A list already at the cap
          // gains nothing, and a duplicate takes up no room.
          if (candidates.size() >= kMaxDiscoveredCandidates) break;
          if (std::find(candidates.begin(), candidates.end(), address) == candidates.end()) {
            candidates.push_back(address);
          }
        }
      }
    }
  });
}

}  // namespace

void probe_paired_devices(const std::shared_ptr<Engine>& engine) {
  // The exchange claims the pass in one atomic step: when it returns true, another pass is running
  // and this call leaves without touching the flag. After a successful claim each return must
  // store false again, or no later pass could start.
  if (!engine || dashboard_parts(*engine).pairing_probe_running.exchange(true)) return;
  Dashboard& dashboard = dashboard_of(*engine);
  const auto devices = load_paired_devices(*engine);
  if (devices.empty()) {
    dashboard_parts(*engine).pairing_probe_running.store(false);
    return;
  }
  std::vector<ProbeTarget> targets;
  std::vector<storage::ManualDeviceRow> rows;
  for (const auto& device : devices) {
    targets.push_back({device.id, device.route.candidates});
    rows.push_back(device.row);
  }
  const auto reachable = probe_targets_in_batches(targets, ProbeMode::Pairing);
  refresh_paired_routes(*engine, devices, reachable);
  std::vector<bool> verified;
  {
    // The trust lock is released before the state lock is taken, so the two are not held together
    // here. verified[i] belongs to rows[i], and so to devices[i].
    std::lock_guard guard(engine->trust.lock);
    verified = collect_verified_flags(engine->trust.store, rows);
  }

  std::size_t shown = 0;
  std::size_t hidden = 0;
  std::vector<std::pair<std::string, PeerRoute>> reconnects;
  std::optional<bridge::DashboardSnapshot> snapshot;
  {
    auto state = lock_dashboard_state(dashboard);
    for (std::size_t i = 0; i < devices.size(); ++i) {
      const PairedDevice& device = devices[i];
      // An entry listed by the relay does not count as listed here. If it fails the probe it stays
      // in the list; if it answers, the second branch drops the relay mark and lists it by its
      // direct route.
      const bool listed = !state->relay_listed_devices.contains(device.id) &&
                          std::any_of(state->devices.begin(), state->devices.end(),
                                      [&](const auto& entry) { return entry.device_id == device.id; });
      if (listed && !reachable[i]) {
        remove_device(state->devices, device.id);
        state->device_routes.erase(device.id);
        ++hidden;
      } else if (!listed && reachable[i]) {
        if (auto it = state->relay_listed_devices.find(device.id); it != state->relay_listed_devices.end()) {
          state->relay_listed_devices.erase(it);
        }
        const auto& id = device.row.device_id;
        if (list_fallback_device(*state, device.id, device.row.display_name, device.row.platform, device.route,
                                 verified[i], to_hex(ByteView(id.data(), id.size())))) {
          ++shown;
          reconnects.emplace_back(device.id, device.route);
        }
      }
    }
    // With nothing shown or hidden no snapshot is committed, so watchers are not woken for an
    // unchanged list.
    if (shown + hidden > 0) snapshot = commit_dashboard_change(*state);
  }
  if (snapshot) {
    notify_dashboard_watchers(dashboard, *snapshot);
    engine_log(*engine, "PAIR probe checked=" + std::to_string(devices.size()) + " shown=" + std::to_string(shown) +
                            " hidden=" + std::to_string(hidden));
    rebuild_relay_peer_devices(*engine);
  }
  // The flag stays set meanwhile, so no other pass starts before these have finished.
  for (std::size_t at = 0; at < reconnects.size(); at += kProbeBatchSize) {
    // The minimum keeps the last range inside the vector: with a batch size of 4, ten reconnects
    // would run as 0 to 4, 4 to 8 and 8 to 10.
    const auto end = reconnects.begin() + static_cast<std::ptrdiff_t>(std::min(reconnects.size(), at + kProbeBatchSize));
    run_probe_reconnects(engine, {reconnects.begin() + static_cast<std::ptrdiff_t>(at), end});
  }
  dashboard_parts(*engine).pairing_probe_running.store(false);
}

void start_pairing_probe_now(std::shared_ptr<Engine> engine) {
  // This load only saves a needless thread. Two callers can both get past it, and the exchange in
  // probe_paired_devices then decides which one runs.
  if (!engine || dashboard_parts(*engine).pairing_probe_running.load()) return;
  start_detached("pelvane-manual-probe-now", engine, [engine] { probe_paired_devices(engine); });
}

void start_pairing_probe_timer(std::shared_ptr<Engine> engine) {
  if (!engine) return;
  // The loop has no exit, so its captured pointer keeps the engine alive as long as the thread
  // runs. The sleep starts after a pass ends, so the period is the interval plus the time the pass
  // took.
  const bool running = start_detached("pelvane-manual-probe", engine, [engine] {
    for (;;) {
      probe_paired_devices(engine);
      std::this_thread::sleep_for(kPairingProbeInterval);
    }
  });
  if (!running) engine_log(*engine, "PAIR probe_timer_start_failed");
}

std::size_t refresh_verified_peers(Engine& engine) {
  std::vector<ProbeTarget> targets;
  for (auto& [peer_id, route] : engine.routes.discovered_routes()) targets.push_back({peer_id, std::move(route.candidates)});
  const auto reachable = probe_targets_in_batches(targets, ProbeMode::Refresh);
  std::size_t removed = 0;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    // A peer counts as removed only when the probe failed and withdraw_refused_route then reported
    // success. That call also gets the addresses that were probed, not just the id.
    if (!reachable[i] && withdraw_refused_route(engine, targets[i].peer_id, targets[i].candidates, "refresh")) {
      ++removed;
    }
  }
  engine_log(engine, "DISCOVERY refresh_verified checked=" + std::to_string(targets.size()) +
                         " removed=" + std::to_string(removed));
  return removed;
}

bridge::DashboardCommandResult refresh_dashboard(Dashboard& dashboard, const std::shared_ptr<Engine>& engine) {
  if (engine) dashboard_parts(*engine).discovery.refresh_generation.fetch_add(1);
  bridge::DashboardSnapshot snapshot;
  {
    auto state = lock_dashboard_state(dashboard);
    // With an engine the status already follows the platform's answer; without one it is ready.
    if (!engine) state->discovery_status = bridge::DiscoveryStatus::ready;
    snapshot = commit_dashboard_change(*state);
  }
  // Watchers are called after the state lock is released, so one that reads the dashboard state
  // does not wait on this call.
  notify_dashboard_watchers(dashboard, snapshot);
  if (engine) {
    // A refresh that arrives while a verification runs skips only this step. The thread clears the
    // flag when it is done; if it could not be started, the flag is cleared here, since nobody
    // else would.
    if (!dashboard_parts(*engine).refresh_running.exchange(true)) {
      const bool started = start_detached("pelvane-refresh-verify", engine, [engine] {
        refresh_verified_peers(*engine);
        dashboard_parts(*engine).refresh_running.store(false);
      });
      if (!started) dashboard_parts(*engine).refresh_running.store(false);
    }
    start_pairing_probe_now(engine);
    wake_relay_clients(*engine);
    publish_relay_snapshot_if_changed(*engine);
  }
  return {std::move(snapshot), std::nullopt};
}

}  // namespace pelvane::ffi

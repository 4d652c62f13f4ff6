#pragma once
// What the dashboard keeps with each engine: the auto-receive rules and blocked devices, the
// discovery table and its thread's control channel, the probes and refused routes, and what the
// full start-up recorded. Start-up adds one to every engine it builds (dashboard_parts).
//
// Lock order: the discovery lock is taken first; under it, one at a time, the refused-route
// lock, the route table's lock and the dashboard lock. The rules lock guards only the rules
// and blocked ids (not the dashboard state) and is taken alone.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "pelvane/bridge/records.hpp"
#include "pelvane/context/code_failure.hpp"
#include "pelvane/context/engine.hpp"
#include "pelvane/dashboard/refused_routes.hpp"
#include "pelvane/discovery/coordinator.hpp"
#include "pelvane/identity/device_identity.hpp"
#include "pelvane/storage/records.hpp"

namespace pelvane::ffi {

class Dashboard;
class Engine;
class DiscoveryControl;

struct DashboardParts {
  // The discovery table keeps the devices `engine` has verified when it is full.
  DashboardParts(Engine& engine, std::shared_ptr<Dashboard> dashboard);
  DashboardParts(const DashboardParts&) = delete;
  DashboardParts& operator=(const DashboardParts&) = delete;

  // Kept here as well as in the dashboard state; the reloads that change them publish the
  // dashboard snapshot too.
  struct Rules {
    std::mutex lock;
    std::vector<storage::AutoReceiveRuleRow> auto_receive;
    std::vector<identity::DeviceId> blocked;
  } rules;

  // What the engine's events report to (the same object as its events).
  std::shared_ptr<Dashboard> dashboard;

  struct Discovery {
    explicit Discovery(discovery::PeerId own) : devices(own) {}
    // The table of discovered devices.
    std::mutex lock;
    discovery::DeviceTable devices;
    // Whether the host's discovery layer feeds the device table (leases then expire here).
    std::atomic<bool> host_discovery{false};
    // The network generation (refresh raises it); read without a lock by the discovery thread.
    std::atomic<std::uint64_t> refresh_generation{0};
    // The engine's end of the discovery thread's control channel.
    std::mutex control_lock;
    std::shared_ptr<DiscoveryControl> control;
  } discovery;

  // PeerId texts whose lease or removal probe runs (one per peer).
  struct Probing {
    std::mutex lock;
    std::set<std::string> peers;
  } probing;

  // One pairing probe pass at a time (timer, immediate passes and refreshes share it), and one
  // refresh verification.
  std::atomic<bool> pairing_probe_running{false};
  std::atomic<bool> refresh_running{false};

  // Withdrawn discovered routes by PeerId text, at most 64.
  struct Refused {
    std::mutex lock;
    std::map<std::string, RefusedRoute> routes;
  } refused;

  // Immutable after start-up: the answer of the first initialize_dashboard_engine and the
  // receive folder of the start-up record.
  bridge::DashboardEngineInitialization initialization;
  std::filesystem::path receive_dir;
  // The host's discovery permission: 0 granted, 1 denied, 2 wireless data denied.
  std::atomic<std::uint8_t> platform_access{0};
};

DashboardParts& dashboard_parts(Engine& engine);
// The dashboard of an engine built by make_dashboard_engine.
Dashboard& dashboard_of(Engine& engine);

// Adds the parts of the layers above the engine (receive tables, relay runtime, dashboard
// parts, the session's inbound handlers and relay hooks) to a newly built engine, before
// anything runs on it.
void add_engine_parts(Engine& engine, std::shared_ptr<Dashboard> dashboard);

// An engine that reports to the dashboard and reads its clock, with every part added.
std::shared_ptr<Engine> make_dashboard_engine(EngineIdentity identity, std::shared_ptr<Dashboard> dashboard);

// Whether a discovered PeerId belongs to a device whose identity this engine has verified
// (pairing verifies it too): such a device keeps its place in a full device table. Takes the
// trust lock.
bool keeps_discovered_device(Engine& engine, const discovery::PeerId& peer_id);

// Reloads the auto-receive rules from the database into the dashboard state.
CodeResult<void> reload_auto_receive_rules(Engine& engine);
// Reloads the blocked devices of the trust store into the dashboard state.
CodeResult<void> sync_blocked_devices(Engine& engine);

}  // namespace pelvane::ffi

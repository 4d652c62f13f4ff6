/*
 * Keeps the dashboard's device list in step with discovery. Native observations, removals and
 * network changes are checked here and handed to apply_discovery_changes, while
 * publish_discovered_devices merges device changes into the list under the dashboard lock. Each
 * discovered entry is joined with the trust store and the stored names, so that a verified device
 * shows its own identity and name. The platform's access state lives in platform_access, is
 * written by set_native_discovery_status and is read again at each publish.
 */
#include "pelvane/dashboard/device_list.hpp"

#include <algorithm>
#include <map>

#include "pelvane/base/hex.hpp"
#include "pelvane/context/engine.hpp"
#include "pelvane/dashboard/dashboard.hpp"
#include "pelvane/dashboard/discovery_changes.hpp"
#include "pelvane/dashboard/log.hpp"
#include "pelvane/dashboard/parts.hpp"
#include "pelvane/dashboard/startup.hpp"
#include "pelvane/dashboard/watchers.hpp"
#include "pelvane/relay/client.hpp"

namespace pelvane::ffi {
namespace {

constexpr std::string_view kInvalidAddress = "discovery.invalid_address";
constexpr std::string_view kRelayCapability = "relay-v1";

CodeFailure not_initialized() { return code_failure(codes::not_initialized); }

// A verified device by its PeerId text: its full device id text (empty when two verified
// devices share the PeerId) and the name it gave when it authenticated (empty when unknown).
struct VerifiedDevice {
  std::string device_id;
  std::string display_name;
};

std::map<std::string, VerifiedDevice> verified_by_peer_id(Engine& engine) {
  std::vector<identity::DeviceId> verified;
  {
    std::lock_guard guard(engine.trust.lock);
    verified = identity::verified_device_ids(engine.trust.store);
  }
  std::map<std::string, VerifiedDevice> out;
  for (const auto& id : verified) {
    const std::string key = discovery::device_id_to_hex(discovery::peer_id_from_device_id(id));
    auto [entry, inserted] = out.try_emplace(key, VerifiedDevice{to_hex(ByteView(id.data(), id.size())), {}});
    // No identity is picked for a PeerId shared by two verified devices: the second empties the
    // entry, and a third finds it there and leaves it empty.
    if (!inserted) entry->second = {};
  }
  std::lock_guard guard(engine.storage.lock);
  if (!engine.storage.repository) return out;
  for (auto& [key, device] : out) {
    // An emptied entry has no device id to look up, so it gets no name either.
    if (device.device_id.empty()) continue;
    const auto id = parse_hex_array<32>(device.device_id);
    if (!id) continue;
    // A failed lookup and a missing row both leave the name empty, and the announced name is then
    // shown.
    if (auto row = engine.storage.repository->get_device(*id); row && *row) device.display_name = (*row)->display_name;
  }
  return out;
}

bridge::DashboardDevice discovered_entry(const discovery::DeviceSnapshot& device,
                                         const std::map<std::string, VerifiedDevice>& verified,
                                         const std::vector<bridge::DashboardAutoReceiveRule>& rules) {
  bridge::DashboardDevice entry;
  entry.device_id = discovery::device_id_to_hex(device.peer_id);
  entry.display_name = device.display_name;
  entry.platform = platform_label(device.capabilities);
  for (const auto& address : device.addresses) entry.addresses.push_back(address.to_string());
  // Reachable means only that discovery gave at least one address; nothing is contacted here.
  entry.reachable = !entry.addresses.empty();
  if (auto found = verified.find(entry.device_id); found != verified.end()) {
    entry.verified_identity = found->second.device_id;
    // Anyone can announce a PeerId: the name that the verified device gave itself stays.
    if (!found->second.display_name.empty()) entry.display_name = found->second.display_name;
  }
  // An ambiguous PeerId has an empty identity text, so its entry counts as unverified and gets no
  // auto receive, whatever the rules say.
  entry.verified = !entry.verified_identity.empty();
  entry.auto_receive = entry.verified && std::any_of(rules.begin(), rules.end(), [&](const auto& rule) {
                         // Rules are compared with the full device id, not with the PeerId that
                         // serves as the entry's device_id.
                         return rule.enabled && rule.device_id == entry.verified_identity;
                       });
  entry.relay_capable = std::find(device.capabilities.begin(), device.capabilities.end(), kRelayCapability) !=
                        device.capabilities.end();
  return entry;
}

bridge::DiscoveryStatus status_from_access(std::uint8_t access) {
  // The numbers are those that set_native_discovery_status writes; anything but 1 or 2 reads as
  // ready.
  switch (access) {
    case 1: return bridge::DiscoveryStatus::denied;
    case 2: return bridge::DiscoveryStatus::wirelessDataDenied;
    default: return bridge::DiscoveryStatus::ready;
  }
}

bool is_fallback(const bridge::DashboardDevice& device) { return device.device_id.starts_with(kFallbackDevicePrefix); }

// Removes the fallback entries that share an address with a discovered (non-fallback) entry.
bool drop_superseded_fallbacks(DashboardState& state) {
  // Ids are gathered first, because erasing from state.devices inside the loop would invalidate
  // its iterators.
  std::vector<std::string> superseded;
  for (const auto& fallback : state.devices) {
    if (!is_fallback(fallback)) continue;
    const bool shared = std::any_of(state.devices.begin(), state.devices.end(), [&](const auto& other) {
      return !is_fallback(other) && std::any_of(fallback.addresses.begin(), fallback.addresses.end(), [&](const auto& a) {
               return std::find(other.addresses.begin(), other.addresses.end(), a) != other.addresses.end();
             });
    });
    if (shared) superseded.push_back(fallback.device_id);
  }
  for (const auto& id : superseded) {
    std::erase_if(state.devices, [&](const auto& device) { return device.device_id == id; });
    // The route goes together with the entry, so no route stays behind for a device that is no
    // longer listed.
    state.device_routes.erase(id);
  }
  return !superseded.empty();
}

}  // namespace

std::vector<discovery::SocketAddress> usable_observed_addresses(const std::vector<std::string>& texts) {
  std::vector<discovery::SocketAddress> out;
  for (const auto& text : texts) {
    auto address = discovery::SocketAddress::parse(text);
    if (!address || address->port == 0 || discovery::is_unroutable_ip(*address)) continue;
    out.push_back(*address);
  }
  // unique removes only neighbouring duplicates, so the sort must come first: A, B, A becomes A,
  // A, B and then A, B. The sort also makes the result independent of the order in which the
  // addresses were reported.
  std::sort(out.begin(), out.end(), discovery::natural_less);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool publish_discovered_devices(Engine& engine, const std::vector<discovery::DeviceChange>& changes) {
  Dashboard& dashboard = dashboard_of(engine);
  // The trust and storage lookups are done before update_dashboard takes the dashboard lock, so
  // those locks are not taken under it.
  const auto verified = verified_by_peer_id(engine);
  const auto status = status_from_access(dashboard_parts(engine).platform_access.load());
  return update_dashboard(dashboard, [&](DashboardState& state) {
    // A new status alone is enough to publish a snapshot, even when changes is empty.
    bool changed = state.discovery_status != status;
    state.discovery_status = status;
    for (const auto& change : changes) {
      if (const auto* removed = std::get_if<discovery::DeviceRemoved>(&change)) {
        const std::string id = discovery::device_id_to_hex(removed->peer_id);
        // The erase stands to the left of || so that it runs even if changed is already true; the
        // other way round, a later removal would be skipped.
        changed = std::erase_if(state.devices, [&](const auto& device) { return device.device_id == id; }) > 0 || changed;
        continue;
      }
      auto entry = discovered_entry(std::get<discovery::DeviceUpserted>(change).device, verified, state.auto_receive_rules);
      auto existing = std::find_if(state.devices.begin(), state.devices.end(),
                                   [&](const auto& device) { return device.device_id == entry.device_id; });
      if (existing == state.devices.end()) {
        state.devices.push_back(std::move(entry));
        changed = true;
      } else if (!(*existing == entry)) {
        *existing = std::move(entry);
        changed = true;
      }
    }
    changed = drop_superseded_fallbacks(state) || changed;
    if (changed) {
      std::stable_sort(state.devices.begin(), state.devices.end(),
                       [](const auto& a, const auto& b) { return a.device_id < b.device_id; });
    }
    return changed;
  });
}

CodeResult<void> ingest_native_discovery(const std::shared_ptr<Engine>& engine, const bridge::NativeDiscoveryObservation& observation) {
  if (!engine) return fail(not_initialized());
  auto peer_id = discovery::parse_txt_device_id(observation.id);
  if (!peer_id) return fail(code_failure(peer_id.error().code(), peer_id.error().detail()));
  auto addresses = usable_observed_addresses(observation.addresses);
  if (addresses.empty()) return fail(code_failure(kInvalidAddress));
  discovery::DiscoveryObservation resolved{observation.instance,
                                           observation.display_name,
                                           observation.capabilities,
                                           std::move(addresses),
                                           std::chrono::seconds(observation.ttl),
                                           *peer_id};
  return apply_discovery_changes(engine, ResolvedChange{std::move(resolved)});
}

CodeResult<void> remove_native_discovery(const std::shared_ptr<Engine>& engine, const std::string& instance) {
  if (!engine) return fail(not_initialized());
  return apply_discovery_changes(engine, RemovedChange{instance});
}

CodeResult<void> native_network_changed(const std::shared_ptr<Engine>& engine) {
  if (!engine) return fail(not_initialized());
  wake_relay_clients(*engine);
  auto applied = apply_discovery_changes(engine, NetworkChangedChange{});
  publish_relay_snapshot_if_changed(*engine);
  return applied;
}

CodeResult<void> set_native_discovery_status(const std::shared_ptr<Engine>& engine, bridge::DiscoveryStatus status) {
  if (!engine) return fail(not_initialized());
  Dashboard& dashboard = dashboard_of(*engine);
  const bool denied = status == bridge::DiscoveryStatus::denied;
  const bool wireless_denied = status == bridge::DiscoveryStatus::wirelessDataDenied;
  dashboard_parts(*engine).platform_access = denied ? 1 : wireless_denied ? 2 : 0;
  update_dashboard(dashboard, [&](DashboardState& state) {
    if (state.discovery_status == status) return false;
    state.discovery_status = status;
    if (denied || wireless_denied) append_log_line(dashboard, state, "DISCOVERY platform_access_denied");
    return true;
  });
  return {};
}

}  // namespace pelvane::ffi

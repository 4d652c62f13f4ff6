// Devices reachable through relays: their routes in the route table and their entries in the
// device list, rebuilt as a whole from the relay state after every relay change.

#include <algorithm>

#include "pelvane/base/hex.hpp"
#include "pelvane/context/engine.hpp"
#include "pelvane/context/text.hpp"
#include "pelvane/links/link_errors.hpp"
#include "pelvane/protocol/capabilities.hpp"
#include "pelvane/relay/client.hpp"
#include "pelvane/relay/runtime.hpp"
#include "pelvane/session/paired_devices.hpp"

namespace pelvane::ffi {
namespace {

// One device as pieced together from every relay that reports it. Addresses are filled in only for
// devices that are relays this engine is connected to; a device behind a relay has relay routes
// instead, and one that is both can have both.
struct RelayPeerEntry {
  std::string display_name;
  std::string platform;
  bool relay_capable = false;
  std::vector<transport::SocketAddress> addresses;
  std::string relay_name;  // of the first relay that reported the peer
  std::vector<RelayRoute> relay_routes;
};

// Keeps the first kRelayAddressLimit distinct addresses and ignores the rest, so callers must add
// the ones that matter most first.
void add_address(std::vector<transport::SocketAddress>& list, const transport::SocketAddress& address) {
  if (list.size() >= kRelayAddressLimit) return;
  if (std::find(list.begin(), list.end(), address) == list.end()) list.push_back(address);
}

// May run several times for one device. The first relay's name is kept and relay_capable never
// goes back to false, while a later non-empty name or platform replaces the earlier one.
void merge_peer(std::map<RelayDeviceId, RelayPeerEntry>& entries, const RelayDeviceId& id, std::string_view name,
                std::string_view platform, const std::vector<std::string>& capabilities, std::string_view relay_name,
                std::optional<RelayRoute> route) {
  auto [it, inserted] = entries.try_emplace(id);
  auto& entry = it->second;
  if (inserted) entry.relay_name = std::string(relay_name);
  if (std::find(capabilities.begin(), capabilities.end(), protocol::kCapabilityRelay) != capabilities.end()) {
    entry.relay_capable = true;
  }
  std::string label = relay_platform_label(platform);
  if (label.empty()) {
    const bool has_platform = std::any_of(capabilities.begin(), capabilities.end(),
                                          [](const auto& word) { return word.starts_with("platform-"); });
    // platform_label is consulted only if a capability starts with "platform-". Otherwise the
    // label stays empty, and a platform learned from another relay is not overwritten below.
    if (has_platform) label = platform_label(capabilities);
  }
  if (!name.empty()) entry.display_name = clean_peer_name(name, short_device_id(id));
  if (!label.empty()) entry.platform = std::move(label);
  if (route && std::find(entry.relay_routes.begin(), entry.relay_routes.end(), *route) == entry.relay_routes.end()) {
    entry.relay_routes.push_back(std::move(*route));
  }
}

// Merges two sources: the clients registered with this engine's own relay server, and the relays
// it is connected to along with their peers. server_state is released before client_state is
// taken, so neither lock is held while waiting for the other.
std::map<RelayDeviceId, RelayPeerEntry> collect_relay_peers(Engine& engine) {
  auto& relay = relay_runtime(engine);
  const auto& own = engine.identity().device.device_id();
  std::map<RelayDeviceId, RelayPeerEntry> entries;
  {
    std::lock_guard guard(relay.server_state);
    if (relay.server_enabled) {
      for (const auto& [id, client] : relay.registered_clients) {
        if (id == own) continue;
        // The route's relay is this engine itself, hence no relay name in it.
        merge_peer(entries, id, client.display_name, client.platform, client.capabilities, relay_route_label(),
                   RelayRoute{std::nullopt, own, id});
      }
    }
  }
  std::lock_guard guard(relay.client_state);
  for (const auto& [relay_id, connection] : relay.relay_connections) {
    // A saved relay without a live connection contributes neither itself nor the peers it reported
    // earlier.
    if (!connection.connected || relay_id == own) continue;
    const std::string relay_name = connection.display_name.empty() ? relay_route_label() : connection.display_name;
    // The relay is listed as a device too, marked as relay capable. It gets no relay route,
    // because it is reached directly at the addresses added below.
    merge_peer(entries, relay_id, connection.display_name, {}, {std::string(protocol::kCapabilityRelay)}, relay_name,
               std::nullopt);
    auto& itself = entries[relay_id];
    // Added before the configured addresses, so the one known to work comes first and can't be cut
    // off by the limit.
    if (connection.connected_address) add_address(itself.addresses, *connection.connected_address);
    for (const auto& address : connection.addresses) add_address(itself.addresses, address);
    for (const auto& peer : connection.peers) {
      if (peer.device_id == own) continue;
      merge_peer(entries, peer.device_id, peer.display_name, peer.platform, peer.capabilities, relay_name,
                 RelayRoute{relay_name, relay_id, peer.device_id});
    }
  }
  return entries;
}

// Fills the gaps for display: a missing name becomes the short device id and a missing platform
// "Unknown".
RelayPeerDevice relay_only_device(const RelayDeviceId& id, const RelayPeerEntry& entry, bool verified) {
  RelayPeerDevice device;
  device.device_id = peer_id_text(id);
  device.display_name = entry.display_name.empty() ? short_device_id(id) : entry.display_name;
  device.platform = entry.platform.empty() ? "Unknown" : entry.platform;
  for (const auto& address : entry.addresses) device.addresses.push_back(address.to_string());
  device.reachable = !entry.addresses.empty() || !entry.relay_routes.empty();
  device.verified = verified;
  device.verified_identity = to_hex(id);
  // Names a relay only for devices without a direct address; an empty text means the device is
  // reached directly.
  device.relay_via = entry.addresses.empty() ? entry.relay_name : std::string();
  device.relay_capable = entry.relay_capable;
  return device;
}

}  // namespace

// Recomputes all relay-derived routes from a snapshot. It reads the relay, trust and key state
// under separate locks, edits the route table in one call, then stores which keys it touched for
// the next pass to undo. It locks server_state and client_state itself, so callers must hold
// neither.
std::size_t rebuild_relay_peer_devices(Engine& engine) {
  auto& relay = relay_runtime(engine);
  const auto entries = collect_relay_peers(engine);
  std::set<RelayDeviceId> verified;
  {
    std::lock_guard guard(engine.trust.lock);
    for (const auto& id : identity::verified_device_ids(engine.trust.store)) verified.insert(id);
  }
  std::set<std::string> previous_keys;
  std::set<std::string> previous_attached;
  {
    std::lock_guard guard(relay.client_state);
    // Two kinds of traces from the last pass: routes it created, which are removed as a whole, and
    // routes it found and added relay routes to, which only lose those.
    previous_keys = relay.relay_route_keys;
    previous_attached = relay.relay_attached_keys;
  }
  std::set<std::string> discovered;
  // A device first known through a relay may since have been discovered directly under the same
  // key. Such a route no longer belongs to this pass and must survive the removal below.
  for (const auto& [key, route] : engine.routes.discovered_routes()) discovered.insert(key);

  std::set<std::string> inserted_keys;
  std::set<std::string> attached_keys;
  std::set<std::string> peer_ids;
  std::vector<RelayPeerDevice> built;
  engine.routes.edit([&](std::map<std::string, PeerRoute>& routes) {
    // The copy lets the edit report whether the table really differs at the end; removing and
    // re-adding the same routes counts as no change.
    const auto before = routes;
    // Routes of earlier passes go first: routes through gone relays must not pile up.
    for (const auto& key : previous_keys) {
      if (!discovered.contains(key)) routes.erase(key);
    }
    for (const auto& key : previous_attached) {
      if (auto found = routes.find(key); found != routes.end()) found->second.relay_routes.clear();
    }
    for (const auto& [id, entry] : entries) {
      const auto pid = peer_id_text(id);
      peer_ids.insert(pid);
      auto existing = routes.find(pid);
      if (existing == routes.end()) existing = routes.find(qr_fallback_id(id));
      // A device that already has a route keeps its addresses and expected identity and just gains
      // the relay routes. No device entry is built for it, so it isn't listed a second time.
      if (existing != routes.end()) {
        for (const auto& route : entry.relay_routes) {
          auto& list = existing->second.relay_routes;
          if (std::find(list.begin(), list.end(), route) == list.end()) list.push_back(route);
        }
        // Recorded under the key actually found, which may be the fallback id, so that the next
        // pass clears the right route.
        if (!entry.relay_routes.empty()) attached_keys.insert(existing->first);
        continue;
      }
      PeerRoute route;
      route.candidates = entry.addresses;
      route.relay_routes = entry.relay_routes;
      // Binds the new route to the reported device id, so a connection over it has to prove that
      // identity.
      route.expected_peer = ExpectedPeer::device(id);
      routes[pid] = std::move(route);
      inserted_keys.insert(pid);
      built.push_back(relay_only_device(id, entry, verified.contains(id)));
    }
    return routes != before;
  });
  {
    std::lock_guard guard(relay.client_state);
    relay.relay_peer_ids = std::move(peer_ids);
    relay.relay_route_keys = std::move(inserted_keys);
    relay.relay_attached_keys = std::move(attached_keys);
  }
  return engine.events().relay_peers_changed(built, build_relay_section(engine));
}

// Order decides what survives the address limit: current route table entries come first, under
// either key, then the saved addresses fill what room is left.
std::vector<transport::SocketAddress> lookup_direct_routes(Engine& engine, const RelayDeviceId& relay,
                                                           const std::vector<transport::SocketAddress>& saved) {
  std::vector<transport::SocketAddress> out;
  for (const auto& key : {peer_id_text(relay), qr_fallback_id(relay)}) {
    if (auto route = engine.routes.get(key)) {
      for (const auto& address : route->candidates) add_address(out, address);
    }
  }
  for (const auto& address : saved) add_address(out, address);
  return out;
}

}  // namespace pelvane::ffi

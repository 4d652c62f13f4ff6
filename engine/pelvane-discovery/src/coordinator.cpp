/*
 * Keeps a table of discovered devices, each made up of one or more named service instances, and
 * turns discovery events into lists of device changes. The table is held in m_devices, while
 * m_instance_index leads from an instance name back to its peer; code that adds or drops an
 * instance has to update both. After an instance is added or dropped, the snapshot of a device
 * that still has instances is rebuilt from scratch. Changes for the same peer are then merged, so
 * a caller sees only the final state.
 */
#include "pelvane/discovery/coordinator.hpp"

#include <algorithm>
#include <set>
#include <tuple>

namespace pelvane::discovery {

const PeerId& change_peer_id(const DeviceChange& change) {
  if (const auto* upserted = std::get_if<DeviceUpserted>(&change)) return upserted->device.peer_id;
  return std::get<DeviceRemoved>(change).peer_id;
}

std::uint8_t classify_address_scope(const SocketAddress& address) {
  const auto& ip = address.ip;
  if (address.is_v4()) {
    if (ip[0] == 10 || (ip[0] == 172 && (ip[1] & 0xF0) == 16) || (ip[0] == 192 && ip[1] == 168)) return 0;
    if (ip[0] == 169 && ip[1] == 254) return 5;
    return 3;
  }
  if ((ip[0] & 0xFE) == 0xFC) return 1;
  if (ip[0] == 0xFE && (ip[1] & 0xC0) == 0x80) return 4;
  return 2;
}

// Scope decides first; the remaining fields only break ties, so the sorted order does not depend
// on the order in which addresses arrived.
bool preference_less(const SocketAddress& a, const SocketAddress& b) {
  const auto class_a = classify_address_scope(a);
  const auto class_b = classify_address_scope(b);
  return std::tie(class_a, a.family, a.ip, a.port, a.flowinfo, a.scope_id) <
         std::tie(class_b, b.family, b.ip, b.port, b.flowinfo, b.scope_id);
}

// Keeps the last change for each peer and returns them in PeerId order, not in order of arrival. A
// removal followed by an upsert of the same peer therefore leaves just the upsert.
std::vector<DeviceChange> coalesce_device_changes(std::vector<DeviceChange> changes) {
  std::map<PeerId, DeviceChange> last;
  for (auto& change : changes) {
    // The key is copied because change_peer_id returns a reference into the change, which is moved
    // from on the next line.
    const PeerId key = change_peer_id(change);
    last.insert_or_assign(key, std::move(change));
  }
  std::vector<DeviceChange> out;
  out.reserve(last.size());
  for (auto& [key, change] : last) out.push_back(std::move(change));
  return out;
}

namespace {

template <class T>
void sort_unique(std::vector<T>& items) {
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
}

std::set<std::uint16_t> port_set(const std::vector<SocketAddress>& addresses) {
  std::set<std::uint16_t> ports;
  for (const auto& address : addresses) ports.insert(address.port);
  return ports;
}

// The instance with the latest lease; among equal leases the one whose name sorts last.
template <class Instances>
auto latest_instance(Instances& instances) {
  // The map must not be empty: the result would be end(), which callers dereference.
  // remove_instance upholds this by erasing a device together with its last instance.
  auto best = instances.begin();
  for (auto it = instances.begin(); it != instances.end(); ++it) {
    if (it->second.lease_deadline >= best->second.lease_deadline) best = it;  // later names win ties
  }
  return best;
}

}  // namespace

// An Observed event adds or updates an instance, a Removed event drops one, and the remaining kind
// of event empties the table and reports each device as removed. Validation and the check for the
// local peer come before eviction, so an observation that is refused or ignored costs no other
// device its place.
DiscoveryResult<std::vector<DeviceChange>> DeviceTable::apply_observation(const DiscoveryEvent& event, Instant now) {
  if (const auto* observed = std::get_if<Observed>(&event)) {
    if (auto valid = validate_observation(observed->observation); !valid) return fail(std::move(valid).error());
    const auto& observation = observed->observation;
    if (observation.peer_id == m_local_peer_id) return std::vector<DeviceChange>{};
    std::vector<DeviceChange> evicted;
    // Only a new peer needs room; a known one is updated even when the table is full.
    if (!m_devices.contains(observation.peer_id) && m_devices.size() >= kMaxDevices) {
      // Made-up ids must not keep real devices out: the entry not kept whose lease ends first
      // makes room (the first PeerId among equal leases).
      auto victim = m_devices.end();
      Instant victim_lease{};
      for (auto it = m_devices.begin(); it != m_devices.end(); ++it) {
        // Without an m_kept callback any device may be chosen. If the callback keeps them all, the
        // observation fails and the table stays as it was.
        if (m_kept && m_kept(it->first)) continue;
        const Instant lease = latest_instance(it->second)->second.lease_deadline;
        if (victim == m_devices.end() || lease < victim_lease) {
          victim = it;
          victim_lease = lease;
        }
      }
      if (victim == m_devices.end()) return fail(DiscoveryError::device_limit());
      const PeerId victim_id = victim->first;  // a copy: the entry that holds the key goes
      evicted = remove_device(victim_id);
    }
    auto changes = apply_observed(observation, now);
    if (evicted.empty()) return changes;
    evicted.insert(evicted.end(), std::make_move_iterator(changes.begin()), std::make_move_iterator(changes.end()));
    return coalesce_device_changes(std::move(evicted));
  }
  if (const auto* removed = std::get_if<Removed>(&event)) return remove_instance(removed->instance);
  std::vector<DeviceChange> changes;
  for (const auto& [peer_id, instances] : m_devices) changes.push_back(DeviceRemoved{peer_id});
  m_devices.clear();
  m_instance_index.clear();
  return changes;
}

// Builds a fresh instance from the observation, merges in earlier addresses that are still leased,
// and stores it in place of the previous one.
std::vector<DeviceChange> DeviceTable::apply_observed(const DiscoveryObservation& observation, Instant now) {
  std::vector<DeviceChange> changes;
  // An instance name belongs to one peer at a time. When another peer now announces it, the old
  // owner loses it first, and that change is reported along with the new owner's.
  if (auto indexed = m_instance_index.find(observation.instance);
      indexed != m_instance_index.end() && indexed->second != observation.peer_id) {
    changes = remove_instance(observation.instance);
  }
  auto& instances = m_devices[observation.peer_id];
  auto previous = instances.find(observation.instance);
  if (previous == instances.end() && instances.size() >= kMaxInstancesPerDevice) {
    auto evicted = instances.begin();
    for (auto it = instances.begin(); it != instances.end(); ++it) {
      if (it->second.lease_deadline < evicted->second.lease_deadline) evicted = it;  // first name wins ties
    }
    // The index entry goes first, since its key is read from the instance erased on the next line.
    m_instance_index.erase(evicted->first);
    instances.erase(evicted);
  }

  DiscoveredInstance instance;
  instance.display_name = observation.display_name;
  instance.capabilities = observation.capabilities;
  sort_unique(instance.capabilities);
  instance.lease_deadline = now + observation.ttl;
  std::vector<SocketAddress> addresses = observation.addresses;
  auto leased = [&](const SocketAddress& address) {
    return std::any_of(instance.address_leases.begin(), instance.address_leases.end(),
                       [&](const auto& lease) { return lease.first == address; });
  };
  for (const auto& address : observation.addresses) {
    if (!leased(address)) instance.address_leases.emplace_back(address, instance.lease_deadline);
  }
  // An announcement may list only some of the addresses, so earlier ones stay until their own
  // lease ends, provided the set of ports is unchanged. Say A and B are leased until 100 and at 60
  // only A is seen with a ttl of 120: A now runs until 180 and B stays until 100. A new port set
  // drops all the earlier addresses that are not repeated.
  if (previous != instances.end() && port_set(observation.addresses) == port_set(previous->second.addresses)) {
    auto earlier = previous->second.address_leases;
    std::sort(earlier.begin(), earlier.end(),
              [](const auto& a, const auto& b) { return natural_less(a.first, b.first); });
    for (const auto& [address, deadline] : earlier) {
      if (instance.address_leases.size() >= kMaxAddressLeases) break;
      if (deadline <= now || leased(address)) continue;
      instance.address_leases.emplace_back(address, deadline);
      addresses.push_back(address);
    }
  }
  // Sorting brings equal addresses together for std::unique and puts the preferred ones first, so
  // the cut to kMaxAddresses drops the least preferred.
  std::sort(addresses.begin(), addresses.end(), preference_less);
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  if (addresses.size() > kMaxAddresses) addresses.resize(kMaxAddresses);
  instance.addresses = std::move(addresses);

  instances.insert_or_assign(observation.instance, std::move(instance));
  m_instance_index.insert_or_assign(observation.instance, observation.peer_id);
  changes.push_back(DeviceUpserted{rebuild_device_snapshot(observation.peer_id, instances)});
  return coalesce_device_changes(std::move(changes));
}

// The display name and deadline come from the latest instance, while capabilities and addresses
// are gathered from all of them up to their limits.
DeviceSnapshot DeviceTable::rebuild_device_snapshot(const PeerId& peer_id, const Instances& instances) const {
  DeviceSnapshot snapshot;
  snapshot.peer_id = peer_id;
  const auto latest = latest_instance(instances);
  snapshot.lease_deadline = latest->second.lease_deadline;
  snapshot.display_name = latest->second.display_name;
  for (const auto& [name, instance] : instances) {
    snapshot.capabilities.insert(snapshot.capabilities.end(), instance.capabilities.begin(),
                                 instance.capabilities.end());
  }
  sort_unique(snapshot.capabilities);
  if (snapshot.capabilities.size() > kMaxCapabilities) snapshot.capabilities.resize(kMaxCapabilities);

  std::vector<const Instances::value_type*> by_lease;
  for (const auto& entry : instances) by_lease.push_back(&entry);
  // Addresses of the longest leased instances come first and so survive the limit. Among equal
  // leases the map order stands, so the first name leads here, whereas latest_instance picks the
  // last.
  std::stable_sort(by_lease.begin(), by_lease.end(), [](const auto* a, const auto* b) {
    return a->second.lease_deadline > b->second.lease_deadline;
  });
  for (const auto* entry : by_lease) {
    for (const auto& address : entry->second.addresses) {
      if (snapshot.addresses.size() >= kMaxAddresses) return snapshot;
      if (std::find(snapshot.addresses.begin(), snapshot.addresses.end(), address) == snapshot.addresses.end()) {
        snapshot.addresses.push_back(address);
      }
    }
  }
  return snapshot;
}

// An unknown name yields no change. If the device has other instances left it is reported as
// upserted with a new snapshot, otherwise as removed.
std::vector<DeviceChange> DeviceTable::remove_instance(const std::string& instance) {
  auto indexed = m_instance_index.find(instance);
  if (indexed == m_instance_index.end()) return {};
  const PeerId peer_id = indexed->second;
  m_instance_index.erase(indexed);
  auto device = m_devices.find(peer_id);
  if (device == m_devices.end()) return {};
  device->second.erase(instance);
  if (!device->second.empty()) return {DeviceUpserted{rebuild_device_snapshot(peer_id, device->second)}};
  m_devices.erase(device);
  return {DeviceRemoved{peer_id}};
}

// The id is read again after the erase, so it must not refer to the key stored in m_devices.
std::vector<DeviceChange> DeviceTable::remove_device(const PeerId& peer_id) {
  auto device = m_devices.find(peer_id);
  if (device == m_devices.end()) return {};
  for (const auto& [name, instance] : device->second) m_instance_index.erase(name);
  m_devices.erase(device);
  return {DeviceRemoved{peer_id}};
}

// Answers only when the instance is the sole one of its device; with several instances the result
// is empty.
std::optional<DeviceSnapshot> DeviceTable::device_for_instance(const std::string& instance) const {
  auto indexed = m_instance_index.find(instance);
  if (indexed == m_instance_index.end()) return std::nullopt;
  auto device = m_devices.find(indexed->second);
  if (device == m_devices.end() || device->second.size() != 1 || !device->second.contains(instance)) {
    return std::nullopt;
  }
  return rebuild_device_snapshot(device->first, device->second);
}

// Extends only the latest instance and never shortens its lease: with a lease until 100, a
// deadline of 90 changes nothing. The other instances can still expire, and no device change is
// reported.
bool DeviceTable::renew_device_lease(const PeerId& peer_id, Instant deadline) {
  auto device = m_devices.find(peer_id);
  if (device == m_devices.end() || device->second.empty()) return false;
  auto latest = latest_instance(device->second);
  latest->second.lease_deadline = std::max(latest->second.lease_deadline, deadline);
  return true;
}

std::vector<DeviceChange> DeviceTable::expire_instances(Instant now) {
  // Names are copied first because remove_instance erases from the maps walked here. A device that
  // loses two instances in one pass may give an upsert and then a removal, which coalescing
  // reduces to the removal.
  std::vector<std::string> expired;
  for (const auto& [peer_id, instances] : m_devices) {
    for (const auto& [name, instance] : instances) {
      if (instance.lease_deadline <= now) expired.push_back(name);
    }
  }
  std::vector<DeviceChange> changes;
  for (const auto& name : expired) {
    auto removed = remove_instance(name);
    changes.insert(changes.end(), removed.begin(), removed.end());
  }
  return coalesce_device_changes(std::move(changes));
}

std::vector<DeviceSnapshot> DeviceTable::devices_iter() const {
  std::vector<DeviceSnapshot> out;
  out.reserve(m_devices.size());
  for (const auto& [peer_id, instances] : m_devices) out.push_back(rebuild_device_snapshot(peer_id, instances));
  return out;
}

}  // namespace pelvane::discovery

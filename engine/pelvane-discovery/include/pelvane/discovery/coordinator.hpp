#pragma once
// DeviceTable: the devices found by service discovery, keyed by PeerId, each seen under 1 to
// 8 service instances with their own leases and merged into one DeviceSnapshot. Pure: no I/O,
// no threads, no clock (every time-dependent call takes the current monotonic instant) and
// no lock (the engine calls it under its discovery lock).

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pelvane/discovery/records.hpp"

namespace pelvane::discovery {

inline constexpr std::size_t kMaxDevices = 256;
inline constexpr std::size_t kMaxInstancesPerDevice = 8;
inline constexpr std::size_t kMaxAddressLeases = 16;

struct DeviceSnapshot {
  std::string display_name;
  std::vector<std::string> capabilities;  // at most 32, byte order
  std::vector<SocketAddress> addresses;   // at most 16, preference order
  Instant lease_deadline{};
  PeerId peer_id{};
  bool operator==(const DeviceSnapshot&) const = default;
};

struct DeviceUpserted {
  DeviceSnapshot device;
};
struct DeviceRemoved {
  PeerId peer_id;
};
using DeviceChange = std::variant<DeviceUpserted, DeviceRemoved>;

const PeerId& change_peer_id(const DeviceChange& change);

// Address preference class, lower first: 0 private IPv4, 1 IPv6 fc00::/7, 2 other IPv6,
// 3 other IPv4, 4 IPv6 fe80::/10, 5 IPv4 169.254/16. The port plays no part.
std::uint8_t classify_address_scope(const SocketAddress& address);
// By class, then address bytes, then port, then (IPv6) flow information and scope id.
bool preference_less(const SocketAddress& a, const SocketAddress& b);

struct DiscoveredInstance {
  std::string display_name;
  std::vector<std::string> capabilities;  // byte order, no duplicates, at most 32
  std::vector<SocketAddress> addresses;   // preference order, no duplicates, at most 16
  std::vector<std::pair<SocketAddress, Instant>> address_leases;  // at most 16
  Instant lease_deadline{};
};

class DeviceTable {
 public:
  explicit DeviceTable(const PeerId& local_peer_id) : m_local_peer_id(local_peer_id) {}

  const PeerId& local_peer_id() const { return m_local_peer_id; }

  // Which devices keep their place when the table is full (this engine's paired and verified
  // ones); without it none does. Called under the caller's lock of the table.
  void set_kept_devices(std::function<bool(const PeerId&)> kept) { m_kept = std::move(kept); }

  // Observed: validates, merges and reports the device. A new device in a full table takes the
  // place of the device not kept whose lease ends first (reported removed); DeviceLimit only
  // when every device is kept. InvalidField.
  // Removed: remove_instance. Reset: every device removed, in PeerId order.
  DiscoveryResult<std::vector<DeviceChange>> apply_observation(const DiscoveryEvent& event, Instant now);
  std::vector<DeviceChange> remove_instance(const std::string& instance);
  std::vector<DeviceChange> remove_device(const PeerId& peer_id);
  // The device whose only instance is this name; nothing otherwise.
  std::optional<DeviceSnapshot> device_for_instance(const std::string& instance) const;
  // Raises the latest instance's lease to the deadline when later; false without the device.
  bool renew_device_lease(const PeerId& peer_id, Instant deadline);
  // Removes every instance whose lease is not later than now.
  std::vector<DeviceChange> expire_instances(Instant now);
  std::vector<DeviceSnapshot> devices_iter() const;

  std::size_t device_count() const { return m_devices.size(); }

 private:
  using Instances = std::map<std::string, DiscoveredInstance>;

  std::vector<DeviceChange> apply_observed(const DiscoveryObservation& observation, Instant now);
  DeviceSnapshot rebuild_device_snapshot(const PeerId& peer_id, const Instances& instances) const;

  PeerId m_local_peer_id;
  std::function<bool(const PeerId&)> m_kept;
  std::map<PeerId, Instances> m_devices;
  std::map<std::string, PeerId> m_instance_index;
};

// Keeps each PeerId's last change, ordered by PeerId.
std::vector<DeviceChange> coalesce_device_changes(std::vector<DeviceChange> changes);

}  // namespace pelvane::discovery

#pragma once
// Saved (paired and fallback) devices: their list ids, their stored rows and routes, and the
// changes the connection code makes to them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelvane/base/bytes.hpp"
#include "pelvane/ffi/routes.hpp"
#include "pelvane/storage/records.hpp"
#include "pelvane/transport/socket_address.hpp"

namespace pelvane::ffi {

class DashboardEngine;

// "fallback-" and 32 lower-case hex characters: the first 16 bytes of the BLAKE3 digest of
// "transfer-fallback-device-v1" with its NUL byte, the kind word ("qr" or "manual") and the key
// bytes (a device id, or the user's input exactly as given).
std::string fallback_device_id(std::string_view kind, ByteView key);
// The "qr" fallback id of a device id.
std::string qr_fallback_id(const DeviceIdBytes& device_id);

// A stored paired device: its list id, its route and its row.
struct PairedDevice {
  std::string id;  // qr_fallback_id of the row's device id
  PeerRoute route; // the row's parsable addresses in stored order, expecting the device id
  storage::ManualDeviceRow row;
};

// The PairedDevice of a stored row (its display name cleaned as every peer name is); none when
// no address of the row parses.
std::optional<PairedDevice> paired_device_entry(const storage::ManualDeviceRow& row);

// Every stored row as a PairedDevice, newest first. A failed read logs
// "PAIR load_failed code={}" and gives an empty list. Takes the storage lock itself.
std::vector<PairedDevice> load_paired_devices(DashboardEngine& engine);

// Starts the pairing handshake towards a route on the session runtime and returns at once;
// does nothing without a runtime.
void spawn_pair_handshake(DashboardEngine& engine, const std::string& route_key, const PeerRoute& route);

// Removes one address from the saved device shown under dashboard_id (its manual_devices row
// and its dashboard entry; the row goes when no address is left) and logs the outcome. Never
// fails towards its caller; takes the database and dashboard locks itself.
void forget_paired_address(DashboardEngine& engine, std::string_view dashboard_id,
                           const transport::SocketAddress& address);

}  // namespace pelvane::ffi

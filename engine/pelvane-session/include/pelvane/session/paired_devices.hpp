#pragma once
// Saved (paired and fallback) devices as the connection code changes them: their
// manual_devices rows, their route table entries and their log lines.
//
// A route's expected peer stands for its source: a typed address expects any peer, a paired
// device (or one added by its connect link) expects its device id, a discovered one its PeerId.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelvane/base/bytes.hpp"
#include "pelvane/context/routes.hpp"
#include "pelvane/storage/records.hpp"
#include "pelvane/transport/socket_address.hpp"

namespace pelvane::ffi {

class Engine;

inline constexpr std::string_view kFallbackIdPrefix = "fallback-";
inline constexpr std::string_view kFallbackKindQr = "qr";
inline constexpr std::string_view kFallbackKindManual = "manual";
// Addresses kept per saved device.
inline constexpr std::size_t kMaxSavedAddresses = 8;

// "fallback-" and 32 lower-case hex characters: the first 16 bytes of the BLAKE3 digest of
// "transfer-fallback-device-v1", a zero byte, the kind and the key bytes. Kinds: "qr" (key: a
// 32-byte device id) and "manual" (key: the typed text as given).
std::string fallback_device_id(std::string_view kind, ByteView key);
// The "qr" fallback id of a device id.
std::string qr_fallback_id(const DeviceIdBytes& device_id);
// The "qr" fallback id of each key.
std::vector<std::string> collect_qr_fallback_ids(const std::vector<DeviceIdBytes>& keys);

// A stored paired device: its list id, its route and its row.
struct PairedDevice {
  std::string id;  // qr_fallback_id of the row's device id
  PeerRoute route; // the row's parsable addresses in stored order, expecting the device id
  storage::ManualDeviceRow row;
};

// The PairedDevice of a stored row (its display name cleaned as every peer name is); none when
// no address of the row parses.
std::optional<PairedDevice> paired_device_entry(const storage::ManualDeviceRow& row);
// One PairedDevice per row whose addresses parse; others are dropped.
std::vector<PairedDevice> collect_manual_devices(const std::vector<storage::ManualDeviceRow>& rows);

// Every stored row as a PairedDevice, newest first. A failed read logs
// "PAIR load_failed code={}" and gives an empty list. Takes the storage lock itself.
std::vector<PairedDevice> load_paired_devices(Engine& engine);

// The origin a save stores: added and reverse as named; keep_stored keeps a stored row's
// origin ("added" without a row). A stored "added" never goes back to "reverse".
enum class SaveOrigin : std::uint8_t { added = 0, reverse = 1, keep_stored = 2 };

// Stores the device reached through route_key: the answering address first, then the
// candidates of its routes (the qr id's, then route_key's) and its stored addresses, at most 8.
// The row is upserted (evicting old rows per origin), the routes under route_key and the qr id
// become the merged addresses expecting the device id, a discovered route of the device gains
// the addresses it lacks, and "PAIR saved ..." or "PAIR save_failed ..." is logged. Never fails
// towards its caller; takes the route table and storage locks itself, one at a time.
void save_paired_device(Engine& engine, std::string_view route_key, const DeviceIdBytes& device_id,
                        std::string_view display_name, std::string_view platform,
                        const transport::SocketAddress& address, SaveOrigin origin);

// Removes one address from the saved device reached through route_key (its manual_devices
// row, deleted when no address is left, and its routes) and logs the outcome. Never fails
// towards its caller; takes the route table and storage locks itself, one at a time.
void forget_paired_address(Engine& engine, std::string_view route_key,
                           const transport::SocketAddress& address);

}  // namespace pelvane::ffi

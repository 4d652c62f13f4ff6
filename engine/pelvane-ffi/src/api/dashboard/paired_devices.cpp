#include "pelvane/ffi/dashboard/paired_devices.hpp"

#include <string>

#include "pelvane/base/blake3.hpp"
#include "pelvane/base/hex.hpp"
#include "pelvane/ffi/dashboard/builders.hpp"
#include "pelvane/ffi/dashboard/text.hpp"
#include "pelvane/ffi/engine.hpp"

namespace pelvane::ffi {

std::string fallback_device_id(std::string_view kind, ByteView key) {
  static constexpr std::string_view kContext{"transfer-fallback-device-v1\0", 28};
  Blake3Hasher hasher;
  hasher.update(ByteView(reinterpret_cast<const std::uint8_t*>(kContext.data()), kContext.size()));
  hasher.update(ByteView(reinterpret_cast<const std::uint8_t*>(kind.data()), kind.size()));
  hasher.update(key);
  const Digest digest = hasher.finalize();
  return std::string(kFallbackPrefix) + to_hex(ByteView(digest.data(), 16));
}

std::string qr_fallback_id(const DeviceIdBytes& device_id) {
  return fallback_device_id("qr", ByteView(device_id.data(), device_id.size()));
}

std::optional<PairedDevice> paired_device_entry(const storage::ManualDeviceRow& row) {
  auto candidates = parse_socket_addrs(row.addresses);
  if (candidates.empty()) return std::nullopt;
  PeerRoute route{std::move(candidates), {}, ExpectedPeer::device(row.device_id)};
  PairedDevice device{qr_fallback_id(row.device_id), std::move(route), row};
  // The stored name came from the peer: listed only in its cleaned form.
  device.row.display_name = clean_peer_name(row.display_name, short_device_id(row.device_id));
  return device;
}

std::vector<PairedDevice> load_paired_devices(DashboardEngine& engine) {
  std::optional<storage::StorageResult<std::vector<storage::ManualDeviceRow>>> rows;
  {
    std::lock_guard guard(engine.storage_lock);
    if (engine.repository) rows = engine.repository->list_manual_devices();
  }
  if (!rows || !*rows) {
    const std::string_view code = rows ? (*rows).error().code() : storage::codes::open_failed;
    engine_log(engine, "PAIR load_failed code=" + std::string(code));
    return {};
  }
  return collect_manual_devices(**rows);
}

// TODO(pairing): the pairing handshake comes with the reaching-peers work; until then a fallback
// device is listed without one.
void spawn_pair_handshake(DashboardEngine&, const std::string&, const PeerRoute&) {}

// TODO(pairing): the saved-device list and its manual_devices rows; until they exist there is
// no saved address to forget.
void forget_paired_address(DashboardEngine&, std::string_view, const transport::SocketAddress&) {}

}  // namespace pelvane::ffi

#pragma once
// Fallback devices: a peer the user reaches by its numeric address or by the signed connect
// link it shows becomes a device-list entry under a fallback id, backed by a route, and a
// pairing handshake towards it starts at once. Also this device's own connect details for the
// QR dialog. `engine` is the published engine, or null before start-up. Bridge worker threads;
// the route table, trust and dashboard locks are taken one at a time, the dashboard lock last.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pelvane/base/result.hpp"
#include "pelvane/bridge/records.hpp"
#include "pelvane/context/routes.hpp"
#include "pelvane/links/local_addresses.hpp"

namespace pelvane::ffi {

class Dashboard;
class Engine;
struct DashboardState;

inline constexpr std::size_t kMaxManualInputBytes = 2048;
inline constexpr std::uint64_t kConnectDetailsLifetimeSeconds = 300;
inline constexpr std::string_view kManualPlatformLabel = "Manual connection";

// Adds a device from a connect link or a manual socket address. Codes: invalidConnection,
// connectionExpired, connectionTampered, selfConnection, deviceAlreadyListed.
bridge::DashboardCommandResult add_fallback_connection(Dashboard& dashboard, const std::shared_ptr<Engine>& engine,
                                                       std::string_view input);

// This device's link addresses ("<kind> <address>"), a freshly signed connect link and its
// expiry (now + 300 s). Failures: "dashboard.not_initialized", "connection.no_local_address",
// "connection.clock_invalid", "connection.random_failed" and the link builder's codes.
Result<bridge::FallbackConnectionDetails, std::string> fallback_connection_details(Engine* engine);

// Lists (adds or replaces) a fallback device, sorted by id, unless discovery or a relay lists
// the peer already: then any entry under `id` goes and the result is false. Caller holds the
// dashboard lock; raises the revision when the list changed.
bool list_fallback_device(DashboardState& state, const std::string& id, const std::string& display_name,
                          std::string_view label, const PeerRoute& route, bool verified,
                          const std::string& device_id_text);

// Removes a fallback device's entry and its device-route key; publishes when the list changed.
void remove_fallback_device(Dashboard& dashboard, std::string_view id);

// Whether the trust store holds the device as verified (takes the trust lock).
bool device_id_is_verified(Engine& engine, const DeviceIdBytes& device_id);

}  // namespace pelvane::ffi

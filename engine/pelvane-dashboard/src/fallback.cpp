/*
 * Adds devices by typed address or connect link, and builds the link that this engine offers to
 * others. add_fallback_connection reads the input into a FallbackTarget, stores its route in the
 * engine, lists the device and then starts pairing. The id is derived from the input or from the
 * link's device id, so the same input leads back to the same entry. The dashboard state is changed
 * under its lock, and watchers get a snapshot after the lock is released.
 */
#include "pelvane/dashboard/fallback.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "pelvane/base/hex.hpp"
#include "pelvane/context/engine.hpp"
#include "pelvane/dashboard/builders.hpp"
#include "pelvane/dashboard/dashboard.hpp"
#include "pelvane/dashboard/device_settings.hpp"
#include "pelvane/dashboard/edits.hpp"
#include "pelvane/dashboard/watchers.hpp"
#include "pelvane/links/links.hpp"
#include "pelvane/links/local_addresses.hpp"
#include "pelvane/session/paired_devices.hpp"
#include "pelvane/session/pairing.hpp"

namespace pelvane::ffi {
namespace {

using bridge::DashboardErrorCode;
using transport::SocketAddress;

// Whole seconds since the Unix epoch; none before it.
std::optional<std::uint64_t> unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Folds the link errors into three dashboard codes. A kind without its own case, including one
// added later, counts as an invalid connection.
DashboardErrorCode link_refusal(ConnectionLinkErrorKind kind) {
  switch (kind) {
    case ConnectionLinkErrorKind::Expired:
    case ConnectionLinkErrorKind::Lifetime: return DashboardErrorCode::connectionExpired;
    case ConnectionLinkErrorKind::Tampered:
    case ConnectionLinkErrorKind::IdentityMismatch: return DashboardErrorCode::connectionTampered;
    default: return DashboardErrorCode::invalidConnection;
  }
}

// The id, list name and route of one input, or the refusal.
struct FallbackTarget {
  std::string id;
  std::string name;
  PeerRoute route;
};

// Input that looks like a connect link must parse as one. It is not tried as an address
// afterwards, so a damaged link reports a link error.
Result<FallbackTarget, DashboardErrorCode> read_input(std::string_view input, std::uint64_t now) {
  if ((input.size() >= 10 && input.starts_with("pelvane://")) || is_connect_link(input)) {
    auto link = parse_connect_link(input, now);
    if (!link) return fail(link_refusal(link.error().kind));
    // The list name shows the first IPv4 address, or the first address of all when the link has no
    // IPv4 one. The choice affects only the name; the route is built from the whole link.
    const auto named = std::find_if(link->addresses.begin(), link->addresses.end(),
                                    [](const SocketAddress& address) { return address.is_v4(); });
    const SocketAddress& shown = named != link->addresses.end() ? *named : link->addresses.front();
    return FallbackTarget{qr_fallback_id(link->device_id), "QR " + shown.to_string(), connect_link_route(*link)};
  }
  if (input.size() > kMaxManualInputBytes) return fail(DashboardErrorCode::invalidConnection);
  auto address = parse_socket_address(input);
  if (!address) return fail(DashboardErrorCode::invalidConnection);
  // The key is the text as typed, not the parsed address. An address alone does not tell who
  // answers there, so the route below expects any peer.
  const ByteView key(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  return FallbackTarget{fallback_device_id("manual", key), "Manual " + address->to_string(),
                        PeerRoute{{*address}, {}, ExpectedPeer::any()}};
}

std::uint16_t engine_port(Engine& engine) {
  const std::uint16_t bound = engine.listener.port.load();
  return bound != 0 ? bound : engine.listener.fallback_port.load();
}

std::vector<std::string> candidate_texts(const PeerRoute& route) {
  std::vector<std::string> out;
  for (const auto& candidate : route.candidates) out.push_back(candidate.to_string());
  return out;
}

}  // namespace

// Takes the trust lock itself, so call it without holding that lock.
bool device_id_is_verified(Engine& engine, const DeviceIdBytes& device_id) {
  std::lock_guard guard(engine.trust.lock);
  return identity::trust_is_verified(engine.trust.store, device_id);
}

// Adds or refreshes one entry in a state the caller has locked, and returns false if the device is
// already listed. A route that expects a certain device id is matched by peer id and addresses;
// any other route has no peer id and is matched by addresses alone.
bool list_fallback_device(DashboardState& state, const std::string& id, const std::string& display_name,
                          std::string_view label, const PeerRoute& route, bool verified,
                          const std::string& device_id_text) {
  const auto addresses = candidate_texts(route);
  const bool qr = route.expected_peer.tag == ExpectedPeer::Tag::DeviceId;
  const std::optional<std::string> peer_id =
      qr ? std::optional<std::string>(peer_id_text(route.expected_peer.device_id)) : std::nullopt;
  if (find_listed_device(state.devices, peer_id, addresses) != nullptr) {
    // The device already listed wins: the entry and the route mapping under this id are dropped.
    // The revision rises only if an entry really went away.
    const std::size_t before = state.devices.size();
    remove_device(state.devices, id);
    state.device_routes.erase(id);
    if (state.devices.size() != before) raise_revision(state);
    return false;
  }
  // Without a peer id, a mapping left by an earlier listing under this id must go, or the entry
  // would still point to that peer.
  if (peer_id) state.device_routes[id] = *peer_id;
  else state.device_routes.erase(id);

  bridge::DashboardDevice entry;
  entry.device_id = id;
  entry.display_name = display_name;
  entry.platform = label.empty() ? std::string(kManualPlatformLabel) : std::string(label);
  entry.addresses = addresses;
  entry.reachable = true;
  entry.verified = verified;
  entry.verified_identity = device_id_text;
  entry.auto_receive = std::any_of(state.auto_receive_rules.begin(), state.auto_receive_rules.end(),
                                   [&](const auto& rule) { return rule.enabled && rule.device_id == device_id_text; });
  // Replacing an entry with the same id avoids a double, and the sort below makes the order depend
  // on the ids and not on when devices were added.
  auto existing = std::find_if(state.devices.begin(), state.devices.end(),
                               [&](const bridge::DashboardDevice& device) { return device.device_id == id; });
  if (existing != state.devices.end()) *existing = std::move(entry);
  else state.devices.push_back(std::move(entry));
  std::stable_sort(state.devices.begin(), state.devices.end(),
                   [](const auto& a, const auto& b) { return a.device_id < b.device_id; });
  raise_revision(state);
  return true;
}

// Ids that are not fallback ids are ignored, so entries from other sources cannot be removed here.
// If the id is not listed, nothing changes and no watcher is called.
void remove_fallback_device(Dashboard& dashboard, std::string_view id) {
  if (!is_fallback_id(id)) return;
  bridge::DashboardSnapshot snapshot;
  {
    auto state = lock_dashboard_state(dashboard);
    const std::size_t before = state->devices.size();
    remove_device(state->devices, id);
    if (state->devices.size() == before) return;
    if (auto it = state->device_routes.find(id); it != state->device_routes.end()) state->device_routes.erase(it);
    snapshot = commit_dashboard_change(*state);
  }
  // Notifying outside the lock lets a watcher read the dashboard state without waiting for this
  // thread.
  notify_dashboard_watchers(dashboard, snapshot);
}

// The checks come before any change, so input refused as unreadable, expired or pointing to this
// engine itself leaves routes and list as they were.
bridge::DashboardCommandResult add_fallback_connection(Dashboard& dashboard, const std::shared_ptr<Engine>& engine,
                                                       std::string_view input) {
  if (engine == nullptr) return answer_command(dashboard, DashboardErrorCode::invalidConnection, false);
  const auto now = unix_seconds();
  if (!now) return answer_command(dashboard, DashboardErrorCode::invalidConnection, false);
  auto target = read_input(input, *now);
  if (!target) return answer_command(dashboard, target.error(), false);
  if (is_self_route(*engine, target->route))
    return answer_command(dashboard, DashboardErrorCode::selfConnection, false);

  // An equal route is left alone, so adding the same input again raises no route generation.
  const auto old = engine->routes.get(target->id);
  if (!old || *old != target->route) engine->routes.set(target->id, target->route);

  bool verified = false;
  std::string device_id_text;
  // The identity text is filled only for a device id that is already verified; otherwise it stays
  // empty. The trust lock is released again before the state lock is taken, so the two are not
  // nested here.
  if (target->route.expected_peer.tag == ExpectedPeer::Tag::DeviceId &&
      device_id_is_verified(*engine, target->route.expected_peer.device_id)) {
    verified = true;
    const auto& id = target->route.expected_peer.device_id;
    device_id_text = to_hex(ByteView(id.data(), id.size()));
  }
  bool listed = false;
  bridge::DashboardSnapshot snapshot;
  {
    auto state = lock_dashboard_state(dashboard);
    listed = list_fallback_device(*state, target->id, target->name, "", target->route, verified, device_id_text);
    snapshot = clone_dashboard_snapshot(*state);
  }
  notify_dashboard_watchers(dashboard, snapshot);
  // The caller gets the current snapshot along with the refusal, and no handshake is started.
  if (!listed) return {std::move(snapshot), DashboardErrorCode::deviceAlreadyListed};
  spawn_pair_handshake(engine, target->id, target->route);
  return {std::move(snapshot), std::nullopt};
}

// The steps run in order, and the first one that fails returns its error code as text.
Result<bridge::FallbackConnectionDetails, std::string> fallback_connection_details(Engine* engine) {
  if (engine == nullptr) return fail(std::string("dashboard.not_initialized"));
  auto ranked = connect_link_addresses(engine_port(*engine));
  if (!ranked) return fail(ranked.error().code);
  const auto now = unix_seconds();
  if (!now) return fail(std::string("connection.clock_invalid"));
  auto nonce = generate_link_nonce();
  if (!nonce) return fail(nonce.error().code);
  // Compares against the maximum minus the lifetime, because the sum itself could wrap to a time
  // in the past. With a lifetime of 600, a clock at 1000 gives 1600, while a clock less than 600
  // below the maximum gives the maximum.
  const std::uint64_t expires_at = *now > std::numeric_limits<std::uint64_t>::max() - kConnectDetailsLifetimeSeconds
                                       ? std::numeric_limits<std::uint64_t>::max()
                                       : *now + kConnectDetailsLifetimeSeconds;
  std::vector<SocketAddress> addresses;
  for (const auto& entry : *ranked) addresses.push_back(entry.address);
  auto link = build_connect_link(engine->identity().device, *nonce, addresses, *now, expires_at);
  if (!link) return fail(link_error_code(link.error()));
  // The displayed addresses come from the same ranking as those in the link, and the expiry is the
  // one given to the link.
  return bridge::FallbackConnectionDetails{collect_fallback_addresses(*ranked), std::move(*link), expires_at};
}

}  // namespace pelvane::ffi

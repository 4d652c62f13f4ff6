/*
 * Keeps a locked map from keys to peer routes, plus the set of keys that came from discovery, and
 * finds routes by key or by device identity. Changing calls update both under the lock, raise the
 * generation, and notify once the lock is released; edit_quietly does neither of the last two. A
 * waiter subscribes, searches, then sleeps until a change or its deadline.
 */
#include "pelvane/context/routes.hpp"

#include <asio/this_coro.hpp>

#include "pelvane/base/hex.hpp"
#include "pelvane/context/child_tasks.hpp"
#include "pelvane/context/engine.hpp"
#include "pelvane/context/text.hpp"

namespace pelvane::ffi {

std::string peer_id_text(const DeviceIdBytes& device_id) {
  // Takes the first 16 bytes only, which gives 32 hex digits.
  return to_hex(ByteView(device_id.data(), 16));
}

std::string relay_label(const RelayRoute& relay) {
  return relay.relay_name ? short_device_id(relay.relay_device_id) : std::string("local");
}

bool ExpectedPeer::matches(const DeviceIdBytes& id) const {
  switch (tag) {
    case Tag::PeerIdText: return peer_id_text == ffi::peer_id_text(id);
    case Tag::DeviceId: return device_id == id;
    // Names no particular device, so an identity search must not pick such a route.
    case Tag::AnyPeer: return false;
  }
  return false;
}

void RouteTable::set(const std::string& key, PeerRoute route) {
  {
    std::lock_guard guard(m_lock);
    m_routes[key] = std::move(route);
    // The key stops being discovered, so the next replace_discovered does not clear it as an old
    // discovery.
    m_discovered.erase(key);
    ++m_generation;
  }
  notify_change();
}

void RouteTable::erase(const std::string& key) {
  {
    std::lock_guard guard(m_lock);
    m_routes.erase(key);
    m_discovered.erase(key);
    ++m_generation;
  }
  notify_change();
}

void RouteTable::edit(const std::function<bool(std::map<std::string, PeerRoute>&)>& edit) {
  {
    std::lock_guard guard(m_lock);
    // False means no change: the generation stays and nobody is notified. The callback runs with
    // m_lock held.
    if (!edit(m_routes)) return;
    // Forgets discovered keys whose route the callback removed, so no mark outlives its route.
    std::erase_if(m_discovered, [&](const std::string& key) { return !m_routes.contains(key); });
    ++m_generation;
  }
  notify_change();
}

std::optional<PeerRoute> RouteTable::get(const std::string& key) const {
  std::lock_guard guard(m_lock);
  auto it = m_routes.find(key);
  if (it == m_routes.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> RouteTable::find_key_by_identity(const DeviceIdBytes& device_id) const {
  std::lock_guard guard(m_lock);
  for (const auto& [key, route] : m_routes) {
    // With several matches the smallest key wins, as the map is walked in key order.
    if (route.expected_peer.matches(device_id)) return key;
  }
  return std::nullopt;
}

bool RouteTable::replace_discovered(const std::map<std::string, PeerRoute>& routes) {
  {
    std::lock_guard guard(m_lock);
    const auto before = m_routes;
    for (const auto& key : m_discovered) m_routes.erase(key);
    m_discovered.clear();
    for (const auto& [key, route] : routes) {
      // Overwrites any route already under this key and marks it discovered, so a later
      // replacement may remove it.
      m_routes[key] = route;
      m_discovered.insert(key);
    }
    // Finding the same routes again wakes nobody. By now m_discovered is already rebuilt, even if
    // the map is equal.
    if (m_routes == before) return false;
    ++m_generation;
  }
  notify_change();
  return true;
}

std::optional<PeerRoute> RouteTable::get_discovered(const std::string& key) const {
  std::lock_guard guard(m_lock);
  if (!m_discovered.contains(key)) return std::nullopt;
  auto it = m_routes.find(key);
  if (it == m_routes.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, PeerRoute> RouteTable::discovered_routes() const {
  std::lock_guard guard(m_lock);
  std::map<std::string, PeerRoute> out;
  for (const auto& key : m_discovered) {
    // edit_quietly can remove a route and leave its discovered mark, so the key may be missing
    // here.
    if (auto it = m_routes.find(key); it != m_routes.end()) out.emplace(key, it->second);
  }
  return out;
}

void RouteTable::edit_quietly(const std::function<void(std::map<std::string, PeerRoute>&)>& edit) {
  std::lock_guard guard(m_lock);
  edit(m_routes);
}

std::uint64_t RouteTable::generation() const {
  std::lock_guard guard(m_lock);
  return m_generation;
}

std::optional<PeerRoute> lookup_peer_route(Engine& engine, const std::string& key,
                                           const DeviceIdBytes& device_id) {
  if (auto route = engine.routes.get(key)) return route;
  auto other = engine.routes.find_key_by_identity(device_id);
  if (!other) return std::nullopt;
  // The lock was released after the search, so the route may be gone by now; the result is then
  // empty.
  return engine.routes.get(*other);
}

std::optional<std::string> find_route_key_by_identity(Engine& engine,
                                                      const DeviceIdBytes& device_id) {
  return engine.routes.find_key_by_identity(device_id);
}

asio::awaitable<std::optional<PeerRoute>> wait_for_peer_route(Engine& engine, std::string key) {
  const auto deadline = transport::deadline_after(transport::Duration::from_secs(kRouteWaitSeconds));
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto ticket = engine.routes.subscribe(executor);  // before the search: no change is missed
    // Checked before the deadline, so a route that arrives at the last moment is still returned.
    if (auto route = engine.routes.get(key)) co_return route;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) co_return std::nullopt;
    if (detail::is_cancelled(co_await asio::this_coro::cancellation_state)) co_return std::nullopt;
    if (!co_await ticket.wait(deadline)) co_return std::nullopt;
  }
}

}  // namespace pelvane::ffi

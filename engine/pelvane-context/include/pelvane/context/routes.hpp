#pragma once
// Peer routes: how to reach one peer (direct candidates, relays) and whom to expect there.
// The engine keeps one route table keyed by the device key text of the dashboard; readers get
// independent copies. The table lock is held for one search or one walk, never across a wait.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "pelvane/transport/signal.hpp"
#include "pelvane/transport/socket_address.hpp"

namespace pelvane::ffi {

using DeviceIdBytes = std::array<std::uint8_t, 32>;

// One direct address to try.
using ConnectionCandidate = transport::SocketAddress;

// At most this many candidates per discovered route.
inline constexpr std::size_t kMaxDiscoveredCandidates = 16;

struct RelayRoute {
  std::optional<std::string> relay_name;  // absent: this engine's own relay server
  DeviceIdBytes relay_device_id{};
  DeviceIdBytes peer_device_id{};
  bool operator==(const RelayRoute&) const = default;
};

struct ExpectedPeer {
  enum class Tag : std::uint8_t { PeerIdText = 0, DeviceId = 1, AnyPeer = 2 };
  Tag tag = Tag::AnyPeer;
  std::string peer_id_text;      // PeerIdText: 32 lower-case hex characters
  DeviceIdBytes device_id{};     // DeviceId
  std::uint8_t device_flag = 0;  // DeviceId: set by the table's writer, carried unchanged

  static ExpectedPeer any() { return {}; }
  static ExpectedPeer peer_id(std::string text) { return {Tag::PeerIdText, std::move(text), {}, 0}; }
  static ExpectedPeer device(const DeviceIdBytes& id, std::uint8_t flag = 0) {
    return {Tag::DeviceId, {}, id, flag};
  }
  // PeerIdText: equal to the hex of the first 16 bytes; DeviceId: all 32 bytes; AnyPeer: never.
  bool matches(const DeviceIdBytes& device_id) const;
  bool operator==(const ExpectedPeer&) const = default;
};

struct PeerRoute {
  std::vector<ConnectionCandidate> candidates;
  std::vector<RelayRoute> relay_routes;
  ExpectedPeer expected_peer;
  bool operator==(const PeerRoute&) const = default;
};

// The first 16 bytes of a device id as 32 lower-case hex characters.
std::string peer_id_text(const DeviceIdBytes& device_id);

// The relay label of RELAY_ROUTE log lines: "local" for this engine's own relay server, else
// the short id of the relay's device.
std::string relay_label(const RelayRoute& relay);

class RouteTable {
 public:
  // Writers: store or remove an entry, then raise the route-change signal.
  void set(const std::string& key, PeerRoute route);
  void erase(const std::string& key);
  // Raised by the writers after every change and by the transfer control command.
  void notify_change() {
    m_changed.notify_all();
    if (m_also_notify != nullptr) m_also_notify->notify_all();
  }
  // A second signal raised with every route change (the engine's session wake-up). Set once,
  // before any writer runs.
  void also_notify(transport::BroadcastSignal* signal) { m_also_notify = signal; }
  transport::BroadcastSignal::Ticket subscribe(const asio::any_io_executor& executor) {
    return m_changed.subscribe(executor);
  }

  // Several changes under one hold of the lock (saved devices): edit returns whether it changed
  // anything; then the generation and the signal are raised once, after the lock is released.
  void edit(const std::function<bool(std::map<std::string, PeerRoute>&)>& edit);
  // One walk of the entries under the lock.
  template <class F>
  auto inspect(F&& walk) const {
    std::lock_guard guard(m_lock);
    return walk(std::as_const(m_routes));
  }

  std::optional<PeerRoute> get(const std::string& key) const;
  // Key of the first entry (in key byte order) whose expected peer matches.
  std::optional<std::string> find_key_by_identity(const DeviceIdBytes& device_id) const;

  // Discovery's entries, replaced as a whole: every entry discovery wrote is removed and these
  // are stored (keys are PeerId texts). True, with the signal raised, when the table changed.
  bool replace_discovered(const std::map<std::string, PeerRoute>& routes);
  // The entry under key only when discovery wrote it.
  std::optional<PeerRoute> get_discovered(const std::string& key) const;
  // Copies of every entry discovery wrote, by key.
  std::map<std::string, PeerRoute> discovered_routes() const;
  // Changes entries in place under the lock, raising neither the generation nor the signal;
  // the edit must not remove discovery's entries, and entries it adds are not discovery's.
  void edit_quietly(const std::function<void(std::map<std::string, PeerRoute>&)>& edit);
  // Raised by one with every change of the table.
  std::uint64_t generation() const;

 private:
  mutable std::mutex m_lock;
  std::map<std::string, PeerRoute> m_routes;  // byte order of the keys
  std::set<std::string> m_discovered;         // keys whose entry discovery wrote
  std::uint64_t m_generation = 0;
  transport::BroadcastSignal m_changed;
  transport::BroadcastSignal* m_also_notify = nullptr;
};

inline constexpr std::uint64_t kRouteWaitSeconds = 5;

class Engine;

// The entry under key; else the entry found by identity (lock released in between).
std::optional<PeerRoute> lookup_peer_route(Engine& engine, const std::string& key,
                                           const DeviceIdBytes& device_id);
std::optional<std::string> find_route_key_by_identity(Engine& engine,
                                                      const DeviceIdBytes& device_id);
// The entry under key, waiting up to 5 seconds for a writer to store it.
asio::awaitable<std::optional<PeerRoute>> wait_for_peer_route(Engine& engine, std::string key);

}  // namespace pelvane::ffi

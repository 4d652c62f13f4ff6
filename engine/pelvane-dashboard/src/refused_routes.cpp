/*
 * Tests over TCP whether discovered addresses accept connections, withdraws a peer's discovered
 * route, and brings it back once an address answers. Withdrawal drops the device from the
 * discovery table and files its candidates in a size-limited map of refused routes. Restoring
 * probes first, then deletes that entry and feeds the observation through the normal discovery
 * change path. The refused map has its own lock, which withdrawal takes while holding the
 * discovery lock, so code here must not wait for them in the opposite order.
 */
#include "pelvane/dashboard/refused_routes.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pelvane/context/engine.hpp"
#include "pelvane/dashboard/discovery_changes.hpp"
#include "pelvane/dashboard/parts.hpp"

namespace pelvane::ffi {
namespace {

using Clock = std::chrono::steady_clock;

// One non-blocking connect bounded by the deadline; the socket is closed either way.
bool connect_once(const ConnectionCandidate& candidate, Clock::time_point deadline) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (candidate.is_v4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(candidate.port);
    std::memcpy(&in->sin_addr, candidate.ip.data(), 4);
    length = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(candidate.port);
    in6->sin6_flowinfo = htonl(candidate.flowinfo);
    in6->sin6_scope_id = candidate.scope_id;
    std::memcpy(&in6->sin6_addr, candidate.ip.data(), 16);
    length = sizeof(sockaddr_in6);
  }
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0;
  if (!connected && errno == EINPROGRESS) {
    for (;;) {
      // The time left is worked out again on each pass, so a poll interrupted by a signal does not
      // extend the deadline. The cast truncates: with 0.6 ms left it yields 0 and the attempt ends
      // unconnected.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      pollfd waiting{fd, POLLOUT, 0};
      const int ready = ::poll(&waiting, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 1) {
        int error = 0;
        socklen_t size = sizeof error;
        // A socket also becomes ready when its connect fails, so readiness proves nothing by
        // itself; SO_ERROR must be 0.
        connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
      }
      break;
    }
  }
  ::close(fd);
  return connected;
}

}  // namespace

// Candidates are tried in order and each gets the full timeout: three silent ones at 200 ms take
// about 600 ms. An empty list returns false.
bool connect_probe(const std::vector<ConnectionCandidate>& candidates, std::chrono::milliseconds timeout) {
  for (const auto& candidate : candidates) {
    if (connect_once(candidate, Clock::now() + timeout)) return true;
  }
  return false;
}

bool withdraw_refused_route(Engine& engine, std::string_view key,
                            const std::vector<ConnectionCandidate>& candidates, std::string_view reason) {
  auto peer_id = discovery::parse_txt_device_id(key);
  if (!peer_id) return false;
  const std::string key_text(key);

  std::unique_lock discovery_lock(dashboard_parts(engine).discovery.lock);
  auto route = engine.routes.get_discovered(key_text);
  // The route must still hold exactly the candidates the caller passed; if discovery has replaced
  // them meanwhile, the refusal says nothing about the new ones and the route stays.
  if (!route || route->expected_peer != ExpectedPeer::peer_id(key_text) || route->candidates != candidates) {
    return false;
  }
  auto changes = dashboard_parts(engine).discovery.devices.remove_device(*peer_id);
  {
    std::lock_guard guard(dashboard_parts(engine).refused.lock);
    // A key already in the map is overwritten and needs no room, so another entry is evicted just
    // for a new key.
    if (!dashboard_parts(engine).refused.routes.contains(key_text) && dashboard_parts(engine).refused.routes.size() >= kMaxRefusedRoutes) {
      dashboard_parts(engine).refused.routes.erase(dashboard_parts(engine).refused.routes.begin());
    }
    dashboard_parts(engine).refused.routes.insert_or_assign(key_text, RefusedRoute{candidates, Clock::now(), std::nullopt, false});
  }
  // Ownership of the discovery lock moves into this call; nothing after it may rely on holding
  // that lock.
  sync_discovered_devices(engine, std::move(discovery_lock), changes, true,
                          "DISCOVERY refused_route_withdrawn reason=" + std::string(reason) + " peer_id=" + key_text +
                              " candidates=" + candidate_texts(candidates));
  return true;
}

void restore_refused_route(const std::shared_ptr<Engine>& engine, discovery::DiscoveryObservation observation,
                           const std::string& key) {
  // Probing can block for the timeout on each address, so it runs before any lock is taken here.
  if (!connect_probe(observation.addresses, kConnectProbeTimeout)) {
    std::lock_guard guard(dashboard_parts(*engine).refused.lock);
    // A failed probe keeps the entry and clears its in-flight mark. The lookup allows for the
    // entry having been removed during the probe.
    if (auto entry = dashboard_parts(*engine).refused.routes.find(key); entry != dashboard_parts(*engine).refused.routes.end()) {
      entry->second.probe_in_flight = false;
    }
    return;
  }
  {
    std::lock_guard guard(dashboard_parts(*engine).refused.lock);
    dashboard_parts(*engine).refused.routes.erase(key);
  }
  engine_log(*engine, "DISCOVERY refused_route_restored peer_id=" + key);
  (void)apply_discovery_changes(engine, ResolvedChange{std::move(observation)});
}

}  // namespace pelvane::ffi

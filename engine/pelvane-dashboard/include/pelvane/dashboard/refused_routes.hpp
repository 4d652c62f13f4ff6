#pragma once
// Routes of discovered peers whose every candidate failed: withdrawn from the route table and
// the device list, remembered for a later re-probe.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelvane/context/routes.hpp"
#include "pelvane/discovery/records.hpp"

namespace pelvane::ffi {

class Engine;

inline constexpr std::size_t kMaxRefusedRoutes = 64;
// A refused peer observed again with the same candidates is re-probed at most this often.
inline constexpr auto kRouteProbeInterval = std::chrono::seconds(10);
inline constexpr auto kConnectProbeTimeout = std::chrono::seconds(1);

// One withdrawn route, kept under the engine's refused-route lock by PeerId text.
struct RefusedRoute {
  std::vector<ConnectionCandidate> candidates;  // the addresses whose probe failed
  discovery::Instant withdrawn_at{};
  std::optional<discovery::Instant> last_probe_at;
  bool probe_in_flight = false;
};

// Withdraws the discovered peer's route when the key is a PeerId text and the route stored
// under it expects that text with exactly these candidates (same order); remembers the peer
// in the refused-route table (64 entries; the smallest key makes room) and republishes the
// device list. Reasons: "send", "refresh". Returns whether the route was withdrawn. Callers
// hold no engine lock.
bool withdraw_refused_route(Engine& engine, std::string_view key,
                            const std::vector<ConnectionCandidate>& candidates, std::string_view reason);

// Body of a "pelvane-route-probe" thread: connects to each observed address in order (1 s
// each); the first that answers brings the peer back (its entry leaves the table and the
// observation is applied again), otherwise the entry's probe mark is cleared.
void restore_refused_route(const std::shared_ptr<Engine>& engine, discovery::DiscoveryObservation observation,
                           const std::string& key);

// Plain TCP connects, one candidate after the other, each within the time-out; true at the
// first that connects (closed at once).
bool connect_probe(const std::vector<ConnectionCandidate>& candidates, std::chrono::milliseconds timeout);

}  // namespace pelvane::ffi

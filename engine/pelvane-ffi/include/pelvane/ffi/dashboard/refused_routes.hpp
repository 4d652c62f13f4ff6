#pragma once
// Routes of discovered peers whose every candidate failed: withdrawn from the route table and
// the device list, remembered for a later re-probe.

#include <string_view>
#include <vector>

#include "pelvane/ffi/routes.hpp"

namespace pelvane::ffi {

class DashboardEngine;

// Withdraws the discovered peer's route when the key is a PeerId text and the route stored
// under it expects that text with exactly these candidates (same order); remembers the peer
// in the refused-route table and republishes the device list. Reasons: "send", "refresh".
// Returns whether the route was withdrawn. Callers hold no engine lock.
bool withdraw_refused_route(DashboardEngine& engine, std::string_view key,
                            const std::vector<ConnectionCandidate>& candidates, std::string_view reason);

}  // namespace pelvane::ffi

#pragma once
// The engine's own probe passes: the pairing probe that shows stored paired devices while they
// answer and hides them when they stop, and the refresh the UI asks for, which re-verifies the
// discovered peers and withdraws the routes of those that no longer answer. Each pass runs on a
// thread of its own ("pelvane-manual-probe", "pelvane-manual-probe-now",
// "pelvane-refresh-verify"), never on the session runtime, and blocks only that thread.

#include <chrono>
#include <cstddef>
#include <memory>

#include "pelvane/bridge/records.hpp"

namespace pelvane::ffi {

class Dashboard;
class Engine;

inline constexpr auto kPairingProbeInterval = std::chrono::seconds(30);

// One pairing probe pass; returns at once while another pass of the engine runs. Shows the
// stored devices that answer, hides the listed ones that do not, and logs
// "PAIR probe checked={} shown={} hidden={}" when it did either.
void probe_paired_devices(const std::shared_ptr<Engine>& engine);
// Starts one pass on "pelvane-manual-probe-now" unless a pass runs.
void start_pairing_probe_now(std::shared_ptr<Engine> engine);
// Starts "pelvane-manual-probe" for the life of the process: a pass at once, then one 30 s
// after the end of each pass. Logs "PAIR probe_timer_start_failed" when it cannot start.
void start_pairing_probe_timer(std::shared_ptr<Engine> engine);

// Body of bridge function 20: raises the revision and publishes; with an engine also raises the
// refresh generation, starts one re-verification of the discovered peers (unless one runs) and
// an immediate pairing probe pass. Never carries an error code.
bridge::DashboardCommandResult refresh_dashboard(Dashboard& dashboard, const std::shared_ptr<Engine>& engine);

// Probes every discovered route twice (batches of 16) and withdraws those that did not
// answer; logs "DISCOVERY refresh_verified checked={} removed={}" and returns the count.
std::size_t refresh_verified_peers(Engine& engine);

}  // namespace pelvane::ffi

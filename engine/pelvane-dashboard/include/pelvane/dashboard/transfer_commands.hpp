#pragma once
// The user's answers about transfers in flight: an incoming offer (accept, reject, block), a
// name conflict (overwrite, skip, rename) and the control of a transfer (pause, resume,
// cancel). The bridge's bodies call these with the engine they act on (null before start-up:
// nothing waits and nothing is controllable); a waiting receive session gets its answer through
// the reply it parked. The dashboard lock is never held with a waiter lock.

#include <memory>
#include <string>
#include <string_view>

#include "pelvane/bridge/records.hpp"

namespace pelvane::ffi {

class Dashboard;
class Engine;

// Takes the offer's waiter first: without one nothing changes and the answer is
// offerUnavailable. Accepting adds the receive task and marks it running, unless the sender is
// blocked by then: that offer is refused as blocked and the answer is offerUnavailable.
// Blocking stores the block, then refuses this offer and every other offer of the device that
// waits with "identity.device_blocked" and takes their prompts away.
bridge::DashboardCommandResult decide_incoming(Dashboard& dashboard, const std::shared_ptr<Engine>& engine,
                                               const bridge::DecideIncomingCommand& command);

// conflictUnavailable unless the conflict was both listed and waited for; a waiting session
// still gets the decision.
bridge::DashboardCommandResult decide_conflict(Dashboard& dashboard, const std::shared_ptr<Engine>& engine,
                                               const bridge::DecideConflictCommand& command);

// Pause (from awaiting, preparing, transferring, retrying, paused), resume (from retrying,
// paused) or cancel (anything but completed); transferNotControllable otherwise or when the
// stored transition fails. A cancelled stored receive loses its part files; a cancelled send
// still waiting from the previous run is told to its peer.
bridge::DashboardCommandResult control_transfer(Dashboard& dashboard, const std::shared_ptr<Engine>& engine,
                                                const std::string& transfer_id, bridge::DashboardTransferAction action);

// Logs "RECEIVE " and the event (receive_diagnostic_line), throttled under that line. Any
// thread; the log exists before any engine does.
void record_receive_diagnostic(Dashboard& dashboard, std::string_view event);

}  // namespace pelvane::ffi

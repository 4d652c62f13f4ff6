#pragma once
// The user's answers about transfers in flight: an incoming offer (accept, reject, block), a
// name conflict (overwrite, skip, rename) and the control of a transfer (pause, resume,
// cancel). Bridge workers call these; a waiting receive session gets its answer through the
// one-shot reply it parked. The dashboard lock is never held with a waiter lock.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "pelvane/core/recovery.hpp"
#include "pelvane/ffi/bridge/records.hpp"
#include "pelvane/session/persistence.hpp"
#include "pelvane/storage/records.hpp"

namespace pelvane::ffi {

class Engine;

// Takes the offer's waiter first: without one nothing changes and the answer is
// offerUnavailable. Accepting adds the receive task and marks it running, unless the sender is
// blocked by then: that offer is refused as blocked and the answer is offerUnavailable.
// Blocking stores the block, then refuses this offer and every other offer of the device that
// waits with "identity.device_blocked" and takes their prompts away.
bridge::DashboardCommandResult decide_incoming(Engine* engine, const bridge::DecideIncomingCommand& command);

// conflictUnavailable unless the conflict was both listed and waited for; a waiting session
// still gets the decision.
bridge::DashboardCommandResult decide_conflict(Engine* engine, const bridge::DecideConflictCommand& command);

// Pause (from awaiting, preparing, transferring, retrying, paused), resume (from retrying,
// paused) or cancel (anything but completed); transferNotControllable otherwise or when the
// stored transition fails. A cancelled stored receive loses its part files.
bridge::DashboardCommandResult control_transfer(Engine* engine, const std::string& transfer_id,
                                                bridge::DashboardTransferAction action);

// The part files a cancelled or failed stored receive may have left: per file its recorded
// part file, then ".NAME.part" and "NAME.part" beside its destination. Empty for other rows.
std::vector<std::pair<std::filesystem::path, std::filesystem::path>> stored_part_candidates(
    const storage::TransferRow& transfer, const std::vector<storage::TransferFileRow>& files);

// Removes the part files (stored_part_candidates) of a stored receive that ended cancelled or
// failed. A file whose path a receive still unfinished uses keeps its part names: they are that
// receive's now. Database and file work: call it off the runtime's I/O threads.
void remove_receive_part_files(Engine& engine, const WireTransferId& wire_id);
// The same, at start-up, for every recovered receive that ended by either side's cancel
// (cancelled, or failed with "transfer.peer_cancelled").
void remove_cancelled_receive_part_files(Engine& engine, const std::vector<core::RecoveryEntry>& outcomes);

}  // namespace pelvane::ffi

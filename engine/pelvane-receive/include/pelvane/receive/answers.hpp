#pragma once
// What the user's answers about transfers in flight reach on the receiving side: the replies
// that waiting receive sessions parked for an offer or a name conflict, and the part files a
// cancelled or failed stored receive leaves. The dashboard's commands call these. Each waiter
// lock is held for one operation; none is held when these return.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pelvane/core/recovery.hpp"
#include "pelvane/identity/device_identity.hpp"
#include "pelvane/receive/tables.hpp"
#include "pelvane/session/persistence.hpp"
#include "pelvane/storage/records.hpp"

namespace pelvane::ffi {

class Engine;

// The reply a session parked for the offer, taken out; null when no session waits for it.
std::shared_ptr<OfferReply> take_offer_waiter(Engine& engine, std::string_view transfer_id);
// Parks a taken reply again under its offer; a reply parked there meanwhile stays.
void park_offer_waiter(Engine& engine, const std::string& transfer_id, std::shared_ptr<OfferReply> reply);
// Every waiting offer of the device, taken out with its transfer id.
std::vector<std::pair<std::string, std::shared_ptr<OfferReply>>> take_offer_waiters_of(
    Engine& engine, const identity::DeviceId& device_id);
// The reply a session parked for the conflict, taken out; null when no session waits for it.
std::shared_ptr<ConflictReply> take_conflict_waiter(Engine& engine, std::string_view conflict_id);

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

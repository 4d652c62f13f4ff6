#pragma once
// Statements of the receive pipeline's look-ups whose query plans the tests check: each is
// driven from an index, so its cost follows the unfinished (or same-root) transfers, not the
// number of stored file rows.

#include <string_view>

namespace pelvane::storage::detail {

// The unfinished states are listed rather than the final ones excluded, so that the
// transfers_state_updated_idx index finds them; CROSS JOIN keeps transfers as the outer
// loop, and each file is then found through the (transfer_id, relative_path) key.
inline constexpr std::string_view kDestinationInUse =
    "SELECT EXISTS (SELECT 1 FROM transfers t CROSS JOIN transfer_files f "
    "WHERE t.state IN ('draft', 'offering', 'awaiting_acceptance', 'preparing', "
    "'transferring', 'paused', 'waiting_for_peer', 'verifying', 'cancelling') "
    "AND t.direction = 'receive' AND t.destination_root = ?1 "
    "AND f.transfer_id = t.transfer_id AND f.relative_path = ?2 "
    "AND f.state NOT IN ('completed', 'skipped'))";

// Any stored receive into the root, in any state. Reads the transfers table once and each
// candidate file through the (transfer_id, relative_path) key, never every file row.
inline constexpr std::string_view kDestinationRecorded =
    "SELECT EXISTS (SELECT 1 FROM transfers t CROSS JOIN transfer_files f "
    "WHERE t.direction = 'receive' AND t.destination_root = ?1 "
    "AND f.transfer_id = t.transfer_id AND f.relative_path = ?2)";

// A transfer's number of top-level names and its first file's top-level name, both read
// through the file keys of that one transfer: the rows themselves never leave the database.
inline constexpr std::string_view kTransferFilesSummary =
    "SELECT (SELECT COUNT(DISTINCT substr(relative_path, 1, instr(relative_path || '/', '/') - 1)) "
    "FROM transfer_files WHERE transfer_id = ?1), "
    "(SELECT substr(relative_path, 1, instr(relative_path || '/', '/') - 1) "
    "FROM transfer_files WHERE transfer_id = ?1 ORDER BY file_id LIMIT 1)";

}  // namespace pelvane::storage::detail

// Peer device rows and the manual (paired or fallback) devices with their retention.

#include "repository_impl.hpp"
#include "row_mappers.hpp"
#include "storage_limits.hpp"

namespace pelvane::storage {

using detail::Statement;
using detail::Transaction;

namespace {

// On conflict all columns but the key are replaced, trust_state included. A caller that means to
// keep a block or a verification must therefore pass that state in again.
constexpr std::string_view kUpsertDevice =
    "INSERT INTO devices (device_id, display_name, public_key, trust_state, last_seen_at, "
    "last_addresses, capabilities) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
    "ON CONFLICT(device_id) DO UPDATE SET "
    "display_name = excluded.display_name, public_key = excluded.public_key, "
    "trust_state = excluded.trust_state, last_seen_at = excluded.last_seen_at, "
    "last_addresses = excluded.last_addresses, capabilities = excluded.capabilities";

constexpr std::string_view kGetDevice =
    "SELECT device_id, display_name, public_key, trust_state, last_seen_at, last_addresses, "
    "capabilities FROM devices WHERE device_id = ?1";

constexpr std::string_view kDisplayName = "SELECT display_name FROM devices WHERE device_id = ?1";

// The condition on trust_state confines the change to blocked devices, so a verified device keeps
// its state.
constexpr std::string_view kClearBlock =
    "UPDATE devices SET trust_state = 'unknown' "
    "WHERE device_id = ?1 AND trust_state = 'blocked'";

constexpr std::string_view kGetManual =
    "SELECT device_id, addresses, display_name, platform, origin, last_connected_at "
    "FROM manual_devices WHERE device_id = ?1";

// The device id breaks ties between equal timestamps, which keeps the order the same from one call
// to the next.
constexpr std::string_view kListManual =
    "SELECT device_id, addresses, display_name, platform, origin, last_connected_at "
    "FROM manual_devices ORDER BY last_connected_at DESC, device_id";

// Once a row's origin is 'added' it stays so: a later 'reverse' upsert refreshes the other columns
// but not the origin. In the other direction a 'reverse' row is promoted when 'added' comes in.
constexpr std::string_view kUpsertManual =
    "INSERT INTO manual_devices (device_id, addresses, display_name, platform, origin, "
    "last_connected_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
    "ON CONFLICT(device_id) DO UPDATE SET "
    "addresses = excluded.addresses, display_name = excluded.display_name, "
    "platform = excluded.platform, "
    "origin = CASE WHEN manual_devices.origin = 'added' "
    "THEN 'added' ELSE excluded.origin END, "
    "last_connected_at = excluded.last_connected_at";

// Skips the ?2 most recently connected rows of one origin and returns the rest. With ?2 = 3 and
// five rows, the two oldest come back. SQLite accepts OFFSET only together with LIMIT, and -1
// means no limit.
constexpr std::string_view kPruneManual =
    "SELECT device_id FROM manual_devices WHERE origin = ?1 "
    "ORDER BY last_connected_at DESC, device_id "
    "LIMIT -1 OFFSET ?2";

constexpr std::string_view kDeleteManual = "DELETE FROM manual_devices WHERE device_id = ?1";

constexpr std::string_view kManualAddresses =
    "SELECT addresses FROM manual_devices WHERE device_id = ?1";

constexpr std::string_view kUpdateManualAddresses =
    "UPDATE manual_devices SET addresses = ?2 WHERE device_id = ?1";

// Lists the ids beyond the quota of one origin without deleting them. The ids are collected in
// full first, so the caller can delete without a read still running on the same table.
StorageResult<std::vector<Id32>> prune_candidates(sqlite3* db, ManualDeviceOrigin origin,
                                                  std::int64_t kept) {
  STORAGE_TRY_ASSIGN(stmt, Statement::prepare(db, kPruneManual));
  stmt.bind_text(1, to_text(origin));
  stmt.bind_int(2, kept);
  return detail::collect<Id32>(stmt, detail::map_device_id_row);
}

// Resets first so that one prepared statement can be reused in a loop. Deleting an id that has no
// row counts as success.
StorageResult<void> delete_manual(Statement& remove, const Id32& device_id) {
  remove.reset();
  remove.bind_id(1, device_id);
  STORAGE_TRY(remove.run());
  return {};
}

}  // namespace

// Inserts the device or overwrites its row. The limits are measured in bytes, and an oversized
// field is refused rather than cut, before a statement is prepared.
StorageResult<void> Repository::upsert_device(const DeviceRow& device) {
  if (device.display_name.size() > limits::kMaxDisplayName) {
    return fail(StorageError::invalid_input("device display name exceeds size limit"));
  }
  if (device.last_addresses.size() > limits::kMaxDeviceText) {
    return fail(StorageError::invalid_input("device address cache exceeds size limit"));
  }
  if (device.capabilities.size() > limits::kMaxDeviceText) {
    return fail(StorageError::invalid_input("device capabilities exceed size limit"));
  }
  STORAGE_TRY_ASSIGN(stmt, Statement::prepare(m_impl->db.get(), kUpsertDevice));
  stmt.bind_id(1, device.device_id);
  stmt.bind_text(2, device.display_name);
  stmt.bind_id(3, device.public_key);
  stmt.bind_text(4, to_text(device.trust_state));
  stmt.bind_int(5, device.last_seen_at);
  stmt.bind_text(6, device.last_addresses);
  stmt.bind_text(7, device.capabilities);
  STORAGE_TRY(stmt.run());
  return {};
}

StorageResult<std::optional<DeviceRow>> Repository::get_device(const Id32& device_id) {
  STORAGE_TRY_ASSIGN(stmt, Statement::prepare(m_impl->db.get(), kGetDevice));
  stmt.bind_id(1, device_id);
  return detail::first_row<DeviceRow>(stmt, detail::map_device_row);
}

// An unknown device gives an empty optional, while a row whose name is not text gives an error, so
// callers can tell the two apart.
StorageResult<std::optional<std::string>> Repository::device_display_name(const Id32& device_id) {
  STORAGE_TRY_ASSIGN(stmt, Statement::prepare(m_impl->db.get(), kDisplayName));
  stmt.bind_id(1, device_id);
  STORAGE_TRY_ASSIGN(has_row, stmt.step());
  if (!has_row) return std::optional<std::string>();
  std::optional<std::string> name;
  if (stmt.column_type(0) == SQLITE_TEXT) name = stmt.column_text(0);
  if (!name) return fail(detail::column_value_error("display_name"));
  return name;
}

// Succeeds as well when the device is unknown or not blocked; the caller does not learn whether a
// row changed.
StorageResult<void> Repository::clear_device_block(const Id32& device_id) {
  STORAGE_TRY_ASSIGN(stmt, Statement::prepare(m_impl->db.get(), kClearBlock));
  stmt.bind_id(1, device_id);
  STORAGE_TRY(stmt.run());
  return {};
}

StorageResult<std::optional<ManualDeviceRow>> Repository::get_manual_device(
    const Id32& device_id) {
  STORAGE_TRY_ASSIGN(stmt, Statement::prepare(m_impl->db.get(), kGetManual));
  stmt.bind_id(1, device_id);
  return detail::first_row<ManualDeviceRow>(stmt, detail::map_manual_device_row);
}

StorageResult<std::vector<ManualDeviceRow>> Repository::list_manual_devices() {
  STORAGE_TRY_ASSIGN(stmt, Statement::prepare(m_impl->db.get(), kListManual));
  return detail::collect<ManualDeviceRow>(stmt, detail::map_manual_device_row);
}

// Writes the device, then trims each origin to its quota and returns the ids that were deleted.
// The device just written can be among them, if its last_connected_at is older than those of the
// rows that fill the quota.
StorageResult<std::vector<Id32>> Repository::upsert_manual_device(const ManualDeviceRow& device) {
  bool addresses_ok = !device.addresses.empty() &&
                      device.addresses.size() <= limits::kMaxManualAddresses;
  for (const auto& address : device.addresses) {
    // Addresses are stored joined by line breaks in one column, so one that contains a line break
    // would come back as two. An empty address would leave a blank line.
    if (address.empty() || address.size() > limits::kMaxAddress ||
        address.find('\n') != std::string::npos) {
      addresses_ok = false;
    }
  }
  if (!addresses_ok) {
    return fail(StorageError::invalid_input("manual device addresses are out of bounds"));
  }
  if (device.display_name.size() > limits::kMaxDisplayName ||
      device.platform.size() > limits::kMaxPlatform) {
    return fail(StorageError::invalid_input("manual device metadata exceeds size limit"));
  }
  if (device.last_connected_at < 0) {
    return fail(StorageError::invalid_input("manual device timestamp is out of bounds"));
  }

  sqlite3* db = m_impl->db.get();
  // The upsert and the pruning share one transaction, so the quotas hold again at each commit and
  // no other connection sees the surplus rows.
  STORAGE_TRY_ASSIGN(tx, Transaction::begin(db, Transaction::Kind::deferred));
  STORAGE_TRY_ASSIGN(upsert, Statement::prepare(db, kUpsertManual));
  upsert.bind_id(1, device.device_id);
  upsert.bind_text(2, detail::join_lines(device.addresses));
  upsert.bind_text(3, device.display_name);
  upsert.bind_text(4, device.platform);
  upsert.bind_text(5, to_text(device.origin));
  upsert.bind_int(6, device.last_connected_at);
  STORAGE_TRY(upsert.run());

  // Pruning has to follow the upsert: only then does the new row count towards a quota, under the
  // origin that the conflict rule settled on.
  STORAGE_TRY_ASSIGN(evicted,
                     prune_candidates(db, ManualDeviceOrigin::added, limits::kManualAddedKept));
  STORAGE_TRY_ASSIGN(reverse, prune_candidates(db, ManualDeviceOrigin::reverse,
                                               limits::kManualReverseKept));
  // The two lists can't share an id, because device_id is the conflict key and a row has a single
  // origin.
  evicted.insert(evicted.end(), reverse.begin(), reverse.end());
  STORAGE_TRY_ASSIGN(remove, Statement::prepare(db, kDeleteManual));
  for (const auto& id : evicted) STORAGE_TRY(delete_manual(remove, id));
  STORAGE_TRY(tx.commit());
  return evicted;
}

// Removes one address from a device rather than adding one, and returns those that are left. An
// empty result means either that the device is unknown or that its last address was removed and
// the row deleted with it.
StorageResult<std::vector<std::string>> Repository::update_manual_device_addresses(
    const Id32& device_id, std::string_view address) {
  sqlite3* db = m_impl->db.get();
  STORAGE_TRY_ASSIGN(tx, Transaction::begin(db, Transaction::Kind::deferred));
  STORAGE_TRY_ASSIGN(read, Statement::prepare(db, kManualAddresses));
  read.bind_id(1, device_id);
  STORAGE_TRY_ASSIGN(has_row, read.step());
  if (!has_row) return std::vector<std::string>();  // the guard rolls back
  std::optional<std::string> stored;
  if (read.column_type(0) == SQLITE_TEXT) stored = read.column_text(0);
  if (!stored) return fail(detail::column_value_error("addresses"));
  read.reset();  // no read stays active under the write and the COMMIT

  std::vector<std::string> remaining;
  for (auto& piece : detail::split_lines(*stored, false)) {
    // The comparison is exact, and the order of the other addresses is kept. With "a" and "b"
    // stored, removing "a" leaves "b", while removing "c" writes the same two back.
    if (piece != address) remaining.push_back(std::move(piece));
  }
  // upsert_manual_device refuses a device without addresses, and deleting the row here keeps that
  // rule when the last one goes.
  if (remaining.empty()) {
    STORAGE_TRY_ASSIGN(remove, Statement::prepare(db, kDeleteManual));
    STORAGE_TRY(delete_manual(remove, device_id));
  } else {
    STORAGE_TRY_ASSIGN(update, Statement::prepare(db, kUpdateManualAddresses));
    update.bind_id(1, device_id);
    update.bind_text(2, detail::join_lines(remaining));
    STORAGE_TRY(update.run());
  }
  STORAGE_TRY(tx.commit());
  return remaining;
}

}  // namespace pelvane::storage

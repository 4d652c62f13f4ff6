// Auto-receive rules: switched on only for verified devices; the schema's triggers keep
// that true whatever statement changes the tables.

#include "repository_impl.hpp"
#include "row_mappers.hpp"
#include "storage_limits.hpp"

namespace pelvane::storage {

using detail::Statement;
using detail::Transaction;

namespace {

// Gives no row for an unknown device, otherwise 1 or 0, or NULL if the stored state is NULL;
// set_auto_receive tells these cases apart.
constexpr std::string_view kIsVerified =
    "SELECT trust_state = 'verified' FROM devices WHERE device_id = ?1";

// A device that already has a rule keeps its created_at and both limits; ?2 and ?3 matter only for
// a new row. MAX stops updated_at from moving back: with 500 stored and 400 passed in, it stays
// 500.
constexpr std::string_view kEnable =
    "INSERT INTO auto_receive_rules (device_id, enabled, max_total_bytes, max_entry_count, "
    "created_at, updated_at) VALUES (?1, 1, ?2, ?3, ?4, ?4) "
    "ON CONFLICT(device_id) DO UPDATE SET "
    "enabled = 1, "
    "updated_at = MAX(auto_receive_rules.updated_at, excluded.updated_at)";

// Keeps the row, so switching the rule on again finds its old limits and created_at.
constexpr std::string_view kDisable =
    "UPDATE auto_receive_rules "
    "SET enabled = 0, "
    "updated_at = MAX(updated_at, ?2) "
    "WHERE device_id = ?1";

// Switched-off rules are left out. The device id breaks ties between equal names, so the order is
// stable.
constexpr std::string_view kListRules =
    "SELECT rules.device_id, devices.display_name, rules.enabled, "
    "rules.max_total_bytes, rules.max_entry_count, "
    "rules.created_at, rules.updated_at "
    "FROM auto_receive_rules AS rules "
    "INNER JOIN devices ON devices.device_id = rules.device_id "
    "WHERE rules.enabled = 1 AND devices.trust_state = 'verified' "
    "ORDER BY devices.display_name COLLATE NOCASE, rules.device_id";

}  // namespace

StorageResult<void> Repository::set_auto_receive(const Id32& device_id, bool enabled,
                                                 std::int64_t now) {
  if (now < 0) return fail(StorageError::invalid_input("auto receive timestamp is out of bounds"));
  sqlite3* db = m_impl->db.get();
  // The trust check and the upsert share one transaction, so the rule is written against the same
  // trust state that was read.
  STORAGE_TRY_ASSIGN(tx, Transaction::begin(db, Transaction::Kind::deferred));
  // Switching off needs no verified device, and with no stored rule the UPDATE matches nothing and
  // still succeeds.
  if (!enabled) {
    STORAGE_TRY_ASSIGN(disable, Statement::prepare(db, kDisable));
    disable.bind_id(1, device_id);
    disable.bind_int(2, now);
    STORAGE_TRY(disable.run());
    return tx.commit();
  }
  STORAGE_TRY_ASSIGN(verify, Statement::prepare(db, kIsVerified));
  verify.bind_id(1, device_id);
  STORAGE_TRY_ASSIGN(has_row, verify.step());
  if (!has_row || verify.column_type(0) != SQLITE_INTEGER || verify.column_int(0) == 0) {
    return fail(StorageError::invalid_input("auto receive identity is not verified"));
  }
  // The SELECT is still active after its first row; resetting it ends the read before the write
  // and commit.
  verify.reset();
  STORAGE_TRY_ASSIGN(enable, Statement::prepare(db, kEnable));
  enable.bind_id(1, device_id);
  enable.bind_int(2, limits::kAutoReceiveMaxTotalBytes);
  enable.bind_int(3, limits::kAutoReceiveMaxEntryCount);
  enable.bind_int(4, now);
  STORAGE_TRY(enable.run());
  return tx.commit();
}

StorageResult<std::vector<AutoReceiveRuleRow>> Repository::list_auto_receive_rules() {
  // A single SELECT reads one consistent snapshot, so no explicit transaction is needed.
  STORAGE_TRY_ASSIGN(stmt, Statement::prepare(m_impl->db.get(), kListRules));
  return detail::collect<AutoReceiveRuleRow>(stmt, detail::map_auto_receive_rule_row);
}

}  // namespace pelvane::storage

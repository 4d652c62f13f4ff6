// Saved relays (client side), the relay server's configuration and its admitted clients.

#include "repository_impl.hpp"
#include "row_mappers.hpp"
#include "storage_limits.hpp"

namespace pelvane::storage {

using detail::Statement;
using detail::Transaction;

namespace {

constexpr std::string_view kListSavedRelays =
    "SELECT relay_device_id, display_name, addresses, last_connected_at "
    "FROM saved_relays "
    "ORDER BY last_connected_at DESC, relay_device_id";

// EXISTS yields exactly one row holding 0 or 1, so the caller reads an integer and needs no case
// for an empty result.
constexpr std::string_view kSavedRelayExists =
    "SELECT EXISTS(SELECT 1 FROM saved_relays WHERE relay_device_id = ?1)";

constexpr std::string_view kCountSavedRelays = "SELECT COUNT(*) FROM saved_relays";

constexpr std::string_view kUpsertSavedRelay =
    "INSERT INTO saved_relays (relay_device_id, display_name, addresses, last_connected_at) "
    "VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT(relay_device_id) DO UPDATE SET "
    "display_name = excluded.display_name, addresses = excluded.addresses, "
    "last_connected_at = excluded.last_connected_at";

constexpr std::string_view kDeleteSavedRelay =
    "DELETE FROM saved_relays WHERE relay_device_id = ?1";

constexpr std::string_view kLoadServerConfig =
    "SELECT enabled, fixed_port, join_code, updated_at "
    "FROM relay_server_config WHERE id = 1";

// The id is fixed at 1, so the first save inserts the row and later ones overwrite it. The load
// query relies on the same id.
constexpr std::string_view kSaveServerConfig =
    "INSERT INTO relay_server_config (id, enabled, fixed_port, join_code, updated_at) "
    "VALUES (1, ?1, ?2, ?3, ?4) "
    "ON CONFLICT(id) DO UPDATE SET "
    "enabled = excluded.enabled, fixed_port = excluded.fixed_port, "
    "join_code = excluded.join_code, updated_at = excluded.updated_at";

constexpr std::string_view kListClients =
    "SELECT device_id, display_name, platform, authorized_at, last_seen_at "
    "FROM relay_authorized_clients "
    "ORDER BY last_seen_at DESC, device_id";

constexpr std::string_view kClientExists =
    "SELECT EXISTS(SELECT 1 FROM relay_authorized_clients WHERE device_id = ?1)";

constexpr std::string_view kCountClients = "SELECT COUNT(*) FROM relay_authorized_clients";

// authorized_at is missing from the update list on purpose of the statement's effect: a client
// that is authorized again keeps the time of its first admission, while its name, platform and
// last_seen_at are refreshed.
constexpr std::string_view kAuthorizeClient =
    "INSERT INTO relay_authorized_clients (device_id, display_name, platform, authorized_at, "
    "last_seen_at) VALUES (?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT(device_id) DO UPDATE SET "
    "display_name = excluded.display_name, platform = excluded.platform, "
    "last_seen_at = excluded.last_seen_at";

// A plain update without an insert, so touching an unknown device can't admit it.
constexpr std::string_view kTouchClient =
    "UPDATE relay_authorized_clients "
    "SET display_name = ?2, platform = ?3, last_seen_at = ?4 "
    "WHERE device_id = ?1";

constexpr std::string_view kDeleteClient =
    "DELETE FROM relay_authorized_clients WHERE device_id = ?1";

// The limit counts bytes, not characters. A NUL is refused because SQLite text functions such as
// length() stop at the first one.
bool text_within(std::string_view text, std::size_t max) {
  return text.size() <= max && !detail::has_nul(text);
}

// EXISTS for the id, else COUNT against the capacity, inside the caller's transaction.
StorageResult<void> check_capacity(sqlite3* db, std::string_view exists_sql,
                                   std::string_view count_sql, const Id32& id,
                                   std::int64_t capacity) {
  STORAGE_TRY_ASSIGN(exists, Statement::prepare(db, exists_sql));
  exists.bind_id(1, id);
  STORAGE_TRY_ASSIGN(stored, detail::single_integer(exists));
  // A known id passes even when the table is full, as the upsert that follows replaces its row and
  // adds none.
  if (stored != 0) return {};
  STORAGE_TRY_ASSIGN(count, Statement::prepare(db, count_sql));
  STORAGE_TRY_ASSIGN(rows, detail::single_integer(count));
  // With a capacity of 10, nine rows leave room for a tenth and ten rows refuse the next. The
  // error kind differs from invalid_input, so a caller can tell a full table from a bad argument.
  if (rows >= capacity) return fail(StorageError::constraint_violation());
  return {};
}

// Returns false if no row had the id, which is not treated as an error.
StorageResult<bool> delete_by_id(sqlite3* db, std::string_view sql, const Id32& id) {
  STORAGE_TRY_ASSIGN(stmt, Statement::prepare(db, sql));
  stmt.bind_id(1, id);
  STORAGE_TRY_ASSIGN(changed, stmt.run());
  return changed > 0;
}

}  // namespace

StorageResult<std::vector<SavedRelayRow>> Repository::list_saved_relays() {
  STORAGE_TRY_ASSIGN(stmt, Statement::prepare(m_impl->db.get(), kListSavedRelays));
  return detail::collect<SavedRelayRow>(stmt, detail::map_saved_relay_row);
}

// Validates the whole relay first, then drops repeated addresses, and only then opens the
// transaction for the capacity check and the write.
StorageResult<void> Repository::upsert_saved_relay(const SavedRelayRow& relay) {
  if (!text_within(relay.display_name, limits::kMaxDisplayName)) {
    return fail(StorageError::invalid_input("saved relay display_name exceeds bounds"));
  }
  if (relay.last_connected_at < 0) {
    return fail(StorageError::invalid_input("saved relay timestamp is negative"));
  }
  bool addresses_ok = !relay.addresses.empty();
  for (const auto& address : relay.addresses) {
    // The list is stored as lines in one column, so an address must be neither empty nor contain a
    // line break. Addresses that the limit below would cut off are checked too, and a bad one
    // there still refuses the relay.
    if (address.empty() || address.size() > limits::kMaxAddress ||
        address.find('\n') != std::string::npos) {
      addresses_ok = false;
    }
  }
  if (!addresses_ok) {
    return fail(StorageError::invalid_input("saved relay addresses are out of bounds"));
  }
  // Keeps the first occurrence of each address in the given order and stops at the limit. From a,
  // b, a, c a limit of 3 gives a, b, c and a limit of 2 gives a, b. Surplus addresses are dropped
  // without an error, so the stored list may be shorter than the one passed in.
  std::vector<std::string> kept;
  for (const auto& address : relay.addresses) {
    if (kept.size() == limits::kMaxSavedRelayAddresses) break;
    bool seen = false;
    for (const auto& taken : kept) seen = seen || taken == address;
    if (!seen) kept.push_back(address);
  }

  sqlite3* db = m_impl->db.get();
  // The capacity check and the upsert belong in one transaction, so that the count is judged on
  // the same state of the table that the write extends.
  STORAGE_TRY_ASSIGN(tx, Transaction::begin(db, Transaction::Kind::deferred));
  STORAGE_TRY(check_capacity(db, kSavedRelayExists, kCountSavedRelays, relay.relay_device_id,
                             limits::kMaxSavedRelays));
  STORAGE_TRY_ASSIGN(upsert, Statement::prepare(db, kUpsertSavedRelay));
  upsert.bind_id(1, relay.relay_device_id);
  upsert.bind_text(2, relay.display_name);
  upsert.bind_text(3, detail::join_lines(kept));
  upsert.bind_int(4, relay.last_connected_at);
  STORAGE_TRY(upsert.run());
  // The commit's own result is returned, so a failure at that point reaches the caller instead of
  // passing as a saved relay.
  return tx.commit();
}

StorageResult<bool> Repository::delete_saved_relay(const Id32& relay_device_id) {
  return delete_by_id(m_impl->db.get(), kDeleteSavedRelay, relay_device_id);
}

// An empty optional means that no configuration was saved yet. A row with a column of the wrong
// type is an error instead, so damaged data is not mistaken for a first start.
StorageResult<std::optional<RelayServerConfigRow>> Repository::load_relay_server_config() {
  STORAGE_TRY_ASSIGN(stmt, Statement::prepare(m_impl->db.get(), kLoadServerConfig));
  STORAGE_TRY_ASSIGN(has_row, stmt.step());
  if (!has_row) return std::optional<RelayServerConfigRow>();
  RelayServerConfigRow config;
  if (stmt.column_type(0) != SQLITE_INTEGER) return fail(detail::column_value_error("enabled"));
  config.enabled = stmt.column_int(0) != 0;
  // NULL stands for no fixed port and leaves the field unset, mirroring how
  // save_relay_server_config writes it.
  if (stmt.column_type(1) != SQLITE_NULL) {
    std::int64_t port = stmt.column_int(1);
    // The range is tested before the cast to 16 bits, where 65536 would otherwise wrap to 0.
    if (stmt.column_type(1) != SQLITE_INTEGER || port < 0 || port > 65535) {
      return fail(detail::column_value_error("fixed_port"));
    }
    config.fixed_port = static_cast<std::uint16_t>(port);
  }
  std::optional<std::string> join_code;
  if (stmt.column_type(2) == SQLITE_TEXT) join_code = stmt.column_text(2);
  if (!join_code) return fail(detail::column_value_error("join_code"));
  config.join_code = std::move(*join_code);
  if (stmt.column_type(3) != SQLITE_INTEGER) return fail(detail::column_value_error("updated_at"));
  config.updated_at = stmt.column_int(3);
  return std::optional<RelayServerConfigRow>(std::move(config));
}

// Checks the port, the join code and the timestamp before replacing the single configuration row.
// One statement does the write, so it needs no explicit transaction.
StorageResult<void> Repository::save_relay_server_config(const RelayServerConfigRow& config) {
  // The upper bound needs no test, as a 16-bit value can't exceed 65535. An unset port is allowed
  // and differs from 0, which is refused.
  if (config.fixed_port && *config.fixed_port == 0) {
    return fail(StorageError::invalid_input("relay fixed_port must be 1..=65535"));
  }
  // The lower bound is checked apart because text_within tests only the maximum length and NUL
  // bytes.
  if (config.join_code.size() < limits::kMinJoinCode ||
      !text_within(config.join_code, limits::kMaxJoinCode)) {
    return fail(StorageError::invalid_input("relay join_code is out of bounds"));
  }
  if (config.updated_at < 0) {
    return fail(StorageError::invalid_input("relay config timestamp is negative"));
  }
  STORAGE_TRY_ASSIGN(stmt, Statement::prepare(m_impl->db.get(), kSaveServerConfig));
  stmt.bind_int(1, config.enabled ? 1 : 0);
  if (config.fixed_port) {
    stmt.bind_int(2, *config.fixed_port);
  } else {
    stmt.bind_null(2);
  }
  stmt.bind_text(3, config.join_code);
  stmt.bind_int(4, config.updated_at);
  STORAGE_TRY(stmt.run());
  return {};
}

StorageResult<std::vector<RelayClientRow>> Repository::list_relay_clients() {
  STORAGE_TRY_ASSIGN(stmt, Statement::prepare(m_impl->db.get(), kListClients));
  return detail::collect<RelayClientRow>(stmt, detail::map_relay_client_row);
}

// Tells whether a device is admitted, using the same query with which check_capacity recognizes a
// known client.
StorageResult<bool> Repository::relay_client_exists(const Id32& device_id) {
  STORAGE_TRY_ASSIGN(stmt, Statement::prepare(m_impl->db.get(), kClientExists));
  stmt.bind_id(1, device_id);
  STORAGE_TRY_ASSIGN(exists, detail::single_integer(stmt));
  return exists != 0;
}

// Admits a new client if there is room, or refreshes one already admitted. For the latter the
// authorized_at passed in is validated but not stored, because the upsert leaves that column
// alone.
StorageResult<void> Repository::authorize_relay_client(const RelayClientRow& client) {
  if (!text_within(client.display_name, limits::kMaxDisplayName) ||
      !text_within(client.platform, limits::kMaxPlatform)) {
    return fail(StorageError::invalid_input("relay authorized client metadata exceeds bounds"));
  }
  if (client.authorized_at < 0 || client.last_seen_at < 0) {
    return fail(StorageError::invalid_input("relay authorized client timestamp is negative"));
  }
  sqlite3* db = m_impl->db.get();
  STORAGE_TRY_ASSIGN(tx, Transaction::begin(db, Transaction::Kind::deferred));
  STORAGE_TRY(check_capacity(db, kClientExists, kCountClients, client.device_id,
                             limits::kMaxRelayClients));
  STORAGE_TRY_ASSIGN(upsert, Statement::prepare(db, kAuthorizeClient));
  upsert.bind_id(1, client.device_id);
  upsert.bind_text(2, client.display_name);
  upsert.bind_text(3, client.platform);
  upsert.bind_int(4, client.authorized_at);
  upsert.bind_int(5, client.last_seen_at);
  STORAGE_TRY(upsert.run());
  return tx.commit();
}

// Refreshes the details of a client that is already admitted and returns false if there is none
// with this id. No capacity check is needed, since the statement can't add a row.
StorageResult<bool> Repository::touch_relay_client(const Id32& device_id,
                                                   std::string_view display_name,
                                                   std::string_view platform,
                                                   std::int64_t last_seen_at) {
  if (!text_within(display_name, limits::kMaxDisplayName) ||
      !text_within(platform, limits::kMaxPlatform) || last_seen_at < 0) {
    return fail(StorageError::invalid_input("relay authorized client metadata exceeds bounds"));
  }
  STORAGE_TRY_ASSIGN(stmt, Statement::prepare(m_impl->db.get(), kTouchClient));
  stmt.bind_id(1, device_id);
  stmt.bind_text(2, display_name);
  stmt.bind_text(3, platform);
  stmt.bind_int(4, last_seen_at);
  STORAGE_TRY_ASSIGN(changed, stmt.run());
  return changed > 0;
}

// Withdraws the admission by removing the row, after which touch_relay_client returns false for
// the device until it is authorized again.
StorageResult<bool> Repository::delete_relay_client(const Id32& device_id) {
  return delete_by_id(m_impl->db.get(), kDeleteClient, device_id);
}

}  // namespace pelvane::storage

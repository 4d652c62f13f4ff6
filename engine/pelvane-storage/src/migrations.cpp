#include "pelvane/storage/migrations.hpp"

#include <array>

#include "sqlite_util.hpp"

namespace pelvane::storage {

namespace {

using detail::Phase;

constexpr std::string_view kMigration1 = R"sql(
CREATE TABLE devices (
  device_id BLOB NOT NULL PRIMARY KEY CHECK (length(device_id) = 32),
  display_name TEXT NOT NULL CHECK (length(CAST(display_name AS BLOB)) <= 1024),
  public_key BLOB NOT NULL CHECK (length(public_key) = 32),
  trust_state TEXT NOT NULL CHECK (trust_state IN ('unknown', 'verified', 'blocked')),
  last_seen_at INTEGER NOT NULL,
  last_addresses TEXT NOT NULL CHECK (length(CAST(last_addresses AS BLOB)) <= 16384),
  capabilities TEXT NOT NULL CHECK (length(CAST(capabilities AS BLOB)) <= 16384)
) STRICT;
CREATE TABLE transfers (
  transfer_id BLOB NOT NULL PRIMARY KEY CHECK (length(transfer_id) = 16),
  session_id BLOB NOT NULL UNIQUE CHECK (length(session_id) = 16),
  direction TEXT NOT NULL CHECK (direction IN ('send', 'receive')),
  peer_device_id BLOB NOT NULL REFERENCES devices(device_id),
  peer_device_name TEXT NOT NULL CHECK (length(CAST(peer_device_name AS BLOB)) <= 1024),
  state TEXT NOT NULL CHECK (state IN ('draft', 'offering', 'awaiting_acceptance', 'preparing',
    'transferring', 'paused', 'waiting_for_peer', 'verifying', 'cancelling', 'completed',
    'cancelled', 'failed')),
  manifest_hash BLOB NOT NULL CHECK (length(manifest_hash) = 32),
  total_bytes INTEGER NOT NULL CHECK (total_bytes >= 0),
  verified_bytes INTEGER NOT NULL DEFAULT 0
    CHECK (verified_bytes >= 0 AND verified_bytes <= total_bytes),
  destination_root TEXT
    CHECK (destination_root IS NULL OR length(CAST(destination_root AS BLOB)) <= 16384),
  error_code TEXT CHECK (error_code IS NULL OR length(CAST(error_code AS BLOB)) <= 256),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  elapsed_millis INTEGER NOT NULL DEFAULT 0 CHECK (elapsed_millis >= 0)
) STRICT;
CREATE INDEX transfers_peer_updated_idx ON transfers (peer_device_id, updated_at DESC);
CREATE INDEX transfers_state_updated_idx ON transfers (state, updated_at DESC);
CREATE TABLE transfer_files (
  transfer_id BLOB NOT NULL REFERENCES transfers(transfer_id) ON DELETE CASCADE,
  file_id BLOB NOT NULL CHECK (length(file_id) = 16),
  relative_path TEXT NOT NULL CHECK (length(CAST(relative_path AS BLOB)) BETWEEN 1 AND 4096),
  source_locator BLOB CHECK (source_locator IS NULL OR length(source_locator) <= 65536),
  temp_path TEXT CHECK (temp_path IS NULL OR length(CAST(temp_path AS BLOB)) <= 16384),
  size INTEGER NOT NULL CHECK (size >= 0),
  mtime_ms INTEGER NOT NULL,
  expected_hash BLOB CHECK (expected_hash IS NULL OR length(expected_hash) = 32),
  actual_hash BLOB CHECK (actual_hash IS NULL OR length(actual_hash) = 32),
  state TEXT NOT NULL CHECK (state IN ('pending', 'transferring', 'verifying', 'completed',
    'source_changed', 'checksum_failed', 'skipped', 'failed')),
  PRIMARY KEY (transfer_id, file_id),
  UNIQUE (transfer_id, relative_path)
) STRICT;
CREATE TABLE verified_ranges (
  transfer_id BLOB NOT NULL,
  file_id BLOB NOT NULL,
  start_offset INTEGER NOT NULL CHECK (start_offset >= 0),
  end_offset INTEGER NOT NULL CHECK (end_offset > start_offset),
  checkpoint_generation INTEGER NOT NULL CHECK (checkpoint_generation >= 0),
  PRIMARY KEY (transfer_id, file_id, start_offset),
  FOREIGN KEY (transfer_id, file_id) REFERENCES transfer_files(transfer_id, file_id)
    ON DELETE CASCADE
) STRICT, WITHOUT ROWID;
CREATE INDEX verified_ranges_lookup_idx ON verified_ranges (transfer_id, file_id, end_offset);
)sql";

constexpr std::string_view kMigration2 = R"sql(
ALTER TABLE transfer_files ADD COLUMN replace_existing INTEGER NOT NULL DEFAULT 0
  CHECK (replace_existing IN (0, 1));
)sql";

constexpr std::string_view kMigration3 = R"sql(
ALTER TABLE transfers ADD COLUMN pause_reason TEXT
  CHECK (pause_reason IS NULL OR (state = 'paused' AND pause_reason IN ('user_requested',
    'system_background_expired', 'platform_service_stopped', 'recovery_required')));
)sql";

constexpr std::string_view kMigration4 = R"sql(
CREATE TABLE auto_receive_rules (
  device_id BLOB NOT NULL PRIMARY KEY REFERENCES devices(device_id) ON DELETE CASCADE
    CHECK (length(device_id) = 32),
  enabled INTEGER NOT NULL DEFAULT 0 CHECK (enabled IN (0, 1)),
  max_total_bytes INTEGER NOT NULL DEFAULT 10737418240
    CHECK (max_total_bytes BETWEEN 1 AND 17592186044416),
  max_entry_count INTEGER NOT NULL DEFAULT 10000 CHECK (max_entry_count BETWEEN 1 AND 100000),
  created_at INTEGER NOT NULL CHECK (created_at >= 0),
  updated_at INTEGER NOT NULL CHECK (updated_at >= created_at)
) STRICT;
CREATE TRIGGER auto_receive_rules_require_verified_insert
BEFORE INSERT ON auto_receive_rules
WHEN NEW.enabled = 1 AND NOT EXISTS (
  SELECT 1 FROM devices WHERE device_id = NEW.device_id AND trust_state = 'verified')
BEGIN
  SELECT RAISE(ABORT, 'auto receive requires a verified identity');
END;
CREATE TRIGGER auto_receive_rules_require_verified_update
BEFORE UPDATE OF enabled, device_id ON auto_receive_rules
WHEN NEW.enabled = 1 AND NOT EXISTS (
  SELECT 1 FROM devices WHERE device_id = NEW.device_id AND trust_state = 'verified')
BEGIN
  SELECT RAISE(ABORT, 'auto receive requires a verified identity');
END;
CREATE TRIGGER devices_disable_auto_receive_after_trust_change
AFTER UPDATE OF trust_state, public_key ON devices
WHEN NEW.trust_state <> 'verified' OR NEW.public_key <> OLD.public_key
BEGIN
  UPDATE auto_receive_rules
  SET enabled = 0, updated_at = MAX(updated_at, MAX(NEW.last_seen_at, created_at))
  WHERE device_id = NEW.device_id AND enabled = 1;
END;
)sql";

constexpr std::string_view kMigration5 = R"sql(
ALTER TABLE transfers ADD COLUMN is_text INTEGER NOT NULL DEFAULT 0 CHECK (is_text IN (0, 1));
)sql";

constexpr std::string_view kMigration6 = R"sql(
ALTER TABLE transfers ADD COLUMN text_preview TEXT
  CHECK (text_preview IS NULL OR (is_text = 1 AND length(text_preview) BETWEEN 1 AND 20));
)sql";

constexpr std::string_view kMigration7 = R"sql(
ALTER TABLE transfer_files ADD COLUMN final_mtime_ns INTEGER;
ALTER TABLE transfer_files ADD COLUMN final_file_key BLOB
  CHECK (final_file_key IS NULL OR length(final_file_key) BETWEEN 1 AND 64);
CREATE INDEX transfer_files_final_fingerprint_idx
  ON transfer_files (relative_path, size, final_mtime_ns) WHERE final_mtime_ns IS NOT NULL;
)sql";

constexpr std::string_view kMigration8 = R"sql(
ALTER TABLE transfers ADD COLUMN is_clipboard INTEGER NOT NULL DEFAULT 0
  CHECK (is_clipboard IN (0, 1));
)sql";

constexpr std::string_view kMigration9 = R"sql(
CREATE TABLE manual_devices (
  device_id BLOB NOT NULL PRIMARY KEY CHECK (length(device_id) = 32),
  addresses TEXT NOT NULL CHECK (length(CAST(addresses AS BLOB)) <= 4096),
  display_name TEXT NOT NULL CHECK (length(CAST(display_name AS BLOB)) <= 1024),
  platform TEXT NOT NULL CHECK (length(CAST(platform AS BLOB)) <= 64),
  origin TEXT NOT NULL CHECK (origin IN ('added', 'reverse')),
  last_connected_at INTEGER NOT NULL CHECK (last_connected_at >= 0)
) STRICT;
CREATE INDEX manual_devices_origin_connected_idx
  ON manual_devices (origin, last_connected_at DESC);
)sql";

constexpr std::string_view kMigration10 = R"sql(
CREATE TABLE relay_server_config (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  enabled INTEGER NOT NULL DEFAULT 0 CHECK (enabled IN (0, 1)),
  fixed_port INTEGER CHECK (fixed_port IS NULL OR (fixed_port BETWEEN 1 AND 65535)),
  join_code TEXT NOT NULL CHECK (length(CAST(join_code AS BLOB)) BETWEEN 4 AND 64),
  updated_at INTEGER NOT NULL CHECK (updated_at >= 0)
) STRICT;
CREATE TABLE relay_authorized_clients (
  device_id BLOB NOT NULL PRIMARY KEY CHECK (length(device_id) = 32),
  display_name TEXT NOT NULL CHECK (length(CAST(display_name AS BLOB)) <= 1024),
  platform TEXT NOT NULL CHECK (length(CAST(platform AS BLOB)) <= 64),
  authorized_at INTEGER NOT NULL CHECK (authorized_at >= 0),
  last_seen_at INTEGER NOT NULL CHECK (last_seen_at >= 0)
) STRICT;
CREATE INDEX relay_authorized_clients_seen_idx
  ON relay_authorized_clients (last_seen_at DESC, device_id);
CREATE TABLE saved_relays (
  relay_device_id BLOB NOT NULL PRIMARY KEY CHECK (length(relay_device_id) = 32),
  display_name TEXT NOT NULL CHECK (length(CAST(display_name AS BLOB)) <= 1024),
  addresses TEXT NOT NULL CHECK (length(CAST(addresses AS BLOB)) <= 4096),
  last_connected_at INTEGER NOT NULL CHECK (last_connected_at >= 0)
) STRICT;
CREATE INDEX saved_relays_connected_idx ON saved_relays (last_connected_at DESC, relay_device_id);
)sql";

constexpr std::string_view kMigration11 = R"sql(
ALTER TABLE transfers ADD COLUMN send_type INTEGER
  CHECK (send_type IS NULL OR send_type BETWEEN 0 AND 4);
)sql";

// What a finished record shows of its speed and skips: the bytes that crossed the network
// within elapsed_millis (none for rows written before) and the files the receiver already had.
constexpr std::string_view kMigration12 = R"sql(
ALTER TABLE transfers ADD COLUMN moved_bytes INTEGER
  CHECK (moved_bytes IS NULL OR moved_bytes >= 0);
ALTER TABLE transfers ADD COLUMN skipped_count INTEGER NOT NULL DEFAULT 0
  CHECK (skipped_count >= 0);
)sql";

constexpr std::array<std::string_view, kSchemaVersion> kMigrations = {
    kMigration1, kMigration2, kMigration3, kMigration4,  kMigration5,  kMigration6,
    kMigration7, kMigration8, kMigration9, kMigration10, kMigration11, kMigration12};

// Pragmas take no parameters, so each version has its own constant statement.
constexpr std::array<std::string_view, kSchemaVersion> kSetVersion = {
    "PRAGMA user_version = 1", "PRAGMA user_version = 2",  "PRAGMA user_version = 3",
    "PRAGMA user_version = 4", "PRAGMA user_version = 5",  "PRAGMA user_version = 6",
    "PRAGMA user_version = 7", "PRAGMA user_version = 8",  "PRAGMA user_version = 9",
    "PRAGMA user_version = 10", "PRAGMA user_version = 11", "PRAGMA user_version = 12"};

StorageResult<std::uint32_t> read_user_version(sqlite3* db) {
  STORAGE_TRY_ASSIGN(stmt, detail::Statement::prepare(db, "PRAGMA user_version", Phase::open));
  STORAGE_TRY_ASSIGN(has_row, stmt.step());
  if (!has_row || stmt.column_type(0) != SQLITE_INTEGER) {
    return fail(detail::value_error("user_version yielded no integer", Phase::open));
  }
  std::int64_t version = stmt.column_int(0);
  if (version < 0 || version > 0xffffffffLL) {
    return fail(detail::value_error("user_version is out of range", Phase::open));
  }
  return static_cast<std::uint32_t>(version);
}

StorageResult<void> apply_step(sqlite3* db, std::string_view script, std::string_view set_version) {
  STORAGE_TRY_ASSIGN(transaction,
                     detail::Transaction::begin(db, detail::Transaction::Kind::immediate,
                                                Phase::migration));
  STORAGE_TRY(detail::exec(db, script, Phase::migration));
  STORAGE_TRY(detail::exec(db, set_version, Phase::migration));
  return transaction.commit();
}

}  // namespace

std::span<const std::string_view> migration_scripts() { return kMigrations; }

StorageResult<void> run_migrations(sqlite3* connection) {
  return run_migration_scripts(connection, kMigrations);
}

StorageResult<void> run_migration_scripts(sqlite3* connection,
                                          std::span<const std::string_view> scripts) {
  if (scripts.size() > kSetVersion.size()) {
    return fail(detail::value_error("too many migration steps", Phase::migration));
  }
  const auto target = static_cast<std::uint32_t>(scripts.size());
  STORAGE_TRY_ASSIGN(version, read_user_version(connection));
  if (version > target) {
    StorageError error;
    error.kind = StorageErrorKind::unsupported_schema;
    error.found_version = version;
    error.supported_version = target;
    return fail(std::move(error));
  }
  for (std::uint32_t v = version; v < target; ++v) {
    auto applied = apply_step(connection, scripts[v], kSetVersion[v]);
    if (!applied) {
      detail::rollback_if_open(connection);
      StorageError error = std::move(applied).error();
      if (error.kind == StorageErrorKind::migration_failed) {
        error.from_version = v;
        error.to_version = v + 1;
      }
      return fail(std::move(error));
    }
  }
  return {};
}

}  // namespace pelvane::storage

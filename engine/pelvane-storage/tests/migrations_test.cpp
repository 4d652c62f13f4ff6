/*
 * Tests the step-by-step schema upgrade from each older version to version 12 and the constraints
 * of the finished schema. build_at_version runs a prefix of the migration scripts, insert_rows
 * fills the tables that exist at that point, and opening the repository then applies the remaining
 * steps. Further tests break a step, present a newer version or hold a lock, and check both the
 * reported error and the state left in the database. Raw connections are used to see the version
 * and columns directly.
 */
#include <vector>

#include "pelvane/storage/migrations.hpp"
#include "test_support.hpp"

namespace pelvane::storage::test {
namespace {

// Builds a database at `version` on a plain connection, as an older build left it.
void build_at_version(const std::string& path, std::uint32_t version) {
  RawDb raw(path);
  // The script at index i leads from version i to i + 1, so the first `version` scripts give
  // exactly that version. For 0 the list is empty and the database stays without tables.
  auto scripts = migration_scripts().first(version);
  auto migrated = run_migration_scripts(raw.get(), scripts);
  // A failing ASSERT leaves just this helper, not the test that called it, so the caller carries
  // on with whatever was built.
  ASSERT_TRUE(migrated.ok()) << migrated.error().describe();
  ASSERT_EQ(raw.integer("PRAGMA user_version"), version);
}

bool has_column(RawDb& raw, std::string_view table, std::string_view column) {
  // A table that does not exist yields no rows, so the answer is false for it too.
  return raw.integer("SELECT count(*) FROM pragma_table_info('" + std::string(table) +
                     "') WHERE name = '" + std::string(column) + "'") == 1;
}

// Representative rows written with only the columns that exist at `version`.
void insert_rows(RawDb& raw, std::uint32_t version) {
  if (version >= 1) {
    // Parent rows come before the rows that refer to them. Inserts into transfers and
    // transfer_files name their columns because later steps add more; the others are positional
    // and need the column count to stay the same in all versions from which they are used.
    ASSERT_EQ(raw.exec(
                  "INSERT INTO devices VALUES (zeroblob(32), 'Phone', randomblob(32), 'verified', "
                  "10, '192.0.2.7:1', 'tls');"
                  "INSERT INTO transfers (transfer_id, session_id, direction, peer_device_id, "
                  "peer_device_name, state, manifest_hash, total_bytes, verified_bytes, "
                  "destination_root, error_code, created_at, updated_at, elapsed_millis) VALUES "
                  "(x'01010101010101010101010101010101', x'02020202020202020202020202020202', "
                  "'receive', zeroblob(32), 'Phone', 'paused', zeroblob(32), 100, 40, '/dl', "
                  "NULL, 20, 30, 7);"
                  "INSERT INTO transfer_files (transfer_id, file_id, relative_path, source_locator, "
                  "temp_path, size, mtime_ms, expected_hash, actual_hash, state) VALUES "
                  "(x'01010101010101010101010101010101', x'03030303030303030303030303030303', "
                  "'a/b.txt', NULL, '/dl/.part', 100, 99, NULL, NULL, 'transferring');"
                  "INSERT INTO verified_ranges VALUES (x'01010101010101010101010101010101', "
                  "x'03030303030303030303030303030303', 0, 40, 1);"),
              SQLITE_OK)
        << raw.last_error();
  }
  if (version >= 4) {
    // The device inserted above is verified, which an enabled rule requires. The limit columns are
    // left out so that their defaults apply.
    ASSERT_EQ(raw.exec("INSERT INTO auto_receive_rules (device_id, enabled, created_at, "
                       "updated_at) VALUES (zeroblob(32), 1, 50, 60)"),
              SQLITE_OK)
        << raw.last_error();
  }
  if (version >= 9) {
    ASSERT_EQ(raw.exec("INSERT INTO manual_devices VALUES (zeroblob(32), '192.0.2.7:1', 'Phone', "
                       "'linux', 'added', 70)"),
              SQLITE_OK)
        << raw.last_error();
  }
  if (version >= 10) {
    ASSERT_EQ(raw.exec("INSERT INTO saved_relays VALUES (zeroblob(32), 'Relay', '192.0.2.9:2', 80);"
                       "INSERT INTO relay_server_config VALUES (1, 1, 4444, 'join-code', 90);"
                       "INSERT INTO relay_authorized_clients VALUES (zeroblob(32), 'Client', "
                       "'linux', 91, 92);"),
              SQLITE_OK)
        << raw.last_error();
  }
}

TEST(Migrations, EveryOlderVersionMigratesWithRowsIntact) {
  for (std::uint32_t version = 0; version < kSchemaVersion; ++version) {
    SCOPED_TRACE(version);
    TempDir dir;
    const std::string path = dir.file(kDatabaseFileName);
    build_at_version(path, version);
    {
      // The inner scope ends this connection before the repository opens the same file and
      // migrates it.
      RawDb raw(path);
      insert_rows(raw, version);
    }
    auto repo = open_repository(path);
    ASSERT_TRUE(repo.ok()) << repo.error().describe();
    RawDb raw(path);
    EXPECT_EQ(raw.integer("PRAGMA user_version"), 12);
    // Version 0 has no tables, so insert_rows wrote nothing and there are no rows to compare.
    if (version == 0) continue;

    auto transfer = repo->get_transfer(id16(1));
    ASSERT_TRUE(transfer.ok()) << transfer.error().describe();
    ASSERT_TRUE(transfer.value().has_value());
    const TransferRow& t = **transfer;
    EXPECT_EQ(t.state, TransferState::paused);
    EXPECT_EQ(t.verified_bytes, 40u);
    EXPECT_EQ(t.elapsed_millis, 7u);
    EXPECT_EQ(t.destination_root, std::optional<std::string>("/dl"));
    // Columns added later take their defaults.
    EXPECT_FALSE(t.pause_reason.has_value());
    EXPECT_FALSE(t.is_text);
    EXPECT_FALSE(t.text_preview.has_value());
    EXPECT_FALSE(t.is_clipboard);
    EXPECT_FALSE(t.send_type.has_value());
    EXPECT_FALSE(t.moved_bytes.has_value());
    EXPECT_EQ(t.skipped_count, 0u);

    auto files = repo->list_transfer_files(id16(1));
    ASSERT_TRUE(files.ok()) << files.error().describe();
    ASSERT_EQ(files->size(), 1u);
    EXPECT_EQ((*files)[0].relative_path, "a/b.txt");
    EXPECT_FALSE((*files)[0].replace_existing);
    // Both columns belong to step 7. Rows from before it and rows inserted later without naming
    // them must equally end up NULL.
    EXPECT_EQ(raw.integer("SELECT count(*) FROM transfer_files WHERE final_mtime_ns IS NULL "
                          "AND final_file_key IS NULL"),
              1);
    auto ranges = repo->load_verified_ranges(id16(1), id16(3));
    ASSERT_TRUE(ranges.ok());
    // The range written as 0, 40, 1 must keep its bounds and generation, in line with
    // verified_bytes of 40.
    EXPECT_EQ(*ranges, (std::vector<VerifiedRange>{{0, 40, 1}}));

    if (version >= 4) {
      auto rules = repo->list_auto_receive_rules();
      ASSERT_TRUE(rules.ok());
      ASSERT_EQ(rules->size(), 1u);
      // These are the column defaults, 10 GiB and 10,000 entries, as insert_rows gave no limits.
      EXPECT_EQ((*rules)[0].max_total_bytes, 10737418240u);
      EXPECT_EQ((*rules)[0].max_entry_count, 10000u);
    }
    if (version >= 9) {
      auto manual = repo->list_manual_devices();
      ASSERT_TRUE(manual.ok());
      EXPECT_EQ(manual->size(), 1u);
    }
    if (version >= 10) {
      auto relays = repo->list_saved_relays();
      ASSERT_TRUE(relays.ok());
      EXPECT_EQ(relays->size(), 1u);
      auto config = repo->load_relay_server_config();
      ASSERT_TRUE(config.ok());
      ASSERT_TRUE(config->has_value());
      // The old row's port must come back as a present value, not as none.
      EXPECT_EQ((*config)->fixed_port, std::optional<std::uint16_t>(4444));
    }
  }
}

TEST(Migrations, FailureInsideAStepLeavesThePreviousVersion) {
  TempDir dir;
  const std::string path = dir.file(kDatabaseFileName);
  build_at_version(path, 6);

  // Index 6 is the step from 6 to 7. The bad statement comes after the real ones, so the step's
  // changes have already been made when it fails and have to be undone.
  const std::string broken7 = std::string(migration_scripts()[6]) +
                              "INSERT INTO table_that_does_not_exist VALUES (1);";
  // The vector holds views, so broken7 has to outlive it; a temporary string in its place would
  // leave a dangling view.
  std::vector<std::string_view> scripts(migration_scripts().begin(), migration_scripts().end());
  scripts[6] = broken7;

  RawDb raw(path);
  auto result = run_migration_scripts(raw.get(), scripts);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code(), codes::migration_failed);
  // The error names the step that failed, 6 to 7, and not the whole way to version 12.
  EXPECT_EQ(result.error().from_version, 6u);
  EXPECT_EQ(result.error().to_version, 7u);
  EXPECT_EQ(raw.integer("PRAGMA user_version"), 6);
  // Missing columns show that the schema change was rolled back together with the version number.
  EXPECT_FALSE(has_column(raw, "transfer_files", "final_mtime_ns"));
  EXPECT_FALSE(has_column(raw, "transfer_files", "final_file_key"));
  // A nonzero value means autocommit is on, so the failed step left no transaction open and the
  // next run can begin its own.
  EXPECT_NE(sqlite3_get_autocommit(raw.get()), 0);
  // The real step 7 still applies afterwards.
  ASSERT_STORAGE_OK(run_migrations(raw.get()));
  EXPECT_EQ(raw.integer("PRAGMA user_version"), 12);
}

TEST(Migrations, NewerVersionIsRefusedWithoutStatements) {
  TempDir dir;
  const std::string path = dir.file(kDatabaseFileName);
  RawDb raw(path);
  // 13 is one above the supported 12, the smallest version that must be refused.
  ASSERT_EQ(raw.exec("PRAGMA user_version = 13"), SQLITE_OK);
  auto result = run_migrations(raw.get());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code(), codes::unsupported_schema);
  EXPECT_EQ(result.error().found_version, 13u);
  EXPECT_EQ(result.error().supported_version, 12u);
  // An empty sqlite_master proves that no step created anything before the version was refused.
  EXPECT_EQ(raw.integer("SELECT count(*) FROM sqlite_master"), 0);
}

// The CHECKs and keys that bind every writer, exercised with plain SQL.
TEST(Migrations, SchemaConstraintsHold) {
  TempDir dir;
  const std::string path = dir.file(kDatabaseFileName);
  auto repo = open_repository(path);
  ASSERT_TRUE(repo.ok());
  RawDb raw(path);
  // Passing 11 satisfies all version conditions in insert_rows, so each table it knows gets a row
  // although the schema is already at 12.
  insert_rows(raw, 11);

  struct Case {
    const char* name;
    const char* sql;
    bool ok;
  };
  // The cases share one database and run in order. The second needs the pause reason that the
  // first one set, and the third clears it while leaving the paused state, so that setting it
  // again is the statement that breaks the rule. The total is 100, which makes 101 verified bytes
  // the smallest excess.
  const Case cases[] = {
      {"reason on a paused transfer", "UPDATE transfers SET pause_reason = 'user_requested'",
       true},
      {"leaving paused with a reason", "UPDATE transfers SET state = 'transferring'", false},
      {"reason on a running transfer",
       "UPDATE transfers SET state = 'transferring', pause_reason = NULL;"
       "UPDATE transfers SET pause_reason = 'user_requested'",
       false},
      {"verified above total", "UPDATE transfers SET verified_bytes = 101", false},
      {"send_type out of range", "UPDATE transfers SET send_type = 5", false},
      {"moved bytes below zero", "UPDATE transfers SET moved_bytes = -1", false},
      {"skipped count below zero", "UPDATE transfers SET skipped_count = -1", false},
      {"no skipped count", "UPDATE transfers SET skipped_count = NULL", false},
      {"preview on a file transfer", "UPDATE transfers SET text_preview = 'hi'", false},
      {"second relay config row",
       "INSERT INTO relay_server_config VALUES (2, 0, NULL, 'abcd', 1)", false},
      {"port zero", "UPDATE relay_server_config SET fixed_port = 0", false},
      {"wrong storage class in a STRICT table", "UPDATE devices SET last_seen_at = 'soon'", false},
      {"deleting a referenced device", "DELETE FROM devices", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int rc = raw.exec(c.sql);
    // Just success or failure is compared; the SQL error text is added to the output to show which
    // rule fired.
    EXPECT_EQ(rc == SQLITE_OK, c.ok) << raw.last_error();
  }

  // Deleting the device was refused while other rows referred to it, but deleting a transfer is
  // allowed and takes its files and ranges along.
  ASSERT_EQ(raw.exec("DELETE FROM transfers"), SQLITE_OK) << raw.last_error();
  EXPECT_EQ(raw.integer("SELECT count(*) FROM transfer_files"), 0);
  EXPECT_EQ(raw.integer("SELECT count(*) FROM verified_ranges"), 0);
}

}  // namespace
}  // namespace pelvane::storage::test

namespace pelvane::storage::test {
namespace {

// A lock held by another connection is told apart from other migration failures.
TEST(Migrations, LockedDatabaseFailsWithLockCause) {
  TempDir dir;
  const std::string path = dir.file(kDatabaseFileName);
  RawDb holder(path);
  // The journal mode comes first because SQLite cannot switch to WAL inside a transaction. BEGIN
  // IMMEDIATE then takes the write lock and keeps it until the ROLLBACK below.
  ASSERT_EQ(holder.exec("PRAGMA journal_mode = WAL; BEGIN IMMEDIATE; CREATE TABLE x (a INTEGER)"),
            SQLITE_OK);
  RawDb migrating(path);
  // With no busy timeout the migration fails at once instead of waiting for a lock that this same
  // thread holds.
  sqlite3_busy_timeout(migrating.get(), 0);
  auto result = run_migrations(migrating.get());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code(), codes::migration_failed);
  EXPECT_EQ(result.error().cause(), FailureCause::lock);
  // WAL still lets the second connection read version 0 while the lock is held, so the failure is
  // reported for the first step, 0 to 1.
  EXPECT_EQ(result.error().from_version, 0u);
  EXPECT_EQ(result.error().to_version, 1u);
  ASSERT_EQ(holder.exec("ROLLBACK"), SQLITE_OK);
  // After the lock is gone the version is still 0, so the failed attempt left no partial upgrade
  // behind.
  EXPECT_EQ(migrating.integer("PRAGMA user_version"), 0);
}

}  // namespace
}  // namespace pelvane::storage::test

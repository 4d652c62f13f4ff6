#pragma once
// The schema version lives in SQLite's "user_version". Migration N moves it from N-1 to N,
// each in its own immediate transaction; a newer stored version is refused.

#include <cstdint>
#include <span>
#include <string_view>

#include "pelvane/storage/errors.hpp"

struct sqlite3;

namespace pelvane::storage {

inline constexpr std::uint32_t kSchemaVersion = 12;

// The fixed SQL batches; entry N-1 holds migration N.
std::span<const std::string_view> migration_scripts();

// Brings the database to kSchemaVersion. Codes: unsupported_schema (no statement run),
// corrupt_database, open_failed (reading the version), migration_failed (with the step's
// versions; earlier steps stay committed).
StorageResult<void> run_migrations(sqlite3* connection);

// run_migrations over another list of batches (entry N-1 = migration N); for tests that
// build older schemas or inject a failing step.
StorageResult<void> run_migration_scripts(sqlite3* connection,
                                          std::span<const std::string_view> scripts);

}  // namespace pelvane::storage

#pragma once
// The one failure type of the repository. Outside this component only code() is seen:
// callers log it, compare it and put it into their own failures.

#include <cstdint>
#include <string>
#include <string_view>

#include "pelvane/base/result.hpp"

namespace pelvane::storage {

namespace codes {
// SQLite reported SQLITE_CORRUPT/SQLITE_NOTADB, or "quick_check" answered anything but "ok".
inline constexpr std::string_view corrupt_database = "storage.corrupt_database";
// The stored "user_version" is newer than this build knows.
inline constexpr std::string_view unsupported_schema = "storage.unsupported_schema";
// An argument failed a check made before any statement ran, or a row that must exist does not.
inline constexpr std::string_view invalid_input = "storage.invalid_input";
// A stored receive does not match what a resume asks for.
inline constexpr std::string_view resume_mismatch = "storage.resume_mismatch";
// SQLITE_CONSTRAINT (CHECK, key, aborting trigger), or a full relay table.
inline constexpr std::string_view constraint_violation = "storage.constraint_violation";
// Any other failure while opening, configuring, checking or reading the schema version.
inline constexpr std::string_view open_failed = "storage.open_failed";
// Any failure but a corrupt database inside one migration step.
inline constexpr std::string_view migration_failed = "storage.migration_failed";
// Any other failure of an operation, including a stored row that a mapper refuses.
inline constexpr std::string_view query_failed = "storage.query_failed";
}  // namespace codes

// What lies under an open/migration/query failure, for the start-up decision whether a
// database may be moved aside: a lock held by another connection, a full disk, a file that
// cannot be opened, read or written, or anything else.
enum class FailureCause : std::uint8_t { none, lock, full_disk, unreadable, other };

enum class StorageErrorKind : std::uint8_t {
  corrupt_database = 0,
  unsupported_schema = 1,
  invalid_input = 2,
  resume_mismatch = 3,
  constraint_violation = 4,
  open_failed = 5,
  migration_failed = 6,
  query_failed = 7,
};

std::string_view code_of(StorageErrorKind kind);

struct StorageError {
  StorageErrorKind kind = StorageErrorKind::query_failed;
  // invalid_input: the fixed text naming the broken rule. open/migration/query failed: the
  // underlying failure (SQLite's message, or a value error). Empty for the other kinds.
  std::string message;
  // Extended SQLite result code of the underlying failure; 0 for a value error.
  int sqlite_code = 0;
  // The refused column of a row mapper's value error; empty otherwise.
  std::string column;
  // unsupported_schema: the version found and the highest supported one.
  std::uint32_t found_version = 0;
  std::uint32_t supported_version = 0;
  // migration_failed: the version before the failing step and the one it was to reach.
  std::uint32_t from_version = 0;
  std::uint32_t to_version = 0;

  std::string_view code() const { return code_of(kind); }
  // none when the value carries no SQLite failure (value errors and the detail-less kinds).
  FailureCause cause() const;
  // Code followed by whatever detail the value carries, for diagnostics only.
  std::string describe() const;

  static StorageError invalid_input(std::string_view text);
  static StorageError resume_mismatch();
  static StorageError constraint_violation();
};

template <class T>
using StorageResult = Result<T, StorageError>;

}  // namespace pelvane::storage

/*
 * Turns a storage error into a code string, a coarse cause and a readable line. The kind selects
 * the code and decides which other fields describe() reads, while cause() looks at the SQLite
 * result code alone. The factory functions set the kind, and for invalid input the message, and
 * leave the remaining fields at their defaults.
 */
#include "pelvane/storage/errors.hpp"

#include <sqlite3.h>

namespace pelvane::storage {

std::string_view code_of(StorageErrorKind kind) {
  switch (kind) {
    case StorageErrorKind::corrupt_database: return codes::corrupt_database;
    case StorageErrorKind::unsupported_schema: return codes::unsupported_schema;
    case StorageErrorKind::invalid_input: return codes::invalid_input;
    case StorageErrorKind::resume_mismatch: return codes::resume_mismatch;
    case StorageErrorKind::constraint_violation: return codes::constraint_violation;
    case StorageErrorKind::open_failed: return codes::open_failed;
    case StorageErrorKind::migration_failed: return codes::migration_failed;
    case StorageErrorKind::query_failed: return codes::query_failed;
  }
  // Reached only by a value outside the listed kinds. Leaving out a default label lets compilers
  // warn when a new kind is not handled above.
  return codes::query_failed;
}

FailureCause StorageError::cause() const {
  if (sqlite_code == 0) return FailureCause::none;
  // Extended SQLite codes carry the primary code in their low byte. SQLITE_BUSY_SNAPSHOT is 517,
  // and 517 & 0xff is 5, which is SQLITE_BUSY.
  switch (sqlite_code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return FailureCause::lock;
    case SQLITE_FULL:
      return FailureCause::full_disk;
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_AUTH:
      return FailureCause::unreadable;
    default:
      return FailureCause::other;
  }
}

std::string StorageError::describe() const {
  std::string text(code());
  switch (kind) {
    case StorageErrorKind::unsupported_schema:
      text += ": found " + std::to_string(found_version) + ", supported " +
              std::to_string(supported_version);
      break;
    // A step from version 2 to 3 adds ": 2 -> 3" to the code, followed by the message if there is
    // one.
    case StorageErrorKind::migration_failed:
      text += ": " + std::to_string(from_version) + " -> " + std::to_string(to_version);
      if (!message.empty()) text += ": " + message;
      break;
    default:
      if (!message.empty()) text += ": " + message;
      break;
  }
  return text;
}

StorageError StorageError::invalid_input(std::string_view text) {
  StorageError error;
  error.kind = StorageErrorKind::invalid_input;
  error.message = text;
  return error;
}

StorageError StorageError::resume_mismatch() {
  StorageError error;
  error.kind = StorageErrorKind::resume_mismatch;
  return error;
}

StorageError StorageError::constraint_violation() {
  StorageError error;
  error.kind = StorageErrorKind::constraint_violation;
  return error;
}

}  // namespace pelvane::storage

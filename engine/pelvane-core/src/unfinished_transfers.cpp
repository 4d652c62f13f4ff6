/*
 * Opens the transfer database read-only and gathers ids from one query. A nullopt result means the
 * read failed; an empty vector means the read worked but yielded no id.
 */
#include "unfinished_transfers.hpp"

#include <sqlite3.h>

#include <cstring>
#include <memory>

namespace pelvane::core::detail {

std::optional<std::vector<storage::Id16>> list_unfinished_transfer_ids(const std::filesystem::path& database) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(database.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  // Owned before the check below, since a failed open can still hand back a handle to close.
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
  if (rc != SQLITE_OK) return std::nullopt;
  sqlite3_busy_timeout(db.get(), 5000);
  static constexpr const char* kQuery =
      "SELECT transfer_id FROM transfers WHERE state NOT IN ('completed', 'cancelled', 'failed') "
      "ORDER BY updated_at DESC, transfer_id";
  sqlite3_stmt* stmt_raw = nullptr;
  if (sqlite3_prepare_v2(db.get(), kQuery, -1, &stmt_raw, nullptr) != SQLITE_OK) return std::nullopt;
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(stmt_raw, sqlite3_finalize);
  std::vector<storage::Id16> ids;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    if (sqlite3_column_bytes(stmt.get(), 0) != 16) continue;
    storage::Id16 id{};
    std::memcpy(id.data(), sqlite3_column_blob(stmt.get(), 0), 16);
    ids.push_back(id);
  }
  // Errors and an expired busy wait end the loop too, and then the partial list is dropped.
  if (rc != SQLITE_DONE) return std::nullopt;
  return ids;
}

}  // namespace pelvane::core::detail

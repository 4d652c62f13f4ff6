#pragma once

#include <vector>

#include "pelvane/storage/records.hpp"
#include "sqlite_util.hpp"

namespace pelvane::storage::detail {

// Reads one file's verified ranges, ascending by start; the statement is prepared once
// for a batch of files.
class RangeReader {
 public:
  static StorageResult<RangeReader> prepare(sqlite3* db);
  StorageResult<std::vector<VerifiedRange>> load(const Id16& transfer_id, const Id16& file_id);

 private:
  explicit RangeReader(Statement stmt) : m_stmt(std::move(stmt)) {}
  Statement m_stmt;
};

}  // namespace pelvane::storage::detail

#pragma once

#include <span>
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

// Merges new ranges of one file into its stored ones and recomputes the transfer's verified
// bytes, inside the caller's transaction.
StorageResult<std::vector<VerifiedRange>> merge_checkpoint_ranges(sqlite3* db, const Id16& transfer_id,
                                                                  const Id16& file_id,
                                                                  std::span<const ByteRange> ranges,
                                                                  std::uint64_t generation, std::int64_t now);

}  // namespace pelvane::storage::detail

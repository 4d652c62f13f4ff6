#pragma once

#include <map>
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

// The verified bytes last written for a transfer by a checkpoint: the sum of all its files'
// ranges. Summing every range again at each checkpoint costs a transfer of many files time
// that grows with the square of their number; an entry is used only while the stored value
// still equals it (a rolled-back or otherwise changed value means a new sum).
using VerifiedSums = std::map<Id16, std::uint64_t>;
inline constexpr std::size_t kMaxVerifiedSums = 64;

// Merges new ranges of one file into its stored ones and recomputes the transfer's verified
// bytes, inside the caller's transaction.
StorageResult<std::vector<VerifiedRange>> merge_checkpoint_ranges(sqlite3* db, VerifiedSums& sums,
                                                                  const Id16& transfer_id, const Id16& file_id,
                                                                  std::span<const ByteRange> ranges,
                                                                  std::uint64_t generation, std::int64_t now);

}  // namespace pelvane::storage::detail

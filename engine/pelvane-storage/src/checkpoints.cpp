// Verified ranges of received files and the checkpoint that merges new ones in.

#include <optional>

#include "ranges_internal.hpp"
#include "repository_impl.hpp"
#include "row_mappers.hpp"
#include "storage_limits.hpp"

namespace pelvane::storage {

using detail::Statement;
using detail::Transaction;

namespace {

// The ascending order is what RangeReader::load hands to its callers, since it collects rows in
// the order the query yields them.
constexpr std::string_view kLoadRanges =
    "SELECT start_offset, end_offset, checkpoint_generation "
    "FROM verified_ranges "
    "WHERE transfer_id = ?1 AND file_id = ?2 "
    "ORDER BY start_offset";

constexpr std::string_view kFileSize =
    "SELECT size FROM transfer_files WHERE transfer_id = ?1 AND file_id = ?2";

constexpr std::string_view kDeleteRanges =
    "DELETE FROM verified_ranges WHERE transfer_id = ?1 AND file_id = ?2";

constexpr std::string_view kInsertRange =
    "INSERT INTO verified_ranges (transfer_id, file_id, start_offset, end_offset, "
    "checkpoint_generation) VALUES (?1, ?2, ?3, ?4, ?5)";

constexpr std::string_view kStoredVerifiedBytes = "SELECT verified_bytes FROM transfers WHERE transfer_id = ?1";

constexpr std::string_view kSetVerifiedBytes =
    "UPDATE transfers SET verified_bytes = ?3, updated_at = ?2 WHERE transfer_id = ?1";

// The sum covers all files of the transfer, not just the one being checkpointed. SUM over no rows
// is NULL in SQL, so COALESCE stores 0 for a transfer whose last range is gone.
constexpr std::string_view kRecomputeVerifiedBytes =
    "UPDATE transfers SET verified_bytes = ("
    "SELECT COALESCE(SUM(end_offset - start_offset), 0) "
    "FROM verified_ranges WHERE transfer_id = ?1), "
    "updated_at = ?2 "
    "WHERE transfer_id = ?1";

// Gives the upper bound against which new ranges are validated. A missing row, a non-integer size
// and a negative size each end the checkpoint with an error before anything is written.
StorageResult<std::uint64_t> checkpoint_file_size(sqlite3* db, const Id16& transfer_id,
                                                  const Id16& file_id) {
  STORAGE_TRY_ASSIGN(stmt, Statement::prepare(db, kFileSize));
  stmt.bind_id(1, transfer_id);
  stmt.bind_id(2, file_id);
  STORAGE_TRY_ASSIGN(has_row, stmt.step());
  if (!has_row) return fail(StorageError::invalid_input("checkpoint file does not exist"));
  if (stmt.column_type(0) != SQLITE_INTEGER) return fail(detail::column_value_error("size"));
  std::int64_t size = stmt.column_int(0);
  // The sign is tested before the cast, because -1 would turn into 18446744073709551615 and the
  // size would no longer limit anything.
  if (size < 0) return fail(StorageError::invalid_input("persisted file size is negative"));
  return static_cast<std::uint64_t>(size);
}

// Swaps the file's whole set of ranges by deleting the old rows and inserting the new ones. A
// failure halfway leaves the deletion done, so this must run in a transaction that the caller
// rolls back on error.
StorageResult<void> replace_file_ranges(sqlite3* db, const Id16& transfer_id,
                                        const Id16& file_id,
                                        const std::vector<VerifiedRange>& ranges) {
  STORAGE_TRY_ASSIGN(remove, Statement::prepare(db, kDeleteRanges));
  remove.bind_id(1, transfer_id);
  remove.bind_id(2, file_id);
  STORAGE_TRY(remove.run());
  STORAGE_TRY_ASSIGN(insert, Statement::prepare(db, kInsertRange));
  for (const auto& range : ranges) {
    // SQLite integers are signed 64-bit. An offset of 2^63 or more would be stored as a negative
    // number by the casts below.
    if (!detail::fits_i64(range.start_offset)) {
      return fail(StorageError::invalid_input("range start exceeds SQLite integer"));
    }
    if (!detail::fits_i64(range.end_offset)) {
      return fail(StorageError::invalid_input("range end exceeds SQLite integer"));
    }
    if (!detail::fits_i64(range.checkpoint_generation)) {
      return fail(StorageError::invalid_input("checkpoint generation exceeds SQLite integer"));
    }
    // One prepared insert serves all rows. SQLite refuses new bindings on a statement that has
    // been stepped and not reset.
    insert.reset();
    insert.bind_id(1, transfer_id);
    insert.bind_id(2, file_id);
    insert.bind_int(3, static_cast<std::int64_t>(range.start_offset));
    insert.bind_int(4, static_cast<std::int64_t>(range.end_offset));
    insert.bind_int(5, static_cast<std::int64_t>(range.checkpoint_generation));
    STORAGE_TRY(insert.run());
  }
  return {};
}

// Ranges are half-open, so 0..100 and 200..250 give 150. The result is a count of distinct bytes
// only if the ranges don't overlap and no end lies before its start, as the subtraction is
// unsigned.
std::uint64_t range_bytes(const std::vector<VerifiedRange>& ranges) {
  std::uint64_t sum = 0;
  for (const auto& range : ranges) sum += range.end_offset - range.start_offset;
  return sum;
}

// An absent row, a non-integer and a negative value all come back as an empty optional rather than
// an error. The caller then falls back to a full sum or skips remembering the value. Failures of
// the query itself are still returned as errors.
StorageResult<std::optional<std::uint64_t>> stored_verified_bytes(sqlite3* db, const Id16& transfer_id) {
  STORAGE_TRY_ASSIGN(stmt, Statement::prepare(db, kStoredVerifiedBytes));
  stmt.bind_id(1, transfer_id);
  STORAGE_TRY_ASSIGN(has_row, stmt.step());
  if (!has_row || stmt.column_type(0) != SQLITE_INTEGER || stmt.column_int(0) < 0) {
    return std::optional<std::uint64_t>();
  }
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(stmt.column_int(0)));
}

// Sets the transfer's verified bytes to the sum of all its ranges, one file of which went from
// `before` to `after` bytes: from the sum last written when the stored value is still that one,
// else summed again over every file.
StorageResult<void> recompute_verified_bytes(sqlite3* db, detail::VerifiedSums& sums, const Id16& transfer_id,
                                             std::int64_t now, std::uint64_t before, std::uint64_t after) {
  auto known = sums.find(transfer_id);
  if (known != sums.end()) {
    STORAGE_TRY_ASSIGN(stored, stored_verified_bytes(db, transfer_id));
    const std::uint64_t last = known->second;
    // The entry goes before the update is tried, so an early return on failure leaves nothing
    // remembered and the next checkpoint sums in full. Its value had to be copied first, because
    // erasing invalidates the iterator.
    sums.erase(known);
    // With a last sum of 1000 and a file going from 300 to 450 bytes, the new sum is 1000 - 300 +
    // 450 = 1150 and no range is read. Requiring last >= before keeps the unsigned subtraction
    // from wrapping, and the result must fit SQLite's signed integer. If one condition fails,
    // control drops to the full sum below.
    if (stored && *stored == last && last >= before && detail::fits_i64(last - before + after)) {
      const std::uint64_t sum = last - before + after;
      STORAGE_TRY_ASSIGN(stmt, Statement::prepare(db, kSetVerifiedBytes));
      stmt.bind_id(1, transfer_id);
      stmt.bind_int(2, now);
      stmt.bind_int(3, static_cast<std::int64_t>(sum));
      STORAGE_TRY_ASSIGN(changed, stmt.run());
      // The update matches on the transfer id alone, so no changed row means that the transfer is
      // absent.
      if (changed != 1) return fail(StorageError::invalid_input("checkpoint transfer does not exist"));
      sums[transfer_id] = sum;
      return {};
    }
  }
  STORAGE_TRY_ASSIGN(stmt, Statement::prepare(db, kRecomputeVerifiedBytes));
  stmt.bind_id(1, transfer_id);
  stmt.bind_int(2, now);
  STORAGE_TRY_ASSIGN(changed, stmt.run());
  if (changed != 1) return fail(StorageError::invalid_input("checkpoint transfer does not exist"));
  // The sum was computed inside SQL, so it is read back to learn the number to remember.
  STORAGE_TRY_ASSIGN(stored, stored_verified_bytes(db, transfer_id));
  if (!stored) return {};
  // Entries only save time, so dropping all of them at the limit costs each affected transfer one
  // full sum at its next checkpoint. This transfer's own entry, if it had one, was already erased
  // above.
  if (sums.size() >= detail::kMaxVerifiedSums) sums.clear();
  sums[transfer_id] = *stored;
  return {};
}

}  // namespace

namespace detail {

StorageResult<RangeReader> RangeReader::prepare(sqlite3* db) {
  STORAGE_TRY_ASSIGN(stmt, Statement::prepare(db, kLoadRanges));
  return RangeReader(std::move(stmt));
}

StorageResult<std::vector<VerifiedRange>> RangeReader::load(const Id16& transfer_id,
                                                            const Id16& file_id) {
  // The reset lets one reader serve file after file, as the statement may still stand on the rows
  // of the previous load.
  m_stmt.reset();
  m_stmt.bind_id(1, transfer_id);
  m_stmt.bind_id(2, file_id);
  return collect<VerifiedRange>(m_stmt, map_verified_range_row);
}

}  // namespace detail

namespace detail {

// Checks the new ranges against the file size and the stored generation, merges them with the
// stored ranges, rewrites the file's rows and then adjusts the transfer's total. The result is the
// file's complete merged list, not just what was added.
StorageResult<std::vector<VerifiedRange>> merge_checkpoint_ranges(sqlite3* db, VerifiedSums& sums,
                                                                  const Id16& transfer_id, const Id16& file_id,
                                                                  std::span<const ByteRange> ranges,
                                                                  std::uint64_t generation, std::int64_t now) {
  // commit_checkpoint makes the same test before it opens a transaction. This one covers callers
  // that bring their own.
  if (ranges.empty() || ranges.size() > limits::kMaxCheckpointRanges) {
    return fail(StorageError::invalid_input("checkpoint range count is out of bounds"));
  }
  STORAGE_TRY_ASSIGN(file_size, checkpoint_file_size(db, transfer_id, file_id));
  STORAGE_TRY(validate_verified_ranges(ranges, file_size, generation));
  STORAGE_TRY_ASSIGN(reader, detail::RangeReader::prepare(db));
  STORAGE_TRY_ASSIGN(stored, reader.load(transfer_id, file_id));
  std::uint64_t highest = 0;
  for (const auto& range : stored) highest = std::max(highest, range.checkpoint_generation);
  // A repeated generation is accepted and only an older one is refused: with stored generations 3
  // and 5, a checkpoint of 5 passes and one of 4 fails. A file without stored ranges has nothing
  // to compare with.
  if (!stored.empty() && generation < highest) {
    return fail(StorageError::invalid_input("checkpoint generation moved backwards"));
  }
  // Must be taken before the next line moves the stored ranges away, since
  // recompute_verified_bytes needs the file's old byte count.
  const std::uint64_t before = range_bytes(stored);
  std::vector<VerifiedRange> candidates = std::move(stored);
  candidates.reserve(candidates.size() + ranges.size());
  for (const auto& range : ranges) {
    candidates.push_back({range.start_offset, range.end_offset, generation});
  }
  std::vector<VerifiedRange> merged = merge_verified_ranges(std::move(candidates));
  STORAGE_TRY(replace_file_ranges(db, transfer_id, file_id, merged));
  STORAGE_TRY(recompute_verified_bytes(db, sums, transfer_id, now, before, range_bytes(merged)));
  return merged;
}

}  // namespace detail

StorageResult<std::vector<VerifiedRange>> Repository::commit_checkpoint(
    const Id16& transfer_id, const Id16& file_id, std::span<const ByteRange> ranges,
    std::uint64_t generation, std::int64_t now) {
  if (ranges.empty() || ranges.size() > limits::kMaxCheckpointRanges) {
    return fail(StorageError::invalid_input("checkpoint range count is out of bounds"));
  }
  sqlite3* db = m_impl->db.get();
  // Covers the reads, the range rewrite and the transfer total, so that they become visible
  // together. A return before the commit leaves the database as it was.
  STORAGE_TRY_ASSIGN(tx, Transaction::begin(db, Transaction::Kind::deferred));
  STORAGE_TRY_ASSIGN(merged, detail::merge_checkpoint_ranges(db, m_impl->verified_sums, transfer_id, file_id,
                                                             ranges, generation, now));
  STORAGE_TRY(tx.commit());
  return merged;
}

// Needs no explicit transaction, because a single SELECT already sees one consistent state.
StorageResult<std::vector<VerifiedRange>> Repository::load_verified_ranges(
    const Id16& transfer_id, const Id16& file_id) {
  STORAGE_TRY_ASSIGN(reader, detail::RangeReader::prepare(m_impl->db.get()));
  return reader.load(transfer_id, file_id);
}

StorageResult<std::vector<VerifiedRange>> Repository::load_file_ranges(const Id16& transfer_id,
                                                                       const Id16& file_id) {
  return load_verified_ranges(transfer_id, file_id);
}

}  // namespace pelvane::storage

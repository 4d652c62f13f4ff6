// Transfer rows and their file rows: insert, reads, per-file changes and the look-ups of
// the receive pipeline.

#include <algorithm>
#include <cstring>

#include "ranges_internal.hpp"
#include "repository_impl.hpp"
#include "row_mappers.hpp"
#include "storage_limits.hpp"
#include "transfer_queries.hpp"

namespace pelvane::storage {

using detail::Statement;
using detail::Transaction;

namespace {

// ?10 fills both created_at and updated_at, so a new row starts with equal times. Verified bytes
// and elapsed time start at 0 and the error code at NULL, whatever the caller has.
constexpr std::string_view kInsertTransfer =
    "INSERT INTO transfers (transfer_id, session_id, direction, peer_device_id, "
    "peer_device_name, state, manifest_hash, total_bytes, verified_bytes, destination_root, "
    "error_code, created_at, updated_at, elapsed_millis, is_text, text_preview, is_clipboard, "
    "send_type) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 0, ?9, NULL, ?10, ?10, 0, ?11, ?12, ?13, ?14)";

constexpr std::string_view kInsertFile =
    "INSERT INTO transfer_files (transfer_id, file_id, relative_path, source_locator, "
    "temp_path, size, mtime_ms, expected_hash, actual_hash, state, replace_existing) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";

// The column list is a string literal that the compiler joins to its neighbours. It is shared by
// the transfer queries because map_transfer_row reads the rows of each of them; it must end in
// white space, since FROM follows directly.
constexpr std::string_view kGetTransfer =
    "SELECT " STORAGE_TRANSFER_COLUMNS "FROM transfers WHERE transfer_id = ?1";

constexpr std::string_view kTransferBySession =
    "SELECT " STORAGE_TRANSFER_COLUMNS "FROM transfers WHERE session_id = ?1";

// transfer_id breaks ties between equal times, so the cut made by LIMIT is the same on each call.
constexpr std::string_view kListTransfers =
    "SELECT " STORAGE_TRANSFER_COLUMNS
    "FROM transfers ORDER BY updated_at DESC, transfer_id LIMIT ?1";

constexpr std::string_view kListTextTransfers =
    "SELECT " STORAGE_TRANSFER_COLUMNS
    "FROM transfers WHERE is_text = 1 OR is_clipboard = 1 ORDER BY updated_at DESC, transfer_id";

// Names the same unfinished states as kDestinationInUse; a new unfinished state has to be added to
// both lists. Failed transfers are not listed.
constexpr std::string_view kListUnfinishedTransfers =
    "SELECT " STORAGE_TRANSFER_COLUMNS
    "FROM transfers WHERE state IN ('draft', 'offering', 'awaiting_acceptance', 'preparing', "
    "'transferring', 'paused', 'waiting_for_peer', 'verifying', 'cancelling') "
    "ORDER BY updated_at DESC, transfer_id";

constexpr std::string_view kListFiles =
    "SELECT file_id, relative_path, source_locator, temp_path, size, mtime_ms, expected_hash, "
    "actual_hash, state, replace_existing "
    "FROM transfer_files WHERE transfer_id = ?1 ORDER BY file_id";

// The order by file_id is required: load_transfer_by_session pairs these rows by position and
// searches them by binary search.
constexpr std::string_view kResumeFiles =
    "SELECT file_id, size, mtime_ms, expected_hash, relative_path, replace_existing, state, "
    "temp_path FROM transfer_files WHERE transfer_id = ?1 ORDER BY file_id";

// A NULL hash keeps the stored one, so a plain state change does not erase a digest recorded
// earlier.
constexpr std::string_view kSetFileState =
    "UPDATE transfer_files SET state = ?3, actual_hash = COALESCE(?4, actual_hash) "
    "WHERE transfer_id = ?1 AND file_id = ?2";

constexpr std::string_view kRenameFile =
    "UPDATE transfer_files SET relative_path = ?3 WHERE transfer_id = ?1 AND file_id = ?2";

// The conditions make a fingerprint valid only for a completed, hashed file of a receive whose
// stored size equals the measured one. The file therefore has to be marked completed, with its
// hash, before this runs.
constexpr std::string_view kRecordFingerprint =
    "UPDATE transfer_files SET final_mtime_ns = ?4, final_file_key = ?5 "
    "WHERE transfer_id = ?1 AND file_id = ?2 AND size = ?3 "
    "AND state = 'completed' AND actual_hash IS NOT NULL "
    "AND EXISTS (SELECT 1 FROM transfers t WHERE t.transfer_id = ?1 AND t.direction = 'receive')";

// IS rather than = compares the file key, because NULL = NULL is not true in SQL: a file recorded
// without a key is found again by a look-up without a key. When several transfers match, the most
// recently updated one supplies the hash.
constexpr std::string_view kFindDuplicate =
    "SELECT f.actual_hash FROM transfer_files f "
    "JOIN transfers t ON t.transfer_id = f.transfer_id "
    "WHERE f.relative_path = ?2 AND f.size = ?3 AND f.final_mtime_ns = ?4 "
    "AND f.final_file_key IS ?5 AND f.state = 'completed' "
    "AND f.actual_hash IS NOT NULL "
    "AND t.direction = 'receive' AND t.destination_root = ?1 "
    "ORDER BY t.updated_at DESC LIMIT 1";

// Locators are stored as blobs, and the needle is cast to a blob so that instr compares raw bytes
// instead of decoding both as text. A failed send still counts as using its sources, since a
// failed transfer can be retried.
constexpr std::string_view kSourcesInUse =
    "SELECT f.source_locator FROM transfer_files f "
    "JOIN transfers t ON t.transfer_id = f.transfer_id "
    "WHERE t.direction = 'send' "
    "AND t.state NOT IN ('completed', 'cancelled') "
    "AND f.source_locator IS NOT NULL "
    "AND instr(f.source_locator, CAST(?1 AS BLOB)) > 0";

// The same byte search limited to one transfer, with no condition on its direction or state.
constexpr std::string_view kTransferSourcesContaining =
    "SELECT source_locator FROM transfer_files "
    "WHERE transfer_id = ?1 AND source_locator IS NOT NULL "
    "AND instr(source_locator, CAST(?2 AS BLOB)) > 0";

// The state test sits inside the DELETE, so a transfer cannot leave a final state between a check
// and its removal.
constexpr std::string_view kDeleteFinished =
    "DELETE FROM transfers "
    "WHERE transfer_id = ?1 AND state IN ('completed', 'cancelled', 'failed')";

void bind_optional_digest(Statement& stmt, int index, const std::optional<Digest>& digest) {
  if (digest) {
    stmt.bind_id(index, *digest);
  } else {
    stmt.bind_null(index);
  }
}

// Serves file keys and source locators alike; both are stored as blobs, with NULL for an absent
// value.
void bind_optional_key(Statement& stmt, int index, const std::optional<Bytes>& key) {
  if (key) {
    stmt.bind_blob(index, *key);
  } else {
    stmt.bind_null(index);
  }
}

// An absent key is fine; a present one must have 1 to 64 bytes.
bool key_length_ok(const std::optional<Bytes>& key) {
  return !key || (!key->empty() && key->size() <= limits::kMaxFileKey);
}

// Compares as unsigned bytes, which is also how SQLite orders blobs. Lists sorted with this
// function and rows sorted by ORDER BY file_id therefore line up.
bool id_less(const Id16& a, const Id16& b) {
  return std::memcmp(a.data(), b.data(), a.size()) < 0;
}

// The rows come back in ascending file_id order, which the caller depends on.
StorageResult<std::vector<ResumeFileRow>> load_resume_file_rows(sqlite3* db, const Id16& id) {
  STORAGE_TRY_ASSIGN(stmt, Statement::prepare(db, kResumeFiles));
  stmt.bind_id(1, id);
  return detail::collect<ResumeFileRow>(stmt, detail::map_resume_file_row);
}

}  // namespace

// Checks the complete list up front, so a bad file is refused before a transaction starts, then
// feeds it to the streaming overload.
StorageResult<void> Repository::insert_transfer(const NewTransfer& transfer,
                                                std::span<const TransferFileRow> files) {
  STORAGE_TRY(validate_new_transfer(transfer, files));
  std::size_t next = 0;
  // The index stays in range because the other overload calls this once per file, in order, and
  // exactly files.size() times.
  return insert_transfer(transfer, files.size(), [&](TransferFileRow& row) { row = files[next++]; });
}

// Pulls one file at a time from next_file, so the caller need not hold the whole manifest in
// memory. A file refused halfway, say the third of five, returns an error and rolls back the
// transfer row and the two files already inserted.
StorageResult<void> Repository::insert_transfer(const NewTransfer& transfer, std::size_t file_count,
                                                const std::function<void(TransferFileRow& row)>& next_file) {
  // The count is checked here because the validation below is given an empty file list.
  if (transfer.is_text && file_count != 1) {
    return fail(StorageError::invalid_input("text transfer must be one file of at most 1 MiB"));
  }
  if (file_count > limits::kMaxManifestFiles) {
    return fail(StorageError::invalid_input("file count exceeds manifest limit"));
  }
  // Covers the transfer's own fields; each file is validated in the loop as it arrives.
  STORAGE_TRY(validate_new_transfer(transfer, {}, /*files_checked_later=*/true));
  sqlite3* db = m_impl->db.get();
  // Deferred is enough, since the first statement is already a write and takes the lock; nothing
  // is read beforehand that could go stale.
  STORAGE_TRY_ASSIGN(tx, Transaction::begin(db, Transaction::Kind::deferred));
  // The column is a signed 64-bit integer; a total of 2^63 or more would turn negative in the cast
  // below.
  if (!detail::fits_i64(transfer.total_bytes)) {
    return fail(StorageError::invalid_input("total bytes exceed SQLite integer range"));
  }
  STORAGE_TRY_ASSIGN(insert, Statement::prepare(db, kInsertTransfer));
  insert.bind_id(1, transfer.transfer_id);
  insert.bind_id(2, transfer.session_id);
  insert.bind_text(3, to_text(transfer.direction));
  insert.bind_id(4, transfer.peer_device_id);
  insert.bind_text(5, transfer.peer_device_name);
  insert.bind_text(6, to_text(transfer.state));
  insert.bind_id(7, transfer.manifest_hash);
  insert.bind_int(8, static_cast<std::int64_t>(transfer.total_bytes));
  insert.bind_optional_text(9, transfer.destination_root);
  insert.bind_int(10, transfer.created_at);
  insert.bind_int(11, transfer.is_text ? 1 : 0);
  insert.bind_optional_text(12, transfer.text_preview);
  insert.bind_int(13, transfer.is_clipboard ? 1 : 0);
  if (transfer.send_type) {
    insert.bind_int(14, *transfer.send_type);
  } else {
    insert.bind_null(14);
  }
  STORAGE_TRY(insert.run());

  // Prepared once and reused for each file, so a large manifest does not parse the same SQL again
  // and again.
  STORAGE_TRY_ASSIGN(insert_file, Statement::prepare(db, kInsertFile));
  TransferFileRow file;
  for (std::size_t i = 0; i < file_count; ++i) {
    // Starts each round from a default row, so an optional field that next_file leaves unset does
    // not keep the previous file's value.
    file = TransferFileRow{};
    next_file(file);
    STORAGE_TRY(validate_transfer_file(file));
    // SQLite refuses new bindings on a statement that has been stepped and not reset. All eleven
    // parameters are bound again in each round, absent values as NULL, so nothing carries over
    // from the file before.
    insert_file.reset();
    insert_file.bind_id(1, transfer.transfer_id);
    insert_file.bind_id(2, file.file_id);
    insert_file.bind_text(3, file.relative_path);
    bind_optional_key(insert_file, 4, file.source_locator);
    insert_file.bind_optional_text(5, file.temp_path);
    insert_file.bind_int(6, static_cast<std::int64_t>(file.size));
    insert_file.bind_int(7, file.mtime_ms);
    bind_optional_digest(insert_file, 8, file.expected_hash);
    bind_optional_digest(insert_file, 9, file.actual_hash);
    insert_file.bind_text(10, to_text(file.state));
    insert_file.bind_int(11, file.replace_existing ? 1 : 0);
    STORAGE_TRY(insert_file.run());
  }
  return tx.commit();
}

StorageResult<std::optional<TransferRow>> Repository::get_transfer(const Id16& transfer_id) {
  STORAGE_TRY_ASSIGN(stmt, Statement::prepare(m_impl->db.get(), kGetTransfer));
  stmt.bind_id(1, transfer_id);
  return detail::first_row<TransferRow>(stmt, detail::map_transfer_row);
}

// Finds the receive that a peer wants to resume and returns its files with the ranges already
// verified. The session must belong to a receive from the same peer with the same manifest hash,
// and the files asked for must equal the stored ones exactly. Each difference gives the same
// resume_mismatch, so the caller cannot tell which check failed.
StorageResult<StoredResume> Repository::load_transfer_by_session(
    const Id16& session_id, const Id32& peer_device_id, const Digest& manifest_hash,
    std::span<const ResumeFile> files) {
  if (files.size() > limits::kMaxManifestFiles) {
    return fail(StorageError::invalid_input("resume file count exceeds manifest limit"));
  }
  sqlite3* db = m_impl->db.get();
  // Nothing is written here; the transaction gives the reads of the transfer, its files and their
  // ranges one consistent view of the database.
  STORAGE_TRY_ASSIGN(tx, Transaction::begin(db, Transaction::Kind::deferred));

  STORAGE_TRY_ASSIGN(find, Statement::prepare(db, kTransferBySession));
  find.bind_id(1, session_id);
  STORAGE_TRY_ASSIGN(found, detail::first_row<TransferRow>(find, detail::map_transfer_row));
  if (!found || found->direction != TransferDirection::receive ||
      found->peer_device_id != peer_device_id || found->manifest_hash != manifest_hash) {
    return fail(StorageError::resume_mismatch());
  }

  STORAGE_TRY_ASSIGN(stored, load_resume_file_rows(db, found->transfer_id));

  // Sorts pointers rather than the files, which avoids copies and leaves the caller's order intact
  // for the result.
  std::vector<const ResumeFile*> sorted;
  sorted.reserve(files.size());
  for (const auto& file : files) sorted.push_back(&file);
  std::stable_sort(sorted.begin(), sorted.end(), [](const ResumeFile* a, const ResumeFile* b) {
    return id_less(a->file_id, b->file_id);
  });
  // After sorting, equal ids are neighbours, so one pass finds duplicates: ids 1, 2, 1 become 1,
  // 1, 2 and are refused at i = 1.
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i - 1]->file_id == sorted[i]->file_id) {
      return fail(StorageError::resume_mismatch());
    }
  }
  // Has to come before the pairwise loop, which indexes stored with positions of sorted.
  if (sorted.size() != stored.size()) return fail(StorageError::resume_mismatch());
  // Both lists are in byte order of file_id, so position i must hold the same file in each; a
  // missing or foreign id shows up as a difference at some position.
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const ResumeFile& asked = *sorted[i];
    const ResumeFileRow& row = stored[i];
    if (asked.file_id != row.file_id || asked.size != row.size ||
        asked.modified_time_ms != row.mtime_ms || asked.content_hash != row.expected_hash) {
      return fail(StorageError::resume_mismatch());
    }
  }

  StoredResume resume;
  resume.transfer_id = found->transfer_id;
  resume.manifest_hash = found->manifest_hash;
  resume.files.reserve(files.size());
  // One reader serves all files, so its preparation happens once and not per file.
  STORAGE_TRY_ASSIGN(ranges, detail::RangeReader::prepare(db));
  // Walks the caller's list, so the result follows the order of the request and not that of the
  // ids. The search below cannot end at stored.end(), because each asked id was matched to a
  // stored row above.
  for (const auto& asked : files) {
    // Both lists agree pair by pair, so the stored row is found by binary search.
    auto it = std::lower_bound(stored.begin(), stored.end(), asked.file_id,
                               [](const ResumeFileRow& row, const Id16& id) {
                                 return id_less(row.file_id, id);
                               });
    STORAGE_TRY_ASSIGN(file_ranges, ranges.load(found->transfer_id, asked.file_id));
    StoredResumeFile out;
    out.relative_path = it->relative_path;
    out.verified_ranges = std::move(file_ranges);
    // The id, size and hash may come from the request because they were just found equal to the
    // stored ones; path, state, temporary path and the replace flag exist only in the row.
    out.file_id = asked.file_id;
    out.size = asked.size;
    out.expected_hash = asked.content_hash;
    out.replace_existing = it->replace_existing;
    out.state = it->state;
    out.temp_path = it->temp_path;
    resume.files.push_back(std::move(out));
  }
  STORAGE_TRY(tx.commit());
  return resume;
}

// Accepts 1 to 1000. Zero is refused rather than read as "no limit", and the upper bound also
// keeps the cast to a signed integer exact.
StorageResult<std::vector<TransferRow>> Repository::list_transfers(std::uint64_t limit) {
  if (limit < 1 || limit > limits::kMaxTransferQueryLimit) {
    return fail(StorageError::invalid_input("transfer query limit is out of bounds"));
  }
  STORAGE_TRY_ASSIGN(stmt, Statement::prepare(m_impl->db.get(), kListTransfers));
  stmt.bind_int(1, static_cast<std::int64_t>(limit));
  return detail::collect<TransferRow>(stmt, detail::map_transfer_row);
}

// Covers text and clipboard transfers in whatever state, and unlike list_transfers it has no row
// limit.
StorageResult<std::vector<TransferRow>> Repository::list_text_transfers() {
  STORAGE_TRY_ASSIGN(stmt, Statement::prepare(m_impl->db.get(), kListTextTransfers));
  return detail::collect<TransferRow>(stmt, detail::map_transfer_row);
}

StorageResult<std::vector<TransferRow>> Repository::list_unfinished_transfers() {
  STORAGE_TRY_ASSIGN(stmt, Statement::prepare(m_impl->db.get(), kListUnfinishedTransfers));
  return detail::collect<TransferRow>(stmt, detail::map_transfer_row);
}

StorageResult<std::vector<TransferFileRow>> Repository::list_transfer_files(
    const Id16& transfer_id) {
  STORAGE_TRY_ASSIGN(stmt, Statement::prepare(m_impl->db.get(), kListFiles));
  stmt.bind_id(1, transfer_id);
  return detail::collect<TransferFileRow>(stmt, detail::map_transfer_file_row);
}

// Counts distinct first path components. The query appends '/' before searching, so a bare name
// works too: in 'notes.txt' the slash is found at 10 and 9 characters are kept, in 'photos/a.jpg'
// at 7 and 6 are kept. With 'photos/b.jpg' as a third file, the count is 2.
StorageResult<TransferFilesSummary> Repository::summarize_transfer_files(const Id16& transfer_id) {
  STORAGE_TRY_ASSIGN(stmt, Statement::prepare(m_impl->db.get(), detail::kTransferFilesSummary));
  stmt.bind_id(1, transfer_id);
  STORAGE_TRY_ASSIGN(has_row, stmt.step());
  // The query has no outer FROM, so it gives a row even for an unknown transfer, with a count of
  // 0; a missing or non-integer count is therefore an error and not an empty transfer.
  if (!has_row || stmt.column_type(0) != SQLITE_INTEGER || stmt.column_int(0) < 0) {
    return fail(detail::value_error("file summary yielded no count", detail::Phase::operation));
  }
  TransferFilesSummary summary;
  summary.top_level_count = static_cast<std::uint64_t>(stmt.column_int(0));
  // The name is empty when the transfer has no files or when the stored text is not valid UTF-8.
  summary.first_top_level_name = stmt.column_text(1).value_or(std::string());
  return summary;
}

// Opens no transaction itself, so the completion methods can call it inside theirs. Without
// actual_hash the stored digest stays.
StorageResult<void> Repository::set_file_state(const Id16& transfer_id, const Id16& file_id,
                                               FileState state,
                                               const std::optional<Digest>& actual_hash) {
  STORAGE_TRY_ASSIGN(stmt, Statement::prepare(m_impl->db.get(), kSetFileState));
  stmt.bind_id(1, transfer_id);
  stmt.bind_id(2, file_id);
  stmt.bind_text(3, to_text(state));
  bind_optional_digest(stmt, 4, actual_hash);
  STORAGE_TRY_ASSIGN(changed, stmt.run());
  if (changed != 1) return fail(StorageError::invalid_input("transfer file does not exist"));
  return {};
}

// Changes the stored path only; nothing on disk is touched. The length is counted in bytes, 1 to
// 4096.
StorageResult<void> Repository::rename_transfer_file(const Id16& transfer_id, const Id16& file_id,
                                                     std::string_view relative_path) {
  if (relative_path.empty() || relative_path.size() > limits::kMaxRelativePath) {
    return fail(StorageError::invalid_input("relative path length is invalid"));
  }
  STORAGE_TRY_ASSIGN(stmt, Statement::prepare(m_impl->db.get(), kRenameFile));
  stmt.bind_id(1, transfer_id);
  stmt.bind_id(2, file_id);
  stmt.bind_text(3, relative_path);
  STORAGE_TRY_ASSIGN(changed, stmt.run());
  if (changed != 1) return fail(StorageError::invalid_input("transfer file does not exist"));
  return {};
}

// Stores the finished file's size-checked time and key, which find_received_duplicate later
// matches against. It must follow set_file_state with completed and a hash.
StorageResult<void> Repository::record_final_fingerprint(const Id16& transfer_id,
                                                         const Id16& file_id,
                                                         const FileFingerprint& fingerprint) {
  if (!key_length_ok(fingerprint.final_file_key)) {
    return fail(StorageError::invalid_input("file key length is out of range"));
  }
  if (!detail::fits_i64(fingerprint.size)) {
    return fail(StorageError::invalid_input("file size exceeds SQLite range"));
  }
  STORAGE_TRY_ASSIGN(stmt, Statement::prepare(m_impl->db.get(), kRecordFingerprint));
  stmt.bind_id(1, transfer_id);
  stmt.bind_id(2, file_id);
  stmt.bind_int(3, static_cast<std::int64_t>(fingerprint.size));
  stmt.bind_int(4, fingerprint.final_mtime_ns);
  bind_optional_key(stmt, 5, fingerprint.final_file_key);
  STORAGE_TRY_ASSIGN(changed, stmt.run());
  // One error stands for several causes: an unknown file, a file not completed or without a hash,
  // a different size, or a transfer that is a send.
  if (changed != 1) {
    return fail(StorageError::invalid_input("completed receive file does not exist"));
  }
  return {};
}

// Both updates use the same connection and so run inside this transaction. The state and hash go
// first because the fingerprint update demands them. A refused fingerprint does not undo the
// completion.
StorageResult<void> Repository::complete_received_file(const Id16& transfer_id,
                                                       const Id16& file_id,
                                                       const Digest& actual_hash,
                                                       const FileFingerprint& fingerprint) {
  STORAGE_TRY_ASSIGN(tx, Transaction::begin(m_impl->db.get(), Transaction::Kind::immediate));
  STORAGE_TRY(set_file_state(transfer_id, file_id, FileState::completed, actual_hash));
  (void)record_final_fingerprint(transfer_id, file_id, fingerprint);
  return tx.commit();
}

StorageResult<void> Repository::complete_received_file(const Id16& transfer_id, const Id16& file_id,
                                                       const ReceivedCompletion& completion) {
  // A batch of one, so single and grouped completions follow the same steps.
  return complete_received_files(transfer_id, {{file_id, completion}});
}

// Completes the files as one unit: an error in merging ranges or setting a state returns before
// the commit, so none of the batch is recorded as completed. One commit for many files also costs
// less than one for each.
StorageResult<void> Repository::complete_received_files(
    const Id16& transfer_id, const std::vector<std::pair<Id16, ReceivedCompletion>>& files) {
  sqlite3* db = m_impl->db.get();
  STORAGE_TRY_ASSIGN(tx, Transaction::begin(db, Transaction::Kind::immediate));
  for (const auto& [file_id, completion] : files) {
    // The last verified ranges join the same transaction as the completed state, so neither is
    // stored without the other.
    if (!completion.last_ranges.empty()) {
      STORAGE_TRY(detail::merge_checkpoint_ranges(db, m_impl->verified_sums, transfer_id, file_id,
                                                  completion.last_ranges, completion.generation, completion.now));
    }
    STORAGE_TRY(set_file_state(transfer_id, file_id, FileState::completed, completion.actual_hash));
    if (completion.fingerprint) (void)record_final_fingerprint(transfer_id, file_id, *completion.fingerprint);
  }
  return tx.commit();
}

// Looks for a completed received file with the same root, path, size, modification time and key,
// and returns its hash. An empty optional means no match and is not an error.
StorageResult<std::optional<Digest>> Repository::find_received_duplicate(
    std::string_view destination_root, std::string_view relative_path,
    const FileFingerprint& fingerprint) {
  if (!key_length_ok(fingerprint.final_file_key)) {
    return fail(StorageError::invalid_input("file key length is out of range"));
  }
  // No stored row can hold such a size, so the answer is "not found", where
  // record_final_fingerprint reports an error.
  if (!detail::fits_i64(fingerprint.size)) return std::optional<Digest>();
  STORAGE_TRY_ASSIGN(stmt, Statement::prepare(m_impl->db.get(), kFindDuplicate));
  stmt.bind_text(1, destination_root);
  stmt.bind_text(2, relative_path);
  stmt.bind_int(3, static_cast<std::int64_t>(fingerprint.size));
  stmt.bind_int(4, fingerprint.final_mtime_ns);
  bind_optional_key(stmt, 5, fingerprint.final_file_key);
  STORAGE_TRY_ASSIGN(has_row, stmt.step());
  if (!has_row) return std::optional<Digest>();
  if (stmt.column_type(0) != SQLITE_BLOB) return fail(detail::column_value_error("actual_hash"));
  Bytes stored = stmt.column_blob(0);
  // The length must be checked before the memcpy, which reads digest.size() bytes from the stored
  // blob.
  if (stored.size() != Digest{}.size()) {
    return fail(StorageError::invalid_input("persisted actual_hash has invalid length"));
  }
  Digest digest{};
  std::memcpy(digest.data(), stored.data(), digest.size());
  return std::optional<Digest>(digest);
}

// True while an unfinished receive still has this path to write. A file already completed or
// skipped no longer counts, even if the rest of its transfer is running.
StorageResult<bool> Repository::destination_in_use(std::string_view destination_root,
                                                   std::string_view relative_path) {
  STORAGE_TRY_ASSIGN(stmt, Statement::prepare(m_impl->db.get(), detail::kDestinationInUse));
  stmt.bind_text(1, destination_root);
  stmt.bind_text(2, relative_path);
  STORAGE_TRY_ASSIGN(exists, detail::single_integer(stmt));
  // EXISTS gives exactly one row holding 0 or 1, so a free path arrives as 0 and not as a missing
  // row.
  return exists != 0;
}

// Wider than destination_in_use: finished, failed and cancelled receives count as well, as do
// completed and skipped files.
StorageResult<bool> Repository::destination_recorded(std::string_view destination_root,
                                                     std::string_view relative_path) {
  STORAGE_TRY_ASSIGN(stmt, Statement::prepare(m_impl->db.get(), detail::kDestinationRecorded));
  stmt.bind_text(1, destination_root);
  stmt.bind_text(2, relative_path);
  STORAGE_TRY_ASSIGN(exists, detail::single_integer(stmt));
  return exists != 0;
}

// Returns candidates, not exact matches: the needle 'a/b' is also found inside a locator that
// contains 'a/bc', so a caller that needs whole paths has to compare further.
StorageResult<std::vector<Bytes>> Repository::sources_in_use(std::string_view needle) {
  STORAGE_TRY_ASSIGN(stmt, Statement::prepare(m_impl->db.get(), kSourcesInUse));
  stmt.bind_text(1, needle);
  return detail::collect<Bytes>(stmt, detail::map_source_locator_row);
}

StorageResult<std::vector<Bytes>> Repository::transfer_sources_containing(const Id16& transfer_id,
                                                                          std::string_view needle) {
  STORAGE_TRY_ASSIGN(stmt, Statement::prepare(m_impl->db.get(), kTransferSourcesContaining));
  stmt.bind_id(1, transfer_id);
  stmt.bind_text(2, needle);
  return detail::collect<Bytes>(stmt, detail::map_source_locator_row);
}

// False covers both an unknown id and a transfer that is not yet completed, cancelled or failed;
// neither is an error.
StorageResult<bool> Repository::delete_finished_transfer(const Id16& transfer_id) {
  m_impl->verified_sums.erase(transfer_id);
  STORAGE_TRY_ASSIGN(stmt, Statement::prepare(m_impl->db.get(), kDeleteFinished));
  stmt.bind_id(1, transfer_id);
  STORAGE_TRY_ASSIGN(changed, stmt.run());
  return changed > 0;
}

}  // namespace pelvane::storage

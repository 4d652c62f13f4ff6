// State changes of a stored transfer: the user's commands, a session's progress reports
// and the recovery pass's verdict.

#include "repository_impl.hpp"
#include "storage_limits.hpp"

namespace pelvane::storage {

using detail::Statement;
using detail::Transaction;

namespace {

constexpr std::string_view kReadState = "SELECT state FROM transfers WHERE transfer_id = ?1";

// Clears error_code on each control change, so a retried transfer no longer shows its old failure.
constexpr std::string_view kWriteControl =
    "UPDATE transfers SET state = ?2, error_code = NULL, updated_at = ?3, "
    "pause_reason = ?4 WHERE transfer_id = ?1";

// Every new value is computed from the row as stored: a pause holds until completion or
// cancellation, a cancellation always holds, verified_bytes never decreases.
constexpr std::string_view kApplyProgress =
    "UPDATE transfers SET "
    "state = CASE "
    "WHEN state = 'paused' AND ?2 NOT IN ('completed', 'cancelled') THEN 'paused' "
    "WHEN state = 'cancelled' THEN 'cancelled' "
    "ELSE ?2 END, "
    "error_code = CASE "
    "WHEN state IN ('paused', 'cancelled') AND ?2 NOT IN ('completed', 'cancelled') "
    "THEN error_code "
    "ELSE ?3 END, "
    "pause_reason = CASE "
    "WHEN state = 'paused' AND ?2 NOT IN ('completed', 'cancelled') THEN pause_reason "
    "WHEN state IN ('paused', 'cancelled') THEN NULL "
    "ELSE ?7 END, "
    "updated_at = ?4, "
    "verified_bytes = MAX(verified_bytes, COALESCE(?5, verified_bytes)), "
    "elapsed_millis = COALESCE(?6, elapsed_millis), "
    "moved_bytes = COALESCE(?8, moved_bytes), "
    "skipped_count = COALESCE(?9, skipped_count) "
    "WHERE transfer_id = ?1";

// Overwrites the state without regard to the stored one. Moving to 'paused' keeps a reason already
// present, so a row paused with 'user_requested' keeps it and one without a reason gets
// 'recovery_required'; any other state clears the reason.
constexpr std::string_view kSetState =
    "UPDATE transfers SET state = ?2, error_code = ?3, updated_at = ?4, "
    "pause_reason = CASE WHEN ?2 = 'paused' "
    "THEN COALESCE(pause_reason, 'recovery_required') ELSE NULL END "
    "WHERE transfer_id = ?1";

constexpr std::string_view kUserRequested = "user_requested";

// An absent code passes; a present one must have 1 to 256 bytes.
StorageResult<void> check_error_code(const std::optional<std::string>& error_code) {
  if (error_code && (error_code->empty() || error_code->size() > limits::kMaxErrorCode)) {
    return fail(StorageError::invalid_input("transfer error code is empty or too long"));
  }
  return {};
}

}  // namespace

// Pure rule table for user commands: the state to store, or nullopt when the command is illegal in
// the stored state.
std::optional<TransferState> control_transition_target(TransferState stored,
                                                       TransferTransition transition) {
  using S = TransferState;
  switch (transition) {
    case TransferTransition::pause:
      // Compares by the declaration order of TransferState: whatever is declared from offering
      // through waiting_for_peer can be paused, so reordering or inserting enumerators changes
      // this rule.
      if (stored >= S::offering && stored <= S::waiting_for_peer) return S::paused;
      return std::nullopt;
    case TransferTransition::resume:
      // Resuming leads to waiting_for_peer, not straight back to transferring; a second resume
      // finds that state and succeeds again.
      if (stored == S::paused || stored == S::waiting_for_peer) return S::waiting_for_peer;
      return std::nullopt;
    case TransferTransition::cancel:
      // Only completed refuses a cancel, so a failed transfer can be cancelled and a repeated
      // cancel succeeds.
      if (stored != S::completed) return S::cancelled;
      return std::nullopt;
    case TransferTransition::retry:
      // A paused transfer is not accepted here; it has to go through resume.
      if (stored == S::waiting_for_peer || stored == S::failed) return S::waiting_for_peer;
      return std::nullopt;
  }
  return std::nullopt;
}

// Reads the state, asks control_transition_target for the new one and writes it, all in one
// transaction. Each early return leaves the commit undone, so the destructor of tx rolls back.
StorageResult<TransferState> Repository::control_transfer_transition(
    const Id16& transfer_id, TransferTransition transition, std::int64_t now) {
  sqlite3* db = m_impl->db.get();
  // Immediate takes the write lock before the read, so no other connection can change the state
  // between the check and the update.
  STORAGE_TRY_ASSIGN(tx, Transaction::begin(db, Transaction::Kind::immediate));
  STORAGE_TRY_ASSIGN(read, Statement::prepare(db, kReadState));
  read.bind_id(1, transfer_id);
  STORAGE_TRY_ASSIGN(has_row, read.step());
  if (!has_row) return fail(StorageError::invalid_input("transfer does not exist"));
  std::optional<TransferState> stored;
  // A value that is not text, or text that parse_transfer_state does not know, leaves stored empty
  // and is reported as a bad column rather than as an illegal command.
  if (read.column_type(0) == SQLITE_TEXT) {
    if (auto text = read.column_text(0)) stored = parse_transfer_state(*text);
  }
  if (!stored) return fail(detail::column_value_error("state"));
  read.reset();

  auto target = control_transition_target(*stored, transition);
  if (!target) return fail(StorageError::invalid_input("illegal transfer control transition"));

  STORAGE_TRY_ASSIGN(write, Statement::prepare(db, kWriteControl));
  write.bind_id(1, transfer_id);
  write.bind_text(2, to_text(*target));
  write.bind_int(3, now);
  // The reason belongs to a pause only; the other commands store NULL over an earlier one.
  if (transition == TransferTransition::pause) {
    write.bind_text(4, kUserRequested);
  } else {
    write.bind_null(4);
  }
  STORAGE_TRY(write.run());
  STORAGE_TRY(tx.commit());
  return *target;
}

// The merge with the stored row happens inside one UPDATE, so no separate read or transaction is
// needed. For example, a report of transferring with 500 verified bytes on a paused row holding
// 800 leaves it paused at 800.
StorageResult<void> Repository::apply_transfer_progress(
    const Id16& transfer_id, TransferState reported, const std::optional<std::string>& error_code,
    std::int64_t now, const std::optional<TransferProgress>& progress) {
  STORAGE_TRY(check_error_code(error_code));
  if (progress) {
    if (!detail::fits_i64(progress->verified_bytes)) {
      return fail(StorageError::invalid_input("verified bytes exceed SQLite integer"));
    }
    if (!detail::fits_i64(progress->elapsed_millis)) {
      return fail(StorageError::invalid_input("elapsed milliseconds exceed SQLite integer"));
    }
    // A missing count passes as 0 here and is later bound as NULL, not as 0.
    if (!detail::fits_i64(progress->moved_bytes.value_or(0))) {
      return fail(StorageError::invalid_input("moved bytes exceed SQLite integer"));
    }
    if (!detail::fits_i64(progress->skipped_count.value_or(0))) {
      return fail(StorageError::invalid_input("skipped count exceeds SQLite integer"));
    }
  }
  STORAGE_TRY_ASSIGN(stmt, Statement::prepare(m_impl->db.get(), kApplyProgress));
  stmt.bind_id(1, transfer_id);
  stmt.bind_text(2, to_text(reported));
  stmt.bind_optional_text(3, error_code);
  stmt.bind_int(4, now);
  if (progress) {
    stmt.bind_int(5, static_cast<std::int64_t>(progress->verified_bytes));
    stmt.bind_int(6, static_cast<std::int64_t>(progress->elapsed_millis));
  } else {
    // NULL makes the COALESCE expressions keep the stored numbers, so a report without progress
    // changes only the state columns and the timestamp.
    stmt.bind_null(5);
    stmt.bind_null(6);
  }
  // The reason takes effect only when the stored row is neither paused nor cancelled; otherwise
  // the CASE in kApplyProgress ignores it.
  if (reported == TransferState::paused) {
    stmt.bind_text(7, kUserRequested);
  } else {
    stmt.bind_null(7);
  }
  // NULL is the default for both; a later bind to the same index replaces it.
  stmt.bind_null(8);
  stmt.bind_null(9);
  if (progress && progress->moved_bytes) stmt.bind_int(8, static_cast<std::int64_t>(*progress->moved_bytes));
  if (progress && progress->skipped_count) stmt.bind_int(9, static_cast<std::int64_t>(*progress->skipped_count));
  STORAGE_TRY_ASSIGN(changed, stmt.run());
  // SQLite counts a matched row as changed even if its values stay equal, so 0 means the id was
  // not found.
  if (changed != 1) return fail(StorageError::invalid_input("transfer does not exist"));
  return {};
}

// Forces a state, unlike apply_transfer_progress: it can take a transfer out of paused or
// cancelled, so it is not meant for ordinary progress reports.
StorageResult<void> Repository::set_transfer_state(const Id16& transfer_id, TransferState state,
                                                   const std::optional<std::string>& error_code,
                                                   std::int64_t now) {
  STORAGE_TRY(check_error_code(error_code));
  STORAGE_TRY_ASSIGN(stmt, Statement::prepare(m_impl->db.get(), kSetState));
  stmt.bind_id(1, transfer_id);
  stmt.bind_text(2, to_text(state));
  stmt.bind_optional_text(3, error_code);
  stmt.bind_int(4, now);
  STORAGE_TRY_ASSIGN(changed, stmt.run());
  if (changed != 1) return fail(StorageError::invalid_input("transfer does not exist"));
  return {};
}

}  // namespace pelvane::storage

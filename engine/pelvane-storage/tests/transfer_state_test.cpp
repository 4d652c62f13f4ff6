/*
 * Pins down how a stored transfer reacts to the three calls that change its state. Control
 * commands follow a fixed table of legal moves, progress reports cannot set a paused or cancelled
 * transfer running again, and set_transfer_state applies the state it is given. The tests put a
 * row into a known state, make one or more calls with rising timestamps, and read the row back
 * through transfer(), so pause reason, error code, counters and update time are checked along with
 * the state.
 */
#include "test_support.hpp"

namespace pelvane::storage::test {
namespace {

class TransferStateTest : public RepositoryTest {};

// Kept by hand: a new state is covered by the loop in the last test once it is listed here.
constexpr TransferState kAllStates[] = {
    TransferState::draft,        TransferState::offering,  TransferState::awaiting_acceptance,
    TransferState::preparing,    TransferState::transferring, TransferState::paused,
    TransferState::waiting_for_peer, TransferState::verifying, TransferState::cancelling,
    TransferState::completed,    TransferState::cancelled, TransferState::failed};

TEST_F(TransferStateTest, ControlTransitionTable) {
  using S = TransferState;
  constexpr std::optional<S> X = std::nullopt;  // illegal
  struct Row {
    S stored;
    std::optional<S> pause, resume, cancel, retry;
  };
  // Resume and retry lead to waiting_for_peer, not straight to transferring. Pausing a paused
  // transfer and cancelling a cancelled one are legal and keep the state, while completed accepts
  // no command at all.
  const Row table[] = {
      {S::draft, X, X, S::cancelled, X},
      {S::offering, S::paused, X, S::cancelled, X},
      {S::awaiting_acceptance, S::paused, X, S::cancelled, X},
      {S::preparing, S::paused, X, S::cancelled, X},
      {S::transferring, S::paused, X, S::cancelled, X},
      {S::paused, S::paused, S::waiting_for_peer, S::cancelled, X},
      {S::waiting_for_peer, S::paused, S::waiting_for_peer, S::cancelled, S::waiting_for_peer},
      {S::verifying, X, X, S::cancelled, X},
      {S::cancelling, X, X, S::cancelled, X},
      {S::completed, X, X, X, X},
      {S::cancelled, X, X, S::cancelled, X},
      {S::failed, X, X, S::cancelled, S::waiting_for_peer},
  };
  ASSERT_STORAGE_OK(repo().upsert_device(device(9)));
  std::uint8_t seed = 1;
  for (const auto& row : table) {
    // The order has to match the numeric values of TransferTransition, because the loop index is
    // cast to it: 0 pause, 1 resume, 2 cancel, 3 retry.
    const std::optional<S> expected[] = {row.pause, row.resume, row.cancel, row.retry};
    for (int command = 0; command < 4; ++command) {
      SCOPED_TRACE(std::string(to_text(row.stored)) + " command " + std::to_string(command));
      // Each cell gets its own transfer, stored with an error code to show the clearing.
      NewTransfer t = new_transfer(seed, 9);
      // Twelve states by four commands use seeds 1 to 48, well clear of the 200 used below for a
      // transfer that does not exist.
      t.state = row.stored;
      ASSERT_STORAGE_OK(repo().insert_transfer(t, {}));
      // Sets the state the row already has, just to add an error code and the time 6000. A refused
      // command must leave both; an accepted one clears the code and writes 7000.
      ASSERT_STORAGE_OK(repo().set_transfer_state(t.transfer_id, row.stored,
                                                  std::string("session.failed"), 6000));
      TransferRow before = transfer(seed);

      auto result = repo().control_transfer_transition(
          t.transfer_id, static_cast<TransferTransition>(command), 7000);
      TransferRow after = transfer(seed);
      if (expected[command]) {
        ASSERT_TRUE(result.ok()) << result.error().describe();
        EXPECT_EQ(*result, *expected[command]);
        EXPECT_EQ(after.state, *expected[command]);
        // Holds for moves that keep the state as well, such as paused to paused.
        EXPECT_FALSE(after.error_code.has_value());
        EXPECT_EQ(after.updated_at, 7000);
        // Command 0 is pause, the one command that leaves a reason; the others clear it, so a
        // resumed transfer does not carry an old one.
        EXPECT_EQ(after.pause_reason, command == 0 ? std::optional(PauseReason::user_requested)
                                                   : std::nullopt);
      } else {
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().code(), codes::invalid_input);
        EXPECT_EQ(result.error().message, "illegal transfer control transition");
        EXPECT_EQ(after.state, before.state);
        EXPECT_EQ(after.error_code, before.error_code);
        EXPECT_EQ(after.updated_at, before.updated_at);
      }
      // The free function must give the same answer as the repository call for each cell,
      // including nullopt for the illegal ones.
      EXPECT_EQ(control_transition_target(row.stored, static_cast<TransferTransition>(command)),
                expected[command]);
      ++seed;
    }
  }
  EXPECT_INVALID_INPUT(
      repo().control_transfer_transition(id16(200), TransferTransition::cancel, 1),
      "transfer does not exist");
}

TEST_F(TransferStateTest, PausingARecoveryPauseMakesItTheUsers) {
  store_transfer(1, 9, {file_row(1, "a", 10)});
  // Setting the paused state directly, with no pause command behind it, records recovery_required.
  ASSERT_STORAGE_OK(repo().set_transfer_state(id16(1), TransferState::paused, std::nullopt, 10));
  EXPECT_EQ(transfer(1).pause_reason, PauseReason::recovery_required);
  // The state stays paused; what the command changes is the reason.
  ASSERT_STORAGE_OK(repo().control_transfer_transition(id16(1), TransferTransition::pause, 11));
  EXPECT_EQ(transfer(1).pause_reason, PauseReason::user_requested);
}

TEST_F(TransferStateTest, ProgressReportsRespectStickyStates) {
  using S = TransferState;
  // One row of the table: the stored state, what a later report says, and the state, error code
  // and pause reason expected afterwards.
  struct Case {
    const char* name;
    S stored;
    S reported;
    std::optional<std::string> error;
    S state_after;
    std::optional<std::string> error_after;
    std::optional<PauseReason> reason_after;
  };
  const std::optional<std::string> old_error = "old.error";
  const std::optional<std::string> new_error = "new.error";
  // Paused gives way to completed and cancelled but ignores a report of transferring, dropping
  // that report's error code as well. Cancelled never changes; a failed report leaves its old code
  // alone, while a completed report replaces the code, even with none.
  const Case cases[] = {
      {"paused stays paused", S::paused, S::transferring, new_error, S::paused, old_error,
       PauseReason::recovery_required},
      {"paused completes", S::paused, S::completed, std::nullopt, S::completed, std::nullopt,
       std::nullopt},
      {"paused is cancelled", S::paused, S::cancelled, new_error, S::cancelled, new_error,
       std::nullopt},
      {"cancelled stays cancelled", S::cancelled, S::failed, new_error, S::cancelled, old_error,
       std::nullopt},
      {"cancelled completion keeps cancelled", S::cancelled, S::completed, new_error,
       S::cancelled, new_error, std::nullopt},
      {"cancelled completion clears the code", S::cancelled, S::completed, std::nullopt,
       S::cancelled, std::nullopt, std::nullopt},
      {"running reports pause", S::transferring, S::paused, std::nullopt, S::paused,
       std::nullopt, PauseReason::user_requested},
      {"running fails", S::transferring, S::failed, new_error, S::failed, new_error,
       std::nullopt},
  };
  ASSERT_STORAGE_OK(repo().upsert_device(device(9)));
  std::uint8_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewTransfer t = new_transfer(seed, 9, TransferDirection::receive, 1000);
    ASSERT_STORAGE_OK(repo().insert_transfer(t, {}));
    // Sets the baseline for the counters: 500 verified bytes and 20 ms elapsed, stored at time 15.
    ASSERT_STORAGE_OK(repo().apply_transfer_progress(t.transfer_id, S::transferring,
                                                     std::nullopt, 15,
                                                     TransferProgress{500, 20, {}, {}}));
    // A paused row set this way carries the recovery reason.
    ASSERT_STORAGE_OK(repo().set_transfer_state(t.transfer_id, c.stored, old_error, 16));
    // Reports fewer bytes than stored (300 against 500) but more elapsed time (40 against 20), so
    // the checks below can tell a kept maximum from an overwrite.
    ASSERT_STORAGE_OK(
        repo().apply_transfer_progress(t.transfer_id, c.reported, c.error, 30,
                                       TransferProgress{300, 40, {}, {}}));
    TransferRow row = transfer(seed);
    EXPECT_EQ(row.state, c.state_after);
    EXPECT_EQ(row.error_code, c.error_after);
    // A running transfer that reports paused gets user_requested, unlike the same state set
    // through set_transfer_state, which gave recovery_required above.
    EXPECT_EQ(row.pause_reason, c.reason_after);
    // The time and the counters are written even when the reported state is ignored, so a paused
    // row still shows 30 and 40.
    EXPECT_EQ(row.updated_at, 30);
    EXPECT_EQ(row.verified_bytes, 500u) << "never decreases";
    EXPECT_EQ(row.elapsed_millis, 40u);
    ++seed;
  }
}

TEST_F(TransferStateTest, ProgressCountersAndChecks) {
  store_transfer(1, 9, {file_row(1, "a", 1000)});
  ASSERT_STORAGE_OK(repo().apply_transfer_progress(id16(1), TransferState::transferring,
                                                   std::nullopt, 10, TransferProgress{600, 5, {}, {}}));
  // Without a progress record the counters stay as they were: 600 bytes and 5 ms.
  ASSERT_STORAGE_OK(repo().apply_transfer_progress(id16(1), TransferState::transferring,
                                                   std::nullopt, 11, std::nullopt));
  EXPECT_EQ(transfer(1).verified_bytes, 600u);
  EXPECT_EQ(transfer(1).elapsed_millis, 5u);
  EXPECT_FALSE(transfer(1).moved_bytes.has_value());
  EXPECT_EQ(transfer(1).skipped_count, 0u);
  // Moved bytes and skips are kept as reported (fewer than before too); absent ones stay.
  ASSERT_STORAGE_OK(repo().apply_transfer_progress(id16(1), TransferState::transferring, std::nullopt, 11,
                                                   TransferProgress{700, 6, 300, 2}));
  // The fields are verified bytes, elapsed time, moved bytes and skipped count. Moved bytes drop
  // from 300 to 100, while the empty skipped count leaves the 2 in place.
  ASSERT_STORAGE_OK(repo().apply_transfer_progress(id16(1), TransferState::transferring, std::nullopt, 11,
                                                   TransferProgress{700, 7, 100, {}}));
  EXPECT_EQ(transfer(1).moved_bytes, std::optional<std::uint64_t>(100));
  EXPECT_EQ(transfer(1).skipped_count, 2u);
  // An explicit 0 is a value and overwrites the 2; the empty moved bytes leave the 100 alone.
  ASSERT_STORAGE_OK(repo().apply_transfer_progress(id16(1), TransferState::transferring, std::nullopt, 11,
                                                   TransferProgress{700, 7, {}, 0}));
  EXPECT_EQ(transfer(1).moved_bytes, std::optional<std::uint64_t>(100));
  EXPECT_EQ(transfer(1).skipped_count, 0u);

  // One byte more than the transfer's total of 1000.
  EXPECT_STORAGE_CODE(repo().apply_transfer_progress(id16(1), TransferState::transferring,
                                                     std::nullopt, 12, TransferProgress{1001, 5, {}, {}}),
                      codes::constraint_violation);
  // The refused report carried time 12, and the row still shows 11, so no part of it was applied.
  EXPECT_EQ(transfer(1).updated_at, 11);

  // 256 characters is the longest code accepted; the next calls show 257 and the empty string
  // refused. Having no code is expressed as nullopt, not as empty text.
  const std::string code256(256, 'e');
  ASSERT_STORAGE_OK(repo().apply_transfer_progress(id16(1), TransferState::failed, code256, 13,
                                                   std::nullopt));
  EXPECT_INVALID_INPUT(repo().apply_transfer_progress(id16(1), TransferState::failed,
                                                      std::string(257, 'e'), 14, std::nullopt),
                       "transfer error code is empty or too long");
  EXPECT_INVALID_INPUT(repo().set_transfer_state(id16(1), TransferState::failed, std::string(),
                                                 14),
                       "transfer error code is empty or too long");
  // 1 << 63 is one more than the largest signed 64-bit value, which is what an SQLite integer can
  // hold. It also exceeds the transfer's total, but the range check answers first, with
  // invalid_input instead of constraint_violation.
  EXPECT_INVALID_INPUT(
      repo().apply_transfer_progress(id16(1), TransferState::failed, std::nullopt, 14,
                                     TransferProgress{1ull << 63, 0, {}, {}}),
      "verified bytes exceed SQLite integer");
  // The other fields are zero or absent here and in the next two calls, so each message belongs to
  // the one oversized counter.
  EXPECT_INVALID_INPUT(
      repo().apply_transfer_progress(id16(1), TransferState::failed, std::nullopt, 14,
                                     TransferProgress{0, 1ull << 63, {}, {}}),
      "elapsed milliseconds exceed SQLite integer");
  EXPECT_INVALID_INPUT(
      repo().apply_transfer_progress(id16(1), TransferState::failed, std::nullopt, 14,
                                     TransferProgress{0, 0, 1ull << 63, {}}),
      "moved bytes exceed SQLite integer");
  EXPECT_INVALID_INPUT(
      repo().apply_transfer_progress(id16(1), TransferState::failed, std::nullopt, 14,
                                     TransferProgress{0, 0, {}, 1ull << 63}),
      "skipped count exceeds SQLite integer");
  // An unknown transfer is an error for both calls, unlike touch_relay_client, which returns false
  // for an unknown client.
  EXPECT_INVALID_INPUT(repo().apply_transfer_progress(id16(77), TransferState::failed,
                                                      std::nullopt, 14, std::nullopt),
                       "transfer does not exist");
  EXPECT_INVALID_INPUT(repo().set_transfer_state(id16(77), TransferState::failed, std::nullopt, 1),
                       "transfer does not exist");
}

TEST_F(TransferStateTest, SetTransferStateHasNoStickyRule) {
  store_transfer(1, 9, {file_row(1, "a", 1000)});
  ASSERT_STORAGE_OK(repo().apply_transfer_progress(id16(1), TransferState::transferring,
                                                   std::nullopt, 10, TransferProgress{600, 5, {}, {}}));
  ASSERT_STORAGE_OK(repo().control_transfer_transition(id16(1), TransferTransition::pause, 11));
  // Setting paused on a row the user already paused keeps user_requested; the recovery reason is
  // for a row that was not paused before.
  ASSERT_STORAGE_OK(repo().set_transfer_state(id16(1), TransferState::paused, std::nullopt, 12));
  EXPECT_EQ(transfer(1).pause_reason, PauseReason::user_requested);
  // Leaving the paused state this way drops the reason with it and stores the new code, while the
  // verified bytes are not touched.
  ASSERT_STORAGE_OK(
      repo().set_transfer_state(id16(1), TransferState::failed, std::string("x.y"), 13));
  TransferRow row = transfer(1);
  EXPECT_EQ(row.state, TransferState::failed);
  EXPECT_FALSE(row.pause_reason.has_value());
  EXPECT_EQ(row.error_code, std::optional<std::string>("x.y"));
  EXPECT_EQ(row.verified_bytes, 600u);
  // Walks one row through the whole list, including completed to cancelled, a move that the
  // control command refuses.
  for (TransferState state : kAllStates) {
    ASSERT_STORAGE_OK(repo().set_transfer_state(id16(1), state, std::nullopt, 14));
    EXPECT_EQ(transfer(1).state, state);
  }
}

}  // namespace
}  // namespace pelvane::storage::test

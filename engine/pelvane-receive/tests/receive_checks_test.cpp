// The receiving side's rules that need no peer: offer checks, report codes, resume ranges,
// the manifest digest and plan, decisions, and the settings readers.

#include <fstream>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "pelvane/core/manifest.hpp"
#include "pelvane/dashboard/dashboard.hpp"
#include "pelvane/dashboard/transfer_commands.hpp"
#include "pelvane/dashboard/transfers.hpp"
#include "pelvane/engine_testing/engine_support.hpp"
#include "pelvane/receive/answers.hpp"
#include "pelvane/receive/manifest.hpp"
#include "pelvane/receive/session.hpp"
#include "pelvane/receive/settings.hpp"
#include "pelvane/receive/tables.hpp"
#include "pelvane/session/control.hpp"
#include "pelvane/session/payload.hpp"

namespace pelvane::ffi {
namespace {

using engine_test::dashboard;

namespace fs = std::filesystem;
// One GiB is the margin that stays free beyond an offer and the other reservations. The space rows
// sit exactly at this limit or one byte beside it.
constexpr std::uint64_t kGiB = 1'073'741'824;

// Distinct values of n give distinct ids, since they differ in the first byte and the rest stays
// zero.
WireTransferId wire(std::uint8_t n) {
  WireTransferId id{};
  id[0] = n;
  return id;
}

TEST(OfferChecks, SizeAvailabilityAndSpace) {
  struct Case {
    const char* name;
    bool blocked;
    std::uint64_t total;
    const char* code;
  };
  // The size limit is inclusive: 2^44 passes and one byte more is refused. When an offer is both
  // too large and held, the size must win, because waiting for the receiver to become available
  // would not help such an offer.
  const std::vector<Case> availability = {
      {"exactly 2^44", false, 1ull << 44, nullptr},
      {"2^44 + 1", false, (1ull << 44) + 1, "transfer.offer_too_large"},
      {"held in the background", true, 10, "lifecycle.receive_unavailable"},
      {"too large and held: the size is the reason", true, (1ull << 44) + 1, "transfer.offer_too_large"},
  };
  for (const auto& row : availability) {
    SCOPED_TRACE(row.name);
    auto refusal = offer_availability_refusal(row.blocked, row.total);
    // A null code in a row means no refusal. Both sides turn a missing value into "none", so one
    // comparison covers refused and admitted rows.
    EXPECT_EQ(refusal.value_or("none"), row.code ? row.code : "none");
  }

  auto test = engine_test::start_test_engine(false);
  auto& engine = *test->engine;
  // This reservation stays in the engine's tables and is the 500 that the rows below count. It
  // fits with nothing to spare: 500 bytes plus the 1 GiB margin.
  ASSERT_FALSE(reserve_receive_space(engine, wire(1), 500, 500 + kGiB));  // other reservations: none
  struct Space {
    const char* name;
    WireTransferId id;
    std::uint64_t total;
    std::uint64_t free;
    const char* code;
  };
  // The order of the rows matters, because they share one reservation table. The refusal in the
  // first row must leave nothing behind, or the fourth row, with the same id, would be a
  // duplicate. The fourth row adds 100, so the last one needs 500 + 100 + 1 + 1 GiB and is one
  // byte short. In the overflow row 500 + UINT64_MAX would wrap to 499 and seem to fit, so the sum
  // has to be checked for overflow.
  const std::vector<Space> space = {
      {"one byte short", wire(2), 100, 500 + 100 + kGiB - 1, "file.disk_full"},
      {"the id already reserved", wire(1), 1, UINT64_MAX, "transfer.duplicate_offer"},
      {"a sum that overflows", wire(3), UINT64_MAX, UINT64_MAX, "file.disk_full"},
      {"others + offer + 1 GiB exactly", wire(2), 100, 500 + 100 + kGiB, nullptr},
      {"now counting both", wire(4), 1, 500 + 100 + kGiB, "file.disk_full"},
  };
  for (const auto& row : space) {
    SCOPED_TRACE(row.name);
    auto refusal = reserve_receive_space(engine, row.id, row.total, row.free);
    EXPECT_EQ(refusal.value_or("none"), row.code ? row.code : "none");
  }
  { ReservationGuard release(engine, wire(1)); }
  // The guard took over a reservation that already existed and gave it back at the end of its
  // scope. It releases its own id and leaves the other transfer's reservation in place.
  EXPECT_EQ(receive_tables(engine).reservations.count(wire(1)), 0u);
  EXPECT_EQ(receive_tables(engine).reservations.count(wire(2)), 1u);
}

// Two mappings are checked: one for a receive that fails while running, one for an offer that is
// refused. The retry flag follows from the failure code and not from the class sent to the peer:
// receive_failure is final for an existing destination but retryable for a closed transport, and
// offer_refused also occurs with both flags.
TEST(FailureReports, CodesAndRetryFlags) {
  struct Case {
    const char* code;
    protocol::ErrorCode detail;
    bool retryable;
  };
  using protocol::ErrorCode;
  const std::vector<Case> running = {
      {"file.disk_full", ErrorCode::disk_full, true},
      {"file.permission_denied", ErrorCode::destination_unavailable, true},
      {"file.destination_unavailable", ErrorCode::destination_unavailable, true},
      {"file.chunk_digest_mismatch", ErrorCode::digest_mismatch, false},
      {"file.final_digest_mismatch", ErrorCode::digest_mismatch, false},
      {"manifest.case_collision", ErrorCode::invalid_request, false},
      {"file.unsafe_path", ErrorCode::invalid_request, false},
      {"file.destination_exists", ErrorCode::receive_failure, false},
      {"transport.closed", ErrorCode::receive_failure, true},
  };
  for (const auto& row : running) {
    SCOPED_TRACE(row.code);
    auto kind = error_detail_class(row.code);
    EXPECT_EQ(kind.code, row.detail);
    EXPECT_EQ(kind.retryable, row.retryable);
  }
  const std::vector<Case> refusals = {
      {"file.disk_full", ErrorCode::disk_full, true},
      {"file.destination_unavailable", ErrorCode::destination_unavailable, true},
      {"clipboard.peer_unsupported", ErrorCode::clipboard_unsupported, false},
      {"identity.device_blocked", ErrorCode::blocked, false},
      {"transfer.offer_too_large", ErrorCode::offer_refused, false},
      {"transfer.duplicate_offer", ErrorCode::offer_refused, false},
      {"transfer.offer_rejected", ErrorCode::offer_refused, true},
  };
  for (const auto& row : refusals) {
    SCOPED_TRACE(row.code);
    auto kind = refusal_class(row.code);
    EXPECT_EQ(kind.code, row.detail);
    EXPECT_EQ(kind.retryable, row.retryable);
  }
  // A commit that finds its part file gone because the user cancelled reports the cancel.
  struct Settled {
    const char* code;
    TransferControlState control;
    const char* reported;
  };
  // Both rows pass the same code, so the control state alone decides what is reported.
  for (const auto& row : std::vector<Settled>{{"file.io", TransferControlState::Running, "file.io"},
                                               {"file.io", TransferControlState::Cancelled, "transfer.cancelled"}}) {
    SCOPED_TRACE(row.code);
    EXPECT_EQ(settled_failure_code(row.code, row.control), row.reported);
  }
}

// The check turns the stored ranges of a file into the offset at which the receive goes on. An
// empty list is valid and means starting at 0. Two ranges are refused even when they touch, as in
// the last row: progress has to be one range that begins at zero.
TEST(ResumeRanges, OneRangeFromZeroOnTheGrid) {
  struct Case {
    const char* name;
    std::vector<storage::VerifiedRange> ranges;
    std::uint64_t expected;
    const char* code;
  };
  // The size is deliberately no multiple of the 4,194,304-byte chunk. An end at 6,000,000 is
  // therefore off the grid and still valid, because it is the end of the file, while 5,000,000 is
  // neither a chunk boundary nor the end.
  const std::uint64_t size = 6'000'000;
  const std::vector<Case> cases = {
      {"none", {}, 0, nullptr},
      {"one chunk", {{0, 4'194'304, 1}}, 4'194'304, nullptr},
      {"the whole file", {{0, size, 2}}, size, nullptr},
      {"off the grid", {{0, 5'000'000, 2}}, 0, "resume.invalid_checkpoint_boundary"},
      {"not from zero", {{4'194'304, size, 2}}, 0, "resume.non_contiguous_map"},
      {"beyond the size", {{0, size + 1, 2}}, 0, "resume.non_contiguous_map"},
      {"two ranges", {{0, 4'194'304, 1}, {4'194'304, size, 2}}, 0, "resume.non_contiguous_map"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto end = check_resume_ranges(row.ranges, size);
    if (row.code) {
      // ASSERT leaves the test here, so the error is not read from a result that holds a value.
      // The other branch protects the dereference in the same way.
      ASSERT_FALSE(end);
      EXPECT_EQ(end.error(), row.code);
    } else {
      ASSERT_TRUE(end);
      EXPECT_EQ(*end, row.expected);
    }
  }
}

// The digest is computed twice from the same data: by core over the whole item list, and entry by
// entry from the wire form as the receiver sees it. A change to the order or encoding of the
// hashed fields on one side alone breaks the equality.
TEST(ManifestStage, RunningDigestMatchesTheSendersAndThePlanMarksSkippedFiles) {
  std::vector<core::ManifestItem> items(3);
  std::vector<protocol::FileEntry> entries(3);
  for (std::size_t i = 0; i < items.size(); ++i) {
    items[i].file_id = core::manifest_file_id(i + 1);
    items[i].relative_path = "Folder/sub/x" + std::to_string(i) + ".txt";
    items[i].size = 1000 * i;
    // The middle file goes without a content hash, so both digest computations must also agree on
    // how an absent hash is represented.
    if (i != 1) items[i].content_hash = Digest{static_cast<std::uint8_t>(i)};
    entries[i].file_id.assign(items[i].file_id.begin(), items[i].file_id.end());
    entries[i].relative_path = items[i].relative_path;
    entries[i].size = items[i].size;
    if (items[i].content_hash) entries[i].content_hash = Bytes(items[i].content_hash->begin(), items[i].content_hash->end());
  }
  auto hasher = start_manifest_digest();
  // Entries are hashed in list order, the same order in which core walks the items.
  for (const auto& entry : entries) ASSERT_TRUE(hash_manifest_entry(hasher, entry));
  EXPECT_EQ(hasher.finalize(), core::compute_manifest_digest(items));
  // The name comes out without its folders, here from the first entry. An empty list gives an
  // empty name and no error.
  EXPECT_EQ(expected_primary_file_name(entries), "x0.txt");
  EXPECT_EQ(expected_primary_file_name({}), "");
  // The id and the hash are byte strings of free length in the wire entry, so their length has to
  // be checked before they are hashed. The first bad entry has an id one byte short. The second
  // starts again from a good entry, so that its 31-byte hash is the sole fault.
  protocol::FileEntry bad = entries[0];
  bad.file_id.pop_back();
  EXPECT_EQ(hash_manifest_entry(hasher, bad).error().code, "manifest.invalid_file_id");
  bad = entries[0];
  bad.content_hash = Bytes(31, 0);
  EXPECT_EQ(hash_manifest_entry(hasher, bad).error().code, "protocol.invalid_digest");

  // Nine entries, positions 0 and 8 skipped and not empty, position 4 skipped but empty.
  std::vector<core::FileId> ids;
  ReceiveFileTable table;
  // The ids vector fixes the positions, as the table is looked up by id. Nine entries need a
  // second bitmap byte, which position 8 exercises.
  for (std::size_t i = 0; i < 9; ++i) {
    ids.push_back(core::manifest_file_id(i + 1));
    ReceiveFileEntry entry;
    entry.size = i == 4 ? 0 : 10;
    entry.skip = i == 0 || i == 8 || i == 4;
    table.emplace(ids.back(), std::move(entry));
  }
  // Position i is bit i % 8 of byte i / 8, lowest bit first: position 0 gives 0x01 in the first
  // byte and position 8 gives 0x01 in the second. The empty file at position 4 is left out;
  // counted, it would make the first byte 0x11. The call also writes to the table, marking the
  // files it announced, so the two checks below depend on it having run.
  EXPECT_EQ(build_skipped_bitmap(ids, table), (Bytes{0x01, 0x01}));
  EXPECT_TRUE(table[ids[0]].skip_announced);
  EXPECT_FALSE(table[ids[4]].skip_announced);
}

TEST(PayloadStage, RenamedPathsAndTimingLine) {
  // The new name replaces the last path component and the folders stay. A name that is not UTF-8,
  // or that is "..", gives no path, since it could not be stored as text or would point to the
  // parent folder.
  EXPECT_EQ(renamed_relative_path("a/b/c.txt", "c (1).txt").value_or("-"), "a/b/c (1).txt");
  EXPECT_EQ(renamed_relative_path("c.txt", "c (1).txt").value_or("-"), "c (1).txt");
  EXPECT_FALSE(renamed_relative_path("a/c.txt", "\xff.txt"));
  EXPECT_FALSE(renamed_relative_path("a/c.txt", ".."));
  ReceiveTiming timing;
  // A fixed start and an end passed in as an argument make the line independent of the real clock.
  // The rate is taken over wall time: 3 MiB in 2 seconds is 1.5, while the 1.5 seconds of network
  // time would have given 2.0.
  timing.start = std::chrono::steady_clock::time_point{};
  timing.payload_bytes = 3 * 1048576;
  timing.network = std::chrono::milliseconds(1500);
  timing.checkpoint_count = 2;
  EXPECT_EQ(format_receive_timing(timing, "incoming-3", timing.start + std::chrono::seconds(2)),
            "RECV timing transfer_id=incoming-3 payload_bytes=3145728 wall_ms=2000 mib_s=1.5 network_ms=1500 "
            "write_ms=0 checkpoint_ms=0 checkpoint_sync_ms=0 checkpoint_count=2 checkpoint_max_ms=0 commit_ms=0 "
            "publish_ms=0");
  // An answer in place of the expected one is sorted into three cases: an error that names the
  // cancel, a message that counts as a peer failure, and a message that does not belong at this
  // point.
  protocol::ErrorDetail cancel;
  cancel.message_key = "transfer.cancelled";
  EXPECT_EQ(check_peer_response(cancel), "transfer.peer_cancelled");
  EXPECT_EQ(check_peer_response(protocol::FileResult{}), "transfer.peer_error");
  EXPECT_EQ(check_peer_response(protocol::ChunkAck{}), "session.unexpected_peer_response");
}

bridge::IncomingOffer offer_named(const std::string& id, bool text) {
  bridge::IncomingOffer offer;
  offer.transfer_id = id;
  offer.peer_name = "peer";
  offer.is_text = text;
  offer.item_count = 1;
  return offer;
}

// Counting by id, and not over the whole list, keeps the result independent of tasks that other
// rows and tests left in the shared dashboard. A task added twice would show up as 2.
std::size_t tasks_named(const std::string& id) {
  auto snapshot = dashboard_snapshot(dashboard);
  return static_cast<std::size_t>(std::count_if(snapshot.transfers.begin(), snapshot.transfers.end(),
                                                [&](const auto& task) { return task.transfer_id == id; }));
}

// A decision needs two things under the same id: the pending offer in the dashboard and the
// waiting session's reply in the engine's tables. decide_incoming passes the user's choice into
// that reply, and the test then receives it as the session would.
TEST(Decisions, AnOfferIsDecidedOnlyWhileItsSessionWaits) {
  auto test = engine_test::start_test_engine(false);
  auto& engine = *test->engine;
  auto& tables = receive_tables(engine);
  using Action = bridge::DashboardIncomingAction;
  using Policy = bridge::DashboardConflictPolicy;
  struct Case {
    const char* name;
    bool waiting;
    bool text;
    Action action;
    Policy policy;
    std::optional<bridge::DashboardErrorCode> error;
    bool accepted;
    core::ConflictPolicy sent_policy;
    const char* refusal;
    std::size_t tasks;
  };
  // An accepted offer creates one task; rejected and blocked ones create none. Reject and block
  // differ in the refusal code alone, which reject leaves empty. The text row asks for overwrite
  // and must still send Rename. The sent policy of rows that are not accepted is a filler and is
  // not compared.
  const std::vector<Case> cases = {
      {"nobody waits", false, false, Action::accept, Policy::skip, bridge::DashboardErrorCode::offerUnavailable,
       false, core::ConflictPolicy::Ask, nullptr, 0},
      {"accept with the user's policy", true, false, Action::accept, Policy::skip, std::nullopt, true,
       core::ConflictPolicy::Skip, nullptr, 1},
      {"a text is always renamed", true, true, Action::accept, Policy::overwrite, std::nullopt, true,
       core::ConflictPolicy::Rename, nullptr, 1},
      {"reject", true, false, Action::reject, Policy::rename, std::nullopt, false, core::ConflictPolicy::Rename,
       nullptr, 0},
      {"block", true, false, Action::block, Policy::rename, std::nullopt, false, core::ConflictPolicy::Rename,
       "identity.device_blocked", 0},
  };
  asio::io_context ctx;
  int n = 0;
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // A new id per row is needed because the dashboard and the waiter table live on through the
    // loop.
    const std::string id = "incoming-t" + std::to_string(++n);
    auto reply = std::make_shared<OfferReply>();
    if (row.waiting) {
      // The waiter table is shared with the engine, so it is changed under its lock. The block
      // ends before decide_incoming is called, so the lock is free again when the waiter is looked
      // up.
      std::lock_guard guard(tables.offer_waiters_lock);
      tables.offer_waiters.emplace(id, reply);
    }
    push_pending_offer(dashboard, offer_named(id, row.text));
    auto answer = decide_incoming(dashboard, test->engine, {id, row.action, row.policy});
    EXPECT_EQ(answer.error_code, row.error);
    EXPECT_EQ(tasks_named(id), row.tasks);
    // No decision, reject and block included, leaves the id paused or cancelled.
    EXPECT_EQ(transfer_control_state(engine, id) == TransferControlState::Running, true);
    if (row.waiting) {
      std::optional<OfferDecision> got;
      // The coroutine writes through references to locals of this loop pass. That holds because
      // run() below finishes before they go out of scope.
      asio::co_spawn(ctx, [&]() -> asio::awaitable<void> { got = co_await reply->receive(std::nullopt); },
                     asio::detached);
      // An io_context that ran out of work counts as stopped, and run() would then return at once.
      // Without the restart the second waiting row would never receive its reply.
      ctx.restart();
      ctx.run();
      ASSERT_TRUE(got);
      EXPECT_EQ(got->accepted, row.accepted);
      if (row.accepted) {
        EXPECT_EQ(got->policy, row.sent_policy);
      }
      EXPECT_EQ(got->refusal_code.value_or("none"), row.refusal ? row.refusal : "none");
      // Deciding again finds nobody waiting.
      EXPECT_EQ(decide_incoming(dashboard, test->engine, {id, row.action, row.policy}).error_code,
                bridge::DashboardErrorCode::offerUnavailable);
    } else {
      // With no waiter the decision was refused, so the test takes the offer out itself and does
      // not leave it in the dashboard that later tests use.
      remove_pending_offer(dashboard, id);
    }
  }
}

// Two conflicts of one transfer are shown to the user, but a receive is waiting for the first one
// only. The second stands for an answer that comes too late.
TEST(Decisions, AConflictNeedsItsRequestAndItsWaiter) {
  auto test = engine_test::start_test_engine(false);
  auto& tables = receive_tables(*test->engine);
  auto reply = std::make_shared<ConflictReply>();
  {
    std::lock_guard guard(tables.conflict_waiters_lock);
    tables.conflict_waiters.emplace("conflict-a", reply);
  }
  push_conflict_request(dashboard, {"conflict-a", "incoming-1", "x.txt", 0});
  push_conflict_request(dashboard, {"conflict-b", "incoming-1", "y.txt", 0});
  auto first = decide_conflict(dashboard, test->engine, {"conflict-a", bridge::DashboardConflictDecision::skip});
  EXPECT_FALSE(first.error_code);
  auto late = decide_conflict(dashboard, test->engine, {"conflict-b", bridge::DashboardConflictDecision::skip});
  EXPECT_EQ(late.error_code, bridge::DashboardErrorCode::conflictUnavailable);
  // The refused request is gone as well as the answered one, so a question nobody waits for does
  // not stay on display.
  EXPECT_TRUE(dashboard_snapshot(dashboard).conflicts.empty());
  asio::io_context ctx;
  std::optional<ConflictChoice> got;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> { got = co_await reply->receive(std::nullopt); }, asio::detached);
  ctx.run();
  EXPECT_EQ(got, ConflictChoice::skip);
}

// The task's status in the dashboard decides whether an action is allowed. A refused action must
// change neither that status nor the control state.
TEST(Control, StatusesAllowEachAction) {
  auto test = engine_test::start_test_engine(false);
  auto& engine = *test->engine;
  using Status = bridge::TransferTaskStatus;
  using Action = bridge::DashboardTransferAction;
  struct Case {
    Status from;
    Action action;
    bool allowed;
    Status to;
    TransferControlState control;
  };
  // Resuming leads to retrying and not straight back to transferring. A failed transfer can still
  // be cancelled, a completed one cannot.
  const std::vector<Case> cases = {
      {Status::transferring, Action::pause, true, Status::paused, TransferControlState::Paused},
      {Status::paused, Action::resume, true, Status::retrying, TransferControlState::Running},
      {Status::transferring, Action::resume, false, Status::transferring, TransferControlState::Running},
      {Status::completed, Action::pause, false, Status::completed, TransferControlState::Running},
      {Status::failed, Action::cancel, true, Status::cancelled, TransferControlState::Cancelled},
      {Status::completed, Action::cancel, false, Status::completed, TransferControlState::Running},
  };
  int n = 0;
  for (const auto& row : cases) {
    const std::string id = "control-" + std::to_string(++n);
    SCOPED_TRACE(id);
    // The task is put into the dashboard directly, with no session behind it, so any status can be
    // the starting point.
    update_dashboard(dashboard, [&](DashboardState& state) {
      bridge::TransferTask task;
      task.transfer_id = id;
      task.status = row.from;
      add_transfer_task(state, std::move(task));
      return true;
    });
    auto answer = control_transfer(dashboard, test->engine, id, row.action);
    EXPECT_EQ(answer.error_code.has_value(), !row.allowed);
    // The task is changed in place: even a cancelled one stays listed, and no second entry
    // appears.
    EXPECT_EQ(tasks_named(id), 1u);
    for (const auto& task : answer.snapshot.transfers) {
      if (task.transfer_id == id) {
        EXPECT_EQ(task.status, row.to);
      }
    }
    EXPECT_EQ(transfer_control_state(engine, id), row.control);
  }
  // An empty id and an unknown one get the same refusal as a task in the wrong state.
  EXPECT_EQ(control_transfer(dashboard, test->engine, "", Action::cancel).error_code,
            bridge::DashboardErrorCode::transferNotControllable);
  EXPECT_EQ(control_transfer(dashboard, test->engine, "unknown", Action::cancel).error_code,
            bridge::DashboardErrorCode::transferNotControllable);
}

// Removal works in two steps: stored_part_candidates derives names from the stored rows, and
// remove_part_file deletes them below the given root. Stored paths may point anywhere, so the test
// surrounds the part files with neighbours that have to survive.
TEST(Control, ACancelledReceiveLosesOnlyItsPartFilesInsideTheRoot) {
  pelvane::test_support::TempDir dir;
  const fs::path root = dir.path() / "root";
  fs::create_directories(root / "sub");
  // A part file has two possible names, with a leading dot and the older one without, and both
  // must go. The finished a.txt and the unrelated keep.part must stay.
  for (const char* name : {"sub/.a.txt.part", "sub/a.txt.part", "sub/a.txt", "keep.part"}) {
    std::ofstream(root / name) << "x";
  }
  // This link bears the name of b.txt's part file. Neither the link nor the file it points to may
  // be removed.
  fs::create_symlink(root / "keep.part", root / "sub/.b.txt.part");
  std::ofstream(dir.path() / ".c.txt.part") << "x";
  storage::TransferRow transfer;
  transfer.direction = storage::TransferDirection::receive;
  transfer.state = storage::TransferState::cancelled;
  transfer.destination_root = root.string();
  std::vector<storage::TransferFileRow> files(3);
  files[0].relative_path = "sub/a.txt";
  files[1].relative_path = "sub/b.txt";
  // This row leads out of the root twice, by its relative path and by its absolute temp path. Both
  // refer to the file created next to the root.
  files[2].relative_path = "../c.txt";
  files[2].temp_path = (dir.path() / ".c.txt.part").string();
  const auto sink = core::LogSink{};
  for (const auto& [candidate_root, candidate] : stored_part_candidates(transfer, files)) {
    core::remove_part_file(candidate_root.string(), candidate, sink);
  }
  EXPECT_FALSE(fs::exists(root / "sub/.a.txt.part"));
  EXPECT_FALSE(fs::exists(root / "sub/a.txt.part"));
  EXPECT_TRUE(fs::exists(root / "sub/a.txt"));
  // is_symlink looks at the link itself. exists would follow it and report on keep.part instead.
  EXPECT_TRUE(fs::is_symlink(root / "sub/.b.txt.part"));
  EXPECT_TRUE(fs::exists(root / "keep.part"));
  EXPECT_TRUE(fs::exists(dir.path() / ".c.txt.part"));
  // With the same rows, a receive that is still transferring yields no candidates, because its
  // part files hold the progress it needs to go on.
  transfer.state = storage::TransferState::transferring;
  EXPECT_TRUE(stored_part_candidates(transfer, files).empty());
}

// Both readers return a usable value whatever the file holds: the fallback folder or the Ask
// policy stands in for a missing or unusable setting.
TEST(ReceiveSettings, DirectoryAndConflictPolicyFiles) {
  pelvane::test_support::TempDir dir;
  const fs::path file = dir.path() / "setting";
  const fs::path fallback = "/fallback";
  fs::create_directories(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  struct DirectoryCase {
    const char* name;
    std::optional<std::string> content;
    fs::path expected;
  };
  // A folder that exists is resolved through links, while an absent one is taken as written. The
  // text is not trimmed, since a line break can be part of a folder name. The 5,000-byte row is
  // one slash and 4,999 letters, so it is refused for its length and not for being relative.
  const std::vector<DirectoryCase> directories = {
      {"missing file", std::nullopt, fallback},
      {"relative path", "relative/dir", fallback},
      {"5,000 bytes", "/" + std::string(4999, 'a'), fallback},
      {"not UTF-8", "/\xff", fallback},
      {"absent folder as written", "/no/such/folder", "/no/such/folder"},
      {"resolved through a link", (dir.path() / "link").string(), fs::canonical(dir.path() / "real")},
      {"a trailing line break is part of it", "/no/such\n", "/no/such\n"},
  };
  for (const auto& row : directories) {
    SCOPED_TRACE(row.name);
    // Removing the file first gives the first row a truly missing file and keeps one row's content
    // from reaching the next.
    fs::remove(file);
    if (row.content) std::ofstream(file, std::ios::binary) << *row.content;
    EXPECT_EQ(read_receive_directory_setting(file, fallback), row.expected);
  }
  struct PolicyCase {
    const char* content;
    core::ConflictPolicy expected;
  };
  // Unlike the folder, the policy is trimmed, so "overwrite\n" counts, but its case must match. In
  // the last row, dropping everything from the split character on would leave "rename" and spaces,
  // which is a valid policy after trimming; the expected answer is Ask.
  const std::vector<PolicyCase> policies = {
      {"overwrite\n", core::ConflictPolicy::Overwrite},
      {"Overwrite", core::ConflictPolicy::Ask},
      {"  skip ", core::ConflictPolicy::Skip},
      {"rename", core::ConflictPolicy::Rename},
      {"", core::ConflictPolicy::Ask},
      // 40 bytes whose 32nd byte starts a two-byte character.
      {"rename                         \xc3\xa9       ", core::ConflictPolicy::Ask},
  };
  for (const auto& row : policies) {
    SCOPED_TRACE(row.content);
    // The temporary stream closes at the end of the statement, so the content is on file before
    // the reader opens it.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << row.content;
    EXPECT_EQ(read_conflict_policy_setting(file), row.expected);
  }
  fs::remove(file);
  EXPECT_EQ(read_conflict_policy_setting(file), core::ConflictPolicy::Ask);
}

TEST(ReceiveSettings, ResultCodesAndDiagnosticEvents) {
  struct ResultCase {
    std::string result;
    std::string code;
    bool remove;
  };
  // The remove flag is set for "saved", with or without a suffix, and for nothing else here, so an
  // unknown result cannot lead to a removal. Malformed input, such as a wrong case, 65 characters
  // or an equals sign, is replaced by "invalid_result" and not passed on.
  const std::vector<ResultCase> results = {
      {"saved", "saved", true},
      {"saved:album_rename", "saved:album_rename", true},
      {"album_failed", "album_failed", false},
      {"album_failed:x", "album_failed:x", false},
      {"in_place", "in_place", false},
      {"retained", "retained", false},
      {"Saved", "invalid_result", false},
      {"", "invalid_result", false},
      {std::string(65, 'a'), "invalid_result", false},
      {"a=b", "invalid_result", false},
  };
  for (const auto& row : results) {
    SCOPED_TRACE(row.result);
    auto [code, remove] = sanitize_result_code(row.result);
    EXPECT_EQ(code, row.code);
    EXPECT_EQ(remove, row.remove);
  }
  struct EventCase {
    std::string event;
    std::string line;
  };
  // An event is kept whole or replaced whole, never cut: 160 characters pass and 161 do not. One
  // character outside the permitted set is enough to replace it. A line break must not pass, as it
  // would split the entry into two log lines.
  const std::vector<EventCase> events = {
      {std::string(160, 'a'), "RECEIVE " + std::string(160, 'a')},
      {std::string(161, 'a'), "RECEIVE invalid_event"},
      {"", "RECEIVE invalid_event"},
      {"Save ok=1 kind:photo_x-y.z", "RECEIVE Save ok=1 kind:photo_x-y.z"},
      {"a,b", "RECEIVE invalid_event"},
      {"a/b", "RECEIVE invalid_event"},
      {"caf\xc3\xa9", "RECEIVE invalid_event"},
      {"line\nbreak", "RECEIVE invalid_event"},
  };
  for (const auto& row : events) {
    SCOPED_TRACE(row.event);
    EXPECT_EQ(receive_diagnostic_line(row.event), row.line);
  }
}

TEST(ReceiveSettings, PrivateRootsCacheEntriesAndRouteCandidates) {
  pelvane::test_support::TempDir dir;
  fs::create_directories(dir.path() / "received-text");
  // The folder exists beforehand and is open to everybody, which shows that the call also narrows
  // an existing folder. The clipboard folder below covers the case where it has to be created.
  fs::permissions(dir.path() / "received-text", fs::perms::all);
  auto text_root = private_receive_root(dir.path(), false);
  ASSERT_TRUE(text_root);
  // The mask keeps the nine permission bits and drops special ones, such as a set-group-ID bit
  // inherited from the parent folder.
  EXPECT_EQ(fs::status(*text_root).permissions() & fs::perms::all, fs::perms::owner_all);
  auto clipboard_root = private_receive_root(dir.path(), true);
  ASSERT_TRUE(clipboard_root);
  EXPECT_EQ(clipboard_root->filename(), "received-clipboard");
  EXPECT_EQ(fs::status(*clipboard_root).permissions() & fs::perms::all, fs::perms::owner_all);

  fs::create_directories(dir.path() / "cache/real");
  // The link leads to a valid entry inside the cache and is still refused: an entry has to be a
  // real folder itself. Files and missing names give no path either.
  fs::create_directory_symlink(dir.path() / "cache/real", dir.path() / "cache/link");
  std::ofstream(dir.path() / "cache/file") << "x";
  // The result is compared with the canonical path because the temporary folder may itself lie
  // behind a link.
  EXPECT_EQ(cache_entry_path(dir.path() / "cache", "real"), fs::canonical(dir.path() / "cache/real"));
  EXPECT_FALSE(cache_entry_path(dir.path() / "cache", "link"));
  EXPECT_FALSE(cache_entry_path(dir.path() / "cache", "file"));
  EXPECT_FALSE(cache_entry_path(dir.path() / "cache", "missing"));

  identity::DeviceId device{};
  device[0] = 0xab;
  const std::string peer = peer_id_text(device);
  // A route is used when the entry's peer text matches the device that is looked for. With no
  // device there is nothing to match, so no candidate results.
  EXPECT_EQ(route_candidate_from_entry(peer, "10.0.0.1:7", device).value_or("-"), "10.0.0.1:7");
  EXPECT_FALSE(route_candidate_from_entry(peer, "10.0.0.1:7", std::nullopt));
  // The peer text was made before this change and still stands for the old id. The two now differ
  // in the second byte, and the entry no longer matches.
  device[1] = 1;
  EXPECT_FALSE(route_candidate_from_entry(peer, "10.0.0.1:7", device));
}

}  // namespace
}  // namespace pelvane::ffi

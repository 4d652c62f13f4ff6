// What both ends of a transfer share: control waits, the blocking pool wrapper and the
// persistence hooks, on one engine with its runtime in this process.

#include <chrono>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "pelvane/base/clock.hpp"
#include "pelvane/context/blocking.hpp"
#include "pelvane/context/engine.hpp"
#include "pelvane/dashboard/log.hpp"
#include "pelvane/dashboard/start.hpp"
#include "pelvane/session/control.hpp"
#include "pelvane/session/persistence.hpp"
#include "pelvane/testing/coroutine.hpp"
#include "pelvane/testing/temp_dir.hpp"
#include "pelvane/engine_testing/engine_support.hpp"

namespace pelvane::ffi {
namespace {

using test_support::TempDir;

// Starts a listening engine on loopback. Port 0 lets the system choose a free port, so tests
// running side by side do not collide. A failed start is recorded here with its code and returned
// as null, and the caller's ASSERT_TRUE then ends the test.
std::shared_ptr<Engine> start(const TempDir& dir) {
  EngineStartConfig config;
  config.data_dir = dir.path();
  config.display_name = "shared";
  config.listen_address = transport::SocketAddress::v4({127, 0, 0, 1}, 0);
  auto started = start_engine(config);
  if (!started) ADD_FAILURE() << started.error().code;
  return started ? *started : nullptr;
}

std::size_t log_count(Engine& engine, std::string_view text) {
  std::size_t count = 0;
  // Adds 0 or 1 per line, so a line that holds the text twice still counts once.
  for (const auto& line : dashboard_log_lines(dashboard_of(engine))) count += line.find(text) != std::string::npos;
  return count;
}

// Runs wait_while_paused on a local context; `change` runs once the wait has had time to park.
CodeResult<void> wait_with(Engine& engine, const std::string& id, const std::function<void()>& change) {
  // Only this thread drives the context, so the coroutine moves only inside the poll and run calls
  // below. That is why `result` needs no lock and `change` cannot run in the middle of a coroutine
  // step.
  asio::io_context ctx;
  std::optional<CodeResult<void>> result;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> { result.emplace(co_await wait_while_paused(engine, id)); },
                 asio::detached);
  // These polls never block. A wait that can pass at once finishes here, and one that has to park
  // is still without a result after at most 50 rounds.
  for (int i = 0; i < 50 && !result; ++i) ctx.poll();
  if (!result && change) {
    change();
    // Bounds the wait: 1000 rounds of at most 5 ms each give about 5 seconds for the change to
    // wake the coroutine. A wake-up that never comes then fails the test instead of hanging it.
    for (int i = 0; i < 1000 && !result; ++i) {
      ctx.run_one_for(std::chrono::milliseconds(5));
    }
  }
  // With a null `change` a parked wait lands here straight after the polls, so the callers that
  // pass nullptr also check that the wait did not park.
  if (!result) return fail(code_failure("test.still_waiting"));
  return std::move(*result);
}

TEST(SessionControl, WaitWhilePaused) {
  TempDir dir;
  auto engine = start(dir);
  ASSERT_TRUE(engine);

  // No entry, not held: passes at once and says nothing.
  EXPECT_TRUE(wait_with(*engine, "t-free", nullptr).ok());
  // The text names no transfer, so this covers waiting lines of any transfer on this engine.
  EXPECT_EQ(log_count(*engine, "CONTROL waiting"), 0u);

  // Dormant and Cancelled end the wait at once.
  set_transfer_control_state(*engine, "t-dormant", TransferControlState::Dormant);
  auto dormant = wait_with(*engine, "t-dormant", nullptr);
  ASSERT_FALSE(dormant.ok());
  EXPECT_EQ(dormant.error().code, "transfer.cancelled");

  // Running but held in the background: waits, logs once, goes on when released.
  set_background_blocked(*engine, true);
  // No control state was set for this id, so it counts as Running and the background flag alone
  // holds it. Releasing the flag from inside `change` makes sure the wait had its chance to park
  // first.
  auto held = wait_with(*engine, "t-held", [&] { set_background_blocked(*engine, false); });
  EXPECT_TRUE(held.ok());
  // The count is exactly one: being woken and checking again must not write a second line.
  EXPECT_EQ(log_count(*engine, "CONTROL waiting transfer_id=t-held state=Running background_blocked=true"), 1u);

  // Paused, then cancelled while waiting.
  set_transfer_control_state(*engine, "t-paused", TransferControlState::Paused);
  // The cancel arrives while the wait is parked, so the wait has to read the state again after
  // waking and must not treat every wake-up as permission to go on.
  auto cancelled = wait_with(*engine, "t-paused", [&] {
    set_transfer_control_state(*engine, "t-paused", TransferControlState::Cancelled);
  });
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().code, "transfer.cancelled");
  // The flag reads false because the step before released it; here the Paused state is the only
  // reason to wait.
  EXPECT_EQ(log_count(*engine, "CONTROL waiting transfer_id=t-paused state=Paused background_blocked=false"), 1u);

  // An unchanged state raises nothing; clearing returns the transfer to Running.
  EXPECT_FALSE(set_transfer_control_state(*engine, "t-paused", TransferControlState::Cancelled));
  clear_transfer_control_state(*engine, "t-paused");
  // Running is also what an id without an entry reports, so clearing needs no separate "unset"
  // state.
  EXPECT_EQ(transfer_control_state(*engine, "t-paused"), TransferControlState::Running);
}

// The decision goes by the whole code, not by its prefix: transport.io counts as a loss, while
// transport.tls_handshake and transport.protocol do not. An empty code is not a loss either.
TEST(SessionControl, ConnectionLossCodes) {
  struct Case { const char* code; bool loss; };
  const Case cases[] = {
      {"transport.io", true},           {"transport.closed", true},        {"transport.timeout", true},
      {"connection.peer_unreachable", true}, {"transport.tls_handshake", false}, {"transfer.cancelled", false},
      {"transport.protocol", false},    {"", false},
  };
  for (const auto& row : cases) {
    // Names the code in a failure message, as all rows share the same expectation line.
    SCOPED_TRACE(row.code);
    EXPECT_EQ(is_connection_loss_code(row.code), row.loss);
  }
}

TEST(SessionControl, RouteChangesWakeWaitingSessions) {
  TempDir dir;
  auto engine = start(dir);
  ASSERT_TRUE(engine);
  asio::io_context ctx;
  // Subscribed before the route is set, because the test is about a change that comes after the
  // subscription. The context is never run, so the ticket must show the notification without any
  // handler being executed.
  auto ticket = subscribe_session_wakeup(*engine, ctx.get_executor());
  engine->routes.set("peer", PeerRoute{});
  EXPECT_TRUE(ticket.notified());
}

TEST(SessionBlocking, RunsOnThePoolOnceAndMapsFailures) {
  TempDir dir;
  auto engine = start(dir);
  ASSERT_TRUE(engine);
  asio::io_context ctx;
  // Kept for comparison with the id the body returns: a different id shows that the body did not
  // run on the calling thread.
  const auto caller = std::this_thread::get_id();

  auto value = test_support::run(ctx, run_blocking<std::thread::id>(*engine, [] {
    return CodeResult<std::thread::id>(std::this_thread::get_id());
  }));
  ASSERT_TRUE(value.ok());
  EXPECT_NE(*value, caller);

  // A failure returned by the body is its own result and keeps its code; only exceptions are
  // mapped.
  auto own = test_support::run(ctx, run_blocking<int>(*engine, [] {
    return CodeResult<int>(fail(code_failure("file.io")));
  }));
  ASSERT_FALSE(own.ok());
  EXPECT_EQ(own.error().code, "file.io");

  // An exception must not escape through the coroutine. Without a code from the caller it becomes
  // session.blocking_task.
  auto thrown = test_support::run(ctx, run_blocking<int>(*engine, []() -> CodeResult<int> {
    throw std::runtime_error("boom");
  }));
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.error().code, "session.blocking_task");

  // The same exception with a code as last argument: the caller's code takes the place of the
  // default one.
  auto named = test_support::run(ctx, run_blocking<int>(*engine, []() -> CodeResult<int> {
    throw std::runtime_error("boom");
  }, "file.hash_failed"));
  ASSERT_FALSE(named.ok());
  EXPECT_EQ(named.error().code, "file.hash_failed");

  // A body is claimed once; a second run is refused without running it.
  detail::RunOnce once;
  // Counts real executions. The refused second call must leave it at 1, which the returned failure
  // alone would not prove.
  int runs = 0;
  auto body = [&] { ++runs; return CodeResult<int>(1); };
  EXPECT_TRUE(detail::run_body<int>(once, body, kBlockingTaskFailed).ok());
  auto second = detail::run_body<int>(once, body, kBlockingTaskFailed);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().detail, kBlockingTaskRanTwice);
  EXPECT_EQ(runs, 1);
}

// Gives consecutive bytes from the seed, so id32(7) is 7, 8, 9 and so on. Different seeds give
// different ids, and the cast wraps past 255.
storage::Id32 id32(std::uint8_t seed) {
  storage::Id32 id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(seed + i);
  return id;
}

WireTransferId id16(std::uint8_t seed) {
  WireTransferId id{};
  // The factor 3 sets neighbouring seeds apart: id16(1) starts at 3, id16(2) at 6 and id16(5) at
  // 15.
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(seed * 3 + i);
  return id;
}

TEST(SessionPersistence, ReceivedTransferRowsAndDeviceRow) {
  TempDir dir;
  auto engine = start(dir);
  ASSERT_TRUE(engine);
  const auto peer = id32(7);
  {
    // The guard ends with this block, before the hook runs and before the test takes the same lock
    // again further down.
    std::lock_guard guard(engine->storage.lock);
    // The device is already known under another name, so the last check can tell an updated row
    // from an untouched one.
    storage::DeviceRow known{peer, "Old", id32(9), storage::TrustState::unknown, 1, "[\"10.0.0.2:5000\"]",
                             "[\"tls\"]"};
    ASSERT_TRUE(engine->storage.repository->upsert_device(known).ok());
  }
  const auto root = dir / "received";
  // One entry per case: a.txt is skipped, b.txt replaces an existing file. Their sizes, 5 and 7,
  // add up to the 12 bytes of the offer.
  std::vector<ReceivedFileEntry> entries(2);
  entries[0].file_id = id16(1);
  entries[0].relative_path = "a.txt";
  entries[0].part_path = root / ".a.txt.part";
  entries[0].size = 5;
  entries[0].skipped = true;
  entries[1].file_id = id16(2);
  entries[1].relative_path = "b.txt";
  entries[1].part_path = root / ".b.txt~1.part";
  entries[1].size = 7;
  entries[1].overwrite = true;
  ReceivedOfferFacts offer;
  offer.total_bytes = 12;
  const auto wire = id16(5);
  ASSERT_TRUE(record_received_transfer(*engine, peer, id32(9), "Peer", wire, Digest{}, offer, root, entries).ok());

  std::lock_guard guard(engine->storage.lock);
  auto row = engine->storage.repository->get_transfer(wire);
  ASSERT_TRUE(row.ok() && row->has_value());
  // The wire id serves as both transfer id and session id of the stored row.
  EXPECT_EQ((*row)->session_id, wire);
  EXPECT_EQ((*row)->state, storage::TransferState::transferring);
  EXPECT_EQ((*row)->direction, storage::TransferDirection::receive);
  auto files = engine->storage.repository->list_transfer_files(wire);
  ASSERT_TRUE(files.ok());
  ASSERT_EQ(files->size(), 2u);
  // Rows are told apart by path, since the order in which the repository lists them is not relied
  // on. The size check above guarantees that the else branch can only mean the other file.
  for (const auto& file : *files) {
    if (file.relative_path == "a.txt") {
      EXPECT_EQ(file.state, storage::FileState::skipped);
      EXPECT_FALSE(file.replace_existing);
      // The part path is stored for a skipped file too, exactly as the entry carried it.
      EXPECT_EQ(file.temp_path, (root / ".a.txt.part").string());
    } else {
      EXPECT_EQ(file.state, storage::FileState::transferring);
      EXPECT_TRUE(file.replace_existing);
      EXPECT_EQ(file.temp_path, (root / ".b.txt~1.part").string());
    }
  }
  auto name = engine->storage.repository->device_display_name(peer);
  ASSERT_TRUE(name.ok());
  // "Old" has become "Peer": recording a transfer also brings the device's display name up to
  // date.
  EXPECT_EQ(*name, std::optional<std::string>("Peer"));
}

// A send whose file rows point into one package staging folder.
void insert_send(Engine& engine, const WireTransferId& wire, const std::filesystem::path& staged) {
  storage::NewTransfer transfer;
  transfer.transfer_id = wire;
  transfer.session_id = wire;
  // Has to be the same id as the one handed to persist_new_transfer below.
  transfer.peer_device_id = id32(3);
  transfer.peer_device_name = "Peer";
  transfer.state = storage::TransferState::transferring;
  transfer.created_at = now_unix_ms();
  std::vector<storage::TransferFileRow> files(2);
  for (std::size_t i = 0; i < files.size(); ++i) {
    // The file ids are the same for every send made here; the transfer id is what keeps the rows
    // of two sends apart.
    files[i].file_id = id16(static_cast<std::uint8_t>(20 + i));
    files[i].relative_path = "pkg" + std::to_string(i) + ".tar.gz";
    // The full path goes into the row as raw bytes. Both locators share the parent `staged`, and
    // that is how the rows point to the folder.
    const std::string locator = (staged / files[i].relative_path).string();
    files[i].source_locator = Bytes(locator.begin(), locator.end());
    files[i].size = 1;
    files[i].state = storage::FileState::transferring;
  }
  ASSERT_TRUE(persist_new_transfer(engine, id32(3), id32(4), "Peer", transfer, files).ok());
}

// Two sends with a folder each make it visible whose folder a state change touches. The failed
// send goes first, so its folder is checked both before and after the other send completes.
TEST(SessionPersistence, FinishedSendsRemoveTheirStagingOnce) {
  TempDir dir;
  auto engine = start(dir);
  ASSERT_TRUE(engine);
  const auto staging = dir / "outgoing-packages";
  const auto first = staging / "0123456789abcdef0123456789abcdef";
  const auto second = staging / "fedcba9876543210fedcba9876543210";
  std::filesystem::create_directories(first);
  std::filesystem::create_directories(second);
  insert_send(*engine, id16(1), first);
  insert_send(*engine, id16(2), second);

  ASSERT_TRUE(persist_transfer_progress(*engine, id16(2), storage::TransferState::failed, "file.io").ok());
  // A failed send keeps its staged files; failure alone does not remove them.
  EXPECT_TRUE(std::filesystem::exists(second));
  ASSERT_TRUE(persist_transfer_progress(*engine, id16(1), storage::TransferState::completed, std::nullopt).ok());
  EXPECT_FALSE(std::filesystem::exists(first));
  // Completing the first send must clear only the folder its own rows point into.
  EXPECT_TRUE(std::filesystem::exists(second));
}

TEST(SessionPersistence, ProgressWithoutADashboardTaskKeepsStoredCounters) {
  TempDir dir;
  auto engine = start(dir);
  ASSERT_TRUE(engine);
  const auto wire = id16(4);
  insert_send(*engine, wire, dir / "nowhere");
  // Links the stored transfer to a dashboard id for which no task was added, so there are no live
  // counters to copy.
  remember_stored_transfer(*engine, wire, "gone-from-dashboard");
  auto stored = persist_transfer_progress(*engine, wire, storage::TransferState::waiting_for_peer, std::nullopt);
  ASSERT_TRUE(stored.ok());
  {
    std::lock_guard guard(engine->storage.lock);
    auto row = engine->storage.repository->get_transfer(wire);
    ASSERT_TRUE(row.ok() && row->has_value());
    // The state is still written. The two counters stay at the zero they were stored with, so a
    // missing task does not block the state change.
    EXPECT_EQ((*row)->state, storage::TransferState::waiting_for_peer);
    EXPECT_EQ((*row)->verified_bytes, 0u);
    EXPECT_EQ((*row)->elapsed_millis, 0u);
  }

  // No transfer was stored under this id. Progress for it is an error with stage "persistence" and
  // does not create a row.
  auto missing = persist_transfer_progress(*engine, id16(9), storage::TransferState::completed, std::nullopt);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().stage, "persistence");
}

}  // namespace
}  // namespace pelvane::ffi

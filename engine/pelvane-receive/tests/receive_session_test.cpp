// The receive session end to end: this process runs the receiving engine; a scripted sender in
// its own process (its own engine, identity and TLS) offers and sends over loopback.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "pelvane/base/hex.hpp"
#include "pelvane/dashboard/dashboard.hpp"
#include "pelvane/dashboard/transfer_commands.hpp"
#include "pelvane/dashboard/log.hpp"
#include "pelvane/engine_testing/engine_support.hpp"
#include "pelvane/identity/device_identity.hpp"
#include "pelvane/identity/proof.hpp"
#include "pelvane/identity/trust_store.hpp"
#include "pelvane/receive/answers.hpp"
#include "pelvane/receive/tables.hpp"
#include "pelvane/session/control.hpp"
#include "pelvane/session/persistence.hpp"

namespace pelvane::ffi {
namespace {

using engine_test::dashboard;

namespace fs = std::filesystem;
using engine_test::eventually;

// Outcomes are stored after the sender's process ends; under the sanitizers that takes a while.
bool settles(const std::function<bool()>& check) { return eventually(check, std::chrono::seconds(30)); }

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(random());
  return out;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Receiver {
  std::unique_ptr<engine_test::TestEngine> test = engine_test::start_test_engine(true);
  Engine& engine = *test->engine;
  fs::path inbox = test->dir.path() / "inbox";

  Receiver() {
    if (std::getenv("RECEIVE_TEST_LOG")) {
      set_log_line_observer(dashboard, [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
    }
    set_configured_receive_directory(engine, inbox);
    set_free_space_query_for_testing(engine, [](const fs::path&) { return Result<std::uint64_t, std::string>(1ull << 40); });
  }
};

using LineWatch = std::function<void(const std::string&)>;

// The sender's output lines, once it has ended; `watch` sees each line as it comes.
std::future<std::vector<std::string>> start_sender(const std::string& command, LineWatch watch = {}) {
  return std::async(std::launch::async, [command, watch = std::move(watch)] {
    std::vector<std::string> out;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[512];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe)) {
      out.emplace_back(buffer, std::strcspn(buffer, "\n"));
      if (watch) watch(out.back());
    }
    if (pipe) ::pclose(pipe);
    return out;
  });
}

// Runs the sender to its end, answering the receiver's offer prompt with `decide` meanwhile.
std::vector<std::string> run_sender(Receiver& receiver, const std::string& scenario, const fs::path& source,
                                    std::optional<bridge::DashboardIncomingAction> decide,
                                    const std::string& session_id = {}, const fs::path* identity_dir = nullptr,
                                    const std::function<void()>& before_decision = {},
                                    LineWatch watch = {}) {
  pelvane::test_support::TempDir sender_dir;
  const fs::path dir = identity_dir ? *identity_dir : sender_dir.path();
  const std::string command = std::string(std::getenv("SCRIPTED_SENDER")) + " " + dir.string() + " " +
                              std::to_string(receiver.engine.listener.port.load()) + " " + scenario + " " +
                              source.string() + " " + session_id;
  auto lines = start_sender(command, std::move(watch));
  if (decide) {
    std::string offer_id;
    EXPECT_TRUE(eventually(
        [&] {
          auto snapshot = dashboard_snapshot(dashboard);
          if (snapshot.pending_offers.empty()) return false;
          offer_id = snapshot.pending_offers.back().transfer_id;
          return true;
        },
        std::chrono::seconds(90)));
    if (before_decision) before_decision();
    auto answer =
        decide_incoming(dashboard, receiver.test->engine, {offer_id, *decide, bridge::DashboardConflictPolicy::rename});
    EXPECT_FALSE(answer.error_code.has_value());
  }
  return lines.get();
}

bool has_line(const std::vector<std::string>& lines, std::string_view wanted) {
  return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

std::optional<bridge::TransferTask> newest_receive() {
  for (const auto& task : dashboard_snapshot(dashboard).transfers) {
    if (task.direction == bridge::TransferDirection::receive) return task;
  }
  return std::nullopt;
}

std::optional<storage::TransferRow> stored_row(Engine& engine, const std::string& label) {
  std::optional<WireTransferId> wire_id;
  {
    std::lock_guard guard(engine.stored_transfers.lock);
    for (const auto& [id, name] : engine.stored_transfers.ids) {
      if (name == label) wire_id = id;
    }
  }
  if (!wire_id) return std::nullopt;
  std::lock_guard guard(engine.storage.lock);
  auto row = engine.storage.repository->get_transfer(*wire_id);
  return row && *row ? std::optional(**row) : std::nullopt;
}

// The stored record of the newest receive once it has completed, no part file left behind.
std::optional<storage::TransferRow> completed_row(Receiver& receiver) {
  for (const auto& found : fs::recursive_directory_iterator(receiver.inbox)) {
    EXPECT_NE(found.path().extension(), ".part") << found.path();
  }
  if (!settles([] {
        auto task = newest_receive();
        return task && task->status == bridge::TransferTaskStatus::completed;
      })) {
    return std::nullopt;
  }
  return stored_row(receiver.engine, newest_receive()->transfer_id);
}

TEST(ReceiveSession, AFolderAndAFileJustOverOneChunkArriveIdentical) {
  Receiver receiver;
  pelvane::test_support::TempDir source;
  const std::string big = random_bytes(4'194'304 + 1, 1);
  write_file(source.path() / "big.bin", big);
  write_file(source.path() / "empty.txt", "");
  write_file(source.path() / "pics/a.txt", "hello");
  write_file(source.path() / "pics/b.bin", random_bytes(1000, 2));

  auto lines = run_sender(receiver, "send", source.path(), bridge::DashboardIncomingAction::accept);
  ASSERT_TRUE(has_line(lines, "done")) << joined(lines);
  // Entries: 0 big.bin, 1 empty.txt, 2 pics, 3 pics/a.txt, 4 pics/b.bin. Both chunks of the
  // big file fall into the checkpoint its commit makes: both carry generation 2, both come
  // before its result; the empty file has no chunk at all.
  const std::vector<std::string> expected = {
      "decision status=1 key=-", "plan skipped=00",        "ack file=0 offset=0 gen=2",
      "ack file=0 offset=4194304 gen=2", "result file=0 status=1", "result file=1 status=1",
      "ack file=3 offset=0 gen=1",       "result file=3 status=1", "ack file=4 offset=0 gen=1",
      "result file=4 status=1",          "done"};
  EXPECT_EQ(lines, expected) << joined(lines);

  EXPECT_EQ(read_file(receiver.inbox / "big.bin"), big);
  EXPECT_TRUE(fs::is_regular_file(receiver.inbox / "empty.txt"));
  EXPECT_EQ(fs::file_size(receiver.inbox / "empty.txt"), 0u);
  EXPECT_EQ(read_file(receiver.inbox / "pics/a.txt"), "hello");
  EXPECT_EQ(read_file(receiver.inbox / "pics/b.bin"), random_bytes(1000, 2));
  auto row = completed_row(receiver);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->state, storage::TransferState::completed);
  EXPECT_EQ(row->verified_bytes, big.size() + 5 + 1000);
}

// Chunks of several files before their commits: a file in one chunk waits for its commit only
// while nothing else arrives, and each file's acknowledgements still come before its result.
TEST(ReceiveSession, ChunksOfSeveralFilesBeforeTheirCommitsArriveIdentical) {
  Receiver receiver;
  pelvane::test_support::TempDir source;
  write_file(source.path() / "a.bin", random_bytes(3000, 3));
  write_file(source.path() / "b.bin", random_bytes(4'194'304 + 10, 4));
  write_file(source.path() / "c.txt", "c");

  auto lines = run_sender(receiver, "chunks_first", source.path(), bridge::DashboardIncomingAction::accept);
  ASSERT_TRUE(has_line(lines, "done")) << joined(lines);
  for (const std::string file : {"0", "1", "2"}) {
    const auto result = std::find(lines.begin(), lines.end(), "result file=" + file + " status=1");
    ASSERT_NE(result, lines.end()) << joined(lines);
    for (auto later = result; later != lines.end(); ++later) {
      EXPECT_FALSE(later->starts_with("ack file=" + file + " ")) << joined(lines);
    }
  }
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("ack "); }), 4)
      << joined(lines);
  EXPECT_EQ(read_file(receiver.inbox / "a.bin"), random_bytes(3000, 3));
  EXPECT_EQ(read_file(receiver.inbox / "b.bin"), random_bytes(4'194'304 + 10, 4));
  EXPECT_EQ(read_file(receiver.inbox / "c.txt"), "c");
  auto row = completed_row(receiver);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->verified_bytes, 3000u + 4'194'304 + 10 + 1);
}

// A sender that sends one file at a time and waits for each result, as older peers do: a
// thousand files in two folders arrive whole, each answered in order.
TEST(ReceiveSession, AThousandFilesFromASenderThatWaitsForEachResultArriveIdentical) {
  Receiver receiver;
  pelvane::test_support::TempDir source;
  constexpr int kFiles = 1000;
  for (int i = 0; i < kFiles; ++i) {
    write_file(source.path() / (i % 2 ? "odd" : "even") / ("f" + std::to_string(i)),
               random_bytes(100 + i, static_cast<unsigned>(i + 10)));
  }

  auto lines = run_sender(receiver, "send", source.path(), bridge::DashboardIncomingAction::accept);
  ASSERT_TRUE(has_line(lines, "done")) << joined(lines);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("result "); }), kFiles);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.ends_with(" status=1"); }), kFiles);
  for (int i = 0; i < kFiles; ++i) {
    const auto path = receiver.inbox / (i % 2 ? "odd" : "even") / ("f" + std::to_string(i));
    ASSERT_EQ(read_file(path), random_bytes(100 + i, static_cast<unsigned>(i + 10))) << path;
  }
  auto row = completed_row(receiver);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->state, storage::TransferState::completed);
}

// A sender that goes on without waiting for results: committed files are made durable in
// groups, and still every file's acknowledgements come before its result, the results in
// commit order.
TEST(ReceiveSession, APipelinedSendersFilesAreAnsweredInOrderEachAfterItsAcknowledgements) {
  Receiver receiver;
  pelvane::test_support::TempDir source;
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) {
    write_file(source.path() / (i % 2 ? "odd" : "even") / ("f" + std::to_string(1000 + i)),
               random_bytes(i == 7 ? 4'194'304 + 3 : 50 + i, static_cast<unsigned>(i + 500)));
  }

  auto lines = run_sender(receiver, "pipelined", source.path(), bridge::DashboardIncomingAction::accept);
  ASSERT_TRUE(has_line(lines, "done")) << joined(lines);
  std::vector<int> results;
  std::set<std::string> answered;
  for (const auto& line : lines) {
    if (line.starts_with("result file=")) {
      const std::string file = line.substr(12, line.find(' ', 12) - 12);
      results.push_back(std::stoi(file));
      answered.insert(file);
      EXPECT_TRUE(line.ends_with(" status=1")) << line;
    } else if (line.starts_with("ack file=")) {
      const std::string file = line.substr(9, line.find(' ', 9) - 9);
      EXPECT_FALSE(answered.contains(file)) << "an acknowledgement after its file's result: " << line;
    }
  }
  ASSERT_EQ(results.size(), static_cast<std::size_t>(kFiles)) << joined(lines);
  EXPECT_TRUE(std::is_sorted(results.begin(), results.end())) << joined(lines);
  for (int i = 0; i < kFiles; ++i) {
    const auto path = receiver.inbox / (i % 2 ? "odd" : "even") / ("f" + std::to_string(1000 + i));
    ASSERT_EQ(read_file(path), random_bytes(i == 7 ? 4'194'304 + 3 : 50 + i, static_cast<unsigned>(i + 500))) << path;
  }
  auto row = completed_row(receiver);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->state, storage::TransferState::completed);
}

// A sender that keeps eight chunks unacknowledged, as the engine's does, while several writes
// of the file are in flight: every chunk is acknowledged once, in order, before the result, and
// only once its bytes are stored as verified; the window never stalls the transfer.
TEST(ReceiveSession, AManyChunkFileIsAcknowledgedOnlyAfterItsCheckpoints) {
  constexpr std::uint64_t kChunk = 4'194'304;
  Receiver receiver;
  pelvane::test_support::TempDir source;
  const std::string big = random_bytes(11 * kChunk + 1000, 6);
  write_file(source.path() / "big.bin", big);

  std::mutex lock;
  std::vector<std::string> early;  // acknowledgements that arrived before their bytes were stored
  LineWatch watch = [&](const std::string& line) {
    std::uint64_t offset = 0, generation = 0;
    if (std::sscanf(line.c_str(), "ack file=0 offset=%lu gen=%lu", &offset, &generation) != 2) return;
    const auto task = newest_receive();
    const auto row = task ? stored_row(receiver.engine, task->transfer_id) : std::nullopt;
    const std::uint64_t end = std::min<std::uint64_t>(offset + kChunk, big.size());
    if (!row || row->verified_bytes < end) {
      std::lock_guard guard(lock);
      early.push_back(line + " verified=" + (row ? std::to_string(row->verified_bytes) : std::string("-")));
    }
  };
  auto lines = run_sender(receiver, "window", source.path(), bridge::DashboardIncomingAction::accept, {}, nullptr, {},
                          watch);
  ASSERT_TRUE(has_line(lines, "done")) << joined(lines);
  {
    std::lock_guard guard(lock);
    EXPECT_TRUE(early.empty()) << joined(early);
  }

  std::vector<std::uint64_t> acked;
  bool result_seen = false;
  for (const auto& line : lines) {
    std::uint64_t offset = 0, generation = 0;
    if (std::sscanf(line.c_str(), "ack file=0 offset=%lu gen=%lu", &offset, &generation) == 2) {
      EXPECT_FALSE(result_seen) << line;
      // A checkpoint's generation is that of the furthest chunk it holds, this one among them.
      EXPECT_GE(generation, offset / kChunk + 1) << line;
      EXPECT_LE(generation, 12u) << line;
      acked.push_back(offset);
    }
    if (line == "result file=0 status=1") result_seen = true;
  }
  std::vector<std::uint64_t> expected;
  for (std::uint64_t offset = 0; offset < big.size(); offset += kChunk) expected.push_back(offset);
  EXPECT_EQ(acked, expected) << joined(lines);
  EXPECT_TRUE(result_seen) << joined(lines);
  EXPECT_TRUE(read_file(receiver.inbox / "big.bin") == big);
  auto row = completed_row(receiver);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->verified_bytes, big.size());
}

// A chunk beyond the part file's end while other writes of the file are in flight: the stage
// ends with the part file's code, and no write after the failed one reaches the file, even the
// chunk that would have fitted at its end.
TEST(ReceiveSession, AChunkAtAGapAmongWritesInFlightEndsTheReceiveWithTheFilesCode) {
  constexpr std::uint64_t kChunk = 4'194'304;
  Receiver receiver;
  pelvane::test_support::TempDir source;
  write_file(source.path() / "big.bin", random_bytes(5 * kChunk + 1, 7));

  auto lines = run_sender(receiver, "gap", source.path(), bridge::DashboardIncomingAction::accept);
  EXPECT_TRUE(has_line(lines, "error code=7 key=file.invalid_chunk_offset retryable=true")) << joined(lines);
  EXPECT_FALSE(has_line(lines, "done"));
  std::optional<bridge::TransferTask> task;
  ASSERT_TRUE(settles([&] {
    task = newest_receive();
    return task && task->status == bridge::TransferTaskStatus::failed;
  }));
  EXPECT_EQ(task->error_code.value_or(""), "file.invalid_chunk_offset");
  EXPECT_FALSE(fs::exists(receiver.inbox / "big.bin"));
  // The part file is left for a resume with the two chunks before the gap, and stays so: the
  // stage waited for its writes before it reported.
  std::vector<std::uintmax_t> sizes;
  for (const auto& found : fs::recursive_directory_iterator(receiver.inbox)) {
    if (found.is_regular_file()) sizes.push_back(found.file_size());
  }
  EXPECT_EQ(sizes, std::vector<std::uintmax_t>{2 * kChunk});
}

TEST(ReceiveSession, HostileSendersGetTheirCodeAndNothingLandsOutsideTheRoot) {
  struct Case {
    const char* scenario;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"unsafe_path", "error code=3 key=file.unsafe_path retryable=false"},
      {"case_collision", "error code=3 key=manifest.case_collision retryable=false"},
      {"bad_digest", "error code=6 key=file.chunk_digest_mismatch retryable=false"},
      {"off_grid", "error code=7 key=file.invalid_chunk_offset retryable=true"},
      {"unknown_file", "error code=7 key=session.unknown_file retryable=true"},
      {"bad_final", "error code=6 key=file.final_digest_mismatch retryable=false"},
      {"consistent_lie", "error code=6 key=file.final_digest_mismatch retryable=false"},
      // A sender's cancel fails the receive; the report is its echo.
      {"cancel", "error code=7 key=transfer.peer_cancelled retryable=true"},
  };
  Receiver receiver;
  pelvane::test_support::TempDir source;
  write_file(source.path() / "notes/doc.txt", random_bytes(300, 3));
  for (const auto& row : cases) {
    SCOPED_TRACE(row.scenario);
    auto lines = run_sender(receiver, row.scenario, source.path(), bridge::DashboardIncomingAction::accept);
    EXPECT_TRUE(has_line(lines, row.line)) << joined(lines);
    EXPECT_FALSE(has_line(lines, "done"));
    std::optional<bridge::TransferTask> task;
    ASSERT_TRUE(settles([&] {
      task = newest_receive();
      return task && task->status == bridge::TransferTaskStatus::failed;
    })) << (task ? static_cast<int>(task->status) : -1);
    const std::string key = std::string(row.line).substr(std::string(row.line).find("key=") + 4);
    EXPECT_EQ(task->error_code.value_or(""), key.substr(0, key.find(' ')));
    // A manifest refused before its preparation leaves no row at all; a stored one ends failed
    // (the outcome is stored on the blocking pool, so it may follow the dashboard's status).
    const std::string transfer_id = task->transfer_id;
    EXPECT_TRUE(settles([&] {
      auto stored = stored_row(receiver.engine, transfer_id);
      return !stored || stored->state == storage::TransferState::failed;
    }));
    EXPECT_FALSE(fs::exists(receiver.inbox.parent_path() / "escaped.txt"));
    EXPECT_FALSE(fs::exists(receiver.inbox / "notes/doc.txt"));
  }
  for (const auto& found : fs::recursive_directory_iterator(receiver.test->dir.path())) {
    EXPECT_NE(found.path().filename(), "escaped.txt") << found.path();
  }
}

TEST(ReceiveSession, OfferChecksRefuseBeforeAnyPrompt) {
  Receiver receiver;
  pelvane::test_support::TempDir source;
  write_file(source.path() / "one.txt", "one");

  // Free space: 1 GiB beyond what the offer needs, one byte short of it.
  set_free_space_query_for_testing(receiver.engine,
                                   [](const fs::path&) { return Result<std::uint64_t, std::string>(1'073'741'824 + 2); });
  auto short_of_space = run_sender(receiver, "send", source.path(), std::nullopt);
  EXPECT_TRUE(has_line(short_of_space, "decision status=2 key=file.disk_full")) << joined(short_of_space);
  set_free_space_query_for_testing(receiver.engine,
                                   [](const fs::path&) { return Result<std::uint64_t, std::string>(1'073'741'824 + 3); });
  const std::string session = "00112233445566778899aabbccddeeff";
  auto enough = run_sender(receiver, "send", source.path(), bridge::DashboardIncomingAction::accept, session);
  EXPECT_TRUE(has_line(enough, "done")) << joined(enough);

  // The same wire transfer id again is a duplicate, whatever the space.
  auto duplicate = run_sender(receiver, "send", source.path(), std::nullopt, session);
  EXPECT_TRUE(has_line(duplicate, "decision status=2 key=transfer.duplicate_offer")) << joined(duplicate);
  EXPECT_EQ(receive_tables(receiver.engine).reservations.size(), 0u);
}

TEST(ReceiveSession, ARejectedOrBlockedOfferIsAnsweredAndTheBlockRecorded) {
  Receiver receiver;
  pelvane::test_support::TempDir source;
  write_file(source.path() / "one.txt", "one");
  auto rejected = run_sender(receiver, "send", source.path(), bridge::DashboardIncomingAction::reject);
  EXPECT_TRUE(has_line(rejected, "decision status=2 key=transfer.offer_rejected")) << joined(rejected);
  auto blocked = run_sender(receiver, "send", source.path(), bridge::DashboardIncomingAction::block);
  EXPECT_TRUE(has_line(blocked, "decision status=2 key=identity.device_blocked")) << joined(blocked);
  std::lock_guard guard(receiver.engine.trust.lock);
  EXPECT_EQ(identity::blocked_device_ids(receiver.engine.trust.store).size(), 1u);
  EXPECT_TRUE(dashboard_snapshot(dashboard).pending_offers.empty());
}

// Accepts the next offer once it is listed, and hands back what the prompt showed.
std::optional<bridge::IncomingOffer> accept_when_listed(Receiver& receiver) {
  std::optional<bridge::IncomingOffer> shown;
  if (!eventually(
          [&] {
            auto snapshot = dashboard_snapshot(dashboard);
            if (snapshot.pending_offers.empty()) return false;
            shown = snapshot.pending_offers.back();
            return true;
          },
          std::chrono::seconds(90))) {
    return std::nullopt;
  }
  (void)decide_incoming(
      dashboard, receiver.test->engine,
      {shown->transfer_id, bridge::DashboardIncomingAction::accept, bridge::DashboardConflictPolicy::ask});
  return shown;
}

TEST(ReceiveSession, ATextIsPrivateAndItsPreviewShowsOnceTheSenderIsVerified) {
  Receiver receiver;
  pelvane::test_support::TempDir source;
  pelvane::test_support::TempDir sender;
  write_file(source.path() / "note.txt", "hello preview and more");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::string command = std::string(std::getenv("SCRIPTED_SENDER")) + " " + sender.path().string() + " " +
                                std::to_string(receiver.engine.listener.port.load()) + " text " +
                                source.path().string();
    auto lines = std::async(std::launch::async, [command] { return std::system((command + " > /dev/null").c_str()); });
    auto shown = accept_when_listed(receiver);
    EXPECT_EQ(lines.get(), 0);
    ASSERT_TRUE(shown);
    // The first contact is not verified yet: no preview in the prompt; accepting verifies it.
    EXPECT_EQ(shown->text_preview.has_value(), round == 1);
    ASSERT_TRUE(settles([&] {
      auto task = newest_receive();
      return task && task->transfer_id == shown->transfer_id && task->status == bridge::TransferTaskStatus::completed;
    }));
    EXPECT_EQ(newest_receive()->text_preview.value_or("-"), "hello preview");
  }
  const fs::path texts = receiver.engine.identity().data_dir / "received-text";
  EXPECT_EQ(fs::status(texts).permissions() & fs::perms::all, fs::perms::owner_all);
  std::size_t files = 0;
  for (const auto& found : fs::directory_iterator(texts)) {
    ++files;
    EXPECT_EQ(fs::status(found).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read_file(found.path()), "hello preview and more");
  }
  EXPECT_EQ(files, 2u);
}

TEST(ReceiveSession, ANameConflictWaitsForTheUsersDecision) {
  Receiver receiver;
  pelvane::test_support::TempDir source;
  write_file(source.path() / "one.txt", "new content");
  write_file(receiver.inbox / "one.txt", "old content");
  struct Case {
    bridge::DashboardConflictDecision decision;
    const char* plan;
    const char* renamed;  // where the new content lands, if anywhere
    const char* kept;     // what one.txt holds afterwards
  };
  const std::vector<Case> cases = {
      {bridge::DashboardConflictDecision::skip, "plan skipped=01", nullptr, "old content"},
      {bridge::DashboardConflictDecision::rename, "plan skipped=00", "one (1).txt", "old content"},
      {bridge::DashboardConflictDecision::overwrite, "plan skipped=00", "one.txt", "new content"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.plan);
    pelvane::test_support::TempDir sender;
    const std::string command = std::string(std::getenv("SCRIPTED_SENDER")) + " " + sender.path().string() + " " +
                                std::to_string(receiver.engine.listener.port.load()) + " send " +
                                source.path().string();
    auto lines = start_sender(command);
    ASSERT_TRUE(accept_when_listed(receiver));
    std::string conflict_id;
    ASSERT_TRUE(eventually(
        [&] {
          auto conflicts = dashboard_snapshot(dashboard).conflicts;
          if (conflicts.empty()) return false;
          conflict_id = conflicts.front().conflict_id;
          return true;
        },
        std::chrono::seconds(90)));
    EXPECT_FALSE(decide_conflict(dashboard, receiver.test->engine, {conflict_id, row.decision}).error_code);
    auto out = lines.get();
    EXPECT_TRUE(has_line(out, row.plan)) << joined(out);
    EXPECT_TRUE(has_line(out, "done")) << joined(out);
    EXPECT_TRUE(dashboard_snapshot(dashboard).conflicts.empty());
    if (row.renamed) {
      EXPECT_EQ(read_file(receiver.inbox / row.renamed), "new content");
    }
    EXPECT_EQ(read_file(receiver.inbox / "one.txt"), row.kept);
    if (std::string(row.kept) == "new content") write_file(receiver.inbox / "one.txt", "old content");
  }
}

// A receive whose sender dropped after the first checkpoint: retrying, stored as waiting.
std::optional<bridge::TransferTask> interrupted_receive(Receiver& receiver, const fs::path& source,
                                                        const std::string& session, const fs::path& sender) {
  auto lines = run_sender(receiver, "interrupt", source, bridge::DashboardIncomingAction::accept, session, &sender);
  EXPECT_TRUE(has_line(lines, "interrupted")) << joined(lines);
  std::optional<bridge::TransferTask> task;
  const bool waiting = eventually(
      [&] {
        task = newest_receive();
        if (!task || task->status != bridge::TransferTaskStatus::retrying) return false;
        auto row = stored_row(receiver.engine, task->transfer_id);
        return row && row->state == storage::TransferState::waiting_for_peer;
      },
      std::chrono::seconds(30));
  return waiting ? task : std::nullopt;
}

TEST(ReceiveSession, ADroppedSenderResumesWithOnlyTheMissingChunks) {
  Receiver receiver;
  pelvane::test_support::TempDir source;
  pelvane::test_support::TempDir sender;
  const std::string big = random_bytes(9 * 4'194'304 + 1, 4);
  write_file(source.path() / "big.bin", big);
  const std::string session = "0f0e0d0c0b0a09080706050403020100";

  auto task = interrupted_receive(receiver, source.path(), session, sender.path());
  ASSERT_TRUE(task);
  EXPECT_FALSE(fs::exists(receiver.inbox / "big.bin"));

  // At least the first checkpoint (four chunks) was stored; the resume starts on the grid after
  // what was stored and sends only the rest.
  auto second = run_sender(receiver, "resume", source.path(), std::nullopt, session, &sender.path());
  ASSERT_FALSE(second.empty());
  std::uint64_t verified = 0, generation = 0;
  ASSERT_EQ(std::sscanf(second.front().c_str(), "map file=0 verified=%lu gen=%lu", &verified, &generation), 2)
      << joined(second);
  EXPECT_EQ(verified % 4'194'304, 0u);
  EXPECT_GE(verified, 4 * 4'194'304u);
  EXPECT_LT(verified, big.size());
  EXPECT_EQ(generation, verified / 4'194'304);
  EXPECT_FALSE(has_line(second, "ack file=0 offset=0 gen=1")) << joined(second);
  EXPECT_TRUE(has_line(second, "result file=0 status=1")) << joined(second);
  ASSERT_TRUE(has_line(second, "done")) << joined(second);
  EXPECT_EQ(read_file(receiver.inbox / "big.bin"), big);
  ASSERT_TRUE(settles([&] {
    auto row = stored_row(receiver.engine, task->transfer_id);
    return row && row->state == storage::TransferState::completed;
  }));

  // Another device asking about the same transfer learns nothing.
  auto stranger = run_sender(receiver, "resume", source.path(), std::nullopt, session);
  EXPECT_TRUE(has_line(stranger, "error code=4 key=resume.session_unknown")) << joined(stranger);
}

// A sender that goes away with files committed and not answered yet: the receiver makes them
// durable and records them before the transfer waits for its peer, so a resume sends none of
// them again.
TEST(ReceiveSession, FilesCommittedBeforeTheSenderDropsAreKeptAndNotSentAgain) {
  Receiver receiver;
  pelvane::test_support::TempDir source;
  pelvane::test_support::TempDir sender;
  constexpr int kFiles = 6;
  const auto content = [](int i) { return random_bytes(100 + i, static_cast<unsigned>(900 + i)); };
  for (int i = 0; i < kFiles; ++i) write_file(source.path() / ("f" + std::to_string(i)), content(i));
  const std::string session = "1f1e1d1c1b1a19181716151413121110";

  auto lines = run_sender(receiver, "drop_group", source.path(), bridge::DashboardIncomingAction::accept, session,
                          &sender.path());
  ASSERT_TRUE(has_line(lines, "dropped")) << joined(lines);
  std::optional<bridge::TransferTask> task;
  ASSERT_TRUE(eventually(
      [&] {
        task = newest_receive();
        if (!task || task->status != bridge::TransferTaskStatus::retrying) return false;
        auto row = stored_row(receiver.engine, task->transfer_id);
        return row && row->state == storage::TransferState::waiting_for_peer;
      },
      std::chrono::seconds(30)));
  for (int i = 0; i + 1 < kFiles; ++i) {
    EXPECT_EQ(read_file(receiver.inbox / ("f" + std::to_string(i))), content(i)) << i;
  }
  EXPECT_FALSE(fs::exists(receiver.inbox / ("f" + std::to_string(kFiles - 1))));

  auto second = run_sender(receiver, "resume", source.path(), std::nullopt, session, &sender.path());
  ASSERT_TRUE(has_line(second, "done")) << joined(second);
  for (const auto& line : second) {
    int file = 0;
    std::uint64_t verified = 0;
    if (std::sscanf(line.c_str(), "map file=%d verified=%lu", &file, &verified) != 2 || file + 1 >= kFiles) continue;
    EXPECT_EQ(verified, content(file).size()) << "sent again: " << line;
  }
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(read_file(receiver.inbox / ("f" + std::to_string(i))), content(i)) << i;
  }
  ASSERT_TRUE(settles([&] {
    auto row = stored_row(receiver.engine, task->transfer_id);
    return row && row->state == storage::TransferState::completed;
  }));
}

TEST(ReceiveSession, TheUsersCancelOfAWaitingReceiveRemovesItsPartFileAndAnswersTheResume) {
  Receiver receiver;
  pelvane::test_support::TempDir source;
  pelvane::test_support::TempDir sender;
  write_file(source.path() / "big.bin", random_bytes(9 * 4'194'304 + 1, 5));
  const std::string session = "1f0e0d0c0b0a09080706050403020100";
  auto task = interrupted_receive(receiver, source.path(), session, sender.path());
  ASSERT_TRUE(task);
  auto part_files = [&] {
    std::size_t count = 0;
    for (const auto& found : fs::directory_iterator(receiver.inbox)) count += found.path().extension() == ".part";
    return count;
  };
  EXPECT_EQ(part_files(), 1u);
  EXPECT_FALSE(
      control_transfer(dashboard, receiver.test->engine, task->transfer_id, bridge::DashboardTransferAction::cancel)
          .error_code);
  EXPECT_EQ(part_files(), 0u);
  EXPECT_EQ(stored_row(receiver.engine, task->transfer_id)->state, storage::TransferState::cancelled);

  auto second = run_sender(receiver, "resume", source.path(), std::nullopt, session, &sender.path());
  EXPECT_TRUE(has_line(second, "error code=4 key=transfer.cancelled")) << joined(second);
  EXPECT_FALSE(fs::exists(receiver.inbox / "big.bin"));
}

// A sender that vanished once its offer was accepted: the receive has nothing stored to resume,
// so it fails instead of waiting for a resume forever.
TEST(ReceiveSession, AnOfferWhoseSenderVanishedFailsOnceAccepted) {
  Receiver receiver;
  pelvane::test_support::TempDir source;
  write_file(source.path() / "big.bin", random_bytes(4'194'304 + 1, 6));
  auto lines = run_sender(receiver, "vanish_accepted", source.path(), bridge::DashboardIncomingAction::accept);
  EXPECT_TRUE(has_line(lines, "vanished")) << joined(lines);
  std::optional<bridge::TransferTask> task;
  ASSERT_TRUE(settles([&] {
    task = newest_receive();
    return task && task->status == bridge::TransferTaskStatus::failed;
  })) << (task ? static_cast<int>(task->status) : -1);
  ASSERT_TRUE(task->error_code.has_value());
  EXPECT_TRUE(is_connection_loss_code(*task->error_code)) << *task->error_code;
  EXPECT_FALSE(stored_row(receiver.engine, task->transfer_id));
  EXPECT_FALSE(fs::exists(receiver.inbox / "big.bin"));
}

// An offer whose sender cancels it, or leaves, before anyone decided: it leaves the prompts at
// once, nothing is received, and a cancel notice gets its echo.
TEST(ReceiveSession, AnOfferItsSenderWithdrawsLeavesThePromptsAtOnce) {
  struct Case {
    const char* scenario;
    const char* line;  // what the sender saw last
  };
  const std::vector<Case> cases = {
      {"withdraw", "error code=7 key=transfer.peer_cancelled retryable=true"},
      {"vanish", "vanished"},
  };
  Receiver receiver;
  pelvane::test_support::TempDir source;
  write_file(source.path() / "big.bin", random_bytes(4'194'304 + 1, 8));
  auto receive_tasks = [] {
    const auto tasks = dashboard_snapshot(dashboard).transfers;
    return std::count_if(tasks.begin(), tasks.end(),
                         [](const auto& task) { return task.direction == bridge::TransferDirection::receive; });
  };
  const auto tasks_before = receive_tasks();
  std::size_t withdrawn = 0;
  for (const auto& row : cases) {
    SCOPED_TRACE(row.scenario);
    auto lines = run_sender(receiver, row.scenario, source.path(), std::nullopt);
    EXPECT_TRUE(has_line(lines, row.line)) << joined(lines);
    ++withdrawn;
    EXPECT_TRUE(eventually(
        [&] {
          return dashboard_snapshot(dashboard).pending_offers.empty() &&
                 engine_test::count_log(receiver.engine, "RECV offer_withdrawn ") == withdrawn;
        },
        std::chrono::seconds(2)));
    EXPECT_EQ(receive_tasks(), tasks_before);
    EXPECT_FALSE(fs::exists(receiver.inbox / "big.bin"));
  }
  auto& tables = receive_tables(receiver.engine);
  std::lock_guard guard(tables.offer_waiters_lock);
  EXPECT_TRUE(tables.offer_waiters.empty());
}

// Two offers of one sender wait (two processes with one identity, each a first contact). One is
// blocked while the other is accepted, after it or at the same time: the block is never undone,
// and the accepted offer either went through before the block or is refused as blocked.
TEST(ReceiveSession, ABlockIsNeverUndoneByAnAcceptOfTheSendersOtherOffer) {
  Receiver receiver;
  pelvane::test_support::TempDir first_source;
  pelvane::test_support::TempDir second_source;
  write_file(first_source.path() / "first.bin", random_bytes(3000, 9));
  write_file(second_source.path() / "second.bin", random_bytes(3000, 10));
  const std::string port = std::to_string(receiver.engine.listener.port.load());
  auto sender = [&](const fs::path& dir, const fs::path& source) {
    return start_sender(std::string(std::getenv("SCRIPTED_SENDER")) + " " + dir.string() + " " + port + " send " +
                        source.string());
  };
  for (int round = 0; round < 8; ++round) {
    const bool raced = round > 0;
    SCOPED_TRACE(raced ? "raced, round " + std::to_string(round) : std::string("accept after the block"));
    pelvane::test_support::TempDir one;
    pelvane::test_support::TempDir two;
    auto device = identity::load_or_create_identity(one.path() / identity::kIdentityFileName);
    ASSERT_TRUE(device);
    fs::copy_file(one.path() / identity::kIdentityFileName, two.path() / identity::kIdentityFileName);
    const identity::VerifiedPeer peer{{}, device->device_id(), device->public_key()};
    const std::string peer_hex = to_hex(peer.device_id);
    auto blocked_lines = sender(one.path(), first_source.path());
    auto accepted_lines = sender(two.path(), second_source.path());
    std::string blocked_id, accepted_id;
    ASSERT_TRUE(eventually(
        [&] {
          for (const auto& offer : dashboard_snapshot(dashboard).pending_offers) {
            if (offer.peer_id != peer_hex) continue;
            (offer.primary_name == "first.bin" ? blocked_id : accepted_id) = offer.transfer_id;
          }
          return !blocked_id.empty() && !accepted_id.empty();
        },
        std::chrono::seconds(90)));
    using Action = bridge::DashboardIncomingAction;
    const auto policy = bridge::DashboardConflictPolicy::rename;
    auto block = [&] {
      EXPECT_FALSE(decide_incoming(dashboard, receiver.test->engine, {blocked_id, Action::block, policy}).error_code);
    };
    std::optional<bridge::DashboardErrorCode> accept_error;
    auto accept = [&] {
      accept_error =
          decide_incoming(dashboard, receiver.test->engine, {accepted_id, Action::accept, policy}).error_code;
    };
    if (raced) {
      std::latch start(2);
      std::thread blocking([&] { start.arrive_and_wait(); block(); });
      std::thread accepting([&] { start.arrive_and_wait(); accept(); });
      blocking.join();
      accepting.join();
    } else {
      block();
      accept();
      EXPECT_EQ(accept_error, bridge::DashboardErrorCode::offerUnavailable);
    }
    const auto blocked_out = blocked_lines.get();
    const auto accepted_out = accepted_lines.get();
    EXPECT_TRUE(has_line(blocked_out, "decision status=2 key=identity.device_blocked")) << joined(blocked_out);
    const bool received = has_line(accepted_out, "done");
    EXPECT_EQ(received, fs::exists(receiver.inbox / "second.bin"));
    if (!raced || accept_error) {
      EXPECT_FALSE(received) << joined(accepted_out);
    }
    if (!received) {
      EXPECT_TRUE(has_line(accepted_out, "decision status=2 key=identity.device_blocked")) << joined(accepted_out);
    }
    EXPECT_FALSE(fs::exists(receiver.inbox / "first.bin"));
    // Both sessions recorded what they record before they answered: the block stands in the
    // trust store and in the devices table, and no prompt of the sender is left.
    {
      std::lock_guard guard(receiver.engine.trust.lock);
      EXPECT_EQ(identity::trust_check_key(receiver.engine.trust.store, peer.device_id, peer.public_key),
                identity::TrustCheck::blocked);
    }
    {
      std::lock_guard guard(receiver.engine.storage.lock);
      auto row = receiver.engine.storage.repository->get_device(peer.device_id);
      ASSERT_TRUE(row && *row);
      EXPECT_EQ((*row)->trust_state, storage::TrustState::blocked);
    }
    EXPECT_TRUE(eventually([] { return dashboard_snapshot(dashboard).pending_offers.empty(); }));
    fs::remove(receiver.inbox / "second.bin");
  }
}

// The receive folder passed the offer's checks; then another local process renames it away and
// leaves a link to another folder in its place. Nothing may be written through that link.
TEST(ReceiveSession, AReceiveFolderSwappedForALinkAfterTheOfferIsRefused) {
  struct Case {
    const char* name;
    const char* file;
  };
  for (const auto& row : std::vector<Case>{{"a file in a folder", "notes/doc.txt"}, {"a file alone", "doc.txt"}}) {
    SCOPED_TRACE(row.name);
    Receiver receiver;
    pelvane::test_support::TempDir source;
    write_file(source.path() / row.file, random_bytes(300, 7));
    const fs::path elsewhere = receiver.test->dir.path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(receiver.inbox);
    auto swap = [&] {
      fs::rename(receiver.inbox, receiver.test->dir.path() / "inbox-moved");
      fs::create_directory_symlink(elsewhere, receiver.inbox);
    };
    auto lines = run_sender(receiver, "send", source.path(), bridge::DashboardIncomingAction::accept, {}, nullptr, swap);
    EXPECT_TRUE(has_line(lines, "error code=3 key=file.unsafe_path retryable=false")) << joined(lines);
    EXPECT_FALSE(has_line(lines, "done")) << joined(lines);
    EXPECT_TRUE(fs::is_empty(elsewhere)) << fs::directory_iterator(elsewhere)->path();
    std::optional<bridge::TransferTask> task;
    ASSERT_TRUE(settles([&] {
      task = newest_receive();
      return task && task->status == bridge::TransferTaskStatus::failed;
    }));
    EXPECT_EQ(task->error_code.value_or(""), "file.unsafe_path");
  }
}

std::uint64_t peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  }
  return 0;
}

// A large legal manifest is held in one form while it is checked, prepared and stored: the
// receiving process grows by little more than the manifest's own size.
TEST(ReceiveSession, ALargeManifestIsHeldOnce) {
  constexpr std::uint64_t kEntries = 3000;
  constexpr std::uint64_t kPathBytes = 4096;
  Receiver receiver;
  pelvane::test_support::TempDir unused;
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  const std::uint64_t before = peak_rss_kib();
  auto lines = run_sender(receiver, "wide_manifest:" + std::to_string(kEntries) + ":" + std::to_string(kPathBytes),
                          unused.path(), bridge::DashboardIncomingAction::accept);
  ASSERT_TRUE(has_line(lines, "manifest answered")) << joined(lines);
  ASSERT_TRUE(settles([] {
    auto task = newest_receive();
    return task && (task->status == bridge::TransferTaskStatus::failed ||
                    task->status == bridge::TransferTaskStatus::retrying);
  }));
  auto row = stored_row(receiver.engine, newest_receive()->transfer_id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->total_bytes, kEntries);
  const std::uint64_t grown_kib = peak_rss_kib() - before;
  const std::uint64_t manifest_kib = kEntries * kPathBytes / 1024;
#if defined(__SANITIZE_ADDRESS__)
  // The address sanitizer keeps freed memory in quarantine: the peak says nothing here.
  std::printf("peak grew by %llu KiB for a manifest of %llu KiB\n", static_cast<unsigned long long>(grown_kib),
              static_cast<unsigned long long>(manifest_kib));
#else
  EXPECT_LE(grown_kib, 2 * manifest_kib + 16 * 1024) << "manifest " << manifest_kib << " KiB";
#endif
}

}  // namespace
}  // namespace pelvane::ffi

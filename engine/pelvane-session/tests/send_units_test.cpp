// The sending side's pure rules: back-off delays, send limits, acknowledgement matching, peer
// codes and receive plans; the blocking wrapper's single run; a silent session thread.

#include <sys/socket.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "pelvane/context/blocking.hpp"
#include "pelvane/context/runtime.hpp"
#include "pelvane/engine_testing/engine_support.hpp"
#include "pelvane/session/listener.hpp"
#include "pelvane/session/payload.hpp"
#include "pelvane/session/reconnect.hpp"
#include "pelvane/session/runtime.hpp"
#include "pelvane/session/send_session.hpp"
#include "pelvane/session/send_task.hpp"

namespace pelvane::ffi {
namespace {

using std::chrono::milliseconds;

// Writes the prefix into the first eight bytes, most significant first, and leaves the rest zero:
// 0x0102030405060708 gives id[0] = 0x01 (shift 56) through id[7] = 0x08 (shift 0). The back-off
// tests vary only these bytes, so they are what makes one delay sequence differ from another here.
identity::SessionId session_with_prefix(std::uint64_t prefix) {
  identity::SessionId id{};
  for (int i = 0; i < 8; ++i) id[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(prefix >> (56 - 8 * i));
  return id;
}

// The delays are a function of the session id and the call count, so exact numbers can be pinned.
// A change to the generator, its seeding or the number of draws per delay shows up here even if
// the results stay within the bands of the next test.
TEST(SendBackoff, DelaysForFixedSeeds) {
  struct Case {
    std::uint64_t seed;
    std::vector<std::int64_t> delays;
  };
  const std::vector<Case> cases = {
      {0x0102030405060708, {238, 445, 1160, 2000, 5150, 7520, 10000, 10000, 10000}},
      {0, {166, 425, 880, 2200, 4750, 6640, 10000, 10000, 10000}},
  };
  for (const auto& c : cases) {
    auto backoff = new_reconnect_backoff(session_with_prefix(c.seed));
    // Each call advances the back-off, so the delays must be read in order from one object. Both
    // sequences reach 10000 ms at the seventh delay and stay there.
    for (std::size_t i = 0; i < c.delays.size(); ++i) {
      EXPECT_EQ(reconnect_backoff_delay(backoff).count(), c.delays[i]) << "seed " << c.seed << " delay " << i;
    }
  }
}

TEST(SendBackoff, FirstDelayAndLaterDelaysStayInTheirBands) {
  for (std::uint64_t seed = 1; seed < 2000; seed += 7) {
    // Multiplying by an odd constant wraps modulo 2^64 and maps distinct seeds to distinct
    // prefixes, so the small loop values spread over all eight bytes.
    auto backoff = new_reconnect_backoff(session_with_prefix(seed * 0x9e3779b97f4a7c15ULL));
    const auto first = reconnect_backoff_delay(backoff);
    EXPECT_GE(first, milliseconds(160));
    EXPECT_LE(first, milliseconds(240));
    // With the first delay above, this uses up six. The sixth can still be below the later band
    // (7520 and 6640 ms in the fixed sequences), so the band is checked from the seventh on.
    for (int i = 1; i < 6; ++i) (void)reconnect_backoff_delay(backoff);
    for (int i = 0; i < 5; ++i) {
      const auto later = reconnect_backoff_delay(backoff);
      EXPECT_GE(later, milliseconds(8000));
      EXPECT_LE(later, milliseconds(10000));
    }
  }
}

// Sets the size only. Tests that need file ids assign them afterwards.
core::ManifestItem file_of(std::uint64_t size) {
  core::ManifestItem item;
  item.size = size;
  return item;
}

TEST(SendLimits, FileAndTotalAndClipboardLimits) {
  constexpr std::uint64_t k2p44 = 1ULL << 44;
  core::ManifestItem folder;
  folder.is_directory = true;
  struct Case {
    std::string name;
    std::vector<core::ManifestItem> items;
    bool text;
    bool clipboard;
    std::string code;  // empty: passes
  };
  // Both size limits are inclusive, so each is tried at the limit and one byte above: 2^44 for a
  // file, 33,554,432 for a clipboard. Two files of 2^44 each pass the file limit, and only their
  // sum of 2^45 is refused. A clipboard send needs exactly one non-empty file, but the text flag
  // lifts the clipboard rules: 40,000,000 bytes pass with both flags set.
  const std::vector<Case> cases = {
      {"file of 2^44", {file_of(k2p44)}, false, false, ""},
      {"file above 2^44", {file_of(k2p44 + 1)}, false, false, "selection.file_too_large"},
      {"two files of 2^44", {file_of(k2p44), file_of(k2p44)}, false, false, "selection.total_too_large"},
      {"empty clipboard", {file_of(0)}, false, true, "clipboard.invalid_source"},
      {"clipboard of 32 MiB", {file_of(33'554'432)}, false, true, ""},
      {"clipboard above 32 MiB", {file_of(33'554'433)}, false, true, "clipboard.invalid_source"},
      {"clipboard of two files", {file_of(1), file_of(1)}, false, true, "clipboard.invalid_source"},
      {"clipboard folder", {folder}, false, true, "clipboard.invalid_source"},
      {"text marked clipboard", {file_of(40'000'000)}, true, true, ""},
  };
  for (const auto& c : cases) {
    auto checked = check_send_limits(c.items, c.text, c.clipboard);
    if (c.code.empty()) {
      EXPECT_TRUE(checked.ok()) << c.name << ": " << checked.error().code;
    } else {
      // Must be an ASSERT: it leaves the test before error() is read from a result that holds
      // none.
      ASSERT_FALSE(checked.ok()) << c.name;
      EXPECT_EQ(checked.error().code, c.code) << c.name;
    }
  }
}

// The id is copied into a variable-length byte field, so an acknowledgement can also carry an id
// of the wrong length, as the 15-byte one below does.
protocol::ChunkAck ack_of(const core::FileId& id, std::uint64_t offset, std::uint32_t length,
                          std::uint64_t generation) {
  return protocol::ChunkAck{Bytes(id.begin(), id.end()), offset, length, generation};
}

TEST(SendWindow, AcknowledgementsMatchDuplicateOrMismatch) {
  const core::FileId id = core::manifest_file_id(1);
  const core::FileId other = core::manifest_file_id(2);
  ChunkWindow window = new_chunk_window();
  // Two chunks fill the window, and they need not be recorded in offset order. The third call
  // repeats the chunk at offset 0 and is answered with the code for a full window.
  ASSERT_TRUE(record_outstanding_chunk(window, {id, 8'388'608, 4'194'304}).ok());
  ASSERT_TRUE(record_outstanding_chunk(window, {id, 0, 4'194'304}).ok());
  EXPECT_EQ(record_outstanding_chunk(window, {id, 0, 4'194'304}).error().code, "session.chunk_window_full");

  // A generation must lie above offset / 4 MiB.
  EXPECT_EQ(check_chunk_ack(window, ack_of(id, 8'388'608, 4'194'304, 2)).error().code, "session.chunk_ack_mismatch");
  // Offset 8,388,608 divided by 4,194,304 is 2, so generation 2 was refused and 3 is the lowest
  // accepted. The refusal must leave the chunk outstanding, or this call would find nothing to
  // match.
  auto matched = check_chunk_ack(window, ack_of(id, 8'388'608, 4'194'304, 3));
  ASSERT_TRUE(matched.ok());
  EXPECT_FALSE(matched->duplicate);
  EXPECT_EQ(matched->length, 4'194'304u);
  // The same acknowledgement again is a duplicate; with another generation it is not.
  EXPECT_TRUE(check_chunk_ack(window, ack_of(id, 8'388'608, 4'194'304, 3))->duplicate);
  // Generation 4 is high enough for this offset, but the chunk has left the window and was
  // remembered with generation 3.
  EXPECT_EQ(check_chunk_ack(window, ack_of(id, 8'388'608, 4'194'304, 4)).error().code, "session.chunk_ack_mismatch");
  // Offset, length and generation all fit the chunk still outstanding at 0; only the file id
  // differs.
  EXPECT_EQ(check_chunk_ack(window, ack_of(other, 0, 4'194'304, 1)).error().code, "session.chunk_ack_mismatch");
  protocol::ChunkAck short_id{Bytes(15, 1), 0, 1, 1};
  EXPECT_EQ(check_chunk_ack(window, short_id).error().code, "manifest.invalid_file_id");
  // Only the one match removed a chunk. The one at offset 0 remains, untouched by the duplicate
  // and the refusals.
  EXPECT_EQ(window.outstanding.size(), 1u);

  // The ring remembers 16: the oldest of 17 is forgotten.
  ChunkWindow ring = new_chunk_window();
  // Each chunk is acknowledged as soon as it is recorded, so the window never fills. Generation i
  // + 1 is the lowest allowed for offset i * 4 MiB.
  for (std::uint64_t i = 0; i < 17; ++i) {
    ASSERT_TRUE(record_outstanding_chunk(ring, {id, i * 4'194'304, 4'194'304}).ok());
    ASSERT_TRUE(check_chunk_ack(ring, ack_of(id, i * 4'194'304, 4'194'304, i + 1)).ok());
  }
  // The chunk at offset 0 is neither outstanding nor remembered, so its repeat is an error. The
  // second chunk is now the oldest remembered and still counts as a duplicate.
  EXPECT_FALSE(check_chunk_ack(ring, ack_of(id, 0, 4'194'304, 1)).ok());
  EXPECT_TRUE(check_chunk_ack(ring, ack_of(id, 4'194'304, 4'194'304, 2))->duplicate);
}

TEST(SendPeerCodes, OnlyDottedCodesAreAdopted) {
  // A key passes unchanged with exactly one dot, text on both sides and no capitals, spaces or
  // equals signs. The length limit is 64 characters: "a." plus 62 passes, plus 63 does not.
  // Anything else becomes the general peer error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"transfer.too_large", "transfer.too_large"},
      {"lifecycle.receive_unavailable", "lifecycle.receive_unavailable"},
      {"resume.session_unknown", "resume.session_unknown"},
      {"a.b2_c", "a.b2_c"},
      {"Transfer.x", "transfer.peer_error"},
      {"transfer", "transfer.peer_error"},
      {"transfer.", "transfer.peer_error"},
      {".x", "transfer.peer_error"},
      {"a.b.c", "transfer.peer_error"},
      {"x.y code=forged", "transfer.peer_error"},
      {"", "transfer.peer_error"},
      {"a." + std::string(62, 'b'), "a." + std::string(62, 'b')},
      {"a." + std::string(63, 'b'), "transfer.peer_error"},
  };
  for (const auto& [key, code] : cases) EXPECT_EQ(peer_code(key), code) << key;

  // A cancel by the peer gets a code of its own, distinct from the "transfer.cancelled" key it
  // arrives with.
  protocol::ErrorDetail cancel;
  cancel.message_key = "transfer.cancelled";
  EXPECT_EQ(check_peer_response(cancel), "transfer.peer_cancelled");
  protocol::FileResult bare;
  EXPECT_EQ(check_peer_response(bare), "transfer.peer_error");
  protocol::TransferDecision rejected;
  rejected.status = protocol::DecisionStatus::rejected;
  EXPECT_EQ(decision_failure_code(rejected), "transfer.offer_rejected");
  // Without a detail the rejection had its own code. Once a detail is present its key decides, and
  // a malformed key falls back to the general peer error.
  rejected.rejection = protocol::ErrorDetail{};
  rejected.rejection->message_key = "Not=a_code";
  EXPECT_EQ(decision_failure_code(rejected), "transfer.peer_error");
  EXPECT_EQ(check_peer_response(protocol::ChunkAck{}), "session.unexpected_peer_response");
}

TEST(SendReceivePlan, MarkedEntriesBecomeSkips) {
  core::ManifestItem folder;
  folder.is_directory = true;
  std::vector<core::ManifestItem> items = {file_of(10), folder, file_of(0), file_of(5), file_of(7), file_of(1),
                                           file_of(1),  file_of(1), file_of(9)};
  // Ids count from 1, so items[i] carries id i + 1, while bitmap positions count from 0.
  for (std::size_t i = 0; i < items.size(); ++i) items[i].file_id = core::manifest_file_id(i + 1);
  auto plan = [&](std::vector<std::uint8_t> bits, std::uint64_t count) {
    return receive_plan_skips(protocol::ReceivePlan{Bytes(32, 0), count, Bytes(bits.begin(), bits.end())}, items);
  };
  // Bits are read from the lowest up, eight entries to a byte: 0b00001001 marks entries 0 and 3,
  // and bit 0 of the second byte marks entry 8.
  auto skips = plan({0b0000'1001, 0b1}, items.size());
  ASSERT_TRUE(skips.ok());
  EXPECT_EQ(*skips, (std::vector<core::FileId>{items[0].file_id, items[3].file_id, items[8].file_id}));
  // A short bitmap leaves the rest unmarked.
  EXPECT_EQ(plan({0b1}, items.size())->size(), 1u);
  EXPECT_EQ(plan({0b10}, items.size()).error().code, "session.receive_plan_mismatch");   // a folder
  EXPECT_EQ(plan({0b100}, items.size()).error().code, "session.receive_plan_mismatch");  // an empty file
  // The bitmap is empty, so the count of ten against nine items is the only possible cause of the
  // mismatch.
  EXPECT_EQ(plan({}, items.size() + 1).error().code, "session.receive_plan_mismatch");
}

TEST(SendSources, WaitForPeerCodes) {
  // A rejected offer counts as a reason to wait, just like an unreachable peer or a broken
  // connection. Among the transport codes tried, only the protocol error does not.
  for (auto code : {"transfer.offer_rejected", "connection.peer_unavailable", "connection.peer_unreachable",
                    "lifecycle.receive_unavailable", "transport.io", "transport.closed", "transport.timeout",
                    "transport.tls_handshake"}) {
    EXPECT_TRUE(should_wait_for_peer(code)) << code;
  }
  for (auto code : {"transfer.cancelled", "transport.protocol", "session.chunk_ack_mismatch"}) {
    EXPECT_FALSE(should_wait_for_peer(code)) << code;
  }
}

TEST(BlockingTask, SecondRunIsRefused) {
  // Both calls share this flag. The second must return before it reaches the body, which the run
  // counter proves; its code is the one the caller passed in, and the detail tells the cause.
  detail::RunOnce once;
  int runs = 0;
  auto body = [&]() -> CodeResult<int> { return ++runs; };
  auto first = detail::run_body<int>(once, body, kBlockingTaskFailed);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, 1);
  auto second = detail::run_body<int>(once, body, kBlockingTaskFailed);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().code, kBlockingTaskFailed);
  EXPECT_EQ(second.error().detail, kBlockingTaskRanTwice);
  EXPECT_EQ(runs, 1);
}

TEST(SessionRuntimeStart, SilentThreadFailsAfterFiveSeconds) {
  auto test = engine_test::start_test_engine(false);
  ASSERT_TRUE(test->engine);
  auto fd = bind_listening_socket(transport::SocketAddress::v4({127, 0, 0, 1}, 0));
  ASSERT_TRUE(fd.ok());
  // Has to be set before the start. 5600 ms outlasts the five-second limit by 600 ms, so the
  // starter gives up first and the thread still answers during this test.
  set_bootstrap_delay_for_testing(milliseconds(5600));
  const auto started = std::chrono::steady_clock::now();
  auto result = start_session_runtime(test->engine, {}, *fd);
  const auto waited = std::chrono::steady_clock::now() - started;
  // Reset before the first ASSERT after the start, since a failing one returns at once and would
  // leave the delay set for later tests. The setting is not tied to an engine.
  set_bootstrap_delay_for_testing(milliseconds(0));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, "session.runtime_timeout");
  EXPECT_GE(waited, std::chrono::seconds(5));
  {
    // The session thread may still be running here, so the field is read under its lock. The
    // guard's scope ends before the wait below.
    std::lock_guard guard(test->engine->runtime.lock);
    EXPECT_EQ(test->engine->runtime.runtime, nullptr);
  }
  // The late answer finds nobody and the listener is released.
  EXPECT_TRUE(engine_test::eventually(
      [&] { return engine_test::log_has(*test->engine, "LISTENER accept_loop_exited reason=bootstrap_receiver_dropped"); },
      milliseconds(5000)));
}

}  // namespace
}  // namespace pelvane::ffi

// The control writer on a real TLS connection: heartbeats numbered from 1 every period,
// queued envelopes in order, and a drained queue that ends the writer with a clean close.

#include <chrono>

#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "pelvane/identity/tls.hpp"
#include "relay_support.hpp"

namespace pelvane::ffi {
namespace {

using namespace relay_test;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// What a client read from the writer, in order of arrival, and how the stream ended.
struct Seen {
  std::vector<protocol::Envelope> frames;
  // Stays false unless the last read failed with an end of file.
  bool ended_cleanly = false;
};

// Reads until the first error, so it returns only after the writer has closed the connection or no
// frame has come for 5 s.
asio::awaitable<Seen> read_all(transport::SecureConnection& connection) {
  Seen seen;
  for (;;) {
    auto frame = co_await transport::read_control_frame_timeout(connection, transport::Duration::from_secs(5));
    if (!frame) {
      // Only an end of file counts as a clean end; a different error still returns the frames,
      // with the flag left false.
      seen.ended_cleanly = frame.error().kind == transport::TransportErrorKind::Io &&
                           frame.error().io.kind == IoErrorKind::UnexpectedEof;
      co_return seen;
    }
    seen.frames.push_back(std::move(frame).value());
  }
}

// Runs the writer on the server end of a TLS pair while the client end collects what it wrote.
TEST(RelayControlWriter, HeartbeatsThenQueuedEnvelopesThenACleanEnd) {
  ClientThread thread;
  auto owner = engine_test::start_test_engine(false);
  ASSERT_TRUE(owner->engine);
  auto tls = identity::build_server_tls_config(owner->engine->identity().tls);
  ASSERT_TRUE(tls.ok());
  auto listener = bind_listener(thread.context().get_executor(), loopback(0), transport::Duration::from_secs(5),
                                transport::Duration::from_secs(5), transport::TlsConfig::from_ssl_ctx(tls->native_handle()));
  ASSERT_TRUE(listener.ok());
  const auto port = transport::listener_local_addr(*listener)->port;
  auto connector = build_peer_connector(*owner->engine);
  ASSERT_TRUE(connector.ok());
  auto pair = thread.run(tls_pair(*listener, port, *connector));
  ASSERT_TRUE(pair.server && pair.client);

  auto [queue, receiver] = make_relay_control_queue();
  std::array<std::uint8_t, 16> session_id{};
  session_id.fill(0xab);
  auto shared = transport::share_connection(std::move(*pair.server));
  // The coroutine takes over the writing half and the receiving end of the queue. It is detached,
  // so the test learns of its end only through the client's connection.
  asio::co_spawn(thread.context(), relay_heartbeat_writer(std::move(shared.writer), std::move(receiver), session_id, 150ms),
                 asio::detached);
  std::this_thread::sleep_for(500ms);  // three heartbeats at about 150, 300 and 450 ms
  // The queued envelopes use a session id of 0x01 bytes and the heartbeats one of 0xab, so the two
  // sources can be told apart below.
  SessionMessageIds ids{{}, 1};
  ids.session_id.fill(0x01);
  for (int i = 0; i < 2; ++i) {
    protocol::RelayPeerSync sync;
    ASSERT_TRUE(queue.try_send(next_envelope(ids, sync, protocol::MessageType::relay_peer_sync)));
  }
  queue = RelayControlSender(nullptr);  // the last sender goes: both are still written
  auto seen = thread.run(read_all(*pair.client));
  EXPECT_TRUE(seen.ended_cleanly);
  // At least three heartbeats and the two queued envelopes.
  ASSERT_GE(seen.frames.size(), 5u);
  std::vector<std::uint64_t> heartbeat_counters;
  std::size_t syncs = 0;
  for (const auto& frame : seen.frames) {
    if (std::holds_alternative<protocol::RelayHeartbeat>(frame.payload)) {
      EXPECT_EQ(Bytes(frame.session_id.begin(), frame.session_id.end()), Bytes(session_id.begin(), session_id.end()));
      std::uint64_t counter = 0;
      // The counter is the last 8 of the 16 id bytes, highest byte first: final bytes 1 and 2
      // would read as 1 * 256 + 2 = 258.
      for (std::size_t i = 8; i < 16; ++i) counter = counter << 8 | frame.message_id[i];
      heartbeat_counters.push_back(counter);
      EXPECT_GT(std::get<protocol::RelayHeartbeat>(frame.payload).timestamp_ms, 0);
    } else {
      EXPECT_TRUE(std::holds_alternative<protocol::RelayPeerSync>(frame.payload));
      ++syncs;
    }
  }
  EXPECT_EQ(syncs, 2u);
  ASSERT_GE(heartbeat_counters.size(), 3u);
  // Numbers run 1, 2, 3 without a gap, so the queued envelopes must not use up heartbeat numbers.
  for (std::size_t i = 0; i < heartbeat_counters.size(); ++i) EXPECT_EQ(heartbeat_counters[i], i + 1);
}

// Uses the queue without a writer and with room for two, so each step has a known result.
TEST(RelayControlWriter, AClosedQueueRefusesAndAFullOneDrops) {
  auto [queue, receiver] = make_relay_control_queue(2);
  SessionMessageIds ids{{}, 1};
  const auto envelope = next_envelope(ids, protocol::RelayPeerSync{}, protocol::MessageType::relay_peer_sync);
  EXPECT_TRUE(queue.try_send(envelope));
  EXPECT_TRUE(queue.try_send(envelope));
  EXPECT_FALSE(queue.try_send(envelope));  // full
  // Taking one envelope out frees one place, which the next send fills again.
  EXPECT_TRUE(receiver.try_receive().envelope.has_value());
  EXPECT_TRUE(queue.try_send(envelope));
  receiver.close();
  EXPECT_FALSE(queue.try_send(envelope));
  // Two envelopes were queued when the receiver closed, yet it reports the end at once.
  EXPECT_TRUE(receiver.try_receive().ended);
}

}  // namespace
}  // namespace pelvane::ffi

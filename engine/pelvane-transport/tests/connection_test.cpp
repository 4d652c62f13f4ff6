/*
 * Tests secure connections, their split halves and the plain TCP steps before TLS by driving both
 * ends inside one io_context. A test makes a connected pair, runs one coroutine with run or two
 * together with run_both, and compares results, error labels and the bytes that arrived. Helper
 * coroutines chain several steps of one side, so that both sides can progress at the same time.
 * Many tests go on using a connection after a failure, to show that the failure left the stream in
 * step.
 */
#include <openssl/ssl.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "connection_core.hpp"
#include "pelvane/protocol/frame.hpp"
#include "pelvane/transport/codes.hpp"
#include "test_support.hpp"

namespace pelvane::transport {
namespace {

using testing::run;
using testing::run_both;

// The content is fixed, so a receiver can compare what it read with a fresh call.
protocol::Envelope sample_envelope() {
  protocol::RelayHeartbeat heartbeat{1234};
  return protocol::make_envelope(Bytes(16, 1), Bytes(16, 1), heartbeat);
}

// Writes raw bytes into the TLS stream, bypassing the frame encoder.
asio::awaitable<bool> write_raw(SecureConnection& connection, Bytes bytes) {
  // A watchdog without a deadline never starts its timer, so this write has no limit of its own.
  detail::Watchdog unlimited(connection.executor(), std::nullopt);
  // The core's write returns an error that is false on success, hence the negation.
  co_return !co_await connection.core().write_all(bytes, unlimited);
}

asio::awaitable<bool> raw_then_close(SecureConnection& connection, Bytes bytes) {
  bool ok = co_await write_raw(connection, std::move(bytes));
  // The close runs even when the write failed; otherwise a reader on the other side could wait
  // forever for the end of the stream.
  auto closed = co_await close_connection(connection);
  co_return ok && closed.ok();
}

// Builds the 4-byte frame length with the highest byte first: 1,048,577 is 0x00100001 and becomes
// 00 10 00 01.
Bytes prefix(std::uint32_t length) {
  return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

Bytes patterned(std::size_t size) {
  Bytes bytes(size);
  // The product alone repeats every 256 bytes, so slices swapped or sent twice could go unnoticed.
  // The quotient shifts the pattern every 4099 bytes: byte 0 is 0, while byte 262,144, the start
  // of the second slice, is 63.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 4099);
  return bytes;
}

// The chunk is a view, so the caller's bytes must outlive the coroutine. A failed chunk ends the
// sequence, and no frame follows a broken one.
asio::awaitable<TransportResult<void>> chunk_then_frame(SecureConnection& connection, ByteView chunk,
                                                        ProgressHook hook) {
  if (auto written = co_await write_payload_chunk(connection, chunk, hook); !written) co_return written;
  co_return co_await write_control_frame(connection, sample_envelope());
}

// The chunk's length is passed in by the test. Reading a frame straight after it shows that the
// chunk read took exactly its own bytes.
asio::awaitable<TransportResult<protocol::Envelope>> chunk_then_frame_read(SecureConnection& connection,
                                                                           Bytes& chunk, std::size_t length,
                                                                           ProgressHook hook) {
  if (auto read = co_await read_payload_chunk(connection, chunk, length, hook); !read) co_return fail(read.error());
  co_return co_await read_control_frame(connection);
}

class ConnectionTest : public ::testing::Test {
 protected:
  // A fresh context for each test, since the fixture is constructed anew; no handler is carried
  // over from one test to the next.
  asio::io_context ctx;
};

TEST_F(ConnectionTest, ControlFrameRoundTripAndPeerCertificate) {
  auto [client, server] = testing::tls_pair(ctx);
  EXPECT_TRUE(client.is_client());
  EXPECT_FALSE(server.is_client());
  // Both directions are checked, since client and server each present a certificate.
  EXPECT_TRUE(client.peer_certificate_der().has_value());
  EXPECT_TRUE(server.peer_certificate_der().has_value());
  // Both sides run together, so neither has to finish before the other starts.
  auto [written, read] = run_both(ctx, write_control_frame(client, sample_envelope()),
                                  read_control_frame(server));
  ASSERT_TRUE(written.ok());
  ASSERT_TRUE(read.ok()) << format_transport_error(read.error());
  EXPECT_EQ(*read, sample_envelope());
}

// An id_length other than 16 gives an envelope that does not encode; the tests pass 3 to provoke
// that refusal.
protocol::Envelope heartbeat_envelope(std::int64_t value, std::size_t id_length = 16) {
  protocol::RelayHeartbeat heartbeat{value};
  return protocol::make_envelope(Bytes(id_length, 1), Bytes(16, 1), heartbeat);
}

asio::awaitable<TransportResult<std::vector<std::int64_t>>> read_heartbeats(SecureConnection& connection, int count) {
  std::vector<std::int64_t> values;
  for (int i = 0; i < count; ++i) {
    auto read = co_await read_control_frame(connection);
    if (!read) co_return fail(read.error());
    // std::get throws if the frame carries another payload, so this helper is for streams made of
    // heartbeats.
    values.push_back(std::get<protocol::RelayHeartbeat>(read->payload).timestamp_ms);
  }
  co_return values;
}

// Several frames go out in one write and arrive in order; a batch with a frame that does not
// encode writes none of them.
TEST_F(ConnectionTest, FramesWrittenTogetherArriveInOrderOrNotAtAll) {
  auto [client, server] = testing::tls_pair(ctx);
  // The first frame is valid and the second has a 3-byte id. Had the valid one been sent, the
  // reader below would receive 1 ahead of 7, so the later batch also checks that nothing went out.
  const std::vector<protocol::Envelope> refused{heartbeat_envelope(1), heartbeat_envelope(2, 3)};
  auto failed = run(ctx, write_control_frames(client, refused));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), "transport.protocol");
  const std::vector<protocol::Envelope> batch{heartbeat_envelope(7), heartbeat_envelope(8), heartbeat_envelope(9)};
  auto [written, read] = run_both(ctx, write_control_frames(client, batch), read_heartbeats(server, 3));
  ASSERT_TRUE(written.ok());
  ASSERT_TRUE(read.ok()) << format_transport_error(read.error());
  EXPECT_EQ(*read, (std::vector<std::int64_t>{7, 8, 9}));
}

// Mirrors the layout of a framed chunk: one frame, then the raw bytes of the chunk, then two
// frames. It uses the ordinary readers, which shows that the combined write needs no special
// reader.
asio::awaitable<TransportResult<std::vector<std::int64_t>>> read_framed_chunk(SecureConnection& connection,
                                                                              Bytes& chunk, std::size_t length) {
  std::vector<std::int64_t> values;
  auto first = co_await read_control_frame(connection);
  if (!first) co_return fail(first.error());
  values.push_back(std::get<protocol::RelayHeartbeat>(first->payload).timestamp_ms);
  if (auto read = co_await read_payload_chunk(connection, chunk, length, {}); !read) co_return fail(read.error());
  auto rest = co_await read_heartbeats(connection, 2);
  if (!rest) co_return fail(rest.error());
  values.insert(values.end(), rest->begin(), rest->end());
  co_return values;
}

// A small chunk leaves with its frames in one write: the same stream as separate writes. A
// chunk above the limit, a frame that does not encode or a closed connection write nothing.
TEST_F(ConnectionTest, FramedChunkIsTheSameStreamOrNothing) {
  auto [client, server] = testing::tls_pair(ctx);
  const Bytes chunk = patterned(4096);
  const std::vector<protocol::Envelope> after{heartbeat_envelope(2), heartbeat_envelope(3)};
  // One byte above the limit, the smallest size that must be refused.
  const Bytes too_large = patterned(kCoalescedChunkBytes + 1);
  EXPECT_EQ(run(ctx, write_framed_chunk(client, heartbeat_envelope(1), too_large, after, {})).error().code(),
            "transport.data_length");
  // An empty chunk is refused with the same code as one that is too large.
  EXPECT_EQ(run(ctx, write_framed_chunk(client, heartbeat_envelope(1), ByteView{}, after, {})).error().code(),
            "transport.data_length");
  // The chunk is fine here, but the leading frame's 3-byte id keeps it from encoding.
  EXPECT_EQ(run(ctx, write_framed_chunk(client, heartbeat_envelope(1, 3), chunk, after, {})).error().code(),
            "transport.protocol");
  // The hook should count chunk bytes only, so the sum has to be 4096 with the three frames left
  // out.
  std::size_t hooked = 0;
  Bytes received;
  auto [written, read] =
      run_both(ctx, write_framed_chunk(client, heartbeat_envelope(1), chunk, after, [&](std::size_t n) { hooked += n; }),
               read_framed_chunk(server, received, chunk.size()));
  ASSERT_TRUE(written.ok());
  ASSERT_TRUE(read.ok()) << format_transport_error(read.error());
  // Exactly 1, 2, 3 on the connection that saw the three refusals means that none of them left a
  // byte behind.
  EXPECT_EQ(*read, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(received, chunk);
  EXPECT_EQ(hooked, chunk.size());
  ASSERT_TRUE(run(ctx, close_connection(client)).ok());
  // The same arguments that succeeded above now fail, so the closed state is the sole cause.
  EXPECT_EQ(run(ctx, write_framed_chunk(client, heartbeat_envelope(1), chunk, after, {})).error().code(),
            "transport.closed");
}

TEST_F(ConnectionTest, BothTlsVersionsCarryPayloadAndFrames) {
  for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    SCOPED_TRACE(version);
    auto configs = testing::engine_tls_configs();
    // Capping the client is enough, because the handshake cannot settle on a version the client
    // does not offer.
    SSL_CTX_set_max_proto_version(configs.client.native(), version);
    auto [client_tcp, server_tcp] = testing::tcp_pair(ctx);
    auto [client, server] = run_both(ctx, connect_tls(std::move(client_tcp), testing::connector(configs.client)),
                                     accept_tls(std::move(server_tcp), testing::acceptor(configs.server)));
    ASSERT_TRUE(client.ok() && server.ok());
    // Without this check a cap that had no effect would let both rounds test the same version.
    EXPECT_EQ(SSL_version(client->core().native()), version);
    // A million bytes need four slices: three of 262,144 and a rest of 213,568.
    const Bytes chunk = patterned(1'000'000);
    Bytes received;
    auto [sent, read] = run_both(ctx, chunk_then_frame(*client, chunk, {}),
                                 chunk_then_frame_read(*server, received, chunk.size(), {}));
    ASSERT_TRUE(sent.ok() && read.ok());
    EXPECT_EQ(received, chunk);
    // The answer goes the other way on the same connection, after the client has only written so
    // far.
    auto [answered, answer] = run_both(ctx, write_control_frame(*server, sample_envelope()), read_control_frame(*client));
    ASSERT_TRUE(answer.ok()) << format_transport_error(answer.error());
    EXPECT_EQ(*answer, sample_envelope());
  }
}

TEST_F(ConnectionTest, CloseTwiceSucceedsAndLaterOperationsAreClosed) {
  auto [client, server] = testing::tls_pair(ctx);
  EXPECT_TRUE(run(ctx, close_connection(client)).ok());
  // A repeated close is a success, so cleanup code may close without asking first.
  EXPECT_TRUE(run(ctx, close_connection(client)).ok());
  EXPECT_EQ(run(ctx, write_control_frame(client, sample_envelope())).error().code(), "transport.closed");
  // Closed is checked before the zero time-out.
  EXPECT_EQ(run(ctx, read_control_frame_timeout(client, Duration{})).error().code(), "transport.closed");
  Bytes buffer;
  EXPECT_EQ(run(ctx, read_payload_chunk(client, buffer, 10, {})).error().code(), "transport.closed");
  // The peer sees the close notification as the end of the stream.
  auto read = run(ctx, read_control_frame(server));
  ASSERT_FALSE(read);
  // The label names the length prefix, since the stream ended before a new frame began.
  EXPECT_EQ(read.error().operation, ops::read_control_prefix);
  EXPECT_EQ(read.error().io.kind, IoErrorKind::UnexpectedEof);
}

TEST_F(ConnectionTest, ZeroLimitsAreRefusedBeforeAnyIo) {
  auto [client, server] = testing::tls_pair(ctx);
  auto read = run(ctx, read_control_frame_timeout(server, Duration{}));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code(), "transport.invalid_timeout");
  // The error names the parameter that was zero, which is how callers tell several limits apart.
  EXPECT_EQ(read.error().field, "control_read_timeout");
  auto discard = run(ctx, discard_inbound_bytes(server, 10, Duration{}));
  EXPECT_EQ(discard.error().field, "discard_timeout");
  // Nothing was consumed: a frame written now is the next one read.
  auto [w, r] = run_both(ctx, write_control_frame(client, sample_envelope()), read_control_frame(server));
  // Had the refused discard taken up to 10 bytes, this read would fail or wait for the missing
  // ones.
  EXPECT_TRUE(r.ok());
}

TEST_F(ConnectionTest, SilentPeerTimesOutWithItsLabel) {
  auto [client, server] = testing::tls_pair(ctx);
  // The server waits while the client sends nothing, so only the deadline can end the read.
  auto read = run(ctx, read_control_frame_timeout(server, Duration::from_millis(150)));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code(), "transport.timeout");
  EXPECT_EQ(format_transport_error(read.error()), "transport.timeout; operation=read_control; timeout_ms=150");
  // The connection stays usable after the first time-out, and the second operation reports its own
  // label and limit.
  auto discard = run(ctx, discard_inbound_bytes(server, 1000, Duration::from_millis(100)));
  EXPECT_EQ(format_transport_error(discard.error()), "transport.timeout; operation=discard_inbound; timeout_ms=100");
}

// Races the wait against a timer and returns the index of the winner: 0 when the connection became
// readable, 1 when the time ran out. The losing side is cancelled.
asio::awaitable<std::size_t> wait_or_timer(SecureConnection& connection, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto first = co_await (wait_readable(connection) || timer.async_wait(asio::use_awaitable));
  co_return first.index();
}

asio::awaitable<TransportResult<protocol::Envelope>> wait_then_read(SecureConnection& connection) {
  if (auto waited = co_await wait_readable(connection); !waited) co_return fail(waited.error());
  co_return co_await read_control_frame(connection);
}

// Waiting for the peer reads nothing: a wait that lost a race leaves the stream as it was, a
// frame ends the wait and is then read whole, and so does the peer's close.
TEST_F(ConnectionTest, WaitingForThePeerReadsNothing) {
  auto [client, server] = testing::tls_pair(ctx);
  // Nothing has been sent, so the timer wins after 50 ms and the wait is cancelled halfway.
  EXPECT_EQ(run(ctx, wait_or_timer(server, std::chrono::milliseconds(50))), 1u);
  // The first frame after the cancelled wait must arrive whole, which would fail if that wait had
  // taken bytes off the stream.
  auto [written, read] = run_both(ctx, write_control_frame(client, sample_envelope()), wait_then_read(server));
  ASSERT_TRUE(written.ok());
  ASSERT_TRUE(read.ok()) << format_transport_error(read.error());
  EXPECT_EQ(*read, sample_envelope());
  // Two frames in one write: the second is held by the connection and counts at once.
  const std::vector<protocol::Envelope> pair{heartbeat_envelope(1), heartbeat_envelope(2)};
  auto [both, first] = run_both(ctx, write_control_frames(client, pair), read_control_frame(server));
  ASSERT_TRUE(both.ok());
  // Both frames came in with the first read, so the socket may have nothing more to report. A wait
  // that looked at the socket alone would lose to the 10-second timer and give 1.
  EXPECT_EQ(run(ctx, wait_or_timer(server, std::chrono::seconds(10))), 0u);
  auto second = run(ctx, read_control_frame(server));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(std::get<protocol::RelayHeartbeat>(second->payload).timestamp_ms, 2);
  auto [closed, ended] = run_both(ctx, close_connection(client), wait_then_read(server));
  ASSERT_FALSE(ended);
  // The wait itself reports no end of stream; the error comes from the read that follows.
  EXPECT_EQ(ended.error().io.kind, IoErrorKind::UnexpectedEof);
}

TEST_F(ConnectionTest, FrameOverOneMebibyteIsRefusedBeforeItsBody) {
  auto [client, server] = testing::tls_pair(ctx);
  // Only the prefix is sent, with a length one above the maximum. A reader that asked for the body
  // first would get no answer here, so the refusal must rest on the length alone.
  auto [sent, read] = run_both(ctx, write_raw(client, prefix(1'048'577)), read_control_frame(server));
  ASSERT_TRUE(sent);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code(), "transport.protocol");
  const auto* detail = read.error().protocol->get<protocol::error::FrameTooLarge>();
  ASSERT_NE(detail, nullptr);
  // The error carries both numbers, so the sender's mistake can be read from the message.
  EXPECT_EQ(detail->length, 1'048'577u);
  EXPECT_EQ(detail->maximum, 1'048'576u);
}

TEST_F(ConnectionTest, FrameOfExactlyOneMebibyteIsReadWhole) {
  auto [client, server] = testing::tls_pair(ctx);
  // The maximum itself is allowed, so this length has to pass the check that the previous test
  // fails.
  Bytes frame = prefix(1'048'576);
  frame.resize(4 + 1'048'576, 0xff);  // a body that does not decode
  auto [sent, read] = run_both(ctx, write_raw(client, frame), read_control_frame(server));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code(), "transport.protocol");
  // The error must come from decoding the body. A too-large error here would mean that the limit
  // excludes its own value.
  EXPECT_NE(read.error().protocol->kind(), protocol::ProtocolErrorKind::frame_too_large);
  // The whole body was consumed: the next frame reads cleanly.
  auto [w, next] = run_both(ctx, write_control_frame(client, sample_envelope()), read_control_frame(server));
  EXPECT_TRUE(next.ok());
}

TEST_F(ConnectionTest, PeerClosingInsidePrefixOrBody) {
  {
    auto [client, server] = testing::tls_pair(ctx);
    // Two of the four prefix bytes arrive, so the end falls inside the prefix.
    auto [sent, read] = run_both(ctx, raw_then_close(client, {0, 0}), read_control_frame(server));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().operation, ops::read_control_prefix);
    EXPECT_EQ(read.error().io.kind, IoErrorKind::UnexpectedEof);
  }
  {
    auto [client, server] = testing::tls_pair(ctx);
    Bytes partial = prefix(100);
    // The 50 bytes are 4 of prefix and 46 of the 100 announced, so the end falls inside the body
    // and the label changes accordingly.
    partial.resize(50, 0);
    auto [sent, read] = run_both(ctx, raw_then_close(client, partial), read_control_frame(server));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().operation, ops::read_control_body);
    EXPECT_EQ(read.error().io.kind, IoErrorKind::UnexpectedEof);
  }
}

TEST_F(ConnectionTest, PayloadChunksMoveInSlicesWithProgress) {
  auto [client, server] = testing::tls_pair(ctx);
  const Bytes chunk = patterned(600'000);
  std::vector<std::size_t> sent_slices, read_slices;
  // The buffer starts with two stray bytes; the comparison below fails unless the read replaces
  // old content instead of appending to it.
  Bytes received = {9, 9};
  // The frame behind the chunk arrives in the same receives as the chunk's tail.
  auto [w, r] = run_both(ctx,
                         chunk_then_frame(client, chunk, [&](std::size_t n) { sent_slices.push_back(n); }),
                         chunk_then_frame_read(server, received, chunk.size(),
                                               [&](std::size_t n) { read_slices.push_back(n); }));
  ASSERT_TRUE(w.ok()) << format_transport_error(w.error());
  ASSERT_TRUE(r.ok()) << format_transport_error(r.error());
  EXPECT_EQ(received, chunk);
  EXPECT_EQ(*r, sample_envelope());
  // Two full slices of 262,144 make 524,288, which leaves 75,712 of the 600,000 bytes.
  const std::vector<std::size_t> expected = {262'144, 262'144, 75'712};
  // Both hooks see the same steps, so progress on either side follows slice boundaries and not the
  // sizes of single socket operations.
  EXPECT_EQ(sent_slices, expected);
  EXPECT_EQ(read_slices, expected);

  // Zero and one above the maximum of 16,777,216. The peer sends nothing here, so the refusal must
  // come before any read.
  for (std::uint64_t length : {std::uint64_t{0}, std::uint64_t{16'777'217}}) {
    SCOPED_TRACE(length);
    auto bad = run(ctx, read_payload_chunk(server, received, length, {}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(format_transport_error(bad.error()),
              "transport.data_length; requested=" + std::to_string(length) + "; maximum=16777216");
  }
  // The writer applies the same lower bound as the reader.
  auto empty = run(ctx, write_payload_chunk(client, ByteView{}, {}));
  EXPECT_EQ(empty.error().code(), "transport.data_length");
}

TEST_F(ConnectionTest, ShortChunkEndsWithUnexpectedEof) {
  auto [client, server] = testing::tls_pair(ctx);
  Bytes received;
  // The peer announces nothing and closes after 1000 of the 5000 bytes the reader was told to
  // expect.
  auto [sent, read] = run_both(ctx, raw_then_close(client, Bytes(1000, 1)),
                               read_payload_chunk(server, received, 5000, {}));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().operation, ops::read_data);
  EXPECT_EQ(read.error().io.kind, IoErrorKind::UnexpectedEof);
}

TEST_F(ConnectionTest, DiscardDrainsUntilTheEndOfStream) {
  auto [client, server] = testing::tls_pair(ctx);
  // The peer closes before the discard limit is reached. For a discard the end of the stream is a
  // normal finish, and the result counts the bytes dropped.
  auto [sent, discarded] = run_both(ctx, raw_then_close(client, Bytes(300'000, 3)),
                                    discard_inbound_bytes(server, kReceiveDiscardLimitBytes,
                                                          Duration::from_secs(10)));
  ASSERT_TRUE(discarded.ok());
  EXPECT_EQ(*discarded, 300'000u);
}

TEST_F(ConnectionTest, SplitHalvesWriteAndClose) {
  auto [client, server] = testing::tls_pair(ctx);
  // The connection moves into the two halves; from here on the test goes through them and no
  // longer through client.
  auto shared = share_connection(std::move(client));
  auto [w, r] = run_both(ctx, write_control_on_writer(shared.writer, sample_envelope()),
                         read_control_frame(server));
  EXPECT_TRUE(w.ok());
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(run(ctx, close_writer(shared.writer)).ok());
  // Closing the write half twice succeeds as well, as with a whole connection.
  EXPECT_TRUE(run(ctx, close_writer(shared.writer)).ok());
  EXPECT_EQ(run(ctx, write_control_on_writer(shared.writer, sample_envelope())).error().code(),
            "transport.closed");
}

// Small socket buffers keep a 256 KiB batch from fitting, so a write is cut in the middle.
void shrink_buffers(SecureConnection& writer, SecureConnection& reader) {
  // Both ends matter: a large receive buffer on the reader would absorb what the small send buffer
  // holds back. Call this before the large write starts.
  writer.core().socket.set_option(asio::socket_base::send_buffer_size(16 * 1024));
  reader.core().socket.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
}

std::size_t total(const std::vector<std::size_t>& slices) {
  std::size_t sum = 0;
  for (std::size_t n : slices) sum += n;
  return sum;
}

// Reads `length` bytes of the chunk, then resets the connection.
asio::awaitable<TransportResult<void>> read_then_reset(SecureConnection& connection, Bytes& received,
                                                       std::size_t length) {
  auto read = co_await read_payload_chunk(connection, received, length, {});
  auto& socket = connection.core().socket;
  // A linger time of zero makes the close send a reset instead of an orderly end, so the writer
  // meets an error in the middle of its data.
  socket.set_option(asio::socket_base::linger(true, 0));
  socket.close();
  // Returns the outcome of the read, so a test can tell an early failure from the intended reset.
  co_return read;
}

TEST_F(ConnectionTest, PeerResetInsideABatchFailsTheWriteAfterTheWholeSlicesOnly) {
  auto [client, server] = testing::tls_pair(ctx);
  shrink_buffers(client, server);
  // 4 MiB are 16 slices, far more than the shrunken buffers can take, so the writer is still busy
  // when the reset comes.
  const Bytes chunk = patterned(4 * 1024 * 1024);
  std::vector<std::size_t> sent_slices;
  Bytes received;
  auto [written, read] = run_both(
      ctx, write_payload_chunk(client, chunk, [&](std::size_t n) { sent_slices.push_back(n); }),
      read_then_reset(server, received, 600'000));
  ASSERT_TRUE(read.ok());
  // Only the received part is compared, because the rest of the chunk was never read.
  EXPECT_TRUE(std::equal(received.begin(), received.end(), chunk.begin()));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code(), "transport.io");
  EXPECT_EQ(written.error().operation, ops::write_data);
  // Which of the two appears depends on timing: a write may meet the reset itself or come after
  // the socket has already noted it.
  EXPECT_TRUE(written.error().io.kind == IoErrorKind::ConnectionReset ||
              written.error().io.kind == IoErrorKind::BrokenPipe)
      << format_transport_error(written.error());
  // Progress names whole slices the socket took: at least the two the peer read in full,
  // never the slice the reset cut, never the whole chunk.
  for (std::size_t n : sent_slices) EXPECT_EQ(n, kPayloadSliceBytes);
  EXPECT_GE(total(sent_slices), 2 * kPayloadSliceBytes);
  EXPECT_LT(total(sent_slices), chunk.size());
}

// Everything the peer sends until it closes.
asio::awaitable<Bytes> read_to_end(SecureConnection& connection) {
  // Without a deadline the loop ends only when the connection does, so the peer must be sure to
  // close.
  detail::Watchdog unlimited(connection.executor(), std::nullopt);
  Bytes all, buffer(kPayloadSliceBytes);
  for (;;) {
    auto [ec, n] = co_await connection.core().read_some(buffer, unlimited);
    // Every error counts as the end, a reset included; callers have to judge from the bytes
    // whether the stream was complete.
    if (ec) co_return all;
    all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

// Closes even after a failed write, so that a reader waiting for the end of stream always ends.
asio::awaitable<TransportResult<void>> frame_then_close(SecureConnection& connection) {
  auto written = co_await write_control_frame(connection, sample_envelope());
  auto closed = co_await close_connection(connection);
  // The first failure is the one reported, since an error of the close may just follow from it.
  if (!written) co_return written;
  co_return closed;
}

TEST_F(ConnectionTest, WriteCutByItsDeadlineLeavesTheStreamInStep) {
  // The short limit belongs to the connection and is what cuts the write, as nobody reads on the
  // server side yet.
  auto [client, server] = testing::tls_pair(ctx, Duration::from_millis(200));
  shrink_buffers(client, server);
  const Bytes chunk = patterned(4 * 1024 * 1024);
  std::vector<std::size_t> sent_slices;
  auto cut = run(ctx, write_payload_chunk(client, chunk, [&](std::size_t n) { sent_slices.push_back(n); }));
  ASSERT_FALSE(cut);
  EXPECT_EQ(format_transport_error(cut.error()), "transport.timeout; operation=write_data; timeout_ms=200");
  // What was encrypted but not yet sent leaves ahead of the next frame: the peer reads a
  // prefix of the chunk ending on a batch boundary, then the frame, intact. The same stream
  // goes on with a deadline a loaded machine cannot miss.
  SecureConnection relaxed(client.share_core(), Duration::from_secs(30));
  // The server starts reading only now, which drains the buffers and lets the held-back bytes and
  // the new frame through.
  auto [written, received] = run_both(ctx, frame_then_close(relaxed), read_to_end(server));
  ASSERT_TRUE(written.ok()) << format_transport_error(written.error());
  // The encoded form serves to measure the frame and to find it at the end of the received bytes.
  const Bytes frame = *protocol::encode_frame(sample_envelope());
  ASSERT_GT(received.size(), frame.size());
  // What remains after taking off the frame is the part of the chunk that was encrypted before the
  // deadline.
  const std::size_t encrypted = received.size() - frame.size();
  EXPECT_EQ(encrypted % kWriteBatchBytes, 0u);
  // The batch that was cut is missing from the progress reports, yet it was encrypted and has to
  // arrive. So the peer receives at least one batch more than the hook had counted.
  EXPECT_GE(encrypted, total(sent_slices) + kWriteBatchBytes);
  // Equality would mean that the whole chunk had been encrypted, and the deadline would have cut
  // nothing off.
  EXPECT_LT(encrypted, chunk.size());
  // These two comparisons together cover each received byte: the chunk's prefix first, then the
  // frame, with nothing between them.
  EXPECT_TRUE(std::equal(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(encrypted), received.begin()));
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), received.begin() + static_cast<std::ptrdiff_t>(encrypted)));
}

// Leaves a read of the read half pending on its executor; `out` receives its result.
void start_pending_read(SecureConnectionReader& reader, std::optional<TransportResult<protocol::Envelope>>& out) {
  // Both reader and out are held by reference and must outlive the read. Spawning does not run the
  // context: the caller has to keep it going until out has a value.
  asio::co_spawn(reader.core().executor(),
                 test_support::store_into(out, read_control_on_reader(reader, Duration::from_secs(5))),
                 asio::detached);
}

// The second frame is sent only if the first went out, so a failure is reported once and at its
// source.
asio::awaitable<TransportResult<void>> write_two_frames(SecureConnection& connection) {
  if (auto first = co_await write_control_frame(connection, sample_envelope()); !first) co_return first;
  co_return co_await write_control_frame(connection, sample_envelope());
}

TEST_F(ConnectionTest, ClosedWriteHalfLeavesTheReadHalfReading) {
  auto [client, server] = testing::tls_pair(ctx);
  auto halves = share_connection(std::move(client));
  std::optional<TransportResult<protocol::Envelope>> pending;
  start_pending_read(halves.reader, pending);
  // The run that closes the write half also starts the pending read, so both are in progress on
  // the same TLS state.
  ASSERT_TRUE(run(ctx, close_writer(halves.writer)).ok());
  // The peer sees our end of stream and still answers: the read pending across the close
  // takes the first frame, the second waits in the buffers for a later read.
  auto peer_read = run(ctx, read_control_frame(server));
  ASSERT_FALSE(peer_read);
  // The peer's read ends with the end of the stream, which shows that the half-close reached it
  // although this side keeps reading.
  EXPECT_EQ(peer_read.error().io.kind, IoErrorKind::UnexpectedEof);
  ASSERT_TRUE(run(ctx, write_two_frames(server)).ok());
  while (!pending) ctx.run_one();
  ASSERT_TRUE(pending->ok()) << format_transport_error(pending->error());
  // The pending read took one frame, so this one must return the other without anything new being
  // sent.
  auto buffered = run(ctx, read_control_on_reader(halves.reader, Duration::from_secs(5)));
  ASSERT_TRUE(buffered.ok()) << format_transport_error(buffered.error());
  EXPECT_EQ(*buffered, sample_envelope());

  // Reads go on until they time out or the peer closes.
  auto idle = run(ctx, read_control_on_reader(halves.reader, Duration::from_millis(100)));
  EXPECT_EQ(format_transport_error(idle.error()), "transport.timeout; operation=read_control; timeout_ms=100");
  // The peer's close ends the read direction too; until then the read half had outlived its write
  // half.
  ASSERT_TRUE(run(ctx, close_connection(server)).ok());
  auto ended = run(ctx, read_control_on_reader(halves.reader, Duration::from_secs(5)));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().operation, ops::read_control_prefix);
  EXPECT_EQ(ended.error().io.kind, IoErrorKind::UnexpectedEof);
}

// Returns whatever it received, so the reader at the other end also checks that the frame was not
// altered on the way.
asio::awaitable<bool> echo_once(SecureConnection& connection) {
  auto envelope = co_await read_control_frame(connection);
  if (!envelope) co_return false;
  co_return (co_await write_control_frame(connection, *envelope)).ok();
}

TEST_F(ConnectionTest, SplitHalvesReadAndWriteAtOnce) {
  auto [client, server] = testing::tls_pair(ctx);
  auto halves = share_connection(std::move(client));
  std::optional<TransportResult<protocol::Envelope>> read;
  // The read is queued before the write. Should the write wait for the read to finish, neither
  // could end before the read's 5 seconds are up, because the peer answers only what it is sent.
  start_pending_read(halves.reader, read);
  // Once both sides are done the echo has been sent, but the pending read may not have completed;
  // the loop below runs the context until it has.
  auto [written, echoed] = run_both(ctx, write_control_on_writer(halves.writer, sample_envelope()), echo_once(server));
  EXPECT_TRUE(written.ok());
  EXPECT_TRUE(echoed);
  while (!read) ctx.run_one();
  ASSERT_TRUE(read->ok());
  EXPECT_EQ(read->value(), sample_envelope());
}

TEST_F(ConnectionTest, HandshakeThatNeverFinishesTimesOut) {
  auto configs = testing::engine_tls_configs();
  auto [client_tcp, server_tcp] = testing::tcp_pair(ctx);  // the server never speaks TLS
  auto result = run(ctx, connect_tls(std::move(client_tcp),
                                     testing::connector(configs.client, Duration::from_millis(200))));
  ASSERT_FALSE(result);
  EXPECT_EQ(format_transport_error(result.error()),
            "transport.timeout; operation=tls_client_handshake; timeout_ms=200");
  // The roles are swapped: now the client end stays silent and the server's handshake has to give
  // up.
  auto [c2, s2] = testing::tcp_pair(ctx);
  auto server = run(ctx, accept_tls(std::move(s2), testing::acceptor(configs.server, Duration::from_millis(100))));
  // The limit differs from the client's, so the message shows that each side uses its own setting.
  EXPECT_EQ(format_transport_error(server.error()),
            "transport.timeout; operation=tls_server_handshake; timeout_ms=100");
}

TEST_F(ConnectionTest, ClientWithoutCertificateFailsTheServerHandshake) {
  auto configs = testing::engine_tls_configs();
  // This context has no certificate to present. The shared pointer keeps its own reference, apart
  // from the one from_ssl_ctx takes.
  std::shared_ptr<SSL_CTX> bare(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  // The client accepts any server certificate, so a failed handshake is the server's decision
  // alone.
  SSL_CTX_set_verify(bare.get(), SSL_VERIFY_NONE, nullptr);
  auto [client_tcp, server_tcp] = testing::tcp_pair(ctx);
  auto [client, server] =
      run_both(ctx, connect_tls(std::move(client_tcp), testing::connector(TlsConfig::from_ssl_ctx(bare.get()))),
               accept_tls(std::move(server_tcp), testing::acceptor(configs.server)));
  // Only the server's outcome is certain here; the client may already have finished its handshake.
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().code(), "transport.tls_handshake");
  EXPECT_EQ(server.error().operation, ops::tls_server_handshake);
  // TLS 1.3: the client learns of the refusal only when it reads.
  if (client) {
    auto read = run(ctx, read_control_frame(*client));
    EXPECT_FALSE(read);
  }
}

TEST_F(ConnectionTest, RendezvousRecordChecks) {
  {
    auto [a, b] = testing::tcp_pair(ctx);
    // The last byte of the magic is wrong, and no token follows. The refusal must come after these
    // 4 bytes, or the read would wait for more.
    asio::write(a.impl().socket, asio::buffer(std::string("RDR2")));
    auto token = run(ctx, read_relay_rendezvous(b));
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().code(), "transport.invalid_prefix");
  }
  {
    auto [a, b] = testing::tcp_pair(ctx);
    // 31 of the 32 token bytes follow a correct magic, so the record ends one byte short.
    std::string record = "RDR1" + std::string(31, 'x');
    asio::write(a.impl().socket, asio::buffer(record));
    // The close ends the stream; with the socket left open, the read would keep waiting for the
    // last byte.
    a.close();
    auto token = run(ctx, read_relay_rendezvous(b));
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().operation, ops::relay_read_token);
    EXPECT_EQ(token.error().io.kind, IoErrorKind::UnexpectedEof);
  }
  {
    auto [a, b] = testing::tcp_pair(ctx);
    std::array<std::uint8_t, 36> record{'R', 'D', 'R', '1'};
    // Index 35 of the record is index 31 of the token, after the 4 magic bytes. A marker in the
    // last byte shows that the token is neither shifted nor cut.
    record[35] = 7;
    auto [written, token] = run_both(ctx, write_relay_rendezvous(a, record), read_relay_rendezvous(b));
    ASSERT_TRUE(token.ok());
    EXPECT_EQ((*token)[31], 7);
    // The answer travels the other way on the same connection: written with a limit by the side
    // that read the token, read by the one that sent it.
    auto [ack_written, ack] = run_both(ctx, write_relay_ack_timeout(b, 1, Duration::from_secs(1)),
                                       read_relay_ack(a));
    EXPECT_TRUE(ack_written.ok());
    EXPECT_EQ(*ack, 1);
    // A zero limit is refused before any write, so no second answer byte is sent.
    EXPECT_EQ(run(ctx, write_relay_ack_timeout(b, 1, Duration{})).error().field, "io_timeout");
  }
}

TEST_F(ConnectionTest, PeekSeesTheFirstByteOrTheClose) {
  auto [a, b] = testing::tcp_pair(ctx);
  asio::write(a.impl().socket, asio::buffer(std::string("\x16")));
  auto first = run(ctx, peek_first_byte(b, Duration::from_secs(1)));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, 0x16);
  auto [c, d] = testing::tcp_pair(ctx);
  // The peer leaves without sending a byte. This is reported in a form that
  // is_closed_before_handshake recognises, so it can be told from other errors.
  c.close();
  auto closed = run(ctx, peek_first_byte(d, Duration::from_secs(1)));
  ASSERT_FALSE(closed);
  EXPECT_TRUE(is_closed_before_handshake(closed.error()));
  // Neither end sends or closes here, so only the deadline can end the peek.
  auto [e, f] = testing::tcp_pair(ctx);
  auto silent = run(ctx, peek_first_byte(f, Duration::from_millis(50)));
  EXPECT_EQ(format_transport_error(silent.error()), "transport.timeout; operation=tcp_peek_prefix; timeout_ms=50");
}

TEST_F(ConnectionTest, RefusedConnectShowsItsSystemError) {
  // A bound socket that does not listen keeps the port taken and refuses connections.
  asio::ip::tcp::socket holder(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  // The socket was bound to port 0, so the port is whatever the system chose and has to be asked
  // for.
  const std::uint16_t port = holder.local_endpoint().port();
  auto refused = run(ctx, connect_tcp(ctx.get_executor(), SocketAddress::v4({127, 0, 0, 1}, port),
                                      Duration::from_secs(5), ops::tcp_connect));
  ASSERT_FALSE(refused);
  // The expected text takes the number from ECONNREFUSED, because its value differs between
  // platforms.
  EXPECT_EQ(format_transport_error(refused.error()),
            "transport.io; operation=tcp_connect; io_kind=ConnectionRefused; os_code=Some(" +
                std::to_string(ECONNREFUSED) + ")");
  EXPECT_EQ(transport_failure_reason(refused.error()), "ConnectionRefused");
}

}  // namespace
}  // namespace pelvane::transport

// Inbound connections after the listener accepted them: the handshake limit, the first message
// choosing the service, handshake permits per address and the wait for a receive-session permit.

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <tuple>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "pelvane/context/runtime.hpp"
#include "pelvane/engine_testing/engine_support.hpp"
#include "pelvane/session/authentication.hpp"
#include "pelvane/session/inbound.hpp"
#include "pelvane/session/listener.hpp"
#include "pelvane/session/listener_port.hpp"
#include "pelvane/testing/coroutine.hpp"
#include "pelvane/testing/descriptors.hpp"
#include "pelvane/testing/sockets.hpp"
#include "pelvane/transport/codes.hpp"
#include "listener_support.hpp"

namespace pelvane::ffi {
namespace {

using engine_test::eventually;
using engine_test::log_has;
using pelvane::test_support::connect_from;
using listener_test::open_descriptors;

// In a child process: the listener's port from the pipe, an engine of its own and its peer
// connector; the child exits 2 or 3 when it gets neither.
std::tuple<std::uint16_t, std::unique_ptr<engine_test::TestEngine>, transport::ClientConnector> start_child_client(
    int port_pipe) {
  std::uint16_t port = 0;
  if (::read(port_pipe, &port, sizeof port) != sizeof port) std::_Exit(2);
  auto client = engine_test::start_test_engine(false);
  if (!client->engine) std::_Exit(3);
  auto connector = build_peer_connector(*client->engine);
  if (!connector) std::_Exit(3);
  return {port, std::move(client), std::move(connector).value()};
}

// A client connection to 127.0.0.1:port that ran TCP, TLS and the client side of the
// authentication exchange; `failed` names the step that did not (4, 5 or 6).
struct AuthenticatedConnection {
  std::optional<transport::SecureConnection> connection;
  std::optional<AuthenticatedPeer> peer;
  int failed = 0;
};

asio::awaitable<AuthenticatedConnection> connect_authenticated(Engine& client,
                                                               const transport::ClientConnector& connector,
                                                               std::uint16_t port) {
  AuthenticatedConnection out;
  auto tcp = co_await transport::connect_tcp(co_await asio::this_coro::executor,
                                             transport::SocketAddress::v4({127, 0, 0, 1}, port),
                                             transport::Duration::from_secs(10), transport::ops::tcp_connect);
  if (!tcp) {
    out.failed = 4;
    co_return out;
  }
  auto connection = co_await transport::connect_tls(std::move(tcp).value(), connector);
  if (!connection) {
    out.failed = 5;
    co_return out;
  }
  auto peer = co_await authenticate_as_client(client, *connection, ExpectedPeer::any(), std::nullopt, false);
  if (!peer) out.failed = 6;
  out.connection.emplace(std::move(connection).value());
  if (peer) out.peer.emplace(std::move(peer).value());
  co_return out;
}

// In a child process with an engine of its own: connects to port, authenticates, sends the
// first message and waits for the listener to close the connection.
[[noreturn]] void authenticated_client(int port_pipe, const protocol::Payload& first,
                                       protocol::MessageType type) {
  auto [port, client, connector] = start_child_client(port_pipe);
  asio::io_context ctx;
  auto code = pelvane::test_support::run(ctx, [&]() -> asio::awaitable<int> {
    auto session = co_await connect_authenticated(*client->engine, connector, port);
    if (session.failed != 0) co_return session.failed;
    auto& connection = *session.connection;
    auto& peer = *session.peer;
    if (!co_await send_envelope(connection, peer.state, next_envelope(peer.message_ids, first, type))) co_return 7;
    // Reads what the service answers until the listener closes the connection.
    for (int answers = 0; answers < 4; ++answers) {
      if (!co_await read_envelope(connection, peer.state)) co_return 0;
    }
    co_return 8;
  }());
  client.reset();  // removes its directory; _Exit runs no destructors
  std::_Exit(code);
}

// An authenticated peer that sends no first message is closed at the handshake limit (10 s),
// not after the 120 s I/O limit: it held a handshake permit all that time.
TEST(InboundDispatch, TheFirstMessageMustComeWithinTheHandshakeLimit) {
  auto server = engine_test::start_test_engine(true);
  auto client = engine_test::start_test_engine(false);
  ASSERT_TRUE(server->engine && client->engine);
  auto connector = build_peer_connector(*client->engine);
  ASSERT_TRUE(connector);
  asio::io_context ctx;
  const auto code = test_support::run(ctx, [&]() -> asio::awaitable<std::string> {
    auto session = co_await connect_authenticated(*client->engine, *connector, server->engine->listener.port.load());
    if (session.failed != 0) co_return "step " + std::to_string(session.failed);
    // Waits for the listener to end the connection, far longer than the handshake limit.
    auto read = co_await transport::read_control_frame_timeout(*session.connection, transport::Duration::from_secs(60));
    co_return read ? std::string("a message") : std::string(read.error().code());
  }());
  EXPECT_NE(code, "transport.timeout") << "the listener kept the connection for 60 s";
  EXPECT_TRUE(eventually([&] { return log_has(*server->engine, "RECV session_failed code=transport.timeout"); }));
}

TEST(InboundDispatch, TheFirstMessageChoosesTheService) {
  protocol::RelayRegister registration;
  registration.display_name = "relay client";
  protocol::ResumeQuery query;
  query.transfer_session_id = Bytes(16, 1);
  query.manifest_digest = Bytes(32, 2);
  query.sender_device_id = Bytes(32, 3);
  query.receiver_device_id = Bytes(32, 4);
  struct Case {
    const char* name;
    protocol::Payload first;
    protocol::MessageType type;
    bool busy;  // every receive permit taken and 32 connections waiting already
    const char* line;
  };
  const std::vector<Case> cases = {
      {"relay client", registration, protocol::MessageType::relay_register, true, "RELAY_SRV accept_when_disabled"},
      {"transfer", query, protocol::MessageType::resume_query, false,
       "RECV session_failed code=resume.identity_mismatch"},
      {"transfer while busy", query, protocol::MessageType::resume_query, true,
       "RECV session_failed code=session.receive_busy"},
  };
  // Every client forks before this process starts any thread.
  std::vector<std::array<int, 2>> pipes(cases.size());
  std::vector<pid_t> clients;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_EQ(::pipe(pipes[i].data()), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) authenticated_client(pipes[i][0], cases[i].first, cases[i].type);
    clients.push_back(child);
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& row = cases[i];
    SCOPED_TRACE(row.name);
    auto test = engine_test::start_test_engine(true);
    ASSERT_TRUE(test->engine);
    auto& engine = *test->engine;
    std::vector<transport::AsyncSemaphore::Permit> held;
    if (row.busy) {
      while (auto permit = engine.listener.receive_permits->try_acquire()) held.push_back(std::move(*permit));
      engine.listener.receive_permit_waiters = kReceivePermitWaiters;
    }
    const std::uint16_t port = engine.listener.port.load();
    ASSERT_EQ(::write(pipes[i][1], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    int status = 0;
    ::waitpid(clients[i], &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "client ended with " << status;
    EXPECT_TRUE(eventually([&] { return log_has(engine, row.line); })) << row.line;
    ::close(pipes[i][0]);
    ::close(pipes[i][1]);
  }
}

// How many of fds the other end has closed (end of stream or reset) by now, waiting up to
// `limit` for `wanted` of them. Closed descriptors are set to -1.
std::size_t count_closed(std::vector<int>& fds, std::size_t wanted, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::size_t closed = 0;
  for (;;) {
    std::vector<pollfd> polled;
    for (int fd : fds) polled.push_back({fd, POLLIN, 0});
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    ::poll(polled.data(), polled.size(), static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i] < 0 || polled[i].revents == 0) continue;
      char byte = 0;
      if (::recv(fds[i], &byte, 1, MSG_DONTWAIT) <= 0) {
        ::close(fds[i]);
        fds[i] = -1;
        ++closed;
      }
    }
    if (closed >= wanted || std::chrono::steady_clock::now() >= end) return closed;
  }
}

// In a child process: 1,000 connections from 127.0.0.2 that send nothing, garbage or half a
// TLS record; reports how many the listener closed (at once, and 300 ms later), then holds the
// rest until its pipe closes.
[[noreturn]] void flood_client(int port_pipe, int report_pipe) {
  std::uint16_t port = 0;
  if (::read(port_pipe, &port, sizeof port) != sizeof port) std::_Exit(2);
  test_support::raise_descriptor_limit(4096);
  const std::string sends[] = {"", "GET / HTTP/1.1\r\n", std::string("\x16\x03\x01\x40\x00\x01", 6)};
  std::vector<int> fds;
  for (int i = 0; i < 1000; ++i) {
    const int fd = connect_from("127.0.0.2", port);
    if (fd < 0) std::_Exit(3);
    const auto& bytes = sends[i % 3];
    if (!bytes.empty()) (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  const std::size_t wanted = fds.size() - kHandshakesPerAddress;
  std::array<std::uint32_t, 2> closed{};
  closed[0] = static_cast<std::uint32_t>(count_closed(fds, wanted, std::chrono::seconds(5)));
  closed[1] = closed[0] + static_cast<std::uint32_t>(count_closed(fds, fds.size(), std::chrono::milliseconds(300)));
  (void)!::write(report_pipe, closed.data(), sizeof closed);
  char done = 0;
  (void)!::read(port_pipe, &done, 1);  // until the parent closes its end
  std::_Exit(0);
}

// In a child process with an engine of its own: eight connections that authenticate and send
// two bytes of their first frame, then one more plain connection from the same address (exit 0
// when the listener closes it within 2 s) and one from 127.0.0.3 (exit 0 only when that one
// stays open).
[[noreturn]] void partial_frame_client(int port_pipe) {
  auto [port, client, connector] = start_child_client(port_pipe);
  asio::io_context ctx;
  std::vector<transport::SecureConnection> held;
  auto code = pelvane::test_support::run(ctx, [&]() -> asio::awaitable<int> {
    for (std::size_t i = 0; i < kHandshakesPerAddress; ++i) {
      auto session = co_await connect_authenticated(*client->engine, connector, port);
      if (session.failed != 0) co_return session.failed;
      const std::uint8_t prefix[2] = {0, 0};
      if (!co_await transport::write_payload_chunk(*session.connection, ByteView(prefix, 2), {})) co_return 7;
      held.push_back(std::move(*session.connection));
    }
    co_return 0;
  }());
  if (code != 0) std::_Exit(code);
  std::vector<int> same{connect_from("127.0.0.1", port)};
  std::vector<int> other{connect_from("127.0.0.3", port)};
  if (same[0] < 0 || other[0] < 0) std::_Exit(9);
  if (count_closed(same, 1, std::chrono::seconds(2)) != 1) std::_Exit(10);
  if (count_closed(other, 1, std::chrono::milliseconds(300)) != 0) std::_Exit(11);
  client.reset();  // removes its directory; _Exit runs no destructors
  std::_Exit(0);
}

TEST(MainListener, OneAddressHoldsAtMostEightHandshakes) {
  protocol::ResumeQuery query;
  query.transfer_session_id = Bytes(16, 1);
  query.manifest_digest = Bytes(32, 2);
  query.sender_device_id = Bytes(32, 3);
  query.receiver_device_id = Bytes(32, 4);
  // Every client forks before this process starts any thread.
  std::array<int, 2> flood_port{}, flood_report{}, peer_port{}, partial_port{};
  for (auto* fds : {&flood_port, &flood_report, &peer_port, &partial_port}) ASSERT_EQ(::pipe(fds->data()), 0);
  // A child keeps only the ends it uses, so that each end-of-stream is seen where it should be.
  auto keep_only = [&](std::initializer_list<int> kept) {
    for (auto* fds : {&flood_port, &flood_report, &peer_port, &partial_port}) {
      for (int fd : *fds) {
        if (std::find(kept.begin(), kept.end(), fd) == kept.end()) ::close(fd);
      }
    }
  };
  const pid_t flood = ::fork();
  ASSERT_GE(flood, 0);
  if (flood == 0) {
    keep_only({flood_port[0], flood_report[1]});
    flood_client(flood_port[0], flood_report[1]);
  }
  const pid_t peer = ::fork();
  ASSERT_GE(peer, 0);
  if (peer == 0) {
    keep_only({peer_port[0]});
    authenticated_client(peer_port[0], query, protocol::MessageType::resume_query);
  }
  const pid_t partial = ::fork();
  ASSERT_GE(partial, 0);
  if (partial == 0) {
    keep_only({partial_port[0]});
    partial_frame_client(partial_port[0]);
  }
  keep_only({flood_port[1], flood_report[0], peer_port[1], partial_port[1]});

  auto test = engine_test::start_test_engine(true);
  ASSERT_TRUE(test->engine);
  auto& engine = *test->engine;
  const std::uint16_t port = engine.listener.port.load();
  const auto before = open_descriptors();
  auto send_port = [&](int fd) { ASSERT_EQ(::write(fd, &port, sizeof port), static_cast<ssize_t>(sizeof port)); };
  auto exit_code = [](pid_t child) {
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + status;
  };

  // The flood: all but eight are closed at once, so their permits come back at once too.
  send_port(flood_port[1]);
  std::array<std::uint32_t, 2> closed{};
  ASSERT_EQ(::read(flood_report[0], closed.data(), sizeof closed), static_cast<ssize_t>(sizeof closed));
  EXPECT_EQ(closed[0], 1000 - kHandshakesPerAddress);
  EXPECT_EQ(closed[1], 1000 - kHandshakesPerAddress);  // the eight are held, not closed late
  EXPECT_GE(engine.listener.accept_attempts.load(), 1000u);
  // Each held connection: its socket and the handshake registry's duplicate of it.
  EXPECT_LE(open_descriptors(), before + 2 * kHandshakesPerAddress + 2);
  EXPECT_TRUE(log_has(engine, "RECV accept_address_busy actual_peer=127.0.0.2"));
  // Meanwhile a peer from its own address authenticates and is served.
  send_port(peer_port[1]);
  EXPECT_EQ(exit_code(peer), 0);
  EXPECT_TRUE(eventually([&] { return log_has(engine, "RECV session_failed code=resume.identity_mismatch"); }));
  ::close(flood_port[1]);
  EXPECT_EQ(exit_code(flood), 0);

  // Authenticated connections that sent part of their first frame count too.
  send_port(partial_port[1]);
  EXPECT_EQ(exit_code(partial), 0);
  for (int fd : {flood_report[0], peer_port[1], partial_port[1]}) ::close(fd);
}

TEST(ReceivePermits, WaitersAreBoundedInNumberAndTime) {
  auto test = engine_test::start_test_engine(false);
  ASSERT_TRUE(test->engine);
  auto& engine = *test->engine;
  std::vector<transport::AsyncSemaphore::Permit> held;
  while (auto permit = engine.listener.receive_permits->try_acquire()) held.push_back(std::move(*permit));
  ASSERT_EQ(held.size(), 8u);

  asio::io_context ctx;
  struct Waiter {
    bool done = false;
    bool got = false;
    bool closed = false;
  };
  auto wait = [&](Waiter& waiter, std::chrono::milliseconds limit) {
    asio::co_spawn(
        ctx,
        [&engine, &waiter, limit]() -> asio::awaitable<void> {
          auto permit = co_await acquire_receive_permit(engine, limit, waiter.closed);
          waiter.got = permit.has_value();
          waiter.done = true;
        },
        asio::detached);
  };
  auto run_until = [&](const std::function<bool()>& check) {
    ctx.restart();
    while (!check()) ctx.run_one();
  };

  Waiter short_wait;
  wait(short_wait, std::chrono::milliseconds(50));
  run_until([&] { return short_wait.done; });
  EXPECT_FALSE(short_wait.got);
  EXPECT_FALSE(short_wait.closed);

  std::vector<Waiter> waiters(kReceivePermitWaiters);
  for (auto& waiter : waiters) wait(waiter, std::chrono::minutes(5));
  ctx.restart();
  ctx.poll();
  EXPECT_EQ(engine.listener.receive_permit_waiters.load(), kReceivePermitWaiters);
  Waiter refused;
  wait(refused, std::chrono::minutes(5));
  run_until([&] { return refused.done; });
  EXPECT_FALSE(refused.got);
  EXPECT_FALSE(refused.closed);

  held.pop_back();  // one permit comes back: one waiter takes it
  run_until([&] { return std::any_of(waiters.begin(), waiters.end(), [](auto& w) { return w.got; }); });
  engine.listener.receive_permits->close();
  run_until([&] { return std::all_of(waiters.begin(), waiters.end(), [](auto& w) { return w.done; }); });
  EXPECT_EQ(std::count_if(waiters.begin(), waiters.end(), [](auto& w) { return w.got; }), 1);
  EXPECT_EQ(std::count_if(waiters.begin(), waiters.end(), [](auto& w) { return w.closed; }),
            static_cast<long>(kReceivePermitWaiters - 1));
  EXPECT_EQ(engine.listener.receive_permit_waiters.load(), 0u);
}

}  // namespace
}  // namespace pelvane::ffi

// The main listener: its port record, restarts, silent and idle connections and descriptor
// exhaustion at start-up and in the accept loop.

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <set>
#include <tuple>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "pelvane/context/runtime.hpp"
#include "pelvane/dashboard/start.hpp"
#include "pelvane/engine_testing/engine_support.hpp"
#include "pelvane/session/authentication.hpp"
#include "pelvane/session/inbound.hpp"
#include "pelvane/session/listener.hpp"
#include "pelvane/session/listener_port.hpp"
#include "pelvane/testing/coroutine.hpp"
#include "pelvane/testing/descriptors.hpp"
#include "pelvane/testing/sockets.hpp"
#include "pelvane/testing/temp_dir.hpp"
#include "pelvane/transport/codes.hpp"
#include "listener_support.hpp"

namespace pelvane::ffi {
namespace {

using engine_test::dashboard;

using engine_test::count_log;
using engine_test::eventually;
using engine_test::log_has;
using pelvane::test_support::connect_from;
using pelvane::test_support::TempDir;
using listener_test::open_descriptors;

void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

TEST(ListenerPortRecord, ReadsOnlyAWellFormedPort) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::uint16_t> port;
  };
  const std::string header = "TRANSFER-LISTENER-PORT-V1\n";
  const std::vector<Case> cases = {
      {"plain", header + "8080\n", 8080},
      {"two line feeds", header + "8080\n\n", 8080},
      {"no final line feed", header + "8080", 8080},
      {"plus sign", header + "+8080\n", 8080},
      {"leading zero", header + "08080\n", 8080},
      {"largest", header + "65535\n", 65535},
      {"zero", header + "0\n", std::nullopt},
      {"too large", header + "65536\n", std::nullopt},
      {"leading blank", header + " 8080\n", std::nullopt},
      {"carriage return", header + "8080\r\n", std::nullopt},
      {"negative", header + "-1\n", std::nullopt},
      {"plus alone", header + "+\n", std::nullopt},
      {"header only", header, std::nullopt},
      {"header without line feed", "TRANSFER-LISTENER-PORT-V1", std::nullopt},
      {"other header", "TRANSFER-DEVICE-NAME-V1\n8080\n", std::nullopt},
      {"oversized", header + "8080" + std::string(5000, '\n'), std::nullopt},
  };
  TempDir dir;
  EXPECT_EQ(load_listener_port(dir.path()), std::nullopt);  // missing
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    write_file(dir / "listener-port.v1", row.content);
    EXPECT_EQ(load_listener_port(dir.path()), row.port);
  }
}

TEST(ListenerPortRecord, StoreReplacesTheRecordAtomically) {
  TempDir dir;
  for (std::uint16_t port : {1, 8080, 65535}) {
    ASSERT_TRUE(store_listener_port(dir.path(), port));
    EXPECT_EQ(load_listener_port(dir.path()), port);
  }
  std::ifstream in(dir / "listener-port.v1", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "TRANSFER-LISTENER-PORT-V1\n65535\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);  // no temporary left
  EXPECT_FALSE(store_listener_port(dir / "missing", 8080));
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

// A port that was free a moment ago.
std::uint16_t free_port() {
  asio::io_context ctx;
  asio::ip::tcp::acceptor probe(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

// Holds ip:port in LISTEN until destroyed.
struct PortHolder {
  PortHolder(const char* ip, std::uint16_t port) : acceptor(ctx, {asio::ip::make_address(ip), port}) {}
  asio::io_context ctx;
  asio::ip::tcp::acceptor acceptor;
};

TEST(MainListener, RestartTriesThePreferredThenTheOldThenAnyPort) {
  auto test = engine_test::start_test_engine(true);
  ASSERT_TRUE(test->engine);
  auto& engine = *test->engine;
  const auto data_dir = test->dir.path();
  auto restart = [&](std::optional<std::uint16_t> preferred) {
    auto answer = request_listener_restart(engine, preferred);
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(transport::ListenerRestartAnswer{});
  };
  auto ready_line = [](std::uint16_t old_port, std::uint16_t port, bool reused, bool conflict) {
    return "LISTENER restart_ready old_port=" + std::to_string(old_port) + " listener_port=" + std::to_string(port) +
           " reused=" + (reused ? "true" : "false") + " conflict=" + (conflict ? "true" : "false");
  };

  const auto first = engine.listener.port.load();
  ASSERT_EQ(load_listener_port(data_dir), first);  // saved at start-up

  // A free preferred port.
  const auto p = free_port();
  auto answer = restart(p);
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.port, p);
  EXPECT_FALSE(answer.conflict);
  EXPECT_TRUE(log_has(engine, ready_line(first, p, true, false)));
  EXPECT_EQ(engine.listener.port.load(), p);
  EXPECT_EQ(load_listener_port(data_dir), p);
  {
    asio::io_context ctx;
    asio::ip::tcp::socket client(ctx);
    client.connect({asio::ip::make_address("127.0.0.1"), p});  // the new listener accepts
  }

  // A busy preferred port: the old one again.
  PortHolder busy("127.0.0.1", free_port());
  const auto busy_port = busy.acceptor.local_endpoint().port();
  answer = restart(busy_port);
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.port, p);
  EXPECT_TRUE(answer.conflict);
  EXPECT_TRUE(log_has(engine, ready_line(p, p, true, true)));

  // Preferred and old port both taken on the listener's address: the system's choice.
  engine.identity_for_testing().listener_bind_address = transport::SocketAddress::v4({127, 0, 0, 2}, 0);
  PortHolder other_busy("127.0.0.2", busy_port);
  PortHolder other_old("127.0.0.2", p);
  answer = restart(busy_port);
  ASSERT_TRUE(answer.ok);
  EXPECT_TRUE(answer.conflict);
  EXPECT_NE(answer.port, busy_port);
  EXPECT_NE(answer.port, p);
  const auto chosen = answer.port;
  EXPECT_TRUE(log_has(engine, ready_line(p, chosen, false, true)));

  // Nothing can be bound: no listener until the next request.
  engine.identity_for_testing().listener_bind_address = transport::SocketAddress::v4({192, 0, 2, 1}, 0);
  answer = restart(std::nullopt);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.code, "transport.io");
  EXPECT_TRUE(log_has(engine, "LISTENER restart_failed code=transport.io old_port=" + std::to_string(chosen)));
  EXPECT_EQ(engine.listener.port.load(), 0);
  EXPECT_FALSE(engine.listener.running.load());
  EXPECT_EQ(load_listener_port(data_dir), chosen);

  // Without a preferred port and without an old one: any port, directly.
  engine.identity_for_testing().listener_bind_address = transport::SocketAddress::v4({127, 0, 0, 1}, 0);
  answer = restart(std::nullopt);
  ASSERT_TRUE(answer.ok);
  EXPECT_FALSE(answer.conflict);
  EXPECT_TRUE(log_has(engine, ready_line(0, answer.port, false, false)));
  EXPECT_TRUE(engine.listener.running.load());
}

TEST(MainListener, SixtyFourSilentConnectionsMakeRoomForTheNext) {
  auto test = engine_test::start_test_engine(true);
  ASSERT_TRUE(test->engine);
  auto& engine = *test->engine;
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), engine.listener.port.load());
  asio::io_context ctx;
  // Eight addresses, eight connections each: every address holds its share, every permit is held.
  std::vector<int> silent;
  for (int i = 0; i < 64; ++i) {
    const std::string source = "127.0.0." + std::to_string(10 + i / 8);
    silent.push_back(connect_from(source.c_str(), engine.listener.port.load()));
    ASSERT_GE(silent.back(), 0);
  }
  ASSERT_TRUE(eventually([&] { return engine.listener.accept_attempts.load() == 64; }));
  asio::ip::tcp::socket late(ctx);
  late.connect(endpoint);  // waits in the kernel's backlog
  const std::string record = "RDR1" + std::string(32, '\x05');
  asio::write(late, asio::buffer(record));

  // The connection longest in its handshake phase is closed for it, long before any silent
  // one reaches its 10 s limit; the late one is accepted and its rendezvous answered.
  late.non_blocking(true);
  std::uint8_t answer = 9;
  std::error_code ec;
  ASSERT_TRUE(eventually(
      [&] {
        late.read_some(asio::buffer(&answer, 1), ec);
        return ec != asio::error::would_block;
      },
      std::chrono::seconds(30)));
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(answer, 0);
  EXPECT_TRUE(log_has(engine, "LISTENER handshake_evicted age_ms="));
  EXPECT_EQ(count_log(engine, "operation=tcp_peek_prefix; timeout_ms=10000"), 0u);
  // Only the oldest made room.
  std::size_t closed = 0;
  for (int fd : silent) {
    pollfd entry{fd, POLLIN, 0};
    closed += ::poll(&entry, 1, 0) == 1;
  }
  EXPECT_EQ(closed, 1u);
  pollfd oldest{silent.front(), POLLIN, 0};
  EXPECT_EQ(::poll(&oldest, 1, 0), 1);
  for (int fd : silent) ::close(fd);
}

// One flood connection of each kind from its own source address, reopened as soon as the
// listener closes it: silent TCP, TLS without a word, and authenticated without a first message.
enum class FloodKind { silent, tls_only, authenticated_idle };

asio::awaitable<void> flood_one_address(Engine& client, const transport::ClientConnector& connector,
                                        transport::SocketAddress source, std::uint16_t port, FloodKind kind,
                                        const std::atomic<bool>& stop, std::atomic<std::uint64_t>& opened) {
  const auto target = transport::SocketAddress::v4({127, 0, 0, 1}, port);
  const auto limit = transport::Duration::from_secs(60);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (!stop.load()) {
    auto tcp = co_await transport::connect_tcp_from(co_await asio::this_coro::executor, source, target,
                                                    transport::Duration::from_secs(10), transport::ops::tcp_connect);
    if (!tcp) {
      pause.expires_after(std::chrono::milliseconds(50));
      (void)co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      continue;
    }
    ++opened;
    if (kind == FloodKind::silent) {
      (void)co_await transport::peek_first_byte(*tcp, limit);  // ends when the listener closes it
      continue;
    }
    auto connection = co_await transport::connect_tls(std::move(tcp).value(), connector);
    if (!connection) continue;
    if (kind == FloodKind::authenticated_idle) {
      auto peer = co_await authenticate_as_client(client, *connection, ExpectedPeer::any(), std::nullopt, false);
      if (!peer) continue;
    }
    // Whatever the listener sends (its Hello to a silent TLS client) is read and ignored.
    while (co_await transport::read_control_frame_timeout(*connection, limit)) {
    }
  }
}

// TCP, TLS and authentication from `source`: the seconds it took, or none when a step failed.
asio::awaitable<std::optional<double>> authenticate_from(Engine& client,
                                                         const transport::ClientConnector& connector,
                                                         transport::SocketAddress source, std::uint16_t port) {
  const auto began = std::chrono::steady_clock::now();
  auto tcp = co_await transport::connect_tcp_from(co_await asio::this_coro::executor, source,
                                                  transport::SocketAddress::v4({127, 0, 0, 1}, port),
                                                  transport::Duration::from_secs(10), transport::ops::tcp_connect);
  if (!tcp) co_return std::nullopt;
  auto connection = co_await transport::connect_tls(std::move(tcp).value(), connector);
  if (!connection) co_return std::nullopt;
  auto peer = co_await authenticate_as_client(client, *connection, ExpectedPeer::any(), std::nullopt, false);
  if (!peer) co_return std::nullopt;
  co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

// 72 source addresses keep the listener's 64 handshake permits taken, and a backlog waiting,
// with idle connections of three kinds; a peer from another address still gets in, every time. The test asserts only
// that it authenticates (within its own connect and TLS limits) in at least 9 of 10 attempts,
// and prints how long each took and how many took at most 3 s.
TEST(MainListener, AFloodOfIdleConnectionsCannotHoldTheDoorShut) {
  auto server = engine_test::start_test_engine(true);
  auto flooder = engine_test::start_test_engine(false);
  auto peer = engine_test::start_test_engine(false);
  ASSERT_TRUE(server->engine && flooder->engine && peer->engine);
  const std::uint16_t port = server->engine->listener.port.load();
  auto flood_connector = build_peer_connector(*flooder->engine);
  auto peer_connector = build_peer_connector(*peer->engine);
  ASSERT_TRUE(flood_connector && peer_connector);

  constexpr int kAddresses = 72;
  constexpr int kPerAddress = 2;  // more than the permits, so that a backlog is always waiting
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> opened{0};
  asio::io_context flood_ctx;
  auto work = asio::make_work_guard(flood_ctx);
  for (int i = 0; i < kAddresses * kPerAddress; ++i) {
    const auto source =
        transport::SocketAddress::v4({127, 0, 2, static_cast<std::uint8_t>(1 + i % kAddresses)}, 0);
    asio::co_spawn(flood_ctx,
                   flood_one_address(*flooder->engine, *flood_connector, source, port, static_cast<FloodKind>(i % 3),
                                     stop, opened),
                   asio::detached);
  }
  std::thread flood_thread([&] { flood_ctx.run(); });
  ASSERT_TRUE(eventually([&] { return server->engine->listener.accept_attempts.load() >= kHandshakePermits; },
                         std::chrono::seconds(60)));

  int authenticated = 0;
  int within_3s = 0;
  std::string times;
  for (int attempt = 0; attempt < 10; ++attempt) {
    asio::io_context ctx;
    const auto source = transport::SocketAddress::v4({127, 0, 3, 1}, 0);
    const auto took = test_support::run(ctx, authenticate_from(*peer->engine, *peer_connector, source, port));
    if (took) {
      ++authenticated;
      within_3s += *took <= 3.0;
      times += " " + std::to_string(*took).substr(0, 5);
    } else {
      times += " failed";
    }
  }
  std::printf("flood: %d of 10 authenticated, %d within 3 s; seconds:%s; flood connections opened: %llu\n",
              authenticated, within_3s, times.c_str(), static_cast<unsigned long long>(opened.load()));
  stop = true;
  work.reset();
  flood_ctx.stop();
  flood_thread.join();
  EXPECT_GE(authenticated, 9) << times;
  // The listener's tasks of the flood's last connections end before this process exits (their
  // failures are still being logged meanwhile).
  const auto last_line = [] {
    const auto lines = dashboard_log_lines(dashboard);
    return lines.empty() ? std::uint64_t{0} : engine_test::line_number(lines.back());
  };
  EXPECT_TRUE(eventually(
      [&] {
        const auto before = last_line();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return last_line() == before;
      },
      std::chrono::seconds(60)));
}

// Not built with the sanitizers: their runtime needs descriptors of its own (UBSan's type checks
// probe memory through a pipe), so in a process with none left it reports errors that are not
// there. The plain build runs both.
#if !defined(__SANITIZE_ADDRESS__)
TEST(MainListener, AcceptBacksOffWhileDescriptorsRunOut) {
  int to_parent[2];
  int to_child[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  ASSERT_EQ(::pipe(to_child), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto test = engine_test::start_test_engine(true);
    auto& engine = *test->engine;
    const std::uint16_t port = engine.listener.port.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // start-up settles
    const auto previous = test_support::exhaust_descriptors();
    (void)!::write(to_parent[1], &port, sizeof port);
    char go = 0;
    (void)!::read(to_child[0], &go, 1);  // the parent's connection waits in the backlog
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::uint64_t report[2] = {engine.listener.inbound_failures.load(), count_log(engine, "RECV accept_failed")};
    test_support::restore_descriptor_limit(previous);
    (void)!::write(to_parent[1], report, sizeof report);
    std::this_thread::sleep_for(std::chrono::seconds(3));  // lets the parent's rendezvous be answered
    test.reset();  // removes its directory; _Exit runs no destructors
    std::_Exit(0);
  }
  // A child that dies ends the parent's reads instead of leaving them waiting.
  ::close(to_parent[1]);
  ::close(to_child[0]);
  std::uint16_t port = 0;
  ASSERT_EQ(::read(to_parent[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  asio::io_context ctx;
  asio::ip::tcp::socket client(ctx);
  client.connect({asio::ip::make_address("127.0.0.1"), port});
  const std::string record = "RDR1" + std::string(32, '\x07');
  asio::write(client, asio::buffer(record));
  ASSERT_EQ(::write(to_child[1], "g", 1), 1);
  std::uint64_t report[2] = {0, 0};
  ASSERT_EQ(::read(to_parent[0], report, sizeof report), static_cast<ssize_t>(sizeof report));
  // 50 ms doubling to 1 s allows about six attempts in two seconds; a spinning loop makes
  // thousands. Repeats of the line are folded.
  EXPECT_GE(report[0], 2u);
  EXPECT_LE(report[0], 12u);
  EXPECT_EQ(report[1], 1u);
  // With descriptors back the waiting connection is accepted and answered.
  std::uint8_t answer = 9;
  asio::read(client, asio::buffer(&answer, 1));
  EXPECT_EQ(answer, 0);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
}

TEST(EngineStartup, FailsWithACodeWhenDescriptorsRunOut) {
  std::set<std::string> codes;
  // From no free descriptor at all to enough for the whole start-up.
  for (rlim_t spare = 0; spare <= 20; ++spare) {
    SCOPED_TRACE(spare);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto dir = std::make_unique<TempDir>();
      const int highest = test_support::fill_descriptor_holes();
      const auto before = open_descriptors();
      const auto previous = test_support::limit_descriptors(highest, spare);
      EngineStartConfig config;
      config.data_dir = dir->path();
      config.display_name = "limited";
      config.listen_address = transport::SocketAddress::v4({127, 0, 0, 1}, 0);
      config.dashboard = engine_test::shared_dashboard();
      auto started = start_engine(config);
      test_support::restore_descriptor_limit(previous);
      std::string line = started ? "ok" : started.error().code;
      // A failed start-up releases what it opened.
      if (!started && open_descriptors() != before) line = "leaked " + line;
      line += "\n";
      (void)!::write(pipe_fds[1], line.data(), line.size());
      dir.reset();  // _Exit runs no destructors
      std::_Exit(0);
    }
    ::close(pipe_fds[1]);
    std::string line;
    char buffer[128];
    ssize_t n = 0;
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) line.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "start-up ended the process with " << line;
    ASSERT_FALSE(line.starts_with("leaked")) << line;
    codes.insert(line.substr(0, line.size() - 1));
  }
  std::string seen;
  for (const auto& code : codes) seen += code + " ";
  // The socket itself ("dashboard.listener_bind") or its adoption by the runtime ("transport.io").
  EXPECT_TRUE(codes.count("dashboard.listener_bind") || codes.count("transport.io"))
      << "no start-up failed at the listener: " << seen;
  EXPECT_TRUE(codes.count("ok")) << seen;
}
#endif  // !__SANITIZE_ADDRESS__

}  // namespace
}  // namespace pelvane::ffi

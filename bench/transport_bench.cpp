// Peer connection benchmarks on loopback:
// - authentication latency: TCP connect, TLS handshake and the six-message exchange (p50/p99),
// - the same with 64 connections in parallel (connections per second),
// - one-way throughput of 4 MiB payload chunks over one SecureConnection and over raw TCP.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include "pelvane/ffi/authentication.hpp"
#include "pelvane/ffi/engine.hpp"
#include "pelvane/ffi/session.hpp"
#include "pelvane/identity/tls.hpp"
#include "pelvane/transport/codes.hpp"
#include "pelvane/transport/connection.hpp"
#include "pelvane/transport/listener.hpp"

namespace {

using namespace pelvane;
using Clock = std::chrono::steady_clock;

std::filesystem::path bench_dir(const char* name) {
  auto dir = std::filesystem::temp_directory_path() / ("pelvane-bench-" + std::to_string(::getpid()) + "-" + name);
  std::filesystem::remove_all(dir);
  return dir;
}

struct Engines {
  std::shared_ptr<ffi::DashboardEngine> server;
  std::shared_ptr<ffi::DashboardEngine> client;
  transport::ClientConnector connector;
  transport::SocketAddress address;
};

Engines& engines() {
  static Engines pair = [] {
    ffi::EngineStartConfig server_config;
    server_config.data_dir = bench_dir("server");
    server_config.display_name = "bench server";
    server_config.listen_address = transport::SocketAddress::v4({127, 0, 0, 1}, 0);
    ffi::EngineStartConfig client_config;
    client_config.data_dir = bench_dir("client");
    client_config.display_name = "bench client";
    client_config.start_listener = false;
    Engines out;
    out.server = *ffi::start_engine(server_config);
    out.client = *ffi::start_engine(client_config);
    out.connector = *ffi::build_peer_connector(*out.client);
    out.address = transport::SocketAddress::v4({127, 0, 0, 1}, out.server->listener_port.load());
    return out;
  }();
  return pair;
}

// Connect, TLS and the exchange; returns the elapsed time, or a negative duration on failure.
asio::awaitable<Clock::duration> authenticate_once(Engines& e) {
  const auto start = Clock::now();
  auto tcp = co_await transport::connect_tcp(co_await asio::this_coro::executor, e.address,
                                             e.connector.connect_timeout, transport::ops::tcp_connect);
  if (!tcp) co_return Clock::duration(-1);
  auto connection = co_await transport::connect_tls(std::move(tcp).value(), e.connector);
  if (!connection) co_return Clock::duration(-1);
  auto peer = co_await ffi::authenticate_as_client(*e.client, *connection, ffi::ExpectedPeer::any(), std::nullopt,
                                                   false);
  const auto elapsed = Clock::now() - start;
  (void)co_await transport::close_connection(*connection);
  co_return peer ? elapsed : Clock::duration(-1);
}

template <class T>
asio::awaitable<void> store_into(std::optional<T>& out, asio::awaitable<T> task) {
  out.emplace(co_await std::move(task));
}

double percentile_ms(std::vector<Clock::duration> samples, double q) {
  std::sort(samples.begin(), samples.end());
  const auto index = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1));
  return std::chrono::duration<double, std::milli>(samples[index]).count();
}

void BM_AuthenticationLatency(benchmark::State& state) {
  auto& e = engines();
  asio::io_context ctx;
  std::vector<Clock::duration> samples;
  for (auto _ : state) {
    std::optional<Clock::duration> elapsed;
    asio::co_spawn(asio::make_strand(ctx), store_into(elapsed, authenticate_once(e)), asio::detached);
    ctx.restart();
    ctx.run();
    if (!elapsed || elapsed->count() < 0) {
      state.SkipWithError("authentication failed");
      return;
    }
    samples.push_back(*elapsed);
    state.SetIterationTime(std::chrono::duration<double>(*elapsed).count());
  }
  state.counters["p50_ms"] = percentile_ms(samples, 0.50);
  state.counters["p99_ms"] = percentile_ms(samples, 0.99);
}
BENCHMARK(BM_AuthenticationLatency)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);

void BM_Authentication64Parallel(benchmark::State& state) {
  auto& e = engines();
  constexpr int kParallel = 64;
  asio::io_context ctx;
  std::int64_t done = 0;
  for (auto _ : state) {
    std::vector<std::optional<Clock::duration>> results(kParallel);
    for (auto& slot : results) {
      asio::co_spawn(asio::make_strand(ctx), store_into(slot, authenticate_once(e)), asio::detached);
    }
    ctx.restart();
    std::thread helper([&ctx] { ctx.run(); });
    ctx.run();
    helper.join();
    for (const auto& r : results) {
      if (!r || r->count() < 0) {
        state.SkipWithError("authentication failed");
        return;
      }
    }
    done += kParallel;
  }
  state.counters["connections_per_s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Authentication64Parallel)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr std::size_t kChunk = 4 * 1024 * 1024;
constexpr int kChunksPerIteration = 16;

asio::awaitable<transport::TransportResult<transport::SecureConnection>> dial(
    std::uint16_t port, const transport::ClientConnector& connector) {
  auto tcp = co_await transport::connect_tcp(co_await asio::this_coro::executor,
                                             transport::SocketAddress::v4({127, 0, 0, 1}, port),
                                             transport::Duration::from_secs(10), "tcp_connect");
  if (!tcp) co_return fail(tcp.error());
  co_return co_await transport::connect_tls(std::move(tcp).value(), connector);
}

asio::awaitable<transport::TransportResult<transport::SecureConnection>> answer(
    transport::TlsListener& listener, transport::ListenerControlReceiver& control,
    const transport::ServerAcceptor& settings) {
  auto accepted = co_await transport::accept_tcp(listener, control);
  co_return co_await transport::accept_tls(std::move(std::get<transport::TcpStream>(accepted)), settings);
}

// ok is shared by the writer and reader threads.
asio::awaitable<void> send_chunks(transport::SecureConnection& connection, const Bytes& chunk,
                                  std::atomic<bool>& ok) {
  for (int i = 0; i < kChunksPerIteration; ++i) {
    if (!co_await transport::write_payload_chunk(connection, chunk, {})) ok = false;
  }
}

asio::awaitable<void> receive_chunks(transport::SecureConnection& connection, std::atomic<bool>& ok) {
  Bytes buffer;
  for (int i = 0; i < kChunksPerIteration; ++i) {
    if (!co_await transport::read_payload_chunk(connection, buffer, kChunk, {})) ok = false;
  }
}

void BM_SecureConnectionThroughput(benchmark::State& state) {
  auto identity = identity::create_tls_identity();
  auto client_config = transport::TlsConfig::from_ssl_ctx(identity::build_client_tls_config(*identity)->native_handle());
  auto server_config = transport::TlsConfig::from_ssl_ctx(identity::build_server_tls_config(*identity)->native_handle());
  auto connector = *transport::new_client_connector(client_config, "pelvane.local", transport::Duration::from_secs(10),
                                                    transport::Duration::from_secs(120));
  auto acceptor_settings = *transport::new_server_acceptor(server_config, transport::Duration::from_secs(10),
                                                           transport::Duration::from_secs(120));
  asio::io_context writer_ctx, reader_ctx;
  asio::ip::tcp::acceptor plain(reader_ctx, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = plain.local_endpoint().port();
  plain.non_blocking(false);
  auto listener = transport::adopt_listener(reader_ctx.get_executor(), plain.release(), server_config,
                                            transport::Duration::from_secs(10), transport::Duration::from_secs(120));
  auto [control_sender, control] = transport::make_listener_control_queue();
  std::optional<transport::TransportResult<transport::SecureConnection>> client, server;
  asio::co_spawn(asio::make_strand(writer_ctx), store_into(client, dial(port, connector)), asio::detached);
  asio::co_spawn(asio::make_strand(reader_ctx), store_into(server, answer(*listener, control, acceptor_settings)),
                 asio::detached);
  std::thread reader_thread([&] { reader_ctx.run(); });
  writer_ctx.run();
  reader_thread.join();
  Bytes chunk(kChunk, 0x5a);
  for (auto _ : state) {
    writer_ctx.restart();
    reader_ctx.restart();
    std::atomic<bool> ok{true};
    asio::co_spawn(client->value().executor(), send_chunks(client->value(), chunk, ok), asio::detached);
    asio::co_spawn(server->value().executor(), receive_chunks(server->value(), ok), asio::detached);
    std::thread reader([&] { reader_ctx.run(); });
    writer_ctx.run();
    reader.join();
    if (!ok) {
      state.SkipWithError("transfer failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kChunksPerIteration * static_cast<std::int64_t>(kChunk));
}
BENCHMARK(BM_SecureConnectionThroughput)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_RawTcpThroughput(benchmark::State& state) {
  asio::io_context ctx;
  asio::ip::tcp::acceptor acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket writer(ctx), reader(ctx);
  writer.connect(acceptor.local_endpoint());
  acceptor.accept(reader);
  writer.set_option(asio::ip::tcp::no_delay(true));
  reader.set_option(asio::ip::tcp::no_delay(true));
  Bytes chunk(kChunk, 0x5a);
  for (auto _ : state) {
    std::thread reader_thread([&] {
      Bytes buffer(kChunk);
      for (int i = 0; i < kChunksPerIteration; ++i) {
        for (std::size_t offset = 0; offset < kChunk; offset += transport::kPayloadSliceBytes) {
          asio::read(reader, asio::buffer(buffer.data() + offset, transport::kPayloadSliceBytes));
        }
      }
    });
    for (int i = 0; i < kChunksPerIteration; ++i) {
      for (std::size_t offset = 0; offset < kChunk; offset += transport::kPayloadSliceBytes) {
        asio::write(writer, asio::buffer(chunk.data() + offset, transport::kPayloadSliceBytes));
      }
    }
    reader_thread.join();
  }
  state.SetBytesProcessed(state.iterations() * kChunksPerIteration * static_cast<std::int64_t>(kChunk));
}
BENCHMARK(BM_RawTcpThroughput)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

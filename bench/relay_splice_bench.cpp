// The relay splice on loopback, each figure a ratio to the plain operation in the same run:
// 1, 4 and 8 tunnels, each carrying a TLS connection between two peers through the relay's
// splice, against one direct TLS connection between the same two peer threads; and the
// relay thread's CPU seconds per GiB it moved.
//
// Threads: the writing peers share one io_context, the reading peers another, the relay a
// third; each is run by its own thread for the whole benchmark.

#include <pthread.h>
#include <time.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>

#include "pelvane/context/engine.hpp"
#include "pelvane/identity/device_identity.hpp"
#include "pelvane/identity/tls.hpp"
#include "pelvane/relay/server.hpp"
#include "pelvane/session/listener.hpp"
#include "pelvane/transport/codes.hpp"
#include "pelvane/transport/connection.hpp"
#include "pelvane/transport/listener.hpp"

namespace {

using namespace pelvane;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 4 * 1024 * 1024;
constexpr int kChunksPerConnection = 8;  // 32 MiB per connection and round
// The payload one connection moves per round, 33,554,432 bytes; TLS and framing overhead are not
// counted in any rate.
constexpr double kConnectionBytes = static_cast<double>(kChunk) * kChunksPerConnection;

transport::SocketAddress loopback(std::uint16_t port) { return transport::SocketAddress::v4({127, 0, 0, 1}, port); }

// One io_context run by its own thread until the benchmark ends.
struct Worker {
  asio::io_context ctx;
  // Without this guard run() would return as soon as no task is pending, and the thread would end
  // before the first spawn. The thread member comes last because it starts using the context as
  // soon as it is constructed.
  asio::executor_work_guard<asio::io_context::executor_type> work{ctx.get_executor()};
  std::thread thread{[this] { ctx.run(); }};
  ~Worker() {
    work.reset();
    // Stopping abandons tasks still suspended, such as running splices, so the join does not wait
    // for them. The thread is gone before the context is destroyed.
    ctx.stop();
    thread.join();
  }
  // Reads the CPU clock of this worker's thread alone, from whichever thread calls it, so the
  // peers' encryption work stays out of the relay's figure. A failing clock call yields 0.
  double cpu_seconds() {
    clockid_t clock{};
    timespec now{};
    if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0 || clock_gettime(clock, &now) != 0) return 0;
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
  }
  template <class T>
  std::future<T> spawn(asio::awaitable<T> task) {
    // The caller gets the result, or an exception, through the future. Waiting on it from the
    // worker's own thread would deadlock, so the benchmark thread does the waiting.
    return asio::co_spawn(ctx, std::move(task), asio::use_future);
  }
};

// The workers are declared before the listener, so the listener is destroyed while the relay's
// context still exists.
struct Bench {
  std::shared_ptr<ffi::Engine> engine;  // the relay's, reporting to nobody
  Worker writers, readers, relay;
  transport::ClientConnector connector;
  transport::ServerAcceptor acceptor;
  std::optional<transport::TlsListener> listener;  // on the relay's context: legs and direct peers
  std::uint16_t port = 0;
  std::shared_ptr<transport::AsyncSemaphore> permits = transport::AsyncSemaphore::create(ffi::kRelaySplicePermits);
  std::shared_ptr<transport::ListenerControlSender> control_sender;
  std::optional<transport::ListenerControlReceiver> control;
  int tunnels = 0;
};

// The two peers' ends of one TLS connection.
struct Peers {
  // Index i in both lists belongs to the same connection, which is how round pairs a writer with
  // its reader.
  std::vector<std::unique_ptr<transport::SecureConnection>> writing, reading;
};

asio::awaitable<std::optional<transport::TcpStream>> dial(std::uint16_t port) {
  auto tcp = co_await transport::connect_tcp(co_await asio::this_coro::executor, loopback(port),
                                             transport::Duration::from_secs(10), transport::ops::tcp_connect);
  if (!tcp) co_return std::nullopt;
  co_return std::move(tcp).value();
}

// Takes one connection off the listener; any other outcome of the accept becomes nullopt. It is
// spawned on the relay worker, whose executor the listener was bound with.
asio::awaitable<std::optional<transport::TcpStream>> take(Bench& bench) {
  auto accepted = co_await transport::accept_tcp(*bench.listener, *bench.control);
  auto* stream = std::get_if<transport::TcpStream>(&accepted);
  if (stream == nullptr) co_return std::nullopt;
  co_return std::move(*stream);
}

asio::awaitable<std::optional<transport::SecureConnection>> client_tls(transport::TcpStream stream,
                                                                       transport::ClientConnector connector) {
  auto connection = co_await transport::connect_tls(std::move(stream), connector);
  if (!connection) co_return std::nullopt;
  co_return std::move(connection).value();
}

asio::awaitable<std::optional<transport::SecureConnection>> server_tls(transport::TcpStream stream,
                                                                       transport::ServerAcceptor acceptor) {
  auto connection = co_await transport::accept_tls(std::move(stream), acceptor);
  if (!connection) co_return std::nullopt;
  co_return std::move(connection).value();
}

// Takes everything by value, so the coroutine frame owns both legs and the permit until it hands
// them to the splice. The result true only says that the splice has ended.
asio::awaitable<bool> start_splice(std::shared_ptr<ffi::Engine> engine, transport::TcpStream a, transport::TcpStream c,
                                   transport::AsyncSemaphore::Permit permit, std::string id) {
  co_await ffi::splice_relay_tunnel(std::move(engine), std::move(a), std::move(c), std::move(id), std::move(permit));
  co_return true;
}

// One TLS connection between a writing and a reading peer, spliced by the relay when
// `relayed`, else direct.
bool connect_pair(Bench& bench, bool relayed, Peers& peers) {
  // The dial completes against the listen backlog, so it can finish before the accept is spawned.
  // Dials and accepts strictly alternate, so the accepted stream is the far end of the one just
  // dialled.
  auto far_a = bench.writers.spawn(dial(bench.port)).get();
  auto near_a = bench.relay.spawn(take(bench)).get();
  if (!far_a || !near_a) return false;
  std::optional<transport::TcpStream> far_c;
  if (relayed) {
    far_c = bench.readers.spawn(dial(bench.port)).get();
    auto near_c = bench.relay.spawn(take(bench)).get();
    // Does not wait: with no permit left the tunnel fails to set up. The permit then moves into
    // the splice. The future of that splice is dropped, which does not block, and the splice keeps
    // running on the relay thread.
    auto permit = bench.permits->try_acquire();
    if (!far_c || !near_c || !permit) return false;
    (void)bench.relay.spawn(start_splice(bench.engine, std::move(*near_a), std::move(*near_c), std::move(*permit),
                                         "bench" + std::to_string(bench.tunnels++)));
  } else {
    far_c = std::move(near_a);  // the reader takes the accepted end itself
  }
  // Both handshake sides are spawned before either is awaited, since each needs the other's
  // messages. For a relayed pair the splice must already be running, as those messages pass
  // through it.
  auto client = bench.writers.spawn(client_tls(std::move(*far_a), bench.connector));
  auto server = bench.readers.spawn(server_tls(std::move(*far_c), bench.acceptor));
  auto written = client.get();
  auto read = server.get();
  if (!written || !read) return false;
  peers.writing.push_back(std::make_unique<transport::SecureConnection>(std::move(*written)));
  peers.reading.push_back(std::make_unique<transport::SecureConnection>(std::move(*read)));
  return true;
}

// Connection and chunk are references, so they must outlive the task; round ensures this by
// waiting for every future.
asio::awaitable<bool> write_all_chunks(transport::SecureConnection& connection, const Bytes& chunk) {
  for (int i = 0; i < kChunksPerConnection; ++i) {
    if (!co_await transport::write_payload_chunk(connection, chunk, {})) co_return false;
  }
  co_return true;
}

// Reads exactly as many chunks as the writer sends, so nothing is left on the connection for the
// next round. The buffer is reused across chunks.
asio::awaitable<bool> read_all_chunks(transport::SecureConnection& connection) {
  Bytes buffer;
  for (int i = 0; i < kChunksPerConnection; ++i) {
    if (!co_await transport::read_payload_chunk(connection, buffer, kChunk, {})) co_return false;
  }
  co_return true;
}

std::unique_ptr<Bench> make_bench() {
  auto bench = std::make_unique<Bench>();
  auto tls_identity = identity::create_tls_identity();
  if (!tls_identity) return nullptr;
  // Both configurations come from one TLS identity, so it may be moved into the engine only at the
  // end, after they are built.
  auto client = identity::build_client_tls_config(*tls_identity);
  auto server = identity::build_server_tls_config(*tls_identity);
  if (!client || !server) return nullptr;
  auto device = identity::generate_identity_key();
  if (!device) return nullptr;
  auto server_config = transport::TlsConfig::from_ssl_ctx(server->native_handle());
  bench->connector = *transport::new_client_connector(transport::TlsConfig::from_ssl_ctx(client->native_handle()),
                                                      std::string(transport::kPeerServerName),
                                                      transport::kPeerConnectTimeout, transport::kPeerIoTimeout);
  bench->acceptor = *transport::new_server_acceptor(server_config, transport::kListenerHandshakeTimeout,
                                                    transport::kListenerIoTimeout);
  auto listener = ffi::bind_listener(bench->relay.ctx.get_executor(), loopback(0), transport::kListenerHandshakeTimeout,
                                     transport::kListenerIoTimeout, server_config);
  if (!listener) return nullptr;
  // The listener was bound to port 0, so the real port is asked for before the listener moves into
  // the bench.
  bench->port = transport::listener_local_addr(*listener)->port;
  bench->listener.emplace(std::move(listener).value());
  auto [sender, receiver] = transport::make_listener_control_queue();
  bench->control_sender = std::make_shared<transport::ListenerControlSender>(std::move(sender));
  bench->control.emplace(std::move(receiver));
  bench->engine = std::make_shared<ffi::Engine>(
      ffi::EngineIdentity{std::move(device).value(), std::move(tls_identity).value(), {}});
  return bench;
}

// Moves 32 MiB over every connection at once; wall seconds, or < 0 when one failed.
double round(Bench& bench, Peers& peers, const Bytes& chunk) {
  std::vector<std::future<bool>> done;
  const auto start = Clock::now();
  // Every writer and reader is started before any is awaited, so all connections compete for the
  // relay at once and the wall time ends with the slowest.
  for (std::size_t i = 0; i < peers.writing.size(); ++i) {
    done.push_back(bench.writers.spawn(write_all_chunks(*peers.writing[i], chunk)));
    done.push_back(bench.readers.spawn(read_all_chunks(*peers.reading[i])));
  }
  bool ok = true;
  // get() stands first so that it runs even after a failure. With the operands swapped, the first
  // false would skip the remaining waits and return while tasks still use the peers and the chunk.
  for (auto& each : done) ok = each.get() && ok;
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  return ok ? wall : -1;
}

// Counters: direct and relayed MiB/s, the relayed aggregate as a ratio to the direct
// connection, and the relay thread's CPU seconds per GiB spliced.
void BM_RelaySplice(benchmark::State& state) {
  const int tunnels = static_cast<int>(state.range(0));
  auto bench = make_bench();
  // Declared after the bench, so the connections are destroyed before the contexts they run on.
  Peers direct_peers, relayed_peers;
  if (!bench || !connect_pair(*bench, false, direct_peers)) {
    state.SkipWithError("direct connection set-up failed");
    return;
  }
  for (int i = 0; i < tunnels; ++i) {
    if (!connect_pair(*bench, true, relayed_peers)) {
      state.SkipWithError("tunnel set-up failed");
      return;
    }
  }
  Bytes chunk(kChunk, 0x5a);
  double direct = 0, relayed = 0, relay_cpu = 0, rounds = 0;
  for (auto _ : state) {
    const double d = round(*bench, direct_peers, chunk);
    // Read after the direct round, so only CPU spent around the relayed round is added.
    const double cpu_before = bench->relay.cpu_seconds();
    const double r = round(*bench, relayed_peers, chunk);
    relay_cpu += bench->relay.cpu_seconds() - cpu_before;
    if (d < 0 || r < 0) {
      state.SkipWithError("transfer failed");
      return;
    }
    direct += d;
    relayed += r;
    rounds += 1;
  }
  const double mib = 1024.0 * 1024;
  const double direct_bytes = kConnectionBytes * rounds;
  const double relayed_bytes = kConnectionBytes * tunnels * rounds;
  state.counters["direct_MiB_s"] = direct_bytes / mib / direct;
  state.counters["relayed_MiB_s"] = relayed_bytes / mib / relayed;
  // The aggregate of all tunnels against one direct connection. With 4 tunnels a relayed round
  // moves 128 MiB; at 0.16 s against 0.02 s for the direct 32 MiB, that is 800 to 1600 MiB/s, or
  // 0.5.
  state.counters["relayed_to_direct"] = (relayed_bytes / relayed) / (direct_bytes / direct);
  // Payload is counted once, not once per leg: 4 tunnels move 0.125 GiB per round, so 0.1 s of
  // relay CPU gives 0.8.
  state.counters["relay_cpu_s_GiB"] = relay_cpu / (relayed_bytes / (mib * 1024));
}
BENCHMARK(BM_RelaySplice)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

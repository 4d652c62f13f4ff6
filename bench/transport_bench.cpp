// Peer connection benchmarks on loopback:
// - authentication latency: TCP connect, TLS handshake and the six-message exchange (p50/p99),
// - the same with 64 connections in parallel (connections per second),
// - one-way throughput of 4 MiB payload chunks over raw TCP, over one SecureConnection and over
//   asio::ssl::stream writing one record per socket write, as ratios to raw TCP.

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
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>
#include <time.h>
#include <unistd.h>

#include "pelvane/context/engine.hpp"
#include "pelvane/dashboard/start.hpp"
#include "pelvane/identity/tls.hpp"
#include "pelvane/session/authentication.hpp"
#include "pelvane/session/envelopes.hpp"
#include "pelvane/transport/codes.hpp"
#include "pelvane/transport/connection.hpp"
#include "pelvane/transport/listener.hpp"

namespace {

using namespace pelvane;
using Clock = std::chrono::steady_clock;

// The process id keeps simultaneous runs apart. Whatever an earlier process with the same id left
// there is deleted, and the directory itself is not created here.
std::filesystem::path bench_dir(const char* name) {
  auto dir = std::filesystem::temp_directory_path() / ("pelvane-bench-" + std::to_string(::getpid()) + "-" + name);
  std::filesystem::remove_all(dir);
  return dir;
}

struct Engines {
  std::shared_ptr<ffi::Engine> server;
  std::shared_ptr<ffi::Engine> client;
  transport::ClientConnector connector;
  transport::SocketAddress address;
};

// The pair is started on the first call and then shared by both authentication benchmarks. They
// call this before their timing loops, so engine start-up is not measured.
Engines& engines() {
  static Engines pair = [] {
    ffi::EngineStartConfig server_config;
    server_config.data_dir = bench_dir("server");
    server_config.display_name = "bench server";
    // Port 0 lets the system pick a free port. The port really bound is read back from the
    // listener below, once the server has started.
    server_config.listen_address = transport::SocketAddress::v4({127, 0, 0, 1}, 0);
    ffi::EngineStartConfig client_config;
    client_config.data_dir = bench_dir("client");
    client_config.display_name = "bench client";
    client_config.start_listener = false;
    Engines out;
    out.server = *ffi::start_engine(server_config);
    out.client = *ffi::start_engine(client_config);
    out.connector = *ffi::build_peer_connector(*out.client);
    out.address = transport::SocketAddress::v4({127, 0, 0, 1}, out.server->listener.port.load());
    return out;
  }();
  return pair;
}

// Connect, TLS and the exchange; returns the elapsed time, or a negative duration on failure.
asio::awaitable<Clock::duration> authenticate_once(Engines& e) {
  // The clock covers the TCP connect, the TLS handshake and the exchange. The elapsed time is
  // taken before close_connection, so the shutdown is not counted.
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

// Carries a task's result out of a detached coroutine, which has no other way to hand it back. The
// slot must outlive the run of the io_context. It stays empty if the task ends by an exception, so
// callers test for an empty slot as well as for a failed result.
template <class T>
asio::awaitable<void> store_into(std::optional<T>& out, asio::awaitable<T> task) {
  out.emplace(co_await std::move(task));
}

// Sorts its own copy and takes the sample at the rounded-down rank, without interpolation. With
// 300 samples, q = 0.50 gives 149.5 and so index 149, and q = 0.99 gives 296.01 and so index 296.
// There must be at least one sample.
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
    // An io_context that has run out of work stays stopped, and run would return at once from the
    // second iteration on. The coroutine spawned before the restart stays queued.
    ctx.restart();
    ctx.run();
    if (!elapsed || elapsed->count() < 0) {
      state.SkipWithError("authentication failed");
      return;
    }
    samples.push_back(*elapsed);
    // Reports only the time measured inside the coroutine, which leaves out spawning it and
    // closing the connection.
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
    // The vector gets its full size before any coroutine starts, because each one holds a
    // reference to its slot and a reallocation would leave it dangling.
    std::vector<std::optional<Clock::duration>> results(kParallel);
    for (auto& slot : results) {
      asio::co_spawn(asio::make_strand(ctx), store_into(slot, authenticate_once(e)), asio::detached);
    }
    // The restart must come before either thread enters run, as it may not be called while another
    // thread is running the context.
    ctx.restart();
    // Two threads serve the client side of all 64 attempts. Each attempt has its own strand, so
    // its steps never run on both threads at once.
    std::thread helper([&ctx] { ctx.run(); });
    ctx.run();
    // After the join no coroutine is still running, so the slots can be read and the context
    // restarted in the next iteration.
    helper.join();
    for (const auto& r : results) {
      if (!r || r->count() < 0) {
        state.SkipWithError("authentication failed");
        return;
      }
    }
    done += kParallel;
  }
  // kIsRate divides the total by the measured time, which is wall time here because of
  // UseRealTime. Ten iterations give 640 connections to divide.
  state.counters["connections_per_s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Authentication64Parallel)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- throughput: 4 MiB chunks one way, in 256 KiB slices ----
// Each round moves the same bytes three ways, one after the other, so the ratios compare
// paths under the same machine load: raw TCP (the plain operation: blocking 256 KiB writes
// and reads), SecureConnection, and asio::ssl::stream with one async write per slice (the
// record-per-socket-write path SecureConnection used before).

constexpr std::size_t kChunk = 4 * 1024 * 1024;
// Sixteen chunks of 4 MiB make 64 MiB per round and path.
constexpr int kChunksPerRound = 16;
constexpr double kRoundBytes = static_cast<double>(kChunk) * kChunksPerRound;
constexpr std::size_t kSlice = transport::kPayloadSliceBytes;
// The division relies on the slice size dividing the chunk evenly. With 256 KiB slices there are
// 16 per chunk and 256 per round, and slice 17 starts 256 KiB into the second chunk.
constexpr std::size_t kSlicesPerRound = kChunk / kSlice * kChunksPerRound;

// Where slice i of a round starts within its chunk.
constexpr std::size_t slice_offset(std::size_t i) { return i * kSlice % kChunk; }

// Counts only CPU time used by the calling thread, so time spent blocked on a socket does not
// appear. It must be called on the thread being measured.
double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct Sample {
  double wall = 0;
  double writer_cpu = 0;
  double reader_cpu = 0;
  Sample& operator+=(const Sample& other) {
    wall += other.wall;
    writer_cpu += other.writer_cpu;
    reader_cpu += other.reader_cpu;
    return *this;
  }
};

// Runs the writer on this thread and the reader on another; both record their own CPU time.
template <class Writer, class Reader>
Sample timed_round(Writer&& writer, Reader&& reader) {
  // The reader thread writes its own field of this sample, and the join below makes that value
  // visible before the sample is returned. The wall time is taken after the join too, so a round
  // ends only when the last byte has been read, not when the writer is done.
  Sample sample;
  const auto start = Clock::now();
  std::thread reading([&] {
    const double cpu = thread_cpu_seconds();
    reader();
    sample.reader_cpu = thread_cpu_seconds() - cpu;
  });
  const double cpu = thread_cpu_seconds();
  writer();
  sample.writer_cpu = thread_cpu_seconds() - cpu;
  reading.join();
  sample.wall = std::chrono::duration<double>(Clock::now() - start).count();
  return sample;
}

struct RawPath {
  asio::io_context ctx;
  // Both sockets are built on ctx, so ctx has to be declared before them. It is never run, because
  // this path uses blocking calls only.
  asio::ip::tcp::socket writer{ctx}, reader{ctx};
  RawPath() {
    asio::ip::tcp::acceptor acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    // The connect can finish before accept is called, since the kernel queues the connection on
    // the listening socket. That lets one thread set up both ends.
    writer.connect(acceptor.local_endpoint());
    acceptor.accept(reader);
    writer.set_option(asio::ip::tcp::no_delay(true));
    reader.set_option(asio::ip::tcp::no_delay(true));
  }
  Sample round(const Bytes& chunk, Bytes& buffer) {
    return timed_round(
        [&] {
          for (std::size_t i = 0; i < kSlicesPerRound; ++i) {
            asio::write(writer, asio::buffer(chunk.data() + slice_offset(i), kSlice));
          }
        },
        [&] {
          for (std::size_t i = 0; i < kSlicesPerRound; ++i) {
            asio::read(reader, asio::buffer(buffer.data() + slice_offset(i), kSlice));
          }
        });
  }
};

// One io_context per side, each run by the thread of its side during a round.
struct TwoSides {
  asio::io_context writer_ctx, reader_ctx;
  template <class WriteTask, class ReadTask>
  Sample round(WriteTask write_task, ReadTask read_task) {
    // Both contexts ran out of work in the previous round or during set-up, and without a restart
    // their run calls would return without moving a byte.
    writer_ctx.restart();
    reader_ctx.restart();
    asio::co_spawn(asio::make_strand(writer_ctx), std::move(write_task), asio::detached);
    asio::co_spawn(asio::make_strand(reader_ctx), std::move(read_task), asio::detached);
    // Returns only when both contexts have no work left, so the tasks may hold references to the
    // caller's locals for the whole round.
    return timed_round([&] { writer_ctx.run(); }, [&] { reader_ctx.run(); });
  }
};

// Both configurations are built from one identity, so client and server present the same one. The
// SecureConnection and asio paths share them, which keeps the TLS settings equal in the
// comparison.
struct TlsConfigs {
  identity::TlsConfig client, server;
  static TlsConfigs make() {
    auto tls_identity = identity::create_tls_identity();
    return {*identity::build_client_tls_config(*tls_identity), *identity::build_server_tls_config(*tls_identity)};
  }
};

// A failed TCP connect is passed on as the error of the result, so the caller sees one result type
// for both steps.
asio::awaitable<transport::TransportResult<transport::SecureConnection>> dial(
    std::uint16_t port, const transport::ClientConnector& connector) {
  auto tcp = co_await transport::connect_tcp(co_await asio::this_coro::executor,
                                             transport::SocketAddress::v4({127, 0, 0, 1}, port),
                                             transport::Duration::from_secs(10), "tcp_connect");
  if (!tcp) co_return fail(tcp.error());
  co_return co_await transport::connect_tls(std::move(tcp).value(), connector);
}

// Takes its arguments by reference, so they must live until the coroutine ends. The SecurePath
// constructor sees to this by running both contexts to completion before its locals go away.
asio::awaitable<transport::TransportResult<transport::SecureConnection>> answer(
    transport::TlsListener& listener, transport::ListenerControlReceiver& control,
    const transport::ServerAcceptor& settings) {
  auto accepted = co_await transport::accept_tcp(listener, control);
  co_return co_await transport::accept_tls(std::move(std::get<transport::TcpStream>(accepted)), settings);
}

// Dials and accepts one connection in the constructor and keeps both ends for all later rounds, so
// handshakes are not part of the throughput. Call ready before the first round, because round
// unwraps both results without checking them.
struct SecurePath : TwoSides {
  std::optional<transport::TransportResult<transport::SecureConnection>> writer, reader;
  explicit SecurePath(const TlsConfigs& configs) {
    auto client_config = transport::TlsConfig::from_ssl_ctx(configs.client.native_handle());
    auto server_config = transport::TlsConfig::from_ssl_ctx(configs.server.native_handle());
    auto connector = *transport::new_client_connector(client_config, "pelvane.local", transport::kPeerConnectTimeout,
                                                      transport::kPeerIoTimeout);
    auto settings = *transport::new_server_acceptor(server_config, transport::kListenerHandshakeTimeout,
                                                    transport::kListenerIoTimeout);
    asio::ip::tcp::acceptor plain(reader_ctx, {asio::ip::make_address("127.0.0.1"), 0});
    // The port has to be read while the acceptor still owns the socket, because release below
    // gives the descriptor away.
    const auto port = plain.local_endpoint().port();
    plain.non_blocking(false);
    // release hands over the descriptor without closing it, so the listening socket survives when
    // the plain acceptor is destroyed.
    auto listener = transport::adopt_listener(reader_ctx.get_executor(), plain.release(), server_config,
                                              transport::kListenerHandshakeTimeout, transport::kListenerIoTimeout);
    auto [control_sender, control] = transport::make_listener_control_queue();
    asio::co_spawn(asio::make_strand(writer_ctx), store_into(writer, dial(port, connector)), asio::detached);
    asio::co_spawn(asio::make_strand(reader_ctx), store_into(reader, answer(*listener, control, settings)),
                   asio::detached);
    // The two ends of a handshake wait for each other, so each context needs its own thread. The
    // timing sample is dropped.
    timed_round([&] { writer_ctx.run(); }, [&] { reader_ctx.run(); });
  }
  // Each side is tested twice: first that its coroutine stored a result at all, then that the
  // result is a success.
  bool ready() const { return writer && *writer && reader && *reader; }

  Sample round(const Bytes& chunk, Bytes& buffer, bool& ok) {
    auto& w = writer->value();
    auto& r = reader->value();
    return TwoSides::round(
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kChunksPerRound; ++i) {
            if (!co_await transport::write_payload_chunk(w, chunk, {})) ok = false;
          }
        },
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kChunksPerRound; ++i) {
            if (!co_await transport::read_payload_chunk(r, buffer, kChunk, {})) ok = false;
          }
        });
  }
};

struct RecordPerWritePath : TwoSides {
  asio::ssl::context client_context, server_context;
  // The streams refer to the io_contexts of the base and to the SSL contexts above, so they must
  // be declared last, to be built after them and destroyed before them.
  asio::ssl::stream<asio::ip::tcp::socket> writer, reader;
  static SSL_CTX* share(const identity::TlsConfig& config) {
    // The asio context takes ownership of the pointer and frees it when destroyed. The extra
    // reference pays for that, so the configuration keeps its own; without it the SSL_CTX would be
    // released once too often.
    SSL_CTX_up_ref(config.native_handle());
    return config.native_handle();
  }
  explicit RecordPerWritePath(const TlsConfigs& configs)
      : client_context(share(configs.client)),
        server_context(share(configs.server)),
        writer(writer_ctx, client_context),
        reader(reader_ctx, server_context) {
    asio::ip::tcp::acceptor acceptor(reader_ctx, {asio::ip::make_address("127.0.0.1"), 0});
    writer.next_layer().connect(acceptor.local_endpoint());
    acceptor.accept(reader.next_layer());
    writer.next_layer().set_option(asio::ip::tcp::no_delay(true));
    reader.next_layer().set_option(asio::ip::tcp::no_delay(true));
    // These handshakes block, and each side needs the other's messages to continue. Run one after
    // the other on a single thread they would never finish.
    timed_round([&] { writer.handshake(asio::ssl::stream_base::client); },
                [&] { reader.handshake(asio::ssl::stream_base::server); });
  }

  Sample round(const Bytes& chunk, Bytes& buffer, bool& ok) {
    // With as_tuple an error comes back as a value instead of an exception. An exception would end
    // the detached coroutine without clearing ok, and the round would count as complete.
    const auto token = asio::experimental::as_tuple(asio::use_awaitable);
    return TwoSides::round(
        [&]() -> asio::awaitable<void> {
          for (std::size_t i = 0; i < kSlicesPerRound; ++i) {
            // Each slice is awaited before the next is started, so there is never more than one
            // write in progress on the stream.
            auto [ec, n] = co_await asio::async_write(writer, asio::buffer(chunk.data() + slice_offset(i), kSlice), token);
            if (ec) ok = false;
          }
        },
        [&]() -> asio::awaitable<void> {
          for (std::size_t i = 0; i < kSlicesPerRound; ++i) {
            auto [ec, n] = co_await asio::async_read(reader, asio::buffer(buffer.data() + slice_offset(i), kSlice), token);
            if (ec) ok = false;
          }
        });
  }
};

// Turns summed samples into counters. Ten rounds are 640 MiB or 0.625 GiB, so 0.5 s of wall time
// gives 1280 MiB/s and 0.25 s of CPU time gives 0.4 s per GiB.
void report(benchmark::State& state, const char* name, const Sample& total, const Sample& raw, double rounds) {
  const double bytes = kRoundBytes * rounds;
  const double gib = bytes / (1024.0 * 1024 * 1024);
  state.counters[std::string(name) + "_MiB_s"] = bytes / (1024.0 * 1024) / total.wall;
  state.counters[std::string(name) + "_writer_cpu_s_GiB"] = total.writer_cpu / gib;
  state.counters[std::string(name) + "_reader_cpu_s_GiB"] = total.reader_cpu / gib;
  // All paths move the same number of bytes, so the ratio of throughputs is the inverse ratio of
  // the times: raw 0.5 s against 0.8 s gives 0.625. The address comparison leaves the ratio out
  // when raw TCP is reported against itself.
  if (&total != &raw) state.counters[std::string(name) + "_to_raw"] = raw.wall / total.wall;
}

// Counters: MiB/s and CPU seconds per GiB on each side for every path, and each TLS path's
// throughput as a ratio to raw TCP.
void BM_PayloadThroughput(benchmark::State& state) {
  const auto configs = TlsConfigs::make();
  RawPath raw_path;
  SecurePath secure_path(configs);
  RecordPerWritePath record_path(configs);
  // This must come before the loop, since a round on a failed connection would unwrap a result
  // that holds no value.
  if (!secure_path.ready()) {
    state.SkipWithError("SecureConnection set-up failed");
    return;
  }
  // One buffer can serve all three paths because their rounds run one after another.
  Bytes chunk(kChunk, 0x5a), buffer(kChunk);
  Sample raw, secure, record;
  double rounds = 0;
  bool ok = true;
  for (auto _ : state) {
    raw += raw_path.round(chunk, buffer);
    secure += secure_path.round(chunk, buffer, ok);
    record += record_path.round(chunk, buffer, ok);
    rounds += 1;
    if (!ok) {
      state.SkipWithError("transfer failed");
      return;
    }
  }
  // The label shows the TLS version and cipher agreed on the asio stream; the SecureConnection is
  // not asked for its own.
  SSL* negotiated = record_path.writer.native_handle();
  state.SetLabel(std::string(SSL_get_version(negotiated)) + " " + SSL_get_cipher_name(negotiated));
  report(state, "raw", raw, raw, rounds);
  report(state, "secure", secure, raw, rounds);
  report(state, "record_per_write", record, raw, rounds);
}
// The library may call the function several times while it looks for an iteration count. Each call
// opens new connections and starts its totals at zero, so rounds from different calls never mix.
BENCHMARK(BM_PayloadThroughput)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(4.0);

}  // namespace

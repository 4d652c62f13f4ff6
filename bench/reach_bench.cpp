// Reaching peers on loopback, each figure a ratio to the plain operation in the same run:
// - time to the first connection of a candidate race (the live candidate first, after a
//   refusing one, after a silent one) against one TCP connect plus TLS handshake;
// - the main listener's accept rate under a storm of short connections against a bare
//   accept loop;
// - CPU used by the accept loop while accepting fails for lack of descriptors, against an
//   accept loop that retries at once;
// - a peer's connection and authentication while 1,000 silent connections from another
//   address are open, against the same without them, and the CPU used while they wait.

#include <sys/resource.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <benchmark/benchmark.h>

#include "pelvane/context/engine.hpp"
#include "pelvane/dashboard/start.hpp"
#include "pelvane/session/authentication.hpp"
#include "pelvane/session/envelopes.hpp"
#include "pelvane/session/race.hpp"
#include "pelvane/testing/coroutine.hpp"
#include "pelvane/testing/descriptors.hpp"
#include "pelvane/testing/sockets.hpp"
#include "pelvane/transport/codes.hpp"
#include "pelvane/transport/connection.hpp"

namespace {

using namespace pelvane;
using Clock = std::chrono::steady_clock;

// Gives each benchmark engine its own data directory. The process id keeps concurrent runs apart,
// and the name keeps engines of one process apart. Leftovers under the same path are removed
// first, so an engine starts without earlier state; the directory itself is not created here.
std::filesystem::path bench_dir(const char* name) {
  auto dir = std::filesystem::temp_directory_path() / ("pelvane-reach-bench-" + std::to_string(::getpid()) + "-" + name);
  std::filesystem::remove_all(dir);
  return dir;
}

// Port 0 lets the kernel pick a free port, so callers read the real one from the engine's listener
// afterwards. A failed start comes back as a null pointer, not as an error value.
std::shared_ptr<ffi::Engine> start(const char* name, bool listen) {
  ffi::EngineStartConfig config;
  config.data_dir = bench_dir(name);
  config.display_name = name;
  config.start_listener = listen;
  config.listen_address = transport::SocketAddress::v4({127, 0, 0, 1}, 0);
  auto engine = ffi::start_engine(config);
  return engine ? *engine : nullptr;
}

// The fixture the peer benchmarks share: the listening engine, the engine that dials it, the
// dialling engine's connector, and the loopback address the server really got.
struct Peers {
  std::shared_ptr<ffi::Engine> server;
  std::shared_ptr<ffi::Engine> client;
  transport::ClientConnector connector;
  transport::SocketAddress live;
};

Peers& peers() {
  // A function-local static, so the two engines start at the first call and then serve every later
  // benchmark in the process. The server starts before its port is read, because that port is only
  // known once it listens.
  static Peers pair = [] {
    Peers out;
    out.server = start("server", true);
    out.client = start("client", false);
    out.connector = *ffi::build_peer_connector(*out.client);
    out.live = transport::SocketAddress::v4({127, 0, 0, 1}, out.server->listener.port.load());
    return out;
  }();
  return pair;
}

// A port on ::1 that drops new connections silently: its accept queue is full and nobody
// accepts, so the kernel ignores further SYNs.
struct SilentPort {
  SilentPort() : acceptor(ctx, {asio::ip::make_address("::1"), 0}) {
    // The acceptor's constructor already listens with asio's default backlog; listening again with
    // 0 shrinks the queue of the same bound socket. Linux still admits one connection at backlog
    // 0, which is why fillers are needed to make the port silent.
    acceptor.listen(0);
    sockaddr_in6 peer{};
    peer.sin6_family = AF_INET6;
    peer.sin6_port = htons(acceptor.local_endpoint().port());
    peer.sin6_addr = in6addr_loopback;
    for (int i = 0; i < 4; ++i) {
      // Non-blocking, because a connect that finds the queue full would otherwise hang the
      // constructor. The result is ignored: some fillers complete, the others stay pending, and
      // both kinds must stay open to keep the queue occupied.
      const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
      fillers.push_back(fd);
    }
    // The connects above only start the handshakes. The pause lets the kernel fill the queue
    // before anybody measures against this port.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~SilentPort() {
    for (int fd : fillers) ::close(fd);
  }
  transport::SocketAddress address() const {
    std::array<std::uint8_t, 16> loopback{};
    loopback[15] = 1;
    return transport::SocketAddress::v6(loopback, acceptor.local_endpoint().port());
  }
  // Declared before the acceptor because the acceptor is built on it and must be destroyed first.
  asio::io_context ctx;
  asio::ip::tcp::acceptor acceptor;
  std::vector<int> fillers;
};

using test_support::store_into;

// Runs one operation until it returns and gives its duration (its stragglers may go on).
template <class T>
Clock::duration timed(asio::io_context& ctx, asio::awaitable<T> task, bool& ok) {
  // The coroutine writes its result here by reference, and the loop below drives the context on
  // the calling thread until it appears. T needs an ok() member, which supplies the success flag.
  std::optional<T> out;
  const auto begin = Clock::now();
  asio::co_spawn(asio::make_strand(ctx), store_into(out, std::move(task)), asio::detached);
  // A context that ran out of work in an earlier call is stopped, and run_one would then return at
  // once without running anything, leaving the loop spinning. Handlers left over from an earlier
  // operation also get their turn in this loop.
  ctx.restart();
  while (!out) ctx.run_one();
  ok = out->ok();
  return Clock::now() - begin;
}

// The baseline for the race: one TCP connect and one TLS handshake to a known address. Connector
// and address are taken by value, so the coroutine frame owns them across suspensions.
asio::awaitable<transport::TransportResult<transport::SecureConnection>> plain_connect(
    transport::ClientConnector connector, transport::SocketAddress address) {
  auto tcp = co_await transport::connect_tcp(co_await asio::this_coro::executor, address, connector.connect_timeout,
                                             transport::ops::tcp_connect);
  if (!tcp) co_return fail(tcp.error());
  co_return co_await transport::connect_tls(std::move(tcp).value(), connector);
}

// Takes a copy, so sorting leaves the caller's samples in order. The list must not be empty. An
// even count yields the upper middle value: 40 samples give index 20, the 21st smallest; 3 samples
// give index 1.
double median_ms(std::vector<Clock::duration> samples) {
  std::sort(samples.begin(), samples.end());
  return std::chrono::duration<double, std::milli>(samples[samples.size() / 2]).count();
}

enum class Mix { live_first, refused_first, silent_first };

void BM_FirstConnection(benchmark::State& state) {
  auto& p = peers();
  const auto mix = static_cast<Mix>(state.range(0));
  SilentPort silent;
  std::array<std::uint8_t, 16> loopback{};
  loopback[15] = 1;
  // The refusal relies on nothing listening on port 1 of ::1; the kernel then answers the connect
  // with a reset at once, unlike the silent port, which gives no answer.
  const auto refused = transport::SocketAddress::v6(loopback, 1);  // ::1 is class 2, 127.0.0.1 class 3
  std::vector<ffi::ConnectionCandidate> candidates;
  if (mix == Mix::refused_first) candidates.push_back(refused);
  if (mix == Mix::silent_first) candidates.push_back(silent.address());
  // The live address goes last in every mix, so in the two other mixes the race is handed a dead
  // candidate ahead of it.
  candidates.push_back(p.live);
  asio::io_context ctx;
  std::vector<Clock::duration> plain, raced;
  for (auto _ : state) {
    bool ok = false;
    // Plain connect and race alternate within one iteration, so drift in machine load falls on
    // both medians alike.
    plain.push_back(timed(ctx, plain_connect(p.connector, p.live), ok));
    bool race_ok = false;
    const auto elapsed = timed(ctx, ffi::race_connection_candidates(p.connector, candidates), race_ok);
    raced.push_back(elapsed);
    if (!ok || !race_ok) {
      state.SkipWithError("connection failed");
      return;
    }
    // Only the race counts as the benchmark's time; the plain connect reaches the report through
    // the counters alone.
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  }
  state.counters["plain_ms"] = median_ms(plain);
  state.counters["race_ms"] = median_ms(raced);
  state.counters["ratio"] = median_ms(raced) / median_ms(plain);
}
BENCHMARK(BM_FirstConnection)
    ->ArgName("mix")
    ->Arg(static_cast<int>(Mix::live_first))
    ->Arg(static_cast<int>(Mix::refused_first))
    ->Arg(static_cast<int>(Mix::silent_first))
    ->UseManualTime()
    ->Iterations(40)
    ->Unit(benchmark::kMillisecond);

// ---- connection storm ----

constexpr int kStormConnections = 2000;
constexpr int kStormInFlight = 64;

// Connects, sends one byte that is neither TLS nor a rendezvous, waits for the close.
void storm(std::uint16_t port) {
  asio::io_context ctx;
  std::atomic<int> started{0};
  auto one = [&]() -> asio::awaitable<void> {
    // The coroutines draw from one shared counter: values 0 to 1999 each allow one attempt, and a
    // coroutine that draws 2000 or more ends. A failed connect uses up its number too, so the
    // total of attempts stays fixed.
    while (started.fetch_add(1) < kStormConnections) {
      asio::ip::tcp::socket socket(ctx);
      auto token = asio::experimental::as_tuple(asio::use_awaitable);
      auto [connect_ec] = co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, token);
      if (connect_ec) continue;
      const char byte = 'x';
      (void)co_await asio::async_write(socket, asio::buffer(&byte, 1), token);
      // The read normally ends with an error when the server closes, which is the expected
      // outcome, so the result is dropped. The socket then closes at the end of the loop turn,
      // before the next connect.
      char sink = 0;
      (void)co_await asio::async_read(socket, asio::buffer(&sink, 1), token);
    }
  };
  for (int i = 0; i < kStormInFlight; ++i) asio::co_spawn(ctx, one(), asio::detached);
  ctx.run();
}

// A bare accept loop with two worker threads: accept, read one byte, close.
struct BareListener {
  BareListener() : acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0}) {
    // The loop is queued before the threads exist, so run() finds work and does not return at
    // once. From then on the pending accept keeps both threads inside it.
    asio::co_spawn(ctx, accept_loop(), asio::detached);
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ctx.run(); });
  }
  ~BareListener() {
    // The accept loop never ends by itself, so the context must be stopped before the joins, which
    // would otherwise wait forever.
    ctx.stop();
    for (auto& thread : threads) thread.join();
  }
  asio::awaitable<void> accept_loop() {
    auto token = asio::experimental::as_tuple(asio::use_awaitable);
    for (;;) {
      // Each accepted socket gets a strand of its own, so handlers of one connection never overlap
      // although two threads run the context.
      asio::ip::tcp::socket socket(asio::make_strand(ctx));
      auto [ec] = co_await acceptor.async_accept(socket, token);
      if (ec) continue;
      // The session is detached and owns its socket, so the loop goes straight back to accepting,
      // and the connection closes when serve returns.
      asio::co_spawn(socket.get_executor(), serve(std::move(socket)), asio::detached);
    }
  }
  static asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
    char byte = 0;
    (void)co_await asio::async_read(socket, asio::buffer(&byte, 1), asio::experimental::as_tuple(asio::use_awaitable));
  }
  asio::io_context ctx;
  asio::ip::tcp::acceptor acceptor;
  std::vector<std::thread> threads;
};

void BM_AcceptStorm(benchmark::State& state) {
  auto& p = peers();
  BareListener bare;
  double engine_seconds = 0;
  double bare_seconds = 0;
  for (auto _ : state) {
    auto begin = Clock::now();
    storm(bare.acceptor.local_endpoint().port());
    bare_seconds += std::chrono::duration<double>(Clock::now() - begin).count();
    begin = Clock::now();
    storm(p.live.port);
    engine_seconds += std::chrono::duration<double>(Clock::now() - begin).count();
  }
  const double n = static_cast<double>(state.iterations()) * kStormConnections;
  state.counters["engine_per_s"] = n / engine_seconds;
  state.counters["bare_per_s"] = n / bare_seconds;
  // The rate ratio engine to bare: n cancels out, so it is the inverse ratio of the times. With 1
  // s for the bare loop and 2 s for the engine it is 0.5, half the bare rate.
  state.counters["ratio"] = bare_seconds / engine_seconds;
}
BENCHMARK(BM_AcceptStorm)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- accepting without descriptors ----

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

constexpr auto kStarvedPeriod = std::chrono::seconds(2);

// In a child: listen with `serve`, run out of descriptors, let one connection wait in the
// backlog for two seconds and report the CPU time used meanwhile.
double starved_cpu(const std::function<std::uint16_t()>& serve) {
  int to_parent[2];
  int to_child[2];
  if (::pipe(to_parent) != 0 || ::pipe(to_child) != 0) return -1;
  // A process of its own, since running out of descriptors would hit everything in this one. Only
  // the calling thread exists in the child, so serve has to start its own threads there. Both
  // pipes are opened before the fork, so the child can still talk once it has no descriptors left.
  const pid_t child = ::fork();
  if (child == 0) {
    // Serving comes before the exhaustion because it needs descriptors itself. The port is
    // reported only afterwards, so the parent's connection arrives when an accept can no longer
    // get one.
    const std::uint16_t port = serve();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // start-up settles
    (void)test_support::exhaust_descriptors();
    (void)!::write(to_parent[1], &port, sizeof port);
    // Waits until the parent has connected, so the measured period begins with a connection
    // already in the backlog.
    char go = 0;
    (void)!::read(to_child[0], &go, 1);
    const double begin = cpu_seconds();
    std::this_thread::sleep_for(kStarvedPeriod);
    const double used = cpu_seconds() - begin;
    (void)!::write(to_parent[1], &used, sizeof used);
    // Ends without destructors or exit handlers, which would otherwise run on state copied from
    // the parent.
    std::_Exit(0);
  }
  std::uint16_t port = 0;
  if (::read(to_parent[0], &port, sizeof port) != sizeof port) return -1;
  asio::io_context ctx;
  asio::ip::tcp::socket client(ctx);
  // Succeeds without an accept, because the kernel completes the handshake into the backlog. The
  // socket stays open until the function returns, so the connection is there for the whole
  // measurement.
  client.connect({asio::ip::make_address("127.0.0.1"), port});
  (void)!::write(to_child[1], "g", 1);
  double used = -1;
  (void)!::read(to_parent[0], &used, sizeof used);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) ::close(fd);
  return used;
}

// Accepts on one thread and retries a failed accept at once.
std::uint16_t spinning_accept_loop() {
  // Context and acceptor are static because the detached thread goes on using them after this
  // function has returned the port.
  static asio::io_context ctx;
  static asio::ip::tcp::acceptor acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  std::thread([] {
    auto loop = []() -> asio::awaitable<void> {
      auto token = asio::experimental::as_tuple(asio::use_awaitable);
      for (;;) {
        // An unopened socket holds no descriptor, so the loop itself frees or takes none between
        // failures. The accept result is ignored, so each error leads straight to the next
        // attempt.
        asio::ip::tcp::socket socket(ctx);
        (void)co_await acceptor.async_accept(socket, token);
      }
    };
    asio::co_spawn(ctx, loop(), asio::detached);
    ctx.run();
  }).detach();
  return acceptor.local_endpoint().port();
}

std::uint16_t engine_accept_loop() {
  auto engine = start("starved", true);
  static std::shared_ptr<ffi::Engine> keep;
  // Keeps the engine alive after the return; otherwise the last reference held here would go and
  // the child would have no listener to measure. In the child, start also sees a new process id
  // and so uses a separate data directory.
  keep = engine;
  return engine->listener.port.load();
}

void BM_AcceptLoopCpuWithoutDescriptors(benchmark::State& state) {
  double engine_cpu = 0;
  double spinning_cpu = 0;
  for (auto _ : state) {
    engine_cpu += starved_cpu(engine_accept_loop);
    spinning_cpu += starved_cpu(spinning_accept_loop);
  }
  // Wall time of all measured periods, so a share of 1.0 means one core fully busy: 0.02 s of CPU
  // over a 2 s period gives 0.01.
  const double period = std::chrono::duration<double>(kStarvedPeriod).count() * static_cast<double>(state.iterations());
  state.counters["engine_cpu_share"] = engine_cpu / period;
  state.counters["spinning_cpu_share"] = spinning_cpu / period;
  state.counters["ratio"] = engine_cpu / spinning_cpu;
}
BENCHMARK(BM_AcceptLoopCpuWithoutDescriptors)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- a flood from one address ----

constexpr int kFloodConnections = 1000;
constexpr auto kFloodSettle = std::chrono::milliseconds(300);
constexpr auto kFloodHeld = std::chrono::seconds(1);

// Gives the authentication outcome the ok() member that timed asks of a result.
struct Authenticated {
  bool value = false;
  bool ok() const { return value; }
};

// The peers are taken by reference, which holds because they are static. The close at the end is
// awaited too, so it is part of the measured duration.
asio::awaitable<Authenticated> connect_and_authenticate(Peers& p) {
  auto connection = co_await plain_connect(p.connector, p.live);
  if (!connection) co_return Authenticated{};
  auto peer = co_await ffi::authenticate_as_client(*p.client, *connection, ffi::ExpectedPeer::any(), std::nullopt,
                                                   false);
  (void)co_await transport::close_connection(*connection);
  co_return Authenticated{peer.ok()};
}

void BM_PeerDuringOneAddressFlood(benchmark::State& state) {
  auto& p = peers();
  // Client and server ends live in this process, so 1,000 held connections can take about 2,000
  // descriptors.
  test_support::raise_descriptor_limit(4096);
  asio::io_context ctx;
  std::vector<Clock::duration> quiet, flooded;
  double held_cpu = 0;
  for (auto _ : state) {
    bool ok = false;
    quiet.push_back(timed(ctx, connect_and_authenticate(p), ok));
    std::vector<int> flood;
    for (int i = 0; i < kFloodConnections; ++i) flood.push_back(test_support::connect_from("127.0.0.2", p.live.port));
    // Lets the work of taking in the flood die down, so the CPU window that follows shows the cost
    // of holding the connections, not of accepting them.
    std::this_thread::sleep_for(kFloodSettle);
    const double begin = cpu_seconds();
    std::this_thread::sleep_for(kFloodHeld);
    held_cpu += cpu_seconds() - begin;
    bool flooded_ok = false;
    flooded.push_back(timed(ctx, connect_and_authenticate(p), flooded_ok));
    // The flood is closed before the results are checked, so the failure path leaves no
    // descriptors open. Negative entries are skipped.
    for (int fd : flood) {
      if (fd >= 0) ::close(fd);
    }
    if (!ok || !flooded_ok) {
      state.SkipWithError("authentication failed");
      return;
    }
    std::this_thread::sleep_for(kFloodSettle);  // the held ones see their end
  }
  state.counters["quiet_ms"] = median_ms(quiet);
  state.counters["flooded_ms"] = median_ms(flooded);
  state.counters["ratio"] = median_ms(flooded) / median_ms(quiet);
  // CPU of the whole process over the held second of each iteration; the main thread only sleeps
  // in that window.
  state.counters["held_cpu_share"] =
      held_cpu / (std::chrono::duration<double>(kFloodHeld).count() * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_PeerDuringOneAddressFlood)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The refresh re-verification of 64 discovered peers that no longer answer (each route one
// silent candidate on ::1), against its bound of 2 × candidates × 1 s + 300 ms per batch of 16
// peers, batches in sequence (counter ratio_to_bound; 1 means the bound is reached).

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "pelvane/context/engine.hpp"
#include "pelvane/dashboard/probe_loops.hpp"
#include "pelvane/dashboard/start.hpp"
#include "pelvane/links/probes.hpp"
#include "pelvane/testing/temp_dir.hpp"

namespace {

using namespace pelvane;
using Clock = std::chrono::steady_clock;

constexpr int kPeers = 64;

// Ports on ::1 that drop new connections silently: each accept queue is full and nobody accepts.
class SilentPorts {
 public:
  // Every port costs five descriptors, one listener and four fillers, so 64 ports hold 320. Any
  // failure while setting up a listener aborts, since a port that is not silent would falsify the
  // timing.
  explicit SilentPorts(int count) {
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in6 bound{};
      bound.sin6_family = AF_INET6;
      bound.sin6_addr = in6addr_loopback;
      // The address is bound with port 0, so the kernel chooses one. getsockname writes it back
      // into the same struct, which the fillers then connect to.
      socklen_t length = sizeof bound;
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&bound), length) != 0 || ::listen(fd, 0) != 0 ||
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        std::perror("silent port");
        std::abort();
      }
      m_fds.push_back(fd);
      for (int filler = 0; filler < 4; ++filler) {
        // Non-blocking, so that a filler meeting a full queue stays pending instead of blocking
        // the constructor.
        const int client = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        (void)::connect(client, reinterpret_cast<sockaddr*>(&bound), sizeof bound);
        m_fds.push_back(client);
      }
      std::array<std::uint8_t, 16> loopback{};
      loopback[15] = 1;
      // The kernel reports the port in network byte order, hence the conversion.
      m_addresses.push_back(transport::SocketAddress::v6(loopback, ntohs(bound.sin6_port)));
    }
    // Gives the handshakes time to fill the queues before the first probe.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ~SilentPorts() {
    for (int fd : m_fds) ::close(fd);
  }
  const std::vector<transport::SocketAddress>& addresses() const { return m_addresses; }

 private:
  std::vector<int> m_fds;
  std::vector<transport::SocketAddress> m_addresses;
};

// 32 lower-case hex digits, padded with zeros, plus the terminating NUL make 33 bytes. For n = 64
// the text is thirty zeros followed by 40.
std::string peer_text(int n) {
  char buffer[33];
  std::snprintf(buffer, sizeof buffer, "%032x", n);
  return buffer;
}

void RefreshSixtyFourDeadPeers(benchmark::State& state) {
  // Declared before the engine, so the local engine handle is released before the directory object
  // goes.
  test_support::TempDir dir;
  ffi::EngineStartConfig config;
  config.data_dir = dir.path();
  config.display_name = "bench";
  config.start_listener = false;
  auto engine = ffi::start_engine(config);
  if (!engine) {
    state.SkipWithError("engine start failed");
    return;
  }
  const SilentPorts silent(kPeers);
  std::map<std::string, ffi::PeerRoute> routes;
  for (int i = 0; i < kPeers; ++i) {
    // The same text serves as map key and as the peer id expected on the route; i + 1 makes the
    // ids run from 1 to 64, each with a silent port of its own.
    routes[peer_text(i + 1)] = {{silent.addresses()[i]}, {}, ffi::ExpectedPeer::peer_id(peer_text(i + 1))};
  }
  double seconds = 0;
  for (auto _ : state) {
    (*engine)->routes.replace_discovered(routes);
    const auto begin = Clock::now();
    benchmark::DoNotOptimize(ffi::refresh_verified_peers(**engine));
    seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  }
  // Integer division rounded up before the conversion to double: 64 peers in batches of 16 give 79
  // / 16 = 4.
  const double batches = (kPeers + ffi::kProbeBatchSize - 1) / ffi::kProbeBatchSize;
  // The factor 1 is the number of candidates per route. With a 1 s timeout and a 300 ms pause, 4
  // batches are bounded by 4 × 2.3 = 9.2 s, so a pass of 4.6 s would show as 0.5.
  const double bound = batches * (2 * 1 * std::chrono::duration<double>(ffi::kProbeConnectTimeout).count() +
                                  std::chrono::duration<double>(ffi::kProbePassPause).count());
  state.counters["ratio_to_bound"] = seconds / bound;
}
BENCHMARK(RefreshSixtyFourDeadPeers)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

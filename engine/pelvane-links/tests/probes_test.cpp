/*
 * Runs the reachability probes against real loopback sockets and compares their answers with the
 * known state of each port. Each test builds a Ports, which holds its three sockets open until the
 * test ends, and passes their addresses to the probe functions as candidates. The tests that spawn
 * probe threads join the scope first and only then read outcomes and flags.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>

#include "pelvane/base/thread_name.hpp"
#include "pelvane/links/probes.hpp"

namespace pelvane::ffi {
namespace {

using transport::SocketAddress;

// A TCP socket on 127.0.0.1 in one of three roles: listening (the kernel completes connects
// without accept), bound only (connects are refused, and the port stays ours), or listening
// with a full accept queue (SYNs are dropped, so connects go unanswered).
class LocalPort {
 public:
  enum class Role { Live, Refused, Silent };

  explicit LocalPort(Role role) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The zeroed address asks for port 0, so the kernel picks a free one. getsockname writes the
    // choice back into address, which the filler below also connects to.
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot bind a loopback port");
    }
    m_port = ntohs(address.sin_port);
    // Nothing here calls accept, so completed connections pile up in the queue. The backlog leaves
    // room for the many probes of the batch test.
    if (role == Role::Live && ::listen(m_fd, 1024) != 0) throw std::runtime_error("listen");
    if (role == Role::Silent) {
      if (::listen(m_fd, 0) != 0) throw std::runtime_error("listen");
      // One unaccepted connection fills a queue of backlog 0.
      m_filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // This connect blocks until the handshake is done, so the queue is already full when the
      // constructor returns.
      if (::connect(m_filler, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("filler connect");
      }
    }
  }
  ~LocalPort() {
    if (m_filler >= 0) ::close(m_filler);
    if (m_fd >= 0) ::close(m_fd);
  }
  // A copy would close the same descriptors a second time.
  LocalPort(const LocalPort&) = delete;
  LocalPort& operator=(const LocalPort&) = delete;

  SocketAddress address() const { return SocketAddress::v4({127, 0, 0, 1}, m_port); }

 private:
  int m_fd = -1;
  int m_filler = -1;
  std::uint16_t m_port = 0;
};

struct Ports {
  LocalPort live{LocalPort::Role::Live};
  LocalPort refused{LocalPort::Role::Refused};
  LocalPort silent{LocalPort::Role::Silent};
};

TEST(Probes, CandidatePasses) {
  Ports ports;
  const SocketAddress live = ports.live.address();
  const SocketAddress refused = ports.refused.address();
  const SocketAddress silent = ports.silent.address();
  struct Case {
    const char* name;
    std::vector<SocketAddress> candidates;
    bool reachable;
  };
  // One live candidate is enough wherever it stands in the list, so the last two rows must get
  // past a failed candidate first.
  const std::vector<Case> cases = {
      {"no candidate", {}, false},
      {"live", {live}, true},
      {"refused", {refused}, false},
      {"silent", {silent}, false},
      {"refused, then live", {refused, live}, true},
      {"silent, then live", {silent, live}, true},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(probe_candidates_once(row.candidates), row.reachable);
    EXPECT_EQ(probe_candidates_twice(row.candidates), row.reachable);
  }
}

TEST(Probes, RefreshFlagsKeepTargetOrder) {
  Ports ports;
  // The silent target finishes last (two 1 s passes); its flag still comes first.
  const std::vector<ProbeTarget> targets = {
      {"silent", {ports.silent.address()}},
      {"live", {ports.live.address()}},
      {"none", {}},
      {"refused then live", {ports.refused.address(), ports.live.address()}},
  };
  ProbeScope scope;
  const auto starts = spawn_refresh_probes(scope, targets);
  scope.join();
  ASSERT_EQ(starts.size(), targets.size());
  for (const auto& start : starts) EXPECT_TRUE(start.outcome) << start.start_error.message();
  // The target without candidates gives false, unlike a probe that could not run, which gives true
  // in the next test.
  EXPECT_EQ(probe_flags(starts), (std::vector<bool>{false, true, false, true}));
}

TEST(Probes, ProbesThatCouldNotRunCountAsReachable) {
  Ports ports;
  const std::vector<ProbeTarget> refused = {{"a", {ports.refused.address()}}, {"b", {ports.refused.address()}}};
  {
    // A scope of one thread cannot start the second probe; the first still runs.
    ProbeScope scope(1);
    const auto starts = spawn_manual_probes(scope, refused);
    scope.join();
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_TRUE(starts[0].outcome);
    EXPECT_FALSE(starts[1].outcome);
    EXPECT_EQ(starts[1].start_error, std::errc::resource_unavailable_try_again);
    // Both targets refuse connections, so the second flag can be true only because its probe never
    // started.
    EXPECT_EQ(probe_flags(starts), (std::vector<bool>{false, true}));
  }
  // A probe that throws ends abnormally; its neighbour answers normally. Both ran on named threads.
  std::mutex lock;
  std::vector<std::string> names;
  ProbeScope scope;
  // The lambda runs on two threads and holds lock and names by reference. Both are declared before
  // scope and are therefore destroyed after it.
  const auto starts = detail::spawn_probe_threads(scope, refused, [&](std::span<const SocketAddress> candidates) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    {
      std::lock_guard guard(lock);
      names.emplace_back(name);
      // Whichever thread gets here first throws, and unwinding releases the guard so that the
      // other can go on.
      if (names.size() == 1) throw std::runtime_error("probe failed");
    }
    return probe_candidates_once(candidates);
  });
  scope.join();
  // Which probe threw depends on scheduling, so the expected flags come from the outcomes: true
  // for the abnormal one, false for the one that was refused. The next line makes sure that
  // exactly one was abnormal.
  EXPECT_EQ(probe_flags(starts), (std::vector<bool>{starts[0].outcome->abnormal, starts[1].outcome->abnormal}));
  EXPECT_NE(starts[0].outcome->abnormal, starts[1].outcome->abnormal);
  const std::string kernel_name = kernel_thread_name(kProbeThreadName);
  EXPECT_EQ(names, (std::vector<std::string>{kernel_name, kernel_name}));
}

TEST(Probes, BatchesOfSixteenInTargetOrder) {
  Ports ports;
  std::vector<ProbeTarget> targets;
  std::vector<bool> expected;
  // In batches of sixteen, 37 targets make 16, 16 and 5, so the last batch is a partial one.
  for (int i = 0; i < 37; ++i) {
    // A period of 3 does not divide 16, so the batches start differently: index 0 is live, while
    // 16 and 32 are refused. Results put together in the wrong order would not match.
    const bool live = i % 3 == 0;
    targets.push_back({std::to_string(i), {live ? ports.live.address() : ports.refused.address()}});
    expected.push_back(live);
  }
  EXPECT_EQ(probe_targets_in_batches(targets, ProbeMode::Pairing), expected);
  EXPECT_EQ(probe_targets_in_batches(targets, ProbeMode::Refresh), expected);
  EXPECT_TRUE(probe_targets_in_batches({}, ProbeMode::Refresh).empty());
}

}  // namespace
}  // namespace pelvane::ffi

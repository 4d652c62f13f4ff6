/*
 * Tests whether peers can be reached by opening TCP connections to their candidate addresses, one
 * thread per target. A ProbeScope owns the threads, and each thread shares a ProbeOutcome with the
 * ProbeStart handed back to the caller. Outcomes are to be read only after the scope has joined.
 * The batch function does all of this in order: spawn, join, turn outcomes into flags, next batch.
 */
#include "pelvane/links/probes.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pelvane/base/thread_name.hpp"

namespace pelvane::ffi {

namespace {

using transport::SocketAddress;
using Clock = std::chrono::steady_clock;

// Closes the socket on each return path of tcp_connects. Copying is disabled so that a descriptor
// is not closed twice; get() leaves ownership here.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : m_fd(fd) {}
  ~FileDescriptor() {
    if (m_fd >= 0) ::close(m_fd);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return m_fd; }

 private:
  int m_fd;
};

// Returns the size of the structure for the family in use, which connect() needs instead of the
// size of the whole storage. Port and flowinfo go into network byte order, the scope id stays as
// it is.
socklen_t to_sockaddr(const SocketAddress& address, sockaddr_storage& storage) {
  std::memset(&storage, 0, sizeof storage);
  if (address.is_v4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(address.port);
    std::memcpy(&in->sin_addr, address.ip.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(address.port);
  in6->sin6_flowinfo = htonl(address.flowinfo);
  in6->sin6_scope_id = address.scope_id;
  std::memcpy(&in6->sin6_addr, address.ip.data(), 16);
  return sizeof(sockaddr_in6);
}

// One TCP connect within `limit`; the connection is closed as soon as it stands.
bool tcp_connects(const SocketAddress& address, std::chrono::milliseconds limit) {
  sockaddr_storage storage{};
  const socklen_t length = to_sockaddr(address, storage);
  // Non-blocking, so that connect() returns at once with EINPROGRESS and poll() can bound the
  // wait.
  FileDescriptor socket_fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (socket_fd.get() < 0) return false;
  if (::connect(socket_fd.get(), reinterpret_cast<const sockaddr*>(&storage), length) == 0) return true;
  if (errno != EINPROGRESS) return false;
  // Fixed once, so retries after a signal do not extend the wait: interrupted after 100 ms of 250,
  // the next poll gets about 150.
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // Rounded up, because a remainder of 0.4 ms cut to 0 would give up before the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd waiting{socket_fd.get(), POLLOUT, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    int error = 0;
    socklen_t error_length = sizeof error;
    // A refused connection also wakes poll(), so only SO_ERROR tells success from failure.
    if (::getsockopt(socket_fd.get(), SOL_SOCKET, SO_ERROR, &error, &error_length) != 0) return false;
    return error == 0;
  }
}

// Tries candidates in order and stops at the first success. Timeouts add up over the list; an
// empty list gives false.
bool probe_pass(std::span<const SocketAddress> candidates) {
  for (const auto& candidate : candidates) {
    if (tcp_connects(candidate, kProbeConnectTimeout)) return true;
  }
  return false;
}

}  // namespace

// The second pass runs only if no candidate answered in the first. The pause blocks the calling
// thread.
bool probe_candidates_twice(std::span<const SocketAddress> candidates) {
  if (probe_pass(candidates)) return true;
  std::this_thread::sleep_for(kProbePassPause);
  return probe_pass(candidates);
}

bool probe_candidates_once(std::span<const SocketAddress> candidates) { return probe_pass(candidates); }

ProbeScope::ProbeScope(std::size_t capacity) : m_capacity(capacity) {}

// Waits for running probes, so none outlives its scope.
ProbeScope::~ProbeScope() { join(); }

// Gives either an outcome or a null outcome with an error code. Finished threads still count
// towards the capacity until join() clears them.
ProbeStart ProbeScope::spawn(std::string_view name, std::function<bool()> probe) {
  if (m_threads.size() >= m_capacity) {
    return {nullptr, std::make_error_code(std::errc::resource_unavailable_try_again)};
  }
  auto outcome = std::make_shared<ProbeOutcome>();
  try {
    m_threads.emplace_back([outcome, name = std::string(name), probe = std::move(probe)] {
      set_thread_name(name);
      // An exception leaving the thread function would end the process, so it is recorded as
      // abnormal instead.
      try {
        outcome->reachable = probe();
      } catch (const abi::__forced_unwind&) {
        throw;  // the thread is being cancelled
      } catch (...) {
        outcome->abnormal = true;
      }
    });
  } catch (const std::system_error& error) {
    return {nullptr, error.code()};
  }
  return {std::move(outcome), {}};
}

// Clearing the list frees the capacity for new probes and makes a second call, such as the
// destructor's, do nothing.
void ProbeScope::join() {
  for (auto& thread : m_threads) {
    if (thread.joinable()) thread.join();
  }
  m_threads.clear();
}

namespace detail {

// Returns one start per target in the same order, including those that failed to spawn, so flags
// can be matched to targets by index.
std::vector<ProbeStart> spawn_probe_threads(ProbeScope& scope, std::span<const ProbeTarget> targets,
                                            std::function<bool(std::span<const SocketAddress>)> probe) {
  std::vector<ProbeStart> starts;
  starts.reserve(targets.size());
  for (const auto& target : targets) {
    // Each thread owns a copy of its candidates: the caller's list may go before the join.
    starts.push_back(scope.spawn(kProbeThreadName, [probe, candidates = target.candidates] {
      return probe(candidates);
    }));
  }
  return starts;
}

}  // namespace detail

std::vector<ProbeStart> spawn_refresh_probes(ProbeScope& scope, std::span<const ProbeTarget> targets) {
  return detail::spawn_probe_threads(scope, targets, probe_candidates_twice);
}

std::vector<ProbeStart> spawn_manual_probes(ProbeScope& scope, std::span<const ProbeTarget> targets) {
  return detail::spawn_probe_threads(scope, targets, probe_candidates_once);
}

// Call after the join. A probe that could not start or threw counts as reachable, so doubt never
// marks a target as unreachable.
std::vector<bool> probe_flags(std::span<const ProbeStart> starts) {
  std::vector<bool> flags;
  flags.reserve(starts.size());
  for (const auto& start : starts) {
    flags.push_back(!start.outcome || start.outcome->abnormal || start.outcome->reachable);
  }
  return flags;
}

// With a batch size of 8, 20 targets run as 8, 8 and 4. Each batch waits for its slowest probe,
// and flags follow the order of the targets.
std::vector<bool> probe_targets_in_batches(std::span<const ProbeTarget> targets, ProbeMode mode) {
  std::vector<bool> flags;
  flags.reserve(targets.size());
  for (std::size_t first = 0; first < targets.size(); first += kProbeBatchSize) {
    const auto batch = targets.subspan(first, std::min(kProbeBatchSize, targets.size() - first));
    ProbeScope scope(kProbeBatchSize);
    auto starts = mode == ProbeMode::Refresh ? spawn_refresh_probes(scope, batch) : spawn_manual_probes(scope, batch);
    scope.join();
    for (bool flag : probe_flags(starts)) flags.push_back(flag);
  }
  return flags;
}

}  // namespace pelvane::ffi

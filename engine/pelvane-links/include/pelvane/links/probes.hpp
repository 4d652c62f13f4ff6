#pragma once
// Reachability probes: plain TCP connects that tell whether a peer still answers at one of its
// candidate addresses. The refresh probe runs two passes 300 ms apart, the pairing probe one.
// Probes block their thread, so they run on short-lived threads "pelvane-refresh-probe", at most
// 16 at a time, each inside a ProbeScope that joins them all before it ends.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "pelvane/transport/socket_address.hpp"

namespace pelvane::ffi {

inline constexpr std::size_t kProbeBatchSize = 16;
inline constexpr std::chrono::milliseconds kProbeConnectTimeout{1000};
inline constexpr std::chrono::milliseconds kProbePassPause{300};
inline constexpr std::string_view kProbeThreadName = "pelvane-refresh-probe";

// One peer to probe: its PeerId text and its candidates in the order to try them.
struct ProbeTarget {
  std::string peer_id;
  std::vector<transport::SocketAddress> candidates;
};

// Each candidate in order gets one TCP connect of at most 1 s; the first that is accepted is
// closed at once and answers true. The twice form pauses 300 ms after a failed pass (also
// without candidates) and runs a second pass. Block the calling thread.
bool probe_candidates_twice(std::span<const transport::SocketAddress> candidates);
bool probe_candidates_once(std::span<const transport::SocketAddress> candidates);

// What a probe thread left behind: read only after its scope has joined.
struct ProbeOutcome {
  bool reachable = false;
  bool abnormal = false;  // the probe threw instead of answering
};

// The start result of one target: the running probe's outcome slot, or the error that kept
// its thread from starting.
struct ProbeStart {
  std::shared_ptr<ProbeOutcome> outcome;  // null when the thread did not start
  std::error_code start_error;
};

// A scope for the probe threads of one batch. Threads are started by the scope's owner; join()
// (or the destructor) waits for every one. It holds at most `capacity` threads: a start past
// that fails with resource_unavailable_try_again, as a start the system refuses does.
class ProbeScope {
 public:
  explicit ProbeScope(std::size_t capacity = kProbeBatchSize);
  ~ProbeScope();
  ProbeScope(const ProbeScope&) = delete;
  ProbeScope& operator=(const ProbeScope&) = delete;

  // Runs probe on a new thread named `name`; its answer (or an exception) lands in the outcome.
  ProbeStart spawn(std::string_view name, std::function<bool()> probe);
  void join();

 private:
  std::size_t m_capacity;
  std::vector<std::thread> m_threads;
};

// One probe thread per target, in target order, running probe_candidates_twice (refresh) or
// probe_candidates_once (pairing probe). The caller joins the scope, then reads probe_flags.
std::vector<ProbeStart> spawn_refresh_probes(ProbeScope& scope, std::span<const ProbeTarget> targets);
std::vector<ProbeStart> spawn_manual_probes(ProbeScope& scope, std::span<const ProbeTarget> targets);

// After the scope joined: one flag per start, in order. A thread that did not start or ended
// abnormally counts as reachable, so no peer is withdrawn for want of a probe.
std::vector<bool> probe_flags(std::span<const ProbeStart> starts);

enum class ProbeMode : std::uint8_t { Refresh, Pairing };

// Every target in batches of 16, each batch in its own scope and joined before the next; one
// flag per target in target order. Blocks the calling thread.
std::vector<bool> probe_targets_in_batches(std::span<const ProbeTarget> targets, ProbeMode mode);

namespace detail {
// The spawner behind both spawn_* functions, with the probe to run on each candidate list.
std::vector<ProbeStart> spawn_probe_threads(ProbeScope& scope, std::span<const ProbeTarget> targets,
                                            std::function<bool(std::span<const transport::SocketAddress>)> probe);
}  // namespace detail

}  // namespace pelvane::ffi

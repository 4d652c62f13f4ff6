#pragma once
// The engine's own discovery, run on the thread "pelvane-discovery" when the host does not
// run discovery: it keeps the mDNS adapter alive (restarting it when the advertisement changes
// or the responder fails, with a back-off of 1 s doubling to 30 s), re-browses after a network
// change, verifies the known instances every 5 s and hands every event to
// apply_discovery_changes.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

#include "pelvane/context/code_failure.hpp"
#include "pelvane/discovery/mdns.hpp"

namespace pelvane::ffi {

class Engine;

inline constexpr std::string_view kPlatformCapability = "platform-linux";
inline constexpr auto kDiscoveryEventWait = std::chrono::milliseconds(250);
inline constexpr auto kVerifyInterval = std::chrono::seconds(5);
inline constexpr std::size_t kVerifyBatch = 32;
inline constexpr auto kMaxRestartBackoff = std::chrono::seconds(30);

// The thread's control channel: shutdown requests, each answered with whether the adapter
// shut down cleanly. The engine keeps one end, the thread the other.
class DiscoveryControl {
 public:
  // A request to a thread that has ended answers false at once.
  std::future<bool> request_shutdown();
  // The next request, waiting at most `wait` for one.
  std::optional<std::promise<bool>> take(std::chrono::milliseconds wait);
  // The thread ended: pending and later requests answer false.
  void close();

 private:
  std::mutex m_lock;
  std::condition_variable m_ready;
  std::deque<std::promise<bool>> m_requests;
  bool m_closed = false;
};

// The advertisement from the display name, the listener port (else the fallback port) and the
// capability words, started as a new adapter. Failure: the discovery code with its detail.
CodeResult<discovery::MdnsDiscovery> local_advertisement(Engine& engine, const discovery::PeerId& peer_id);

// Starts the adapter (its failure is returned and no thread starts), installs a new control
// channel in the engine and spawns the thread; "discovery.thread_start" when it cannot.
CodeResult<void> start_discovery_thread(const std::shared_ptr<Engine>& engine,
                                        const discovery::PeerId& peer_id);

// The engine's PeerId: the first 16 bytes of its device id.
discovery::PeerId local_peer_id(const Engine& engine);

}  // namespace pelvane::ffi

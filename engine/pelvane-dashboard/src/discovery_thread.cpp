/*
 * Advertises this engine over mDNS and runs the background thread that turns discovery events into
 * dashboard changes. start_discovery_thread starts the advertisement, publishes a new
 * DiscoveryControl in the dashboard parts and moves the provider to the thread inside ThreadState.
 * The thread learns of outside changes by polling two generation counters. Shutdown requests
 * arrive as promises queued by request_shutdown, and the loop answers one and closes the control
 * when it ends.
 */
#include "pelvane/dashboard/discovery_thread.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include "pelvane/base/thread_name.hpp"
#include "pelvane/context/engine.hpp"
#include "pelvane/context/spawn.hpp"
#include "pelvane/dashboard/discovery_changes.hpp"
#include "pelvane/dashboard/log.hpp"
#include "pelvane/dashboard/parts.hpp"
#include "pelvane/discovery/codes.hpp"
#include "pelvane/relay/runtime.hpp"

namespace pelvane::ffi {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// Returns the future without waiting for the shutdown. After close() no thread would take a
// request, so it is answered false at once; testing and queueing under one lock keeps a request
// from slipping in behind close().
std::future<bool> DiscoveryControl::request_shutdown() {
  std::promise<bool> answer;
  auto future = answer.get_future();
  {
    std::lock_guard guard(m_lock);
    if (m_closed) {
      answer.set_value(false);
      return future;
    }
    m_requests.push_back(std::move(answer));
  }
  m_ready.notify_one();
  return future;
}

// Waits up to the given time; 0 ms just polls. The predicate covers spurious wakeups and a request
// queued before the wait began. The caller then owns the promise and must answer it, or the future
// throws broken_promise.
std::optional<std::promise<bool>> DiscoveryControl::take(std::chrono::milliseconds wait) {
  std::unique_lock guard(m_lock);
  m_ready.wait_for(guard, wait, [&] { return !m_requests.empty(); });
  if (m_requests.empty()) return std::nullopt;
  auto request = std::move(m_requests.front());
  m_requests.pop_front();
  return request;
}

// Answers the queued requests with false so that no caller is left waiting. Clearing the queue
// lets close() run twice, since a promise can be set only once.
void DiscoveryControl::close() {
  std::lock_guard guard(m_lock);
  m_closed = true;
  for (auto& request : m_requests) request.set_value(false);
  m_requests.clear();
}

discovery::PeerId local_peer_id(const Engine& engine) {
  return discovery::peer_id_from_device_id(engine.identity().device.device_id());
}

CodeResult<discovery::MdnsDiscovery> local_advertisement(Engine& engine, const discovery::PeerId& peer_id) {
  discovery::DiscoveryAdvertisement advertisement;
  advertisement.display_name = current_display_name(engine);
  advertisement.peer_id = peer_id;
  advertisement.capabilities = {"tls", "blake3", "files-v1", std::string(kPlatformCapability)};
  if (relay_server_enabled(engine)) advertisement.capabilities.emplace_back("relay-v1");
  const std::uint16_t bound = engine.listener.port.load();
  // A stored port of 0 counts as not bound, so the fallback port is advertised instead.
  advertisement.port = bound != 0 ? bound : engine.listener.fallback_port.load();
  auto started = discovery::start_advertising(advertisement);
  if (!started) return fail(code_failure(started.error().code(), started.error().detail()));
  return std::move(started).value();
}

namespace {

struct ThreadState {
  std::shared_ptr<Engine> engine;
  discovery::PeerId peer_id{};
  discovery::MdnsDiscovery provider;
  std::shared_ptr<DiscoveryControl> control;
};

// This request has already left the queue, so close() cannot answer it a second time. The others
// still queued get false, even when this one got true.
void answer_shutdown(ThreadState& state, std::promise<bool> request, bool shut_down) {
  engine_log(*state.engine,
                    shut_down ? "DISCOVERY desktop_shutdown_complete" : "DISCOVERY desktop_shutdown_failed");
  request.set_value(shut_down);
  state.control->close();
}

DiscoveryChange as_change(discovery::DiscoveryEvent event) {
  if (auto* observed = std::get_if<discovery::Observed>(&event)) return ResolvedChange{std::move(observed->observation)};
  if (auto* removed = std::get_if<discovery::Removed>(&event)) return RemovedChange{std::move(removed->instance)};
  return NetworkChangedChange{};
}

// A pass handles shutdown first, then a restart, a browse refresh and the periodic verification,
// and last waits for one event. The length of that wait decides how soon a shutdown request or a
// new generation is noticed.
void desktop_discovery_thread(ThreadState state) {
  Engine& engine = *state.engine;
  std::uint64_t advertisement_seen = engine.advertisement_generation.load();
  std::uint64_t network_seen = dashboard_parts(engine).discovery.refresh_generation.load();
  auto next_verification = Clock::now() + kVerifyInterval;
  seconds backoff{1};
  const char* pending_reason = nullptr;  // "advertisement" or "provider_failed"

  for (;;) {
    if (auto request = state.control->take(std::chrono::milliseconds(0))) {
      const bool shut_down = discovery::shutdown_discovery(state.provider).ok();
      return answer_shutdown(state, std::move(*request), shut_down);
    }

    const std::uint64_t advertisement_now = engine.advertisement_generation.load();
    // A pending reason forces a restart even when the generation has not moved.
    if (advertisement_now != advertisement_seen || pending_reason != nullptr) {
      const char* reason = pending_reason != nullptr ? pending_reason : "advertisement";
      (void)discovery::shutdown_discovery(state.provider);
      auto fresh = local_advertisement(engine, state.peer_id);
      if (!fresh) {
        engine_log(engine, "DISCOVERY desktop_provider_restart_failed reason=" + std::string(reason) +
                               " code=" + fresh.error().code);
        // The backoff is spent waiting for a shutdown request, so a request cuts it short.
        // Repeated failures start at 1 second and double, 1, 2, 4, until kMaxRestartBackoff caps
        // them.
        if (auto request = state.control->take(backoff)) {
          return answer_shutdown(state, std::move(*request), true);  // the provider is already down
        }
        backoff = std::min<seconds>(backoff * 2, kMaxRestartBackoff);
        // Keeps the first cause across retries, so the line logged on success still names it.
        pending_reason = reason;
        continue;
      }
      state.provider = std::move(fresh).value();
      // The generation this restart answered; a change during the restart restarts again.
      advertisement_seen = advertisement_now;
      // The fresh provider counts as the answer to refresh requests made up to this point, so no
      // browse refresh follows for them.
      network_seen = dashboard_parts(engine).discovery.refresh_generation.load();
      next_verification = Clock::now() + kVerifyInterval;
      engine_log(engine, "DISCOVERY desktop_provider_restarted reason=" + std::string(reason));
      (void)apply_discovery_changes(state.engine, NetworkChangedChange{});
      backoff = seconds{1};
    }

    if (const std::uint64_t network_now = dashboard_parts(engine).discovery.refresh_generation.load(); network_now != network_seen) {
      (void)discovery::refresh_browse(state.provider);
      network_seen = network_now;
    }
    if (Clock::now() >= next_verification) {
      (void)discovery::verify_next_service(state.provider, kVerifyBatch);
      next_verification = Clock::now() + kVerifyInterval;
    }

    auto event = discovery::receive_discovery_event(state.provider, kDiscoveryEventWait);
    if (!event) {
      engine_log(engine, "DISCOVERY desktop_provider_failed code=" + std::string(event.error().code()));
      pending_reason = "provider_failed";
      continue;
    }
    // A receive that succeeds without an event also ends the failed state.
    pending_reason = nullptr;
    if (event->has_value()) (void)apply_discovery_changes(state.engine, as_change(std::move(**event)));
  }
}

}  // namespace

CodeResult<void> start_discovery_thread(const std::shared_ptr<Engine>& engine,
                                        const discovery::PeerId& peer_id) {
  auto provider = local_advertisement(*engine, peer_id);
  if (!provider) return fail(std::move(provider).error());
  auto control = std::make_shared<DiscoveryControl>();
  {
    // Published before the thread starts, so an early shutdown request waits in the queue for the
    // first pass.
    std::lock_guard guard(dashboard_parts(*engine).discovery.control_lock);
    dashboard_parts(*engine).discovery.control = control;
  }
  // The shared_ptr keeps the lambda copyable without copying the provider; the thread body then
  // moves the state out.
  auto state = std::make_shared<ThreadState>(ThreadState{engine, peer_id, std::move(provider).value(), control});
  if (!start_thread(
          "pelvane-discovery", [state] { desktop_discovery_thread(std::move(*state)); }, engine_spawn_log(engine))) {
    // No thread will serve the published control, so closing it makes queued and later requests
    // answer false.
    control->close();
    return fail(code_failure(discovery::codes::thread_start, "the system refused the thread"));
  }
  return {};
}

}  // namespace pelvane::ffi

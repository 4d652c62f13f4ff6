// Joining and removing relays, waking the relay client tasks and re-announcing the name.

#include <ctime>
#include <future>

#include "pelvane/base/clock.hpp"
#include "pelvane/context/engine.hpp"
#include "pelvane/links/links.hpp"
#include "pelvane/links/local_addresses.hpp"
#include "pelvane/relay/client.hpp"
#include "pelvane/relay/runtime.hpp"
#include "pelvane/session/paired_devices.hpp"
#include "pelvane/session/send_connect.hpp"
#include "registration.hpp"
#include "pelvane/context/runtime.hpp"
#include "pelvane/context/spawn.hpp"

namespace pelvane::ffi {
namespace {

// Everything a join attempt knows before it dials. join_relay_server fills it from a relay link, a
// known route key or a typed address; only the link supplies a join code and an expected device
// id, so with the other two both stay empty.
struct JoinCandidate {
  std::vector<transport::SocketAddress> addresses;
  std::optional<std::string> join_code;
  // Pins the registration to one device id. Left empty, verify_relay_registration accepts
  // whichever identity answers at the address, and join_relay_server can only rule out this
  // engine's own id afterwards.
  std::optional<RelayDeviceId> expected;
  std::string name;
};

using Verified = Result<RelayRegistration, RelayRefusal>;

// Serves both parsers used by join_relay_server, the one for links and the one for plain
// addresses. An error kind without a case of its own, such as malformed text, ends as
// invalid_connection.
RelayRefusal link_error_answer(const ConnectionLinkError& error) {
  switch (error.kind) {
    case ConnectionLinkErrorKind::Expired:
    case ConnectionLinkErrorKind::Lifetime: return RelayRefusal::connection_expired;
    case ConnectionLinkErrorKind::Tampered:
    case ConnectionLinkErrorKind::IdentityMismatch: return RelayRefusal::connection_tampered;
    default: return RelayRefusal::invalid_connection;
  }
}

// An identity other than the expected one answers as a tampered link; the others as unavailable.
RelayRefusal attempt_failure_answer(const RelayAttemptFailure& failure) {
  if (failure.code == "identity.peer_not_at_address" || failure.code == "identity.key_changed" ||
      failure.code == "identity.peer_changed") {
    return RelayRefusal::connection_tampered;
  }
  if (failure.code == "relay.not_supported") return RelayRefusal::relay_not_supported;
  return RelayRefusal::relay_unavailable;
}

// The result is a view into the caller's text, not a copy, so it must not outlive it. Text made up
// of blanks alone comes back empty, which join_relay_server refuses.
std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::string listed_name(Engine& engine, std::string_view id) {
  return engine.events().listed_device_name(id).value_or(relay_route_label());
}

// Runs as a task on the runtime while join_relay_server blocks on the matching future. The
// candidate comes by value and the promise is shared, because the joining call may have timed out
// and returned by the time an answer arrives; a late result is then set on a promise that nobody
// reads.
asio::awaitable<void> verify_relay_registration(std::shared_ptr<Engine> engine, JoinCandidate candidate,
                                                std::shared_ptr<std::promise<Verified>> answer) {
  const auto expected = candidate.expected ? ExpectedPeer::device(*candidate.expected) : ExpectedPeer::any();
  auto attempt = co_await register_with_relay(*engine, std::move(candidate.addresses), expected,
                                              std::move(candidate.join_code),
                                              kRelayRegisterAckWait);
  if (attempt) {
    answer->set_value(std::move(attempt).value());
  } else {
    answer->set_value(fail(attempt_failure_answer(attempt.error())));
  }
}

// Stores the relay first, then updates the in-memory entry, then starts the client task. When the
// row can't be stored the function returns before anything in memory changes, so a refused join
// leaves a running client for that relay alone. The storage lock is released before client_state
// is taken, so the two are not nested here.
RelayOutcome save_relay_and_start_client(const std::shared_ptr<Engine>& engine, RelayRegistration registration,
                                         std::vector<transport::SocketAddress> addresses, const std::string& name) {
  auto& relay = relay_runtime(*engine);
  const auto id = registration.device_id;
  {
    std::lock_guard guard(engine->storage.lock);
    if (!engine->storage.repository) return RelayRefusal::relay_unavailable;
    auto saved = engine->storage.repository->upsert_saved_relay({id, name, socket_addrs_to_strings(addresses), now_unix_ms()});
    if (!saved) {
      // A constraint violation from the upsert is reported as the limit on saved relays; other
      // storage errors, like an absent repository, answer as unavailable.
      return saved.error().code() == storage::codes::constraint_violation ? RelayRefusal::relay_limit_reached
                                                                          : RelayRefusal::relay_unavailable;
    }
  }
  std::shared_ptr<transport::BroadcastSignal> old_stop;
  std::uint64_t generation = 0;
  {
    std::lock_guard guard(relay.client_state);
    // The counter stops at UINT64_MAX instead of wrapping to 0, so a later join never gets a lower
    // generation than an earlier one.
    relay.next_relay_generation =
        relay.next_relay_generation == UINT64_MAX ? UINT64_MAX : relay.next_relay_generation + 1;
    generation = relay.next_relay_generation;
    auto& entry = relay.relay_connections[id];
    // Joining a relay that is already known reuses its entry. The old stop signal has to be moved
    // out before a new one is assigned below, or the client task of the earlier join could no
    // longer be told to end.
    old_stop = std::move(entry.stop);
    entry.display_name = name;
    entry.addresses = std::move(addresses);
    entry.last_error.clear();
    entry.relay_device_id = id;
    entry.generation = generation;
    // Fresh signal objects separate the new client from the old one: notifying the old stop signal
    // doesn't touch whoever waits on these.
    entry.wake = std::make_shared<transport::BroadcastSignal>();
    entry.stop = std::make_shared<transport::BroadcastSignal>();
  }
  // Notified after the lock is released, so that a task woken by it can take client_state without
  // waiting for this thread.
  if (old_stop) old_stop->notify_all();
  // The rebuild locks client_state itself, so it has to come after the block above has ended.
  rebuild_relay_peer_devices(*engine);
  (void)spawn_relay_client(engine, id, generation, std::move(registration));
  // An empty outcome means success; a RelayRefusal in it means the join failed.
  return std::nullopt;
}

// Waits for room in a connection's queue; a closed queue drops the envelope.
asio::awaitable<void> queue_relay_envelope(RelayControlSender sender, protocol::Envelope envelope) {
  (void)co_await sender.send(std::move(envelope));
}

}  // namespace

// Turns the input into a candidate, lets a runtime task register with the relay, then saves the
// result. The calling thread is blocked for up to kRelayJoinWait, so this must not be called from
// the only thread that runs the runtime executor: the task it waits for could then not proceed.
RelayOutcome join_relay_server(const std::shared_ptr<Engine>& engine_handle, std::string_view raw) {
  auto& engine = *engine_handle;
  // An engine that is serving as a relay itself doesn't join another one.
  if (relay_server_enabled(engine)) return RelayRefusal::relay_unavailable;
  const auto input = trim(raw);
  if (input.empty()) return RelayRefusal::invalid_connection;
  const auto& own_id = engine.identity().device.device_id();

  JoinCandidate candidate;
  if (input.starts_with("pelvane://") || is_relay_link(input)) {
    const std::time_t now = std::time(nullptr);
    // std::time reports failure as -1. Without this check the cast below would turn it into
    // 18446744073709551615, a time far beyond any link's expiry.
    if (now < 0) return RelayRefusal::invalid_connection;
    auto link = parse_relay_link(input, static_cast<std::uint64_t>(now));
    if (!link) return link_error_answer(link.error());
    // A link names its device, so a link to this engine can be refused before dialing. The other
    // input forms are compared by id only after the relay has answered.
    if (link->device_id == own_id) return RelayRefusal::self_connection;
    // As a connect link's: a crafted relay link must not make this engine dial its own machine.
    candidate.addresses = engine.identity().links_reach_loopback ? link->addresses : relay_link_candidates(*link);
    // The filter for candidates may leave nothing to dial even though the link itself was valid.
    if (candidate.addresses.empty()) return RelayRefusal::relay_unavailable;
    candidate.join_code = link->join_code;
    candidate.expected = link->device_id;
    // A provisional name, used only if the relay reports none. It shows the link's first address
    // as written, which may be one that the candidate filter left out.
    candidate.name = link->addresses.empty() ? relay_route_label()
                                             : relay_route_label() + " " + link->addresses.front().to_string();
  } else if (auto route = engine.routes.get(std::string(input))) {
    // The input matched a key of the route table exactly. Text that is neither a link nor such a
    // key is tried as a socket address in the next branch.
    candidate.addresses = route->candidates;
    candidate.name = listed_name(engine, input);
  } else {
    auto address = parse_socket_address(input);
    if (!address) return link_error_answer(address.error());
    // is_self_route takes a whole route, so the single address is wrapped in one just for this
    // check.
    PeerRoute own_route;
    own_route.candidates = {*address};
    if (is_self_route(engine, own_route)) return RelayRefusal::self_connection;
    candidate.addresses = {*address};
    candidate.name = relay_route_label() + " " + address->to_string();
  }

  auto executor = runtime_executor(engine);
  if (!executor) return RelayRefusal::relay_unavailable;
  auto answer = std::make_shared<std::promise<Verified>>();
  auto verified = answer->get_future();
  // Copied here because the candidate is moved into the task below, while the addresses and the
  // name are still needed once the answer is in.
  const auto candidates = candidate.addresses;
  const auto provisional = candidate.name;
  spawn_task(*executor, "verify_relay_registration",
             verify_relay_registration(engine_handle, std::move(candidate), answer), relay_task_log(engine));
  // Running out of time doesn't cancel the task. It may still finish its registration, but nothing
  // is saved from it and no client is started.
  if (verified.wait_for(kRelayJoinWait) != std::future_status::ready) {
    return RelayRefusal::relay_unavailable;
  }
  auto registration = verified.get();
  if (!registration) return registration.error();
  // Catches a route key or address that led back to this engine, where no device id was known
  // before dialing.
  if (registration->device_id == own_id) return RelayRefusal::self_connection;

  // The address that answered goes first and the remaining candidates follow without duplicates.
  // With candidates A, B, C and an answer from B, the saved order is B, A, C.
  std::vector<transport::SocketAddress> addresses = {registration->address};
  for (const auto& address : candidates) {
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) addresses.push_back(address);
  }
  const std::string name = registration->display_name.empty() ? provisional : registration->display_name;
  return save_relay_and_start_client(engine_handle, std::move(registration).value(), std::move(addresses), name);
}

// Drops the live entry first and the stored row second. The outcome depends on the row alone:
// relay_not_found is returned when no row was deleted, even if a live entry was just stopped.
RelayOutcome remove_relay_server(Engine& engine, std::string_view text) {
  auto id = parse_relay_device_id(text);
  if (!id) return RelayRefusal::relay_not_found;
  std::shared_ptr<transport::BroadcastSignal> stop;
  {
    std::lock_guard guard(relay_runtime(engine).client_state);
    if (auto found = relay_runtime(engine).relay_connections.find(*id); found != relay_runtime(engine).relay_connections.end()) {
      // The signal is taken out before the entry is erased, so it can still be notified once the
      // lock is released.
      stop = std::move(found->second.stop);
      relay_runtime(engine).relay_connections.erase(found);
    }
  }
  if (stop) stop->notify_all();
  bool deleted = false;
  {
    std::lock_guard guard(engine.storage.lock);
    if (engine.storage.repository) {
      auto removed = engine.storage.repository->delete_saved_relay(*id);
      // Two conditions in one: the statement must have succeeded, and it must have reported a
      // deleted row.
      deleted = removed && *removed;
    }
  }
  if (!deleted) return RelayRefusal::relay_not_found;
  rebuild_relay_peer_devices(engine);
  return std::nullopt;
}

// Collects shared pointers under the lock and notifies afterwards. The copies keep each signal
// alive even if its relay is removed between the two steps.
void wake_relay_clients(Engine& engine) {
  std::vector<std::shared_ptr<transport::BroadcastSignal>> wakes;
  {
    std::lock_guard guard(relay_runtime(engine).client_state);
    for (const auto& [id, entry] : relay_runtime(engine).relay_connections) {
      if (entry.wake) wakes.push_back(entry.wake);
    }
  }
  for (const auto& wake : wakes) wake->notify_all();
}

// Narrower than wake_relay_clients: only relays that are not connected and whose device has a
// route with at least one address are woken, since just those gain from trying again.
void wake_relays_for_routes(Engine& engine) {
  // Copies the keys out as strings, so nothing refers into the route table once inspect returns
  // and client_state is locked.
  auto keys = engine.routes.inspect([](const std::map<std::string, PeerRoute>& routes) {
    std::set<std::string> out;
    for (const auto& [key, route] : routes) {
      if (!route.candidates.empty()) out.insert(key);
    }
    return out;
  });
  if (keys.empty()) return;
  std::vector<std::shared_ptr<transport::BroadcastSignal>> wakes;
  {
    std::lock_guard guard(relay_runtime(engine).client_state);
    for (const auto& [id, entry] : relay_runtime(engine).relay_connections) {
      if (entry.connected || !entry.wake) continue;
      // A device's route can be filed under its full peer id text or under its fallback id, so
      // both are looked up, as rebuild_relay_peer_devices does.
      if (keys.contains(peer_id_text(id)) || keys.contains(qr_fallback_id(id))) wakes.push_back(entry.wake);
    }
  }
  for (const auto& wake : wakes) wake->notify_all();
}

// Sends a new RelayRegister over each live control connection instead of reconnecting. The senders
// are copied under the lock, and all sending happens after it is released.
void announce_display_name_to_relays(Engine& engine_ref) {
  auto* engine = &engine_ref;
  const auto name = current_display_name(*engine);
  std::vector<RelayControlSender> targets;
  {
    std::lock_guard guard(relay_runtime(*engine).client_state);
    for (const auto& [id, entry] : relay_runtime(*engine).relay_connections) {
      if (entry.connected && entry.control_sender) targets.push_back(*entry.control_sender);
    }
  }
  // Without a connected relay no executor is requested, and the function goes straight to
  // publishing the section.
  const auto executor = targets.empty() ? std::nullopt : runtime_executor(*engine);
  if (executor) {
    const auto capabilities = relay_register_capabilities(*engine);
    for (auto& target : targets) {
      // Each announcement numbers its message under a session id of its own.
      auto session_id = generate_session_id();
      // Failing to get an id skips this relay only; the loop goes on to the next.
      if (!session_id) continue;
      SessionMessageIds ids{*session_id, 1};
      protocol::RelayRegister registration;
      registration.display_name = name;
      registration.platform = "linux";
      registration.capabilities = capabilities;
      // Sending may have to wait for room in the queue. One task per relay keeps a slow connection
      // from holding up the caller or the other relays.
      spawn_task(*executor, "queue_relay_envelope",
                 queue_relay_envelope(std::move(target),
                                      next_envelope(ids, std::move(registration), protocol::MessageType::relay_register)),
                 relay_task_log(*engine));
    }
  }
  publish_relay_snapshot_if_changed(*engine);
}

}  // namespace pelvane::ffi

/*
 * Finds the peer of a send and returns an authenticated connection to it, a failure or a
 * cancellation. connect_or_cancel runs connect_send_peer beside a task that waits for the user's
 * cancel. Each attempt of connect_send_peer waits for a route, has connect_by_route open a direct
 * or relayed connection, then authenticates the device at the far end. Where tasks run side by
 * side they share one Waker: the parent sleeps on it, rechecks the tasks' ended flags after a
 * wake, and a guard object stops the tasks on each way out.
 */
#include "pelvane/session/send_connect.hpp"

#include <random>

#include <asio/this_coro.hpp>

#include "pelvane/context/child_tasks.hpp"
#include "pelvane/context/codes.hpp"
#include "pelvane/context/engine.hpp"
#include "pelvane/session/paired_devices.hpp"
#include "pelvane/session/relay_hooks.hpp"
#include "pelvane/transport/codes.hpp"

namespace pelvane::ffi {
namespace {

using RaceOutcome = Result<transport::SecureConnection, ConnectFailure>;
using RelayOutcome = Result<transport::SecureConnection, EngineFailure>;

constexpr std::string_view kRelayFailureMessage = "All direct and relay connection candidates failed.";

// The separator goes in once the text so far is not empty, so leading empty parts leave no mark:
// {"", "a"} gives "a", while {"a", "", "b"} gives "a,,b".
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

// Keeps the relay's own code, which decides in connect_send_peer whether another attempt follows,
// but puts a fixed stage and message in place of the relay's. The causes text of the direct race
// travels along for the log. route_refused and all_timed_out are not set here, as they describe
// direct candidates.
ConnectFailure relay_failure(const EngineFailure& relay, std::string causes) {
  ConnectFailure out;
  out.failure = EngineFailure{relay.code, "relay", std::string(kRelayFailureMessage)};
  out.causes = std::move(causes);
  return out;
}

// The child tasks own what they use: they may outlive the operation that dropped them.
asio::awaitable<RelayOutcome> dial_relay(Engine& engine, transport::ClientConnector connector,
                                         PeerRoute route) {
  co_return co_await dial_relay_tunnel(engine, connector, route);
}

// Breaks the tie when two tasks are both found ended after one wake, so that neither has a fixed
// priority. One generator per thread means that no lock is needed.
bool random_bit() {
  thread_local std::minstd_rand generator(std::random_device{}());
  return (generator() & 1u) != 0;
}

// The direct race, with a relay dial beside it once the race has run 1 s without a result,
// and the relay as the fallback of a failed race.
asio::awaitable<Result<RouteConnection, ConnectFailure>> race_with_relay_fallback(
    Engine& engine, const transport::ClientConnector& connector, const PeerRoute& route) {
  // Needs at least one relay route, since front() of an empty list is undefined; connect_by_route
  // comes here only with relay routes and direct candidates both present.
  const auto& first_relay = route.relay_routes.front();
  const std::string labels = "peer=" + short_device_id(first_relay.peer_device_id);
  const std::string relay = relay_label(first_relay);
  auto executor = co_await asio::this_coro::executor;
  auto waker = std::make_shared<detail::Waker>(executor);
  auto race = detail::spawn_task(executor, race_connection_candidates(connector, route.candidates), waker);
  std::shared_ptr<detail::TaskState<RelayOutcome>> dial;
  // Runs on each co_return below, so the losing task is stopped as soon as a result is chosen. It
  // refers to the pointers and not to the tasks because dial is still null here and is filled in
  // later. Being declared after both pointers, it is destroyed before them.
  struct StopChildren {
    std::shared_ptr<detail::TaskState<RaceOutcome>>& race;
    std::shared_ptr<detail::TaskState<RelayOutcome>>& dial;
    ~StopChildren() {
      detail::stop_task(*race);
      if (dial) detail::stop_task(*dial);
    }
  } stop_children{race, dial};

  // Gives the race's own error if it has one. A race that is still running, or that ended without
  // an outcome, yields peer_unreachable, so this can be called on the cancelled paths too.
  auto race_failure = [&]() -> ConnectFailure {
    if (race->outcome && !*race->outcome) return race->outcome->error();
    return ConnectFailure{engine_failure("connection", codes::peer_unreachable)};
  };
  // Reads through dial, so it may be called only after the relay task has been spawned; the
  // fallback within the head start uses the error of its own dial instead.
  auto dial_failure = [&]() -> EngineFailure {
    if (dial->outcome && !*dial->outcome) return dial->outcome->error();
    return engine_failure("relay", codes::relay_unavailable);
  };
  auto log_fallback = [&] {
    engine_log(engine, "RELAY_ROUTE direct_failed_fallback_relay " + labels +
                           " direct_code=" + race_failure().failure.code + " relay=" + relay);
  };
  const auto head_start = transport::deadline_after(transport::Duration::from_secs(kRelayHeadStart.count()));
  // A wake does not by itself mean that the race is over, so both conditions are tested again. A
  // race that fails after 300 ms leaves the loop at once and the relay is dialled then, without
  // waiting out the head start.
  while (!race->ended && std::chrono::steady_clock::now() < *head_start) {
    const auto wake = co_await waker->wait(head_start);
    if (wake == detail::Waker::Wake::cancelled) co_return fail(race_failure());
  }
  // The race ended within the head start, so no second task is running and the relay can be
  // dialled inline. If that fails too, the result carries the relay's code and the race's causes.
  if (race->ended) {
    if (race->outcome && *race->outcome) co_return RouteConnection{std::move(*race->outcome).value(), false};
    log_fallback();
    auto relayed = co_await dial_relay_tunnel(engine, connector, route);
    if (!relayed) co_return fail(relay_failure(relayed.error(), race_failure().causes));
    co_return RouteConnection{std::move(relayed).value(), true};
  }

  engine_log(engine, "RELAY_ROUTE direct_slow_parallel_relay " + labels + " relay=" + relay);
  dial = detail::spawn_task(executor, dial_relay(engine, connector, route), waker);
  // These mark results that have been dealt with, since ended stays true and would otherwise be
  // handled again on each pass. If the race fails first, race_done is set and the loop waits on; a
  // relay that then connects is returned, and one that fails ends the call with both failures
  // joined.
  bool race_done = false;
  bool dial_done = false;
  for (;;) {
    const bool race_ready = !race_done && race->ended;
    const bool dial_ready = !dial_done && dial->ended;
    // With both ended, the coin picks which result is looked at first. If that one is a failure
    // the loop comes round and takes the other, so a success on either side is found whatever the
    // coin says.
    if (race_ready && (!dial_ready || random_bit())) {
      race_done = true;
      if (race->outcome && *race->outcome) co_return RouteConnection{std::move(*race->outcome).value(), false};
      if (dial_done) co_return fail(relay_failure(dial_failure(), race_failure().causes));
      log_fallback();
      continue;
    }
    if (dial_ready) {
      dial_done = true;
      if (dial->outcome && *dial->outcome) co_return RouteConnection{std::move(*dial->outcome).value(), true};
      if (race_done) co_return fail(relay_failure(dial_failure(), race_failure().causes));
      continue;
    }
    // No deadline here: the wait ends when a child wakes it or the operation is cancelled. How
    // long a dial may take is left to the dials themselves.
    const auto wake = co_await waker->wait(std::nullopt);
    if (wake == detail::Waker::Wake::cancelled) co_return fail(race_failure());
  }
}

// Waits for the back-off before an attempt; a route change or a transfer control command
// (both raise the route-change signal) ends it early.
asio::awaitable<void> back_off(Engine& engine, std::chrono::milliseconds delay) {
  // Subscribed before the cancellation check and the wait, so that a signal raised in between
  // still ends the back-off early.
  auto ticket = engine.routes.subscribe(co_await asio::this_coro::executor);
  if (detail::is_cancelled(co_await asio::this_coro::cancellation_state)) co_return;
  (void)co_await ticket.wait(transport::deadline_after(transport::Duration::from_millis(delay.count())));
}

std::string candidates_text(const std::vector<ConnectionCandidate>& candidates) {
  return join(socket_addrs_to_strings(candidates), ",");
}

}  // namespace

std::vector<std::string> socket_addrs_to_strings(const std::vector<transport::SocketAddress>& addresses) {
  std::vector<std::string> out;
  out.reserve(addresses.size());
  for (const auto& address : addresses) out.push_back(address.to_string());
  return out;
}

std::string initial_retry_stopped_line(std::string_view transfer_id, std::uint64_t attempt) {
  return "SEND initial_retry_stopped transfer_id=" + std::string(transfer_id) +
         " attempt=" + std::to_string(attempt) + " reason=all_candidates_timed_out";
}

// Decides for both connecting and authenticating whether another attempt may help; any other code
// ends the send at once. Relay codes come through here unchanged, so a failed relay is retried
// only when it reports one of these. A missing route is not judged here: connect_send_peer moves
// to its next attempt by itself.
bool is_retryable_connect_code(std::string_view code) {
  return code == transport::codes::io || code == transport::codes::closed || code == transport::codes::timeout ||
         code == transport::codes::tls_handshake || code == codes::peer_unreachable;
}

// Chooses among three ways. Without relay routes the direct race decides alone, and its failure
// keeps the flags that connect_send_peer reads. With relay routes but force_relay set, or no
// direct candidate, the relay is dialled alone. With both kinds of route the race gets its head
// start and the relay backs it up.
asio::awaitable<Result<RouteConnection, ConnectFailure>> connect_by_route(Engine& engine,
                                                                          const transport::ClientConnector& connector,
                                                                          const PeerRoute& route) {
  if (route.relay_routes.empty()) {
    auto raced = co_await race_connection_candidates(connector, route.candidates);
    if (!raced) co_return fail(std::move(raced).error());
    co_return RouteConnection{std::move(raced).value(), false};
  }
  if (engine.identity().force_relay || route.candidates.empty()) {
    auto relayed = co_await dial_relay_tunnel(engine, connector, route);
    // No race took place, so the causes text is just "relay".
    if (!relayed) co_return fail(relay_failure(relayed.error(), "relay"));
    co_return RouteConnection{std::move(relayed).value(), true};
  }
  co_return co_await race_with_relay_fallback(engine, connector, route);
}

// Strings and connector are taken by value because this runs as a child task whose caller may be
// gone before it ends; the engine is a reference and must outlive it. After the last attempt, or a
// failure that cannot be retried, the most recent failure is returned.
asio::awaitable<Result<PeerConnection, EngineFailure>> connect_send_peer(Engine& engine,
                                                                         std::string transfer_id,
                                                                         std::string target_key,
                                                                         transport::ClientConnector connector) {
  const std::string tag = "transfer_id=" + transfer_id;
  // Set in advance so that a cancellation before any attempt has failed still has a failure to
  // return.
  EngineFailure last = engine_failure("route_lookup", codes::peer_unavailable);
  // Each holds the candidate list of the latest attempt if that attempt was refused or timed out
  // throughout. Any other result clears them, so an old verdict is not applied to a route that has
  // behaved differently since.
  std::optional<std::vector<ConnectionCandidate>> refused;
  std::optional<std::vector<ConnectionCandidate>> timed_out;

  for (int attempt = 1; attempt <= kSendConnectAttempts; ++attempt) {
    const std::string at = tag + " attempt=" + std::to_string(attempt);
    if (attempt > 1) {
      engine.events().transfer_phase(transfer_id, TransferPhase::retrying, std::uint64_t{0}, std::nullopt);
      // The second attempt uses entry 0, the third entry 1, so the table needs
      // kSendConnectAttempts - 1 entries. Raising the number of attempts means extending the
      // table.
      co_await back_off(engine, kSendConnectBackoffs[attempt - 2]);
    }
    auto route = co_await wait_for_peer_route(engine, target_key);
    // back_off returns nothing that tells a cancelled wait from a finished one, so cancellation is
    // tested here, before the route is used.
    if (detail::is_cancelled(co_await asio::this_coro::cancellation_state)) co_return fail(last);
    // A lookup without a route uses up one attempt but does not end the send: the peer may be
    // announced again by the next one.
    if (!route) {
      refused.reset();
      timed_out.reset();
      last = engine_failure("route_lookup", codes::peer_unavailable);
      engine_log(engine, "SEND initial_retry " + at + " stage=route_lookup code=connection.peer_unavailable");
      continue;
    }
    const bool direct_only = route->relay_routes.empty();
    // Stops early when the previous attempt timed out on these very addresses and there is no
    // relay to turn to. If attempt 1 timed out on A and B and attempt 2 finds A and B again, it
    // gives up without dialling. The comparison includes order, so B, A counts as a new route and
    // is tried.
    if (!route->candidates.empty() && direct_only && timed_out && *timed_out == route->candidates) {
      engine_log(engine, initial_retry_stopped_line(transfer_id, static_cast<std::uint64_t>(attempt)));
      break;
    }
    engine.events().transfer_phase(transfer_id, TransferPhase::preparing, std::uint64_t{0}, std::nullopt);
    engine_log(engine, "SEND route_lookup " + tag + " target_id=" + target_key + " attempt=" +
                           std::to_string(attempt) + " candidates=" + candidates_text(route->candidates));

    // An address where another device answers is left out, and the rest of the route is tried
    // within the same attempt: a stranger announcing the peer's id must not hide the peer.
    PeerRoute remaining = *route;
    // Goes round again only after another device has answered at a direct address. With candidates
    // A and B and a stranger at A, the second pass dials B with no back-off and no attempt spent.
    // The outcomes of other kinds return or break.
    for (;;) {
      auto connected = co_await connect_by_route(engine, connector, remaining);
      if (detail::is_cancelled(co_await asio::this_coro::cancellation_state)) co_return fail(last);
      if (!connected) {
        auto& failure = connected.error();
        engine_log(engine, "SEND initial_retry " + at + " stage=" + std::string(failure.failure.stage) +
                               " code=" + failure.failure.code + " causes=" + failure.causes);
        // Both verdicts are kept for routes without a relay alone. With a relay in play the
        // failure may be the relay's, which says nothing about the direct addresses.
        if (failure.route_refused && direct_only) {
          refused = route->candidates;
        } else {
          refused.reset();
        }
        if (failure.all_timed_out && !route->candidates.empty() && direct_only) {
          timed_out = route->candidates;
        } else {
          timed_out.reset();
        }
        last = failure.failure;
        if (!is_retryable_connect_code(last.code)) co_return fail(last);
        break;  // the next attempt
      }

      // A connection was made, so the addresses neither refused nor timed out this time, whatever
      // authentication says next.
      refused.reset();
      timed_out.reset();
      auto& connection = connected->connection;
      const bool via_relay = connected->via_relay;
      engine_log(engine, "SEND authentication_started " + at + " actual_peer=" +
                             connection.peer_addr().to_string() + " via_relay=" + (via_relay ? "true" : "false"));
      // Through a relay the far end must be the target itself: the relay never chooses the peer.
      const auto expected = via_relay && !route->relay_routes.empty()
                                ? ExpectedPeer::device(route->relay_routes.front().peer_device_id)
                                : route->expected_peer;
      auto peer = co_await authenticate_as_client(engine, connection, expected, std::nullopt, true);
      if (detail::is_cancelled(co_await asio::this_coro::cancellation_state)) co_return fail(last);
      if (peer) co_return PeerConnection{std::move(connection), std::move(peer).value(), via_relay};

      const std::string code = peer.error().code;
      engine_log(engine, "SEND initial_retry " + at + " stage=authentication code=" + code);
      // Read before the close because the branch below still needs the address afterwards.
      const auto peer_address = connection.peer_addr();
      (void)co_await transport::close_connection(connection);
      last = engine_failure("authentication", code);
      if (code == codes::peer_not_at_address) {
        // Another device answers at this address now; only a direct address can be forgotten.
        if (via_relay) co_return fail(last);
        // The address goes from the stored pairing as well as from this attempt's copy, so that
        // neither a later lookup nor the next pass takes it from there again.
        forget_paired_address(engine, target_key, peer_address);
        std::erase(remaining.candidates, peer_address);
        // With no candidate left but a relay route present, the next pass goes on:
        // connect_by_route sees the empty list and dials the relay alone.
        if (remaining.candidates.empty() && remaining.relay_routes.empty()) co_return fail(last);
        continue;
      }
      if (!is_retryable_connect_code(code)) co_return fail(last);
      break;  // the next attempt
    }
  }
  // Set only if the last attempt that got as far as a result was refused, so an early refusal
  // followed by a timeout or a missing route raises no event. The result returned is the same
  // either way.
  if (refused) (void)engine.events().route_refused(engine, target_key, *refused, "send");
  co_return fail(last);
}

// Returns when this transfer is marked Cancelled or when the waiting task itself is cancelled; the
// two look alike to the caller. The signal is not tied to one transfer or one state, so each wake
// leads to another look at the map.
asio::awaitable<void> wait_for_cancel_signal(Engine& engine, std::string transfer_id) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto ticket = engine.transfer_control.signal.subscribe(executor);
    {
      // Held for the lookup only. The scope closes before the co_await, since a suspended
      // coroutine must not keep a mutex that another thread may want or resume on a thread that
      // does not own it.
      std::lock_guard guard(engine.transfer_control.lock);
      auto it = engine.transfer_control.states.find(transfer_id);
      if (it != engine.transfer_control.states.end() && it->second == TransferControlState::Cancelled) co_return;
    }
    if (detail::is_cancelled(co_await asio::this_coro::cancellation_state)) co_return;
    (void)co_await ticket.wait(std::nullopt);
  }
}

namespace {

// Gives the void wait a value, because connect_or_cancel recognises a finished wait by the
// presence of an outcome, not by what the outcome is.
asio::awaitable<bool> cancel_wait_task(Engine& engine, std::string transfer_id) {
  co_await wait_for_cancel_signal(engine, std::move(transfer_id));
  co_return true;
}

}  // namespace

asio::awaitable<ConnectOrCancel> connect_or_cancel(Engine& engine, std::string transfer_id,
                                                   std::string target_key, transport::ClientConnector connector) {
  auto executor = co_await asio::this_coro::executor;
  auto waker = std::make_shared<detail::Waker>(executor);
  auto cancel = detail::spawn_task(executor, cancel_wait_task(engine, transfer_id), waker);
  auto connect = detail::spawn_task(
      executor, connect_send_peer(engine, transfer_id, std::move(target_key), std::move(connector)), waker);
  // Stops both tasks on each way out, so that a cancel ends the dialling and a result ends the
  // wait for a cancel. The references stay valid because the pointers behind them are declared
  // earlier and destroyed later.
  struct StopBoth {
    detail::TaskState<bool>& cancel;
    detail::TaskState<Result<PeerConnection, EngineFailure>>& connect;
    ~StopBoth() {
      detail::stop_task(cancel);
      detail::stop_task(connect);
    }
  } stop_both{*cancel, *connect};
  for (;;) {
    const bool cancelled = cancel->ended && cancel->outcome;
    // If both have ended, the coin may let the connection win over a cancel. The cancel is not
    // lost by that: its state stays in the engine, and run_send_session looks at it again before
    // it sends the offer.
    if (connect->ended && (!cancelled || random_bit())) {
      if (!connect->outcome) co_return engine_failure("connection", codes::peer_unreachable);  // ended abnormally
      if (*connect->outcome) co_return std::move(*connect->outcome).value();
      co_return std::move(*connect->outcome).error();
    }
    if (cancelled) co_return ConnectCancelled{};
    auto wake = co_await waker->wait(std::nullopt);
    // Cancelling the whole operation is reported in the same way as a cancel by the user.
    if (wake == detail::Waker::Wake::cancelled) co_return ConnectCancelled{};
  }
}

}  // namespace pelvane::ffi

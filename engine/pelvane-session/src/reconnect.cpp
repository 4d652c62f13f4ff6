/*
 * Takes up an interrupted send again on a new connection and sends only what the receiver still
 * lacks. Each turn of the main loop checks the transfer's control state, backs off, dials and
 * authenticates, exchanges the resume query and then sends the missing ranges. A lost connection
 * leads to another turn, while other error codes end the loop. A cancel is reported over the open
 * connection if there is one, and otherwise by a time-limited task that dials anew. The back-off
 * state and the last seen route generation carry over from turn to turn.
 */
#include "pelvane/session/reconnect.hpp"

#include <algorithm>

#include <asio/this_coro.hpp>

#include "pelvane/context/blocking.hpp"
#include "pelvane/context/child_tasks.hpp"
#include "pelvane/context/engine.hpp"
#include "pelvane/core/resume_plan.hpp"
#include "pelvane/session/authentication.hpp"
#include "pelvane/session/control.hpp"
#include "pelvane/session/payload.hpp"
#include "pelvane/session/persistence.hpp"
#include "pelvane/session/send_connect.hpp"

namespace pelvane::ffi {
namespace {

// What a fresh cancel delivery reports, owned by the delivery task: a dropped delivery may
// still finish its last step after the caller has gone.
struct DeliveryProgress {
  std::uint64_t attempts = 0;
  std::string_view last_stage = "no_route";
};

// The coroutine owns its arguments, so the references handed on stay valid for the whole delivery
// even if the caller has stopped waiting.
asio::awaitable<bool> deliver_owned(Engine& engine, SendTransferContext transfer, std::string route_key,
                                    transport::ClientConnector connector, std::shared_ptr<DeliveryProgress> progress) {
  co_return co_await deliver_cancel_via_reconnect(engine, transfer, route_key, connector, progress->attempts,
                                                  progress->last_stage);
}

// The control check of the loop: go on, or the transfer was cancelled (Dormant included).
asio::awaitable<bool> wait_until_running(Engine& engine, const ReconnectInput& input) {
  const auto state = transfer_control_state(engine, input.transfer_id);
  if (state == TransferControlState::Dormant || state == TransferControlState::Cancelled) co_return false;
  // A running transfer still waits while background work is blocked, just like a paused one.
  if (state == TransferControlState::Running && !engine.sessions.background_blocked.load()) co_return true;
  // Items are marked interrupted and published before the wait, so the details do not show them as
  // moving during a pause of unknown length.
  if (input.tracker != nullptr) {
    interrupt_detail_items(*input.tracker, engine.clock().now());
    engine.events().details_changed(*input.tracker, engine.clock().now(), DetailPublish::now);
  }
  co_return static_cast<bool>(co_await wait_while_paused(engine, input.transfer_id));
}

SendTransferContext resume_request(const ReconnectInput& input) {
  return build_resume_request(input.transfer_id, input.session_id, input.peer_device_id, input.manifest_digest,
                              input.files);
}

// The result is the cancelled code whether or not the notice got through; its delivery is only
// logged.
asio::awaitable<CodeResult<void>> cancelled_without_connection(Engine& engine, const ReconnectInput& input,
                                                               std::string_view reason) {
  auto request = resume_request(input);
  (void)co_await notify_cancel_via_reconnect(kCancelReconnectLimit, engine, input.target, input.connector, request,
                                             reason);
  co_return fail(code_failure(kTransferCancelled));
}

// At most one of the two fields is set.
struct Attempt {
  std::optional<PeerConnection> connected;
  std::optional<std::string> final_code;  // ends the loop
};

// Steps of one attempt up to an authenticated connection; none (and no code) means "try again".
asio::awaitable<Attempt> dial_and_authenticate(Engine& engine, const ReconnectInput& input) {
  Attempt out;
  // Looked up anew for each attempt, so a route that changed during the back-off is used straight
  // away.
  auto route = lookup_peer_route(engine, input.target, input.peer_device_id);
  if (!route || (route->relay_routes.empty() && route->candidates.empty())) co_return out;
  auto connected = co_await connect_by_route(engine, input.connector, *route);
  if (!connected) co_return out;
  if (connected->via_relay) {
    // A relayed connection is logged as "local" when the route lists no relay, and otherwise under
    // the label of the first one listed.
    const std::string relay = route->relay_routes.empty() ? "local" : relay_label(route->relay_routes.front());
    engine_log(engine, "RELAY_ROUTE resume_via_relay peer=" + short_device_id(input.peer_device_id) +
                           " relay=" + relay + " transfer_id=" + input.transfer_id);
  }
  auto peer = co_await authenticate_as_client(engine, connected->connection, route->expected_peer, input.session_id,
                                              false);
  if (!peer) {
    // A connection lost during authentication leaves both fields empty and is retried; any other
    // refusal ends the loop with its own code.
    if (!is_connection_loss_code(peer.error().code)) out.final_code = peer.error().code;
    co_return out;
  }
  // Authenticating is not enough: the rest of the files may only go to the device the transfer was
  // started with, so a different one ends the loop.
  if (peer->peer.device_id != input.peer_device_id) {
    out.final_code = "identity.peer_changed";
    co_return out;
  }
  out.connected.emplace(PeerConnection{std::move(connected->connection), std::move(peer).value(), connected->via_relay});
  co_return out;
}

struct Exchange {
  bool done = false;                     // the receiver holds everything
  std::optional<core::ResumePlan> plan;  // else
};

// One query, one reply. A resume map becomes a plan, and the answer that the transfer is already
// completed counts as success without a plan.
asio::awaitable<CodeResult<Exchange>> exchange_resume(Engine& engine, const ReconnectInput& input,
                                                      PeerLink link) {
  const auto envelope = next_envelope(link.ids, build_resume_query(engine, resume_request(input)),
                                      protocol::MessageType::resume_query);
  if (auto sent = co_await send_envelope(link.connection, link.state, envelope); !sent) {
    co_return fail(std::move(sent).error());
  }
  auto reply = co_await read_envelope(link.connection, link.state);
  if (!reply) co_return fail(std::move(reply).error());
  if (auto* map = std::get_if<protocol::ResumeMap>(&reply->payload)) {
    // The map is applied against this session, digest and file list; if it does not fit them, the
    // error ends the exchange before any payload is sent.
    auto plan = core::apply_resume_map(input.session_id, input.manifest_digest, input.files, std::move(*map));
    if (!plan) co_return fail(code_failure(plan.error()));
    co_return Exchange{false, std::move(plan).value()};
  }
  const std::string code = check_peer_response(reply->payload);
  if (code != "resume.already_completed") co_return fail(code_failure(code));
  co_return Exchange{true, std::nullopt};
}

// Sends what the plan misses. Codes only.
asio::awaitable<CodeResult<void>> resume_payload(Engine& engine, const ReconnectInput& input,
                                                 PeerLink link, const core::ResumePlan& plan) {
  std::uint64_t held = 0;
  std::vector<DetailResumeEntry> entries;
  for (const auto& entry : plan) {
    std::uint64_t missing = 0;
    // Ranges exclude their end. For a file of 1000 bytes missing 200 to 300 and 900 to 1000, 200
    // bytes are missing and 800 are held.
    for (const auto& range : entry.missing) missing += range.end - range.start;
    const std::uint64_t size = entry.item->size;
    // Guards the unsigned subtraction: ranges adding up to more than the size count as nothing
    // held instead of wrapping to a huge number.
    const std::uint64_t have = size > missing ? size - missing : 0;
    held += have;
    // Completeness comes from having no missing ranges, so a zero-byte file with none counts as
    // complete although it holds 0 bytes.
    entries.push_back({entry.item->file_id, have, entry.missing.empty()});
  }
  if (input.tracker != nullptr) {
    apply_resume_to_detail_items(*input.tracker, entries);
    engine.events().details_changed(*input.tracker, engine.clock().now(), DetailPublish::now);
  }
  engine.events().transfer_payload_started(input.transfer_id, held);
  // The record must be back in the transferring state before payload goes out; if that write
  // fails, nothing is sent.
  if (auto stored = co_await persist_progress_async(engine, input.session_id, storage::TransferState::transferring, {});
      !stored) {
    co_return fail(code_failure(stored.error().code));
  }
  TransferProgress progress;
  progress.total = input.total;
  // Both counters start at the held bytes, so with 800 of 1000 bytes held the progress continues
  // from 800 and not from 0.
  progress.acknowledged = held;
  progress.sent = held;
  progress.transfer_id = input.transfer_id;
  progress.tracker = input.tracker;
  PayloadStats stats;
  auto result = co_await send_payload_resumed(engine, link, input.transfer_id, plan, progress, stats);
  // A successful resume that had no payload to send logs no timing line.
  if (!result || stats.payload_bytes > 0) engine_log(engine, format_send_timing(stats, input.transfer_id));
  if (!result) co_return result;
  // A pause or cancel may have come in during the last bytes. A pause is waited out before
  // closing, and a cancel turns the result into the cancelled code.
  if (!co_await wait_until_running(engine, input)) co_return fail(code_failure(kTransferCancelled));
  auto closed = co_await transport::close_connection(link.connection);
  // A failed close is an error although the payload went out. If its code counts as a connection
  // loss, the main loop reconnects, and the receiver can then answer that it already holds
  // everything.
  if (!closed) co_return fail(transport_failure(closed.error()));
  co_return CodeResult<void>{};
}

}  // namespace

ReconnectBackoff new_reconnect_backoff(const identity::SessionId& session_id) {
  ReconnectBackoff backoff;
  // Packs the first eight id bytes, the first as the most significant. The eight shifts push out
  // any earlier value, so the same session always draws the same jitter and different sessions
  // tend to spread out.
  for (int i = 0; i < 8; ++i) backoff.random_state = (backoff.random_state << 8) | session_id[static_cast<std::size_t>(i)];
  return backoff;
}

std::chrono::milliseconds reconnect_backoff_delay(ReconnectBackoff& backoff) {
  constexpr std::uint64_t kLast = std::size(kBackoffTableMs) - 1;
  // Attempts past the end of the table keep using its last entry.
  const auto base = static_cast<std::int64_t>(kBackoffTableMs[std::min(backoff.attempt, kLast)]);
  // Stops at the maximum, since wrapping to 0 would bring back the shortest delay.
  if (backoff.attempt != std::numeric_limits<std::uint64_t>::max()) ++backoff.attempt;
  // A linear congruential step that relies on unsigned wrap-around. The draw below uses the upper
  // half because the low bits of such a generator vary least.
  backoff.random_state = backoff.random_state * 6364136223846793005ULL + 1442695040888963407ULL;
  // The remainder runs from 0 to 40, which gives a jitter of -20 to +20 percent.
  const auto percent = static_cast<std::int64_t>((backoff.random_state >> 32) % 41) - 20;
  // A base of 1000 with -15 percent gives 850 ms. A base of 10000 with +20 percent gives 12000,
  // which is cut to 10000; the lower bound keeps the delay from being 0.
  const std::int64_t delay = std::clamp<std::int64_t>(base + (base * percent) / 100, 1, 10000);
  return std::chrono::milliseconds(delay);
}

std::vector<protocol::ResumeFile> build_resume_files(const std::vector<core::ManifestItem>& entries) {
  std::vector<protocol::ResumeFile> files;
  files.reserve(entries.size());
  for (const auto& entry : entries) {
    protocol::ResumeFile file;
    file.file_id.assign(entry.file_id.begin(), entry.file_id.end());
    file.size = entry.size;
    file.modified_time_ms = entry.modified_ms;
    // Left unset when the manifest item has no hash yet.
    if (entry.content_hash) file.content_hash = Bytes(entry.content_hash->begin(), entry.content_hash->end());
    files.push_back(std::move(file));
  }
  return files;
}

SendTransferContext build_resume_request(std::string transfer_id, const identity::SessionId& session_id,
                                         const DeviceIdBytes& peer_device_id, const Digest& manifest_digest,
                                         const std::vector<core::ManifestItem>& entries) {
  SendTransferContext request;
  request.transfer_id = std::move(transfer_id);
  request.session_id = session_id;
  request.peer_device_id = peer_device_id;
  request.manifest_digest = manifest_digest;
  request.files = build_resume_files(entries);
  return request;
}

asio::awaitable<SendWait> select_send_wait(Engine& engine, const std::string& transfer_id,
                                           std::chrono::milliseconds delay) {
  // Subscribed before the state is read: a cancel that falls between the check and the wait still
  // wakes the ticket, instead of going unnoticed until the timer ends.
  auto ticket = subscribe_session_wakeup(engine, co_await asio::this_coro::executor);
  if (transfer_control_state(engine, transfer_id) == TransferControlState::Cancelled) co_return SendWait::cancelled;
  const bool woken = co_await ticket.wait(
      transport::deadline_after(transport::Duration::from_millis(static_cast<std::uint64_t>(delay.count()))));
  if (!woken) co_return SendWait::timer;
  // Every control change raises the wake-up; a cancel among them is the cancel branch.
  if (transfer_control_state(engine, transfer_id) == TransferControlState::Cancelled) co_return SendWait::cancelled;
  // Says only that something changed; the caller compares route generations to learn whether it
  // was the route.
  co_return SendWait::wakeup;
}

asio::awaitable<bool> notify_cancel_via_reconnect(std::chrono::milliseconds limit, Engine& engine,
                                                  std::string route_key, transport::ClientConnector connector,
                                                  SendTransferContext transfer, std::string_view reason) {
  auto executor = co_await asio::this_coro::executor;
  auto waker = std::make_shared<detail::Waker>(executor);
  auto progress = std::make_shared<DeliveryProgress>();
  // Copied before `transfer` is moved into the task, because the log line at the end still needs
  // it.
  const std::string transfer_id = transfer.transfer_id;
  auto task = detail::spawn_task(
      executor, deliver_owned(engine, std::move(transfer), std::move(route_key), std::move(connector), progress),
      waker);
  // Fixed once before the loop, so repeated wake-ups cannot stretch the total wait beyond the
  // limit.
  const auto deadline = transport::deadline_after(transport::Duration::from_millis(static_cast<std::uint64_t>(limit.count())));
  while (!task->ended) {
    // A notification does not prove that the task has ended, so the loop checks again; a passed
    // deadline or a cancel leaves it.
    if (co_await waker->wait(deadline) != detail::Waker::Wake::notified) break;
  }
  // True needs a task that ended, left an outcome and reported success; one that ended abnormally
  // has no outcome and counts as undelivered.
  const bool delivered = task->ended && task->outcome && *task->outcome;
  detail::stop_task(*task);
  engine_log(engine, "SEND cancel_notice_reconnect transfer_id=" + transfer_id + " reason=" + std::string(reason) +
                         " delivered=" + (delivered ? "true" : "false") + " attempts=" +
                         std::to_string(progress->attempts) + " last_stage=" + std::string(progress->last_stage));
  co_return delivered;
}

asio::awaitable<Result<void, EngineFailure>> persist_progress_async(Engine& engine,
                                                                   const identity::SessionId& record_id,
                                                                   storage::TransferState state,
                                                                   std::string_view code_text) {
  // An empty text means no error code and is passed on as nullopt. Otherwise the text is copied,
  // because the body may run after the caller's view is gone.
  std::optional<std::string> code;
  if (!code_text.empty()) code.emplace(code_text);
  // Bodies are named first: GCC 12 double-frees a capturing lambda temporary in a co_await.
  auto body = [&engine, record_id, state, code]() -> CodeResult<void> {
    auto persisted = persist_transfer_progress(engine, record_id, state, code);
    if (!persisted) return fail(code_failure(persisted.error().code));
    return {};
  };
  // The write takes locks and touches the database, so it runs through run_blocking while the
  // coroutine is suspended.
  auto stored = co_await run_blocking<void>(engine, std::move(body));
  // Only the code survives the trip through the body's result type; the stage is put back here.
  if (!stored) co_return fail(engine_failure("persistence", stored.error().code));
  co_return Result<void, EngineFailure>{};
}

// No number of attempts ends this loop. It returns on success, on a cancel, or on a code that is
// not a connection loss.
asio::awaitable<CodeResult<void>> connect_with_route_fallback(Engine& engine, ReconnectInput input) {
  ReconnectBackoff backoff = new_reconnect_backoff(input.session_id);
  // Read before the first route lookup, so a change from here on is noticed on the next
  // comparison.
  std::uint64_t generation = engine.routes.generation();
  for (;;) {
    // 1. Control.
    if (!co_await wait_until_running(engine, input)) co_return co_await cancelled_without_connection(engine, input, "no_connection");
    // 2-3. Back-off, cut short by a route change.
    engine.events().transfer_phase(input.transfer_id, TransferPhase::retrying, std::nullopt,
                                   std::string("connection.interrupted"));
    // Drawn before the route check, which also advances the attempt count; the branch below then
    // sets it back to 0 and leaves the delay unused.
    const auto delay = reconnect_backoff_delay(backoff);
    // The routes changed while the last attempt was under way, so the next one starts without
    // waiting.
    if (engine.routes.generation() != generation) {
      generation = engine.routes.generation();
      backoff.attempt = 0;
    } else {
      const auto woke = co_await select_send_wait(engine, input.transfer_id, delay);
      // Back to the control check at the top, which sends the notice and returns the cancelled
      // code.
      if (woke == SendWait::cancelled) continue;
      // A wake-up for any other reason also ends the wait and dials now, but the back-off count
      // keeps climbing.
      if (woke == SendWait::wakeup && engine.routes.generation() != generation) {
        generation = engine.routes.generation();
        backoff.attempt = 0;
      }
    }
    // 4-10. Route, dial, authenticate.
    auto attempt = co_await dial_and_authenticate(engine, input);
    if (attempt.final_code) co_return fail(code_failure(*attempt.final_code));
    // No connection and no final code: take another turn, with a longer base delay until the
    // table's last entry is reached.
    if (!attempt.connected) continue;
    auto& connected = *attempt.connected;
    if (input.tracker != nullptr) {
      const auto& id = connected.peer.peer.device_id;
      std::array<std::uint8_t, 16> peer_id{};
      std::copy_n(id.begin(), 16, peer_id.begin());
      set_detail_header(*input.tracker,
                        describe_transfer_peer(peer_id, connected.connection.peer_addr(), connected.peer.display_name));
    }
    PeerLink link{connected.connection, connected.peer.state, connected.peer.message_ids};
    // 11-13. Resume exchange and payload.
    CodeResult<void> outcome;
    auto exchanged = co_await exchange_resume(engine, input, link);
    if (!exchanged) {
      outcome = fail(std::move(exchanged).error());
    } else if (exchanged->done) {
      // The receiver confirmed that it holds everything, so the items are completed without
      // sending, and the result of the close no longer matters.
      if (input.tracker != nullptr) complete_all_detail_items(*input.tracker, engine.clock().now());
      (void)co_await transport::close_connection(connected.connection);
      co_return CodeResult<void>{};
    } else {
      outcome = co_await resume_payload(engine, input, link, *exchanged->plan);
    }
    if (outcome) co_return outcome;
    // 14. A failure while connected.
    const std::string code = outcome.error().code;
    if (code == kTransferCancelled) {
      // The notice goes over the open connection first. Only if the receiver does not echo it is a
      // new connection tried, within the limit; the cancelled code is returned either way.
      const bool echoed = co_await deliver_cancel_notice(engine, connected.connection, connected.peer.state,
                                                         connected.peer.message_ids, input.transfer_id, "resume");
      if (!echoed) {
        auto request = resume_request(input);
        (void)co_await notify_cancel_via_reconnect(kCancelReconnectLimit, engine, input.target, input.connector,
                                                   request, "unconfirmed");
      }
      co_return outcome;
    }
    if (!is_connection_loss_code(code)) co_return outcome;
    // Only a lost connection gets here. The items are shown as interrupted while the loop retries,
    // and the back-off count is kept, because a connection made and lost again does not reset it;
    // only a route change does.
    if (input.tracker != nullptr) {
      interrupt_detail_items(*input.tracker, engine.clock().now());
      engine.events().details_changed(*input.tracker, engine.clock().now(), DetailPublish::now);
    }
  }
}

}  // namespace pelvane::ffi

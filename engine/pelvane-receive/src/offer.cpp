// The offer half of the receive session: checks, auto-receive, the user's decision, then the
// manifest and payload stages.

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "pelvane/base/hex.hpp"
#include "pelvane/context/codes.hpp"
#include "pelvane/receive/manifest.hpp"
#include "pelvane/receive/settings.hpp"
#include "pelvane/receive/tables.hpp"
#include "pelvane/session/control.hpp"
#include "pelvane/session/peer_checks.hpp"
#include "pelvane/transport/connection.hpp"
#include "session_internal.hpp"
#include "tasks.hpp"

namespace pelvane::ffi::detail {
namespace {

// How long a withdrawing sender's notice may take to be read once it has begun to arrive.
constexpr std::uint64_t kWithdrawalReadLimit = 2;

// The words end up in the log line of an automatic accept; a value outside the four enumerators
// reads as "ask".
std::string_view policy_word(core::ConflictPolicy policy) {
  switch (policy) {
    case core::ConflictPolicy::Ask: return "ask";
    case core::ConflictPolicy::Rename: return "rename";
    case core::ConflictPolicy::Overwrite: return "overwrite";
    case core::ConflictPolicy::Skip: return "skip";
  }
  return "ask";
}

// The sender's own type counts only below 5, which also keeps the cast to eight bits lossless.
// Otherwise the flags decide, clipboard before text since an offer may carry both: a type of 7
// with is_text alone gives 3, and no type with neither flag gives 1.
std::uint8_t send_type_of(const protocol::TransferOffer& offer) {
  if (offer.send_type && *offer.send_type < 5) return static_cast<std::uint8_t>(*offer.send_type);
  if (offer.is_clipboard) return 4;
  if (offer.is_text) return 3;
  return 1;
}

// What receive_offer works out before anyone decides. The label names the transfer on this side,
// in events and waiter tables, while scope.wire_id names it in storage and in the space
// reservation.
struct OfferPlan {
  std::string label;
  std::filesystem::path root;
  OfferInfo incoming;
  std::optional<std::string> preview;  // kept for the prompt (verified sender)
};

// Refuses the offer with its code and ends the session: success once the refusal is sent.
asio::awaitable<CodeResult<void>> refuse(SessionScope& scope, std::string code) {
  // The refusal goes out before the close, and its error is looked at only afterwards, so the
  // connection is closed and marked closed on both paths.
  auto sent = co_await send_transfer_decision(scope.connection, scope.peer.state, scope.peer.message_ids, false,
                                              core::ConflictPolicy::Rename, std::move(code));
  (void)co_await transport::close_connection(scope.connection);
  scope.connection.mark_closed();
  if (!sent) co_return fail(sent.error());
  co_return CodeResult<void>{};
}

// Text and clipboard go to fixed folders under the data directory; with both flags set the
// clipboard folder wins. Files go to the stored receive directory.
asio::awaitable<std::filesystem::path> resolve_root(SessionScope& scope, const protocol::TransferOffer& offer) {
  auto& engine = scope.engine;
  if (offer.is_text || offer.is_clipboard) {
    std::filesystem::path root = engine.identity().data_dir / (offer.is_clipboard ? "received-clipboard" : "received-text");
    co_return root;
  }
  // Worked out first, so that a failed read of the stored directory still leaves a root instead of
  // ending the offer.
  const auto fallback = configured_receive_directory(engine);
  auto resolved = co_await receive_tasks::read_receive_directory(engine, fallback);
  co_return resolved ? *resolved : fallback;
}

// B.4 and B.9.
std::optional<std::string> availability_refusal(SessionScope& scope, const OfferPlan& plan,
                                                 const protocol::TransferOffer& offer) {
  // Called twice by receive_offer, because background_blocked can change while the checks between
  // the two calls are suspended.
  auto refusal = offer_availability_refusal(scope.engine.sessions.background_blocked.load(), offer.total_size);
  if (!refusal) return std::nullopt;
  // This one code also raises an event with the offer's details; other codes are only logged and
  // sent back.
  if (*refusal == "lifecycle.receive_unavailable") scope.engine.events().offer_refused(scope.peer_id, plan.incoming);
  engine_log(scope.engine, "AUTO_RECEIVE offer_rejected peer_id=" + scope.peer_id + " code=" + *refusal);
  return refusal;
}

// B.5 to B.7: duplicates, free space, the reservation.
asio::awaitable<std::optional<std::string>> space_refusal(SessionScope& scope, const OfferPlan& plan,
                                                          const protocol::TransferOffer& offer) {
  // An empty result means the space is now reserved and the caller has to guard it. The label the
  // engine remembers is asked before storage, which needs a round trip.
  auto& engine = scope.engine;
  if (stored_transfer_label(engine, scope.wire_id)) co_return std::string("transfer.duplicate_offer");
  auto stored = co_await receive_tasks::get_transfer(engine, scope.wire_id);
  // A failed query refuses the offer, since it cannot be told apart from a duplicate.
  if (!stored) co_return std::string("storage.query_failed");
  if (*stored) co_return std::string("transfer.duplicate_offer");
  auto free_bytes = co_await receive_tasks::free_space(engine, plan.root, offer.is_text || offer.is_clipboard,
                                                     offer.is_clipboard);
  if (!free_bytes) co_return free_bytes.error().code;
  // Reserving comes last, so none of the refusals above leaves a reservation behind.
  co_return reserve_receive_space(engine, scope.wire_id, offer.total_size, *free_bytes);
}

asio::awaitable<std::optional<storage::AutoReceiveRuleRow>> find_auto_rule(SessionScope& scope) {
  auto rules = co_await receive_tasks::list_auto_receive_rules(scope.engine);
  // A failed read leaves the offer to the user instead of refusing it.
  if (!rules) co_return std::nullopt;  // no rule applies
  for (auto& rule : *rules) {
    // The first rule for the device is returned even when it is disabled; receive_offer checks
    // that along with the limits.
    if (rule.device_id == scope.peer.peer.device_id) co_return rule;
  }
  co_return std::nullopt;
}

// While its offer waits, the sender may send nothing but its cancel: whatever it sends, or its
// leaving, withdraws the offer, unless a decision took the reply first. Then this side only
// waits to be stopped by the decision's side of the race.
asio::awaitable<std::optional<OfferDecision>> watch_withdrawal(SessionScope& scope, std::shared_ptr<OfferReply> reply,
                                                               std::string label) {
  // The race in ask_user cancels its losing side. With throwing left on, the next co_await after a
  // cancel would throw, and the state could not be looked at below.
  co_await asio::this_coro::throw_if_cancelled(false);
  (void)co_await transport::wait_readable(scope.connection);
  // The result of the wait is dropped, so this state is what tells a cancel from bytes or a close
  // by the sender.
  const auto state = co_await asio::this_coro::cancellation_state;
  // Stopped: the decision or the time-out came first.
  if (state.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
  auto& tables = receive_tables(scope.engine);
  // Taking the waiter out of the table under its lock settles who ends the offer: if a decision
  // already took it, this call fails and the withdrawal does not count.
  if (take_own_waiter(tables.offer_waiters_lock, tables.offer_waiters, label, reply)) {
    OfferDecision withdrawn;
    withdrawn.withdrawn = true;
    co_return withdrawn;
  }
  // A timer that never expires, so only a cancel ends it. Returning at once would win the race
  // with an empty result, which receive_offer reads as a time-out.
  asio::steady_timer idle(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  (void)co_await idle.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_return std::nullopt;
}

// B.11: the offer before the user; the prompt and its reply go when the wait ends, however.
asio::awaitable<std::optional<OfferDecision>> ask_user(SessionScope& scope, const OfferPlan& plan) {
  using namespace asio::experimental::awaitable_operators;
  auto& tables = receive_tables(scope.engine);
  auto reply = std::make_shared<OfferReply>();
  reply->sender = scope.peer.peer;
  reply->sender_name = scope.peer.display_name;
  auto& events = scope.engine.events();
  ParkedReply<OfferReply> parked(tables.offer_waiters_lock, tables.offer_waiters, plan.label, reply,
                                 [&events](const std::string& label) { events.offer_withdrawn(label); });
  // Parked first: a block stored after this check finds the reply and refuses it.
  if (peer_is_blocked(scope.engine, scope.peer.peer)) {
    engine_log(scope.engine,
               "RECV offer_rejected peer_id=" + scope.peer_id + " code=" + std::string(codes::device_blocked));
    co_return blocked_refusal();
  }
  // Shown only once the reply is parked and the block check has passed, so even an immediate
  // answer finds a reply to complete.
  events.offer_waiting(plan.incoming);
  const auto deadline =
      transport::deadline_after(transport::Duration::from_secs(static_cast<std::uint64_t>(kOfferDecisionWait.count())));
  // The first side to finish cancels the other. An empty optional from the reply means the
  // deadline passed; the watcher's normal result is a decision marked withdrawn.
  auto outcome = co_await (reply->receive(deadline) || watch_withdrawal(scope, reply, plan.label));
  // Whoever ended the wait, the prompt is gone now (also one listed after a block refused it).
  events.offer_withdrawn(plan.label);
  // Both sides return the same optional type, so the visit yields the winner's answer without
  // asking which side it was.
  co_return std::visit([](auto& answer) { return std::move(answer); }, outcome);
}

// The sender withdrew its offer: its cancel notice gets the echo it waits for, and the session
// ends with the sender's cancel.
asio::awaitable<CodeResult<void>> end_withdrawn(SessionScope& scope, const std::string& label) {
  // Unlike refuse, this ends in a failure even when all goes well, because the sender cancelled
  // the transfer.
  engine_log(scope.engine, "RECV offer_withdrawn peer_id=" + scope.peer_id + " transfer_id=" + label);
  // The watcher only waited for the connection to become readable, so the notice is still unread.
  // The limit keeps a sender that stops halfway from holding the session.
  auto notice = co_await read_envelope_within(scope.connection, scope.peer.state,
                                              transport::Duration::from_secs(kWithdrawalReadLimit));
  // A failed read and any other message both leave this null: no echo is sent, and the session
  // ends the same way.
  const auto* detail = notice ? std::get_if<protocol::ErrorDetail>(&notice->payload) : nullptr;
  if (detail && detail->message_key == codes::transfer_cancelled) {
    (void)co_await send_error_detail(scope.connection, scope.peer.state, scope.peer.message_ids,
                                     codes::transfer_peer_cancelled);
  }
  (void)co_await transport::close_connection(scope.connection);
  scope.connection.mark_closed();
  co_return fail(code_failure(codes::transfer_peer_cancelled));
}

asio::awaitable<CodeResult<void>> record_trust(SessionScope& scope, identity::PeerDecision decision) {
  co_return co_await receive_tasks::record_trust(scope.engine, scope.peer.peer, scope.peer.display_name,
                                                 scope.peer.first_contact, decision);
}

}  // namespace

// Runs the offer from first check to settled outcome. Success also covers a refusal that was
// delivered; a time-out, a withdrawal, or a failed send comes back as a failure. Up to the send of
// the decision the checks may still turn an accept into a refusal, and nothing of the manifest is
// read before that send.
asio::awaitable<CodeResult<void>> receive_offer(SessionScope& scope, protocol::TransferOffer offer) {
  auto& engine = scope.engine;
  auto& peer = scope.peer;
  // Comes before a label or reservation exists, so this refusal has nothing to undo.
  if (offer.is_clipboard && !peer.clipboard) {
    engine_log(engine, "RECV offer_rejected peer_id=" + scope.peer_id + " code=clipboard.peer_unsupported");
    co_return co_await refuse(scope, "clipboard.peer_unsupported");
  }
  engine_log(engine, "RECV offer_received peer_id=" + scope.peer_id + " actual_peer=" +
                         scope.connection.peer_addr().to_string() + " files=" + std::to_string(offer.file_count) +
                         " bytes=" + std::to_string(offer.total_size));

  OfferPlan plan;
  // Needed before space_refusal, which measures free space at this root.
  plan.root = co_await resolve_root(scope, offer);
  plan.label = next_receive_label(engine, "incoming");
  if (offer.is_text && offer.text_preview) {
    // The lock covers just the lookup and the copy, with no co_await under it. For a sender that
    // is not verified the preview stays empty, so the prompt shows no text from it.
    std::lock_guard guard(engine.trust.lock);
    if (identity::trust_is_verified(engine.trust.store, peer.peer.device_id)) plan.preview = offer.text_preview;
  }
  const std::uint8_t send_type = send_type_of(offer);
  auto& incoming = plan.incoming;
  incoming.transfer_id = plan.label;
  incoming.peer_name = peer.display_name;
  incoming.peer_id = to_hex(peer.peer.device_id);
  incoming.primary_name = offer.primary_file_name;
  incoming.text_preview = plan.preview;
  incoming.item_count = offered_item_count(offer.file_count, send_type);
  incoming.total_bytes = offer.total_size;
  incoming.is_text = offer.is_text;
  incoming.is_clipboard = offer.is_clipboard;
  incoming.content_type = static_cast<SendContentType>(send_type);

  if (auto refusal = availability_refusal(scope, plan, offer)) co_return co_await refuse(scope, *refusal);
  auto space = co_await space_refusal(scope, plan, offer);
  // Declared at this level so that the guard, once made, lasts until the coroutine ends, through
  // the manifest and payload stages.
  std::optional<ReservationGuard> reservation;
  if (space) {
    engine_log(engine, "RECV offer_rejected peer_id=" + scope.peer_id + " code=" + *space);
    co_return co_await refuse(scope, *space);
  }
  // Made only after space_refusal has reserved. On a duplicate the wire id may belong to another
  // transfer, and a guard here would then stand for that one's reservation.
  reservation.emplace(engine, scope.wire_id);
  auto rule = co_await find_auto_rule(scope);
  if (auto refusal = availability_refusal(scope, plan, offer)) co_return co_await refuse(scope, *refusal);

  OfferDecision decision;
  const bool plain_text = offer.is_text && !offer.is_clipboard;
  // A rule that does not fit leads to the prompt, not to a refusal. Both limits are inclusive:
  // with a max_entry_count of 10, ten files are taken and eleven are put to the user. Text that is
  // not clipboard content is asked about whatever the rule says.
  if (rule && !plain_text && rule->enabled && offer.total_size <= rule->max_total_bytes &&
      offer.file_count <= rule->max_entry_count) {
    // Clipboard content keeps Rename without reading the setting; for files, a policy that cannot
    // be read becomes Ask.
    core::ConflictPolicy policy = core::ConflictPolicy::Rename;
    if (!offer.is_clipboard) {
      auto read = co_await receive_tasks::read_conflict_policy(engine);
      policy = read ? *read : core::ConflictPolicy::Ask;
    }
    engine_log(engine, "AUTO_RECEIVE offer_accepted peer_id=" + scope.peer_id + " files=" +
                           std::to_string(offer.file_count) + " bytes=" + std::to_string(offer.total_size) +
                           " policy=" + std::string(policy_word(policy)));
    engine.events().offer_auto_accepted(incoming, policy);
    set_transfer_control_state(engine, plan.label, TransferControlState::Running);
    decision = OfferDecision{true, policy, std::nullopt};
  } else {
    auto answer = co_await ask_user(scope, plan);
    // An empty answer is the deadline passing, since the watcher returns empty only after losing
    // the race.
    if (!answer) co_return fail(code_failure("transfer.offer_timeout"));
    decision = std::move(*answer);
  }

  // Handled before any trust is recorded, so an offer the sender took back leaves no decision
  // about the sender.
  if (decision.withdrawn) co_return co_await end_withdrawn(scope, plan.label);

  // C: the decision.
  if (decision.refusal_code == codes::device_blocked) {
    // The block is stored before the refusal is sent further down. A refusal with another code or
    // none leaves trust as it was.
    if (auto recorded = co_await record_trust(scope, identity::PeerDecision::block); !recorded) {
      co_return fail(recorded.error());
    }
  } else if (decision.accepted) {
    // A block stored since the decision was made wins over it, and is never overwritten.
    CodeResult<void> admitted;
    // A first contact has its accept stored, and that step can itself report a block. A known peer
    // has nothing new to store and is only checked again.
    if (peer.first_contact) {
      admitted = co_await record_trust(scope, identity::PeerDecision::accept);
    } else if (peer_is_blocked(engine, peer.peer)) {
      admitted = fail(code_failure(codes::device_blocked));
    }
    // Only device_blocked becomes a refusal to the sender; a different error, such as a failed
    // store, ends the session here.
    if (!admitted && admitted.error().code != codes::device_blocked) co_return fail(admitted.error());
    if (!admitted) {
      engine_log(engine,
                 "RECV offer_rejected peer_id=" + scope.peer_id + " code=" + std::string(codes::device_blocked));
      report_failure(engine, plan.label, engine_failure("offer_response", codes::device_blocked));
      // Replacing the decision sends the rest down the refusal path: no preview, a refusal on the
      // wire, then the close.
      decision = blocked_refusal();
    }
  }
  std::optional<std::string> preview = plan.preview;
  // Text held back from the prompt because the sender was not verified is shown now that the user
  // has accepted.
  if (decision.accepted && offer.is_text && !preview) {
    preview = offer.text_preview;
    if (preview) engine.events().transfer_preview(plan.label, *preview);
  }
  auto sent = co_await send_transfer_decision(scope.connection, peer.state, peer.message_ids, decision.accepted,
                                              decision.policy, decision.refusal_code);
  if (!sent) {
    // Only an accepted transfer is reported as failed; an unsent refusal is just returned to the
    // caller.
    if (decision.accepted) {
      report_failure(engine, plan.label, engine_failure("offer_response", sent.error().code));
    }
    co_return fail(sent.error());
  }
  if (!decision.accepted) {
    (void)co_await transport::close_connection(scope.connection);
    scope.connection.mark_closed();
    co_return CodeResult<void>{};
  }

  // Done only once the accept has gone out, so an offer that was refused or never answered is not
  // remembered under its wire id.
  remember_stored_transfer(engine, scope.wire_id, plan.label);
  // Not read again, but kept as a named local so that the claim lives until the coroutine ends.
  auto active = co_await claim_receive(engine, scope.wire_id, scope.connection.share_core());
  std::array<std::uint8_t, 16> peer_key{};
  // Takes the first 16 bytes of the device id, which must be at least that long.
  std::copy_n(peer.peer.device_id.begin(), 16, peer_key.begin());
  const auto header = describe_transfer_peer(peer_key, scope.connection.peer_addr(), peer.display_name);
  const bool special = offer.is_text || offer.is_clipboard;
  std::optional<TransferDetailTracker> tracker;
  // Text and clipboard transfers keep no item details; the payload stage tests for a tracker
  // before it updates one. For files it is published before the manifest arrives.
  if (!special) {
    tracker = build_detail_tracker(plan.label, header, {});
    engine.events().details_changed(*tracker, engine.clock().now(), DetailPublish::now);
  }
  ManifestContext context{scope.connection, peer.state, peer.message_ids, engine, offer, plan.label, scope.wire_id,
                          plan.root, decision.policy, peer.peer, peer.display_name, send_type, preview,
                          peer.receive_plan, header, tracker};
  auto result = co_await receive_manifest(context);
  // Gets the manifest's result whether it succeeded or failed, so both endings are settled in one
  // place.
  auto settled = co_await settle_outcome(scope, plan.label, tracker, std::move(result), false, offer.total_size);
  // The tracker goes first, so that its memory is already freed when the engine is asked to give
  // free memory back. The settled result no longer needs it.
  if (offer.file_count >= receive_tasks::kLargeManifestEntries) {
    tracker.reset();
    (void)co_await receive_tasks::release_free_memory(engine);
  }
  co_return settled;
}

}  // namespace pelvane::ffi::detail

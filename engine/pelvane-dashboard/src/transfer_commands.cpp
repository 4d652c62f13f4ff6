/*
 * Carries out the user's decisions on incoming offers, conflicts and transfers, and answers them
 * with a dashboard snapshot and an optional error. Offers and conflicts are settled by taking the
 * reply object a session waits on, updating the dashboard's list and sending the choice through
 * that object; with no waiter the command reports the item as unavailable. Transfer control checks
 * the task's present status, stores the transition if the transfer is in the database, updates the
 * shown row and then sets the control state. Without an engine these commands fail but still
 * return the snapshot.
 */
#include "pelvane/dashboard/transfer_commands.hpp"

#include "pelvane/base/clock.hpp"
#include "pelvane/context/codes.hpp"
#include "pelvane/context/engine.hpp"
#include "pelvane/dashboard/dashboard.hpp"
#include "pelvane/dashboard/log.hpp"
#include "pelvane/dashboard/parts.hpp"
#include "pelvane/dashboard/transfer_details.hpp"
#include "pelvane/dashboard/transfers.hpp"
#include "pelvane/receive/answers.hpp"
#include "pelvane/receive/settings.hpp"
#include "pelvane/session/control.hpp"
#include "pelvane/session/peer_checks.hpp"
#include "pelvane/session/send_task.hpp"
#include "pelvane/session/startup_resume.hpp"

namespace pelvane::ffi {
namespace {

using bridge::DashboardCommandResult;
using bridge::DashboardErrorCode;
using bridge::TransferTaskStatus;

// The waiting session gets the user's choice in its own terms, position for position.
static_assert(static_cast<int>(ConflictChoice::overwrite) ==
              static_cast<int>(bridge::DashboardConflictDecision::overwrite));
static_assert(static_cast<int>(ConflictChoice::skip) == static_cast<int>(bridge::DashboardConflictDecision::skip));
static_assert(static_cast<int>(ConflictChoice::rename) == static_cast<int>(bridge::DashboardConflictDecision::rename));

// The bare cast holds only while both enums number their values alike; the asserts above stop the
// build when one of them is reordered.
ConflictChoice to_choice(bridge::DashboardConflictDecision decision) {
  return static_cast<ConflictChoice>(decision);
}

// The snapshot is taken at the moment of the call, so commands call this last, after their
// changes. A refusal carries a snapshot too.
DashboardCommandResult answer(Dashboard& dashboard, std::optional<DashboardErrorCode> error) {
  return DashboardCommandResult{dashboard_snapshot(dashboard), error};
}

std::string_view status_name(TransferTaskStatus status) {
  switch (status) {
    case TransferTaskStatus::awaitingAcceptance: return "AwaitingAcceptance";
    case TransferTaskStatus::preparing: return "Preparing";
    case TransferTaskStatus::transferring: return "Transferring";
    case TransferTaskStatus::retrying: return "Retrying";
    case TransferTaskStatus::paused: return "Paused";
    case TransferTaskStatus::failed: return "Failed";
    case TransferTaskStatus::completed: return "Completed";
    case TransferTaskStatus::cancelled: return "Cancelled";
  }
  // Reached only by a value outside the enum. As the switch has no default, compilers can warn
  // when a new status is not handled.
  return "Failed";
}

std::string_view action_word(bridge::DashboardIncomingAction action) {
  switch (action) {
    case bridge::DashboardIncomingAction::accept: return "accept";
    case bridge::DashboardIncomingAction::reject: return "reject";
    case bridge::DashboardIncomingAction::block: return "block";
  }
  return "reject";
}

// The status is copied out so that the state lock is not held while control_transfer logs and
// stores. An id that is not listed gives nullopt, which ends as transferNotControllable.
std::optional<TransferTaskStatus> task_status(Dashboard& dashboard, std::string_view transfer_id) {
  auto state = lock_dashboard_state(dashboard);
  for (const auto& task : state->transfers) {
    if (task.transfer_id == transfer_id) return task.status;
  }
  return std::nullopt;
}

// One allowed action in three forms: status for the shown row, control for the engine's control
// table, transition for the database. control_transfer applies them in the order transition,
// status, control.
struct ControlChoice {
  TransferTaskStatus status;
  TransferControlState control;
  storage::TransferTransition transition;
};

std::optional<ControlChoice> choose_control(bridge::DashboardTransferAction action, TransferTaskStatus current) {
  using Action = bridge::DashboardTransferAction;
  switch (action) {
    case Action::pause:
      // Pause is refused only for tasks that have ended; pausing a paused task is accepted and
      // makes the same change again.
      if (current == TransferTaskStatus::failed || current == TransferTaskStatus::completed ||
          current == TransferTaskStatus::cancelled) {
        return std::nullopt;
      }
      return ControlChoice{TransferTaskStatus::paused, TransferControlState::Paused, storage::TransferTransition::pause};
    case Action::resume:
      // Resuming a failed task, for example, gives nullopt, and the user gets
      // transferNotControllable.
      if (current != TransferTaskStatus::retrying && current != TransferTaskStatus::paused) return std::nullopt;
      return ControlChoice{TransferTaskStatus::retrying, TransferControlState::Running,
                           storage::TransferTransition::resume};
    case Action::cancel:
      // Cancel stays open to a failed task, whose sources control_transfer then releases, and to
      // one that is already cancelled.
      if (current == TransferTaskStatus::completed) return std::nullopt;
      return ControlChoice{TransferTaskStatus::cancelled, TransferControlState::Cancelled,
                           storage::TransferTransition::cancel};
  }
  return std::nullopt;
}

// Refuses every offer of the device that still waits for the user and takes its prompt away.
// Runs after the block is in the trust store: an offer parked later finds the block itself.
void refuse_waiting_offers_of(Engine& engine, const identity::DeviceId& device_id) {
  Dashboard& dashboard = dashboard_of(engine);
  const auto taken = take_offer_waiters_of(engine, device_id);
  if (taken.empty()) return;
  update_dashboard(dashboard, [&](DashboardState& state) {
    auto refused = [&](const bridge::IncomingOffer& offer) {
      return std::any_of(taken.begin(), taken.end(), [&](const auto& t) { return t.first == offer.transfer_id; });
    };
    // True only when a prompt was removed, so the update reports a change just when there was one.
    return std::erase_if(state.pending_offers, refused) > 0;
  });
  for (auto& [label, reply] : taken) {
    engine_log(engine, "RECV offer_decision transfer_id=" + label + " decision=block");
    (void)reply->send(blocked_refusal());
  }
}

}  // namespace

DashboardCommandResult decide_incoming(Dashboard& dashboard, const std::shared_ptr<Engine>& engine,
                                       const bridge::DecideIncomingCommand& command) {
  if (engine) {
    engine_log(*engine, "RECV offer_decision transfer_id=" + command.transfer_id +
                            " decision=" + std::string(action_word(command.action)));
  }
  // The waiter first: a decision nobody waits for changes nothing.
  std::shared_ptr<OfferReply> reply;
  // Taking the reply removes it from the waiters, so a second decision on the same offer ends as
  // offerUnavailable.
  if (engine) reply = take_offer_waiter(*engine, command.transfer_id);
  if (!reply) return answer(dashboard, DashboardErrorCode::offerUnavailable);

  const bool block = command.action == bridge::DashboardIncomingAction::block;
  // A sender blocked since its offer came is not let in by a late accept.
  const bool refused = command.action == bridge::DashboardIncomingAction::accept &&
                       peer_is_blocked(*engine, reply->sender);
  const bool accept = command.action == bridge::DashboardIncomingAction::accept && !refused;
  std::optional<bridge::IncomingOffer> found;
  // The prompt goes and the accepted task comes in a single update, so between updates the offer
  // is never missing from both lists.
  update_dashboard(dashboard, [&](DashboardState& state) {
    auto it = std::find_if(state.pending_offers.begin(), state.pending_offers.end(),
                           [&](const auto& offer) { return offer.transfer_id == command.transfer_id; });
    if (it == state.pending_offers.end()) return false;
    // Moved out before the erase because the offer's fields are still needed after the list has
    // let go of it.
    found = std::move(*it);
    state.pending_offers.erase(it);
    if (accept) {
      // Text and clipboard content gets rename whatever the command asked for. The same rule is
      // applied again below to the decision sent to the session, and the two have to agree.
      const auto policy = found->is_text || found->is_clipboard ? bridge::DashboardConflictPolicy::rename
                                                                 : command.conflict_policy;
      add_accepted_offer_task(dashboard, state, *found, policy);
    }
    return true;
  });
  if (!found) {
    // The session parked its reply but has not listed the offer yet: it stays waiting.
    park_offer_waiter(*engine, command.transfer_id, std::move(reply));
    return answer(dashboard, DashboardErrorCode::offerUnavailable);
  }
  // The prompt is already off the list here. The sender gets the blocked refusal, and the user is
  // told that the offer is unavailable.
  if (refused) {
    (void)reply->send(blocked_refusal());
    return answer(dashboard, DashboardErrorCode::offerUnavailable);
  }
  // Set before the reply goes out, so that the session finds its transfer Running when it wakes.
  if (accept) set_transfer_control_state(*engine, command.transfer_id, TransferControlState::Running);
  OfferDecision decision;
  decision.accepted = accept;
  // The command's policy is converted by its number, so both policy enums must number their
  // members alike.
  decision.policy = found->is_text || found->is_clipboard ? core::ConflictPolicy::Rename
                                                          : static_cast<core::ConflictPolicy>(command.conflict_policy);
  if (block) {
    // Only a block sets a refusal code here; a plain rejection goes out with accepted = false
    // alone.
    decision.refusal_code = std::string(codes::device_blocked);
    // Stored before the other offers are looked at, so that none of them slips past it; the
    // session of this offer records it again, which changes nothing.
    if (auto recorded = record_peer_trust(*engine, reply->sender, reply->sender_name, false,
                                          identity::PeerDecision::block);
        !recorded) {
      // A failed record does not end the command: this offer is still refused below. The sender's
      // other offers are refused only if peer_is_blocked confirms the block.
      engine_log(*engine, "RECV block_record_failed transfer_id=" + command.transfer_id +
                              " code=" + recorded.error().code);
    }
  }
  (void)reply->send(std::move(decision));
  if (block && peer_is_blocked(*engine, reply->sender)) refuse_waiting_offers_of(*engine, reply->sender.device_id);
  return answer(dashboard, std::nullopt);
}

// Success needs both a waiting session and a listed request. A waiter whose request is not on the
// list still gets the choice, but the command then reports conflictUnavailable.
DashboardCommandResult decide_conflict(Dashboard& dashboard, const std::shared_ptr<Engine>& engine,
                                       const bridge::DecideConflictCommand& command) {
  std::shared_ptr<ConflictReply> reply;
  if (engine) reply = take_conflict_waiter(*engine, command.conflict_id);
  bool listed = false;
  update_dashboard(dashboard, [&](DashboardState& state) {
    listed = std::erase_if(state.conflict_requests,
                           [&](const auto& request) { return request.conflict_id == command.conflict_id; }) > 0;
    return listed && reply;
  });
  if (reply) (void)reply->send(to_choice(command.decision));
  return answer(dashboard, listed && reply ? std::nullopt : std::optional(DashboardErrorCode::conflictUnavailable));
}

DashboardCommandResult control_transfer(Dashboard& dashboard, const std::shared_ptr<Engine>& engine,
                                        const std::string& transfer_id, bridge::DashboardTransferAction action) {
  // An id has 1 to 128 bytes without a NUL; anything else is turned away before it reaches the log
  // or the database.
  if (!engine || transfer_id.empty() || transfer_id.size() > 128 || transfer_id.find('\0') != std::string::npos) {
    return answer(dashboard, DashboardErrorCode::transferNotControllable);
  }
  const auto current = task_status(dashboard, transfer_id);
  // Indexed by the action's number, so the words must stay in the enum's order.
  static constexpr std::string_view kActions[] = {"Pause", "Resume", "Cancel"};
  // Logged before the choice is made, so refused commands leave a trace too: a paused task gives
  // current=Some(Paused), an unknown one current=None.
  engine_log(*engine, "CONTROL command transfer_id=" + transfer_id +
                          " action=" + std::string(kActions[static_cast<int>(action)]) + " current=" +
                          (current ? "Some(" + std::string(status_name(*current)) + ")" : std::string("None")));
  const auto choice = current ? choose_control(action, *current) : std::nullopt;
  if (!choice) return answer(dashboard, DashboardErrorCode::transferNotControllable);

  // The database comes first: if the transition cannot be stored, the command returns with the row
  // and the control state as they were. A transfer without a stored id skips this block and
  // changes only in memory.
  if (auto wire_id = stored_transfer_of(*engine, transfer_id)) {
    engine_log(*engine, "CONTROL persist_start transfer_id=" + transfer_id);
    bool ok = false;
    {
      // The storage lock covers just the transition and is released before the logging and the
      // file removal below. A missing repository counts as a failed store.
      std::lock_guard guard(engine->storage.lock);
      ok = engine->storage.repository &&
           engine->storage.repository->control_transfer_transition(*wire_id, choice->transition, now_unix_ms()).ok();
    }
    engine_log(*engine, "CONTROL persist_done transfer_id=" + transfer_id + " ok=" + (ok ? "true" : "false"));
    if (!ok) return answer(dashboard, DashboardErrorCode::transferNotControllable);
    // Files are removed only once the cancel is stored, so a failed store never costs a transfer
    // its partial data.
    if (action == bridge::DashboardTransferAction::cancel) {
      remove_receive_part_files(*engine, *wire_id);
      remove_package_staging_for(*engine, *wire_id);
      // A send still waiting from the previous run is told to its peer over a fresh connection.
      if (auto restored = take_restorable_transfer(*engine, *wire_id)) {
        spawn_restored_cancel_notice(engine, std::move(*restored));
      }
    }
  }
  // Looks at the status read at the start, since the shown row is about to become cancelled.
  if (action == bridge::DashboardTransferAction::cancel && *current == TransferTaskStatus::failed) {
    release_transfer_sources(*engine, transfer_id);
  }
  update_dashboard(dashboard, [&](DashboardState& state) {
    auto it = std::find_if(state.transfers.begin(), state.transfers.end(),
                           [&](const auto& task) { return task.transfer_id == transfer_id; });
    if (it != state.transfers.end()) {
      it->status = choice->status;
      it->bytes_per_second = 0;
      // Only a resume clears the old error; pausing or cancelling leaves the error fields as they
      // are.
      if (action == bridge::DashboardTransferAction::resume) {
        it->error_code.reset();
        it->error_stage.reset();
        it->error_message.reset();
      }
    }
    return true;
  });
  if (action == bridge::DashboardTransferAction::cancel) publish_transfer_details(dashboard, transfer_id, std::nullopt);
  // The control state is set before the notification, so maintenance that wakes on it meets the
  // new state.
  set_transfer_control_state(*engine, transfer_id, choice->control);
  notify_session_maintenance(*engine);
  engine_log(*engine, "CONTROL applied transfer_id=" + transfer_id + " status=" +
                          std::string(status_name(choice->status)));
  return answer(dashboard, std::nullopt);
}

// The raw event is not logged as it stands: receive_diagnostic_line turns it into the line that
// goes to the throttled log.
void record_receive_diagnostic(Dashboard& dashboard, std::string_view event) {
  auto line = receive_diagnostic_line(event);
  engine_log_throttled_owned(dashboard, line, line);
}

}  // namespace pelvane::ffi

/*
 * Holds the run state of transfers and the background block, and wakes the coroutines that depend
 * on them. States live in a map under one lock, and an id without an entry counts as running. A
 * change is stored first, then signalled to both the control waiters and the session wakeup; a
 * paused transfer subscribes, reads the state and sleeps, in that order, until it may run or must
 * end.
 */
#include "pelvane/session/control.hpp"

namespace pelvane::ffi {

std::string_view control_state_name(TransferControlState state) {
  switch (state) {
    case TransferControlState::Running: return "Running";
    case TransferControlState::Paused: return "Paused";
    case TransferControlState::Dormant: return "Dormant";
    case TransferControlState::Cancelled: return "Cancelled";
  }
  // Reached only by a value outside the enumerators.
  return "Running";
}

// The result is a copy taken under the lock, so it may be out of date by the time the caller acts
// on it.
TransferControlState transfer_control_state(Engine& engine, std::string_view transfer_id) {
  std::lock_guard guard(engine.transfer_control.lock);
  auto it = engine.transfer_control.states.find(std::string(transfer_id));
  return it == engine.transfer_control.states.end() ? TransferControlState::Running : it->second;
}

// Returns whether the stored entry changed. For an unknown id, setting Running inserts an entry
// and returns true; setting it again returns false and wakes nobody.
bool set_transfer_control_state(Engine& engine, const std::string& transfer_id,
                                TransferControlState state) {
  {
    std::lock_guard guard(engine.transfer_control.lock);
    auto [it, inserted] = engine.transfer_control.states.try_emplace(transfer_id, state);
    if (!inserted) {
      if (it->second == state) return false;
      it->second = state;
    }
  }
  // Signalled after the lock is released, so a woken waiter can read the state at once.
  engine.transfer_control.signal.notify_all();
  notify_session_wakeup(engine);
  return true;
}

// Removing the entry makes the transfer read as running again, so a paused waiter goes on unless
// the background is blocked.
void clear_transfer_control_state(Engine& engine, std::string_view transfer_id) {
  {
    std::lock_guard guard(engine.transfer_control.lock);
    if (engine.transfer_control.states.erase(std::string(transfer_id)) == 0) return;
  }
  engine.transfer_control.signal.notify_all();
  notify_session_wakeup(engine);
}

transport::BroadcastSignal::Ticket subscribe_session_wakeup(Engine& engine,
                                                            const asio::any_io_executor& executor) {
  return engine.sessions.wakeup.subscribe(executor);
}

void notify_session_wakeup(Engine& engine) { engine.sessions.wakeup.notify_all(); }

void notify_session_maintenance(Engine& engine) { engine.sessions.maintenance.notify_all(); }

void set_background_blocked(Engine& engine, bool blocked) {
  // The exchange returns the previous value, so of several equal calls only the one that flips the
  // flag sends signals.
  if (engine.sessions.background_blocked.exchange(blocked) == blocked) return;
  engine.transfer_control.signal.notify_all();
  notify_session_wakeup(engine);
}

// The id is taken by value because the coroutine needs it after suspensions.
asio::awaitable<CodeResult<void>> wait_while_paused(Engine& engine, std::string transfer_id) {
  auto executor = co_await asio::this_coro::executor;
  bool logged = false;
  for (;;) {
    // Subscribe before reading, so a change after the read still wakes the wait.
    auto ticket = engine.transfer_control.signal.subscribe(executor);
    const TransferControlState state = transfer_control_state(engine, transfer_id);
    const bool blocked = engine.sessions.background_blocked.load();
    // Tested before the block flag, so an ended transfer leaves even while the background is
    // blocked. Dormant gives the same failure as Cancelled.
    if (state == TransferControlState::Dormant || state == TransferControlState::Cancelled) {
      co_return fail(code_failure(kTransferCancelled));
    }
    if (state == TransferControlState::Running && !blocked) co_return CodeResult<void>{};
    // One line per call, however often the waiter is woken.
    if (!logged) {
      logged = true;
      engine_log(engine, "CONTROL waiting transfer_id=" + transfer_id + " state=" +
                             std::string(control_state_name(state)) +
                             " background_blocked=" + (blocked ? "true" : "false"));
    }
    co_await ticket.wait(std::nullopt);
  }
}

bool is_connection_loss_code(std::string_view code) {
  return code == "transport.io" || code == "transport.closed" || code == "transport.timeout" ||
         code == "connection.peer_unreachable";
}

void interrupt_detail_items(TransferDetailTracker& tracker, MonotonicInstant now) {
  apply_detail_event(tracker, DetailProgressEvent::rate_reset(), now);
}

}  // namespace pelvane::ffi

#pragma once
// The user's control of transfers as the sessions see it: the requested state per transfer
// (the engine's TransferControlTable), the wait while paused or held in the background, the
// codes a transfer survives, and marking detail items interrupted.

#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "pelvane/context/code_failure.hpp"
#include "pelvane/context/detail_tracker.hpp"
#include "pelvane/context/engine.hpp"

namespace pelvane::ffi {

inline constexpr std::string_view kTransferCancelled = "transfer.cancelled";

// "Running", "Paused", "Dormant", "Cancelled".
std::string_view control_state_name(TransferControlState state);

// The requested state; Running for a transfer without an entry.
TransferControlState transfer_control_state(Engine& engine, std::string_view transfer_id);
// Stores the state and raises the control and the session wake-up notifications. Returns
// whether the entry changed (no notification otherwise).
bool set_transfer_control_state(Engine& engine, const std::string& transfer_id,
                                TransferControlState state);
// Removes the entry (the transfer runs again as Running) and notifies when there was one.
void clear_transfer_control_state(Engine& engine, std::string_view transfer_id);

// The wake-up notification that waiting send tasks and the reconnect loop watch: raised on
// every control change and every route change.
transport::BroadcastSignal::Ticket subscribe_session_wakeup(Engine& engine,
                                                            const asio::any_io_executor& executor);
void notify_session_wakeup(Engine& engine);
// Wakes the session supervisor's maintenance pass.
void notify_session_maintenance(Engine& engine);

// While set, a Running transfer waits as if paused.
void set_background_blocked(Engine& engine, bool blocked);

// Succeeds once the transfer may go on (Running and not background-blocked); "transfer.cancelled"
// for Dormant and Cancelled. Logs "CONTROL waiting ..." once per call when it has to wait.
asio::awaitable<CodeResult<void>> wait_while_paused(Engine& engine, std::string transfer_id);

// "transport.io", "transport.closed", "transport.timeout", "connection.peer_unreachable".
bool is_connection_loss_code(std::string_view code);

// Every item that is not complete loses its rate sample and in-flight marker and is flagged
// changed. Publishes nothing; the caller publishes the details.
void interrupt_detail_items(TransferDetailTracker& tracker, MonotonicInstant now);

}  // namespace pelvane::ffi

// The splice of a paired tunnel: bytes copied both ways between the two legs, opaque to the
// relay, until both ends close, a silent tunnel reaches the idle limit, or one half-closed
// end outlives the grace.

#include <optional>
#include <vector>

#include <asio/this_coro.hpp>

#include "pelvane/context/engine.hpp"
#include "pelvane/context/spawn.hpp"
#include "pelvane/relay/server.hpp"
#include "pelvane/transport/signal.hpp"

namespace pelvane::ffi {
namespace {

using Clock = std::chrono::steady_clock;
using DirectionResult = Result<std::uint64_t, transport::IoError>;

// Measured on the steady clock, so a change of the system time can't cut the idle limit short or
// stretch it.
std::uint64_t elapsed_ms(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

transport::IoError idle_error() { return transport::IoError::engine(IoErrorKind::TimedOut, "relay splice idle"); }

// Both legs and both outcomes, shared by the splice and its two directions (one strand).
struct SpliceState {
  transport::TcpStream a;
  transport::TcpStream c;
  SpliceActivity activity;
  // Empty while a direction is still running; once set, it holds either the byte count or the
  // error. The splice relies on this to know who has finished.
  std::optional<DirectionResult> a_to_c;
  std::optional<DirectionResult> c_to_a;
  transport::BroadcastSignal finished;
};

// The shared pointer is taken by value, so the streams and the activity record outlive the splice
// coroutine's own use of them.
asio::awaitable<void> run_direction(std::shared_ptr<SpliceState> state, bool a_to_c, std::chrono::milliseconds idle) {
  auto& from = a_to_c ? state->a : state->c;
  auto& to = a_to_c ? state->c : state->a;
  // The outcome is stored before the notification; the other way round, a woken splice could find
  // nothing finished and wait again.
  auto result = co_await copy_relay_splice_direction(from, to, idle, state->activity);
  (a_to_c ? state->a_to_c : state->c_to_a) = std::move(result);
  state->finished.notify_all();
}

}  // namespace

// Copies one way until the sender ends its stream and returns the number of bytes passed on. Both
// directions share one activity record, so traffic either way keeps a quiet direction alive.
asio::awaitable<Result<std::uint64_t, transport::IoError>> copy_relay_splice_direction(
    transport::TcpStream& from, transport::TcpStream& to, std::chrono::milliseconds idle, SpliceActivity& activity) {
  std::vector<std::uint8_t> buffer(kRelaySpliceBuffer);
  const auto idle_ms = static_cast<std::uint64_t>(idle.count());
  const auto limit = transport::Duration::from_millis(idle_ms);
  std::uint64_t copied = 0;
  for (;;) {
    auto read = co_await transport::read_some_within(from, buffer, limit);
    if (!read) {
      if (read.error().kind != IoErrorKind::TimedOut) co_return fail(std::move(read).error());
      const auto now_ms = elapsed_ms(activity.start);
      // Silence is counted from the last byte moved in either direction. With a limit of 60000 ms
      // and the last activity at 50000, a read timing out at 60000 sees 10000 and continues; if
      // nothing moves, the next timeout at 120000 sees 70000 and ends the tunnel. The comparison
      // keeps the unsigned difference from wrapping.
      const auto silent_ms = now_ms > activity.last_activity_ms ? now_ms - activity.last_activity_ms : 0;
      // The other direction moved bytes within the limit: this one is only quiet.
      if (silent_ms < idle_ms) continue;
      co_return fail(idle_error());
    }
    // Zero bytes is the end of the sender's stream. Passing it on as a send shutdown tells the
    // receiver, while the opposite direction can go on.
    if (*read == 0) {
      if (auto shut = transport::shutdown_send(to); !shut) co_return fail(std::move(shut).error());
      co_return copied;
    }
    // A write that stalls for the limit ends the direction at once, without asking about the other
    // one: the receiver is not taking data that is already waiting.
    auto written = co_await transport::write_all_within(to, std::span(buffer.data(), *read), limit);
    if (!written) {
      if (written.error().kind == IoErrorKind::TimedOut) co_return fail(idle_error());
      co_return fail(std::move(written).error());
    }
    copied = copied > UINT64_MAX - *read ? UINT64_MAX : copied + *read;
    activity.last_activity_ms = elapsed_ms(activity.start);
  }
}

asio::awaitable<void> splice_relay_tunnel(std::shared_ptr<Engine> engine, transport::TcpStream leg_a,
                                          transport::TcpStream leg_c, std::string tunnel_id,
                                          transport::AsyncSemaphore::Permit permit, std::chrono::milliseconds idle,
                                          std::chrono::milliseconds grace) {
  auto state = std::make_shared<SpliceState>();
  state->activity.start = Clock::now();
  state->a = std::move(leg_a);
  state->c = std::move(leg_c);
  // A limit of zero or less starts no copying; the legs are closed and the tunnel is logged as an
  // io_error.
  bool ok = idle.count() > 0 && grace.count() > 0;
  std::uint64_t a_to_c = 0;
  std::uint64_t c_to_a = 0;
  if (ok) {
    auto executor = co_await asio::this_coro::executor;
    spawn_task(executor, "run_direction", run_direction(state, true, idle), relay_task_log(*engine));
    spawn_task(executor, "run_direction", run_direction(state, false, idle), relay_task_log(*engine));
    std::optional<transport::SteadyTime> deadline;
    for (;;) {
      // The subscription is taken before the outcomes are examined. A direction finishing between
      // the check and the wait would otherwise go unnoticed.
      auto ticket = state->finished.subscribe(executor);
      // One failed direction ends the whole tunnel, even if the other finished properly or is
      // still moving data.
      const bool any_failed = (state->a_to_c && !*state->a_to_c) || (state->c_to_a && !*state->c_to_a);
      if (any_failed) {
        ok = false;
        break;
      }
      if (state->a_to_c && state->c_to_a) {
        a_to_c = **state->a_to_c;
        c_to_a = **state->c_to_a;
        break;
      }
      // The grace period starts when the first direction ends and is set once, so later wake-ups
      // do not extend it. Until then the deadline is empty and the wait is unbounded.
      if ((state->a_to_c || state->c_to_a) && !deadline) {
        deadline = transport::deadline_after(
            transport::Duration::from_millis(static_cast<std::uint64_t>(grace.count())));
      }
      if (!co_await ticket.wait(deadline)) {
        ok = false;  // the half-closed tunnel outlived its grace
        break;
      }
    }
    // Closing both legs ends a direction still running; wait for it, it holds the state.
    state->a.close();
    state->c.close();
    // After a clean end both outcomes are present and this leaves on its first pass. After a
    // failure or an expired grace it waits until the remaining direction has stored its outcome.
    for (;;) {
      auto ticket = state->finished.subscribe(executor);
      if (state->a_to_c && state->c_to_a) break;
      (void)co_await ticket.wait(std::nullopt);
    }
  }
  // Covers the path where no copying was started and the legs are still open.
  state->a.close();
  state->c.close();
  const auto duration = elapsed_ms(state->activity.start);
  if (ok) {
    engine_log(*engine, "RELAY_TUN closed tunnel_id=" + tunnel_id + " duration_ms=" + std::to_string(duration) +
                            " a_to_c_bytes=" + std::to_string(a_to_c) + " c_to_a_bytes=" + std::to_string(c_to_a) +
                            " end_reason=eof");
  } else {
    engine_log(*engine, "RELAY_TUN closed tunnel_id=" + tunnel_id + " duration_ms=" + std::to_string(duration) +
                            " a_to_c_bytes=0 c_to_a_bytes=0 end_reason=io_error");
  }
  // Given back last, so the tunnel counts against the limit until both directions have stopped and
  // the legs are closed.
  permit.release();
}

}  // namespace pelvane::ffi

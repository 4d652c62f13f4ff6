#pragma once
// Child tasks of one connection operation, all on the operation's strand: the parent waits
// for the first of them to finish and cancels the rest when it stops waiting. A cancelled
// task ends at its next suspension point and its outcome is dropped (a connection in it
// closes without a TLS close notification). Nothing here is locked: one strand touches it.

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "pelvane/transport/duration.hpp"

namespace pelvane::ffi::detail {

// True once the current coroutine has been asked to stop (for example the losing side of a
// race). Read it with is_cancelled(co_await asio::this_coro::cancellation_state). A request
// that arrives while no wait is in flight is only recorded, so every wait checks it first.
inline bool is_cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

// Wakes one waiting coroutine; a wake-up given while nobody waits is kept for the next wait.
class Waker {
 public:
  explicit Waker(const asio::any_io_executor& executor) : m_timer(executor) {}

  void notify() {
    m_pending = true;
    m_timer.cancel();
  }

  enum class Wake { notified, deadline, cancelled };

  // Waits for a notification or the deadline (none: no limit); `cancelled` when the waiting
  // coroutine itself was cancelled.
  asio::awaitable<Wake> wait(std::optional<transport::SteadyTime> deadline) {
    if (!m_pending && is_cancelled(co_await asio::this_coro::cancellation_state)) co_return Wake::cancelled;
    if (!m_pending) {
      m_timer.expires_at(deadline ? *deadline : transport::SteadyTime::max());
      auto [ec] = co_await m_timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      if (!m_pending) co_return ec ? Wake::cancelled : Wake::deadline;
    }
    m_pending = false;
    co_return Wake::notified;
  }

 private:
  asio::steady_timer m_timer;
  bool m_pending = false;
};

template <class T>
struct TaskState {
  std::optional<T> outcome;  // set when the body returned normally
  bool ended = false;        // the task has finished, with or without an outcome
  bool alive = true;         // its coroutine frame still exists
  asio::cancellation_signal cancel;
};

template <class T>
asio::awaitable<void> run_task_body(std::shared_ptr<TaskState<T>> state, asio::awaitable<T> body) {
  struct Alive {
    TaskState<T>* state;
    ~Alive() { state->alive = false; }
  } alive{state.get()};
  // A stopped task checks for it where it can end early instead of unwinding.
  co_await asio::this_coro::throw_if_cancelled(false);
  state->outcome.emplace(co_await std::move(body));
}

// Starts body on executor (the caller's strand); the waker is notified when it ends.
template <class T>
std::shared_ptr<TaskState<T>> spawn_task(const asio::any_io_executor& executor, asio::awaitable<T> body,
                                         std::shared_ptr<Waker> waker) {
  auto state = std::make_shared<TaskState<T>>();
  asio::co_spawn(executor, run_task_body(state, std::move(body)),
                 asio::bind_cancellation_slot(state->cancel.slot(), [state, waker](std::exception_ptr) {
                   state->ended = true;
                   waker->notify();
                 }));
  return state;
}

// Asks a running task to stop; nothing when it has ended.
template <class T>
void stop_task(TaskState<T>& state) {
  if (state.alive && !state.ended) state.cancel.emit(asio::cancellation_type::terminal);
}

}  // namespace pelvane::ffi::detail

#pragma once
// BroadcastSignal: a notification that wakes every task currently waiting on it. A waiter
// subscribes first, then checks the state it waits for, then waits: a notification made
// after the subscription is never lost. Any thread may notify.

#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "pelvane/transport/duration.hpp"

namespace pelvane::transport {

class BroadcastSignal {
 public:
  BroadcastSignal();
  BroadcastSignal(const BroadcastSignal&) = delete;
  BroadcastSignal& operator=(const BroadcastSignal&) = delete;
  ~BroadcastSignal();

  class Ticket {
   public:
    Ticket(Ticket&&) noexcept;
    Ticket& operator=(Ticket&&) noexcept;
    ~Ticket();
    // True once notified after subscribing; false when the deadline passed first (the
    // notification is checked first when both are ready). No deadline waits for ever.
    asio::awaitable<bool> wait(std::optional<SteadyTime> deadline);
    // A notification arrived since subscribing.
    bool notified() const;

    struct Impl;
    explicit Ticket(std::shared_ptr<Impl> impl);

   private:
    std::shared_ptr<Impl> m_impl;
  };

  // Registers a waiter whose coroutine runs on executor.
  Ticket subscribe(const asio::any_io_executor& executor);
  void notify_all();

  struct State;

 private:
  std::shared_ptr<State> m_state;
};

// Waits for whichever of two tickets is notified first, or for the deadline; true when the first
// one was notified (it is checked first when both are). Safe on a runtime of several threads.
asio::awaitable<bool> wait_either(BroadcastSignal::Ticket& first, BroadcastSignal::Ticket& second,
                                  std::optional<SteadyTime> deadline = std::nullopt);

}  // namespace pelvane::transport

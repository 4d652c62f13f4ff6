/*
 * Wakes any number of waiting coroutines at once and remembers that it did. A ticket owns a
 * one-slot channel and a flag that stays set; the signal holds weak references to them under a
 * mutex. notify_all sets the flag before it sends, so a woken waiter finds it set and a later wait
 * returns at once. The flag is the answer of a wait, while the channel and the deadline merely end
 * it. A ticket has to be subscribed before the notification it should see.
 */
#include "pelvane/transport/signal.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace pelvane::transport {

using Channel = asio::experimental::concurrent_channel<void(std::error_code, int)>;

// The mutex guards the list. Its weak pointers let a dropped ticket die without unsubscribing.
struct BroadcastSignal::State {
  std::mutex lock;
  std::vector<std::weak_ptr<Ticket::Impl>> waiters;
};

struct BroadcastSignal::Ticket::Impl {
  explicit Impl(const asio::any_io_executor& executor) : channel(executor, 1) {}
  Channel channel;
  std::atomic<bool> notified{false};
};

BroadcastSignal::BroadcastSignal() : m_state(std::make_shared<State>()) {}
BroadcastSignal::~BroadcastSignal() = default;

BroadcastSignal::Ticket BroadcastSignal::subscribe(const asio::any_io_executor& executor) {
  auto impl = std::make_shared<Ticket::Impl>(executor);
  std::lock_guard guard(m_state->lock);
  auto& waiters = m_state->waiters;
  // Expired entries are removed here and nowhere else, so the list holds the live tickets plus
  // those dropped since the last subscribe.
  waiters.erase(std::remove_if(waiters.begin(), waiters.end(),
                               [](const auto& w) { return w.expired(); }),
                waiters.end());
  waiters.push_back(impl);
  return Ticket(std::move(impl));
}

void BroadcastSignal::notify_all() {
  // Strong references are gathered under the lock and used after it: no channel call runs with the
  // mutex held, and a ticket dropped meanwhile stays valid until its send is done.
  std::vector<std::shared_ptr<Ticket::Impl>> targets;
  {
    std::lock_guard guard(m_state->lock);
    for (auto& weak : m_state->waiters) {
      if (auto waiter = weak.lock()) targets.push_back(std::move(waiter));
    }
  }
  for (auto& waiter : targets) {
    waiter->notified = true;
    waiter->channel.try_send(std::error_code{}, 0);  // a full channel already holds a wake-up
  }
}

BroadcastSignal::Ticket::Ticket(std::shared_ptr<Impl> impl) : m_impl(std::move(impl)) {}
BroadcastSignal::Ticket::Ticket(Ticket&&) noexcept = default;
BroadcastSignal::Ticket& BroadcastSignal::Ticket::operator=(Ticket&&) noexcept = default;
BroadcastSignal::Ticket::~Ticket() = default;

bool BroadcastSignal::Ticket::notified() const { return m_impl->notified; }

namespace {

// Waits run side by side (`||`) only on a strand of their own: on a runtime of several threads
// the first one's cancellation of the other would race the other's own completion.
template <class Wait>
asio::awaitable<void> on_own_strand(Wait wait) {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::co_spawn(asio::make_strand(executor), std::move(wait), asio::use_awaitable);
}

asio::awaitable<void> receive_or_expire(std::shared_ptr<BroadcastSignal::Ticket::Impl> impl, SteadyTime deadline) {
  using namespace asio::experimental::awaitable_operators;
  // as_tuple turns errors into values, so `||` takes whichever side completes first as the winner
  // and cancels the other.
  auto token = asio::experimental::as_tuple(asio::use_awaitable);
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await (impl->channel.async_receive(token) || timer.async_wait(token));
}

asio::awaitable<void> either_of(BroadcastSignal::Ticket& first, BroadcastSignal::Ticket& second,
                                std::optional<SteadyTime> deadline) {
  using namespace asio::experimental::awaitable_operators;
  co_await (first.wait(deadline) || second.wait(deadline));
}

}  // namespace

asio::awaitable<bool> BroadcastSignal::Ticket::wait(std::optional<SteadyTime> deadline) {
  if (m_impl->notified) co_return true;
  // Without a deadline a single operation is pending, so there is no race that would need a
  // strand.
  if (!deadline) {
    co_await m_impl->channel.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    co_return m_impl->notified.load();
  }
  co_await on_own_strand(receive_or_expire(m_impl, *deadline));
  co_return m_impl->notified.load();
}

asio::awaitable<bool> wait_either(BroadcastSignal::Ticket& first, BroadcastSignal::Ticket& second,
                                  std::optional<SteadyTime> deadline) {
  // The first signal wins when both are set. False covers both the second signal and a passed
  // deadline; second.notified() tells them apart.
  if (first.notified()) co_return true;
  if (second.notified()) co_return false;
  co_await on_own_strand(either_of(first, second, deadline));
  co_return first.notified();
}

}  // namespace pelvane::transport

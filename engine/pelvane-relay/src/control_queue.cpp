/*
 * Carries control messages from their senders to the task that writes them to the relay
 * connection, in order and up to a fixed capacity. Both ends share one state, whose lock guards
 * the items, the sender count and the closed flag. A sender either gives up or waits when the
 * queue is full, and the writer sends a heartbeat whenever one is due and nothing is queued.
 * Closing discards what is left, whereas losing the last sender lets the writer finish the
 * remaining items first.
 */
#include "pelvane/relay/control_queue.hpp"

#include <asio/this_coro.hpp>

#include "pelvane/base/clock.hpp"

namespace pelvane::ffi {

struct RelayControlQueueState {
  std::mutex lock;
  std::deque<protocol::Envelope> items;
  std::size_t capacity = kRelayControlQueueCapacity;
  std::size_t senders = 0;
  bool closed = false;
  // Fired when the queue stops being empty or full, loses its last sender or is closed. It does
  // not say which, so whoever wakes must look at the state again.
  transport::BroadcastSignal changed;
};

namespace {

void notify(RelayControlQueueState& state) { state.changed.notify_all(); }

}  // namespace

RelayControlSender::RelayControlSender(std::shared_ptr<RelayControlQueueState> state) : m_state(std::move(state)) {
  if (!m_state) return;
  std::lock_guard guard(m_state->lock);
  ++m_state->senders;
}
RelayControlSender::RelayControlSender(const RelayControlSender& other) : RelayControlSender(other.m_state) {}
RelayControlSender& RelayControlSender::operator=(const RelayControlSender& other) {
  // The temporary registers as a sender before the old state is dropped.
  if (this != &other) *this = RelayControlSender(other);
  return *this;
}
// The count moves along with the pointer; the emptied source no longer counts, and its drop() does
// nothing.
RelayControlSender::RelayControlSender(RelayControlSender&& other) noexcept : m_state(std::move(other.m_state)) {}
RelayControlSender& RelayControlSender::operator=(RelayControlSender&& other) noexcept {
  if (this != &other) {
    drop();
    m_state = std::move(other.m_state);
  }
  return *this;
}
RelayControlSender::~RelayControlSender() { drop(); }

void RelayControlSender::drop() {
  if (!m_state) return;
  bool last = false;
  {
    std::lock_guard guard(m_state->lock);
    last = --m_state->senders == 0;
  }
  // Wakes a writer waiting on an empty queue, which then sees that no sender is left.
  if (last) notify(*m_state);
  m_state.reset();
}

bool RelayControlSender::try_send(protocol::Envelope envelope) {
  if (!m_state) return false;
  bool was_empty = false;
  {
    std::lock_guard guard(m_state->lock);
    if (m_state->closed || m_state->items.size() >= m_state->capacity) return false;
    was_empty = m_state->items.empty();
    m_state->items.push_back(std::move(envelope));
  }
  if (was_empty) notify(*m_state);
  return true;
}

asio::awaitable<bool> RelayControlSender::send(protocol::Envelope envelope) {
  if (!m_state) co_return false;
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    // Subscribed before the queue is checked, so room made between the check and the wait is not
    // missed.
    auto ticket = m_state->changed.subscribe(executor);
    bool queued = false;
    bool was_empty = false;
    {
      std::lock_guard guard(m_state->lock);
      if (m_state->closed) co_return false;
      if (m_state->items.size() < m_state->capacity) {
        was_empty = m_state->items.empty();
        // Moved only once there is room, so the envelope is still whole when a full queue sends
        // the loop round again.
        m_state->items.push_back(std::move(envelope));
        queued = true;
      }
    }
    if (queued) {
      if (was_empty) notify(*m_state);
      co_return true;
    }
    (void)co_await ticket.wait(std::nullopt);
  }
}

RelayControlReceiver::~RelayControlReceiver() {
  if (m_state) close();
}

RelayControlReceiver::Next RelayControlReceiver::try_receive() {
  Next next;
  bool made_room = false;
  {
    std::lock_guard guard(m_state->lock);
    if (m_state->closed) return {std::nullopt, true};
    if (m_state->items.empty()) return {std::nullopt, m_state->senders == 0};
    // With a capacity of 4, taking one of 4 items wakes waiting senders; taking one of 3 does not,
    // as none had to wait.
    made_room = m_state->items.size() >= m_state->capacity;
    next.envelope = std::move(m_state->items.front());
    m_state->items.pop_front();
  }
  // A producer may be waiting for this room.
  if (made_room) notify(*m_state);
  return next;
}

transport::BroadcastSignal::Ticket RelayControlReceiver::subscribe(const asio::any_io_executor& executor) {
  return m_state->changed.subscribe(executor);
}

void RelayControlReceiver::close() { stop_relay_control_queue(m_state); }

void stop_relay_control_queue(const std::shared_ptr<RelayControlQueueState>& state) {
  {
    std::lock_guard guard(state->lock);
    state->closed = true;
    state->items.clear();
  }
  notify(*state);
}

std::pair<RelayControlSender, RelayControlReceiver> make_relay_control_queue(std::size_t capacity) {
  auto state = std::make_shared<RelayControlQueueState>();
  state->capacity = capacity;
  return {RelayControlSender(state), RelayControlReceiver(state)};
}

asio::awaitable<void> relay_heartbeat_writer(transport::SecureConnectionWriter writer, RelayControlReceiver queue,
                                             std::array<std::uint8_t, 16> session_id,
                                             std::chrono::milliseconds period) {
  SessionMessageIds heartbeat_ids{session_id, 1};
  auto executor = co_await asio::this_coro::executor;
  // Missed ticks are not dropped: each one follows the last one due, not the wake-up.
  auto next_tick = std::chrono::steady_clock::now() + period;
  for (;;) {
    auto ticket = queue.subscribe(executor);
    auto next = queue.try_receive();
    if (next.ended) break;
    std::optional<protocol::Envelope> outgoing = std::move(next.envelope);
    if (!outgoing) {
      // A signal before the tick goes back to the queue, so queued messages go out ahead of a
      // heartbeat.
      if (std::chrono::steady_clock::now() < next_tick && co_await ticket.wait(next_tick)) continue;
      if (std::chrono::steady_clock::now() < next_tick) continue;
      // With a period of 10 s and a beat due at 10 but sent at 13, the next is due at 20, not 23.
      next_tick += period;
      protocol::RelayHeartbeat heartbeat;
      heartbeat.timestamp_ms = now_unix_ms();
      outgoing = next_envelope(heartbeat_ids, heartbeat, protocol::MessageType::relay_heartbeat);
    }
    if (!co_await transport::write_control_on_writer(writer, *outgoing)) break;
  }
  // After a failed write this makes senders waiting for room return false instead of waiting on.
  queue.close();
  (void)co_await transport::close_writer(writer);
}

}  // namespace pelvane::ffi

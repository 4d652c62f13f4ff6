#pragma once
// The outbound queue of one relay control connection and its writer. Producers (the session,
// peer syncs, tunnel handling) put envelopes in without waiting; the writer task is the only
// one that writes on the connection's write half, and it sends a RelayHeartbeat every 20 s.

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/awaitable.hpp>

#include "pelvane/protocol/messages.hpp"
#include "pelvane/session/envelopes.hpp"
#include "pelvane/transport/connection.hpp"
#include "pelvane/transport/signal.hpp"

namespace pelvane::ffi {

inline constexpr std::size_t kRelayControlQueueCapacity = 32;
inline constexpr std::chrono::seconds kRelayHeartbeatPeriod{20};

struct RelayControlQueueState;

// A sending end; copies are further senders. The queue ends once every sender is gone or the
// receiving end closed it.
class RelayControlSender {
 public:
  RelayControlSender(const RelayControlSender&);
  RelayControlSender& operator=(const RelayControlSender&);
  RelayControlSender(RelayControlSender&&) noexcept;
  RelayControlSender& operator=(RelayControlSender&&) noexcept;
  ~RelayControlSender();
  // Queues without waiting; false when the queue is full or closed (the envelope is dropped).
  bool try_send(protocol::Envelope envelope);
  // Queues, waiting for room while the queue is full; false once it is closed.
  asio::awaitable<bool> send(protocol::Envelope envelope);

  // A null state is a sender of nothing: every send is refused.
  explicit RelayControlSender(std::shared_ptr<RelayControlQueueState> state);

 private:
  void drop();
  std::shared_ptr<RelayControlQueueState> m_state;
};

// The receiving end, owned by the writer.
class RelayControlReceiver {
 public:
  explicit RelayControlReceiver(std::shared_ptr<RelayControlQueueState> state) : m_state(std::move(state)) {}
  RelayControlReceiver(RelayControlReceiver&&) noexcept = default;
  ~RelayControlReceiver();

  struct Next {
    std::optional<protocol::Envelope> envelope;
    bool ended = false;  // closed, or every sender gone, and nothing left
  };
  Next try_receive();
  transport::BroadcastSignal::Ticket subscribe(const asio::any_io_executor& executor);
  // Ends the queue at once: queued envelopes are dropped and later sends refused.
  void close();
  std::shared_ptr<RelayControlQueueState> state() const { return m_state; }

 private:
  std::shared_ptr<RelayControlQueueState> m_state;
};

std::pair<RelayControlSender, RelayControlReceiver> make_relay_control_queue(
    std::size_t capacity = kRelayControlQueueCapacity);

// Stops a running writer: it drops its queue and ends before its next write. Any thread.
void stop_relay_control_queue(const std::shared_ptr<RelayControlQueueState>& state);

// The control writer: writes queued envelopes in order and a heartbeat (numbered from 1 under
// session_id) every `period`, the first one a period after the start; ends on a failed write
// or when the queue has ended, then shuts the write half down. No log line.
asio::awaitable<void> relay_heartbeat_writer(transport::SecureConnectionWriter writer, RelayControlReceiver queue,
                                             std::array<std::uint8_t, 16> session_id,
                                             std::chrono::milliseconds period = kRelayHeartbeatPeriod);

}  // namespace pelvane::ffi

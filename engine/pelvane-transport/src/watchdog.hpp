#pragma once
// The deadline of one transport operation: a timer on the connection's strand that, when
// the deadline passes, emits a terminal cancellation into the operation in flight. Every
// step of the operation awaits with token(); a step that starts after expiry must check
// fired() first.

#include <memory>
#include <optional>
#include <system_error>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "pelvane/transport/duration.hpp"

namespace pelvane::transport::detail {

class Watchdog {
 public:
  // The timer starts with the first wait: an operation that never waits (a write the socket
  // takes at once, a read of buffered bytes) costs no timer.
  Watchdog(const asio::any_io_executor& executor, std::optional<SteadyTime> deadline)
      : m_timer(executor), m_deadline(deadline) {}
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() {
    if (m_state) m_state->active = false;
    if (m_armed) m_timer.cancel();
  }

  bool fired() const { return m_state && m_state->fired; }

  auto token() {
    if (!m_state) m_state = std::make_shared<State>();
    if (m_deadline && !m_armed) {
      m_armed = true;
      m_timer.expires_at(*m_deadline);
      m_timer.async_wait([state = m_state](const std::error_code& ec) {
        if (ec || !state->active) return;
        state->fired = true;
        state->signal.emit(asio::cancellation_type::terminal);
      });
    }
    return asio::bind_cancellation_slot(m_state->signal.slot(),
                                        asio::experimental::as_tuple(asio::use_awaitable));
  }

 private:
  struct State {
    asio::cancellation_signal signal;
    bool active = true;
    bool fired = false;
  };
  asio::steady_timer m_timer;
  std::optional<SteadyTime> m_deadline;
  bool m_armed = false;
  std::shared_ptr<State> m_state;
};

}  // namespace pelvane::transport::detail

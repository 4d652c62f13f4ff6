/*
 * Takes an accepted TCP connection from its first byte to the handler that will serve it. The
 * first byte separates relay rendezvous from TLS; a TLS peer is then authenticated, and its first
 * message chooses between the relay client and the receive session. A handshake hold covers this
 * early phase and is released before the handler runs, while receive sessions also need a permit
 * of their own. To bound the early phase, open handshakes are counted per address and kept in a
 * registry that can shut down the oldest one.
 */
#include "pelvane/session/inbound.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/this_coro.hpp>

#include "pelvane/base/clock.hpp"
#include "pelvane/context/codes.hpp"
#include "pelvane/context/engine.hpp"
#include "pelvane/context/runtime.hpp"
#include "pelvane/session/authentication.hpp"
#include "pelvane/session/pairing.hpp"
#include "pelvane/transport/codes.hpp"

namespace pelvane::ffi {
namespace {

void touch_listener_event(Engine& engine) { engine.listener.last_event_ms = now_unix_ms(); }

// The observer is copied under the lock and called outside it, so it may take as long as it needs
// or replace the hook itself without a deadlock.
void report(Engine& engine, const InboundOutcome& outcome) {
  std::function<void(const InboundOutcome&)> observer;
  {
    std::lock_guard guard(engine.inbound_hook.lock);
    observer = engine.inbound_hook.observer;
  }
  if (observer) observer(outcome);
}

void report_failure(Engine& engine, const transport::SocketAddress& peer, const CodeFailure& failure) {
  InboundOutcome outcome;
  outcome.code = failure.code;
  outcome.detail = failure.detail;
  outcome.actual_peer = peer;
  report(engine, outcome);
}

// Without registered handlers this returns a shared empty set, so callers test each handler before
// calling it and never deal with a null pointer.
const InboundHandlers& inbound_handlers(Engine& engine) {
  static const InboundHandlers none;
  const auto* handlers = engine.find_part<InboundHandlers>();
  return handlers != nullptr ? *handlers : none;
}

}  // namespace

// The slot held so far is given back before the new one is taken over; without the self check,
// assigning a slot to itself would give back its own count.
HandshakeAddressCounts::Slot& HandshakeAddressCounts::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    release();
    m_counts = std::move(other.m_counts);
    m_key = other.m_key;
  }
  return *this;
}

void HandshakeAddressCounts::Slot::release() {
  // Moving the pointer out leaves it empty, so a second release does nothing and no count is
  // returned twice.
  if (auto counts = std::move(m_counts)) counts->give_back(m_key);
}

// The object must be owned by a shared pointer, because try_take hands out shared ownership of it.
std::shared_ptr<HandshakeAddressCounts> HandshakeAddressCounts::create(std::size_t per_address) {
  return std::shared_ptr<HandshakeAddressCounts>(new HandshakeAddressCounts(per_address));
}

// With a limit of 2, the third open connection from one address gets nothing until one of the
// first two slots is released.
std::optional<HandshakeAddressCounts::Slot> HandshakeAddressCounts::try_take(const transport::SocketAddress& peer) {
  // The port is not part of the key, so connections from different ports of one address share a
  // count.
  const Key key{peer.is_v4(), peer.ip};
  {
    std::lock_guard guard(m_lock);
    auto& count = m_counts[key];
    if (count >= m_limit) return std::nullopt;
    ++count;
  }
  Slot slot;
  // The slot keeps the counts alive, so it can still be given back after their creator has let go
  // of them.
  slot.m_counts = shared_from_this();
  slot.m_key = key;
  return slot;
}

void HandshakeAddressCounts::give_back(const Key& key) {
  std::lock_guard guard(m_lock);
  auto it = m_counts.find(key);
  if (it == m_counts.end()) return;
  // Dropping the entry at zero keeps the map from growing with each address ever seen.
  if (--it->second == 0) m_counts.erase(it);
}

HandshakeRegistry::Entry& HandshakeRegistry::Entry::operator=(Entry&& other) noexcept {
  if (this != &other) {
    release();
    m_registry = std::move(other.m_registry);
    m_id = other.m_id;
  }
  return *this;
}

void HandshakeRegistry::Entry::release() {
  if (auto registry = std::move(m_registry)) registry->remove(m_id);
}

std::shared_ptr<HandshakeRegistry> HandshakeRegistry::create() {
  return std::shared_ptr<HandshakeRegistry>(new HandshakeRegistry());
}

HandshakeRegistry::Entry HandshakeRegistry::add(int socket_fd, Clock::time_point began) {
  // A duplicate descriptor refers to the same socket but stays valid after the stream closes its
  // own, so a later shutdown cannot hit an unrelated socket that reused the number. If there is
  // none to duplicate, or this fails, the record holds -1 and is never chosen for closing.
  const int watched = socket_fd >= 0 ? ::fcntl(socket_fd, F_DUPFD_CLOEXEC, 0) : -1;
  Entry entry;
  {
    std::lock_guard guard(m_lock);
    entry.m_id = m_next++;
    m_records.emplace(entry.m_id, Record{began, watched, std::nullopt});
  }
  entry.m_registry = shared_from_this();
  return entry;
}

// The record leaves the map under the lock and its descriptor is closed afterwards. A record that
// make_room finds under that lock therefore still has an open descriptor.
void HandshakeRegistry::remove(std::uint64_t id) {
  int fd = -1;
  {
    std::lock_guard guard(m_lock);
    auto found = m_records.find(id);
    if (found == m_records.end()) return;
    fd = found->second.fd;
    m_records.erase(found);
  }
  if (fd >= 0) ::close(fd);
}

// Tries to free one handshake place and returns how long to wait before asking again. At most one
// connection is closed per call.
std::chrono::milliseconds HandshakeRegistry::make_room(Clock::time_point now, std::chrono::milliseconds min_age,
                                                       std::optional<std::chrono::milliseconds>* closed_age) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  std::lock_guard guard(m_lock);
  Record* oldest = nullptr;
  for (auto& [id, record] : m_records) {
    // One closed connection that has not left yet: its permit is on its way back.
    if (record.closed_at && now - *record.closed_at < min_age) return kHandshakeEvictRecheck;
    // The first open record met is taken as the oldest, which relies on the walk following the ids
    // and on connections being added in the order they began.
    if (!record.closed_at && record.fd >= 0 && oldest == nullptr) oldest = &record;
  }
  if (oldest == nullptr) return min_age;
  const auto age = duration_cast<milliseconds>(now - oldest->began);
  // With a minimum age of 2000 ms, a connection that is 500 ms old is spared and the caller is
  // told to wait 1500 ms.
  if (age < min_age) return min_age - age;
  ::shutdown(oldest->fd, SHUT_RDWR);  // its pending read ends, and the task gives its permit back
  // The mark keeps this record from being chosen again, and holds off further closings while it is
  // younger than the minimum age.
  oldest->closed_at = now;
  if (closed_age != nullptr) *closed_age = age;
  return kHandshakeEvictRecheck;
}

std::size_t HandshakeRegistry::size() const {
  std::lock_guard guard(m_lock);
  return m_records.size();
}

// An empty result has two meanings: closed is true when the permits were shut down, and false when
// there were too many waiters or the time ran out.
asio::awaitable<std::optional<transport::AsyncSemaphore::Permit>> acquire_receive_permit(
    Engine& engine, std::chrono::milliseconds limit, bool& closed) {
  closed = false;
  auto& permits = *engine.listener.receive_permits;
  if (auto permit = permits.try_acquire()) co_return permit;
  if (permits.is_closed()) {
    closed = true;
    co_return std::nullopt;
  }
  // Unknown devices on the network must not park unbounded connections here.
  if (++engine.listener.receive_permit_waiters > kReceivePermitWaiters) {
    // The refused caller takes back its own increment here, because the guard below does not exist
    // yet.
    --engine.listener.receive_permit_waiters;
    co_return std::nullopt;
  }
  // Lowers the waiter count on each way out, including when the coroutine is destroyed while
  // suspended.
  struct Leave {
    Engine& engine;
    ~Leave() { --engine.listener.receive_permit_waiters; }
  } leave{engine};
  // One deadline covers the whole wait, so a waiter that wakes and loses the permit to another
  // does not start its limit again.
  const auto deadline =
      transport::deadline_after(transport::Duration::from_millis(static_cast<std::uint64_t>(limit.count())));
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    // Subscribing before the attempt means that a permit returned between the attempt and the wait
    // still wakes this waiter.
    auto ticket = permits.subscribe(executor);
    if (auto permit = permits.try_acquire()) co_return permit;
    if (permits.is_closed()) {
      closed = true;
      co_return std::nullopt;
    }
    if (!co_await ticket.wait(deadline)) co_return std::nullopt;
  }
}

asio::awaitable<void> handle_inbound_connection(std::shared_ptr<Engine> engine,
                                                transport::TcpStream stream, transport::ServerAcceptor acceptor,
                                                HandshakeHold hold) {
  // Read now, because the stream is moved away before the later log lines and reports need the
  // address.
  const auto peer = stream.peer_addr();
  // Shared ending for failures up to the end of the TLS handshake. It gives up the hold first, so
  // that the place is free before logging and the observer run.
  auto prefix_failed = [&](const transport::TransportError& error) {
    hold.release();
    ++engine->listener.inbound_failures;
    touch_listener_event(*engine);
    if (error.kind == transport::TransportErrorKind::InvalidPrefix) {
      engine_log_throttled(*engine, "RELAY_SRV accept_invalid_magic", "RELAY_SRV accept_invalid_magic");
    } else if (transport::is_closed_before_handshake(error)) {
      engine_log_throttled(*engine, "RECV accept_closed_before_tls", "RECV accept_closed_before_tls");
    } else {
      engine_log(*engine, "RECV accept_failed detail=" + transport::format_transport_error(error));
    }
    report_failure(*engine, peer, transport_failure(error));
  };

  // The byte is only peeked at, so the relay reader or the TLS handshake still finds its input
  // complete.
  auto first = co_await transport::peek_first_byte(stream, acceptor.handshake_timeout);
  if (!first) {
    stream.close();
    prefix_failed(first.error());
    co_return;
  }
  if (*first == 0x52) {
    auto token = co_await transport::read_relay_rendezvous_within(stream, acceptor.handshake_timeout);
    if (!token) {
      stream.close();
      prefix_failed(token.error());
      co_return;
    }
    // Released before the handler, so a long relayed session does not occupy a handshake place.
    hold.release();
    const auto& handlers = inbound_handlers(*engine);
    if (!handlers.relay_rendezvous) {
      stream.close();
      co_return;
    }
    co_await handlers.relay_rendezvous(engine, std::move(stream), *token);
    co_return;
  }
  // 0x16 is the record type that opens a TLS handshake; other bytes are turned away before any TLS
  // work.
  if (*first != 0x16) {
    stream.close();
    prefix_failed(transport::TransportError::invalid_prefix());
    co_return;
  }
  auto connection = co_await transport::accept_tls(std::move(stream), acceptor);
  if (!connection) {
    prefix_failed(connection.error());
    co_return;
  }
  ++engine->listener.tls_accepted;
  touch_listener_event(*engine);
  engine_log(*engine, "RECV tcp_accepted actual_peer=" + peer.to_string());

  auto authenticated = co_await authenticate_as_server(*engine, *connection);
  if (!authenticated) {
    engine_log(*engine, "RECV session_failed code=" + authenticated.error().code);
    report_failure(*engine, peer, authenticated.error());
    co_return;
  }
  const auto peer_id = peer_id_text(authenticated->peer.device_id);
  engine_log(*engine, "RECV authenticated peer_id=" + peer_id + " actual_peer=" + peer.to_string() +
                          "; awaiting offer");
  // Reported before the first message is read, so the observer learns of the contact even if the
  // peer then closes or stays silent.
  InboundOutcome outcome;
  outcome.authenticated = true;
  outcome.peer_id = peer_id;
  outcome.first_contact = authenticated->first_contact;
  outcome.actual_peer = peer;
  report(*engine, outcome);

  // The first message belongs to the handshake phase and its limit: an authenticated peer that
  // stays silent must not keep a handshake permit for the whole I/O limit.
  auto message = co_await transport::read_control_frame_timeout(*connection, acceptor.handshake_timeout);
  if (!message) {
    const auto& error = message.error();
    // Only an end of stream at the frame prefix counts as a pairing contact; a timeout or a break
    // later in the frame is a failed session.
    if (error.kind == transport::TransportErrorKind::Io && error.operation == transport::ops::read_control_prefix &&
        error.io.kind == IoErrorKind::UnexpectedEof) {
      // A pairing contact: authenticated, then closed at once.
      remember_qr_peer(*engine, false, peer, *authenticated);
      engine_log_throttled(*engine, "RECV closed_after_auth", "RECV closed_after_auth");
      co_return;
    }
    engine_log(*engine, "RECV session_failed code=" + std::string(error.code()));
    co_return;
  }
  if (auto advanced = protocol::advance_session_state(authenticated->state, *message); !advanced) {
    engine_log(*engine, "RECV session_failed code=" + std::string(advanced.error().code()));
    co_return;
  }
  // The handshake phase ends here. The wait for a receive permit below then does not keep new
  // connections from their handshakes.
  hold.release();
  const auto& handlers = inbound_handlers(*engine);
  // Relay registrations are handled first and need no receive permit.
  if (std::holds_alternative<protocol::RelayRegister>(message->payload)) {
    if (!handlers.relay_client) {
      (void)co_await transport::close_connection(*connection);
      co_return;
    }
    co_await handlers.relay_client(engine, std::move(*connection), std::move(authenticated).value(),
                                   std::move(message).value());
    co_return;
  }
  if (!handlers.receive_session) {
    (void)co_await transport::close_connection(*connection);
    co_return;
  }
  bool closed = false;
  auto receive_permit = co_await acquire_receive_permit(*engine, kReceivePermitWait, closed);
  if (!receive_permit) {
    engine_log(*engine, "RECV session_failed code=" +
                            std::string(closed ? codes::session_permit_closed : codes::receive_busy));
    (void)co_await transport::close_connection(*connection);
    co_return;
  }
  // The permit is not passed on; it stays in this coroutine's frame and is thus held until the
  // receive session has finished.
  InboundSession input{engine, std::move(*connection), std::move(authenticated).value(),
                       std::move(message).value(), false};
  auto received = co_await handlers.receive_session(std::move(input));
  if (!received) engine_log(*engine, "RECV session_failed code=" + received.error().code);
}

}  // namespace pelvane::ffi

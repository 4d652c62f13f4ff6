/*
 * Accepts TCP connections for a TLS server while staying responsive to control requests and to a
 * limit on permits. The semaphore and the one-slot control queue keep their state under a mutex
 * and announce changes through a BroadcastSignal once the lock is released. Waiting coroutines
 * subscribe first, then check the state, then wait on the ticket, so a change that lands between
 * check and wait is not lost. acquire_handshake_permit and accept_tcp apply this loop to a permit
 * or a connection, each combined with the control queue.
 */
#include "pelvane/transport/listener.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "pelvane/transport/codes.hpp"
#include "tcp_impl.hpp"

namespace pelvane::transport {

// ---- AsyncSemaphore ----

std::shared_ptr<AsyncSemaphore> AsyncSemaphore::create(std::size_t permits) {
  std::shared_ptr<AsyncSemaphore> semaphore(new AsyncSemaphore(permits));
  // The self reference is locked in try_acquire to give each permit shared ownership, so the
  // semaphore outlives its outstanding permits.
  semaphore->m_self = semaphore;
  return semaphore;
}

// Does not wait. An empty result means either closed or exhausted, and callers use is_closed to
// tell them apart.
std::optional<AsyncSemaphore::Permit> AsyncSemaphore::try_acquire() {
  std::lock_guard guard(m_lock);
  if (m_closed || m_available == 0) return std::nullopt;
  --m_available;
  return Permit(m_self.lock());
}

asio::awaitable<std::optional<AsyncSemaphore::Permit>> AsyncSemaphore::acquire() {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    // Subscribing must come before try_acquire. A permit returned after a failed attempt but
    // before the subscription would otherwise wake nobody here.
    auto ticket = subscribe(executor);
    if (auto permit = try_acquire()) co_return permit;
    if (is_closed()) co_return std::nullopt;
    // A wake-up is only a hint: all waiters are notified and another may take the permit first, so
    // the loop checks again.
    co_await ticket.wait(std::nullopt);
  }
}

// Stops new permits and wakes all waiters so that they see the closed state. Permits already
// handed out stay valid and are still given back.
void AsyncSemaphore::close() {
  {
    std::lock_guard guard(m_lock);
    m_closed = true;
  }
  m_changed.notify_all();
}

bool AsyncSemaphore::is_closed() const {
  std::lock_guard guard(m_lock);
  return m_closed;
}

std::size_t AsyncSemaphore::available() const {
  std::lock_guard guard(m_lock);
  return m_available;
}

BroadcastSignal::Ticket AsyncSemaphore::subscribe(const asio::any_io_executor& executor) {
  return m_changed.subscribe(executor);
}

void AsyncSemaphore::give_back() {
  {
    std::lock_guard guard(m_lock);
    ++m_available;
  }
  m_changed.notify_all();
}

// The source is left without an owner, so its destructor gives nothing back and the permit is
// counted once.
AsyncSemaphore::Permit::Permit(Permit&& other) noexcept : m_owner(std::move(other.m_owner)) {}
AsyncSemaphore::Permit& AsyncSemaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    // The permit held so far must go back before it is overwritten, or its count would be lost.
    release();
    m_owner = std::move(other.m_owner);
  }
  return *this;
}
AsyncSemaphore::Permit::~Permit() { release(); }
void AsyncSemaphore::Permit::release() {
  // Moving the owner into a local empties the member first, so a second release does nothing, and
  // keeps the semaphore alive until give_back returns.
  if (auto owner = std::move(m_owner)) owner->give_back();
  m_owner.reset();
}

// ---- listener control queue ----

struct ListenerControlQueueState {
  std::mutex lock;
  // Holds at most one undelivered request; try_send refuses another until the receiver has taken
  // it.
  std::optional<ListenerControlRequest> slot;
  // Number of live sender handles. Zero together with an empty slot is reported as QueueEnded.
  std::size_t senders = 0;
  bool receiver_alive = true;
  BroadcastSignal changed;
};

ListenerControlSender::ListenerControlSender(std::shared_ptr<ListenerControlQueueState> state)
    : m_state(std::move(state)) {
  std::lock_guard guard(m_state->lock);
  ++m_state->senders;
}

// Delegates to the state constructor so that a copy is counted as another sender.
ListenerControlSender::ListenerControlSender(const ListenerControlSender& other)
    : ListenerControlSender(other.m_state) {}

ListenerControlSender& ListenerControlSender::operator=(const ListenerControlSender& other) {
  if (this != &other) {
    drop();
    m_state = other.m_state;
    std::lock_guard guard(m_state->lock);
    ++m_state->senders;
  }
  return *this;
}

// The handle changes place and the sender count stays the same; the null state left behind makes
// the source's drop a no-op.
ListenerControlSender::ListenerControlSender(ListenerControlSender&& other) noexcept
    : m_state(std::move(other.m_state)) {}

ListenerControlSender& ListenerControlSender::operator=(ListenerControlSender&& other) noexcept {
  if (this != &other) {
    drop();
    m_state = std::move(other.m_state);
  }
  return *this;
}

ListenerControlSender::~ListenerControlSender() { drop(); }

// The last sender to go wakes the receiver, which would otherwise keep waiting on a queue that can
// bring nothing more. Clearing m_state makes a repeated call harmless.
void ListenerControlSender::drop() {
  if (!m_state) return;
  bool ended = false;
  {
    std::lock_guard guard(m_state->lock);
    ended = --m_state->senders == 0;
  }
  if (ended) m_state->changed.notify_all();
  m_state.reset();
}

// Returns false, without waiting, when the receiver is gone or an earlier request is still in the
// slot.
bool ListenerControlSender::try_send(ListenerControlRequest request) {
  {
    std::lock_guard guard(m_state->lock);
    if (!m_state->receiver_alive || m_state->slot) return false;
    m_state->slot = std::move(request);
  }
  m_state->changed.notify_all();
  return true;
}

ListenerControlReceiver::ListenerControlReceiver(std::shared_ptr<ListenerControlQueueState> state)
    : m_state(std::move(state)) {}
ListenerControlReceiver::ListenerControlReceiver(ListenerControlReceiver&&) noexcept = default;
// A moved-from receiver has no state and must not mark the queue dead. Otherwise an undelivered
// request is discarded and later sends fail.
ListenerControlReceiver::~ListenerControlReceiver() {
  if (!m_state) return;
  std::lock_guard guard(m_state->lock);
  m_state->receiver_alive = false;
  m_state->slot.reset();
}

std::variant<std::monostate, ListenerControlRequest, QueueEnded> ListenerControlReceiver::try_receive() {
  std::lock_guard guard(m_state->lock);
  // The slot is looked at before the sender count, so a request sent just before the last sender
  // went away is still delivered, and QueueEnded comes on the next call.
  if (m_state->slot) {
    auto request = std::move(*m_state->slot);
    m_state->slot.reset();
    return request;
  }
  if (m_state->senders == 0) return QueueEnded{};
  return std::monostate{};
}

BroadcastSignal::Ticket ListenerControlReceiver::subscribe(const asio::any_io_executor& executor) {
  return m_state->changed.subscribe(executor);
}

std::pair<ListenerControlSender, ListenerControlReceiver> make_listener_control_queue() {
  auto state = std::make_shared<ListenerControlQueueState>();
  return {ListenerControlSender(state), ListenerControlReceiver(state)};
}

// ---- TlsListener ----

struct TlsListener::Impl {
  explicit Impl(const asio::any_io_executor& executor) : acceptor(executor) {}
  asio::ip::tcp::acceptor acceptor;
};

TlsListener::TlsListener(std::unique_ptr<Impl> impl, ServerAcceptor acceptor)
    : m_impl(std::move(impl)), m_acceptor(std::move(acceptor)) {}
TlsListener::TlsListener(TlsListener&&) noexcept = default;
TlsListener& TlsListener::operator=(TlsListener&&) noexcept = default;
// Defined here, where Impl is a complete type, because unique_ptr needs that to destroy it.
TlsListener::~TlsListener() = default;

int TlsListener::native_handle() const { return m_impl->acceptor.native_handle(); }

// Takes ownership of socket_fd: each failure return closes it, and on success the acceptor holds
// it. The caller must not close the descriptor in either case.
TransportResult<TlsListener> adopt_listener(const asio::any_io_executor& executor, int socket_fd,
                                            TlsConfig tls_config, Duration handshake_timeout,
                                            Duration io_timeout) {
  auto acceptor_settings = new_server_acceptor(std::move(tls_config), handshake_timeout, io_timeout);
  if (!acceptor_settings) {
    ::close(socket_fd);
    return fail(std::move(acceptor_settings).error());
  }
  const int flags = ::fcntl(socket_fd, F_GETFL);
  if (flags < 0 || ::fcntl(socket_fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    // Saved first because close() may overwrite errno.
    const int error = errno;
    ::close(socket_fd);
    return fail(TransportError::io_failure(ops::tcp_set_nonblocking, IoError::from_errno(error)));
  }
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(socket_fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    const int error = errno;
    ::close(socket_fd);
    return fail(TransportError::io_failure(ops::tcp_adopt_listener, IoError::from_errno(error)));
  }
  // assign() needs the protocol, which is read from the socket's bound address family.
  const auto protocol = local.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
  std::unique_ptr<TlsListener::Impl> impl;
  std::error_code ec;
  try {
    // The first socket of a runtime builds its reactor, which needs descriptors of its own.
    impl = std::make_unique<TlsListener::Impl>(executor);
    impl->acceptor.assign(protocol, socket_fd, ec);
  } catch (const std::system_error& error) {
    // A throwing constructor is folded into ec, so it shares the cleanup path below with a failed
    // assign, where the descriptor is still ours to close.
    ec = error.code();
  }
  if (ec) {
    ::close(socket_fd);
    return fail(TransportError::io_failure(ops::tcp_adopt_listener, IoError::from_error_code(ec)));
  }
  // O_NONBLOCK alone is not enough: asio's synchronous accept would poll until a client arrives.
  // This mode makes it return would_block, which accept_tcp relies on.
  impl->acceptor.non_blocking(true, ec);
  return TlsListener(std::move(impl), std::move(acceptor_settings).value());
}

TransportResult<SocketAddress> listener_local_addr(TlsListener& listener) {
  std::error_code ec;
  auto endpoint = listener.impl().acceptor.local_endpoint(ec);
  if (ec) return fail(TransportError::io_failure(ops::local_addr, IoError::from_error_code(ec)));
  return to_socket_address(endpoint);
}

// Control comes first: a pending request or an ended queue wins even if a permit is free. The
// closed check follows a failed try_acquire, since that returns empty for a closed semaphore too.
asio::awaitable<PermitOutcome> acquire_handshake_permit(AsyncSemaphore& permits,
                                                        ListenerControlReceiver& control) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto control_ticket = control.subscribe(executor);
    auto permit_ticket = permits.subscribe(executor);
    auto message = control.try_receive();
    if (auto* request = std::get_if<ListenerControlRequest>(&message)) co_return std::move(*request);
    if (std::holds_alternative<QueueEnded>(message)) co_return QueueEnded{};
    if (auto permit = permits.try_acquire()) co_return std::move(*permit);
    if (permits.is_closed()) co_return SemaphoreClosed{};
    co_await wait_either(control_ticket, permit_ticket);
  }
}

// Tries the accept before looking at the control queue, so a connection already waiting is
// returned ahead of a pending control request.
asio::awaitable<AcceptOutcome> accept_tcp(TlsListener& listener, ListenerControlReceiver& control) {
  using namespace asio::experimental::awaitable_operators;
  auto& acceptor = listener.impl().acceptor;
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto control_ticket = control.subscribe(executor);
    std::error_code ec;
    // Gives the connection its own strand, so its handlers do not run concurrently with each other
    // even on a multi-threaded executor.
    asio::ip::tcp::socket socket(asio::make_strand(acceptor.get_executor()));
    acceptor.accept(socket, ec);
    if (!ec) {
      // Can fail if the peer has already disconnected; the call then ends with an accept error.
      auto peer = socket.remote_endpoint(ec);
      if (ec) co_return TransportError::io_failure(ops::tcp_accept, IoError::from_error_code(ec));
      socket.set_option(asio::ip::tcp::no_delay(true), ec);
      if (ec) {
        std::error_code ignored;
        socket.close(ignored);
        co_return TransportError::io_failure(ops::tcp_set_nodelay, IoError::from_error_code(ec));
      }
      co_return TcpStream(
          std::make_unique<TcpStream::Impl>(std::move(socket), to_socket_address(peer)));
    }
    // These two codes mean that no connection is waiting yet; other errors go to the caller.
    if (ec != asio::error::would_block && ec != asio::error::try_again) {
      co_return TransportError::io_failure(ops::tcp_accept, IoError::from_error_code(ec));
    }
    auto message = control.try_receive();
    if (auto* request = std::get_if<ListenerControlRequest>(&message)) co_return std::move(*request);
    if (std::holds_alternative<QueueEnded>(message)) co_return QueueEnded{};
    auto token = asio::experimental::as_tuple(asio::use_awaitable);
    // Whichever side finishes first cancels the other. The tuple token keeps a wait error from
    // being thrown, and the loop simply retries the accept, which reports a lasting failure
    // itself.
    co_await (acceptor.async_wait(asio::socket_base::wait_read, token) ||
              control_ticket.wait(std::nullopt));
  }
}

}  // namespace pelvane::transport

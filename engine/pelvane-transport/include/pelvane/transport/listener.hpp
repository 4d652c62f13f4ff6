#pragma once
// Primitives of the main listener: adoption of the bound socket into the runtime, its local
// address, the handshake permits, the listener control queue, and the two biased waits of
// the accept loop.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "pelvane/transport/errors.hpp"
#include "pelvane/transport/settings.hpp"
#include "pelvane/transport/signal.hpp"
#include "pelvane/transport/socket_address.hpp"
#include "pelvane/transport/tcp.hpp"

namespace pelvane::transport {

// ---- counting semaphore with owned permits ----

class AsyncSemaphore {
 public:

  // Returns its permit to the semaphore when released or destroyed.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&&) noexcept;
    Permit& operator=(Permit&&) noexcept;
    ~Permit();
    void release();
    bool held() const { return m_owner != nullptr; }

   private:
    friend class AsyncSemaphore;
    explicit Permit(std::shared_ptr<AsyncSemaphore> owner) : m_owner(std::move(owner)) {}
    std::shared_ptr<AsyncSemaphore> m_owner;
  };

  static std::shared_ptr<AsyncSemaphore> create(std::size_t permits);
  // A permit now, or none (also when closed).
  std::optional<Permit> try_acquire();
  // Waits for a permit; none once the semaphore is closed.
  asio::awaitable<std::optional<Permit>> acquire();
  void close();
  bool is_closed() const;
  std::size_t available() const;
  BroadcastSignal::Ticket subscribe(const asio::any_io_executor& executor);

 private:
  explicit AsyncSemaphore(std::size_t permits) : m_available(permits) {}
  void give_back();
  std::weak_ptr<AsyncSemaphore> m_self;
  mutable std::mutex m_lock;
  std::size_t m_available;
  bool m_closed = false;
  BroadcastSignal m_changed;
};

// ---- listener control queue (capacity one) ----

struct ListenerRestartAnswer {
  bool ok = false;
  std::uint16_t port = 0;
  bool conflict = false;
  std::string code;  // failure code when !ok
};

struct ListenerControlRequest {
  std::optional<std::uint16_t> preferred_port;
  std::function<void(ListenerRestartAnswer)> reply;
};

struct ListenerControlQueueState;

// The sending end; copies count as senders. The queue ends when every sender is gone.
class ListenerControlSender {
 public:
  ListenerControlSender(const ListenerControlSender&);
  ListenerControlSender& operator=(const ListenerControlSender&);
  ListenerControlSender(ListenerControlSender&&) noexcept;
  ListenerControlSender& operator=(ListenerControlSender&&) noexcept;
  ~ListenerControlSender();
  // False when the queue is full or has no receiver.
  bool try_send(ListenerControlRequest request);

  explicit ListenerControlSender(std::shared_ptr<ListenerControlQueueState> state);

 private:
  void drop();
  std::shared_ptr<ListenerControlQueueState> m_state;
};

struct QueueEnded {};

class ListenerControlReceiver {
 public:
  explicit ListenerControlReceiver(std::shared_ptr<ListenerControlQueueState> state);
  ListenerControlReceiver(ListenerControlReceiver&&) noexcept;
  ~ListenerControlReceiver();
  // A waiting request, the end of the queue, or nothing (monostate).
  std::variant<std::monostate, ListenerControlRequest, QueueEnded> try_receive();
  BroadcastSignal::Ticket subscribe(const asio::any_io_executor& executor);

 private:
  std::shared_ptr<ListenerControlQueueState> m_state;
};

std::pair<ListenerControlSender, ListenerControlReceiver> make_listener_control_queue();

// ---- the adopted listener ----

class TlsListener {
 public:
  TlsListener(TlsListener&&) noexcept;
  TlsListener& operator=(TlsListener&&) noexcept;
  ~TlsListener();

  const ServerAcceptor& acceptor() const { return m_acceptor; }
  int native_handle() const;

  struct Impl;
  TlsListener(std::unique_ptr<Impl> impl, ServerAcceptor acceptor);
  Impl& impl() { return *m_impl; }

 private:
  std::unique_ptr<Impl> m_impl;
  ServerAcceptor m_acceptor;
};

// Adopts a bound, blocking listening socket (owned): zero handshake_timeout, then zero
// io_timeout (InvalidTimeout); non-blocking (Io "tcp_set_nonblocking"); registration (Io
// "tcp_adopt_listener"). The socket is closed on every failure.
TransportResult<TlsListener> adopt_listener(const asio::any_io_executor& executor, int socket_fd,
                                            TlsConfig tls_config, Duration handshake_timeout,
                                            Duration io_timeout);

// Io "local_addr" when the address cannot be read.
TransportResult<SocketAddress> listener_local_addr(TlsListener& listener);

struct SemaphoreClosed {};
using PermitOutcome =
    std::variant<ListenerControlRequest, QueueEnded, AsyncSemaphore::Permit, SemaphoreClosed>;

// Biased race, the control queue first: a waiting request or the queue's end, else a permit,
// else the news that the semaphore is closed, else waits and repeats.
asio::awaitable<PermitOutcome> acquire_handshake_permit(AsyncSemaphore& permits,
                                                        ListenerControlReceiver& control);

using AcceptOutcome = std::variant<TcpStream, TransportError, ListenerControlRequest, QueueEnded>;

// Biased race, the accept first: one connection (on a new strand, TCP_NODELAY on; failures
// Io "tcp_accept" / "tcp_set_nodelay"), else a waiting request or the queue's end.
asio::awaitable<AcceptOutcome> accept_tcp(TlsListener& listener, ListenerControlReceiver& control);

}  // namespace pelvane::transport

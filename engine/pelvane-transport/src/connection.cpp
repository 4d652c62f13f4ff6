/*
 * Turns a plain TCP stream into a TLS connection and later probes, splits, closes or aborts it.
 * The dialling and the accepting path share one handshake coroutine, which moves the socket from
 * the stream into a ConnectionCore and wraps that core in the finished SecureConnection. The
 * handshake and the shutdown each run under a single watchdog deadline; when they fail, the
 * watchdog is asked first, so an expiry is reported as a timeout and not as an I/O error. Closing
 * sends the TLS close notification and is guarded by the closed flag, while aborting just closes
 * the socket.
 */
#include "pelvane/transport/connection.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "connection_core.hpp"
#include "pelvane/transport/codes.hpp"
#include "tcp_impl.hpp"
#include "watchdog.hpp"

namespace pelvane::transport {

SecureConnection::SecureConnection(std::shared_ptr<ConnectionCore> core, Duration io_timeout)
    : m_core(std::move(core)), m_io_timeout(io_timeout) {}
SecureConnection::SecureConnection(SecureConnection&&) noexcept = default;
SecureConnection& SecureConnection::operator=(SecureConnection&&) noexcept = default;
SecureConnection::~SecureConnection() = default;

const SocketAddress& SecureConnection::peer_addr() const { return m_core->peer_addr; }
bool SecureConnection::is_client() const { return m_core->client_side; }
asio::any_io_executor SecureConnection::executor() const { return m_core->executor(); }

// Runs i2d_X509 twice: without a target it only returns the encoded length, then it fills a buffer
// of that size. The result is empty when there is no peer certificate or the encoding fails. The
// lookup takes its own reference, which X509_free gives back in either case.
std::optional<Bytes> SecureConnection::peer_certificate_der() const {
  X509* certificate = SSL_get1_peer_certificate(m_core->native());
  if (certificate == nullptr) return std::nullopt;
  std::optional<Bytes> der;
  int length = i2d_X509(certificate, nullptr);
  if (length > 0) {
    Bytes out(static_cast<std::size_t>(length));
    // i2d_X509 moves the pointer it is given past the written bytes, so it gets a separate cursor.
    unsigned char* cursor = out.data();
    if (i2d_X509(certificate, &cursor) == length) der = std::move(out);
  }
  X509_free(certificate);
  return der;
}

namespace {

// A non-null server_name selects the client side, null the server side. Both it and config are
// referenced across awaits, so the connector or acceptor must outlive the coroutine.
asio::awaitable<TransportResult<SecureConnection>> handshake(TcpStream stream, const TlsConfig& config,
                                                             const std::string* server_name,
                                                             Duration limit, Duration io_timeout,
                                                             std::string_view operation) {
  auto& socket = stream.impl().socket;
  std::error_code ec;
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  if (ec) {
    stream.close();
    co_return fail(TransportError::io_failure(ops::tcp_set_nodelay, IoError::from_error_code(ec)));
  }
  const bool client = server_name != nullptr;
  if (!config.valid()) {
    stream.close();
    co_return fail(TransportError::tls_handshake(
        operation, IoError::engine(IoErrorKind::InvalidInput, "TLS configuration is missing")));
  }
  // The socket leaves the stream only when create succeeds, so the failure branch can still close
  // the stream. Afterwards the local socket reference is moved-from and core->socket is the one to
  // use.
  auto [core, created] = ConnectionCore::create(socket, config.native(), stream.peer_addr(), client);
  if (!core) {
    stream.close();
    co_return fail(TransportError::tls_handshake(operation, IoError::from_error_code(created)));
  }
  // Returning here drops the only reference to the core, whose destruction closes the socket.
  if (client && SSL_set_tlsext_host_name(core->native(), server_name->c_str()) != 1) {
    co_return fail(TransportError::tls_handshake(
        operation, IoError::engine(IoErrorKind::InvalidInput, "invalid TLS server name")));
  }
  // The deadline spans all round trips: with a limit of 10 s, a peer that sends a little every 4 s
  // still runs out of time at 10 s.
  detail::Watchdog watchdog(core->executor(), deadline_after(limit));
  if (auto failed = co_await core->handshake(watchdog)) {
    std::error_code ignored;
    core->socket.close(ignored);
    if (watchdog.fired()) co_return fail(TransportError::timed_out(operation, limit));
    co_return fail(TransportError::tls_handshake(operation, IoError::from_error_code(failed)));
  }
  co_return SecureConnection(std::move(core), io_timeout);
}

}  // namespace

asio::awaitable<TransportResult<SecureConnection>> connect_tls(TcpStream stream,
                                                               const ClientConnector& connector) {
  co_return co_await handshake(std::move(stream), connector.tls_config, &connector.server_name,
                               connector.connect_timeout, connector.io_timeout,
                               ops::tls_client_handshake);
}

asio::awaitable<TransportResult<SecureConnection>> accept_tls(TcpStream stream,
                                                              const ServerAcceptor& acceptor) {
  co_return co_await handshake(std::move(stream), acceptor.tls_config, nullptr,
                               acceptor.handshake_timeout, acceptor.io_timeout,
                               ops::tls_server_handshake);
}

namespace detail {

// Finishes once the close notification is handed to the socket; it does not wait for the peer's
// own.
asio::awaitable<TransportResult<void>> shutdown_stream(ConnectionCore& core, Duration io_timeout) {
  Watchdog watchdog(core.executor(), deadline_after(io_timeout));
  if (auto failed = co_await core.shutdown_send(watchdog)) {
    if (watchdog.fired()) co_return fail(TransportError::timed_out(ops::close, io_timeout));
    co_return fail(TransportError::io_failure(ops::close, IoError::from_error_code(failed)));
  }
  co_return TransportResult<void>{};
}

}  // namespace detail

asio::awaitable<TransportResult<void>> close_connection(SecureConnection& connection) {
  if (connection.closed()) co_return TransportResult<void>{};
  // Set before the await, so a second call during or after the shutdown returns success at once. A
  // failed shutdown is therefore not tried again.
  connection.mark_closed();
  co_return co_await detail::shutdown_stream(connection.core(), connection.io_timeout());
}

asio::awaitable<TransportResult<void>> wait_readable(SecureConnection& connection) {
  if (connection.closed()) co_return fail(TransportError::closed());
  auto& core = connection.core();
  // Bytes already received no longer make the socket readable, so without this check the wait
  // could hang while a whole message sits in the buffer.
  if (core.has_buffered_input()) co_return TransportResult<void>{};
  // The caller's cancellation reaches the wait: nothing is consumed, so nothing is lost.
  auto [ec] = co_await core.socket.async_wait(asio::socket_base::wait_read,
                                              asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(TransportError::io_failure(ops::wait_readable, IoError::from_error_code(ec)));
  co_return TransportResult<void>{};
}

// Neither waits nor consumes. An end of stream leaves zero bytes available and so counts as no
// input here, whereas wait_readable completes on it.
bool input_waiting(SecureConnection& connection) {
  if (connection.closed()) return false;
  auto& core = connection.core();
  if (core.has_buffered_input()) return true;
  std::error_code ec;
  return core.socket.available(ec) > 0 && !ec;
}

// Both halves hold the same core, so the socket and TLS session last until neither needs them.
// Each half starts with the connection's timeout and closed state.
SharedConnection share_connection(SecureConnection connection) {
  auto core = connection.share_core();
  return SharedConnection{
      SecureConnectionReader(core, connection.io_timeout(), connection.closed()),
      SecureConnectionWriter(core, connection.io_timeout(), connection.closed())};
}

// Posting moves the close onto the connection's strand, so the caller may be on another thread.
// The captured pointer keeps the core alive until the close has run, which also ends pending
// socket waits with an error.
void abort_connection(const std::shared_ptr<ConnectionCore>& core) {
  asio::post(core->executor(), [core] {
    std::error_code ignored;
    core->socket.close(ignored);
  });
}

// Closes only the sending direction: the read half goes on until the peer closes.
asio::awaitable<TransportResult<void>> close_writer(SecureConnectionWriter& writer) {
  if (writer.closed()) co_return TransportResult<void>{};
  writer.mark_closed();
  co_return co_await detail::shutdown_stream(writer.core(), writer.io_timeout());
}

}  // namespace pelvane::transport

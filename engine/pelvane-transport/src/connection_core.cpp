/*
 * Drives a TLS session in which OpenSSL itself never waits. Its output passes through the BIO into
 * m_pending, and its input comes from m_input, refilled by a receive that returns at once. When
 * OpenSSL wants more input, the coroutine awaits the socket and repeats the call; flush alone
 * moves produced records to the socket. The calls that handshake, read, write or shut down come
 * after begin_call, and their error is read before the next await, because OpenSSL's error queue
 * belongs to the thread and other coroutines may use it.
 */
#include "connection_core.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include <asio/error.hpp>
#include <asio/ssl/error.hpp>
#include <asio/write.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace pelvane::transport {
namespace {

// One receive takes up to this many bytes: room for one whole record while only control
// frames pass, several records once a connection reads payload.
constexpr std::size_t kRecordReadBytes = 16 * 1024 + 512;
// read_exact grows m_input to this size on the first request above kRecordReadBytes, and it stays
// that large.
constexpr std::size_t kPayloadReadBytes = 64 * 1024;

std::error_code ssl_error_code(unsigned long queued) {
  return {static_cast<int>(queued), asio::error::get_ssl_category()};
}

}  // namespace

// The BIO between OpenSSL and the socket: writes collect in the core's pending buffer,
// reads receive from the socket without blocking.
struct BioAccess {
  // The BIO holds a plain pointer to the core. It stays valid because the core owns the SSL
  // object, which owns the BIO, and the core can be neither copied nor moved.
  static ConnectionCore& core(BIO* bio) { return *static_cast<ConnectionCore*>(BIO_get_data(bio)); }

  static int write(BIO* bio, const char* data, std::size_t length, std::size_t* written) {
    BIO_clear_retry_flags(bio);
    auto& pending = core(bio).m_pending;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    try {
      pending.insert(pending.end(), bytes, bytes + length);
    } catch (const std::bad_alloc&) {
      return 0;  // OpenSSL reports a failed write; no exception may cross its frames
    }
    *written = length;
    return 1;
  }

  // Serves OpenSSL's small reads (a record header, then its body) from one large receive,
  // so the socket is asked once per many records.
  static int read(BIO* bio, char* data, std::size_t length, std::size_t* received) {
    // Cleared first because the retry flag decides how OpenSSL reports a failed read: with it
    // SSL_get_error gives WANT_READ, without it the read counts as failed.
    BIO_clear_retry_flags(bio);
    *received = 0;
    auto& owner = core(bio);
    // The socket is asked only when the buffer is drained. After a receive of 3000 bytes, a 5-byte
    // header read moves m_input_begin to 5, and later reads copy from there until it reaches 3000.
    if (owner.m_input_begin == owner.m_input_end) {
      for (;;) {
        const ssize_t n = ::recv(owner.socket.native_handle(), owner.m_input.data(), owner.m_input.size(),
                                 MSG_DONTWAIT);
        if (n > 0) {
          owner.m_input_begin = 0;
          owner.m_input_end = static_cast<std::size_t>(n);
          break;
        }
        if (n == 0) {
          owner.m_receive_eof = true;
          return 0;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          BIO_set_retry_read(bio);
          return 0;
        }
        owner.m_receive_errno = errno;
        return 0;
      }
    }
    // May deliver less than asked: with 40 bytes left and 100 wanted it copies 40, and OpenSSL
    // calls again for the rest.
    const std::size_t n = std::min(length, owner.m_input_end - owner.m_input_begin);
    std::memcpy(data, owner.m_input.data() + owner.m_input_begin, n);
    owner.m_input_begin += n;
    *received = n;
    return 1;
  }

  // A flush must report success or OpenSSL would treat its output as failed; the bytes really
  // leave later, in ConnectionCore::flush. The EOF answer lets OpenSSL tell an ended stream from a
  // failed receive.
  static long control(BIO* bio, int command, long /*number*/, void* /*pointer*/) {
    switch (command) {
      case BIO_CTRL_FLUSH: return 1;
      case BIO_CTRL_EOF: return core(bio).m_receive_eof ? 1 : 0;
      default: return 0;
    }
  }

  static int create(BIO* bio) {
    // OpenSSL refuses reads and writes on a BIO that is not marked initialised.
    BIO_set_init(bio, 1);
    return 1;
  }

  static const BIO_METHOD* method() {
    // Built once on first use and shared by all connections for the life of the process. It is
    // null if the allocation failed, which create reports as an error.
    static BIO_METHOD* const shared = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "pelvane connection");
      if (m == nullptr) return m;
      BIO_meth_set_write_ex(m, write);
      BIO_meth_set_read_ex(m, read);
      BIO_meth_set_ctrl(m, control);
      BIO_meth_set_create(m, create);
      return m;
    }();
    return shared;
  }
};

std::pair<std::shared_ptr<ConnectionCore>, std::error_code> ConnectionCore::create(
    asio::ip::tcp::socket& socket, ssl_ctx_st* context, SocketAddress peer, bool client) {
  ERR_clear_error();
  const BIO_METHOD* method = BioAccess::method();
  SSL* ssl = context != nullptr && method != nullptr ? SSL_new(context) : nullptr;
  BIO* bio = ssl != nullptr ? BIO_new(method) : nullptr;
  // A null bio stands for a failure at any of the steps above. The queued error is read before
  // SSL_free, and an empty queue is reported as not_enough_memory.
  if (bio == nullptr) {
    const unsigned long queued = ERR_get_error();
    SSL_free(ssl);
    return {nullptr, queued != 0 ? ssl_error_code(queued) : make_error_code(std::errc::not_enough_memory)};
  }
  // The socket is moved only here, after everything that OpenSSL could refuse, so on failure the
  // caller still owns it.
  std::shared_ptr<ConnectionCore> core(new ConnectionCore(std::move(socket), peer, client));
  core->m_ssl = ssl;
  core->m_input.resize(kRecordReadBytes);
  BIO_set_data(bio, core.get());
  // Passing the same BIO for both directions hands over its single reference, so SSL_free releases
  // it as well.
  SSL_set_bio(ssl, bio, bio);
  if (client) {
    SSL_set_connect_state(ssl);
  } else {
    SSL_set_accept_state(ssl);
  }
  return {std::move(core), {}};
}

ConnectionCore::~ConnectionCore() { SSL_free(m_ssl); }

// Looks at both layers: bytes OpenSSL has not fetched and bytes it has. SSL_has_pending also
// counts unprocessed data, so true does not promise that a read yields plaintext without waiting.
bool ConnectionCore::has_buffered_input() const {
  return m_input_begin < m_input_end || SSL_has_pending(m_ssl) == 1;
}

// A stale entry in the error queue would make SSL_get_error report a failure for a call that
// merely wants input, and an old errno or EOF mark would mislead failure().
void ConnectionCore::begin_call() {
  ERR_clear_error();
  m_receive_errno = 0;
  m_receive_eof = false;
}

std::error_code ConnectionCore::failure(int ssl_error) {
  if (ssl_error == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  // What the socket said comes before OpenSSL's reading of it.
  if (m_receive_errno != 0) return {m_receive_errno, asio::error::get_system_category()};
  // Checked before the queue, because OpenSSL may also queue an error of its own when the stream
  // ends without a close notification. Both kinds of ending thus come out as eof.
  if (m_receive_eof) return asio::error::eof;
  const unsigned long queued = ERR_get_error();
  ERR_clear_error();
  if (queued != 0) return ssl_error_code(queued);
  return asio::ssl::error::unspecified_system_error;
}

namespace {

asio::awaitable<std::error_code> wait_readable(asio::ip::tcp::socket& socket, detail::Watchdog& watchdog) {
  if (watchdog.fired()) co_return asio::error::operation_aborted;
  auto [ec] = co_await socket.async_wait(asio::socket_base::wait_read, watchdog.token());
  co_return ec;
}

}  // namespace

// Two buffers keep the bytes in flight at a fixed address: while the write is suspended, OpenSSL
// may append to m_pending and reallocate it, but m_sending is left alone. The loop repeats until
// both are empty.
asio::awaitable<std::error_code> ConnectionCore::flush(detail::Watchdog& watchdog) {
  for (;;) {
    // Most writes fit the socket's buffer: sent at once, without a round through the reactor.
    while (m_sent < m_sending.size()) {
      const ssize_t n = ::send(socket.native_handle(), m_sending.data() + m_sent, m_sending.size() - m_sent,
                               MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        m_sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) co_return std::error_code(errno, std::system_category());
      break;
    }
    if (m_sent < m_sending.size()) {
      if (watchdog.fired()) co_return asio::error::operation_aborted;
      auto [ec, n] = co_await asio::async_write(
          socket, asio::buffer(m_sending.data() + m_sent, m_sending.size() - m_sent), watchdog.token());
      // Counted before the error check, so a cut write resumes at the right byte. If the socket
      // took 40000 of 65000 bytes at once and 10000 more before expiry, m_sent is 50000 and the
      // next flush starts there.
      m_sent += n;
      if (ec) co_return ec;
    }
    m_sending.clear();
    m_sent = 0;
    if (m_pending.empty()) co_return std::error_code{};
    // m_sending is empty here but keeps its capacity, so the swap gives OpenSSL an allocated
    // buffer to fill next.
    std::swap(m_pending, m_sending);
  }
}

asio::awaitable<std::error_code> ConnectionCore::handshake(detail::Watchdog& watchdog) {
  for (;;) {
    begin_call();
    const int result = SSL_do_handshake(m_ssl);
    const int ssl_error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(m_ssl, result);
    std::error_code failed;
    // WANT_READ only means that the peer's next message is missing. Any other error is translated
    // now, before flush suspends and the thread's error queue can change.
    if (ssl_error != SSL_ERROR_NONE && ssl_error != SSL_ERROR_WANT_READ) failed = failure(ssl_error);
    // The handshake's own messages, or the alert that tells the peer why it failed.
    const std::error_code flushed = co_await flush(watchdog);
    if (failed) co_return failed;
    // Flushing comes before this success return because the last call may have produced a final
    // message that the peer still needs.
    if (flushed || ssl_error == SSL_ERROR_NONE) co_return flushed;
    if (auto waited = co_await wait_readable(socket, watchdog)) co_return waited;
  }
}

asio::awaitable<std::pair<std::error_code, std::size_t>> ConnectionCore::read_some(
    std::span<std::uint8_t> buffer, detail::Watchdog& watchdog) {
  for (;;) {
    begin_call();
    std::size_t n = 0;
    // Reading is tried before waiting, since data may already be buffered and the socket silent.
    if (SSL_read_ex(m_ssl, buffer.data(), buffer.size(), &n) == 1) co_return std::pair{std::error_code{}, n};
    const int ssl_error = SSL_get_error(m_ssl, 0);
    if (ssl_error != SSL_ERROR_WANT_READ) co_return std::pair{failure(ssl_error), std::size_t{0}};
    if (auto waited = co_await wait_readable(socket, watchdog)) co_return std::pair{waited, std::size_t{0}};
  }
}

// A request of 20000 bytes exceeds the 16896 of kRecordReadBytes and grows the receive buffer to
// 65536. An empty buffer succeeds without a read. On failure or expiry the bytes already filled
// are consumed, so the same read cannot be started again from the beginning.
asio::awaitable<std::error_code> ConnectionCore::read_exact(std::span<std::uint8_t> buffer,
                                                            detail::Watchdog& watchdog) {
  // Unread input keeps its place: resize preserves it.
  if (buffer.size() > kRecordReadBytes && m_input.size() < kPayloadReadBytes) m_input.resize(kPayloadReadBytes);
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    begin_call();
    std::size_t n = 0;
    if (SSL_read_ex(m_ssl, buffer.data() + filled, buffer.size() - filled, &n) == 1) {
      filled += n;
      continue;
    }
    const int ssl_error = SSL_get_error(m_ssl, 0);
    if (ssl_error != SSL_ERROR_WANT_READ) co_return failure(ssl_error);
    if (auto waited = co_await wait_readable(socket, watchdog)) co_return waited;
  }
  co_return std::error_code{};
}

asio::awaitable<std::error_code> ConnectionCore::write_all(std::span<const std::uint8_t> bytes,
                                                           detail::Watchdog& watchdog) {
  // 150000 bytes go out as batches of 65536, 65536 and 18928, and flushing after each one bounds
  // what m_pending holds. Empty input never reaches OpenSSL. After a cut flush the encrypted rest
  // stays queued, so passing the same bytes again would send them twice.
  for (std::size_t offset = 0; offset < bytes.size(); offset += kWriteBatchBytes) {
    const auto batch = bytes.subspan(offset, std::min(kWriteBatchBytes, bytes.size() - offset));
    begin_call();
    std::size_t written = 0;
    // The BIO never asks to retry, so OpenSSL encrypts the whole batch in this one call.
    if (SSL_write_ex(m_ssl, batch.data(), batch.size(), &written) != 1) co_return failure(SSL_get_error(m_ssl, 0));
    if (auto flushed = co_await flush(watchdog)) co_return flushed;
  }
  co_return std::error_code{};
}

asio::awaitable<std::error_code> ConnectionCore::shutdown_send(detail::Watchdog& watchdog) {
  std::error_code failed;
  // Only the first call sends; a second SSL_shutdown would read on to wait for the peer's.
  if ((SSL_get_shutdown(m_ssl) & SSL_SENT_SHUTDOWN) == 0) {
    begin_call();
    const int result = SSL_shutdown(m_ssl);
    // SSL_shutdown returns 0 when its notification is out but the peer's has not arrived, which is
    // the normal case here; only a negative result is a failure.
    if (result < 0) failed = failure(SSL_get_error(m_ssl, result));
  }
  // The flush must come before the socket shutdown, or the close notification could no longer be
  // sent. The shutdown runs even after a failure, and the earliest error is the one returned.
  const std::error_code flushed = co_await flush(watchdog);
  std::error_code shut;
  socket.shutdown(asio::socket_base::shutdown_send, shut);
  if (failed) co_return failed;
  if (flushed) co_return flushed;
  co_return shut;
}

namespace detail {

// An end of stream in the middle of a read becomes UnexpectedEof; other errors are converted from
// their code.
IoError read_error(const std::error_code& ec) {
  if (ec == asio::error::eof) {
    return IoError::engine(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
  }
  return IoError::from_error_code(ec);
}

}  // namespace detail
}  // namespace pelvane::transport

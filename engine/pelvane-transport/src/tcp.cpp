/*
 * Opens, reads and writes plain TCP streams and carries out the relay rendezvous, in which a fixed
 * magic and a token go one way and a single answer byte comes back. Timed operations share one
 * pattern: a Watchdog on the socket's executor supplies the token for the await, and after an
 * error fired() decides between a time-out and an I/O failure. Sockets opened here get a strand of
 * their own, so the timer's handler and the socket's completions never run at the same time.
 * Failures come back as values in the result types.
 */
#include "pelvane/transport/tcp.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include <asio/read.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>

#include "pelvane/transport/codes.hpp"
#include "tcp_impl.hpp"
#include "watchdog.hpp"

namespace pelvane::transport {

SocketAddress to_socket_address(const asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v4()) return SocketAddress::v4(address.to_v4().to_bytes(), endpoint.port());
  const auto v6 = address.to_v6();
  // The flow information is not kept by asio's endpoint; read it from the raw form.
  sockaddr_in6 raw{};
  // The copy is bounded by both sizes. The flow information is in network order in the raw form,
  // hence the ntohl below.
  std::memcpy(&raw, endpoint.data(), std::min<std::size_t>(sizeof raw, endpoint.size()));
  return SocketAddress::v6(v6.to_bytes(), endpoint.port(), ntohl(raw.sin6_flowinfo),
                           v6.scope_id());
}

// Flow information is dropped on this way, so an address that goes through an endpoint and back
// returns with it zero; address, port and scope survive.
asio::ip::tcp::endpoint to_endpoint(const SocketAddress& address) {
  if (address.is_v4()) {
    asio::ip::address_v4::bytes_type bytes{};
    std::copy_n(address.ip.begin(), 4, bytes.begin());
    return {asio::ip::address_v4(bytes), address.port};
  }
  asio::ip::address_v6::bytes_type bytes{};
  std::copy(address.ip.begin(), address.ip.end(), bytes.begin());
  return {asio::ip::address_v6(bytes, address.scope_id), address.port};
}

TcpStream::TcpStream() = default;
TcpStream::TcpStream(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
TcpStream::TcpStream(TcpStream&&) noexcept = default;
TcpStream& TcpStream::operator=(TcpStream&&) noexcept = default;
TcpStream::~TcpStream() = default;

// These two accessors need a stream that owns an Impl; a default-constructed or moved-from stream
// has none. native_handle and close accept such a stream.
const SocketAddress& TcpStream::peer_addr() const { return m_impl->peer_addr; }
asio::any_io_executor TcpStream::executor() const { return m_impl->socket.get_executor(); }

int TcpStream::native_handle() const {
  if (!m_impl || !m_impl->socket.is_open()) return -1;
  // asio offers the handle through a non-const method only, and reading it changes nothing. The
  // descriptor stays owned by the stream, so callers must not close it.
  return const_cast<asio::ip::tcp::socket&>(m_impl->socket).native_handle();
}

// May be called repeatedly. The Impl outlives the close, so peer_addr still answers afterwards
// while native_handle returns -1.
void TcpStream::close() {
  if (!m_impl) return;
  std::error_code ignored;
  m_impl->socket.close(ignored);
}

asio::awaitable<TransportResult<TcpStream>> connect_tcp(asio::any_io_executor executor,
                                                        SocketAddress address, Duration limit,
                                                        std::string_view operation) {
  if (limit.is_zero()) co_return fail(TransportError::invalid_timeout(fields::connect_timeout));
  // The watchdog below takes this strand from the socket, which keeps its cancellation from racing
  // the connect's own completion.
  asio::ip::tcp::socket socket(asio::make_strand(executor));
  detail::Watchdog watchdog(socket.get_executor(), deadline_after(limit));
  auto [ec] = co_await socket.async_connect(to_endpoint(address), watchdog.token());
  if (ec) {
    // The watchdog is asked after a failure only: a connect that succeeded just as the deadline
    // passed is still a success. Expiry shows up as a cancelled operation, which would otherwise
    // be reported as an I/O error.
    if (watchdog.fired()) co_return fail(TransportError::timed_out(operation, limit));
    co_return fail(TransportError::io_failure(operation, IoError::from_error_code(ec)));
  }
  co_return TcpStream(std::make_unique<TcpStream::Impl>(std::move(socket), address));
}

asio::awaitable<TransportResult<TcpStream>> connect_tcp_from(asio::any_io_executor executor, SocketAddress source,
                                                             SocketAddress address, Duration limit,
                                                             std::string_view operation) {
  if (limit.is_zero()) co_return fail(TransportError::invalid_timeout(fields::connect_timeout));
  asio::ip::tcp::socket socket(asio::make_strand(executor));
  // Only the source address is fixed; port 0 lets the system choose a free one, whatever port the
  // caller put in.
  source.port = 0;
  const auto local = to_endpoint(source);
  std::error_code ec;
  // Binding needs an open socket, so the protocol comes from the source address. The target must
  // be of the same family, since the connect uses this socket as it is.
  socket.open(local.protocol(), ec);
  if (!ec) socket.bind(local, ec);
  if (ec) co_return fail(TransportError::io_failure(operation, IoError::from_error_code(ec)));
  detail::Watchdog watchdog(socket.get_executor(), deadline_after(limit));
  auto [connect_ec] = co_await socket.async_connect(to_endpoint(address), watchdog.token());
  if (connect_ec) {
    if (watchdog.fired()) co_return fail(TransportError::timed_out(operation, limit));
    co_return fail(TransportError::io_failure(operation, IoError::from_error_code(connect_ec)));
  }
  co_return TcpStream(std::make_unique<TcpStream::Impl>(std::move(socket), address));
}

// Returns the first byte without consuming it, so whoever reads the stream next still receives it.
// The limit covers the whole loop, however often it waits.
asio::awaitable<TransportResult<std::uint8_t>> peek_first_byte(TcpStream& stream, Duration limit) {
  auto& socket = stream.impl().socket;
  detail::Watchdog watchdog(socket.get_executor(), deadline_after(limit));
  for (;;) {
    // A deadline that passed between two waits would otherwise reach no operation.
    if (watchdog.fired()) co_return fail(TransportError::timed_out(ops::tcp_peek_prefix, limit));
    auto [wait_ec] = co_await socket.async_wait(asio::socket_base::wait_read, watchdog.token());
    if (wait_ec) {
      if (watchdog.fired()) co_return fail(TransportError::timed_out(ops::tcp_peek_prefix, limit));
      co_return fail(TransportError::io_failure(ops::tcp_peek_prefix, IoError::from_error_code(wait_ec)));
    }
    std::uint8_t byte = 0;
    std::error_code ec;
    // Readiness can turn out false. A blocking receive would then stall the thread out of the
    // watchdog's reach, while a non-blocking one reports would_block and the loop waits again. The
    // mode stays on after the return.
    socket.non_blocking(true, ec);
    std::size_t n = socket.receive(asio::buffer(&byte, 1), asio::socket_base::message_peek, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    // The end of stream before any byte gets a fixed text of its own, which sets it apart from
    // other unexpected ends.
    if (ec == asio::error::eof || (!ec && n == 0)) {
      co_return fail(TransportError::io_failure(
          ops::tcp_peek_prefix,
          IoError::engine(IoErrorKind::UnexpectedEof, std::string(kPeerClosedBeforeHandshakeText))));
    }
    if (ec) co_return fail(TransportError::io_failure(ops::tcp_peek_prefix, IoError::from_error_code(ec)));
    co_return byte;
  }
}

namespace {

// Reads exactly buffer.size() bytes; an early end is UnexpectedEof.
asio::awaitable<Result<void, IoError>> read_exact(asio::ip::tcp::socket& socket,
                                                  asio::mutable_buffer buffer,
                                                  detail::Watchdog* watchdog = nullptr) {
  // The two branches use tokens of different types, but both yield the same tuple, so the outcome
  // is judged once below. Without a watchdog the read has no time limit.
  std::tuple<std::error_code, std::size_t> outcome;
  if (watchdog != nullptr) {
    outcome = co_await asio::async_read(socket, buffer, watchdog->token());
  } else {
    outcome = co_await asio::async_read(socket, buffer, asio::experimental::as_tuple(asio::use_awaitable));
  }
  auto [ec, n] = outcome;
  // Bytes that arrived before the end stay in the buffer, but their number is not reported, so
  // callers must treat the buffer as unusable.
  if (ec == asio::error::eof) {
    co_return fail(IoError::engine(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
  }
  if (ec) co_return fail(IoError::from_error_code(ec));
  (void)n;
  co_return Result<void, IoError>{};
}

// Sends the whole buffer without a time limit. The buffer is not copied, so its memory must stay
// valid until the coroutine finishes.
asio::awaitable<Result<void, IoError>> write_all(asio::ip::tcp::socket& socket,
                                                 asio::const_buffer buffer) {
  auto [ec, n] = co_await asio::async_write(socket, buffer,
                                            asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(IoError::from_error_code(ec));
  if (n < buffer.size()) {
    co_return fail(IoError::engine(IoErrorKind::WriteZero, "failed to write whole buffer"));
  }
  co_return Result<void, IoError>{};
}

}  // namespace

namespace {

// Reads the magic on its own before the token, so a peer speaking something else is refused after
// 4 bytes instead of being waited on for the token. A null watchdog means no limit.
asio::awaitable<TransportResult<RendezvousToken>> read_rendezvous(TcpStream& stream,
                                                                  detail::Watchdog* watchdog) {
  auto& socket = stream.impl().socket;
  std::array<std::uint8_t, 4> magic{};
  if (auto r = co_await read_exact(socket, asio::buffer(magic), watchdog); !r) {
    co_return fail(TransportError::io_failure(ops::relay_read_magic, std::move(r).error()));
  }
  if (std::memcmp(magic.data(), kRendezvousMagic.data(), 4) != 0) {
    co_return fail(TransportError::invalid_prefix());
  }
  RendezvousToken token{};
  // Expiry between the two reads finds no operation to cancel, and the second read would then wait
  // without a limit. The closed error is a placeholder that read_relay_rendezvous_within turns
  // into a time-out.
  if (watchdog != nullptr && watchdog->fired()) co_return fail(TransportError::closed());
  if (auto r = co_await read_exact(socket, asio::buffer(token), watchdog); !r) {
    co_return fail(TransportError::io_failure(ops::relay_read_token, std::move(r).error()));
  }
  co_return token;
}

}  // namespace

// Waits for as long as the peer stays connected and silent; use the _within form where a limit is
// needed.
asio::awaitable<TransportResult<RendezvousToken>> read_relay_rendezvous(TcpStream& stream) {
  co_return co_await read_rendezvous(stream, nullptr);
}

asio::awaitable<TransportResult<RendezvousToken>> read_relay_rendezvous_within(TcpStream& stream,
                                                                               Duration limit) {
  detail::Watchdog watchdog(stream.impl().socket.get_executor(), deadline_after(limit));
  auto token = co_await read_rendezvous(stream, &watchdog);
  // One deadline covers magic and token together. Once it has passed, a failure of either step
  // counts as a time-out of the whole rendezvous, but a token that was read completely is still
  // returned.
  if (!token && watchdog.fired()) {
    co_return fail(TransportError::timed_out(ops::relay_read_rendezvous, limit));
  }
  co_return token;
}

asio::awaitable<Result<void, IoError>> write_relay_rendezvous(
    TcpStream& stream, std::span<const std::uint8_t, 36> record) {
  // The record is sent as given: the caller lays out the 4 magic bytes followed by the 32 token
  // bytes.
  co_return co_await write_all(stream.impl().socket, asio::buffer(record.data(), record.size()));
}

// Hands the byte back unjudged; its meaning is left to the caller, unlike in
// dial_relay_rendezvous, which accepts only 1.
asio::awaitable<Result<std::uint8_t, IoError>> read_relay_ack(TcpStream& stream) {
  std::uint8_t answer = 0;
  if (auto r = co_await read_exact(stream.impl().socket, asio::buffer(&answer, 1)); !r) {
    co_return fail(std::move(r).error());
  }
  co_return answer;
}

asio::awaitable<Result<void, IoError>> write_relay_ack(TcpStream& stream, std::uint8_t answer) {
  // The answer is a by-value parameter and so lives in the coroutine frame, which keeps the buffer
  // valid while the write is suspended.
  co_return co_await write_all(stream.impl().socket, asio::buffer(&answer, 1));
}

// Same byte as write_relay_ack, but with a limit and with errors that carry the operation's label.
asio::awaitable<TransportResult<void>> write_relay_ack_timeout(TcpStream& stream,
                                                               std::uint8_t answer, Duration limit) {
  if (limit.is_zero()) co_return fail(TransportError::invalid_timeout(fields::io_timeout));
  auto& socket = stream.impl().socket;
  detail::Watchdog watchdog(socket.get_executor(), deadline_after(limit));
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(&answer, 1), watchdog.token());
  if (ec) {
    if (watchdog.fired()) co_return fail(TransportError::timed_out(ops::relay_write_ack, limit));
    co_return fail(TransportError::io_failure(ops::relay_write_ack, IoError::from_error_code(ec)));
  }
  if (n == 0) {
    co_return fail(TransportError::io_failure(
        ops::relay_write_ack, IoError::engine(IoErrorKind::WriteZero, "failed to write whole buffer")));
  }
  co_return TransportResult<void>{};
}

// Connects, sends the rendezvous record and waits for the relay's answer, each step under its own
// deadline. connect_limit applies twice, to the connect and again to the write, so limits of 5 s
// and 10 s allow up to about 20 s in all. The token is taken by reference and must stay alive
// until it has been copied into the record.
asio::awaitable<TransportResult<TcpStream>> dial_relay_rendezvous(asio::any_io_executor executor,
                                                                  SocketAddress relay, const RendezvousToken& token,
                                                                  Duration connect_limit, Duration answer_limit) {
  if (connect_limit.is_zero()) co_return fail(TransportError::invalid_timeout(fields::connect_timeout));
  if (answer_limit.is_zero()) co_return fail(TransportError::invalid_timeout(fields::ack_timeout));
  auto connected = co_await connect_tcp(std::move(executor), relay, connect_limit, ops::relay_tcp_connect);
  if (!connected) co_return fail(std::move(connected).error());
  auto stream = std::move(connected).value();
  auto& socket = stream.impl().socket;
  std::error_code ec;
  // Turns off the delay for small segments, so the short record leaves at once.
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  if (ec) co_return fail(TransportError::io_failure(ops::tcp_set_nodelay, IoError::from_error_code(ec)));

  std::array<std::uint8_t, 4 + kRendezvousTokenBytes> record{};
  std::copy(kRendezvousMagic.begin(), kRendezvousMagic.end(), record.begin());
  std::copy(token.begin(), token.end(), record.begin() + 4);
  {
    // The inner scope ends this watchdog before the answer is awaited, so its timer cannot cancel
    // the read, which runs under answer_limit.
    detail::Watchdog watchdog(socket.get_executor(), deadline_after(connect_limit));
    auto [write_ec, n] = co_await asio::async_write(socket, asio::buffer(record), watchdog.token());
    if (write_ec) {
      if (watchdog.fired()) co_return fail(TransportError::timed_out(ops::relay_write_rendezvous, connect_limit));
      co_return fail(TransportError::io_failure(ops::relay_write_rendezvous, IoError::from_error_code(write_ec)));
    }
    if (n < record.size()) {
      co_return fail(TransportError::io_failure(
          ops::relay_write_rendezvous, IoError::engine(IoErrorKind::WriteZero, "failed to write whole buffer")));
    }
  }
  std::uint8_t answer = 0;
  {
    detail::Watchdog watchdog(socket.get_executor(), deadline_after(answer_limit));
    auto read = co_await read_exact(socket, asio::buffer(&answer, 1), &watchdog);
    if (!read) {
      if (watchdog.fired()) co_return fail(TransportError::timed_out(ops::relay_read_ack, answer_limit));
      co_return fail(TransportError::io_failure(ops::relay_read_ack, std::move(read).error()));
    }
  }
  // Any answer but 1 is a refusal; returning here destroys the stream and with it closes the
  // socket.
  if (answer != 1) co_return fail(TransportError::relay_rendezvous_rejected());
  co_return stream;
}

// Returns as soon as some bytes are there, and 0 at the end of the stream. An empty buffer also
// gives 0, so callers should pass one with room to keep the two apart.
asio::awaitable<Result<std::size_t, IoError>> read_some_within(TcpStream& stream, std::span<std::uint8_t> buffer,
                                                               Duration limit) {
  auto& socket = stream.impl().socket;
  detail::Watchdog watchdog(socket.get_executor(), deadline_after(limit));
  auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer.data(), buffer.size()), watchdog.token());
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) {
    if (watchdog.fired()) co_return fail(IoError::engine(IoErrorKind::TimedOut, "timed out"));
    co_return fail(IoError::from_error_code(ec));
  }
  co_return n;
}

// The deadline covers the whole span, not each partial write. After a failure an unknown part of
// the bytes may already have left, so the write cannot simply be repeated on the same stream.
asio::awaitable<Result<void, IoError>> write_all_within(TcpStream& stream, std::span<const std::uint8_t> bytes,
                                                        Duration limit) {
  auto& socket = stream.impl().socket;
  detail::Watchdog watchdog(socket.get_executor(), deadline_after(limit));
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), watchdog.token());
  if (ec) {
    if (watchdog.fired()) co_return fail(IoError::engine(IoErrorKind::TimedOut, "timed out"));
    co_return fail(IoError::from_error_code(ec));
  }
  if (n < bytes.size()) co_return fail(IoError::engine(IoErrorKind::WriteZero, "failed to write whole buffer"));
  co_return Result<void, IoError>{};
}

// Ends the sending direction only: the peer sees the end of the stream, while reads on this side
// go on. The stream must own an Impl.
Result<void, IoError> shutdown_send(TcpStream& stream) {
  std::error_code ec;
  stream.impl().socket.shutdown(asio::socket_base::shutdown_send, ec);
  if (ec) return fail(IoError::from_error_code(ec));
  return {};
}

}  // namespace pelvane::transport

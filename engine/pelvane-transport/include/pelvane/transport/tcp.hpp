#pragma once
// A plain, owned TCP stream with its peer address, and the relay rendezvous primitives that
// run on it before any TLS. Coroutines run on the stream's executor (its strand).

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "pelvane/base/bytes.hpp"
#include "pelvane/transport/codes.hpp"
#include "pelvane/transport/duration.hpp"
#include "pelvane/transport/errors.hpp"
#include "pelvane/transport/socket_address.hpp"

namespace pelvane::transport {

class TcpStream {
 public:
  TcpStream();
  TcpStream(TcpStream&&) noexcept;
  TcpStream& operator=(TcpStream&&) noexcept;
  ~TcpStream();

  bool valid() const { return m_impl != nullptr; }
  const SocketAddress& peer_addr() const;
  asio::any_io_executor executor() const;
  // Closes the socket now (also done by the destructor).
  void close();
  // The socket's descriptor, owned by the stream; -1 without one.
  int native_handle() const;

  struct Impl;
  explicit TcpStream(std::unique_ptr<Impl> impl);
  Impl& impl() { return *m_impl; }

 private:
  std::unique_ptr<Impl> m_impl;
};

using RendezvousToken = std::array<std::uint8_t, 32>;

// Connects to address on a new strand of `executor` within `limit`; TCP_NODELAY is not set
// here (the TLS step sets it). Failures: Io or Timeout with `operation` ("tcp_connect" or
// "relay_tcp_connect"); a zero limit: InvalidTimeout "connect_timeout".
asio::awaitable<TransportResult<TcpStream>> connect_tcp(asio::any_io_executor executor,
                                                        SocketAddress address, Duration limit,
                                                        std::string_view operation);

// The same from a chosen local IP address (any port): floods from many source addresses in
// tests. A failed bind is Io with `operation`.
asio::awaitable<TransportResult<TcpStream>> connect_tcp_from(asio::any_io_executor executor, SocketAddress source,
                                                             SocketAddress address, Duration limit,
                                                             std::string_view operation);

// Waits up to `limit` for the first byte without consuming it. Failures (operation
// "tcp_peek_prefix"): Timeout; Io; UnexpectedEof "peer closed before handshake".
asio::awaitable<TransportResult<std::uint8_t>> peek_first_byte(TcpStream& stream, Duration limit);

// Relay rendezvous on the plain socket; none has a time limit of its own.
// "RDR1" then 32 token bytes. Failures: Io "relay_read_magic" / "relay_read_token";
// other magic bytes: InvalidPrefix (the token is not read).
asio::awaitable<TransportResult<RendezvousToken>> read_relay_rendezvous(TcpStream& stream);
// The same bounded by `limit` as the listener does: expiry is Timeout "relay_read_rendezvous".
asio::awaitable<TransportResult<RendezvousToken>> read_relay_rendezvous_within(TcpStream& stream,
                                                                               Duration limit);
// Writes the 36-byte record (Io with a WriteZero kind when nothing is accepted).
asio::awaitable<Result<void, IoError>> write_relay_rendezvous(TcpStream& stream,
                                                              std::span<const std::uint8_t, 36> record);
// Reads the one answer byte (UnexpectedEof when the stream ends first).
asio::awaitable<Result<std::uint8_t, IoError>> read_relay_ack(TcpStream& stream);
asio::awaitable<Result<void, IoError>> write_relay_ack(TcpStream& stream, std::uint8_t answer);
// The relay server's time-limited answer: a zero limit is InvalidTimeout "io_timeout";
// expiry Timeout "relay_write_ack"; failure Io "relay_write_ack".
asio::awaitable<TransportResult<void>> write_relay_ack_timeout(TcpStream& stream,
                                                               std::uint8_t answer, Duration limit);

// One leg of a relayed tunnel: connects to the relay within connect_limit (TCP_NODELAY set),
// writes "RDR1" and the token in one write within a new connect_limit, then waits answer_limit
// for the answer byte. Only 1 accepts (RelayRendezvousRejected otherwise). Zero limits:
// InvalidTimeout "connect_timeout" / "ack_timeout". On failure the socket is closed.
asio::awaitable<TransportResult<TcpStream>> dial_relay_rendezvous(asio::any_io_executor executor,
                                                                  SocketAddress relay, const RendezvousToken& token,
                                                                  Duration connect_limit, Duration answer_limit);

// Raw byte copying of a relay splice, on the stream's executor. One read of at most
// buffer.size() bytes within `limit`: 0 is the end of the stream, expiry is an IoError of the
// kind TimedOut (no byte is lost: the read is cancelled before it took any).
asio::awaitable<Result<std::size_t, IoError>> read_some_within(TcpStream& stream, std::span<std::uint8_t> buffer,
                                                               Duration limit);
// Writes every byte within `limit`; expiry is an IoError of the kind TimedOut.
asio::awaitable<Result<void, IoError>> write_all_within(TcpStream& stream, std::span<const std::uint8_t> bytes,
                                                        Duration limit);
// Shuts down the sending direction: the peer reads the end of the stream.
Result<void, IoError> shutdown_send(TcpStream& stream);

}  // namespace pelvane::transport

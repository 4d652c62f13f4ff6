#pragma once
// The TLS engine behind a SecureConnection and its halves: OpenSSL over a BIO of our own.
// Encrypted output collects in a buffer and leaves in one socket write per batch of four
// records instead of one write per 16 KiB record; input arrives in large receives that
// OpenSSL then takes record by record.
//
// Owned by the connection's strand: members are touched only there, so no lock. One task
// may read while another writes (the halves of a split connection); they share the SSL
// object only between awaits, never during a call into it.

#include <cstdint>
#include <memory>
#include <span>
#include <system_error>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "pelvane/transport/connection.hpp"
#include "watchdog.hpp"

struct ssl_st;

namespace pelvane::transport {

// Plaintext encrypted per socket write. Larger batches measured slower: the records are
// written while still in cache.
inline constexpr std::size_t kWriteBatchBytes = 64 * 1024;

struct ConnectionCore {
  // A session of `context` on the socket, not yet handshaken; an SSL failure when OpenSSL
  // cannot start one (the socket is then left to the caller).
  static std::pair<std::shared_ptr<ConnectionCore>, std::error_code> create(
      asio::ip::tcp::socket& socket, ssl_ctx_st* context, SocketAddress peer, bool client);
  ConnectionCore(const ConnectionCore&) = delete;
  ConnectionCore& operator=(const ConnectionCore&) = delete;
  ~ConnectionCore();

  asio::any_io_executor executor() { return socket.get_executor(); }
  ssl_st* native() const { return m_ssl; }

  // Each step below awaits with the watchdog's token and returns the first failure:
  // a system error, asio::error::eof for an end of stream (with or without the TLS close
  // notification), an SSL error for a TLS failure, operation_aborted on expiry.
  asio::awaitable<std::error_code> handshake(detail::Watchdog& watchdog);
  // Fills the whole buffer.
  asio::awaitable<std::error_code> read_exact(std::span<std::uint8_t> buffer, detail::Watchdog& watchdog);
  // Reads what one record holds (at least one byte).
  asio::awaitable<std::pair<std::error_code, std::size_t>> read_some(std::span<std::uint8_t> buffer,
                                                                     detail::Watchdog& watchdog);
  // Encrypts `bytes` and hands the records to the socket, one write per batch.
  asio::awaitable<std::error_code> write_all(std::span<const std::uint8_t> bytes, detail::Watchdog& watchdog);
  // Sends the close notification and shuts down the sending direction of the socket; the
  // receiving direction stays open, so the read half goes on until the peer closes.
  asio::awaitable<std::error_code> shutdown_send(detail::Watchdog& watchdog);
  // Received bytes that OpenSSL or the BIO hold and no read has taken yet.
  bool has_buffered_input() const;

  asio::ip::tcp::socket socket;
  SocketAddress peer_addr;
  bool client_side;

 private:
  friend struct BioAccess;
  ConnectionCore(asio::ip::tcp::socket s, SocketAddress peer, bool client)
      : socket(std::move(s)), peer_addr(peer), client_side(client) {}
  // Writes out everything OpenSSL produced so far. Bytes a cut write left unsent stay
  // first in line, so the stream stays in step for a later write.
  asio::awaitable<std::error_code> flush(detail::Watchdog& watchdog);
  std::error_code failure(int ssl_error);
  void begin_call();

  ssl_st* m_ssl = nullptr;
  // Records produced by OpenSSL and not yet handed to the socket write; m_sending is the
  // batch in flight, m_sent how much of it the socket took. Both keep their capacity.
  Bytes m_pending;
  Bytes m_sending;
  std::size_t m_sent = 0;
  // Received bytes not yet taken by OpenSSL: m_input[m_input_begin, m_input_end).
  Bytes m_input;
  std::size_t m_input_begin = 0;
  std::size_t m_input_end = 0;
  // What the last receive of the BIO saw.
  int m_receive_errno = 0;
  bool m_receive_eof = false;
};

namespace detail {

// The I/O error of a read step: an early end of stream is UnexpectedEof.
IoError read_error(const std::error_code& ec);

// Shared bodies of the whole connection and its halves.
asio::awaitable<TransportResult<void>> write_frame(ConnectionCore& core, bool closed,
                                                   Duration io_timeout,
                                                   const protocol::Envelope& envelope);
asio::awaitable<TransportResult<void>> write_frames(ConnectionCore& core, bool closed, Duration io_timeout,
                                                    std::span<const protocol::Envelope> envelopes);
// Appends the frames of `envelopes` to `stream`; on a frame that does not encode the stream is
// partial and the caller drops it.
TransportResult<void> append_frames(Bytes& stream, std::span<const protocol::Envelope> envelopes);
// Writes `stream` under one io_timeout deadline; failures are labelled `operation`.
asio::awaitable<TransportResult<void>> write_stream(ConnectionCore& core, Duration io_timeout, ByteView stream,
                                                    std::string_view operation);
asio::awaitable<TransportResult<protocol::Envelope>> read_frame(ConnectionCore& core, bool closed,
                                                                Duration limit);
asio::awaitable<TransportResult<void>> shutdown_stream(ConnectionCore& core, Duration io_timeout);

}  // namespace detail
}  // namespace pelvane::transport

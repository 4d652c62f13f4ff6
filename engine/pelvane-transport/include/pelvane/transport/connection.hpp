#pragma once
// SecureConnection: one TLS byte stream over TCP (direct or through a relay splice) carrying
// control frames and raw chunk payload. Every operation has a time limit fixed as a deadline
// when it starts, and every failure is a TransportError naming its operation label.
//
// Threads: a connection is owned by one task at a time. Its coroutines run on the
// connection's executor (the strand its socket was created on); after share_connection one
// task may read while another writes, both on that strand.

#include <span>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "pelvane/base/bytes.hpp"
#include "pelvane/protocol/messages.hpp"
#include "pelvane/transport/duration.hpp"
#include "pelvane/transport/errors.hpp"
#include "pelvane/transport/settings.hpp"
#include "pelvane/transport/socket_address.hpp"
#include "pelvane/transport/tcp.hpp"

namespace pelvane::transport {

struct ConnectionCore;  // the TLS stream, shared by the halves of a split connection

class SecureConnection {
 public:
  SecureConnection(SecureConnection&&) noexcept;
  SecureConnection& operator=(SecureConnection&&) noexcept;
  ~SecureConnection();

  Duration io_timeout() const { return m_io_timeout; }
  const SocketAddress& peer_addr() const;
  bool closed() const { return m_closed; }
  bool is_client() const;
  asio::any_io_executor executor() const;
  // DER of the first certificate the peer presented in this TLS session, if any.
  std::optional<Bytes> peer_certificate_der() const;

  SecureConnection(std::shared_ptr<ConnectionCore> core, Duration io_timeout);
  ConnectionCore& core() { return *m_core; }
  std::shared_ptr<ConnectionCore> share_core() { return m_core; }
  void mark_closed() { m_closed = true; }

 private:
  std::shared_ptr<ConnectionCore> m_core;
  Duration m_io_timeout;
  bool m_closed = false;
};

// Called once per completed payload slice with the slice length.
using ProgressHook = std::function<void(std::size_t)>;

// TCP_NODELAY, then the client handshake under connect_timeout with the connector's server
// name. Failures: Io "tcp_set_nodelay"; Timeout / TlsHandshake "tls_client_handshake". The
// socket is closed on failure.
asio::awaitable<TransportResult<SecureConnection>> connect_tls(TcpStream stream,
                                                               const ClientConnector& connector);
// The same on the server side under handshake_timeout ("tls_server_handshake").
asio::awaitable<TransportResult<SecureConnection>> accept_tls(TcpStream stream,
                                                              const ServerAcceptor& acceptor);

// Closed; then encode (Protocol); then write and flush under io_timeout ("write_control").
asio::awaitable<TransportResult<void>> write_control_frame(SecureConnection& connection,
                                                           const protocol::Envelope& envelope);
// The frames of several envelopes in one write: a peer that waits for the last of them
// wakes once. Failures as write_control_frame; nothing is written when one does not encode.
asio::awaitable<TransportResult<void>> write_control_frames(SecureConnection& connection,
                                                            std::span<const protocol::Envelope> envelopes);
// read_control_frame_timeout with the connection's io_timeout.
asio::awaitable<TransportResult<protocol::Envelope>> read_control_frame(SecureConnection& connection);
// Closed; zero limit (InvalidTimeout "control_read_timeout"); then one frame under the
// limit: prefix ("read_control_prefix"), the 1 MiB check before the body is read (Protocol
// frame_too_large), body ("read_control_body"), decode and validate (Protocol). Expiry:
// Timeout "read_control".
asio::awaitable<TransportResult<protocol::Envelope>> read_control_frame_timeout(
    SecureConnection& connection, Duration limit);

// One chunk (1..16 MiB, else DataLength) in 256 KiB slices under one io_timeout deadline;
// the hook runs after each slice. Labels "write_data" / "read_data".
asio::awaitable<TransportResult<void>> write_payload_chunk(SecureConnection& connection,
                                                           ByteView chunk, const ProgressHook& hook);
// A chunk of at most kCoalescedChunkBytes with the frame before it and the frames after it, in
// one write: the same stream as write_control_frame, write_payload_chunk and write_control_frames
// one after the other, in one record for a peer that waits for all of it. Checks as
// write_payload_chunk before anything is written; the hook runs once with the chunk's length.
// A larger chunk gives DataLength.
inline constexpr std::size_t kCoalescedChunkBytes = 64 * 1024;
asio::awaitable<TransportResult<void>> write_framed_chunk(SecureConnection& connection, const protocol::Envelope& before,
                                                          ByteView chunk, std::span<const protocol::Envelope> after,
                                                          const ProgressHook& hook);
// Resizes destination to length (new bytes zero) and fills it exactly.
asio::awaitable<TransportResult<void>> read_payload_chunk(SecureConnection& connection,
                                                          Bytes& destination, std::uint64_t length,
                                                          const ProgressHook& hook);
// Reads and drops bytes in 256 KiB reads until at least `limit` bytes or the end of the
// stream, under `limit_time` ("discard_inbound"; zero: InvalidTimeout "discard_timeout").
// Returns the number of bytes read (may exceed limit by less than one read).
asio::awaitable<TransportResult<std::uint64_t>> discard_inbound_bytes(SecureConnection& connection,
                                                                      std::uint64_t limit,
                                                                      Duration limit_time);
// Waits, reading nothing, until the peer has sent something or ended the stream (or the socket
// failed): input the connection holds already counts at once. No time limit; the awaiting
// coroutine's cancellation ends it (Io "wait_readable", operation aborted) and leaves the
// stream as it was, so it may be raced (`||`) against other waits. Closed: Closed.
asio::awaitable<TransportResult<void>> wait_readable(SecureConnection& connection);
// Whether a read would find input at once: held by the connection or waiting in the socket.
bool input_waiting(SecureConnection& connection);
// Sends the TLS close notification and shuts down the sending direction under io_timeout
// ("close"). A second close succeeds at once; closed stays set either way.
asio::awaitable<TransportResult<void>> close_connection(SecureConnection& connection);

// ---- split connection ----

class SecureConnectionWriter {
 public:
  SecureConnectionWriter(std::shared_ptr<ConnectionCore> core, Duration io_timeout, bool closed)
      : m_core(std::move(core)), m_io_timeout(io_timeout), m_closed(closed) {}
  Duration io_timeout() const { return m_io_timeout; }
  bool closed() const { return m_closed; }
  ConnectionCore& core() { return *m_core; }
  void mark_closed() { m_closed = true; }

 private:
  std::shared_ptr<ConnectionCore> m_core;
  Duration m_io_timeout;
  bool m_closed;
};

class SecureConnectionReader {
 public:
  SecureConnectionReader(std::shared_ptr<ConnectionCore> core, Duration io_timeout, bool closed)
      : m_core(std::move(core)), m_io_timeout(io_timeout), m_closed(closed) {}
  Duration io_timeout() const { return m_io_timeout; }
  bool closed() const { return m_closed; }
  ConnectionCore& core() { return *m_core; }
  std::shared_ptr<ConnectionCore> share_core() const { return m_core; }

 private:
  std::shared_ptr<ConnectionCore> m_core;
  Duration m_io_timeout;
  bool m_closed;
};

struct SharedConnection {
  SecureConnectionReader reader;
  SecureConnectionWriter writer;
};

// Splits the connection; nothing is read or written.
SharedConnection share_connection(SecureConnection connection);

asio::awaitable<TransportResult<void>> write_control_on_writer(SecureConnectionWriter& writer,
                                                               const protocol::Envelope& envelope);
asio::awaitable<TransportResult<void>> close_writer(SecureConnectionWriter& writer);
// Closes the socket under both halves from any thread (posted to the connection's strand): a
// read or write in flight ends with an error at once. Nothing more is sent.
void abort_connection(const std::shared_ptr<ConnectionCore>& core);

// read_control_frame_timeout on the read half.
asio::awaitable<TransportResult<protocol::Envelope>> read_control_on_reader(
    SecureConnectionReader& reader, Duration limit);

}  // namespace pelvane::transport

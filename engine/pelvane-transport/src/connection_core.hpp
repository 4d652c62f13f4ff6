#pragma once
// The TLS stream behind a SecureConnection and its halves.

#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>

#include "pelvane/transport/connection.hpp"

namespace pelvane::transport {

struct ConnectionCore {
  ConnectionCore(asio::ip::tcp::socket socket, asio::ssl::context& context, SocketAddress peer,
                 bool client)
      : stream(std::move(socket), context), peer_addr(peer), client_side(client) {}

  asio::ssl::stream<asio::ip::tcp::socket> stream;
  SocketAddress peer_addr;
  bool client_side;
};

namespace detail {

// Shared bodies of the whole connection and its halves.
asio::awaitable<TransportResult<void>> write_frame(ConnectionCore& core, bool closed,
                                                   Duration io_timeout,
                                                   const protocol::Envelope& envelope);
asio::awaitable<TransportResult<protocol::Envelope>> read_frame(ConnectionCore& core, bool closed,
                                                                Duration limit);
asio::awaitable<TransportResult<void>> shutdown_stream(ConnectionCore& core, Duration io_timeout);

}  // namespace detail
}  // namespace pelvane::transport

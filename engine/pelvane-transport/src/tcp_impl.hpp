/*
 * Keeps the socket and the peer address behind TcpStream, and declares the conversions between
 * SocketAddress and asio's endpoint.
 */
#pragma once

#include <asio/ip/tcp.hpp>

#include "pelvane/transport/tcp.hpp"

namespace pelvane::transport {

struct TcpStream::Impl {
  Impl(asio::ip::tcp::socket s, SocketAddress peer) : socket(std::move(s)), peer_addr(peer) {}
  asio::ip::tcp::socket socket;
  SocketAddress peer_addr;
};

SocketAddress to_socket_address(const asio::ip::tcp::endpoint& endpoint);
asio::ip::tcp::endpoint to_endpoint(const SocketAddress& address);

}  // namespace pelvane::transport

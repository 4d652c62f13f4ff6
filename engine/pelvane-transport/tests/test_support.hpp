/*
 * Builds connected stream pairs inside one process, either plain TCP or TLS on top of it. tls_pair
 * takes a fresh set of configurations, connects a TCP pair, then runs both handshakes together.
 * The small factories unwrap their results at once, so they are meant for settings that the engine
 * accepts.
 */
#pragma once
// Loopback helpers for the transport tests: a single-threaded io_context, a TCP pair on
// 127.0.0.1 and the engine's own TLS configurations.

#include <optional>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <asio/detached.hpp>

#include "pelvane/identity/tls.hpp"
#include "pelvane/testing/coroutine.hpp"
#include "pelvane/transport/connection.hpp"
#include "pelvane/transport/settings.hpp"
#include "tcp_impl.hpp"

namespace pelvane::transport::testing {

using test_support::run;
using test_support::run_both;

// The peer address is read before the socket is moved away, and the socket must already be
// connected or remote_endpoint throws.
inline TcpStream wrap(asio::ip::tcp::socket socket) {
  auto peer = to_socket_address(socket.remote_endpoint());
  return TcpStream(std::make_unique<TcpStream::Impl>(std::move(socket), peer));
}

// A connected pair of plain TCP streams on 127.0.0.1: {client, server}.
inline std::pair<TcpStream, TcpStream> tcp_pair(asio::io_context& ctx) {
  // Port 0 asks for any free port; the client learns it from local_endpoint.
  asio::ip::tcp::acceptor acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(asio::make_strand(ctx));
  // A blocking connect before accept does not deadlock: the acceptor is already listening, so the
  // kernel finishes the connection in its backlog.
  client.connect(acceptor.local_endpoint());
  // Each end has its own strand, so handlers of one stream are serialised without tying the two
  // streams together.
  asio::ip::tcp::socket server(asio::make_strand(ctx));
  acceptor.accept(server);
  return {wrap(std::move(client)), wrap(std::move(server))};
}

struct TlsPair {
  TlsConfig client;
  TlsConfig server;
};

// Both configurations come from one identity, so client and server present the same key material.
inline TlsPair engine_tls_configs() {
  auto identity = identity::create_tls_identity();
  auto client = identity::build_client_tls_config(*identity);
  auto server = identity::build_server_tls_config(*identity);
  return {TlsConfig::from_ssl_ctx(client->native_handle()),
          TlsConfig::from_ssl_ctx(server->native_handle())};
}

inline ClientConnector connector(const TlsConfig& config, Duration connect = Duration::from_secs(10),
                                 Duration io = Duration::from_secs(10)) {
  return *new_client_connector(config, std::string(kPeerServerName), connect, io);
}

inline ServerAcceptor acceptor(const TlsConfig& config, Duration handshake = Duration::from_secs(10),
                               Duration io = Duration::from_secs(10)) {
  return *new_server_acceptor(config, handshake, io);
}

// A TLS pair over loopback: {client, server}.
inline std::pair<SecureConnection, SecureConnection> tls_pair(asio::io_context& ctx,
                                                              Duration io = Duration::from_secs(10)) {
  auto configs = engine_tls_configs();
  auto [client_tcp, server_tcp] = tcp_pair(ctx);
  // The handshakes must progress together, since each side waits for messages from the other;
  // running them one after the other would stall.
  auto [client, server] = run_both(ctx, connect_tls(std::move(client_tcp), connector(configs.client, Duration::from_secs(10), io)),
                                   accept_tls(std::move(server_tcp), acceptor(configs.server, Duration::from_secs(10), io)));
  return {std::move(client).value(), std::move(server).value()};
}

}  // namespace pelvane::transport::testing

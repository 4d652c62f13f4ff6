#pragma once
// The main listener's accept loop and the task of each accepted connection.

#include <memory>

#include <asio/awaitable.hpp>

#include "pelvane/transport/listener.hpp"

namespace pelvane::ffi {

class DashboardEngine;

// Takes a handshake permit (64 in all) before every accept and hands each connection with its
// permit to handle_inbound_connection; ends when the control queue ends or the permits close.
asio::awaitable<void> run_accept_loop(std::shared_ptr<DashboardEngine> engine, transport::TlsListener listener,
                                      transport::ListenerControlReceiver control);

// First-byte dispatch, TLS, authentication and the first message of one connection.
asio::awaitable<void> handle_inbound_connection(std::shared_ptr<DashboardEngine> engine,
                                                transport::TcpStream stream, transport::ServerAcceptor acceptor,
                                                transport::AsyncSemaphore::Permit permit);

}  // namespace pelvane::ffi

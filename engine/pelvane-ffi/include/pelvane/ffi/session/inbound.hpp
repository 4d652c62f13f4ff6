#pragma once
// The task of one accepted connection: first-byte dispatch, TLS, authentication and the first
// message, then the receive session or the relay server's client service.

#include <chrono>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "pelvane/transport/listener.hpp"

namespace pelvane::ffi {

class DashboardEngine;

// Connections that sent their first message may wait this long, and this many at once, for
// a receive-session permit.
inline constexpr std::chrono::seconds kReceivePermitWait{120};
inline constexpr std::size_t kReceivePermitWaiters = 32;

asio::awaitable<void> handle_inbound_connection(std::shared_ptr<DashboardEngine> engine,
                                                transport::TcpStream stream, transport::ServerAcceptor acceptor,
                                                transport::AsyncSemaphore::Permit permit);

// One of the engine's receive-session permits within `limit`; none when 32 connections wait
// already, the limit passes or the permits are closed (closed: `closed` is set).
asio::awaitable<std::optional<transport::AsyncSemaphore::Permit>> acquire_receive_permit(
    DashboardEngine& engine, std::chrono::milliseconds limit, bool& closed);

}  // namespace pelvane::ffi

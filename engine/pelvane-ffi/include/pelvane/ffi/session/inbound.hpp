#pragma once
// The task of one accepted connection: first-byte dispatch, TLS, authentication and the first
// message, then the receive session or the relay server's client service.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include "pelvane/transport/listener.hpp"

namespace pelvane::ffi {

class DashboardEngine;

// Connections that sent their first message may wait this long, and this many at once, for
// a receive-session permit.
inline constexpr std::chrono::seconds kReceivePermitWait{120};
inline constexpr std::size_t kReceivePermitWaiters = 32;

// Connections from one source address (its IP) that may be in their handshake phase at once,
// from accept to the end of their first message: one device cannot take every handshake permit.
inline constexpr std::size_t kHandshakesPerAddress = 8;

// The count of connections in their handshake phase per source address. Thread-safe.
class HandshakeAddressCounts : public std::enable_shared_from_this<HandshakeAddressCounts> {
 public:
  using Key = std::pair<bool, std::array<std::uint8_t, 16>>;  // IPv4, address bytes

  // One counted connection; given back by release() or the destructor.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept { *this = std::move(other); }
    Slot& operator=(Slot&& other) noexcept;
    ~Slot() { release(); }
    void release();

   private:
    friend class HandshakeAddressCounts;
    std::shared_ptr<HandshakeAddressCounts> m_counts;
    Key m_key{};
  };

  static std::shared_ptr<HandshakeAddressCounts> create(std::size_t per_address);
  // A slot for the connection's source address; none when that address holds its limit.
  std::optional<Slot> try_take(const transport::SocketAddress& peer);

 private:
  explicit HandshakeAddressCounts(std::size_t per_address) : m_limit(per_address) {}
  void give_back(const Key& key);

  std::mutex m_lock;
  std::map<Key, std::size_t> m_counts;
  std::size_t m_limit;
};

// What a connection holds in its handshake phase: a handshake permit and its address's slot,
// given back together.
struct HandshakeHold {
  transport::AsyncSemaphore::Permit permit;
  HandshakeAddressCounts::Slot slot;
  void release() {
    permit.release();
    slot.release();
  }
};

asio::awaitable<void> handle_inbound_connection(std::shared_ptr<DashboardEngine> engine,
                                                transport::TcpStream stream, transport::ServerAcceptor acceptor,
                                                HandshakeHold hold);

// One of the engine's receive-session permits within `limit`; none when 32 connections wait
// already, the limit passes or the permits are closed (closed: `closed` is set).
asio::awaitable<std::optional<transport::AsyncSemaphore::Permit>> acquire_receive_permit(
    DashboardEngine& engine, std::chrono::milliseconds limit, bool& closed);

}  // namespace pelvane::ffi

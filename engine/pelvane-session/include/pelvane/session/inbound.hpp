#pragma once
// The task of one accepted connection: first-byte dispatch, TLS, authentication and the first
// message, then the receive session or the relay server's client service. Those two, and the
// relay rendezvous, belong to the layers above, which start-up hands in as InboundHandlers.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include "pelvane/context/code_failure.hpp"
#include "pelvane/session/authentication.hpp"
#include "pelvane/transport/listener.hpp"
#include "pelvane/transport/tcp.hpp"

namespace pelvane::ffi {

class Engine;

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

// How long a connection must have been in its handshake phase before a listener whose permits
// are all held closes it to make room, and how soon after closing one it looks again.
inline constexpr std::chrono::milliseconds kHandshakeEvictAge{1000};
inline constexpr std::chrono::milliseconds kHandshakeEvictRecheck{50};

// The connections in their handshake phase, in the order they were accepted, so that a full
// listener can close the one that has waited longest: a flood of idle connections cannot hold
// the door shut. Thread-safe.
class HandshakeRegistry : public std::enable_shared_from_this<HandshakeRegistry> {
 public:
  using Clock = std::chrono::steady_clock;

  // One registered connection; leaves the registry by release() or the destructor.
  class Entry {
   public:
    Entry() = default;
    Entry(Entry&& other) noexcept { *this = std::move(other); }
    Entry& operator=(Entry&& other) noexcept;
    ~Entry() { release(); }
    void release();

   private:
    friend class HandshakeRegistry;
    std::shared_ptr<HandshakeRegistry> m_registry;
    std::uint64_t m_id = 0;
  };

  static std::shared_ptr<HandshakeRegistry> create();
  // Registers the connection of `socket_fd`, accepted at `began`. The registry keeps a duplicate
  // of the descriptor, so that closing never reaches a number the connection has given up.
  Entry add(int socket_fd, Clock::time_point began);
  // For a listener whose permits are all held: shuts the socket of the connection that has been
  // in its handshake phase longest, when that began at least `min_age` before `now` and no
  // closed connection is still leaving. Answers the time to wait before asking again, and
  // through `closed_age` the age of a connection it closed.
  std::chrono::milliseconds make_room(Clock::time_point now, std::chrono::milliseconds min_age,
                                      std::optional<std::chrono::milliseconds>* closed_age = nullptr);
  std::size_t size() const;

 private:
  struct Record {
    Clock::time_point began;
    int fd = -1;
    std::optional<Clock::time_point> closed_at;
  };
  HandshakeRegistry() = default;
  void remove(std::uint64_t id);

  mutable std::mutex m_lock;
  std::map<std::uint64_t, Record> m_records;  // by id: accept order
  std::uint64_t m_next = 1;
};

// What a connection holds in its handshake phase: a handshake permit, its address's slot and
// its place in the registry, given back together.
struct HandshakeHold {
  transport::AsyncSemaphore::Permit permit;
  HandshakeAddressCounts::Slot slot;
  HandshakeRegistry::Entry entry;
  void release() {
    entry.release();
    permit.release();
    slot.release();
  }
};

// An authenticated connection with its first message, moved to whoever serves it, which owns
// it to its end.
struct InboundSession {
  std::shared_ptr<Engine> engine;
  transport::SecureConnection connection;
  AuthenticatedPeer peer;
  protocol::Envelope first;
  bool relayed = false;
};

// Who takes a connection over from the dispatch; start-up adds them to every engine as a part.
// A handler that is missing (an engine built without that layer) closes the connection.
struct InboundHandlers {
  // A leg that presented a relay rendezvous token (0x52 first byte) on the main listener.
  std::function<asio::awaitable<void>(std::shared_ptr<Engine>, transport::TcpStream, transport::RendezvousToken)>
      relay_rendezvous;
  // A client whose first message is RelayRegister: served until it leaves, then closed.
  std::function<asio::awaitable<void>(std::shared_ptr<Engine>, transport::SecureConnection, AuthenticatedPeer,
                                      protocol::Envelope)>
      relay_client;
  // Any other first message, once a receive-session permit is held; failure: its code.
  std::function<asio::awaitable<CodeResult<void>>(InboundSession)> receive_session;
};

asio::awaitable<void> handle_inbound_connection(std::shared_ptr<Engine> engine,
                                                transport::TcpStream stream, transport::ServerAcceptor acceptor,
                                                HandshakeHold hold);

// One of the engine's receive-session permits within `limit`; none when 32 connections wait
// already, the limit passes or the permits are closed (closed: `closed` is set).
asio::awaitable<std::optional<transport::AsyncSemaphore::Permit>> acquire_receive_permit(
    Engine& engine, std::chrono::milliseconds limit, bool& closed);

}  // namespace pelvane::ffi

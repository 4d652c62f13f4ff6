#pragma once
// The main listener: one TCP port for every inbound connection. Its accept loop runs on the
// session runtime (the "pelvane-session" thread drives it), takes one of 64 handshake permits
// before each accept, and rebinds on a restart request from the listener control queue.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "pelvane/context/code_failure.hpp"
#include "pelvane/transport/listener.hpp"

namespace pelvane::ffi {

class Engine;

// A failed accept waits before the next one: 50 ms, doubling up to 1 s, back to 50 ms after
// an accept succeeds. Running out of descriptors must not spin.
inline constexpr std::chrono::milliseconds kAcceptBackoffFirst{50};
inline constexpr std::chrono::milliseconds kAcceptBackoffMax{1000};
// How long a restart requester waits for the accept loop's answer.
inline constexpr std::chrono::seconds kListenerRestartWait{3};

// A bound, listening, still blocking TCP socket (SO_REUSEADDR). Failure: Io "tcp_bind".
transport::TransportResult<int> bind_listening_socket(const transport::SocketAddress& address);

// The listening socket at address adopted by the runtime's I/O: zero handshake_timeout, then
// zero io_timeout (InvalidTimeout); binding (Io "tcp_bind"); adoption as adopt_listener.
transport::TransportResult<transport::TlsListener> bind_listener(const asio::any_io_executor& executor,
                                                                 const transport::SocketAddress& address,
                                                                 transport::Duration handshake_timeout,
                                                                 transport::Duration io_timeout,
                                                                 transport::TlsConfig tls_config);

// The first binding at start-up, on the engine's listener IP: the fixed port when one is
// given, then the port saved in "listener-port.v1", then any port ("dashboard.listener_bind"
// when none binds, "dashboard.listener_address" when its address cannot be read). The bound port is saved
// when none was saved or it differs ("STARTUP listener_port_save_failed" when that fails).
struct MainListenerBinding {
  int fd = -1;
  std::uint16_t port = 0;
  bool port_reused = false;           // the fixed or the saved port was bound
  bool fixed_port_conflict = false;   // a fixed port was given and could not be bound
};
CodeResult<MainListenerBinding> bind_main_listener(Engine& engine,
                                                   std::optional<std::uint16_t> fixed_port);

// The accept loop. Without a listener (after a failed restart) it only waits for the next
// restart request. Returns when the control queue ends or the permits close. io_executor is
// the runtime's (not a strand): accepted connections get strands of their own.
asio::awaitable<void> run_accept_loop(std::shared_ptr<Engine> engine, asio::any_io_executor io_executor,
                                      std::optional<transport::TlsListener> listener,
                                      transport::ListenerControlReceiver control, transport::TlsConfig tls_config);

// Asks the accept loop to rebind (preferred port first, then the old port, then any port) and
// waits at most 3 s for its answer. None when there is no accept loop to ask, the queue already
// holds a request, or no answer came. Blocks the calling thread: never call it on the runtime.
std::optional<transport::ListenerRestartAnswer> request_listener_restart(Engine& engine,
                                                                         std::optional<std::uint16_t> preferred_port);

}  // namespace pelvane::ffi

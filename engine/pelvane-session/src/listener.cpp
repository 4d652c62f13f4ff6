/*
 * Opens the TCP listening sockets, runs the loop that accepts inbound connections, and moves the
 * listener to another port on request. bind_main_listener chooses the first port and hands back a
 * raw descriptor; run_accept_loop takes a handshake permit, accepts a connection and spawns a
 * handler task that takes over the permit. A restart travels from request_listener_restart through
 * the control queue to the loop, which drops its listener, calls restart_listener and answers
 * through the request's reply callback. The port, descriptor, running flag and counters are shared
 * through engine.listener. The loop ends when the control queue has ended or the permit semaphore
 * is closed.
 */
#include "pelvane/session/listener.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "pelvane/base/clock.hpp"
#include "pelvane/context/codes.hpp"
#include "pelvane/context/engine.hpp"
#include "pelvane/context/runtime.hpp"
#include "pelvane/context/spawn.hpp"
#include "pelvane/session/envelopes.hpp"
#include "pelvane/session/inbound.hpp"
#include "pelvane/session/listener_port.hpp"
#include "pelvane/session/persistence.hpp"
#include "pelvane/transport/codes.hpp"

namespace pelvane::ffi {
namespace {

// While every handshake permit is held: how often the backlog is looked at for a newcomer.
constexpr std::chrono::milliseconds kBacklogRecheck{100};

void touch_listener_event(Engine& engine) { engine.listener.last_event_ms = now_unix_ms(); }

transport::SocketAddress with_port(const transport::SocketAddress& address, std::uint16_t port) {
  auto out = address;
  out.port = port;
  return out;
}

// The next control message while no listener accepts; none when the queue has ended.
asio::awaitable<std::optional<transport::ListenerControlRequest>> next_control_request(
    transport::ListenerControlReceiver& control) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    // The ticket is taken before the queue is looked at, so that a message arriving between the
    // look and the wait still ends the wait.
    auto ticket = control.subscribe(executor);
    auto message = control.try_receive();
    if (auto* request = std::get_if<transport::ListenerControlRequest>(&message)) co_return std::move(*request);
    if (std::holds_alternative<transport::QueueEnded>(message)) co_return std::nullopt;
    (void)co_await ticket.wait(std::nullopt);
  }
}

// Whether a connection waits in the listening socket's backlog.
bool connection_waiting(int listener_fd) {
  // The zero timeout makes this a look and not a wait, so the calling thread is not held. poll
  // also returns 1 for an error or hang-up on the descriptor, hence the separate test for POLLIN.
  pollfd entry{listener_fd, POLLIN, 0};
  return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

// A handshake permit, as acquire_handshake_permit gives it (a control message or the queue's end
// first), except that while every permit is held and a connection waits to be accepted, the
// connection longest in its handshake phase is closed to make room once it has been there
// kHandshakeEvictAge.
asio::awaitable<transport::PermitOutcome> acquire_permit_making_room(Engine& engine, int listener_fd,
                                                                     transport::AsyncSemaphore& permits,
                                                                     transport::ListenerControlReceiver& control,
                                                                     HandshakeRegistry& registry) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    // Both tickets come before the checks below: a message or a permit that turns up after its
    // check must still wake the wait at the end of this turn.
    auto control_ticket = control.subscribe(executor);
    auto permit_ticket = permits.subscribe(executor);
    auto message = control.try_receive();
    // Control messages are looked at before permits, so a restart request is taken even when a
    // permit is free.
    if (auto* request = std::get_if<transport::ListenerControlRequest>(&message)) co_return std::move(*request);
    if (std::holds_alternative<transport::QueueEnded>(message)) co_return transport::QueueEnded{};
    if (auto permit = permits.try_acquire()) co_return std::move(*permit);
    if (permits.is_closed()) co_return transport::SemaphoreClosed{};
    std::optional<std::chrono::milliseconds> closed_age;
    // With a newcomer waiting, make_room may close an old handshake and says how long to wait;
    // closed_age is filled when it did close one. With no newcomer, a short recheck is needed,
    // because a connection entering the backlog wakes neither ticket.
    const auto wait = connection_waiting(listener_fd)
                          ? registry.make_room(HandshakeRegistry::Clock::now(), kHandshakeEvictAge, &closed_age)
                          : kBacklogRecheck;
    if (closed_age) {
      engine_log_throttled(engine, "LISTENER handshake_evicted",
                           "LISTENER handshake_evicted age_ms=" + std::to_string(closed_age->count()));
    }
    // The first of the two waits to finish ends both. Which one it was does not matter, since the
    // next turn reads the queue, the permits and the backlog afresh.
    const auto deadline =
        transport::deadline_after(transport::Duration::from_millis(static_cast<std::uint64_t>(wait.count())));
    (void)co_await (control_ticket.wait(deadline) || permit_ticket.wait(deadline));
  }
}

// After a failed accept: waits for the back-off, or less when a control message arrives.
asio::awaitable<void> accept_backoff(transport::ListenerControlReceiver& control, std::chrono::milliseconds delay) {
  // The message that cuts the wait short is not taken here. It stays in the queue until the next
  // acquire_permit_making_room, which looks there first.
  auto ticket = control.subscribe(co_await asio::this_coro::executor);
  (void)co_await ticket.wait(
      transport::deadline_after(transport::Duration::from_millis(static_cast<std::uint64_t>(delay.count()))));
}

// The engine's port first: what reads it (the relay, Hello) never waits for the report.
void report_listener_port(Engine& engine, std::uint16_t port) {
  engine.listener.port = port;
  engine.events().listener_port_changed(engine, port);
}

// Rebinds the listener for one restart request; none when every attempt failed.
std::optional<transport::TlsListener> restart_listener(Engine& engine, const asio::any_io_executor& io_executor,
                                                       const transport::TlsConfig& tls_config,
                                                       const transport::ListenerControlRequest& request,
                                                       std::uint16_t old_port) {
  // The old state is taken down before any bind is tried, so readers see no listener and port 0
  // while the restart is under way.
  engine.listener.running = false;
  engine.listener.fd = -1;
  touch_listener_event(engine);
  report_listener_port(engine, 0);

  struct Try {
    std::uint16_t port;
    bool preferred;
  };
  // Ports in order of preference, without trying the old one twice. With preferred 5000 and old
  // 4000 the tries are 5000, 4000, 0; with both 4000 they are 4000, 0. Port 0 comes last and lets
  // the system choose a free one.
  std::vector<Try> tries;
  const auto preferred = request.preferred_port;
  if (preferred) tries.push_back({*preferred, true});
  if (old_port != 0 && (!preferred || *preferred != old_port)) tries.push_back({old_port, false});
  tries.push_back({0, false});

  bool conflict = false;
  std::string code;
  for (const auto& attempt : tries) {
    auto bound = bind_listener(io_executor, with_port(engine.identity().listener_bind_address, attempt.port),
                               transport::kListenerHandshakeTimeout, transport::kListenerIoTimeout, tls_config);
    if (!bound) {
      // Stays set when a later port works, so the answer can report success and a conflict
      // together: the listener runs, but not on the port that was asked for.
      if (attempt.preferred) conflict = true;
      code = std::string(bound.error().code());
      continue;
    }
    auto local = transport::listener_local_addr(*bound);
    // A socket whose port cannot be read is of no use to peers. The attempts end here, and the
    // failure answer below carries this code.
    if (!local) {
      code = std::string(local.error().code());
      break;
    }
    const std::uint16_t port = local->port;
    // fallback_port follows the file: when the write fails it keeps its earlier value.
    if (store_listener_port(engine.identity().data_dir, port)) engine.listener.fallback_port = port;
    // Descriptor, flag and port are in place before the reply goes out, so whoever asked for the
    // restart finds the new state when the answer arrives.
    engine.listener.fd = bound->native_handle();
    engine.listener.running = true;
    touch_listener_event(engine);
    report_listener_port(engine, port);
    engine_log(engine, "LISTENER restart_ready old_port=" + std::to_string(old_port) +
                           " listener_port=" + std::to_string(port) + " reused=" + (attempt.port != 0 ? "true" : "false") +
                           " conflict=" + (conflict ? "true" : "false"));
    request.reply(transport::ListenerRestartAnswer{true, port, conflict, {}});
    return std::move(bound).value();
  }
  report_listener_port(engine, 0);
  engine_log(engine, "LISTENER restart_failed code=" + code + " old_port=" + std::to_string(old_port));
  // The code is that of the last attempt that failed; those of earlier attempts are overwritten.
  request.reply(transport::ListenerRestartAnswer{false, 0, conflict, code});
  return std::nullopt;
}

}  // namespace

// Creates, binds and listens in one go, for IPv4 or IPv6 by the kind of address. On success the
// caller owns the descriptor and has to close it or hand it on; on failure nothing stays open.
transport::TransportResult<int> bind_listening_socket(const transport::SocketAddress& address) {
  auto bind_failure = [](int error) {
    return transport::TransportError::io_failure(transport::ops::tcp_bind, transport::IoError::from_errno(error));
  };
  const int fd = ::socket(address.is_v4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(bind_failure(errno));
  // Lets a port be bound again while connections of an earlier listener still linger on it, which
  // matters when a restart goes back to the old port.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // sockaddr_storage has room for both address families. The matching struct is filled and copied
  // in, and length tells bind how much of it counts.
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (address.is_v4()) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(address.port);
    std::memcpy(&in.sin_addr, address.ip.data(), 4);
    std::memcpy(&storage, &in, sizeof in);
    length = sizeof in;
  } else {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(address.port);
    std::memcpy(&in6.sin6_addr, address.ip.data(), 16);
    in6.sin6_scope_id = address.scope_id;
    std::memcpy(&storage, &in6, sizeof in6);
    length = sizeof in6;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // Saved before close, which may overwrite errno.
    const int error = errno;
    ::close(fd);
    return fail(bind_failure(error));
  }
  return fd;
}

transport::TransportResult<transport::TlsListener> bind_listener(const asio::any_io_executor& executor,
                                                                 const transport::SocketAddress& address,
                                                                 transport::Duration handshake_timeout,
                                                                 transport::Duration io_timeout,
                                                                 transport::TlsConfig tls_config) {
  // Zero timeouts are refused before a socket exists, so these early returns have nothing to
  // close.
  if (handshake_timeout.is_zero()) {
    return fail(transport::TransportError::invalid_timeout(transport::fields::handshake_timeout));
  }
  if (io_timeout.is_zero()) return fail(transport::TransportError::invalid_timeout(transport::fields::io_timeout));
  auto fd = bind_listening_socket(address);
  if (!fd) return fail(std::move(fd).error());
  return transport::adopt_listener(executor, *fd, std::move(tls_config), handshake_timeout, io_timeout);
}

// Tries the fixed port, then the port saved by an earlier run, then a port the system picks. With
// fixed 5000 taken and 4000 saved and free, the result has port 4000 with both port_reused and
// fixed_port_conflict set. A fixed port of 0 counts as no wish and goes straight to the saved one.
CodeResult<MainListenerBinding> bind_main_listener(Engine& engine, std::optional<std::uint16_t> fixed_port) {
  const auto saved = load_listener_port(engine.identity().data_dir);
  MainListenerBinding out;
  std::optional<transport::TransportError> last;
  // Keeps the error of the latest failure in last. The final error below can therefore read it
  // without a check: it is reached only after try_port(0) has failed and set it.
  auto try_port = [&](std::uint16_t port) {
    auto fd = bind_listening_socket(with_port(engine.identity().listener_bind_address, port));
    if (!fd) {
      last = fd.error();
      return false;
    }
    out.fd = *fd;
    return true;
  };
  if (fixed_port && *fixed_port != 0) {
    out.port_reused = try_port(*fixed_port);
    out.fixed_port_conflict = !out.port_reused;
  }
  // Skipped when the saved port equals the fixed one, which has just failed.
  if (out.fd < 0 && saved && (!fixed_port || *saved != *fixed_port)) out.port_reused = try_port(*saved);
  if (out.fd < 0 && !try_port(0)) return fail(code_failure(codes::listener_bind, transport_failure(*last).code));

  // The port is read back from the socket, since after a bind to port 0 only the system knows
  // which one it picked.
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  std::optional<transport::SocketAddress> local;
  if (::getsockname(out.fd, reinterpret_cast<sockaddr*>(&storage), &length) == 0) {
    local = transport::SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&storage));
  }
  if (!local) {
    const int error = errno;
    ::close(out.fd);
    return fail(code_failure(codes::listener_address, "getsockname errno=" + std::to_string(error)));
  }
  out.port = local->port;
  // An unchanged port needs no write. Either way fallback_port then equals what the file holds.
  if (saved == out.port || store_listener_port(engine.identity().data_dir, out.port)) {
    engine.listener.fallback_port = out.port;
  } else {
    engine_log(engine, "STARTUP listener_port_save_failed");
    // The new port could not be saved, so the fallback stays at the port the file gave at the
    // start. The listener itself still runs on the new port.
    if (saved) engine.listener.fallback_port = *saved;
  }
  return out;
}

// Each turn of the outer loop serves one listener until a restart request arrives, then replaces
// it. Starting without a listener, or ending a restart without one, is no end: the loop then waits
// for the next request.
asio::awaitable<void> run_accept_loop(std::shared_ptr<Engine> engine, asio::any_io_executor io_executor,
                                      std::optional<transport::TlsListener> listener,
                                      transport::ListenerControlReceiver control, transport::TlsConfig tls_config) {
  // Outlives restarts: connections accepted before one still count for their address.
  const auto address_counts = HandshakeAddressCounts::create(kHandshakesPerAddress);
  for (;;) {
    // Read before the restart sets the port to 0. After a failed restart it is 0 here, so the next
    // request tries its preferred port, if it has one, and then a system-picked port.
    const std::uint16_t old_port = engine->listener.port.load();
    std::optional<transport::ListenerControlRequest> request;
    if (!listener) {
      request = co_await next_control_request(control);
      if (!request) co_return;
    }
    if (listener) {
      auto permits = transport::AsyncSemaphore::create(kHandshakePermits);
      // With the permits: closing a connection of an earlier listener would free none of these.
      auto handshakes = HandshakeRegistry::create();
      auto backoff = kAcceptBackoffFirst;
      while (!request) {
        // The permit comes before the accept, so connections beyond the permits stay in the
        // system's backlog instead of becoming tasks.
        auto outcome =
            co_await acquire_permit_making_room(*engine, listener->native_handle(), *permits, control, *handshakes);
        if (std::holds_alternative<transport::QueueEnded>(outcome)) co_return;
        if (std::holds_alternative<transport::SemaphoreClosed>(outcome)) {
          engine_log(*engine, "LISTENER accept_loop_stopped reason=handshake_permit_closed");
          co_return;
        }
        if (auto* message = std::get_if<transport::ListenerControlRequest>(&outcome)) {
          request = std::move(*message);
          break;
        }
        auto permit = std::move(std::get<transport::AsyncSemaphore::Permit>(outcome));
        // Counted before the outcome is known: an accept that fails or is cut short by a control
        // message counts as well.
        ++engine->listener.accept_attempts;
        touch_listener_event(*engine);
        auto accepted = co_await transport::accept_tcp(*listener, control);
        if (auto* stream = std::get_if<transport::TcpStream>(&accepted)) {
          // Any accepted connection ends a run of failures, even one that is closed below for its
          // address.
          backoff = kAcceptBackoffFirst;
          auto slot = address_counts->try_take(stream->peer_addr());
          if (!slot) {
            // One address holds its share of handshakes already: close at once, permit back.
            ++engine->listener.inbound_failures;
            engine_log_throttled(*engine, "RECV accept_address_busy",
                                 "RECV accept_address_busy actual_peer=" + stream->peer_addr().ip_text());
            stream->close();
            continue;
          }
          // The executor and the descriptor are taken now because the stream is moved away into
          // the handler.
          auto executor = stream->executor();
          auto entry = handshakes->add(stream->native_handle(), HandshakeRegistry::Clock::now());
          // The permit, the address slot and the registry entry move into the task together, so
          // the loop keeps no hold on this handshake and can go on to the next accept.
          spawn_task(executor, "handle_inbound_connection",
                         handle_inbound_connection(engine, std::move(*stream), listener->acceptor(),
                                                   HandshakeHold{std::move(permit), std::move(*slot), std::move(entry)}),
                                                       engine_spawn_log(engine));
        } else if (auto* error = std::get_if<transport::TransportError>(&accepted)) {
          ++engine->listener.inbound_failures;
          touch_listener_event(*engine);
          engine_log_throttled(*engine, "RECV accept_failed",
                               "RECV accept_failed detail=" + transport::format_transport_error(*error));
          // Given back before the wait, so the back-off does not keep a permit from use.
          permit.release();
          co_await accept_backoff(control, backoff);
          // Doubles with each failure in a row up to kAcceptBackoffMax. The first wait is
          // kAcceptBackoffFirst, the second twice that.
          backoff = std::min(backoff * 2, kAcceptBackoffMax);
        } else if (auto* message = std::get_if<transport::ListenerControlRequest>(&accepted)) {
          request = std::move(*message);
        } else {
          co_return;  // the control queue has ended
        }
      }
    }
    listener.reset();  // its socket closes; connections accepted on it go on
    // request is set on every path to here: either the wait without a listener gave one, or the
    // inner loop ended because it had one.
    listener = restart_listener(*engine, io_executor, tls_config, *request, old_port);
  }
}

// Blocks the calling thread for up to kListenerRestartWait, so it must not run on a thread the
// accept loop needs to make progress. No value means there was no control queue, the queue refused
// the message, or no answer came in time; in the last case the restart may still happen later.
std::optional<transport::ListenerRestartAnswer> request_listener_restart(Engine& engine,
                                                                         std::optional<std::uint16_t> preferred_port) {
  std::optional<transport::ListenerControlSender> sender;
  {
    // The sender is copied so that control_lock is not held during the wait for the answer.
    std::lock_guard guard(engine.listener.control_lock);
    if (!engine.listener.control) return std::nullopt;
    sender = *engine.listener.control;
  }
  struct Reply {
    std::mutex lock;
    std::condition_variable ready;
    std::optional<transport::ListenerRestartAnswer> answer;
  };
  // Shared with the callback, because the answer may come after this call has timed out and
  // returned; the callback then still writes to a live object.
  auto reply = std::make_shared<Reply>();
  transport::ListenerControlRequest request{preferred_port, [reply](transport::ListenerRestartAnswer answer) {
                                              std::lock_guard guard(reply->lock);
                                              reply->answer = std::move(answer);
                                              reply->ready.notify_all();
                                            }};
  if (!sender->try_send(std::move(request))) return std::nullopt;
  // Dropped before the wait, so this call holds no sender of its own while it blocks.
  sender.reset();
  std::unique_lock guard(reply->lock);
  // The condition is tested before the first sleep and after each wake-up, so an answer that came
  // early is not missed and a stray wake-up is not taken for one.
  reply->ready.wait_for(guard, kListenerRestartWait, [&] { return reply->answer.has_value(); });
  return reply->answer;
}

}  // namespace pelvane::ffi

#pragma once
// Scripted relay clients for the relay server's tests: each has an identity of its own (an
// engine without listener) and speaks to the relay engine over loopback TLS with the engine's
// own codec. All client I/O runs on one thread of the test.

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>

#include "pelvane/context/engine.hpp"
#include "pelvane/engine_testing/engine_support.hpp"
#include "pelvane/protocol/codec.hpp"
#include "pelvane/relay/server.hpp"
#include "pelvane/session/authentication.hpp"
#include "pelvane/session/envelopes.hpp"
#include "pelvane/session/listener.hpp"
#include "pelvane/transport/codes.hpp"

namespace pelvane::ffi::relay_test {

// One thread that runs every client coroutine; run() waits for one to finish.
class ClientThread {
 public:
  ClientThread() : m_work(m_ctx.get_executor()), m_thread([this] { m_ctx.run(); }) {}
  ~ClientThread() {
    m_work.reset();
    m_ctx.stop();
    m_thread.join();
  }
  asio::io_context& context() { return m_ctx; }

  template <class T>
  T run(asio::awaitable<T> task) {
    std::promise<T> promise;
    auto future = promise.get_future();
    asio::co_spawn(m_ctx, fulfil(promise, std::move(task)), asio::detached);
    return future.get();
  }

 private:
  template <class T>
  static asio::awaitable<void> fulfil(std::promise<T>& promise, asio::awaitable<T> task) {
    promise.set_value(co_await std::move(task));
  }
  asio::io_context m_ctx;
  asio::executor_work_guard<asio::io_context::executor_type> m_work;
  std::thread m_thread;
};

inline transport::SocketAddress loopback(std::uint16_t port) { return transport::SocketAddress::v4({127, 0, 0, 1}, port); }

// The outcome of one registration attempt.
struct Registration {
  std::string auth_failure;                       // authentication failed with this code
  std::optional<protocol::RelayRegisterAck> ack;  // the relay's answer
  bool accepted() const { return ack && ack->accepted; }
  std::string code() const {
    if (!auth_failure.empty()) return auth_failure;
    if (!ack) return "no answer";
    return ack->accepted ? "accepted" : (ack->error ? ack->error->message_key : "refused without detail");
  }
};

struct ScriptedClient {
  std::unique_ptr<engine_test::TestEngine> identity;
  std::optional<transport::SecureConnection> connection;
  std::optional<transport::SecureConnection> previous;
  protocol::SessionState state;
  SessionMessageIds ids;

  RelayDeviceId device_id() const { return identity->engine->identity().device.device_id(); }
};

inline std::unique_ptr<ScriptedClient> make_client() {
  auto client = std::make_unique<ScriptedClient>();
  client->identity = engine_test::start_test_engine(false);
  return client;
}

inline Registration failed_before_register(std::string code) {
  Registration out;
  out.auth_failure = std::move(code);
  return out;
}

// A TLS connection to the relay, authenticated, then RelayRegister and its answer.
inline asio::awaitable<Registration> register_client(ScriptedClient& client, std::uint16_t port,
                                                     std::optional<std::string> join_code) {
  Registration out;
  auto connector = build_peer_connector(*client.identity->engine);
  if (!connector) co_return failed_before_register("connector " + connector.error().code);
  auto tcp = co_await transport::connect_tcp(co_await asio::this_coro::executor, loopback(port),
                                             transport::Duration::from_secs(10), transport::ops::tcp_connect);
  if (!tcp) co_return failed_before_register(std::string(tcp.error().code()));
  auto connection = co_await transport::connect_tls(std::move(tcp).value(), *connector);
  if (!connection) co_return failed_before_register(std::string(connection.error().code()));
  auto peer = co_await authenticate_as_client(*client.identity->engine, *connection, ExpectedPeer::any(),
                                              std::nullopt, false);
  if (!peer) co_return failed_before_register(peer.error().code);
  client.state = peer->state;
  client.ids = peer->message_ids;
  protocol::RelayRegister registration;
  registration.join_code = std::move(join_code);
  registration.display_name = "client";
  registration.platform = "linux";
  registration.capabilities = {"tls", "platform-linux"};
  if (!co_await send_envelope(*connection, client.state,
                              next_envelope(client.ids, registration, protocol::MessageType::relay_register))) {
    co_return out;
  }
  auto answer = co_await read_envelope_within(*connection, client.state, transport::Duration::from_secs(10));
  if (answer) {
    if (auto* ack = std::get_if<protocol::RelayRegisterAck>(&answer->payload)) out.ack = *ack;
  }
  // The earlier connection stays open until this one is answered.
  client.previous = std::move(client.connection);
  client.connection = std::move(connection).value();
  co_return out;
}

// Reads envelopes until one carries a payload of type T (peer syncs and heartbeats pass by).
template <class T>
asio::awaitable<std::optional<T>> read_until(ScriptedClient& client, transport::Duration limit) {
  for (;;) {
    auto envelope = co_await read_envelope_within(*client.connection, client.state, limit);
    if (!envelope) co_return std::nullopt;
    if (auto* payload = std::get_if<T>(&envelope->payload)) co_return *payload;
  }
}

inline asio::awaitable<bool> request_tunnel(ScriptedClient& client, const RelayDeviceId& target) {
  protocol::RelayTunnelRequest request;
  request.target_device_id = Bytes(target.begin(), target.end());
  co_return (co_await send_envelope(*client.connection, client.state,
                                    next_envelope(client.ids, request, protocol::MessageType::relay_tunnel_request)))
      .ok();
}

// A rendezvous leg: "RDR1" and the token, then the relay's answer byte (none when it closed).
struct Leg {
  std::optional<transport::TcpStream> stream;
  std::optional<std::uint8_t> answer;
};

inline asio::awaitable<Leg> open_leg(std::uint16_t port, const Bytes& token) {
  Leg leg;
  auto tcp = co_await transport::connect_tcp(co_await asio::this_coro::executor, loopback(port),
                                             transport::Duration::from_secs(10), transport::ops::tcp_connect);
  if (!tcp) co_return leg;
  std::array<std::uint8_t, 36> record{'R', 'D', 'R', '1'};
  std::copy(token.begin(), token.end(), record.begin() + 4);
  if (!co_await transport::write_relay_rendezvous(*tcp, record)) co_return leg;
  auto answer = co_await transport::read_relay_ack(*tcp);
  if (answer) leg.answer = *answer;
  leg.stream = std::move(tcp).value();
  co_return leg;
}

// Both ends of one TLS connection over loopback: `listener`'s side and a client's.
struct TlsPair {
  std::optional<transport::SecureConnection> server;
  std::optional<transport::SecureConnection> client;
};

inline asio::awaitable<TlsPair> tls_pair(transport::TlsListener& listener, std::uint16_t port,
                                         transport::ClientConnector connector) {
  using namespace asio::experimental::awaitable_operators;
  auto [sender, control] = transport::make_listener_control_queue();
  TlsPair out;
  auto far = co_await transport::connect_tcp(co_await asio::this_coro::executor, loopback(port),
                                             transport::Duration::from_secs(5), transport::ops::tcp_connect);
  if (!far) co_return out;
  auto accepted = co_await transport::accept_tcp(listener, control);
  auto* near = std::get_if<transport::TcpStream>(&accepted);
  if (near == nullptr) co_return out;
  auto [server, client] = co_await (transport::accept_tls(std::move(*near), listener.acceptor()) &&
                                    transport::connect_tls(std::move(far).value(), connector));
  if (server) out.server.emplace(std::move(server).value());
  if (client) out.client.emplace(std::move(client).value());
  co_return out;
}

// One frame of `envelope` written as it is, unchecked: what a faulty or hostile peer sends.
inline Bytes unchecked_frame(const protocol::Envelope& envelope) {
  const auto length = protocol::encoded_length(envelope);
  Bytes frame(length + 4);
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
  (void)protocol::encode_envelope(envelope, std::span<std::uint8_t>(frame).subspan(4));
  return frame;
}

}  // namespace pelvane::ffi::relay_test

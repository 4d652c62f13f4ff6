// A peer that follows a script, for the cancel-notice and race tests:
//   pelvane-ffi-scripted-receiver DIR MODE [ADDRESS]   (ADDRESS default 127.0.0.1:0)
// MODE "echo": authenticates, answers a ResumeQuery with its ResumeMap and echoes a cancel
// notice; "forgotten": answers the ResumeQuery with an ErrorDetail (it no longer holds the
// transfer); "not-tls": answers every connection with bytes that are not TLS and closes it.
// Prints "ready port=P device_id=<64 hex>", then one line per event, and serves until killed.

#include <iostream>
#include <memory>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "pelvane/base/hex.hpp"
#include "pelvane/ffi/authentication.hpp"
#include "pelvane/ffi/engine.hpp"
#include "pelvane/ffi/session.hpp"
#include "pelvane/ffi/session/cancel_notice.hpp"
#include "pelvane/ffi/session/listener.hpp"
#include "pelvane/identity/tls.hpp"

namespace {

using namespace pelvane;
using namespace pelvane::ffi;

// endl flushes each line, so a test that reads this output through a pipe sees an event when it
// happens.
void say(const std::string& line) { std::cout << line << std::endl; }

// Takes its arguments by value because the coroutine is detached and outlives the loop turn that
// spawned it. Each step that fails prints one line and ends only this connection.
asio::awaitable<void> serve_one(std::shared_ptr<DashboardEngine> engine, transport::TcpStream stream,
                                transport::ServerAcceptor acceptor, std::string mode) {
  if (mode == "not-tls") {
    // A single byte that cannot begin a TLS record. The stream is owned by this coroutine, so
    // returning closes it.
    const std::uint8_t answer = 'H';
    (void)co_await transport::write_relay_ack(stream, answer);
    co_return;
  }
  auto connection = co_await transport::accept_tls(std::move(stream), acceptor);
  if (!connection) co_return say("tls_failed code=" + std::string(connection.error().code()));
  auto peer = co_await authenticate_as_server(*engine, *connection);
  if (!peer) co_return say("auth_failed code=" + peer.error().code);
  // The script expects a ResumeQuery as the first message after authentication; another type ends
  // the connection with "unexpected message".
  auto query = co_await read_envelope(*connection, peer->state);
  if (!query) co_return say("read_failed code=" + query.error().code);
  const auto* resume = std::get_if<protocol::ResumeQuery>(&query->payload);
  if (resume == nullptr) co_return say("unexpected message");
  // Prints the session id from the payload next to the one in the envelope, so that a test can
  // compare them.
  say("query session_id=" + to_hex(resume->transfer_session_id) + " envelope_session=" + to_hex(query->session_id) +
      " receiver=" + to_hex(resume->receiver_device_id));
  if (mode == "forgotten") {
    protocol::ErrorDetail unknown;
    unknown.code = protocol::ErrorCode::invalid_request;
    unknown.message_key = "resume.session_unknown";
    (void)co_await send_envelope(*connection, peer->state,
                                 next_envelope(peer->message_ids, unknown, protocol::MessageType::error_detail));
  } else {
    protocol::ResumeMap map;
    // Session id and digest are copied from the query, which ties the answer to the transfer that
    // was asked about. The other fields keep their defaults.
    map.transfer_session_id = resume->transfer_session_id;
    map.manifest_digest = resume->manifest_digest;
    (void)co_await send_envelope(*connection, peer->state,
                                 next_envelope(peer->message_ids, map, protocol::MessageType::resume_map));
    // Waits for the peer's notice before sending its own, so the echo never comes first.
    auto notice = co_await read_envelope(*connection, peer->state);
    if (!notice) co_return say("read_failed code=" + notice.error().code);
    const auto* detail = std::get_if<protocol::ErrorDetail>(&notice->payload);
    if (detail == nullptr) co_return say("unexpected message");
    say("notice key=" + detail->message_key + " code=" + std::to_string(static_cast<int>(detail->code)));
    (void)co_await send_cancel_notice(*connection, peer->state, peer->message_ids, "transfer.peer_cancelled");
  }
  // One more read in both scripts shows how the peer ends the connection: normally an error that
  // is printed as "closed", while a further message is reported as unexpected.
  auto rest = co_await read_envelope(*connection, peer->state);
  say(rest ? "unexpected message" : "closed code=" + rest.error().code);
}

asio::awaitable<void> accept_all(std::shared_ptr<DashboardEngine> engine, transport::TlsListener& listener,
                                 std::string mode) {
  auto [sender, control] = transport::make_listener_control_queue();
  for (;;) {
    auto accepted = co_await transport::accept_tcp(listener, control);
    auto* stream = std::get_if<transport::TcpStream>(&accepted);
    // A result other than a stream ends the loop, and no more connections are accepted.
    if (stream == nullptr) co_return;
    // Fetched before the stream is moved, because the order in which the arguments of co_spawn are
    // evaluated is not fixed.
    auto executor = stream->executor();
    // Detached, so a connection that waits in its script does not keep the next one from being
    // accepted.
    asio::co_spawn(executor, serve_one(engine, std::move(*stream), listener.acceptor(), mode), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<transport::SocketAddress> address = transport::SocketAddress::v4({127, 0, 0, 1}, 0);
  // argv[3] is read only when it was given. An address that can't be parsed leaves the optional
  // empty, which leads to the usage text below.
  if (argc == 4) address = transport::SocketAddress::parse(argv[3]);
  if ((argc != 3 && argc != 4) || !address) {
    std::cerr << "usage: pelvane-ffi-scripted-receiver DIR echo|forgotten|not-tls [ADDRESS]\n";
    return 2;
  }
  EngineStartConfig config;
  config.data_dir = argv[1];
  config.display_name = "scripted receiver";
  // The engine supplies identity and authentication only. Its own listener stays off, so
  // connections are answered by the script.
  config.start_listener = false;
  auto engine = start_engine(config);
  if (!engine) {
    say("failed code=" + engine.error().code);
    return 1;
  }
  // Uses the engine's TLS identity, so the certificate belongs to the device id printed in the
  // ready line.
  auto server_config = identity::build_server_tls_config((*engine)->tls_identity);
  if (!server_config) return 1;
  asio::io_context ctx;
  auto listener = bind_listener(ctx.get_executor(), *address,
                                transport::kListenerHandshakeTimeout, transport::kListenerIoTimeout,
                                transport::TlsConfig::from_ssl_ctx(server_config->native_handle()));
  if (!listener) return 1;
  // Reads the port back from the listener, since the default address asks for port 0.
  say("ready port=" + std::to_string(transport::listener_local_addr(*listener)->port) +
      " device_id=" + to_hex((*engine)->device_identity.device_id()));
  // The loop holds a reference to the listener, which stays valid because main does not leave its
  // scope until run returns.
  asio::co_spawn(asio::make_strand(ctx), accept_all(*engine, *listener, argv[2]), asio::detached);
  ctx.run();
  return 0;
}

// pelvane-devtool subcommands of the connection layer: peer-listen, peer-connect, peer-block
// and addresses. Each runs one engine-side process with its own data directory.

#include <unistd.h>

#include <iostream>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <openssl/ssl.h>

#include "command.hpp"
#include "pelvane/base/hex.hpp"
#include "pelvane/context/engine.hpp"
#include "pelvane/dashboard/start.hpp"
#include "pelvane/engine_testing/devtool_support.hpp"
#include "pelvane/ffi/bridge/published.hpp"
#include "pelvane/links/local_addresses.hpp"
#include "pelvane/protocol/capabilities.hpp"
#include "pelvane/session/authentication.hpp"
#include "pelvane/session/envelopes.hpp"
#include "pelvane/session/peer_checks.hpp"
#include "pelvane/transport/codes.hpp"

namespace {

using namespace pelvane;
using namespace pelvane::ffi;

// The usage texts serve twice, for the message on bad arguments and for the command's registration
// at the end.
constexpr std::string_view kListenUsage = "peer-listen DIR [--port P]";
constexpr std::string_view kConnectUsage =
    "peer-connect DIR HOST:PORT [--record-trust] [--expect DEVICE_ID_HEX] "
    "[--without-certificate | --oversize-frame | --require WORD]";
constexpr std::string_view kBlockUsage = "peer-block DIR OTHER_DIR";
constexpr std::string_view kAddressesUsage = "addresses [--relay] [--port P]";

using devtool::failure_line;
using devtool::parse_port;
using devtool::print_line;

int run_listen(const devtool::Args& args) {
  if (args.empty()) return devtool::usage_error(kListenUsage);
  // Port 0 lets the system choose one, which is why the real port is printed later.
  std::uint16_t port = 0;
  for (std::size_t i = 1; i < args.size(); ++i) {
    // An option that lacks its value fails this test and falls through to the usage error.
    if (args[i] == "--port" && i + 1 < args.size()) {
      auto parsed = parse_port(args[++i]);
      if (!parsed) return devtool::usage_error(kListenUsage);
      port = *parsed;
    } else {
      return devtool::usage_error(kListenUsage);
    }
  }
  EngineStartConfig config;
  config.data_dir = args[0];
  config.display_name = "listener";
  config.listen_address = transport::SocketAddress::v4({127, 0, 0, 1}, port);
  config.dashboard = process_dashboard_handle();
  auto engine = start_engine(config);
  if (!engine) {
    print_line(failure_line(engine.error()));
    return 1;
  }
  {
    // The engine is already running, so its threads may look at the hook while it is being set.
    std::lock_guard guard((*engine)->inbound_hook.lock);
    (*engine)->inbound_hook.observer = [](const InboundOutcome& outcome) {
      if (outcome.authenticated) {
        print_line("authenticated peer_id=" + outcome.peer_id +
                   " first_contact=" + (outcome.first_contact ? "true" : "false"));
      } else {
        print_line(failure_line(code_failure(outcome.code, outcome.detail)));
      }
    };
  }
  // Printed after the observer is in place, so a script that waits for this line before connecting
  // will see the outcome of its connection.
  print_line("listening port=" + std::to_string((*engine)->listener.port.load()));
  // pause returns after each handled signal, hence the loop. The engine lives as long as this
  // function does.
  for (;;) ::pause();
}

// What the command line of peer-connect asked for. The defaults give an ordinary connection that
// accepts any peer.
struct ConnectOptions {
  bool record_trust = false;
  ExpectedPeer expected = ExpectedPeer::any();
  bool without_certificate = false;
  // Ignored when `require` is set as well, because connect_task looks at that first.
  bool oversize_frame = false;
  std::optional<std::string> require;
};

// Sends a Hello that requires `word`, then reports the peer's answer.
asio::awaitable<CodeResult<void>> hello_requiring(Engine& engine, transport::SecureConnection& connection,
                                                  const std::string& word) {
  SessionMessageIds ids{*generate_session_id(), 1};
  protocol::SessionState state;
  auto hello = build_hello(engine, ids, *generate_nonce(), true);
  // The word is added to a Hello that is otherwise built the usual way, so the requirement is the
  // only thing the peer can object to.
  std::get<protocol::Hello>(hello.payload).required_capabilities.push_back(word);
  if (auto sent = co_await send_envelope(connection, state, hello); !sent) co_return fail(std::move(sent).error());
  auto answer = co_await read_envelope_within(connection, state, kAuthHelloTimeout);
  // Any envelope read in time counts as an answer, whatever its type. A failed read is passed up
  // and printed by the caller.
  if (!answer) co_return fail(std::move(answer).error());
  co_return CodeResult<void>{};
}

// Writes a frame prefix announcing 1 MiB + 1, then reports the peer's answer.
asio::awaitable<CodeResult<void>> oversize_first_frame(transport::SecureConnection& connection) {
  // The length is in big-endian order: 0x00100001 is 1,048,576 + 1 bytes. No body follows, so the
  // peer has to react to the announced length alone.
  const Bytes prefix = {0x00, 0x10, 0x00, 0x01};
  if (auto sent = co_await transport::write_payload_chunk(connection, prefix, {}); !sent) {
    co_return fail(transport_failure(sent.error()));
  }
  auto answer = co_await transport::read_control_frame_timeout(connection, kAuthHelloTimeout);
  if (!answer) co_return fail(transport_failure(answer.error()));
  co_return CodeResult<void>{};
}

// Runs one connection from TCP to the printed result. The engine and exit_code are references into
// run_connect, which stays on the stack until the context has run dry. exit_code comes in as 1, so
// a path that leaves early reports failure unless it sets 0.
asio::awaitable<void> connect_task(Engine& engine, transport::SocketAddress address,
                                   ConnectOptions options, int& exit_code) {
  // Prints the failure and returns nothing, so that each failing step can end the coroutine with a
  // single co_return.
  auto fail_with = [&](const CodeFailure& failure) {
    print_line(failure_line(failure));
    exit_code = 1;
  };
  auto connector = build_peer_connector(engine);
  if (!connector) co_return fail_with(connector.error());
  // Declared outside the branch so that the context lives until the coroutine ends, through the
  // handshake and everything after it.
  std::shared_ptr<SSL_CTX> bare;
  if (options.without_certificate) {
    // A new client context has no certificate loaded. Verification is turned off as well, so this
    // side raises no objection to the peer's certificate and the outcome depends on how the peer
    // treats a client without one.
    bare.reset(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_set_verify(bare.get(), SSL_VERIFY_NONE, nullptr);
    connector->tls_config = transport::TlsConfig::from_ssl_ctx(bare.get());
  }
  auto executor = co_await asio::this_coro::executor;
  auto tcp = co_await transport::connect_tcp(executor, address, connector->connect_timeout,
                                             transport::ops::tcp_connect);
  if (!tcp) co_return fail_with(transport_failure(tcp.error()));
  auto connection = co_await transport::connect_tls(std::move(tcp).value(), *connector);
  if (!connection) co_return fail_with(transport_failure(connection.error()));

  // These two probes replace the normal authentication and end here. An answer prints "answered"
  // but leaves exit_code at 1; only a complete authentication gives 0.
  if (options.require || options.oversize_frame) {
    CodeResult<void> outcome;
    if (options.require) {
      outcome = co_await hello_requiring(engine, *connection, *options.require);
    } else {
      outcome = co_await oversize_first_frame(*connection);
    }
    if (!outcome) co_return fail_with(outcome.error());
    print_line("answered");
    co_return;
  }
  // The peer is checked against the expected identity. No value is passed for the fourth argument,
  // and --record-trust decides the last one.
  auto peer = co_await authenticate_as_client(engine, *connection, options.expected, std::nullopt,
                                              options.record_trust);
  if (!peer) co_return fail_with(peer.error());
  print_line("authenticated peer_id=" + peer_id_text(peer->peer.device_id) +
             " first_contact=" + (peer->first_contact ? "true" : "false"));
  (void)co_await transport::close_connection(*connection);
  // Set only after the peer was authenticated; the result of closing the connection does not
  // change it.
  exit_code = 0;
}

// Checks all the arguments before it starts an engine, so a mistyped option never touches the data
// directory.
int run_connect(const devtool::Args& args) {
  if (args.size() < 2) return devtool::usage_error(kConnectUsage);
  auto address = transport::SocketAddress::parse(args[1]);
  if (!address) return devtool::usage_error(kConnectUsage);
  ConnectOptions options;
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--record-trust") {
      options.record_trust = true;
    } else if (args[i] == "--expect" && i + 1 < args.size()) {
      const std::string& text = args[++i];
      // The two forms cannot be confused. A device id is 32 bytes, written as 64 hex digits, while
      // text of exactly 32 characters is taken as a peer id. Any other length is a usage error.
      if (auto id = parse_hex_array<32>(text)) {
        options.expected = ExpectedPeer::device(*id);
      } else if (text.size() == 32) {
        options.expected = ExpectedPeer::peer_id(text);
      } else {
        return devtool::usage_error(kConnectUsage);
      }
    } else if (args[i] == "--without-certificate") {
      options.without_certificate = true;
    } else if (args[i] == "--oversize-frame") {
      options.oversize_frame = true;
    } else if (args[i] == "--require" && i + 1 < args.size()) {
      options.require = args[++i];
    } else {
      return devtool::usage_error(kConnectUsage);
    }
  }
  EngineStartConfig config;
  config.data_dir = args[0];
  config.display_name = "connector";
  // This side only dials out, so it needs no port and can run next to a listener.
  config.start_listener = false;
  config.dashboard = process_dashboard_handle();
  auto engine = start_engine(config);
  if (!engine) {
    print_line(failure_line(engine.error()));
    return 1;
  }
  asio::io_context ctx;
  int exit_code = 1;
  asio::co_spawn(asio::make_strand(ctx), connect_task(**engine, *address, options, exit_code), asio::detached);
  // Runs the coroutine on this thread and returns when no work is left, so the references given to
  // connect_task stay valid and exit_code is final afterwards.
  ctx.run();
  return exit_code;
}

// Works on the files of the two data directories without starting an engine.
int run_block(const devtool::Args& args) {
  if (args.size() != 2) return devtool::usage_error(kBlockUsage);
  const std::filesystem::path dir = args[0];
  // The other device's id and public key come from its own identity file, so that directory must
  // already hold one.
  auto other = identity::read_identity_file(std::filesystem::path(args[1]) / identity::kIdentityFileName);
  if (!other) {
    print_line(std::string(other.error().code()) + " detail=" + other.error().detail());
    return 1;
  }
  auto store = identity::read_trust_store(dir / identity::kTrustFileName);
  if (!store) {
    print_line(std::string(store.error().code()) + " detail=" + store.error().detail());
    return 1;
  }
  auto blocked = identity::trust_store_set(*store, other->device_id(), other->public_key(),
                                           identity::PeerDecision::block);
  // A failure of kind `blocked` is let through, and the command goes on to print the device as
  // blocked. Other failures end it with 1.
  if (!blocked && blocked.error().kind != identity::IdentityErrorKind::blocked) {
    print_line(std::string(blocked.error().code()) + " detail=" + blocked.error().detail());
    return 1;
  }
  print_line("blocked peer_id=" + peer_id_text(other->device_id()));
  return 0;
}

// Takes no data directory and starts no engine; it lists the addresses of this machine that would
// go into a link.
int run_addresses(const devtool::Args& args) {
  bool relay = false;
  std::uint16_t port = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--relay") {
      relay = true;
    } else if (args[i] == "--port" && i + 1 < args.size()) {
      auto parsed = parse_port(args[++i]);
      if (!parsed) return devtool::usage_error(kAddressesUsage);
      port = *parsed;
    } else {
      return devtool::usage_error(kAddressesUsage);
    }
  }
  // The relay and the connect list come from different functions but are printed the same way. The
  // port is 0 unless --port was given.
  auto list = relay ? relay_link_addresses(port) : connect_link_addresses(port);
  if (!list) {
    print_line(list.error().code);
    return 1;
  }
  // Printed in the order returned, each with its rank.
  for (const auto& item : *list) {
    print_line(item.address.to_string() + " rank=" + std::to_string(item.rank));
  }
  return 0;
}

// The initialiser makes the call while the program's static objects are set up, so the command is
// known without being named in a central list. The bool only gives that call a place to stand.
const bool registered_listen = devtool::register_command(
    {"peer-listen", kListenUsage, "accept authenticated peer connections on 127.0.0.1 and print each outcome",
     run_listen});
const bool registered_connect = devtool::register_command(
    {"peer-connect", kConnectUsage, "connect to a peer, authenticate and print the outcome", run_connect});
const bool registered_block = devtool::register_command(
    {"peer-block", kBlockUsage, "block the device of OTHER_DIR in the trust store of DIR", run_block});
const bool registered_addresses = devtool::register_command(
    {"addresses", kAddressesUsage, "print the ranked local addresses", run_addresses});

}  // namespace

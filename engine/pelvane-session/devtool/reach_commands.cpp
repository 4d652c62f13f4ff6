// pelvane-devtool subcommands that reach peers: serve, race, pair, send-connect and cancel-notice.
// Each runs one engine on its own data directory and prints its engine log lines as they come.

#include <unistd.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "command.hpp"
#include "pelvane/base/clock.hpp"
#include "pelvane/context/engine.hpp"
#include "pelvane/dashboard/log.hpp"
#include "pelvane/dashboard/start.hpp"
#include "pelvane/engine_testing/devtool_support.hpp"
#include "pelvane/ffi/bridge/published.hpp"
#include "pelvane/session/cancel_notice.hpp"
#include "pelvane/session/envelopes.hpp"
#include "pelvane/session/listener.hpp"
#include "pelvane/session/paired_devices.hpp"
#include "pelvane/session/pairing.hpp"
#include "pelvane/session/race.hpp"
#include "pelvane/session/send_connect.hpp"

namespace {

using namespace pelvane;
using namespace pelvane::ffi;
using devtool::print_line;

constexpr std::string_view kServeUsage = "serve DIR [--port P] [--bind IP]";
constexpr std::string_view kRaceUsage = "race DIR ADDRS";
constexpr std::string_view kPairUsage = "pair DIR TARGET [--expect DEVICE_ID_HEX] [--reconnect]";
constexpr std::string_view kSendConnectUsage =
    "send-connect DIR --key K [--route ADDRS] [--route-after MS] [--expect DEVICE_ID_HEX] "
    "[--relay local|DEVICE_ID_HEX]";
constexpr std::string_view kCancelNoticeUsage = "cancel-notice DIR [ADDRS] --peer DEVICE_ID_HEX --session HEX32 [--key K]";
constexpr auto kCancelNoticeDeadline = std::chrono::seconds(15);

std::optional<std::shared_ptr<Engine>> start(const std::string& dir, std::string_view name,
                                                      std::optional<transport::SocketAddress> listen) {
  EngineStartConfig config;
  config.data_dir = dir;
  config.display_name = std::string(name);
  config.start_listener = listen.has_value();
  if (listen) config.listen_address = *listen;
  set_log_line_observer(process_dashboard(), [](const std::string& line) { print_line(line); });
  config.dashboard = process_dashboard_handle();
  auto engine = start_engine(config);
  if (!engine) {
    print_line("failed code=" + engine.error().code);
    return std::nullopt;
  }
  return *engine;
}

// An engine without a listener and the peer connector built from its TLS identity.
struct Client {
  std::shared_ptr<Engine> engine;
  transport::ClientConnector connector;
};

std::optional<Client> start_client(const std::string& dir, std::string_view name) {
  auto engine = start(dir, name, std::nullopt);
  if (!engine) return std::nullopt;
  auto connector = build_peer_connector(**engine);
  if (!connector) {
    print_line("failed code=" + connector.error().code);
    return std::nullopt;
  }
  return Client{*engine, std::move(connector).value()};
}

void print_message_lines(const std::string& message) {
  std::size_t begin = 0;
  while (begin <= message.size()) {
    const auto end = message.find('\n', begin);
    print_line(message.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
    if (end == std::string::npos) break;
    begin = end + 1;
  }
}

// Runs task on a fresh single-threaded context until it finishes.
template <class T>
T run_task(asio::awaitable<T> task) {
  asio::io_context ctx;
  std::optional<T> out;
  asio::co_spawn(
      asio::make_strand(ctx), [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); },
      asio::detached);
  ctx.run();
  return std::move(*out);
}

// ---- serve ----

int run_serve(const devtool::Args& args) {
  if (args.empty()) return devtool::usage_error(kServeUsage);
  auto listen = transport::SocketAddress::v4({127, 0, 0, 1}, 0);
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--port" && i + 1 < args.size()) {
      auto port = devtool::parse_port(args[++i]);
      if (!port) return devtool::usage_error(kServeUsage);
      listen.port = *port;
    } else if (args[i] == "--bind" && i + 1 < args.size()) {
      const std::string& ip = args[++i];
      auto parsed = transport::SocketAddress::parse(ip.find(':') != std::string::npos ? "[" + ip + "]:0" : ip + ":0");
      if (!parsed) return devtool::usage_error(kServeUsage);
      const auto port = listen.port;
      listen = *parsed;
      listen.port = port;
    } else {
      return devtool::usage_error(kServeUsage);
    }
  }
  auto engine = start(args[0], "serve", listen);
  if (!engine) return 1;
  print_line("listening port=" + std::to_string((*engine)->listener.port.load()));
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line != "restart" && !line.starts_with("restart ")) continue;
    std::optional<std::uint16_t> preferred;
    if (line.size() > 8) {
      preferred = devtool::parse_port(std::string_view(line).substr(8));
      if (!preferred) {
        print_line("restart failed code=usage");
        continue;
      }
    }
    auto answer = request_listener_restart(**engine, preferred);
    if (!answer) {
      print_line("restart failed code=session.not_running");
    } else if (answer->ok) {
      print_line("restart ok port=" + std::to_string(answer->port) + " conflict=" + (answer->conflict ? "true" : "false"));
    } else {
      print_line("restart failed code=" + answer->code);
    }
  }
  for (;;) ::pause();
}

// ---- race ----

int run_race(const devtool::Args& args) {
  if (args.size() != 2) return devtool::usage_error(kRaceUsage);
  auto candidates = devtool::parse_addresses(args[1]);
  if (!candidates) return devtool::usage_error(kRaceUsage);
  auto client = start_client(args[0], "race");
  if (!client) return 1;
  const auto started = std::chrono::steady_clock::now();
  return run_task([&]() -> asio::awaitable<int> {
    auto raced = co_await race_connection_candidates(client->connector, *candidates);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    if (!raced) {
      const auto& failure = raced.error();
      print_line("failed code=" + failure.failure.code + " stage=" + std::string(failure.failure.stage) +
                 " route_refused=" + (failure.route_refused ? "true" : "false") +
                 " all_timed_out=" + (failure.all_timed_out ? "true" : "false") + " causes=" + failure.causes);
      print_message_lines(failure.failure.message);
      co_return 1;
    }
    const auto peer = raced->peer_addr();
    std::size_t position = 0;
    while (position < candidates->size() && !((*candidates)[position] == peer)) ++position;
    print_line("connected position=" + std::to_string(position + 1) + " address=" + peer.to_string() +
               " elapsed_ms=" + std::to_string(elapsed));
    (void)co_await transport::close_connection(*raced);
    co_return 0;
  }());
}

// ---- pair ----

int run_pair(const devtool::Args& args) {
  if (args.size() < 2) return devtool::usage_error(kPairUsage);
  std::optional<DeviceIdBytes> expect;
  bool reconnect = false;
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--expect" && i + 1 < args.size()) {
      expect = devtool::parse_device_id(args[++i]);
      if (!expect) return devtool::usage_error(kPairUsage);
    } else if (args[i] == "--reconnect") {
      reconnect = true;
    } else {
      return devtool::usage_error(kPairUsage);
    }
  }
  // The route and its key as adding the device would store them.
  const std::string& target = args[1];
  PeerRoute route;
  std::string target_id;
  if (target.starts_with("pelvane://") || is_connect_link(target)) {
    const auto now_ms = now_unix_ms();
    auto link = parse_connect_link(target, static_cast<std::uint64_t>(std::max<std::int64_t>(now_ms, 0) / 1000));
    if (!link) {
      print_line("failed code=" + link_error_code(link.error()));
      return 1;
    }
    route = connect_link_route(*link);
    target_id = qr_fallback_id(link->device_id);
  } else {
    auto candidates = devtool::parse_address_list(target);
    if (!candidates) {
      print_line("failed code=" + link_error_code(candidates.error()));
      return 1;
    }
    route = PeerRoute{std::move(candidates).value(), {}, expect ? ExpectedPeer::device(*expect) : ExpectedPeer::any()};
    target_id = fallback_device_id(kFallbackKindManual, as_bytes(target));
  }

  // A listener of its own, so that its Hello announces a port.
  auto engine = start(args[0], "pair", transport::SocketAddress::v4({127, 0, 0, 1}, 0));
  if (!engine) return 1;
  print_line("listening port=" + std::to_string((*engine)->listener.port.load()));
  (*engine)->routes.set(target_id, route);
  auto paired = run_task(run_logged_pair_handshake(**engine, target_id, route, reconnect));
  if (!paired) {
    print_line("failed code=" + paired.error().code);
    return 1;
  }
  print_line("paired peer_id=" + peer_id_text(paired->device_id) + " address=" + paired->address.to_string());
  return 0;
}

// ---- send-connect ----

int run_send_connect(const devtool::Args& args) {
  if (args.empty()) return devtool::usage_error(kSendConnectUsage);
  std::optional<std::string> key;
  std::optional<std::vector<transport::SocketAddress>> candidates;
  std::optional<std::chrono::milliseconds> route_after;
  std::optional<DeviceIdBytes> expect;
  std::optional<std::string> relay;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const bool has_value = i + 1 < args.size();
    if (args[i] == "--key" && has_value) {
      key = args[++i];
    } else if (args[i] == "--route" && has_value) {
      candidates = devtool::parse_addresses(args[++i]);
      if (!candidates) return devtool::usage_error(kSendConnectUsage);
    } else if (args[i] == "--route-after" && has_value) {
      try {
        route_after = std::chrono::milliseconds(std::stoul(args[++i]));
      } catch (...) {
        return devtool::usage_error(kSendConnectUsage);
      }
    } else if (args[i] == "--expect" && has_value) {
      expect = devtool::parse_device_id(args[++i]);
      if (!expect) return devtool::usage_error(kSendConnectUsage);
    } else if (args[i] == "--relay" && has_value) {
      relay = args[++i];
      if (*relay != "local" && !devtool::parse_device_id(*relay)) return devtool::usage_error(kSendConnectUsage);
    } else {
      return devtool::usage_error(kSendConnectUsage);
    }
  }
  if (!key || key->empty()) return devtool::usage_error(kSendConnectUsage);

  auto client = start_client(args[0], "send-connect");
  if (!client) return 1;
  auto& engine = client->engine;
  std::optional<PeerRoute> route;
  if (candidates || relay) {
    route.emplace();
    if (candidates) route->candidates = *candidates;
    if (expect) {
      route->expected_peer = ExpectedPeer::device(*expect);
    } else if (devtool::is_peer_id_text(*key)) {
      route->expected_peer = ExpectedPeer::peer_id(*key);
    }
    if (relay) {
      RelayRoute via;
      if (*relay != "local") {
        via.relay_name = "relay";
        via.relay_device_id = *devtool::parse_device_id(*relay);
      }
      if (expect) via.peer_device_id = *expect;
      route->relay_routes.push_back(via);
    }
  }
  if (route && !route_after) engine->routes.set(*key, *route);

  return run_task([&]() -> asio::awaitable<int> {
    asio::steady_timer writer(co_await asio::this_coro::executor);
    if (route && route_after) {
      writer.expires_after(*route_after);
      writer.async_wait([&](std::error_code ec) {
        if (!ec) engine->routes.set(*key, *route);  // raises the route-change signal
      });
    }
    auto connected = co_await connect_send_peer(*engine, "devtool-send", *key, client->connector);
    writer.cancel();
    if (!connected) {
      print_line("failed code=" + connected.error().code + " stage=" + std::string(connected.error().stage));
      print_message_lines(connected.error().message);
      co_return 1;
    }
    print_line("connected peer_id=" + peer_id_text(connected->peer.peer.device_id) +
               " actual_peer=" + connected->connection.peer_addr().to_string() +
               " via_relay=" + (connected->via_relay ? "true" : "false"));
    (void)co_await transport::close_connection(connected->connection);
    co_return 0;
  }());
}

// ---- cancel-notice ----

int run_cancel_notice(const devtool::Args& args) {
  if (args.empty()) return devtool::usage_error(kCancelNoticeUsage);
  std::optional<std::vector<transport::SocketAddress>> candidates;
  std::optional<DeviceIdBytes> peer;
  std::optional<std::array<std::uint8_t, 16>> session;
  std::optional<std::string> key;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const bool has_value = i + 1 < args.size();
    if (args[i] == "--peer" && has_value) {
      peer = devtool::parse_device_id(args[++i]);
      if (!peer) return devtool::usage_error(kCancelNoticeUsage);
    } else if (args[i] == "--session" && has_value) {
      session = parse_hex_array<16>(args[++i]);
      if (!session) return devtool::usage_error(kCancelNoticeUsage);
    } else if (args[i] == "--key" && has_value) {
      key = args[++i];
    } else if (!args[i].starts_with("--") && !candidates) {
      candidates = devtool::parse_addresses(args[i]);
      if (!candidates) return devtool::usage_error(kCancelNoticeUsage);
    } else {
      return devtool::usage_error(kCancelNoticeUsage);
    }
  }
  if (!peer || !session) return devtool::usage_error(kCancelNoticeUsage);

  auto client = start_client(args[0], "cancel-notice");
  if (!client) return 1;
  if (candidates) {
    // A typed address expects whoever answers; a discovered peer is known by its PeerId.
    PeerRoute route{*candidates, {}, key ? ExpectedPeer::any() : ExpectedPeer::peer_id(peer_id_text(*peer))};
    client->engine->routes.set(key ? *key : peer_id_text(*peer), route);
  }
  SendTransferContext transfer;
  transfer.transfer_id = "devtool-cancel";
  transfer.session_id = *session;
  transfer.peer_device_id = *peer;

  std::uint64_t attempts = 0;
  std::string_view last_stage = "no_route";
  bool delivered = false;
  bool finished = false;
  {
    asio::io_context ctx;
    asio::co_spawn(
        asio::make_strand(ctx),
        [&]() -> asio::awaitable<void> {
          delivered = co_await deliver_cancel_via_reconnect(*client->engine, transfer, key, client->connector, attempts,
                                                            last_stage);
          finished = true;
        },
        asio::detached);
    const auto deadline = std::chrono::steady_clock::now() + kCancelNoticeDeadline;
    while (!finished && ctx.run_one_until(deadline) > 0) {
    }
    // Past the deadline the delivery is dropped with whatever connection it holds.
  }
  print_line("delivered=" + std::string(delivered ? "true" : "false") + " attempts=" + std::to_string(attempts) +
             " last_stage=" + std::string(last_stage));
  return delivered ? 0 : 1;
}

const bool registered_serve = devtool::register_command(
    {"serve", kServeUsage, "run an engine's main listener; stdin lines 'restart [PORT]' rebind it", run_serve});
const bool registered_race = devtool::register_command(
    {"race", kRaceUsage, "race the direct candidates ADDRS and print the winner or the failure", run_race});
const bool registered_pair = devtool::register_command(
    {"pair", kPairUsage, "pair with the device at TARGET (addresses or a connect link) and save it", run_pair});
const bool registered_send_connect = devtool::register_command(
    {"send-connect", kSendConnectUsage, "run the connection step of a send to the device under key K",
     run_send_connect});
const bool registered_cancel_notice = devtool::register_command(
    {"cancel-notice", kCancelNoticeUsage, "deliver a cancel notice over a new connection (at most 15 s)",
     run_cancel_notice});

}  // namespace

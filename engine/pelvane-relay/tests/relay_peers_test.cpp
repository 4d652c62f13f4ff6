// Relays seen from a client: relay peers in the device list, joining by link, the responder's
// check of the tunnel's peer and an abandoned local tunnel attempt.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "pelvane/base/hex.hpp"
#include "pelvane/context/runtime.hpp"
#include "pelvane/dashboard/dashboard.hpp"
#include "pelvane/dashboard/device_settings.hpp"
#include "pelvane/dashboard/start.hpp"
#include "pelvane/identity/tls.hpp"
#include "pelvane/links/links.hpp"
#include "pelvane/relay/client.hpp"
#include "pelvane/relay/runtime.hpp"
#include "pelvane/relay/tunnel.hpp"
#include "pelvane/session/paired_devices.hpp"
#include "pelvane/engine_testing/engine_support.hpp"
#include "relay_support.hpp"
#include "relay_client_support.hpp"

namespace pelvane::ffi {
namespace {

using engine_test::dashboard;

using namespace relay_test;
using namespace std::chrono_literals;
using engine_test::eventually;
using relay_client_test::connected;
using relay_client_test::join_code_of;
using relay_client_test::lines_with;
using relay_client_test::log_now;
using relay_client_test::start_relay_engine;

// A relay link naming `signer` at the loopback port of the relay engine.
std::string loopback_link(Engine& signer, std::uint16_t port, const std::string& join_code) {
  // Times are in whole seconds, and the link built below runs from now to 600 seconds later. The
  // signer need not be the engine that listens at `port`, so a test can pair one engine's identity
  // with another engine's address.
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  auto nonce = generate_link_nonce();
  const std::vector<transport::SocketAddress> addresses = {loopback(port)};
  auto link = build_relay_link(signer.identity().device, *nonce, addresses, join_code, now, now + 600);
  EXPECT_TRUE(link.ok());
  // gtest's ASSERT macros need a void function, so a failed build is recorded with EXPECT above
  // and the caller goes on with an empty string.
  return link ? *link : std::string();
}

// ---- relay peers in the device list ----

struct Listed {
  // Empty when no dashboard device carries the key.
  std::optional<bridge::DashboardDevice> device;
  std::optional<PeerRoute> route;
};

// Looks the key up in two independent places, the dashboard snapshot and the engine's route table,
// so a test can see a route without a device or the reverse. If several devices shared the id, the
// last would be returned, so duplicates have to be counted separately.
Listed listed(Engine& engine, const std::string& key) {
  Listed out;
  for (auto& device : dashboard_snapshot(dashboard).devices) {
    if (device.device_id == key) out.device = device;
  }
  out.route = engine.routes.get(key);
  return out;
}

// Writes a connected relay and its reported peers straight into the client state, with no network
// involved. Nothing reaches the device list or the routes until the caller runs
// rebuild_relay_peer_devices. A second call with the same id overwrites the entry's fields.
void set_relay_peers(Engine& engine, const RelayDeviceId& relay_id, std::string name,
                     std::vector<RelayPeerRecord> peers) {
  std::lock_guard guard(relay_runtime(engine).client_state);
  auto& entry = relay_runtime(engine).relay_connections[relay_id];
  entry.relay_device_id = relay_id;
  entry.display_name = std::move(name);
  entry.connected = true;
  // The ports derive from the id's first byte: 0x11 is 17, giving 7017 as the connected address
  // and 7117 as the other one. The list below puts 7117 first on purpose, because the route is
  // expected to start with the connected address and to name it just once.
  entry.connected_address = loopback(7000 + relay_id[0]);
  entry.addresses = {loopback(7100 + relay_id[0]), loopback(7000 + relay_id[0])};
  entry.peers = std::move(peers);
}

// Sets up every source first (two relay reports, a discovered route, a paired route, trust
// decisions), rebuilds once, and compares each key with a table row. Then one relay is dropped and
// the rest is checked again.
TEST(RelayPeers, RelayReportsMergeWithDiscoveredPairedTrustedAndOwnDevices) {
  auto test = engine_test::start_test_engine(false);
  ASSERT_TRUE(test->engine);
  auto& engine = *test->engine;
  const auto own = engine.identity().device.device_id();
  const RelayDeviceId north{0x11}, south{0x12};
  const RelayDeviceId shared{0x21}, discovered{0x22}, paired{0x23}, blocked{0x24}, verified{0x25}, south_only{0x26};
  // North also reports this very device, which must not turn up as a peer of itself. The shared
  // peer has an empty platform and only a capability naming one, while the blocked peer has
  // neither.
  set_relay_peers(engine, north, "North",
                  {{shared, "Shared N", "", {"platform-linux"}},
                   {discovered, "Disc", "linux", {}},
                   {blocked, "Blocked", "", {}},
                   {own, "Me", "linux", {}}});
  set_relay_peers(engine, south, "South",
                  {{shared, "Shared S", "windows", {"relay-v1"}},
                   {paired, "Paired", "linux", {}},
                   {verified, "Verified", "linux", {}},
                   {south_only, "", "", {}}});
  // One device can be known under two keys: discovery uses peer_id_text and pairing uses
  // qr_fallback_id. The relay reports carry the raw id, so the rebuild has to find the right key
  // for each.
  const auto discovered_key = peer_id_text(discovered);
  engine.routes.replace_discovered(
      {{discovered_key, PeerRoute{{loopback(4201)}, {}, ExpectedPeer::peer_id(discovered_key)}}});
  const auto paired_key = qr_fallback_id(paired);
  engine.routes.set(paired_key, PeerRoute{{loopback(4301)}, {}, ExpectedPeer::device(paired)});
  update_dashboard(dashboard, [&](DashboardState& state) {
    // The name and address "direct" mark these two devices as placed by hand. If the rebuild
    // replaced or renamed them, the marker would be gone.
    for (const auto& key : {discovered_key, paired_key}) {
      bridge::DashboardDevice device;
      device.device_id = key;
      device.display_name = "direct";
      device.addresses = {"direct"};
      state.devices.push_back(device);
    }
    return true;
  });
  {
    // The scope ends before the rebuild, so the trust lock is not held during that call.
    std::lock_guard guard(engine.trust.lock);
    identity::PublicKey key{};
    key.fill(1);
    (void)identity::trust_store_set(engine.trust.store, blocked, key, identity::PeerDecision::block);
    key.fill(2);
    (void)identity::trust_store_set(engine.trust.store, verified, key, identity::PeerDecision::accept);
  }
  // This single call turns the prepared state into routes and devices; all the expectations in the
  // table describe its result.
  rebuild_relay_peer_devices(engine);

  const RelayRoute via_north{"North", north, {}}, via_south{"South", south, {}};
  // The route is taken by value, so via_north and via_south stay reusable templates with an unset
  // peer id.
  const auto route_via = [](RelayRoute route, const RelayDeviceId& peer) {
    route.peer_device_id = peer;
    return route;
  };
  struct Row {
    const char* name;
    std::string key;
    bool relay_device;                      // a relay-only device of this key is listed
    std::vector<RelayRoute> relay_routes;   // of the route under `key` (none: no route)
    // No value means no route at all is expected under the key. An empty list means a route exists
    // but has no direct address, so the peer is reached through relays alone.
    std::optional<std::vector<transport::SocketAddress>> candidates;
    // These texts and the two flags below are compared only when relay_device is true; other rows
    // leave them empty.
    std::string relay_via, display_name, platform;
    bool trusted, relay_capable;
  };
  // In the first row the route lists north before south and relay_via is "North", yet the name,
  // platform and relay capability are those of south's report. A blocked peer is still listed with
  // its route, only not as verified.
  const std::vector<Row> rows = {
      {"reported by both relays", peer_id_text(shared), true, {route_via(via_north, shared), route_via(via_south, shared)},
       std::vector<transport::SocketAddress>{}, "North", "Shared S", "Windows", false, true},
      {"also discovered", discovered_key, false, {route_via(via_north, discovered)},
       std::vector<transport::SocketAddress>{loopback(4201)}, "", "direct", "", false, false},
      {"paired", paired_key, false, {route_via(via_south, paired)}, std::vector<transport::SocketAddress>{loopback(4301)},
       "", "direct", "", false, false},
      {"paired, under its own id", peer_id_text(paired), false, {}, std::nullopt, "", "", "", false, false},
      {"blocked", peer_id_text(blocked), true, {route_via(via_north, blocked)}, std::vector<transport::SocketAddress>{},
       "North", "Blocked", "Unknown", false, false},
      {"verified", peer_id_text(verified), true, {route_via(via_south, verified)},
       std::vector<transport::SocketAddress>{}, "South", "Verified", "Linux", true, false},
      {"this device", peer_id_text(own), false, {}, std::nullopt, "", "", "", false, false},
      {"a relay itself", peer_id_text(north), true, {},
       std::vector<transport::SocketAddress>{loopback(7000 + north[0]), loopback(7100 + north[0])}, "", "North", "Unknown",
       false, true},
  };
  const auto check = [&](const Row& row) {
    SCOPED_TRACE(row.name);
    auto seen = listed(engine, row.key);
    // A failed ASSERT leaves only this lambda, so the remaining rows are still checked. It also
    // guards the dereference of the candidates below.
    ASSERT_EQ(seen.route.has_value(), row.candidates.has_value());
    if (seen.route) {
      EXPECT_EQ(seen.route->relay_routes, row.relay_routes);
      EXPECT_EQ(seen.route->candidates, *row.candidates);
    }
    if (!row.relay_device) {
      // No relay entry; a device placed by discovery or pairing stays as it was.
      if (seen.device) {
        EXPECT_EQ(seen.device->display_name, "direct");
        EXPECT_TRUE(seen.device->relay_via.empty());
      }
      return;
    }
    ASSERT_TRUE(seen.device);
    EXPECT_EQ(seen.device->relay_via, row.relay_via);
    EXPECT_EQ(seen.device->display_name, row.display_name);
    EXPECT_EQ(seen.device->platform, row.platform);
    EXPECT_EQ(seen.device->verified, row.trusted);
    EXPECT_EQ(seen.device->relay_capable, row.relay_capable);
    EXPECT_TRUE(seen.device->reachable);
  };
  for (const auto& row : rows) check(row);
  const auto devices = dashboard_snapshot(dashboard).devices;
  // The lookup by key cannot reveal a duplicate, so this count shows that a device both discovered
  // and reported by a relay has one entry.
  EXPECT_EQ(std::count_if(devices.begin(), devices.end(), [&](const auto& d) { return d.device_id == discovered_key; }), 1);

  // The south relay goes: its routes and devices go with it, the north relay's stay.
  {
    // Erasing the entry changes only the client state; the rebuild after this block removes what
    // depended on it.
    std::lock_guard guard(relay_runtime(engine).client_state);
    relay_runtime(engine).relay_connections.erase(south);
  }
  rebuild_relay_peer_devices(engine);
  for (const auto& gone : {south_only, verified, south}) EXPECT_FALSE(listed(engine, peer_id_text(gone)).route) << to_hex(gone);
  EXPECT_FALSE(listed(engine, peer_id_text(south_only)).device);
  // With south gone, north's report decides alone. Its platform text is empty, so "Linux" comes
  // from the "platform-linux" capability, and without "relay-v1" the peer no longer counts as
  // relay capable.
  auto after = listed(engine, peer_id_text(shared));
  ASSERT_TRUE(after.route && after.device);
  EXPECT_EQ(after.route->relay_routes, std::vector<RelayRoute>{route_via(via_north, shared)});
  EXPECT_EQ(after.device->display_name, "Shared N");
  EXPECT_EQ(after.device->platform, "Linux");
  EXPECT_FALSE(after.device->relay_capable);
  // The paired route outlives the relay: it loses its relay routes but keeps its direct address at
  // port 4301.
  auto paired_after = listed(engine, paired_key);
  ASSERT_TRUE(paired_after.route);
  EXPECT_TRUE(paired_after.route->relay_routes.empty());
  EXPECT_EQ(paired_after.route->candidates, std::vector<transport::SocketAddress>{loopback(4301)});

  // The same reports again change nothing.
  const auto revision = dashboard_snapshot(dashboard).revision;
  // Both counters must stand still, so the rebuild has to leave the dashboard and the routes
  // unwritten when its result equals what is already there.
  const auto generation = engine.routes.generation();
  rebuild_relay_peer_devices(engine);
  EXPECT_EQ(dashboard_snapshot(dashboard).revision, revision);
  EXPECT_EQ(engine.routes.generation(), generation);

  {
    // The dashboard is declared outside this test, so its entries would otherwise outlast the
    // engine. Relay devices go through an empty rebuild, and the hand-made ones are erased by
    // their marker.
    std::lock_guard guard(relay_runtime(engine).client_state);
    relay_runtime(engine).relay_connections.clear();
  }
  engine.routes.replace_discovered({});
  rebuild_relay_peer_devices(engine);
  update_dashboard(dashboard, [&](DashboardState& state) {
    return std::erase_if(state.devices, [&](const auto& device) { return device.display_name == "direct"; }) > 0;
  });
}

TEST(RelayPeers, DirectRoutesOfARelayComeInTheirOrder) {
  auto test = engine_test::start_test_engine(false);
  ASSERT_TRUE(test->engine);
  auto& engine = *test->engine;
  const RelayDeviceId relay{0x51};
  const auto a = [](std::uint16_t port) { return loopback(port); };
  using Addresses = std::vector<transport::SocketAddress>;
  struct Row {
    const char* name;
    // The first two lists become routes under the relay's two keys, and `saved` is handed to the
    // lookup as an argument.
    Addresses by_peer_id, by_qr, saved, expected;
  };
  // In the first row {1,2}, {2,3} and {3,4,1} give 1,2,3,4, as later repeats are skipped. In the
  // last row six addresses are followed by 7, a repeated 1 and 8, which makes eight; 9 and 10 are
  // left out. A repeat therefore takes up no place in the limit.
  const std::vector<Row> rows = {
      {"discovered, then paired, then saved, each once", {a(1), a(2)}, {a(2), a(3)}, {a(3), a(4), a(1)},
       {a(1), a(2), a(3), a(4)}},
      {"saved only", {}, {}, {a(4), a(1)}, {a(4), a(1)}},
      {"paired only", {}, {a(5)}, {a(5)}, {a(5)}},
      {"at most eight", {a(1), a(2), a(3), a(4), a(5), a(6)}, {a(7), a(1), a(8), a(9)}, {a(10)},
       {a(1), a(2), a(3), a(4), a(5), a(6), a(7), a(8)}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (const auto& [key, candidates] : {std::pair{peer_id_text(relay), row.by_peer_id}, std::pair{qr_fallback_id(relay), row.by_qr}}) {
      // The rows share one engine, so an empty list must erase the key. Otherwise the "saved only"
      // row would still see the routes of the row before it.
      if (candidates.empty()) {
        engine.routes.erase(key);
      } else {
        engine.routes.set(key, PeerRoute{candidates, {}, ExpectedPeer::device(relay)});
      }
    }
    EXPECT_EQ(lookup_direct_routes(engine, relay, row.saved), row.expected);
  }
}

// Counts what the repository holds, not live connections. A listing that fails counts as 0.
std::size_t saved_rows(Engine& engine) {
  std::lock_guard guard(engine.storage.lock);
  auto rows = engine.storage.repository->list_saved_relays();
  return rows ? rows->size() : 0;
}

TEST(RelayJoin, LinksAddressesAndRemoval) {
  auto relay = start_relay_engine();
  auto client = engine_test::start_test_engine(true);
  // The stranger only lends its identity to sign a link; nothing is sent to it.
  auto stranger = engine_test::start_test_engine(false);
  ASSERT_TRUE(relay->engine && client->engine && stranger->engine);
  const auto port = relay->engine->listener.port.load();
  const auto code = join_code_of(*relay->engine);
  const auto relay_id = relay->engine->identity().device.device_id();
  using E = RelayRefusal;

  struct Case {
    const char* name;
    std::string input;
    std::optional<E> answer;
  };
  // The stranger's link leads to the real relay's port with the right join code, so the mismatch
  // between the named and the answering identity is what gets it refused. The last case reaches
  // the same relay but brings no code.
  const std::vector<Case> refusals = {
      {"empty", "  ", E::invalid_connection},
      {"unreadable", "pelvane://relay/nonsense", E::invalid_connection},
      {"another identity at the link's address", loopback_link(*stranger->engine, port, code), E::connection_tampered},
      {"this device's own link", loopback_link(*client->engine, port, code), E::self_connection},
      {"an address without the join code", "127.0.0.1:" + std::to_string(port), E::relay_unavailable},
  };
  for (const auto& item : refusals) {
    EXPECT_EQ(join_relay_server(client->engine, item.input), item.answer) << item.name;
  }
  // None of the refused joins may leave a saved relay behind.
  EXPECT_EQ(saved_rows(*client->engine), 0u);

  const auto link = loopback_link(*relay->engine, port, code);
  // The second round joins with the same link again: it must succeed as well and still leave a
  // single saved row.
  for (int round = 0; round < 2; ++round) {
    const auto joined = join_relay_server(client->engine, link);
    ASSERT_FALSE(joined.has_value()) << round;
    EXPECT_EQ(saved_rows(*client->engine), 1u);
    // Polled, because a successful join is not taken to mean that the lasting connection is
    // already up.
    EXPECT_TRUE(eventually([&] { return connected(*client->engine, relay_id); }, 10s));
  }
  // The relay and what it lists show up in the device list with a relay route.
  EXPECT_TRUE(eventually([&] {
    auto route = client->engine->routes.get(peer_id_text(relay_id));
    return route && route->expected_peer == ExpectedPeer::device(relay_id) && !route->candidates.empty();
  }));
  // A device that serves as a relay joins no other relay.
  ASSERT_FALSE(configure_relay_server(*client->engine, true, std::nullopt).has_value());
  EXPECT_EQ(join_relay_server(client->engine, link), E::relay_unavailable);
  // The relay role is switched off again before removal is tested.
  ASSERT_FALSE(configure_relay_server(*client->engine, false, std::nullopt).has_value());

  std::string upper = to_hex(relay_id);
  // Removal must accept the id in upper case too. The cast to unsigned char is needed because
  // toupper is undefined for negative values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(remove_relay_server(*client->engine, upper).has_value());
  EXPECT_EQ(saved_rows(*client->engine), 0u);
  // The saved row and the route must be gone as soon as the removal returns, so neither is polled.
  EXPECT_FALSE(client->engine->routes.get(peer_id_text(relay_id)).has_value());
  EXPECT_EQ(remove_relay_server(*client->engine, upper), E::relay_not_found);
  // Text that is not a device id gets the same answer as an id that is no longer saved.
  EXPECT_EQ(remove_relay_server(*client->engine, "xyz"), E::relay_not_found);
}

// An engine that listens on the network does not dial the loopback addresses a relay link
// names: nothing reaches the service of this machine at that port.
TEST(RelayJoin, ALinkNamingThisMachineIsNotDialled) {
  auto relay = start_relay_engine();
  ASSERT_TRUE(relay->engine);
  // SOCK_NONBLOCK makes the accept further down return -1 at once when no connection is waiting; a
  // blocking socket would hang the test in exactly the case that should pass.
  const int service = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(service, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at zero, so the kernel picks a free one, and getsockname reads it back for
  // the link.
  ASSERT_EQ(::bind(service, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Once the socket listens, the kernel completes incoming connections without an accept, so a
  // dial would show up in the queue.
  ASSERT_EQ(::listen(service, 8), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(service, reinterpret_cast<sockaddr*>(&address), &length), 0);

  test_support::TempDir dir;
  EngineStartConfig config;
  config.data_dir = dir.path();
  config.display_name = "network engine";
  config.listen_address = transport::SocketAddress::v4({0, 0, 0, 0}, 0);
  config.dashboard = engine_test::shared_dashboard();
  auto client = start_engine(config);
  ASSERT_TRUE(client.ok()) << client.error().code;
  const auto link = loopback_link(*relay->engine, ntohs(address.sin_port), join_code_of(*relay->engine));
  // The refusal alone would prove little, since this plain socket could not complete a TLS
  // handshake either. The empty queue checked next is the real evidence.
  EXPECT_EQ(join_relay_server(*client, link), RelayRefusal::relay_unavailable);
  // A dialled connection would be waiting in the backlog by now: the join waits for its dial.
  const int accepted = ::accept(service, nullptr, nullptr);
  EXPECT_LT(accepted, 0) << "the engine connected to this machine's service";
  if (accepted >= 0) ::close(accepted);
  ::close(service);
  EXPECT_EQ(saved_rows(**client), 0u);
}

// An offer that names one device while another authenticates in the tunnel is refused.
TEST(RelayResponder, TheAuthenticatedPeerMustBeTheOfferingOne) {
  auto relay = start_relay_engine();
  auto client = engine_test::start_test_engine(true);
  ASSERT_TRUE(relay->engine && client->engine);
  const auto port = relay->engine->listener.port.load();
  const auto code = join_code_of(*relay->engine);
  const auto client_id = client->engine->identity().device.device_id();
  ASSERT_FALSE(join_relay_server(client->engine, loopback_link(*relay->engine, port, code)).has_value());
  // Taken after the join, so the log searches below see only what the tunnel attempt writes.
  const auto mark = log_now();

  ClientThread thread;
  // Only the requester registers and asks for the tunnel. The impostor has an identity of its own
  // that the relay has not been told about.
  auto requester = make_client();
  auto impostor = make_client();
  ASSERT_TRUE(thread.run(register_client(*requester, port, code)).accepted());
  // True means only that the request was sent; the relay's answer with token and tunnel id is read
  // next.
  ASSERT_TRUE(thread.run(request_tunnel(*requester, client_id)));
  auto ready = thread.run(read_until<protocol::RelayTunnelReady>(*requester, transport::Duration::from_secs(10)));
  ASSERT_TRUE(ready.has_value());
  auto leg = thread.run(open_leg(port, ready->token));
  // The leg must be open and answered with 1 before TLS can run through it to the responder.
  ASSERT_TRUE(leg.stream && leg.answer == std::uint8_t{1});
  auto impostor_engine = impostor->identity->engine;
  auto authenticate = [&]() -> asio::awaitable<bool> {
    // The impostor's engine runs TLS and authentication over the leg opened with the requester's
    // token, so the responder meets a different device from the one in its offer.
    auto connector = build_peer_connector(*impostor_engine);
    auto connection = co_await transport::connect_tls(std::move(*leg.stream), *connector);
    if (!connection) co_return false;
    // The impostor's side accepts whoever answers, so its own peer check cannot be what ends the
    // session.
    const auto expected = ExpectedPeer::any();
    auto peer = co_await authenticate_as_client(*impostor_engine, *connection, expected, std::nullopt, false);
    co_return peer.ok();
  };
  (void)thread.run(authenticate());
  EXPECT_TRUE(eventually(
      [&] {
        return !lines_with(mark, {"RECV session_failed relayed=true tunnel_id=" + ready->tunnel_id +
                                  " code=identity.peer_changed"})
                    .empty();
      },
      10s));
  // Looked for only after the failure line has been awaited, so the missing line is not simply
  // late.
  EXPECT_TRUE(lines_with(mark, {"RECV authenticated peer_id=", "relayed=true"}).empty());
  // Exactly one responder dial got through TLS, which places the refusal in authentication and not
  // in an earlier connection failure.
  EXPECT_EQ(lines_with(mark, {"RELAY_CLI tunnel_dial tunnel_id=" + ready->tunnel_id + " role=responder",
                              "ok=true stage=tls skip_reverse_manual=true"})
                .size(),
            1u);
}

// The sender gives up on a local relay attempt (another route won): its token and reply slot go.
TEST(RelayTunnels, AnAbandonedLocalAttemptLeavesNothingBehind) {
  auto relay = start_relay_engine();
  ASSERT_TRUE(relay->engine);
  const auto port = relay->engine->listener.port.load();
  ClientThread thread;
  auto target = make_client();  // registered, and never dials its offers
  ASSERT_TRUE(thread.run(register_client(*target, port, join_code_of(*relay->engine))).accepted());
  auto engine = relay->engine;
  PeerRoute route;
  // The relay named in the route is the engine itself, which makes the attempt local. With no
  // direct candidates there is no other way to the target.
  route.relay_routes = {RelayRoute{std::nullopt, engine->identity().device.device_id(), target->device_id()}};
  auto race = [&]() -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    auto connector = build_peer_connector(*engine);
    asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
    // The || operator cancels the loser once one side finishes. The target never dials, so the
    // timer should win at 300 ms with index 1; index 0 would mean that the attempt ended by itself
    // first.
    auto first = co_await (open_relay_tunnel(*engine, *connector, route) || timer.async_wait(asio::use_awaitable));
    co_return first.index() == 1;
  };
  EXPECT_TRUE(thread.run(race()));
  // The offer went out before the attempt was given up and waits in the target's connection, which
  // proves that the tunnel had really been started.
  auto offer = thread.run(read_until<protocol::RelayTunnelOffer>(*target, transport::Duration::from_secs(5)));
  ASSERT_TRUE(offer.has_value());
  // The offer's lifetime is fifty times the 300 ms allowed to the attempt, so the sender gave up
  // long before it ran out.
  EXPECT_EQ(offer->expires_in_ms, 15000u);
  EXPECT_TRUE(eventually([&] {
    // Both maps are read under one lock, so they must be empty at the same moment. They are polled
    // because the clean-up may finish after the race has returned.
    std::lock_guard guard(relay_runtime(*engine).server_state);
    return relay_runtime(*engine).tunnels_by_token.empty() && relay_runtime(*engine).tunnel_waiters.empty();
  }));
}

}  // namespace
}  // namespace pelvane::ffi

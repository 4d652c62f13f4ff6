// The relay client task against a closed port and against a relay engine of this process:
// its back-off, permanent refusals, lost connections and removal.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "pelvane/base/hex.hpp"
#include "pelvane/ffi/dashboard/state.hpp"
#include "pelvane/ffi/links/links.hpp"
#include "pelvane/ffi/relay/client.hpp"
#include "pelvane/ffi/relay/tunnel.hpp"
#include "pelvane/ffi/runtime.hpp"
#include "relay_support.hpp"

namespace pelvane::ffi {
namespace {

using namespace relay_test;
using namespace std::chrono_literals;
using engine_test::eventually;

// A loopback port nobody listens on.
std::uint16_t closed_port() {
  // Leaves sin_port at 0, so bind picks a free port and getsockname reads it back. The socket
  // never listens and is closed before the number is returned, which makes a later connect to that
  // port fail at the TCP stage.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Log lines written since the mark that contain every one of `parts`.
std::vector<std::string> lines_with(std::uint64_t mark, std::initializer_list<std::string_view> parts) {
  std::vector<std::string> out;
  for (const auto& line : dashboard_log_lines()) {
    if (engine_test::line_number(line) <= mark) continue;
    // The parts may stand anywhere in the line and in any order, so callers can leave out the
    // fields between them.
    if (std::all_of(parts.begin(), parts.end(), [&](auto part) { return line.find(part) != std::string::npos; })) {
      out.push_back(line);
    }
  }
  return out;
}

// Number of the newest log line, or 0 while the log is empty. Tests take it before the action they
// watch and pass it to lines_with, so that lines from earlier tests in this process don't count.
std::uint64_t log_now() {
  const auto lines = dashboard_log_lines();
  return lines.empty() ? 0 : engine_test::line_number(lines.back());
}

// A saved relay entry of `client` for `relay_id` at `address`; returns its generation.
std::uint64_t add_relay_entry(DashboardEngine& client, const RelayDeviceId& relay_id, transport::SocketAddress address) {
  // client_state guards relay_connections and the generation counter, so the entry is filled
  // completely before another holder of the lock can see it.
  std::lock_guard guard(client.relay->client_state);
  auto& entry = client.relay->relay_connections[relay_id];
  entry.relay_device_id = relay_id;
  entry.display_name = "relay";
  entry.addresses = {address};
  // Every entry gets its own pair of signals. They are shared pointers, so a copy stays usable
  // after the entry is erased, which the silence test depends on.
  entry.wake = std::make_shared<transport::BroadcastSignal>();
  entry.stop = std::make_shared<transport::BroadcastSignal>();
  // Incremented before use, so each entry gets a number that differs from the previous one. The
  // caller hands it to the client task together with the relay id.
  entry.generation = ++client.relay->next_relay_generation;
  return entry.generation;
}

// A waiter for `target` on the relay's entry, as an initiator leaves it.
std::shared_ptr<RelayOneShot<RelayTunnelAnswer>> add_waiter(DashboardEngine& client, const RelayDeviceId& relay_id,
                                                            const RelayDeviceId& target, std::uint8_t tag) {
  auto slot = std::make_shared<RelayOneShot<RelayTunnelAnswer>>();
  std::lock_guard guard(client.relay->client_state);
  // Waiters for one target are kept in a list, so a second call with the same target adds to the
  // first instead of replacing it. The caller keeps the slot to read the answer later.
  client.relay->relay_connections[relay_id].tunnel_waiters[target].push_back({{tag}, slot});
  return slot;
}

// Uses find rather than operator[], because the tests poll this and a lookup must not bring an
// erased entry back. A missing entry counts as not connected.
bool connected(DashboardEngine& client, const RelayDeviceId& relay_id) {
  std::lock_guard guard(client.relay->client_state);
  auto found = client.relay->relay_connections.find(relay_id);
  return found != client.relay->relay_connections.end() && found->second.connected;
}

// Records the client's id and public key as accepted in the relay's trust store. Tests that call
// this first get registered without giving a join code, while the one for permanent refusals
// leaves it out and is turned away with relay.join_code_required.
void trust(DashboardEngine& relay, DashboardEngine& client) {
  std::lock_guard guard(relay.trust_lock);
  (void)identity::trust_store_set(relay.trust_store, client.device_identity.device_id(),
                                  client.device_identity.public_key(), identity::PeerDecision::accept);
}

// Starts an engine and switches its relay server on. A failed configuration is recorded by EXPECT
// and the engine is still returned, since ASSERT can't be used in a function that returns a value.
std::unique_ptr<engine_test::TestEngine> start_relay_engine() {
  auto relay = engine_test::start_test_engine(true);
  EXPECT_FALSE(configure_relay_server(*relay->engine, true, std::nullopt).error_code.has_value());
  return relay;
}

// Walks through the first four retry delays, cuts the fourth one short with a wake, then removes
// the relay and checks that attempts stop.
TEST(RelayClient, BacksOffAgainstAClosedPortAndAWakeRestartsTheTable) {
  auto client = engine_test::start_test_engine(true);
  ASSERT_TRUE(client->engine);
  const RelayDeviceId relay_id{0x5a, 0x01};
  const auto label = short_device_id(relay_id);
  // Taken before the task is spawned, so that its very first attempt is counted.
  const auto mark = log_now();
  const auto generation = add_relay_entry(*client->engine, relay_id, loopback(closed_port()));
  ASSERT_TRUE(spawn_relay_client(client->engine, relay_id, generation));

  const auto failures = [&] { return lines_with(mark, {"RELAY_CLI connect_failed relay=" + label, "stage=tcp"}); };
  // The fourth failure comes after waits of 500, 1000 and 2000 ms, about 3.5 s in total, which
  // fits well inside the 10 s limit.
  ASSERT_TRUE(eventually([&] { return failures().size() >= 4; }, 10s));
  const char* delays[] = {"next_retry_ms=500", "next_retry_ms=1000", "next_retry_ms=2000", "next_retry_ms=5000"};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NE(failures()[i].find(delays[i]), std::string::npos) << failures()[i];
  // Exactly four attempts are expected, because the fourth failure has just begun a 5 s wait and
  // the fifth attempt isn't due yet.
  EXPECT_EQ(lines_with(mark, {"RELAY_CLI connecting relay=" + label + " candidate=0"}).size(), 4u);
  const auto saved = dashboard_snapshot().relay.saved_relays;
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_FALSE(saved[0].connected);
  EXPECT_EQ(saved[0].detail, "connection.peer_unreachable");

  // Inside the 5 s wait: a wake-up starts the next attempt at once, and the table starts over.
  wake_relay_clients(*client->engine);
  // The 3 s limit is shorter than the 5 s delay that was running, so a fifth failure in this time
  // shows that the wake ended the wait.
  ASSERT_TRUE(eventually([&] { return failures().size() >= 5; }, 3s));
  // Without the restart of the table this failure would not announce the first delay of 500 ms
  // again.
  EXPECT_NE(failures()[4].find("next_retry_ms=500"), std::string::npos) << failures()[4];

  // Removal stops the task: no attempt follows within several retry delays.
  EXPECT_EQ(remove_relay_server(*client->engine, to_hex(relay_id)).error_code, bridge::DashboardErrorCode::relayNotFound);
  // Counted after the removal, as the baseline for the check that follows the pause.
  const auto after_removal = failures().size();
  // The last failure announced 500 ms and the next delay would be 1000 ms, so a task that was
  // still alive would have time for more than one attempt here.
  std::this_thread::sleep_for(1500ms);
  EXPECT_LE(failures().size(), after_removal + 1);  // at most the attempt already running
  EXPECT_TRUE(build_relay_snapshot(*client->engine).saved_relays.empty());
}

// The client is neither trusted by the relay nor equipped with a join code, so registration is
// refused. Such a refusal must not be repeated on a timer, only after a wake.
TEST(RelayClient, APermanentRefusalWaitsForAWake) {
  auto relay = start_relay_engine();
  auto client = engine_test::start_test_engine(true);
  ASSERT_TRUE(relay->engine && client->engine);
  const auto relay_id = relay->engine->device_identity.device_id();
  const auto label = short_device_id(relay_id);
  const auto mark = log_now();
  const auto generation = add_relay_entry(*client->engine, relay_id, loopback(relay->engine->listener_port.load()));
  ASSERT_TRUE(spawn_relay_client(client->engine, relay_id, generation));

  const auto refusals = [&] {
    return lines_with(mark, {"RELAY_CLI connect_failed relay=" + label,
                             "stage=register code=relay.join_code_required next_retry_ms="});
  };
  // Waits for exactly one refusal. The log line carries a next_retry_ms field even though no timed
  // retry follows, so the test has to count attempts instead of relying on that field.
  ASSERT_TRUE(eventually([&] { return refusals().size() == 1; }, 10s));
  std::this_thread::sleep_for(1500ms);  // three times the first retry delay
  // Still one refusal after 1500 ms, where a temporary failure would have been retried after 500
  // ms.
  EXPECT_EQ(refusals().size(), 1u);
  wake_relay_clients(*client->engine);
  ASSERT_TRUE(eventually([&] { return refusals().size() == 2; }, 10s));
  // The attempt after the wake reports the first delay again, so the earlier refusal did not move
  // the table forward.
  EXPECT_NE(refusals()[1].find("next_retry_ms=500"), std::string::npos);
  // The entry was placed in memory by add_relay_entry and not through a join. Removal answers
  // relayNotFound for it, as it does in the closed-port test, where the snapshot is empty
  // afterwards all the same.
  EXPECT_EQ(remove_relay_server(*client->engine, to_hex(relay_id)).error_code, bridge::DashboardErrorCode::relayNotFound);
}

// Shortens the read limit so that a quiet but healthy relay looks dead. The client then has to
// drop the connection, answer the waiters that depended on it and connect again by itself.
TEST(RelayClient, SilenceEndsTheConnectionFailsItsWaitersAndReconnects) {
  auto relay = start_relay_engine();
  auto client = engine_test::start_test_engine(true);
  ASSERT_TRUE(relay->engine && client->engine);
  // Trust takes the place of a join code here, so each reconnection can register without one.
  trust(*relay->engine, *client->engine);
  const auto relay_id = relay->engine->device_identity.device_id();
  const auto label = short_device_id(relay_id);
  const auto mark = log_now();
  const auto generation = add_relay_entry(*client->engine, relay_id, loopback(relay->engine->listener_port.load()));
  std::shared_ptr<transport::BroadcastSignal> wake;
  std::shared_ptr<transport::BroadcastSignal> stop;
  {
    // Copies both signals under the lock. The task gets these copies, and the stop signal is
    // needed again at the end, when the entry that held it is gone.
    std::lock_guard guard(client->engine->relay->client_state);
    wake = client->engine->relay->relay_connections[relay_id].wake;
    stop = client->engine->relay->relay_connections[relay_id].stop;
  }
  // The relay's heartbeats come every 20 s; a read limit below that stands for 60 s of silence.
  RelayClientTimings timings;
  // Well below the 20 s between heartbeats, so each connection runs into the limit after 1.5 s
  // without traffic.
  timings.read_limit = 1500ms;
  std::shared_ptr<SessionRuntime> runtime;
  {
    // The runtime pointer is guarded by its own lock; the copy keeps the runtime alive while the
    // task is spawned.
    std::lock_guard guard(client->engine->runtime_lock);
    runtime = client->engine->runtime;
  }
  // Starts the coroutine directly instead of through spawn_relay_client, so that the shortened
  // timings can be passed in.
  asio::co_spawn(runtime->executor(),
                 run_relay_client(client->engine, wake, stop, relay_id, generation, std::nullopt, timings),
                 asio::detached);
  const auto connections = [&] { return lines_with(mark, {"RELAY_CLI connected relay=" + label + " peers=0"}); };
  // Both the log line and the connected flag are awaited, so that the waiters are added to a live
  // connection and are there when it is lost.
  ASSERT_TRUE(eventually([&] { return connections().size() == 1 && connected(*client->engine, relay_id); }, 10s));
  const RelayDeviceId target{0x77};
  // Two waiters share one target and differ only in their tag, which checks that the whole list is
  // answered and not just its first member.
  auto first = add_waiter(*client->engine, relay_id, target, 1);
  auto second = add_waiter(*client->engine, relay_id, target, 2);

  // A second connected line can only follow the loss of the first connection, so by now the
  // waiters should have their answers.
  ASSERT_TRUE(eventually([&] { return connections().size() >= 2; }, 10s));
  // Losing an established connection is not logged as a failed attempt to connect.
  EXPECT_TRUE(lines_with(mark, {"RELAY_CLI connect_failed relay=" + label}).empty());
  ClientThread thread;
  for (auto* slot : {&first, &second}) {
    auto answer = thread.run((*slot)->wait(thread.context().get_executor(), std::nullopt));
    ASSERT_TRUE(answer.has_value());
    // An answer did arrive, but without a ready tunnel: the code tells the initiator that the
    // relay connection went away.
    EXPECT_FALSE(answer->ready.has_value());
    EXPECT_EQ(answer->code, "relay.disconnected");
  }
  {
    // The answered waiters must also be taken out of the entry, or the next connection would
    // inherit them.
    std::lock_guard guard(client->engine->relay->client_state);
    EXPECT_TRUE(client->engine->relay->relay_connections[relay_id].tunnel_waiters.empty());
  }
  // The relay lists the client again after each reconnection.
  EXPECT_TRUE(eventually([&] {
    // Polled, because with the short read limit the client keeps dropping and registering again
    // while this runs.
    std::lock_guard guard(relay->engine->relay->server_state);
    return relay->engine->relay->registered_clients.contains(client->engine->device_identity.device_id());
  }));
  {
    // Erases the entry before the stop signal is sent, so a task that wakes up finds no entry to
    // go on with.
    std::lock_guard guard(client->engine->relay->client_state);
    client->engine->relay->relay_connections.erase(relay_id);
  }
  // Goes through the copy taken at the start, as the entry with the original pointer no longer
  // exists.
  stop->notify_all();
}

// Covers the case in which the task gets no stop signal and has to notice by itself that its entry
// was erased.
TEST(RelayClient, APeerListForARemovedRelayEndsTheTask) {
  auto relay = start_relay_engine();
  auto client = engine_test::start_test_engine(true);
  ASSERT_TRUE(relay->engine && client->engine);
  trust(*relay->engine, *client->engine);
  const auto relay_id = relay->engine->device_identity.device_id();
  const auto label = short_device_id(relay_id);
  const auto client_label = short_device_id(client->engine->device_identity.device_id());
  const auto mark = log_now();
  const auto generation = add_relay_entry(*client->engine, relay_id, loopback(relay->engine->listener_port.load()));
  ASSERT_TRUE(spawn_relay_client(client->engine, relay_id, generation));
  ASSERT_TRUE(eventually([&] { return connected(*client->engine, relay_id); }, 10s));

  // The entry goes without a stop signal; the next peer list finds it gone.
  {
    std::lock_guard guard(client->engine->relay->client_state);
    client->engine->relay->relay_connections.erase(relay_id);
  }
  // A second mark, so that the lines checked below belong to the time after the entry was erased.
  const auto erased = log_now();
  ClientThread thread;
  // Another client registers with the relay's join code. That changes the set of peers, which
  // makes the relay send the first client a new list.
  auto other = make_client();
  std::string code;
  {
    std::lock_guard guard(relay->engine->relay->server_state);
    code = relay->engine->relay->join_code;
  }
  ASSERT_TRUE(thread.run(register_client(*other, relay->engine->listener_port.load(), code)).accepted());
  // Watches the relay's side: the first client's connection must be seen to end there.
  EXPECT_TRUE(eventually(
      [&] { return !lines_with(erased, {"RELAY_SRV client_disconnected peer=" + client_label}).empty(); }, 10s));
  // Twice the first retry delay of 500 ms, so a task that treated this as a lost connection would
  // have logged a new attempt by now.
  std::this_thread::sleep_for(1000ms);
  EXPECT_TRUE(lines_with(erased, {"RELAY_CLI connecting relay=" + label}).empty());
  // Counted from the first mark: the original connection and no other.
  EXPECT_EQ(lines_with(mark, {"RELAY_CLI connected relay=" + label}).size(), 1u);
}

// A relay link naming `signer` at the loopback port of the relay engine.
std::string loopback_link(DashboardEngine& signer, std::uint16_t port, const std::string& join_code) {
  // The link is valid from now for 600 s, far longer than a test runs. Signer and port are
  // separate arguments, which lets a test build a link that names one device and leads to another.
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  auto nonce = generate_link_nonce();
  const std::vector<transport::SocketAddress> addresses = {loopback(port)};
  auto link = build_relay_link(signer.device_identity, *nonce, addresses, join_code, now, now + 600);
  EXPECT_TRUE(link.ok());
  // A failed build is already recorded by the EXPECT above, and the caller gets an empty string.
  return link ? *link : std::string();
}

// Returns a copy made under server_state, so the caller can use the code without holding the lock.
std::string join_code_of(DashboardEngine& relay) {
  std::lock_guard guard(relay.relay->server_state);
  return relay.relay->join_code;
}

// Counts the relays stored in the engine's repository, which shows whether a join was persisted
// and not merely held in memory. A listing that fails counts as 0.
std::size_t saved_rows(DashboardEngine& engine) {
  std::lock_guard guard(engine.storage_lock);
  auto rows = engine.repository->list_saved_relays();
  return rows ? rows->size() : 0;
}

// First tries inputs that must be refused without leaving a trace, then joins twice, checks the
// route, and finally removes the relay.
TEST(RelayJoin, LinksAddressesAndRemoval) {
  auto relay = start_relay_engine();
  auto client = engine_test::start_test_engine(true);
  auto stranger = engine_test::start_test_engine(false);
  ASSERT_TRUE(relay->engine && client->engine && stranger->engine);
  const auto port = relay->engine->listener_port.load();
  const auto code = join_code_of(*relay->engine);
  const auto relay_id = relay->engine->device_identity.device_id();
  using E = bridge::DashboardErrorCode;

  struct Case {
    const char* name;
    std::string input;
    std::optional<E> answer;
  };
  // The identity case pairs the stranger's signature with the relay's port, so the device that
  // answers is not the one the link names. The last case reaches the right relay but has no code
  // to register with.
  const std::vector<Case> refusals = {
      {"empty", "  ", E::invalidConnection},
      {"unreadable", "pelvane://relay/nonsense", E::invalidConnection},
      {"another identity at the link's address", loopback_link(*stranger->engine, port, code), E::connectionTampered},
      {"this device's own link", loopback_link(*client->engine, port, code), E::selfConnection},
      {"an address without the join code", "127.0.0.1:" + std::to_string(port), E::relayUnavailable},
  };
  for (const auto& item : refusals) {
    EXPECT_EQ(join_relay_server(client->engine, item.input).error_code, item.answer) << item.name;
  }
  // None of the refused inputs may leave a saved relay behind.
  EXPECT_EQ(saved_rows(*client->engine), 0u);

  const auto link = loopback_link(*relay->engine, port, code);
  // The second round joins the same relay again with the same link. It must succeed as well and
  // still leave one row, not two.
  for (int round = 0; round < 2; ++round) {
    const auto joined = join_relay_server(client->engine, link);
    ASSERT_FALSE(joined.error_code.has_value()) << round;
    EXPECT_EQ(saved_rows(*client->engine), 1u);
    EXPECT_TRUE(eventually([&] { return connected(*client->engine, relay_id); }, 10s));
  }
  // The relay and what it lists show up in the device list with a relay route.
  EXPECT_TRUE(eventually([&] {
    // The route has to be tied to the relay's own device id and hold at least one candidate
    // address.
    auto route = client->engine->routes.get(peer_id_text(relay_id));
    return route && route->expected_peer == ExpectedPeer::device(relay_id) && !route->candidates.empty();
  }));
  // A device that serves as a relay joins no other relay.
  ASSERT_FALSE(configure_relay_server(*client->engine, true, std::nullopt).error_code.has_value());
  EXPECT_EQ(join_relay_server(client->engine, link).error_code, E::relayUnavailable);
  // Switches the relay role off again, so that the removal below runs on an ordinary client.
  ASSERT_FALSE(configure_relay_server(*client->engine, false, std::nullopt).error_code.has_value());

  std::string upper = to_hex(relay_id);
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Removal takes the id in upper-case hex, although to_hex gave the form that was changed here.
  EXPECT_FALSE(remove_relay_server(*client->engine, upper).error_code.has_value());
  EXPECT_EQ(saved_rows(*client->engine), 0u);
  EXPECT_FALSE(client->engine->routes.get(peer_id_text(relay_id)).has_value());
  // The same id a second time finds nothing, and text that is not hex gets the same answer instead
  // of one of its own.
  EXPECT_EQ(remove_relay_server(*client->engine, upper).error_code, E::relayNotFound);
  EXPECT_EQ(remove_relay_server(*client->engine, "xyz").error_code, E::relayNotFound);
}

// An offer that names one device while another authenticates in the tunnel is refused.
TEST(RelayResponder, TheAuthenticatedPeerMustBeTheOfferingOne) {
  // Three parties meet at this relay: the client under test as responder, a requester whose id is
  // in the offer, and an impostor who uses the requester's token.
  auto relay = start_relay_engine();
  auto client = engine_test::start_test_engine(true);
  ASSERT_TRUE(relay->engine && client->engine);
  const auto port = relay->engine->listener_port.load();
  const auto code = join_code_of(*relay->engine);
  const auto client_id = client->engine->device_identity.device_id();
  // Joining registers the client with the relay, which makes it reachable as the target of a
  // tunnel.
  ASSERT_FALSE(join_relay_server(client->engine, loopback_link(*relay->engine, port, code)).error_code.has_value());
  const auto mark = log_now();

  ClientThread thread;
  auto requester = make_client();
  auto impostor = make_client();
  ASSERT_TRUE(thread.run(register_client(*requester, port, code)).accepted());
  // The requester asks for a tunnel to the client, so the offer the client receives names the
  // requester.
  ASSERT_TRUE(thread.run(request_tunnel(*requester, client_id)));
  auto ready = thread.run(read_until<protocol::RelayTunnelReady>(*requester, transport::Duration::from_secs(10)));
  ASSERT_TRUE(ready.has_value());
  // The leg is opened with nothing but the port and the token, so the relay pairs it with the
  // client's leg whoever holds the token. An answer of 1 is required before the TLS handshake can
  // start.
  auto leg = thread.run(open_leg(port, ready->token));
  ASSERT_TRUE(leg.stream && leg.answer == std::uint8_t{1});
  auto impostor_engine = impostor->identity->engine;
  // Runs TLS and authentication over the leg with the impostor's own identity, which is valid but
  // not the one in the offer.
  auto authenticate = [&]() -> asio::awaitable<bool> {
    auto connector = build_peer_connector(*impostor_engine);
    auto connection = co_await transport::connect_tls(std::move(*leg.stream), *connector);
    if (!connection) co_return false;
    // The impostor accepts whichever peer answers, so its own side does not end the session before
    // the client has made its check.
    const auto expected = ExpectedPeer::any();
    auto peer = co_await authenticate_as_client(*impostor_engine, *connection, expected, std::nullopt, false);
    co_return peer.ok();
  };
  (void)thread.run(authenticate());
  // The client has to notice the mismatch and end this very tunnel with identity.peer_changed.
  EXPECT_TRUE(eventually(
      [&] {
        return !lines_with(mark, {"RECV session_failed relayed=true tunnel_id=" + ready->tunnel_id +
                                  " code=identity.peer_changed"})
                    .empty();
      },
      10s));
  // The session must not have been reported as authenticated at any point before it was refused.
  EXPECT_TRUE(lines_with(mark, {"RECV authenticated peer_id=", "relayed=true"}).empty());
  // The client's dial itself succeeded, so the refusal came from the comparison of identities and
  // not from a tunnel that never opened.
  EXPECT_EQ(lines_with(mark, {"RELAY_CLI tunnel_dial tunnel_id=" + ready->tunnel_id + " role=responder",
                              "ok=true stage=tls skip_reverse_manual=true"})
                .size(),
            1u);
}

// The sender gives up on a local relay attempt (another route won): its token and reply slot go.
TEST(RelayTunnels, AnAbandonedLocalAttemptLeavesNothingBehind) {
  auto relay = start_relay_engine();
  ASSERT_TRUE(relay->engine);
  const auto port = relay->engine->listener_port.load();
  ClientThread thread;
  auto target = make_client();  // registered, and never dials its offers
  ASSERT_TRUE(thread.run(register_client(*target, port, join_code_of(*relay->engine))).accepted());
  auto engine = relay->engine;
  // The single route names the engine itself as the relay, so the attempt stays local and its
  // token and waiter are kept in this engine's own relay state.
  PeerRoute route;
  route.relay_routes = {RelayRoute{std::nullopt, engine->device_identity.device_id(), target->device_id()}};
  auto race = [&]() -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    auto connector = build_peer_connector(*engine);
    asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
    // The operator || waits for whichever finishes first and cancels the other. The target never
    // dials, so after 300 ms the timer wins and index 1 is returned, with the tunnel attempt
    // cancelled.
    auto first = co_await (open_relay_tunnel(*engine, *connector, route) || timer.async_wait(asio::use_awaitable));
    co_return first.index() == 1;
  };
  EXPECT_TRUE(thread.run(race()));
  // The offer proves that the attempt had really started, which gives the empty maps below their
  // meaning.
  auto offer = thread.run(read_until<protocol::RelayTunnelOffer>(*target, transport::Duration::from_secs(5)));
  ASSERT_TRUE(offer.has_value());
  // The offer would be good for 15 s while the attempt is dropped after 0.3 s, so its token has
  // not expired when the attempt ends.
  EXPECT_EQ(offer->expires_in_ms, 15000u);
  EXPECT_TRUE(eventually([&] {
    // Both maps are read under one lock: the token and the reply slot have to be gone together.
    std::lock_guard guard(engine->relay->server_state);
    return engine->relay->tunnels_by_token.empty() && engine->relay->tunnel_waiters.empty();
  }));
}

}  // namespace
}  // namespace pelvane::ffi

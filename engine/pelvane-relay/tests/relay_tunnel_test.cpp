// Tunnels through the relay server: requests and their refusals, rendezvous tokens, pairing,
// expiry, and the splice with its byte counts, half-close grace and idle rule.

#include <algorithm>
#include <chrono>
#include <regex>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "pelvane/base/hex.hpp"
#include "pelvane/dashboard/log.hpp"
#include "pelvane/identity/tls.hpp"
#include "pelvane/relay/runtime.hpp"
#include "pelvane/engine_testing/engine_support.hpp"
#include "relay_support.hpp"

namespace pelvane::ffi {
namespace {

using engine_test::dashboard;

using namespace relay_test;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// A running relay engine and its scripted clients, held behind a unique_ptr so that references
// into it stay valid when the owner moves. Members are destroyed in reverse order: the engine goes
// first, then the clients, and last the thread that runs the client coroutines.
struct Relay {
  ClientThread thread;
  std::vector<std::unique_ptr<ScriptedClient>> clients;
  std::unique_ptr<engine_test::TestEngine> relay_engine;
  std::uint16_t port = 0;
  // Needs a started engine; start_relay returns null when there is none, so tests must check the
  // Relay before calling this.
  Engine& engine() { return *relay_engine->engine; }
};

// A relay with `count` registered (verified) clients.
std::unique_ptr<Relay> start_relay(std::size_t count) {
  auto out = std::make_unique<Relay>();
  for (std::size_t i = 0; i < count; ++i) out->clients.push_back(make_client());
  out->relay_engine = engine_test::start_test_engine(true);
  if (!out->relay_engine->engine) return nullptr;
  auto& engine = out->engine();
  (void)configure_relay_server(engine, true, std::nullopt);
  // The clients dial the port the listener really holds, so it is read back from the running
  // engine.
  out->port = engine.listener.port.load();
  for (auto& client : out->clients) {
    {
      // Each client is marked as accepted in the trust store before it registers. The block ends
      // before thread.run waits on the relay, so the lock is never held across the registration.
      std::lock_guard guard(engine.trust.lock);
      (void)identity::trust_store_set(engine.trust.store, client->device_id(),
                                      client->identity->engine->identity().device.public_key(),
                                      identity::PeerDecision::accept);
    }
    // Registrations run one at a time, and one refusal makes the whole start fail with null.
    if (!out->thread.run(register_client(*client, out->port, std::nullopt)).accepted()) return nullptr;
  }
  return out;
}

// Returns the relay's error answer to a tunnel request. The result is empty both when the send
// fails and when no ErrorDetail is read within 5 s, so callers assert on it before looking inside.
asio::awaitable<std::optional<protocol::ErrorDetail>> request_refused(ScriptedClient& client, RelayDeviceId target) {
  const bool sent = co_await request_tunnel(client, target);
  std::optional<protocol::ErrorDetail> detail;
  if (sent) detail = co_await read_until<protocol::ErrorDetail>(client, transport::Duration::from_secs(5));
  co_return detail;
}

// Both legs must be opened side by side. A leg gets its answer only once its partner has arrived
// or the tunnel has expired, so opening them one after the other would leave the first waiting
// until it is refused.
asio::awaitable<std::tuple<Leg, Leg>> open_both(std::uint16_t port, Bytes first, Bytes second) {
  co_return co_await (open_leg(port, first) && open_leg(port, second));
}

// Opens four legs at once. The results come back in the order of the tokens, whatever order the
// legs are answered in, so callers can bind names by position.
asio::awaitable<std::tuple<Leg, Leg, Leg, Leg>> open_four(std::uint16_t port, std::array<Bytes, 4> tokens) {
  co_return co_await (open_leg(port, tokens[0]) && open_leg(port, tokens[1]) && open_leg(port, tokens[2]) &&
                      open_leg(port, tokens[3]));
}

// Writes `bytes` bytes, then shuts the sending side and reads to the end; returns what it read.
asio::awaitable<std::uint64_t> talk(transport::TcpStream& stream, std::size_t bytes) {
  // The content does not matter, because the tests compare byte counts only.
  std::vector<std::uint8_t> data(bytes, 0x5a);
  // Reading starts only after the whole write is done. Two ends that both sent more than the path
  // can buffer would block each other until the 10 s limit, so keep at least one side small, as
  // with 300,000 bytes against 1,234. A failed write gives 0.
  if (!co_await transport::write_all_within(stream, data, transport::Duration::from_secs(10))) co_return 0;
  (void)transport::shutdown_send(stream);
  std::uint64_t total = 0;
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (;;) {
    auto n = co_await transport::read_some_within(stream, buffer, transport::Duration::from_secs(10));
    // An error or a timeout ends the loop just like the end of the stream. A cut connection
    // therefore shows up only as a short total, which is why callers compare exact numbers.
    if (!n || *n == 0) break;
    total += *n;
  }
  co_return total;
}

// The results are crossed, because talk returns what its side received: the first is what `a`
// read, which is what `c` sent. With 300,000 bytes from `a` and 1,234 from `c`, the tuple is
// (1234, 300000).
asio::awaitable<std::tuple<std::uint64_t, std::uint64_t>> talk_both(transport::TcpStream& a, std::size_t a_bytes,
                                                                    transport::TcpStream& c, std::size_t c_bytes) {
  co_return co_await (talk(a, a_bytes) && talk(c, c_bytes));
}

// A relay with two clients, the first of which asked for a tunnel to the second, and what
// each of them heard.
struct Granted {
  // Null when the relay could not be started, in which case the other two are empty as well.
  std::unique_ptr<Relay> relay;
  // Read from the first client's connection, with the token for the requester's leg.
  std::optional<protocol::RelayTunnelReady> ready;
  // Read from the second client's connection, with the token for the target's leg.
  std::optional<protocol::RelayTunnelOffer> offer;
};

// Stops at the first step that fails and returns what it has so far, so a test must assert on all
// three members before it uses them.
Granted start_with_tunnel() {
  Granted out;
  out.relay = start_relay(2);
  if (!out.relay) return out;
  auto& a = *out.relay->clients[0];
  auto& b = *out.relay->clients[1];
  if (!out.relay->thread.run(request_tunnel(a, b.device_id()))) return out;
  // The two answers travel on different connections, so reading Ready before Offer says nothing
  // about which one the relay sent first.
  out.ready = out.relay->thread.run(read_until<protocol::RelayTunnelReady>(a, transport::Duration::from_secs(5)));
  out.offer = out.relay->thread.run(read_until<protocol::RelayTunnelOffer>(b, transport::Duration::from_secs(5)));
  return out;
}

// One relay serves three stages in turn: a full tunnel, refused tokens, and a pairing with no
// permit left. The later stages rely on the first tunnel being completely over.
TEST(RelayTunnel, ReadyAndOfferShareTheIdAndTheSpliceCountsEveryByte) {
  auto granted = start_with_tunnel();
  ASSERT_TRUE(granted.relay && granted.ready && granted.offer);
  auto& relay = granted.relay;
  auto& ready = granted.ready;
  auto& offer = granted.offer;
  auto& a = *relay->clients[0];
  auto& b = *relay->clients[1];
  auto& thread = relay->thread;
  EXPECT_EQ(ready->tunnel_id, offer->tunnel_id);
  EXPECT_EQ(ready->tunnel_id.size(), 8u);
  // The two legs hold different tokens, which lets the relay tell the initiator's leg from the
  // responder's.
  EXPECT_NE(ready->token, offer->token);
  EXPECT_EQ(ready->expires_in_ms, 15000u);
  EXPECT_EQ(offer->expires_in_ms, 15000u);
  // Device ids are fixed-size arrays while the messages carry Bytes, so they are converted for the
  // comparison. Each side must be told the other's id.
  const auto a_id = a.device_id();
  const auto b_id = b.device_id();
  EXPECT_EQ(ready->peer_device_id, Bytes(b_id.begin(), b_id.end()));
  EXPECT_EQ(offer->peer_device_id, Bytes(a_id.begin(), a_id.end()));

  // The Ready token makes the initiator's leg and the Offer token the responder's. In the log
  // these are the a and c ends.
  auto [initiator, responder] = thread.run(open_both(relay->port, ready->token, offer->token));
  ASSERT_EQ(initiator.answer, 1);
  ASSERT_EQ(responder.answer, 1);
  // The relay may write this line after it has answered the legs, so the test polls for it.
  EXPECT_TRUE(engine_test::eventually(
      [&] { return engine_test::log_has(relay->engine(), "RELAY_TUN paired tunnel_id=" + ready->tunnel_id); }));
  auto [to_a, to_c] = thread.run(talk_both(*initiator.stream, 300'000, *responder.stream, 1234));
  EXPECT_EQ(to_a, 1234u);
  EXPECT_EQ(to_c, 300'000u);
  // The direction in the log follows the roles: a_to_c is the initiator's 300,000 bytes and c_to_a
  // the responder's 1,234.
  const std::regex closed("RELAY_TUN closed tunnel_id=" + ready->tunnel_id +
                          " duration_ms=[0-9]+ a_to_c_bytes=300000 c_to_a_bytes=1234 end_reason=eof");
  EXPECT_TRUE(engine_test::eventually([&] {
    for (const auto& line : dashboard_log_lines(dashboard)) {
      if (std::regex_search(line, closed)) return true;
    }
    return false;
  }));
  // Waits until the splice has given its permit back. The last stage needs a free permit for its
  // request to be granted at all.
  EXPECT_TRUE(engine_test::eventually([&] { return relay_runtime(relay->engine()).rendezvous_permits->available() == 8; }));

  // Used tokens and tokens never issued are refused with 0.
  for (const auto& token : {ready->token, Bytes(32, 7)}) {
    auto leg = thread.run(open_leg(relay->port, token));
    EXPECT_EQ(leg.answer, 0);
  }
  EXPECT_TRUE(engine_test::log_has(relay->engine(), "RELAY_TUN rejected reason=unknown_or_expired_token"));

  // Granted while permits were free, paired when none is: both legs get 0.
  ASSERT_TRUE(thread.run(request_tunnel(a, b.device_id())));
  // Ready and Offer are read before the permits are taken, since a request made with no permit
  // free is refused straight away and would never reach the pairing.
  auto second_ready = thread.run(read_until<protocol::RelayTunnelReady>(a, transport::Duration::from_secs(5)));
  auto second_offer = thread.run(read_until<protocol::RelayTunnelOffer>(b, transport::Duration::from_secs(5)));
  ASSERT_TRUE(second_ready && second_offer);
  // Holds each permit taken below, so none is free when the legs pair. It is declared after
  // `granted`, so the permits go back before the relay is destroyed.
  std::vector<transport::AsyncSemaphore::Permit> held;
  while (auto permit = relay_runtime(relay->engine()).rendezvous_permits->try_acquire()) held.push_back(std::move(*permit));
  auto [late_a, late_c] = thread.run(open_both(relay->port, second_ready->token, second_offer->token));
  EXPECT_EQ(late_a.answer, 0);
  EXPECT_EQ(late_c.answer, 0);
  EXPECT_TRUE(engine_test::eventually([&] {
    return engine_test::log_has(relay->engine(), "RELAY_TUN rejected tunnel_id=" + second_ready->tunnel_id + " reason=busy");
  }));
}

// Checks that tunnels with a common target are kept apart, first by the ids in the messages and
// then by the bytes that pass through.
TEST(RelayTunnel, TwoRequestersOfOneTargetEachMeetTheirOwnOffer) {
  auto relay = start_relay(3);
  ASSERT_TRUE(relay);
  auto& thread = relay->thread;
  auto& a = *relay->clients[0];
  auto& b = *relay->clients[1];
  auto& target = *relay->clients[2];
  // Both requests are out before either answer is read.
  ASSERT_TRUE(thread.run(request_tunnel(a, target.device_id())));
  ASSERT_TRUE(thread.run(request_tunnel(b, target.device_id())));
  const auto limit = transport::Duration::from_secs(5);
  auto ready_a = thread.run(read_until<protocol::RelayTunnelReady>(a, limit));
  auto ready_b = thread.run(read_until<protocol::RelayTunnelReady>(b, limit));
  // Both offers arrive on the target's one connection, in an order the test must not assume, so
  // they stay numbered until their ids have been matched.
  auto offer_1 = thread.run(read_until<protocol::RelayTunnelOffer>(target, limit));
  auto offer_2 = thread.run(read_until<protocol::RelayTunnelOffer>(target, limit));
  ASSERT_TRUE(ready_a && ready_b && offer_1 && offer_2);
  // The target hears of both tunnels the relay granted (two requests handled side by side may
  // reach the target in either order).
  std::vector<std::string> granted;
  const std::regex requested("RELAY_TUN requested tunnel_id=([0-9a-f]{8}) ");
  for (const auto& line : dashboard_log_lines(dashboard)) {
    std::smatch match;
    // Only lines numbered above log_mark count. Other tests write the same kind of line to this
    // log, and their tunnel ids would spoil the comparison.
    if (engine_test::line_number(line) > engine_test::log_mark() && std::regex_search(line, match, requested)) {
      granted.push_back(match[1]);
    }
  }
  // Sorting both lists makes the comparison independent of the order in which the requests were
  // handled.
  std::sort(granted.begin(), granted.end());
  std::vector<std::string> offered{offer_1->tunnel_id, offer_2->tunnel_id};
  std::sort(offered.begin(), offered.end());
  ASSERT_EQ(granted, offered);
  // Each offer names the requester whose Ready carries its tunnel id.
  const auto a_id = a.device_id();
  const auto b_id = b.device_id();
  // If the first offer does not carry the id in a's Ready, the second is taken to be a's. The
  // expectations below then check both matches, so a wrong id on either offer still fails.
  auto& offer_a = offer_1->tunnel_id == ready_a->tunnel_id ? offer_1 : offer_2;
  auto& offer_b = offer_1->tunnel_id == ready_a->tunnel_id ? offer_2 : offer_1;
  EXPECT_EQ(offer_a->tunnel_id, ready_a->tunnel_id);
  EXPECT_EQ(offer_b->tunnel_id, ready_b->tunnel_id);
  EXPECT_EQ(offer_a->peer_device_id, Bytes(a_id.begin(), a_id.end()));
  EXPECT_EQ(offer_b->peer_device_id, Bytes(b_id.begin(), b_id.end()));

  // All four legs at once, crossed: each is spliced to its own tunnel's other leg.
  auto [initiator_a, responder_b, initiator_b, responder_a] =
      thread.run(open_four(relay->port, {ready_a->token, offer_b->token, ready_b->token, offer_a->token}));
  // The tokens were passed as a's Ready, b's Offer, b's Ready, a's Offer, so neighbours in the
  // list are not partners. All four answers must be 1 before a stream is used.
  for (const auto* leg : {&initiator_a, &responder_a, &initiator_b, &responder_b}) ASSERT_EQ(leg->answer, 1);
  // The four sizes 1000, 10, 2000 and 20 all differ, so a leg joined to the wrong tunnel would
  // show up as a wrong count.
  auto [to_a, from_a] = thread.run(talk_both(*initiator_a.stream, 1000, *responder_a.stream, 10));
  auto [to_b, from_b] = thread.run(talk_both(*initiator_b.stream, 2000, *responder_b.stream, 20));
  EXPECT_EQ(to_a, 10u);
  EXPECT_EQ(from_a, 1000u);
  EXPECT_EQ(to_b, 20u);
  EXPECT_EQ(from_b, 2000u);
}

// Opens only the initiator's leg and lets the tunnel's 15 s run out, so this test takes about that
// long.
TEST(RelayTunnel, ALoneLegIsRefusedAtExpiryAndItsPartnersTokenIsDead) {
  auto granted = start_with_tunnel();
  ASSERT_TRUE(granted.relay && granted.ready && granted.offer);
  auto& relay = granted.relay;
  auto& ready = granted.ready;
  auto& offer = granted.offer;
  auto& thread = relay->thread;
  // The clock starts after the tunnel was granted, so slightly less than the full 15 s is left to
  // measure. The check for 14 s allows for that.
  const auto started = std::chrono::steady_clock::now();
  // Blocks until the relay answers, which for a leg without a partner happens only at expiry.
  auto lone = thread.run(open_leg(relay->port, ready->token));
  EXPECT_EQ(lone.answer, 0);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 14s);
  EXPECT_TRUE(engine_test::eventually([&] {
    return engine_test::log_has(relay->engine(),
                                "RELAY_TUN expired tunnel_id=" + ready->tunnel_id + " arrived=initiator_only");
  }));
  // The responder's token was never used, yet it must be refused too, because it ended together
  // with its tunnel.
  auto late = thread.run(open_leg(relay->port, offer->token));
  EXPECT_EQ(late.answer, 0);
}

// Runs a table of refused requests against one relay whose pending tunnels build up from row to
// row.
TEST(RelayTunnel, RequestsAreRefusedWithTheirCodes) {
  auto relay = start_relay(6);
  ASSERT_TRUE(relay);
  auto& thread = relay->thread;
  auto& clients = relay->clients;
  auto& engine = relay->engine();
  auto& target = *clients[5];
  struct Case {
    const char* name;
    std::size_t requester;
    std::optional<RelayDeviceId> target;  // none: the requester itself
    // Each of these must be granted and its Ready read before the refused request is sent.
    std::size_t granted_before;           // requests granted first by the same requester
    const char* code;
    protocol::ErrorCode number;
    const char* reason;                   // the log reason, or ""
  };
  // An id that none of the clients registered, so the relay has no connection for it.
  RelayDeviceId offline{};
  offline.fill(9);
  // The rows depend on their order. The third leaves four pending tunnels for client 0, whose
  // fifth request is refused. Clients 1 to 3 then add four each, giving 4 + 12 = 16, so client 4's
  // request is the seventeenth. All of this must finish within the 15 s that a pending tunnel
  // lives.
  const std::vector<Case> cases = {
      {"self", 0, std::nullopt, 0, "relay.self_tunnel", protocol::ErrorCode::invalid_request, ""},
      {"offline target", 0, offline, 0, "relay.peer_offline", protocol::ErrorCode::relay_peer_offline,
       "target_offline"},
      {"fifth pending of one requester", 0, target.device_id(), 4, "relay.busy", protocol::ErrorCode::relay_busy,
       "per_peer_limit"},
      {"seventeenth pending", 4, target.device_id(), 0, "relay.busy", protocol::ErrorCode::relay_busy, "busy"},
  };
  // Clients 1..3 fill the table up to 16 before the last case.
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto& requester = *clients[row.requester];
    if (std::string_view(row.name) == "seventeenth pending") {
      // Four each is as much as one requester may have pending. Client 4 has none of its own, so
      // only the limit on the whole table can refuse it.
      for (std::size_t other = 1; other <= 3; ++other) {
        for (int i = 0; i < 4; ++i) {
          ASSERT_TRUE(thread.run(request_tunnel(*clients[other], target.device_id())));
          ASSERT_TRUE(thread.run(read_until<protocol::RelayTunnelReady>(*clients[other], transport::Duration::from_secs(5))));
        }
      }
    }
    for (std::size_t i = 0; i < row.granted_before; ++i) {
      ASSERT_TRUE(thread.run(request_tunnel(requester, target.device_id())));
      ASSERT_TRUE(thread.run(read_until<protocol::RelayTunnelReady>(requester, transport::Duration::from_secs(5))));
    }
    // Counted after the grants above, which log the same line, so that only the refused request
    // can add to it.
    const auto requested_before = engine_test::count_log(engine, "RELAY_TUN requested");
    // An empty target means the requester asks for a tunnel to itself.
    auto detail = thread.run(request_refused(requester, row.target.value_or(requester.device_id())));
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->message_key, row.code);
    EXPECT_EQ(detail->code, row.number);
    EXPECT_FALSE(detail->retryable);
    EXPECT_TRUE(detail->related_message_id.has_value());
    // Read without polling: the relay has to log a request, even one it refuses, before the
    // refusal reaches the client.
    EXPECT_EQ(engine_test::count_log(engine, "RELAY_TUN requested"), requested_before + 1);
    if (row.reason[0]) {
      EXPECT_TRUE(engine_test::log_has(engine, std::string("reason=") + row.reason));
    }
  }
  {
    // The table belongs to the relay's own threads, so it is read under the server lock, which is
    // released at the end of this block.
    std::lock_guard guard(relay_runtime(engine).server_state);
    // Exactly the granted tunnels are on record, 4 of client 0 and 12 of clients 1 to 3. The
    // refused requests left nothing behind.
    EXPECT_EQ(relay_runtime(engine).tunnels_by_id.size(), 16u);
  }
  // Every splice permit taken: refused before any record is made.
  std::vector<transport::AsyncSemaphore::Permit> held;
  while (auto permit = relay_runtime(engine).rendezvous_permits->try_acquire()) held.push_back(std::move(*permit));
  auto busy = thread.run(request_refused(*clients[4], clients[0]->device_id()));
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->message_key, "relay.busy");
}

// Sends a second register message on the client's existing connection, with the next id of the
// same session. The result says only that it was sent; its effect is seen through another client.
asio::awaitable<bool> register_again(ScriptedClient& client, std::string name) {
  protocol::RelayRegister again;
  again.display_name = std::move(name);  // platform and capabilities left empty
  co_return (co_await send_envelope(*client.connection, client.state,
                                    next_envelope(client.ids, again, protocol::MessageType::relay_register)))
      .ok();
}

TEST(RelaySession, ARenameReachesTheOtherClientsCleanedAndKeepsThePlatform) {
  auto relay = start_relay(2);
  ASSERT_TRUE(relay);
  auto& a = *relay->clients[0];
  auto& b = *relay->clients[1];
  ASSERT_TRUE(relay->thread.run(register_again(a, "re\u202Enamed\x01")));
  const auto a_id = a.device_id();
  std::optional<protocol::RelayPeerInfo> seen;
  // The other client may first read a list that still has the old name "client", so up to four
  // lists are read until the name changes.
  for (int i = 0; i < 4 && !(seen && seen->display_name != "client"); ++i) {
    auto sync = relay->thread.run(read_until<protocol::RelayPeerSync>(b, transport::Duration::from_secs(5)));
    ASSERT_TRUE(sync);
    // With two clients registered, the list holds one entry: a client is not told about itself.
    ASSERT_EQ(sync->peers.size(), 1u);
    seen = sync->peers[0];
  }
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->device_id, Bytes(a_id.begin(), a_id.end()));
  EXPECT_EQ(seen->display_name, "renamed");  // bidirectional control gone, control character blanked and trimmed
  // The second register message left platform and capabilities empty, so these values must come
  // from the first registration.
  EXPECT_EQ(seen->platform, "linux");
  EXPECT_EQ(seen->capabilities, (std::vector<std::string>{"tls", "platform-linux"}));
}

// ---- the splice on its own, with short limits ----

struct Pair {
  transport::TcpStream near;  // the relay's leg
  transport::TcpStream far;   // the peer
};

// Two connected loopback streams made through a listener of the engine's own kind.
asio::awaitable<std::optional<Pair>> connected_pair(transport::TlsListener& listener, std::uint16_t port) {
  // accept_tcp takes the receiving end of a control queue, so each call gets a fresh queue on
  // which nothing is sent.
  auto [sender, control] = transport::make_listener_control_queue();
  // Connecting before accepting works in a single coroutine, because the system completes the TCP
  // handshake for a listening socket and keeps the connection waiting.
  auto far = co_await transport::connect_tcp(co_await asio::this_coro::executor, loopback(port),
                                             transport::Duration::from_secs(5), transport::ops::tcp_connect);
  if (!far) co_return std::nullopt;
  auto accepted = co_await transport::accept_tcp(listener, control);
  // accept_tcp can also end with something other than a stream, which counts here as a failure.
  auto* near = std::get_if<transport::TcpStream>(&accepted);
  if (near == nullptr) co_return std::nullopt;
  co_return Pair{std::move(*near), std::move(far).value()};
}

// Everything a single splice needs. The thread is declared first and so destroyed last, after the
// streams and the listener that were made on its context.
struct SpliceRun {
  ClientThread thread;
  std::unique_ptr<engine_test::TestEngine> owner;
  std::optional<transport::TlsListener> listener;
  std::uint16_t port = 0;
  std::optional<Pair> a;
  std::optional<Pair> c;
};

// Starts a splice between two loopback connections with the given limits. Afterwards the two near
// streams have been moved away, so tests work with the far ends only. Returns null if a step of
// the setup fails.
std::unique_ptr<SpliceRun> start_splice(std::chrono::milliseconds idle, std::chrono::milliseconds grace,
                                        const std::string& tunnel_id) {
  auto run = std::make_unique<SpliceRun>();
  run->owner = engine_test::start_test_engine(false);
  // Binding the listener takes a TLS configuration, although these streams stay plain TCP and
  // never make a handshake.
  auto tls = identity::build_server_tls_config(run->owner->engine->identity().tls);
  if (!tls) return nullptr;
  auto listener = bind_listener(run->thread.context().get_executor(), loopback(0), transport::Duration::from_secs(5),
                                transport::Duration::from_secs(5), transport::TlsConfig::from_ssl_ctx(tls->native_handle()));
  if (!listener) return nullptr;
  // Bound to port 0, so the system picked the port and it must be read back before anything can
  // connect.
  run->port = transport::listener_local_addr(*listener)->port;
  run->listener.emplace(std::move(listener).value());
  run->a = run->thread.run(connected_pair(*run->listener, run->port));
  run->c = run->thread.run(connected_pair(*run->listener, run->port));
  if (!run->a || !run->c) return nullptr;
  // The splice must own a permit while it runs. This one comes from a new semaphore of one, so it
  // is there to be taken.
  auto permit = transport::AsyncSemaphore::create(1)->try_acquire();
  // Detached, so no result comes back to the test. How the splice ended is read from its closing
  // log line.
  asio::co_spawn(run->thread.context(),
                 splice_relay_tunnel(run->owner->engine, std::move(run->a->near), std::move(run->c->near), tunnel_id,
                                     std::move(*permit), idle, grace),
                 asio::detached);
  return run;
}

// Waits up to 5 s for a closing line with both the id and the ending. The limits a row does not
// mean to reach are set to 10 s, so a splice that waited for the wrong one would miss this window.
bool closed_with(const std::string& tunnel_id, const std::string& ending) {
  return engine_test::eventually(
      [&] {
        for (const auto& line : dashboard_log_lines(dashboard)) {
          if (line.find("RELAY_TUN closed tunnel_id=" + tunnel_id) != std::string::npos &&
              line.find(ending) != std::string::npos) {
            return true;
          }
        }
        return false;
      },
      5s);
}

// Waits `after` before each chunk, the first included, then shuts the sending side. With 3 chunks
// and 100 ms the last leaves after about 300 ms. The receiving side stays open, so the stream can
// still be drained.
asio::awaitable<bool> send_then_close(transport::TcpStream& stream, std::size_t bytes, std::chrono::milliseconds after,
                                      int times) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::vector<std::uint8_t> data(bytes, 1);
  for (int i = 0; i < times; ++i) {
    timer.expires_after(after);
    (void)co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (!co_await transport::write_all_within(stream, data, transport::Duration::from_secs(5))) co_return false;
  }
  co_return transport::shutdown_send(stream).ok();
}

// Counts bytes until the stream ends. An error or 10 s of silence ends it too, with the total so
// far.
asio::awaitable<std::uint64_t> drain(transport::TcpStream& stream) {
  std::vector<std::uint8_t> buffer(64 * 1024);
  std::uint64_t total = 0;
  for (;;) {
    auto n = co_await transport::read_some_within(stream, buffer, transport::Duration::from_secs(10));
    if (!n || *n == 0) co_return total;
    total += *n;
  }
}

TEST(RelaySplice, HalfCloseGraceAndIdleLimit) {
  struct Case {
    const char* name;
    std::chrono::milliseconds idle;
    std::chrono::milliseconds grace;
    // a sends `a_times` chunks of 1000 bytes, one every `a_every`, then shuts its side; c
    // waits `c_delay` after a has finished, then sends 10 bytes and shuts its side (or never).
    int a_times;
    std::chrono::milliseconds a_every;
    // Empty means that c neither sends nor shuts its side, so the relay has to end the tunnel by
    // itself.
    std::optional<std::chrono::milliseconds> c_delay;
    const char* ending;
  };
  // In the second row the 1000 bytes do reach c, yet the io_error line is expected to show 0 for
  // both counts. In the third, a sends for about 8 x 100 = 800 ms while c stays silent; the 300 ms
  // idle limit must not strike, because traffic in one direction keeps the whole tunnel alive.
  const std::vector<Case> cases = {
      {"late bytes within the grace", 10s, 400ms, 1, 0ms, 100ms,
       "a_to_c_bytes=1000 c_to_a_bytes=10 end_reason=eof"},
      {"half-closed past the grace", 10s, 200ms, 1, 0ms, std::nullopt, "a_to_c_bytes=0 c_to_a_bytes=0 end_reason=io_error"},
      {"one-sided upload outlives the idle limit", 300ms, 10s, 8, 100ms, 0ms,
       "a_to_c_bytes=8000 c_to_a_bytes=10 end_reason=eof"},
      {"silence reaches the idle limit", 200ms, 10s, 0, 0ms, std::nullopt, "end_reason=io_error"},
  };
  int index = 0;
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // A separate id per row, such as t0abcdef and t1abcdef, so that closed_with cannot match the
    // line of an earlier row.
    const std::string tunnel_id = "t" + std::to_string(index++) + "abcdef";
    auto run = start_splice(row.idle, row.grace, tunnel_id.substr(0, 8));
    ASSERT_TRUE(run);
    auto& a = run->a->far;
    auto& c = run->c->far;
    if (row.a_times > 0) {
      // Sending and draining run together. The drain finishes once a's shutdown has been passed on
      // to c, so it checks the half-close as well as the bytes. The lambda captures nothing and
      // takes its values as parameters, which live in the coroutine's frame.
      auto [sent, got] = run->thread.run([](transport::TcpStream& a, transport::TcpStream& c, int times,
                                            std::chrono::milliseconds every) -> asio::awaitable<std::tuple<bool, std::uint64_t>> {
        co_return co_await (send_then_close(a, 1000, every, times) && drain(c));
      }(a, c, row.a_times, row.a_every));
      EXPECT_TRUE(sent);
      EXPECT_EQ(got, static_cast<std::uint64_t>(row.a_times) * 1000);
      if (row.c_delay) {
        // The delay counts from here, after c has seen a's end of stream, so in the first row c
        // answers about 100 ms into a grace of 400 ms.
        EXPECT_TRUE(run->thread.run(send_then_close(c, 10, *row.c_delay, 1)));
        EXPECT_EQ(run->thread.run(drain(a)), 10u);
      }
    }
    // Both far streams are still held by `run`, so where c stays silent it is the splice's own
    // limit that ends the tunnel.
    EXPECT_TRUE(closed_with(tunnel_id.substr(0, 8), row.ending));
  }
}

}  // namespace
}  // namespace pelvane::ffi

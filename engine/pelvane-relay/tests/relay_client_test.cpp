// The relay client task against a closed port and against a relay engine of this process:
// its back-off, permanent refusals, lost connections, removal, tunnel answers and the control stream.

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

// A loopback port nobody listens on.
std::uint16_t closed_port() {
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

// A saved relay entry of `client` for `relay_id` at `address`; returns its generation.
std::uint64_t add_relay_entry(Engine& client, const RelayDeviceId& relay_id, transport::SocketAddress address) {
  std::lock_guard guard(relay_runtime(client).client_state);
  auto& entry = relay_runtime(client).relay_connections[relay_id];
  entry.relay_device_id = relay_id;
  entry.display_name = "relay";
  entry.addresses = {address};
  entry.wake = std::make_shared<transport::BroadcastSignal>();
  entry.stop = std::make_shared<transport::BroadcastSignal>();
  entry.generation = ++relay_runtime(client).next_relay_generation;
  return entry.generation;
}

// A waiter for `target` on the relay's entry, as an initiator leaves it.
std::shared_ptr<OneShot<RelayTunnelAnswer>> add_waiter(Engine& client, const RelayDeviceId& relay_id,
                                                            const RelayDeviceId& target, std::uint8_t tag) {
  auto slot = std::make_shared<OneShot<RelayTunnelAnswer>>();
  std::lock_guard guard(relay_runtime(client).client_state);
  relay_runtime(client).relay_connections[relay_id].tunnel_waiters[target].push_back({{tag}, slot});
  return slot;
}

void trust(Engine& relay, Engine& client) {
  std::lock_guard guard(relay.trust.lock);
  (void)identity::trust_store_set(relay.trust.store, client.identity().device.device_id(),
                                  client.identity().device.public_key(), identity::PeerDecision::accept);
}

// A relay engine and a client engine that the relay trusts.
struct TrustingRelay {
  std::unique_ptr<engine_test::TestEngine> relay;
  std::unique_ptr<engine_test::TestEngine> client;
};

TrustingRelay start_trusting_relay() {
  TrustingRelay out{start_relay_engine(), engine_test::start_test_engine(true)};
  if (out.relay->engine && out.client->engine) trust(*out.relay->engine, *out.client->engine);
  return out;
}

TEST(RelayClient, BacksOffAgainstAClosedPortAndAWakeRestartsTheTable) {
  auto client = engine_test::start_test_engine(true);
  ASSERT_TRUE(client->engine);
  const RelayDeviceId relay_id{0x5a, 0x01};
  const auto label = short_device_id(relay_id);
  const auto mark = log_now();
  const auto generation = add_relay_entry(*client->engine, relay_id, loopback(closed_port()));
  ASSERT_TRUE(spawn_relay_client(client->engine, relay_id, generation));

  const auto failures = [&] { return lines_with(mark, {"RELAY_CLI connect_failed relay=" + label, "stage=tcp"}); };
  ASSERT_TRUE(eventually([&] { return failures().size() >= 4; }, 30s));
  const char* delays[] = {"next_retry_ms=500", "next_retry_ms=1000", "next_retry_ms=2000", "next_retry_ms=5000"};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NE(failures()[i].find(delays[i]), std::string::npos) << failures()[i];
  EXPECT_GE(lines_with(mark, {"RELAY_CLI connecting relay=" + label + " candidate=0"}).size(), 4u);
  const auto saved = dashboard_snapshot(dashboard).relay.saved_relays;
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_FALSE(saved[0].connected);
  EXPECT_EQ(saved[0].detail, "connection.peer_unreachable");

  // A wake-up starts the next attempt at once and the table starts over (an attempt already
  // running when it came may still report the old table's next delay first).
  const auto woken = log_now();
  wake_relay_clients(*client->engine);
  ASSERT_TRUE(eventually([&] {
    for (const auto& line : lines_with(woken, {"RELAY_CLI connect_failed relay=" + label, "stage=tcp"})) {
      if (line.ends_with("next_retry_ms=500")) return true;
    }
    return false;
  }, 5s));

  // Removal stops the task: no attempt follows within several retry delays.
  EXPECT_EQ(remove_relay_server(*client->engine, to_hex(relay_id)), RelayRefusal::relay_not_found);
  const auto after_removal = failures().size();
  std::this_thread::sleep_for(1500ms);
  EXPECT_LE(failures().size(), after_removal + 1);  // at most the attempt already running
  EXPECT_TRUE(build_relay_section(*client->engine).saved_relays.empty());
}

TEST(RelayClient, APermanentRefusalWaitsForAWake) {
  auto relay = start_relay_engine();
  auto client = engine_test::start_test_engine(true);
  ASSERT_TRUE(relay->engine && client->engine);
  const auto relay_id = relay->engine->identity().device.device_id();
  const auto label = short_device_id(relay_id);
  const auto mark = log_now();
  const auto generation = add_relay_entry(*client->engine, relay_id, loopback(relay->engine->listener.port.load()));
  ASSERT_TRUE(spawn_relay_client(client->engine, relay_id, generation));

  const auto refusals = [&] {
    return lines_with(mark, {"RELAY_CLI connect_failed relay=" + label,
                             "stage=register code=relay.join_code_required next_retry_ms="});
  };
  ASSERT_TRUE(eventually([&] { return refusals().size() == 1; }, 10s));
  std::this_thread::sleep_for(1500ms);  // three times the first retry delay
  EXPECT_EQ(refusals().size(), 1u);
  wake_relay_clients(*client->engine);
  ASSERT_TRUE(eventually([&] { return refusals().size() == 2; }, 10s));
  EXPECT_NE(refusals()[1].find("next_retry_ms=500"), std::string::npos);
  EXPECT_EQ(remove_relay_server(*client->engine, to_hex(relay_id)), RelayRefusal::relay_not_found);
}

// A saved relay that is switched off answers without "relay-v1": that is temporary, asked again
// at the table's longest delay, so the client comes back once the relay is switched on again.
TEST(RelayClient, ARelaySwitchedOffAndOnAgainGetsItsClientBack) {
  auto engines = start_trusting_relay();
  auto& [relay, client] = engines;
  ASSERT_TRUE(relay->engine && client->engine);
  const auto relay_id = relay->engine->identity().device.device_id();
  const auto label = short_device_id(relay_id);
  const auto mark = log_now();
  const auto generation = add_relay_entry(*client->engine, relay_id, loopback(relay->engine->listener.port.load()));
  ASSERT_TRUE(spawn_relay_client(client->engine, relay_id, generation));
  const auto connections = [&] { return lines_with(mark, {"RELAY_CLI connected relay=" + label}); };
  ASSERT_TRUE(eventually([&] { return connections().size() == 1; }, 10s));

  ASSERT_FALSE(configure_relay_server(*relay->engine, false, std::nullopt).has_value());
  const auto longest = std::to_string(std::end(kRelayRetryDelays)[-1].count());
  ASSERT_TRUE(eventually(
      [&] {
        return !lines_with(mark, {"RELAY_CLI connect_failed relay=" + label,
                                  "code=relay.not_supported next_retry_ms=" + longest})
                    .empty();
      },
      30s));
  ASSERT_FALSE(configure_relay_server(*relay->engine, true, std::nullopt).has_value());
  // No wake-up: the retry alone brings it back.
  EXPECT_TRUE(eventually([&] { return connections().size() == 2 && connected(*client->engine, relay_id); },
                         std::chrono::milliseconds(std::end(kRelayRetryDelays)[-1]) + 30s));
  (void)remove_relay_server(*client->engine, to_hex(relay_id));
}

TEST(RelayClient, SilenceEndsTheConnectionFailsItsWaitersAndReconnects) {
  auto engines = start_trusting_relay();
  auto& [relay, client] = engines;
  ASSERT_TRUE(relay->engine && client->engine);
  const auto relay_id = relay->engine->identity().device.device_id();
  const auto label = short_device_id(relay_id);
  const auto mark = log_now();
  const auto generation = add_relay_entry(*client->engine, relay_id, loopback(relay->engine->listener.port.load()));
  std::shared_ptr<transport::BroadcastSignal> wake;
  std::shared_ptr<transport::BroadcastSignal> stop;
  {
    std::lock_guard guard(relay_runtime(*client->engine).client_state);
    wake = relay_runtime(*client->engine).relay_connections[relay_id].wake;
    stop = relay_runtime(*client->engine).relay_connections[relay_id].stop;
  }
  // The relay's heartbeats come every 20 s; a read limit below that stands for 60 s of silence.
  RelayClientTimings timings;
  timings.read_limit = 1500ms;
  std::shared_ptr<SessionRuntime> runtime;
  {
    std::lock_guard guard(client->engine->runtime.lock);
    runtime = client->engine->runtime.runtime;
  }
  asio::co_spawn(runtime->executor(),
                 run_relay_client(client->engine, wake, stop, relay_id, generation, std::nullopt, timings),
                 asio::detached);
  const auto connections = [&] { return lines_with(mark, {"RELAY_CLI connected relay=" + label + " peers=0"}); };
  ASSERT_TRUE(eventually([&] { return connections().size() == 1 && connected(*client->engine, relay_id); }, 10s));
  const RelayDeviceId target{0x77};
  auto first = add_waiter(*client->engine, relay_id, target, 1);
  auto second = add_waiter(*client->engine, relay_id, target, 2);

  ASSERT_TRUE(eventually([&] { return connections().size() >= 2; }, 10s));
  const auto failed = lines_with(mark, {"RELAY_CLI connect_failed relay=" + label});
  EXPECT_TRUE(failed.empty()) << failed.front();
  ClientThread thread;
  for (auto* slot : {&first, &second}) {
    auto answer = thread.run((*slot)->receive(std::nullopt));
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->ready.has_value());
    EXPECT_EQ(answer->code, "relay.disconnected");
  }
  {
    std::lock_guard guard(relay_runtime(*client->engine).client_state);
    EXPECT_TRUE(relay_runtime(*client->engine).relay_connections[relay_id].tunnel_waiters.empty());
  }
  // The relay lists the client again after each reconnection.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard guard(relay_runtime(*relay->engine).server_state);
    return relay_runtime(*relay->engine).registered_clients.contains(client->engine->identity().device.device_id());
  }));
  {
    std::lock_guard guard(relay_runtime(*client->engine).client_state);
    relay_runtime(*client->engine).relay_connections.erase(relay_id);
  }
  stop->notify_all();
}

TEST(RelayClient, APeerListForARemovedRelayEndsTheTask) {
  auto engines = start_trusting_relay();
  auto& [relay, client] = engines;
  ASSERT_TRUE(relay->engine && client->engine);
  const auto relay_id = relay->engine->identity().device.device_id();
  const auto label = short_device_id(relay_id);
  const auto client_label = short_device_id(client->engine->identity().device.device_id());
  const auto mark = log_now();
  const auto generation = add_relay_entry(*client->engine, relay_id, loopback(relay->engine->listener.port.load()));
  ASSERT_TRUE(spawn_relay_client(client->engine, relay_id, generation));
  ASSERT_TRUE(eventually([&] { return connected(*client->engine, relay_id); }, 10s));

  // The entry goes without a stop signal; the next peer list finds it gone.
  {
    std::lock_guard guard(relay_runtime(*client->engine).client_state);
    relay_runtime(*client->engine).relay_connections.erase(relay_id);
  }
  const auto erased = log_now();
  ClientThread thread;
  auto other = make_client();
  std::string code;
  {
    std::lock_guard guard(relay_runtime(*relay->engine).server_state);
    code = relay_runtime(*relay->engine).join_code;
  }
  ASSERT_TRUE(thread.run(register_client(*other, relay->engine->listener.port.load(), code)).accepted());
  EXPECT_TRUE(eventually(
      [&] { return !lines_with(erased, {"RELAY_SRV client_disconnected peer=" + client_label}).empty(); }, 10s));
  std::this_thread::sleep_for(1000ms);
  EXPECT_TRUE(lines_with(erased, {"RELAY_CLI connecting relay=" + label}).empty());
  EXPECT_EQ(lines_with(mark, {"RELAY_CLI connected relay=" + label}).size(), 1u);
}

// The entry's live sending end, as an initiator takes it.
RelayControlSender entry_sender(Engine& client, const RelayDeviceId& relay_id) {
  std::lock_guard guard(relay_runtime(client).client_state);
  const auto& sender = relay_runtime(client).relay_connections[relay_id].control_sender;
  return sender ? *sender : RelayControlSender(nullptr);
}

// A RelayTunnelRequest for `target` numbered with the waiter's request id, as an initiator queues it.
protocol::Envelope tunnel_request(const RelayDeviceId& target, std::uint8_t tag) {
  protocol::Envelope request;
  request.protocol_version = 1;
  request.message_type = protocol::MessageType::relay_tunnel_request;
  request.message_id = Bytes(16, 0);
  request.message_id[0] = tag;
  request.session_id = request.message_id;
  request.payload = protocol::RelayTunnelRequest{Bytes(target.begin(), target.end())};
  return request;
}

std::string field_of(const std::string& line, std::string_view name) {
  const auto at = line.find(std::string(name) + "=");
  if (at == std::string::npos) return {};
  const auto start = at + name.size() + 1;
  return line.substr(start, line.find(' ', start) - start);
}

TEST(RelayClient, TunnelAnswersReachTheOldestLiveWaiterAndRefusalsTheirRequest) {
  auto engines = start_trusting_relay();
  auto& [relay, client] = engines;
  ASSERT_TRUE(relay->engine && client->engine);
  const auto relay_id = relay->engine->identity().device.device_id();
  const auto port = relay->engine->listener.port.load();
  ClientThread thread;
  auto target = make_client();
  ASSERT_TRUE(thread.run(register_client(*target, port, join_code_of(*relay->engine))).accepted());
  const auto generation = add_relay_entry(*client->engine, relay_id, loopback(port));
  ASSERT_TRUE(spawn_relay_client(client->engine, relay_id, generation));
  ASSERT_TRUE(eventually([&] { return connected(*client->engine, relay_id); }, 10s));

  // Queued for the target: an initiator that gave up, then two that wait in the order they asked.
  const auto target_id = target->device_id();
  RelayDeviceId offline{};
  offline.fill(0x42);
  auto gave_up = add_waiter(*client->engine, relay_id, target_id, 1);
  gave_up->close();
  auto first = add_waiter(*client->engine, relay_id, target_id, 2);
  auto second = add_waiter(*client->engine, relay_id, target_id, 3);
  auto refused = add_waiter(*client->engine, relay_id, offline, 4);
  const auto mark = log_now();
  auto sender = entry_sender(*client->engine, relay_id);
  ASSERT_TRUE(sender.try_send(tunnel_request(offline, 4)));
  ASSERT_TRUE(sender.try_send(tunnel_request(target_id, 2)));
  ASSERT_TRUE(sender.try_send(tunnel_request(target_id, 3)));

  const auto receive = [&](const std::shared_ptr<OneShot<RelayTunnelAnswer>>& slot) {
    return thread.run(slot->receive(transport::deadline_after(transport::Duration::from_secs(10))));
  };
  auto refusal = receive(refused);
  ASSERT_TRUE(refusal);
  EXPECT_FALSE(refusal->ready);
  EXPECT_EQ(refusal->code, "relay.peer_offline");
  auto first_answer = receive(first);
  auto second_answer = receive(second);
  ASSERT_TRUE(first_answer && first_answer->ready);
  ASSERT_TRUE(second_answer && second_answer->ready);
  // The relay grants in the order it read the requests; the first grant is the first asker's.
  const auto granted = lines_with(mark, {"RELAY_TUN requested tunnel_id=", "to=" + short_device_id(target_id)});
  ASSERT_EQ(granted.size(), 2u);
  EXPECT_EQ(first_answer->ready->tunnel_id, field_of(granted[0], "tunnel_id"));
  EXPECT_EQ(second_answer->ready->tunnel_id, field_of(granted[1], "tunnel_id"));
  EXPECT_FALSE(receive(gave_up).has_value());
  {
    std::lock_guard guard(relay_runtime(*client->engine).client_state);
    EXPECT_TRUE(relay_runtime(*client->engine).relay_connections[relay_id].tunnel_waiters.empty());
  }
  (void)remove_relay_server(*client->engine, to_hex(relay_id));
}

// Envelopes queued on `receiver` until its queue ends (every sender gone).
std::vector<protocol::Envelope> drain_queue(RelayControlReceiver& receiver) {
  std::vector<protocol::Envelope> out;
  const bool ended = eventually([&] {
    for (;;) {
      auto next = receiver.try_receive();
      if (next.envelope) {
        out.push_back(std::move(*next.envelope));
        continue;
      }
      return next.ended;
    }
  });
  EXPECT_TRUE(ended);
  return out;
}

TEST(RelayClient, EveryRenameQueuesOneRegisterOnEachConnectedRelay) {
  auto client = engine_test::start_test_engine(true);
  ASSERT_TRUE(client->engine);
  auto& engine = *client->engine;
  struct Relay {
    const char* name;
    bool connected;
    bool queue;
    std::size_t expected;  // envelopes after all the renames
  };
  const std::vector<Relay> relays = {
      {"connected", true, true, 3},
      {"connection just ended, queue still held", false, true, 0},
      {"connected without a queue", true, false, 0},
  };
  std::vector<RelayDeviceId> ids;
  std::vector<std::optional<RelayControlReceiver>> receivers;
  for (std::size_t i = 0; i < relays.size(); ++i) {
    const RelayDeviceId id{0x31, static_cast<std::uint8_t>(i)};
    ids.push_back(id);
    add_relay_entry(engine, id, loopback(9));
    receivers.emplace_back();
    std::lock_guard guard(relay_runtime(engine).client_state);
    auto& entry = relay_runtime(engine).relay_connections[id];
    entry.connected = relays[i].connected;
    if (relays[i].queue) {
      auto [sender, receiver] = make_relay_control_queue();
      entry.control_sender = std::move(sender);
      receivers.back().emplace(std::move(receiver));
    }
  }
  // Renamed twice in a row, then to the same name again: each call announces.
  const std::vector<std::string> names = {"Desk One", "Desk Two", "Desk Two"};
  for (const auto& name : names) {
    EXPECT_FALSE(update_local_device_display_name(dashboard, &engine, name).error_code.has_value());
  }
  {
    std::lock_guard guard(relay_runtime(engine).client_state);
    for (const auto& id : ids) relay_runtime(engine).relay_connections.erase(id);
  }
  const auto capabilities = relay_register_capabilities(engine);
  for (std::size_t i = 0; i < relays.size(); ++i) {
    SCOPED_TRACE(relays[i].name);
    if (!receivers[i]) continue;
    auto queued = drain_queue(*receivers[i]);
    ASSERT_EQ(queued.size(), relays[i].expected);
    std::multiset<std::string> announced;
    std::set<Bytes> sessions;
    for (const auto& envelope : queued) {
      ASSERT_EQ(envelope.message_type, protocol::MessageType::relay_register);
      const auto& registration = std::get<protocol::RelayRegister>(envelope.payload);
      EXPECT_FALSE(registration.join_code.has_value());
      EXPECT_EQ(registration.platform, "linux");
      EXPECT_EQ(registration.capabilities, capabilities);
      announced.insert(registration.display_name);
      sessions.insert(envelope.session_id);
      // The first message under a session id of its own.
      Bytes expected_id(envelope.session_id.begin(), envelope.session_id.begin() + 8);
      expected_id.resize(16);
      expected_id[15] = 1;
      EXPECT_EQ(envelope.message_id, expected_id);
    }
    if (relays[i].expected > 0) {
      EXPECT_EQ(announced, std::multiset<std::string>(names.begin(), names.end()));
      EXPECT_EQ(sessions.size(), queued.size());
    }
  }
}

// The test plays a relay that has just accepted the client's registration: the client task
// takes over the test's connection, and the test writes frames on the relay's side unchecked.
struct ScriptedRelay {
  ClientThread thread;
  std::optional<transport::TlsListener> listener;
  std::optional<transport::SecureConnection> relay_side;
  RelayDeviceId relay_id{0x6e, 0x01};
  std::uint64_t generation = 0;
};

std::unique_ptr<ScriptedRelay> start_scripted_relay(const std::shared_ptr<Engine>& client) {
  auto out = std::make_unique<ScriptedRelay>();
  auto tls = identity::build_server_tls_config(client->identity().tls);
  if (!tls) return nullptr;
  auto listener = bind_listener(out->thread.context().get_executor(), loopback(0), transport::Duration::from_secs(5),
                                transport::Duration::from_secs(5), transport::TlsConfig::from_ssl_ctx(tls->native_handle()));
  auto connector = build_peer_connector(*client);
  if (!listener || !connector) return nullptr;
  const auto port = transport::listener_local_addr(*listener)->port;
  out->listener.emplace(std::move(listener).value());
  auto pair = out->thread.run(tls_pair(*out->listener, port, *connector));
  if (!pair.server || !pair.client) return nullptr;
  out->relay_side = std::move(pair.server);
  // Reconnecting after a lost connection finds nobody.
  out->generation = add_relay_entry(*client, out->relay_id, loopback(closed_port()));
  RelayRegistration registration;
  registration.connection = std::make_shared<transport::SecureConnection>(std::move(*pair.client));
  registration.device_id = out->relay_id;
  registration.display_name = "Scripted";
  registration.address = loopback(port);
  registration.state.stage = protocol::SessionStage::relay_active;
  if (!spawn_relay_client(client, out->relay_id, out->generation, std::move(registration))) return nullptr;
  return out;
}

protocol::Envelope peer_sync(const std::vector<std::pair<Bytes, std::string>>& peers) {
  protocol::RelayPeerSync sync;
  for (const auto& [id, name] : peers) {
    protocol::RelayPeerInfo info;
    info.device_id = id;
    info.display_name = name;
    info.platform = "linux";
    sync.peers.push_back(std::move(info));
  }
  SessionMessageIds ids{{}, 1};
  ids.session_id.fill(0x5c);
  return next_envelope(ids, std::move(sync), protocol::MessageType::relay_peer_sync);
}

TEST(RelayClient, APeerSyncCountsItsPeersAndOneWithABadDeviceIdEndsTheConnection) {
  auto client = engine_test::start_test_engine(true);
  ASSERT_TRUE(client->engine);
  auto& engine = *client->engine;
  auto relay = start_scripted_relay(client->engine);
  ASSERT_TRUE(relay);
  const auto label = short_device_id(relay->relay_id);
  ASSERT_TRUE(eventually([&] { return !lines_with(engine_test::log_mark(), {"RELAY_CLI connected relay=" + label}).empty(); }, 10s));

  // One peer only the relay knows, one also discovered on the local network.
  const RelayDeviceId far_peer{0x71};
  const RelayDeviceId near_peer{0x72};
  const auto near_key = peer_id_text(near_peer);
  engine.routes.replace_discovered(
      {{near_key, PeerRoute{{loopback(4242)}, {}, ExpectedPeer::peer_id(near_key)}}});
  update_dashboard(dashboard, [&](DashboardState& state) {
    bridge::DashboardDevice device;
    device.device_id = near_key;
    device.display_name = "Near";
    state.devices.push_back(device);
    return true;
  });
  const auto bytes = [](const RelayDeviceId& id) { return Bytes(id.begin(), id.end()); };
  const auto write = [&](const protocol::Envelope& envelope) {
    auto frame = unchecked_frame(envelope);
    return relay->thread.run(transport::write_payload_chunk(*relay->relay_side, frame, [](std::size_t) {})).ok();
  };

  const auto mark = log_now();
  ASSERT_TRUE(write(peer_sync({{bytes(far_peer), "Far"}, {bytes(near_peer), "Near"}})));
  EXPECT_TRUE(eventually([&] {
    return !lines_with(mark, {"RELAY_CLI peer_sync relay=" + label + " total=2 visible_relayed=1 deduped_direct=1"})
                .empty();
  }));
  auto far_route = engine.routes.get(peer_id_text(far_peer));
  ASSERT_TRUE(far_route);
  EXPECT_EQ(far_route->relay_routes, (std::vector<RelayRoute>{{"Scripted", relay->relay_id, far_peer}}));
  auto near_route = engine.routes.get(near_key);
  ASSERT_TRUE(near_route);
  EXPECT_EQ(near_route->candidates, std::vector<transport::SocketAddress>{loopback(4242)});
  EXPECT_EQ(near_route->relay_routes, (std::vector<RelayRoute>{{"Scripted", relay->relay_id, near_peer}}));

  // A list with a 31-byte device id is not a valid message: nothing of it is taken, the
  // connection ends and its waiters hear so.
  auto waiter = add_waiter(engine, relay->relay_id, far_peer, 9);
  const auto bad_mark = log_now();
  Bytes short_id(31, 0x73);
  ASSERT_TRUE(write(peer_sync({{short_id, "Short"}, {bytes(far_peer), "Far"}, {bytes(near_peer), "Near"}})));
  auto answer = relay->thread.run(waiter->receive(transport::deadline_after(transport::Duration::from_secs(10))));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->code, "relay.disconnected");
  EXPECT_TRUE(lines_with(bad_mark, {"RELAY_CLI peer_sync"}).empty());
  // The relay's peers leave the route table once the lost connection is cleaned up.
  EXPECT_TRUE(eventually([&] { return !engine.routes.get(peer_id_text(far_peer)).has_value(); }));
  // The task goes on to reconnect.
  EXPECT_TRUE(eventually([&] { return !lines_with(bad_mark, {"RELAY_CLI connecting relay=" + label}).empty(); }, 10s));
  auto closed = relay->thread.run(transport::read_control_frame_timeout(*relay->relay_side, transport::Duration::from_secs(5)));
  EXPECT_FALSE(closed.ok());

  (void)remove_relay_server(engine, to_hex(relay->relay_id));
  engine.routes.replace_discovered({});
  update_dashboard(dashboard, [&](DashboardState& state) {
    return std::erase_if(state.devices, [&](const auto& device) { return device.device_id == near_key; }) > 0;
  });
}

}  // namespace
}  // namespace pelvane::ffi

// The relay client task against a closed port and against a relay engine of this process:
// its back-off, permanent refusals, lost connections and removal.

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
#include "relay_support.hpp"

namespace pelvane::ffi {
namespace {

using namespace relay_test;
using namespace std::chrono_literals;
using engine_test::eventually;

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

// Log lines written since the mark that contain every one of `parts`.
std::vector<std::string> lines_with(std::uint64_t mark, std::initializer_list<std::string_view> parts) {
  std::vector<std::string> out;
  for (const auto& line : dashboard_log_lines()) {
    if (engine_test::line_number(line) <= mark) continue;
    if (std::all_of(parts.begin(), parts.end(), [&](auto part) { return line.find(part) != std::string::npos; })) {
      out.push_back(line);
    }
  }
  return out;
}

std::uint64_t log_now() {
  const auto lines = dashboard_log_lines();
  return lines.empty() ? 0 : engine_test::line_number(lines.back());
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

bool connected(Engine& client, const RelayDeviceId& relay_id) {
  std::lock_guard guard(relay_runtime(client).client_state);
  auto found = relay_runtime(client).relay_connections.find(relay_id);
  return found != relay_runtime(client).relay_connections.end() && found->second.connected;
}

void trust(Engine& relay, Engine& client) {
  std::lock_guard guard(relay.trust.lock);
  (void)identity::trust_store_set(relay.trust.store, client.identity().device.device_id(),
                                  client.identity().device.public_key(), identity::PeerDecision::accept);
}

std::unique_ptr<engine_test::TestEngine> start_relay_engine() {
  auto relay = engine_test::start_test_engine(true);
  EXPECT_FALSE(configure_relay_server(*relay->engine, true, std::nullopt).error_code.has_value());
  return relay;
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
  const auto saved = dashboard_snapshot().relay.saved_relays;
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
  EXPECT_EQ(remove_relay_server(*client->engine, to_hex(relay_id)).error_code, bridge::DashboardErrorCode::relayNotFound);
  const auto after_removal = failures().size();
  std::this_thread::sleep_for(1500ms);
  EXPECT_LE(failures().size(), after_removal + 1);  // at most the attempt already running
  EXPECT_TRUE(build_relay_snapshot(*client->engine).saved_relays.empty());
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
  EXPECT_EQ(remove_relay_server(*client->engine, to_hex(relay_id)).error_code, bridge::DashboardErrorCode::relayNotFound);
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

  ASSERT_FALSE(configure_relay_server(*relay->engine, false, std::nullopt).error_code.has_value());
  const auto longest = std::to_string(std::end(kRelayRetryDelays)[-1].count());
  ASSERT_TRUE(eventually(
      [&] {
        return !lines_with(mark, {"RELAY_CLI connect_failed relay=" + label,
                                  "code=relay.not_supported next_retry_ms=" + longest})
                    .empty();
      },
      30s));
  ASSERT_FALSE(configure_relay_server(*relay->engine, true, std::nullopt).error_code.has_value());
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

// A relay link naming `signer` at the loopback port of the relay engine.
std::string loopback_link(Engine& signer, std::uint16_t port, const std::string& join_code) {
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  auto nonce = generate_link_nonce();
  const std::vector<transport::SocketAddress> addresses = {loopback(port)};
  auto link = build_relay_link(signer.identity().device, *nonce, addresses, join_code, now, now + 600);
  EXPECT_TRUE(link.ok());
  return link ? *link : std::string();
}

std::string join_code_of(Engine& relay) {
  std::lock_guard guard(relay_runtime(relay).server_state);
  return relay_runtime(relay).join_code;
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
    EXPECT_FALSE(update_local_device_display_name(&engine, name).error_code.has_value());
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
  update_dashboard([&](DashboardState& state) {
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
  update_dashboard([&](DashboardState& state) {
    return std::erase_if(state.devices, [&](const auto& device) { return device.device_id == near_key; }) > 0;
  });
}

// ---- relay peers in the device list ----

struct Listed {
  std::optional<bridge::DashboardDevice> device;
  std::optional<PeerRoute> route;
};

Listed listed(Engine& engine, const std::string& key) {
  Listed out;
  for (auto& device : dashboard_snapshot().devices) {
    if (device.device_id == key) out.device = device;
  }
  out.route = engine.routes.get(key);
  return out;
}

void set_relay_peers(Engine& engine, const RelayDeviceId& relay_id, std::string name,
                     std::vector<RelayPeerRecord> peers) {
  std::lock_guard guard(relay_runtime(engine).client_state);
  auto& entry = relay_runtime(engine).relay_connections[relay_id];
  entry.relay_device_id = relay_id;
  entry.display_name = std::move(name);
  entry.connected = true;
  entry.connected_address = loopback(7000 + relay_id[0]);
  entry.addresses = {loopback(7100 + relay_id[0]), loopback(7000 + relay_id[0])};
  entry.peers = std::move(peers);
}

TEST(RelayPeers, RelayReportsMergeWithDiscoveredPairedTrustedAndOwnDevices) {
  auto test = engine_test::start_test_engine(false);
  ASSERT_TRUE(test->engine);
  auto& engine = *test->engine;
  const auto own = engine.identity().device.device_id();
  const RelayDeviceId north{0x11}, south{0x12};
  const RelayDeviceId shared{0x21}, discovered{0x22}, paired{0x23}, blocked{0x24}, verified{0x25}, south_only{0x26};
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
  const auto discovered_key = peer_id_text(discovered);
  engine.routes.replace_discovered(
      {{discovered_key, PeerRoute{{loopback(4201)}, {}, ExpectedPeer::peer_id(discovered_key)}}});
  const auto paired_key = qr_fallback_id(paired);
  engine.routes.set(paired_key, PeerRoute{{loopback(4301)}, {}, ExpectedPeer::device(paired)});
  update_dashboard([&](DashboardState& state) {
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
    std::lock_guard guard(engine.trust.lock);
    identity::PublicKey key{};
    key.fill(1);
    (void)identity::trust_store_set(engine.trust.store, blocked, key, identity::PeerDecision::block);
    key.fill(2);
    (void)identity::trust_store_set(engine.trust.store, verified, key, identity::PeerDecision::accept);
  }
  rebuild_relay_peer_devices(engine);

  const RelayRoute via_north{"North", north, {}}, via_south{"South", south, {}};
  const auto route_via = [](RelayRoute route, const RelayDeviceId& peer) {
    route.peer_device_id = peer;
    return route;
  };
  struct Row {
    const char* name;
    std::string key;
    bool relay_device;                      // a relay-only device of this key is listed
    std::vector<RelayRoute> relay_routes;   // of the route under `key` (none: no route)
    std::optional<std::vector<transport::SocketAddress>> candidates;
    std::string relay_via, display_name, platform;
    bool trusted, relay_capable;
  };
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
  const auto devices = dashboard_snapshot().devices;
  EXPECT_EQ(std::count_if(devices.begin(), devices.end(), [&](const auto& d) { return d.device_id == discovered_key; }), 1);

  // The south relay goes: its routes and devices go with it, the north relay's stay.
  {
    std::lock_guard guard(relay_runtime(engine).client_state);
    relay_runtime(engine).relay_connections.erase(south);
  }
  rebuild_relay_peer_devices(engine);
  for (const auto& gone : {south_only, verified, south}) EXPECT_FALSE(listed(engine, peer_id_text(gone)).route) << to_hex(gone);
  EXPECT_FALSE(listed(engine, peer_id_text(south_only)).device);
  auto after = listed(engine, peer_id_text(shared));
  ASSERT_TRUE(after.route && after.device);
  EXPECT_EQ(after.route->relay_routes, std::vector<RelayRoute>{route_via(via_north, shared)});
  EXPECT_EQ(after.device->display_name, "Shared N");
  EXPECT_EQ(after.device->platform, "Linux");
  EXPECT_FALSE(after.device->relay_capable);
  auto paired_after = listed(engine, paired_key);
  ASSERT_TRUE(paired_after.route);
  EXPECT_TRUE(paired_after.route->relay_routes.empty());
  EXPECT_EQ(paired_after.route->candidates, std::vector<transport::SocketAddress>{loopback(4301)});

  // The same reports again change nothing.
  const auto revision = dashboard_snapshot().revision;
  const auto generation = engine.routes.generation();
  rebuild_relay_peer_devices(engine);
  EXPECT_EQ(dashboard_snapshot().revision, revision);
  EXPECT_EQ(engine.routes.generation(), generation);

  {
    std::lock_guard guard(relay_runtime(engine).client_state);
    relay_runtime(engine).relay_connections.clear();
  }
  engine.routes.replace_discovered({});
  rebuild_relay_peer_devices(engine);
  update_dashboard([&](DashboardState& state) {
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
    Addresses by_peer_id, by_qr, saved, expected;
  };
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
      if (candidates.empty()) {
        engine.routes.erase(key);
      } else {
        engine.routes.set(key, PeerRoute{candidates, {}, ExpectedPeer::device(relay)});
      }
    }
    EXPECT_EQ(lookup_direct_routes(engine, relay, row.saved), row.expected);
  }
}

std::size_t saved_rows(Engine& engine) {
  std::lock_guard guard(engine.storage.lock);
  auto rows = engine.storage.repository->list_saved_relays();
  return rows ? rows->size() : 0;
}

TEST(RelayJoin, LinksAddressesAndRemoval) {
  auto relay = start_relay_engine();
  auto client = engine_test::start_test_engine(true);
  auto stranger = engine_test::start_test_engine(false);
  ASSERT_TRUE(relay->engine && client->engine && stranger->engine);
  const auto port = relay->engine->listener.port.load();
  const auto code = join_code_of(*relay->engine);
  const auto relay_id = relay->engine->identity().device.device_id();
  using E = bridge::DashboardErrorCode;

  struct Case {
    const char* name;
    std::string input;
    std::optional<E> answer;
  };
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
  EXPECT_EQ(saved_rows(*client->engine), 0u);

  const auto link = loopback_link(*relay->engine, port, code);
  for (int round = 0; round < 2; ++round) {
    const auto joined = join_relay_server(client->engine, link);
    ASSERT_FALSE(joined.error_code.has_value()) << round;
    EXPECT_EQ(saved_rows(*client->engine), 1u);
    EXPECT_TRUE(eventually([&] { return connected(*client->engine, relay_id); }, 10s));
  }
  // The relay and what it lists show up in the device list with a relay route.
  EXPECT_TRUE(eventually([&] {
    auto route = client->engine->routes.get(peer_id_text(relay_id));
    return route && route->expected_peer == ExpectedPeer::device(relay_id) && !route->candidates.empty();
  }));
  // A device that serves as a relay joins no other relay.
  ASSERT_FALSE(configure_relay_server(*client->engine, true, std::nullopt).error_code.has_value());
  EXPECT_EQ(join_relay_server(client->engine, link).error_code, E::relayUnavailable);
  ASSERT_FALSE(configure_relay_server(*client->engine, false, std::nullopt).error_code.has_value());

  std::string upper = to_hex(relay_id);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(remove_relay_server(*client->engine, upper).error_code.has_value());
  EXPECT_EQ(saved_rows(*client->engine), 0u);
  EXPECT_FALSE(client->engine->routes.get(peer_id_text(relay_id)).has_value());
  EXPECT_EQ(remove_relay_server(*client->engine, upper).error_code, E::relayNotFound);
  EXPECT_EQ(remove_relay_server(*client->engine, "xyz").error_code, E::relayNotFound);
}

// An engine that listens on the network does not dial the loopback addresses a relay link
// names: nothing reaches the service of this machine at that port.
TEST(RelayJoin, ALinkNamingThisMachineIsNotDialled) {
  auto relay = start_relay_engine();
  ASSERT_TRUE(relay->engine);
  const int service = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(service, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(service, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(service, 8), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(service, reinterpret_cast<sockaddr*>(&address), &length), 0);

  test_support::TempDir dir;
  EngineStartConfig config;
  config.data_dir = dir.path();
  config.display_name = "network engine";
  config.listen_address = transport::SocketAddress::v4({0, 0, 0, 0}, 0);
  auto client = start_engine(config);
  ASSERT_TRUE(client.ok()) << client.error().code;
  const auto link = loopback_link(*relay->engine, ntohs(address.sin_port), join_code_of(*relay->engine));
  EXPECT_EQ(join_relay_server(*client, link).error_code, bridge::DashboardErrorCode::relayUnavailable);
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
  ASSERT_FALSE(join_relay_server(client->engine, loopback_link(*relay->engine, port, code)).error_code.has_value());
  const auto mark = log_now();

  ClientThread thread;
  auto requester = make_client();
  auto impostor = make_client();
  ASSERT_TRUE(thread.run(register_client(*requester, port, code)).accepted());
  ASSERT_TRUE(thread.run(request_tunnel(*requester, client_id)));
  auto ready = thread.run(read_until<protocol::RelayTunnelReady>(*requester, transport::Duration::from_secs(10)));
  ASSERT_TRUE(ready.has_value());
  auto leg = thread.run(open_leg(port, ready->token));
  ASSERT_TRUE(leg.stream && leg.answer == std::uint8_t{1});
  auto impostor_engine = impostor->identity->engine;
  auto authenticate = [&]() -> asio::awaitable<bool> {
    auto connector = build_peer_connector(*impostor_engine);
    auto connection = co_await transport::connect_tls(std::move(*leg.stream), *connector);
    if (!connection) co_return false;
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
  EXPECT_TRUE(lines_with(mark, {"RECV authenticated peer_id=", "relayed=true"}).empty());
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
  route.relay_routes = {RelayRoute{std::nullopt, engine->identity().device.device_id(), target->device_id()}};
  auto race = [&]() -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    auto connector = build_peer_connector(*engine);
    asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
    auto first = co_await (open_relay_tunnel(*engine, *connector, route) || timer.async_wait(asio::use_awaitable));
    co_return first.index() == 1;
  };
  EXPECT_TRUE(thread.run(race()));
  auto offer = thread.run(read_until<protocol::RelayTunnelOffer>(*target, transport::Duration::from_secs(5)));
  ASSERT_TRUE(offer.has_value());
  EXPECT_EQ(offer->expires_in_ms, 15000u);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard guard(relay_runtime(*engine).server_state);
    return relay_runtime(*engine).tunnels_by_token.empty() && relay_runtime(*engine).tunnel_waiters.empty();
  }));
}

}  // namespace
}  // namespace pelvane::ffi

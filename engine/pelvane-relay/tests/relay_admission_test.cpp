// Admission to the relay server: one relay engine with its listener, scripted clients over
// loopback TLS, and the pure parts (join-code comparison, back-off table, labels).

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "pelvane/base/hex.hpp"
#include "pelvane/dashboard/dashboard.hpp"
#include "pelvane/relay/runtime.hpp"
#include "pelvane/engine_testing/engine_support.hpp"
#include "relay_support.hpp"

namespace pelvane::ffi {
namespace {

using engine_test::dashboard;

using namespace relay_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Turns "ABCD-EFGH" into "abcdefgh"; only ASCII capitals are changed.
std::string lower_without_hyphen(std::string code) {
  std::string out;
  for (char c : code) {
    if (c == '-') continue;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

// Writes the decision straight into the relay's trust store, so no pairing has to run first. The
// store is shared with the running engine, hence the lock.
void set_trust(Engine& relay, const ScriptedClient& client, identity::PeerDecision decision) {
  std::lock_guard guard(relay.trust.lock);
  (void)identity::trust_store_set(relay.trust.store, client.device_id(),
                                  client.identity->engine->identity().device.public_key(), decision);
}

// An empty result from configure_relay_server means success. The engine may be null when starting
// failed, so callers assert on it before use.
std::unique_ptr<engine_test::TestEngine> start_relay() {
  auto relay = engine_test::start_test_engine(true);
  if (relay->engine) {
    auto enabled = configure_relay_server(*relay->engine, true, std::nullopt);
    EXPECT_FALSE(enabled.has_value());
  }
  return relay;
}

// One relay and one failure history run through the whole test, so the steps depend on their order
// and on the time between them.
TEST(RelayAdmission, JoinCodesBackOffAndStandingAuthorisations) {
  ClientThread thread;
  std::vector<std::unique_ptr<ScriptedClient>> clients;
  for (int i = 0; i < 5; ++i) clients.push_back(make_client());
  auto relay_engine = start_relay();
  ASSERT_TRUE(relay_engine->engine);
  auto& relay = *relay_engine->engine;
  const auto port = relay.listener.port.load();
  std::string code;
  {
    std::lock_guard guard(relay_runtime(relay).server_state);
    // Read under the lock because the relay's own threads use the same state.
    code = relay_runtime(relay).join_code;
  }
  // Eight characters and a hyphen.
  ASSERT_EQ(code.size(), 9u);
  auto& a = *clients[0];
  auto& b = *clients[1];
  auto& c = *clients[2];
  auto& verified = *clients[3];
  auto& blocked = *clients[4];
  set_trust(relay, verified, identity::PeerDecision::accept);
  set_trust(relay, blocked, identity::PeerDecision::block);

  // One registration attempt: who tries, with which code, after what pause, and the expected
  // answer, which is "accepted" or an error key.
  struct Step {
    const char* name;
    ScriptedClient* client;
    std::optional<std::string> join_code;
    std::chrono::milliseconds wait_before;
    const char* code;
    bool retryable;
    const char* log;  // a line the step writes, or ""
  };
  // The clients share the loopback address, so a wrong code from one blocks the others. The
  // missing code starts no block, as the next step is still judged on its code. The first wrong
  // code blocks for 1 s, and the refusals inside it do not lengthen it: after 1100 ms a code is
  // checked again. That second failure blocks for 2 s, so 1100 ms later the right code is refused,
  // and after another 1000 ms, 2100 in all, it is accepted.
  const std::vector<Step> steps = {
      {"no code", &a, std::nullopt, 0ms, "relay.join_code_required", false, "reason=join_code_required"},
      {"wrong code", &a, "ZZZZ-ZZZZ", 0ms, "relay.join_code_invalid", false, "reason=join_code_invalid"},
      {"right code inside the block", &a, code, 0ms, "relay.rate_limited", true, "reason=rate_limited"},
      {"another identity on the blocked address", &b, code, 0ms, "relay.rate_limited", true, ""},
      {"wrong code after the first block", &b, "ZZZZ-ZZZZ", 1100ms, "relay.join_code_invalid", false, ""},
      {"second block lasts 2 s", &c, code, 1100ms, "relay.rate_limited", true, ""},
      {"lower case without hyphen", &a, lower_without_hyphen(code), 1000ms, "accepted", false, "auth=join_code"},
      {"authorized registers without a code", &a, std::nullopt, 0ms, "accepted", false, "auth=authorized"},
      {"verified registers without a code", &verified, std::nullopt, 0ms, "accepted", false, "auth=verified"},
      {"blocked is refused at authentication", &blocked, code, 0ms, "identity.device_blocked", false, ""},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    std::this_thread::sleep_for(step.wait_before);
    // Counted before the attempt, so a matching line from an earlier step cannot satisfy this one.
    const auto before = step.log[0] ? engine_test::count_log(relay, step.log) : 0;
    auto answer = thread.run(register_client(*step.client, port, step.join_code));
    EXPECT_EQ(answer.code(), step.code);
    // An accepted registration has no error to look at, and a client refused at authentication may
    // have no ack.
    if (answer.ack && answer.ack->error) {
      EXPECT_EQ(answer.ack->error->retryable, step.retryable);
    }
    if (step.log[0]) {
      // The relay logs on its own threads, so the line may come after the answer.
      EXPECT_TRUE(engine_test::eventually([&] { return engine_test::count_log(relay, step.log) > before; }));
    }
  }
  // A's second registration replaced its first session without a disconnect line.
  const auto a_label = short_device_id(a.device_id());
  EXPECT_EQ(engine_test::count_log(relay, "client_disconnected peer=" + a_label), 0u);
  // The authorisation was stored once, with the cleaned name and the platform label.
  auto snapshot = build_relay_section(relay);
  // Only the client that used the join code is stored here; the verified one got in through the
  // trust store.
  ASSERT_EQ(snapshot.authorized_clients.size(), 1u);
  EXPECT_EQ(snapshot.authorized_clients[0].device_id, to_hex(a.device_id()));
  EXPECT_EQ(snapshot.authorized_clients[0].platform, "Linux");
  EXPECT_TRUE(snapshot.authorized_clients[0].online);
  // The first client, counted once despite registering twice, and the verified one. The other
  // three were never accepted.
  EXPECT_EQ(snapshot.connected_clients.size(), 2u);

  // Revoked: the session ends and the next registration needs the code again.
  auto revoked = revoke_relay_client(relay, to_hex(a.device_id()));
  EXPECT_FALSE(revoked.has_value());
  EXPECT_TRUE(engine_test::log_has(relay, "RELAY_SRV client_disconnected peer=" + a_label + " reason=revoked"));
  // Nobody requested a tunnel, so no such message can arrive and the read has to end without one.
  auto closed = thread.run(read_until<protocol::RelayTunnelReady>(a, transport::Duration::from_secs(5)));
  EXPECT_FALSE(closed.has_value());
  EXPECT_EQ(thread.run(register_client(a, port, std::nullopt)).code(), "relay.join_code_required");
  // Well-formed hex of full length that belongs to no client.
  EXPECT_EQ(revoke_relay_client(relay, std::string(64, 'A')), RelayRefusal::relay_not_found);
  // Upper-case hex finds the client.
  std::string upper = to_hex(verified.device_id());
  // The cast is needed because toupper is undefined for negative char values.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_FALSE(revoke_relay_client(relay, upper).has_value());

  // Switched off: sessions end "revoked" and new registrations are refused.
  EXPECT_FALSE(configure_relay_server(relay, false, std::nullopt).has_value());
  // Even the right code does not help once the server is off.
  EXPECT_EQ(thread.run(register_client(b, port, code)).code(), "relay.server_disabled");
}

TEST(RelayAdmission, ThirtyThirdClientIsRefusedWhileAKnownOneMayReturn) {
  ClientThread thread;
  std::vector<std::unique_ptr<ScriptedClient>> clients;
  // The loop runs to and including the limit, which makes one client more than fits.
  for (std::size_t i = 0; i <= kRelayMaxClients; ++i) clients.push_back(make_client());
  auto relay_engine = start_relay();
  ASSERT_TRUE(relay_engine->engine);
  auto& relay = *relay_engine->engine;
  const auto port = relay.listener.port.load();
  // Trusted clients need no join code, so neither codes nor back-off get in the way of the
  // capacity check.
  for (auto& client : clients) set_trust(relay, *client, identity::PeerDecision::accept);
  for (std::size_t i = 0; i < kRelayMaxClients; ++i) {
    auto answer = thread.run(register_client(*clients[i], port, std::nullopt));
    // Stops the test on a refusal, since the next check reads the ack. The fourth client, with i =
    // 3, must be told of three peers.
    ASSERT_TRUE(answer.accepted()) << i << " " << answer.code();
    // Each newcomer sees every client before it.
    EXPECT_EQ(answer.ack->peers.size(), i);
  }
  // Comes from the very first arrival: one recipient, the newcomer itself, with nobody else to
  // list.
  EXPECT_TRUE(engine_test::log_has(relay, "RELAY_SRV peer_sync recipients=1 peers=0"));
  // This client is trusted as well, so the full relay is the only reason left to refuse it.
  auto last = thread.run(register_client(*clients.back(), port, std::nullopt));
  EXPECT_EQ(last.code(), "relay.capacity_full");
  ASSERT_TRUE(last.ack && last.ack->error);
  // Retryable because a place may become free later.
  EXPECT_TRUE(last.ack->error->retryable);
  EXPECT_EQ(last.ack->error->code, protocol::ErrorCode::relay_busy);
  // The first client still holds its place, so registering again takes no new one and works on a
  // full relay. Its peer list leaves out itself, hence one less than the limit.
  auto again = thread.run(register_client(*clients[0], port, std::nullopt));
  EXPECT_TRUE(again.accepted());
  EXPECT_EQ(again.ack->peers.size(), kRelayMaxClients - 1);
}

// Sends `count` copies of `payload` on the client's control connection; false when one fails.
template <class P>
asio::awaitable<bool> send_many(ScriptedClient& client, const P& payload, protocol::MessageType type, int count) {
  // Each copy gets an envelope and message id of its own. Replies are not read here; they wait on
  // the connection for read_until_sync. Client and payload are held by reference, so both must
  // outlive the run.
  for (int i = 0; i < count; ++i) {
    if (!co_await send_envelope(*client.connection, client.state, next_envelope(client.ids, payload, type))) {
      co_return false;
    }
  }
  co_return true;
}

// Reads until a peer sync arrives: that sync, and how many "relay.rate_limited" errors came
// before it.
struct UntilSync {
  // Empty when the connection ended or nothing came in time.
  std::optional<protocol::RelayPeerSync> sync;
  std::size_t rate_limited = 0;
};
asio::awaitable<UntilSync> read_until_sync(ScriptedClient& client) {
  UntilSync out;
  for (;;) {
    // The 30 s apply to each envelope, not to the whole wait, so a long run of errors does not use
    // them up.
    auto envelope = co_await read_envelope_within(*client.connection, client.state, transport::Duration::from_secs(30));
    if (!envelope) co_return out;
    if (auto* error = std::get_if<protocol::ErrorDetail>(&envelope->payload)) {
      // Adds 1 only when both the key and the retryable flag fit; other errors are read and
      // skipped.
      out.rate_limited += error->message_key == "relay.rate_limited" && error->retryable;
    } else if (auto* sync = std::get_if<protocol::RelayPeerSync>(&envelope->payload)) {
      out.sync = *sync;
      co_return out;
    }
  }
}

// Adds user and system time of the whole process, so scripted clients and relay are measured
// together. User time of 1 s 250000 us and system time of 0 s 500000 us give 1.75. Callers
// subtract two readings.
double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// One client that re-registers or asks for tunnels in a loop: nothing is pushed to the others
// for a registration that changes nothing, the relay's log stays short, and the flood meets
// "relay.rate_limited". The process's CPU time for each flood is printed (relay and client).
TEST(RelayAdmission, FloodsOfRegistrationsAndTunnelRequestsAreBounded) {
  ClientThread thread;
  auto flooder = make_client();
  auto watcher = make_client();
  auto relay_engine = start_relay();
  ASSERT_TRUE(relay_engine->engine);
  auto& relay = *relay_engine->engine;
  const auto port = relay.listener.port.load();
  set_trust(relay, *flooder, identity::PeerDecision::accept);
  set_trust(relay, *watcher, identity::PeerDecision::accept);
  ASSERT_TRUE(thread.run(register_client(*flooder, port, std::nullopt)).accepted());
  ASSERT_TRUE(thread.run(register_client(*watcher, port, std::nullopt)).accepted());
  // Each arrival is pushed to every client, the newcomer included.
  ASSERT_TRUE(thread.run(read_until_sync(*flooder)).sync);
  // The flooder registered first and so gets two lists, its own arrival and the watcher's; the
  // watcher gets one. With these read, the next list on either connection must come from a later
  // change.
  ASSERT_TRUE(thread.run(read_until_sync(*flooder)).sync);
  ASSERT_TRUE(thread.run(read_until_sync(*watcher)).sync);

  const auto flooder_id = flooder->device_id();
  // A rename once the client's allowance is back: every request before it has been handled.
  const auto rename_and_wait = [&](const std::string& name) {
    // The relay may refuse a rename while the flood has used up the allowance, so each poll sends
    // another one until the registered name changes.
    protocol::RelayRegister rename;
    rename.display_name = name;
    return engine_test::eventually(
        [&] {
          (void)thread.run(send_many(*flooder, rename, protocol::MessageType::relay_register, 1));
          std::lock_guard guard(relay_runtime(relay).server_state);
          return relay_runtime(relay).registered_clients.at(flooder_id).display_name == name;
        },
        30s);
  };
  // Gives the number of the newest log line, or 0 for an empty log.
  const auto last_line = [] {
    const auto lines = dashboard_log_lines(dashboard);
    return lines.empty() ? std::uint64_t{0} : engine_test::line_number(lines.back());
  };
  // Subtracts line numbers instead of comparing list lengths, so it does not depend on how many
  // lines the dashboard keeps.
  const auto lines_since = [&](std::uint64_t mark) { return static_cast<std::size_t>(last_line() - mark); };

  // These fields have to equal what the client is registered with. A difference would count as a
  // change and push a peer list before the rename.
  protocol::RelayRegister same;
  same.display_name = "client";
  same.platform = "linux";
  same.capabilities = {"tls", "platform-linux"};
  auto mark = last_line();
  double cpu = process_cpu_seconds();
  ASSERT_TRUE(thread.run(send_many(*flooder, same, protocol::MessageType::relay_register, 10'000)));
  // Waiting here makes the CPU time and the line count below cover the whole flood, not just the
  // part handled so far.
  ASSERT_TRUE(rename_and_wait("renamed"));
  std::printf("re-registrations: 10000 cpu_s=%.2f log_lines=%zu\n", process_cpu_seconds() - cpu, lines_since(mark));
  // The bound covers all 10000 messages together with the renames that follow them.
  EXPECT_LE(lines_since(mark), 100u);
  // The first peer list the watcher gets after the arrivals is the one of the rename.
  auto seen = thread.run(read_until_sync(*watcher));
  ASSERT_TRUE(seen.sync);
  // The watcher is not in its own list, which leaves the flooder.
  ASSERT_EQ(seen.sync->peers.size(), 1u);
  EXPECT_EQ(seen.sync->peers.front().display_name, "renamed");
  // Reads through the replies the flood left behind; at least one of them must be the rate limit.
  EXPECT_GE(thread.run(read_until_sync(*flooder)).rate_limited, 1u);

  protocol::RelayTunnelRequest request;
  // The length has to be 32, because handle_relay_tunnel_request drops other lengths without a
  // reply or a log line. With this id a request gets as far as the offline check.
  request.target_device_id = Bytes(32, 0x42);  // nobody registered
  mark = last_line();
  cpu = process_cpu_seconds();
  ASSERT_TRUE(thread.run(send_many(*flooder, request, protocol::MessageType::relay_tunnel_request, 5'000)));
  // Needs a name different from the last one, or the wait would succeed at once with the flood
  // still unhandled.
  ASSERT_TRUE(rename_and_wait("renamed again"));
  std::printf("tunnel requests: 5000 cpu_s=%.2f log_lines=%zu\n", process_cpu_seconds() - cpu, lines_since(mark));
  EXPECT_LE(lines_since(mark), 100u);
  EXPECT_GE(thread.run(read_until_sync(*flooder)).rate_limited, 1u);
}

// Works on a plain map with times passed in, so it needs no relay and no sleeping.
TEST(RelayAdmission, BackOffDoublesUpToSixtySeconds) {
  std::map<std::string, RegistrationFailure> failures;
  const auto now = Clock::now();
  // The sixth failure blocks for 32 s. Doubling again would give 64, so the cap of 60 applies from
  // the seventh on.
  const std::vector<int> blocks = {1, 2, 4, 8, 16, 32, 60, 60, 60};
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    // Every failure is recorded at the same instant, which makes the difference below the exact
    // block length.
    record_relay_registration_failure(failures, "ip:10.0.0.1", now);
    EXPECT_EQ(failures["ip:10.0.0.1"].blocked_until - now, std::chrono::seconds(blocks[i])) << i;
  }
  // Only the address has failures on record, so the block found below shows that one blocked key
  // is enough.
  RelayRegistrationKeys keys{"ip:10.0.0.1", "id:00"};
  // A result means blocked. The last failure blocks until 60 s, and that instant is already free
  // again.
  EXPECT_TRUE(check_relay_rate_limit(keys, now + 59s, failures));
  EXPECT_FALSE(check_relay_rate_limit(keys, now + 60s, failures));
  // 128 keys at most: the oldest makes room.
  failures.clear();
  // One second apart, so "id:0" is clearly the oldest entry.
  for (int i = 0; i < 128; ++i) {
    record_relay_registration_failure(failures, "id:" + std::to_string(i), now + std::chrono::seconds(i));
  }
  // The 129th key pushes out one entry, and the next oldest stays.
  record_relay_registration_failure(failures, "id:new", now + 200s);
  EXPECT_EQ(failures.size(), 128u);
  EXPECT_FALSE(failures.contains("id:0"));
  EXPECT_TRUE(failures.contains("id:1"));
}

TEST(RelayAdmission, JoinCodeComparisonAndLabels) {
  struct Case {
    const char* server;
    const char* client;
    bool match;
  };
  // Case, spaces and the hyphen make no difference, while one wrong character does. "AB-C" is
  // refused although both sides are equal, so equality alone is not enough for a match.
  for (const auto& row : std::vector<Case>{{"ABCD-EFGH", "abcdefgh", true},
                                           {"ABCD-EFGH", " abcd - efgh ", true},
                                           {"ABCD-EFGH", "ABCD-EFGJ", false},
                                           {"AB-C", "AB-C", false},
                                           {"", "", false}}) {
    EXPECT_EQ(join_codes_match(row.server, row.client), row.match) << row.server << " / " << row.client;
  }
  // Known platforms are found in any letter case and get a display name; an unknown one comes back
  // in lower case.
  EXPECT_EQ(relay_platform_label("IOS"), "iPhone / iPad");
  EXPECT_EQ(relay_platform_label("linux"), "Linux");
  EXPECT_EQ(relay_platform_label("BeOS"), "beos");
  EXPECT_EQ(relay_platform_label(""), "");
  EXPECT_EQ(format_fixed_port(std::nullopt), "none");
  EXPECT_EQ(format_fixed_port(8080), "8080");
  auto generated = generate_relay_join_code();
  ASSERT_TRUE(generated.ok());
  ASSERT_EQ(generated->size(), 9u);
  EXPECT_EQ((*generated)[4], '-');
  // Index 4 is the hyphen; the other eight characters must come from the join-code alphabet.
  for (std::size_t i = 0; i < 9; ++i) {
    if (i != 4) {
      EXPECT_NE(kJoinCodeAlphabet.find((*generated)[i]), std::string_view::npos);
    }
  }
}

// The relay section names the port of its own engine's listener, whatever another engine of the
// process shows in the dashboard.
TEST(RelaySettings, SectionShowsItsOwnEnginesListenerPort) {
  // The argument decides whether the engine opens a listener, so the second engine has none.
  auto listening = engine_test::start_test_engine(true);
  auto quiet = engine_test::start_test_engine(false);
  ASSERT_TRUE(listening->engine && quiet->engine);
  const auto port = listening->engine->listener.port.load();
  ASSERT_NE(port, 0);
  // The dashboard is shared by the process and still shows the first engine's port after the
  // second has started.
  EXPECT_EQ(dashboard_snapshot(dashboard).listener_port, port);
  EXPECT_EQ(build_relay_section(*listening->engine).port, port);
  // An engine without a listener reports 0.
  EXPECT_EQ(relay_current_port(*quiet->engine), 0);
  EXPECT_EQ(build_relay_section(*quiet->engine).port, 0);
}

// Runs without a listener, as it deals with settings and stored state, not connections.
TEST(RelaySettings, CodeOnceMadeIsKeptAndOnlyPublishedOnChange) {
  auto relay_engine = engine_test::start_test_engine(false);
  ASSERT_TRUE(relay_engine->engine);
  auto& relay = *relay_engine->engine;
  // There is no QR payload to show before the server has been switched on.
  EXPECT_EQ(relay_qr_payload(relay).error().code, "relay.server_disabled");
  // A fixed port of 0 is refused, while leaving the port out, as in the next call, is accepted.
  EXPECT_EQ(configure_relay_server(relay, true, std::uint16_t{0}), RelayRefusal::relay_invalid_port);
  EXPECT_FALSE(configure_relay_server(relay, true, std::nullopt).has_value());
  std::string first;
  {
    std::lock_guard guard(relay_runtime(relay).server_state);
    first = relay_runtime(relay).join_code;
  }
  // Enabling a server that is already on must keep the code, or codes already given out would stop
  // working.
  EXPECT_FALSE(configure_relay_server(relay, true, std::nullopt).has_value());
  {
    std::lock_guard guard(relay_runtime(relay).server_state);
    EXPECT_EQ(relay_runtime(relay).join_code, first);
  }
  // The first call publishes whatever is pending, so the revision read next is a steady baseline.
  // The second call has nothing new and must leave it alone.
  publish_relay_snapshot_if_changed(relay);
  const auto revision = dashboard_snapshot(dashboard).revision;
  publish_relay_snapshot_if_changed(relay);
  EXPECT_EQ(dashboard_snapshot(dashboard).revision, revision);
  EXPECT_FALSE(regenerate_relay_join_code(relay).has_value());
  EXPECT_TRUE(engine_test::log_has(relay, "RELAY_SRV join_code_regenerated"));
  // A regenerated code that cannot be stored never comes into force.
  std::string second;
  {
    std::lock_guard guard(relay_runtime(relay).server_state);
    second = relay_runtime(relay).join_code;
  }
  EXPECT_NE(second, first);
  {
    std::lock_guard guard(relay.storage.lock);
    // Without a repository the next store attempt has to fail.
    relay.storage.repository.reset();
  }
  // The refusal and the unchanged code belong together: a new code takes effect only after it has
  // been stored.
  EXPECT_EQ(regenerate_relay_join_code(relay), RelayRefusal::relay_unavailable);
  {
    std::lock_guard guard(relay_runtime(relay).server_state);
    EXPECT_EQ(relay_runtime(relay).join_code, second);
  }
}

}  // namespace
}  // namespace pelvane::ffi

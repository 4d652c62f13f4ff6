/*
 * Checks the rules a session applies around a peer: how messages are numbered, which stable codes
 * failures carry, what a hello announces and reads, and how trust and routes are looked up. The
 * plain tests call functions on values alone, while the fixture tests work on a started engine
 * with a data folder of its own. Trust tests follow one path: a decision is recorded,
 * classification reads it back, and the trust file, the device row and the rules in memory are
 * compared. State shared with the engine is read under the lock that belongs to it.
 */
#include <filesystem>
#include <fstream>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "pelvane/context/engine.hpp"
#include "pelvane/context/routes.hpp"
#include "pelvane/dashboard/parts.hpp"
#include "pelvane/dashboard/start.hpp"
#include "pelvane/dashboard/transfers.hpp"
#include "pelvane/engine_testing/test_files.hpp"
#include "pelvane/links/link_errors.hpp"
#include "pelvane/relay/runtime.hpp"
#include "pelvane/session/authentication.hpp"
#include "pelvane/session/envelopes.hpp"
#include "pelvane/session/peer_checks.hpp"
#include "pelvane/testing/coroutine.hpp"

namespace pelvane::ffi {
namespace {

using test_support::run;

// Gives each test a freshly started engine on an empty data folder, so trust files and device rows
// of one test cannot reach another. No listener is started, which is why a hello has no port until
// a test sets one.
class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs apart. A process id can come round again, so
    // leftovers under the same name are removed before the engine starts.
    dir = std::filesystem::temp_directory_path() /
          ("pelvane-ffi-test-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    EngineStartConfig config;
    config.data_dir = dir;
    config.display_name = "test engine";
    config.start_listener = false;
    auto started = start_engine(config);
    ASSERT_TRUE(started.ok()) << started.error().code << " " << started.error().detail;
    engine = *started;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Each call generates a new key, so two calls in one test give two different devices.
  identity::VerifiedPeer other_peer() {
    auto other = identity::generate_identity_key();
    return identity::VerifiedPeer{"", other->device_id(), other->public_key()};
  }

  std::filesystem::path dir;
  std::shared_ptr<Engine> engine;
};

TEST(Envelopes, MessageIdsCountFromOneAndStopAtTheTop) {
  SessionMessageIds ids;
  // The session id becomes a0, a1 and so on up to af, so its bytes are easy to spot inside the
  // message id.
  for (std::size_t i = 0; i < 16; ++i) ids.session_id[i] = static_cast<std::uint8_t>(0xa0 + i);
  auto first = next_envelope(ids, protocol::RelayHeartbeat{1}, protocol::MessageType::relay_heartbeat);
  EXPECT_EQ(first.protocol_version, 1u);
  EXPECT_EQ(first.session_id, Bytes(ids.session_id.begin(), ids.session_id.end()));
  // The message id is the first eight bytes of the session id followed by a 64-bit counter,
  // highest byte first. The first message has counter 1.
  const Bytes expected = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(first.message_id, expected);
  EXPECT_FALSE(first.in_reply_to.has_value());
  auto second = next_envelope(ids, protocol::RelayHeartbeat{2}, protocol::MessageType::relay_heartbeat);
  EXPECT_EQ(second.message_id.back(), 2);
  // At the largest value the counter stays where it is. Wrapping round would give 0 and then ids
  // already used, so the two envelopes below share one id although their payloads differ.
  ids.next_counter = std::numeric_limits<std::uint64_t>::max();
  auto top = next_envelope(ids, protocol::RelayHeartbeat{3}, protocol::MessageType::relay_heartbeat);
  auto again = next_envelope(ids, protocol::RelayHeartbeat{4}, protocol::MessageType::relay_heartbeat);
  EXPECT_EQ(top.message_id, again.message_id);
  EXPECT_EQ(top.message_id.back(), 0xff);
}

TEST(Envelopes, EngineFailureMessage) {
  auto failure = engine_failure("connection", "connection.peer_unreachable");
  EXPECT_EQ(failure.code, "connection.peer_unreachable");
  EXPECT_EQ(failure.stage, "connection");
  // The text is put together from the two arguments, with the code repeated word for word so that
  // it can be found again from the message.
  EXPECT_EQ(failure.message, "Operation failed during connection. Stable engine code: connection.peer_unreachable.");
}

TEST(LinkErrors, Codes) {
  using K = ConnectionLinkErrorKind;
  EXPECT_EQ(link_error_code(ConnectionLinkError::of(K::Scheme)), "connection.qr_scheme");
  // The version number does not show up in the code; version 2 and any other bad version would be
  // told apart elsewhere than here.
  EXPECT_EQ(link_error_code(ConnectionLinkError::bad_version(2)), "connection.qr_version");
  EXPECT_EQ(link_error_code(ConnectionLinkError::of(K::TooLarge)), "connection.qr_too_large");
  // Among the invalid fields, "addresses" has a code of its own. The name must match exactly, so
  // "join_code" and even "Addresses" fall to the general field code.
  EXPECT_EQ(link_error_code(ConnectionLinkError::invalid_field("addresses", "address count must be within 1..=8")),
            "connection.invalid_address");
  EXPECT_EQ(link_error_code(ConnectionLinkError::invalid_field("join_code", "x")), "connection.qr_invalid_field");
  EXPECT_EQ(link_error_code(ConnectionLinkError::invalid_field("Addresses", "x")), "connection.qr_invalid_field");
  EXPECT_EQ(link_error_code(ConnectionLinkError::of(K::Expired)), "connection.qr_expired");
  EXPECT_EQ(link_error_code(ConnectionLinkError::of(K::Lifetime)), "connection.qr_lifetime");
  EXPECT_EQ(link_error_code(ConnectionLinkError::of(K::Tampered)), "connection.qr_tampered");
  EXPECT_EQ(link_error_code(ConnectionLinkError::of(K::IdentityMismatch)), "connection.identity_mismatch");
  EXPECT_EQ(connection_random_failed_code(), "connection.random_failed");
  EXPECT_EQ(relay_route_label(), "Relay");
}

TEST(PeerHello, PlatformPortAndLabels) {
  // One row is what a peer's hello says and what should be read from it. An empty expected_port
  // means that the port counts as not announced.
  struct Case {
    std::vector<std::string> capabilities;
    std::optional<std::uint32_t> port;
    std::string platform;
    std::optional<std::uint16_t> expected_port;
  };
  const std::vector<Case> cases = {
      {{"tls", "platform-linux"}, 65535, "Linux", 65535},
      {{"platform-macos"}, 0, "macOS", std::nullopt},
      {{"platform-ios"}, 70000, "iPhone / iPad", std::nullopt},
      {{"platform-"}, 1, "Other", 1},
      {{"platform"}, std::nullopt, "", std::nullopt},
      {{"platform-android", "platform-windows"}, std::nullopt, "Android", std::nullopt},
  };
  // Ports 1 and 65535 are taken, while 0 and 70000 are dropped because they do not name a usable
  // 16-bit port. For the platform the first word starting with "platform-" wins: an ending that is
  // not known gives "Other", and "platform" without the dash does not count.
  for (const auto& row : cases) {
    protocol::Hello hello;
    hello.capabilities = row.capabilities;
    hello.listen_port = row.port;
    auto facts = peer_platform_and_port(hello);
    EXPECT_EQ(facts.platform, row.platform);
    EXPECT_EQ(facts.port, row.expected_port);
  }
  // With no platform word the label is "Unknown", whereas peer_platform_and_port leaves the
  // platform empty in that case.
  EXPECT_EQ(platform_label({"tls"}), "Unknown");
  // The short form is the first six bytes in hex, twelve characters; the seventh byte, 05, no
  // longer shows.
  EXPECT_EQ(short_device_id(identity::DeviceId{0xab, 0xcd, 1, 2, 3, 4, 5}), "abcd01020304");
}

TEST_F(EngineFixture, HelloAnnouncesThisDevice) {
  SessionMessageIds ids;
  identity::Nonce nonce{};
  nonce[0] = 9;
  auto envelope = build_hello(*engine, ids, nonce, true);
  const auto& hello = std::get<protocol::Hello>(envelope.payload);
  EXPECT_EQ(envelope.message_type, protocol::MessageType::hello);
  EXPECT_EQ(hello.display_name, "test engine");
  // Compared as a whole list, so order matters as well. The last word names the platform the test
  // runs on, so this expectation holds on Linux.
  const std::vector<std::string> words = {"tls", "blake3", "files-v1", "resume-v1",
                                          "receive-plan-v1", "clipboard-v1", "platform-linux"};
  EXPECT_EQ(hello.capabilities, words);
  const std::vector<std::string> required = {"tls", "blake3", "resume-v1"};
  EXPECT_EQ(hello.required_capabilities, required);
  EXPECT_FALSE(hello.listen_port.has_value());  // no listener bound
  // Sets the port by hand in place of a bound listener; build_hello reads it anew on each call.
  set_listener_port(*engine, 4242);
  auto with_port = build_hello(*engine, ids, nonce, true);
  EXPECT_EQ(std::get<protocol::Hello>(with_port.payload).listen_port, 4242u);
  // The port is set by now, so its absence comes from the last argument alone: only a hello built
  // with true announces it.
  auto server_side = build_hello(*engine, ids, nonce, false);
  EXPECT_FALSE(std::get<protocol::Hello>(server_side.payload).listen_port.has_value());
  {
    // The flag is changed under the relay's own lock, and the block releases it before the
    // capabilities are read.
    std::lock_guard guard(relay_runtime(*engine).server_state);
    relay_runtime(*engine).server_enabled = true;
  }
  // The relay word is added at the end while the relay server is enabled, so the words before it
  // keep their places.
  EXPECT_EQ(local_capabilities(*engine).back(), "relay-v1");
}

TEST_F(EngineFixture, HelloChecks) {
  // A heartbeat in place of the hello is refused by its payload type.
  EXPECT_EQ(expect_hello(protocol::make_envelope({}, {}, protocol::RelayHeartbeat{})).error().code,
            "session.expected_hello");
  protocol::Hello hello;
  // A nonce of 31 bytes is refused, not filled up to the expected length.
  hello.nonce = Bytes(31, 1);
  EXPECT_EQ(peer_nonce(hello).error().code, "identity.invalid_nonce");
}

TEST_F(EngineFixture, ExpectedPeerChecks) {
  auto peer = other_peer();
  // The same peer is accepted in three ways: with no expectation, by its device id and by the text
  // form of that id.
  const auto text = peer_id_text(peer.device_id);
  EXPECT_TRUE(check_expected_peer(*engine, peer, ExpectedPeer::any()).ok());
  EXPECT_TRUE(check_expected_peer(*engine, peer, ExpectedPeer::device(peer.device_id)).ok());
  EXPECT_TRUE(check_expected_peer(*engine, peer, ExpectedPeer::peer_id(text)).ok());
  EXPECT_EQ(check_expected_peer(*engine, peer, ExpectedPeer::device({})).error().code,
            "identity.peer_not_at_address");
  std::string upper = text;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The text form is compared letter by letter, case included, so an upper-case copy of the right
  // id is a different id.
  EXPECT_EQ(check_expected_peer(*engine, peer, ExpectedPeer::peer_id(upper)).error().code,
            "identity.peer_not_at_address");
  // The public key is left empty here, so the device id alone decides that the engine has reached
  // itself.
  EXPECT_EQ(check_self_connection(*engine, {"", engine->identity().device.device_id(), {}}).error().code,
            "identity.self_connection");
  EXPECT_TRUE(check_self_connection(*engine, peer).ok());
}

// Another identity where a known device's PeerId was expected is another device (a copied id),
// not a key change: the known device keeps its trust entry, its stored row and its rule.
TEST_F(EngineFixture, AnotherIdentityUnderAKnownPeerIdChangesNothing) {
  auto known = other_peer();
  // Creates what must survive the check below: the entry in the trust file and the device row with
  // the name "known".
  ASSERT_TRUE(record_peer_trust(*engine, known, "known", true, identity::PeerDecision::accept).ok());
  {
    std::lock_guard guard(engine->storage.lock);
    ASSERT_TRUE(engine->storage.repository->set_auto_receive(known.device_id, true, 1000).ok());
  }
  // The rule was written straight to the repository, so the copy in memory has to be loaded again
  // before it shows there.
  ASSERT_TRUE(reload_auto_receive_rules(*engine).ok());
  const auto trust_file = dir / "peer.trust";
  // The full content is kept, so any rewrite that changes the file would be noticed.
  const auto trust_before = test_support::read_file(trust_file);
  auto impostor = other_peer();
  auto checked = check_expected_peer(*engine, impostor, ExpectedPeer::peer_id(peer_id_text(known.device_id)));
  EXPECT_EQ(checked.error().code, "identity.peer_not_at_address");
  EXPECT_EQ(test_support::read_file(trust_file), trust_before);
  {
    std::lock_guard guard(engine->storage.lock);
    auto row = engine->storage.repository->get_device(known.device_id);
    ASSERT_TRUE(row.ok() && row->has_value());
    EXPECT_EQ((*row)->display_name, "known");
    // The refused identity must not leave a device row of its own behind either.
    auto stranger = engine->storage.repository->get_device(impostor.device_id);
    ASSERT_TRUE(stranger.ok());
    EXPECT_FALSE(stranger->has_value());
  }
  // Taken after the storage guard has ended with its block, so the two locks are not held
  // together.
  std::lock_guard guard(dashboard_parts(*engine).rules.lock);
  ASSERT_EQ(dashboard_parts(*engine).rules.auto_receive.size(), 1u);
  EXPECT_TRUE(dashboard_parts(*engine).rules.auto_receive[0].enabled);
}

TEST_F(EngineFixture, TrustRecordingWritesOnlyWhatChanges) {
  auto peer = other_peer();
  const auto trust_file = dir / "peer.trust";
  // Classified before anything is recorded, the only moment at which this peer is a first contact.
  EXPECT_EQ(classify_peer_trust(*engine, peer).first_contact, true);
  ASSERT_TRUE(record_peer_trust(*engine, peer, "first", true, identity::PeerDecision::accept).ok());
  ASSERT_TRUE(std::filesystem::exists(trust_file));
  const auto written = std::filesystem::last_write_time(trust_file);
  auto again = classify_peer_trust(*engine, peer);
  EXPECT_EQ(again.decision, identity::PeerDecision::accept);
  EXPECT_FALSE(again.first_contact);
  // Removing the file makes a write visible: if the next call wrote the trust store, the file
  // would be back.
  std::filesystem::remove(trust_file);
  ASSERT_TRUE(record_peer_trust(*engine, peer, "again", false, identity::PeerDecision::accept).ok());
  EXPECT_FALSE(std::filesystem::exists(trust_file));  // a verified peer only refreshes its row
  (void)written;

  // The flag is false again, but now the decision differs from the recorded one. It therefore has
  // to take effect, both in classification and in the list of blocked devices in memory.
  ASSERT_TRUE(record_peer_trust(*engine, peer, "blocked", false, identity::PeerDecision::block).ok());
  EXPECT_EQ(classify_peer_trust(*engine, peer).decision, identity::PeerDecision::block);
  std::lock_guard guard(dashboard_parts(*engine).rules.lock);
  ASSERT_EQ(dashboard_parts(*engine).rules.blocked.size(), 1u);
  EXPECT_EQ(dashboard_parts(*engine).rules.blocked[0], peer.device_id);
}

TEST_F(EngineFixture, RouteLookupsAndWaits) {
  DeviceIdBytes x{};
  x[0] = 1;
  DeviceIdBytes y{};
  y[0] = 2;
  // Both entries expect the device x, one by the text of its id and one by its bytes, so that
  // either form can be matched by identity.
  PeerRoute by_text{{}, {}, ExpectedPeer::peer_id(peer_id_text(x))};
  PeerRoute by_device{{transport::SocketAddress::v4({10, 0, 0, 1}, 9)}, {}, ExpectedPeer::device(x, 1)};
  // Set in the order b, a, c, so that finding "a-key" first cannot come from the order of
  // insertion.
  engine->routes.set("b-key", by_text);
  engine->routes.set("a-key", by_device);
  engine->routes.set("c-any", PeerRoute{});
  // An absent key falls back to the first matching entry in key order.
  EXPECT_EQ(lookup_peer_route(*engine, "missing", x), by_device);
  // An existing key is returned as it is, although its entry expects x and the question was for y.
  // Identity matters only in the fallback.
  EXPECT_EQ(lookup_peer_route(*engine, "b-key", y), by_text);
  // "c-any" would accept any peer but is not used as a fallback: an entry without a fixed identity
  // says nothing about where y is.
  EXPECT_FALSE(lookup_peer_route(*engine, "missing", y).has_value());
  EXPECT_EQ(find_route_key_by_identity(*engine, x), "a-key");
  EXPECT_FALSE(find_route_key_by_identity(*engine, DeviceIdBytes{}).has_value());  // AnyPeer never

  asio::io_context ctx;
  // The route is already there, so the wait has nothing to wait for.
  EXPECT_EQ(run(ctx, wait_for_peer_route(*engine, "c-any")), PeerRoute{});
  // The timer shares the context with the wait, so the route is set about 50 ms after the wait has
  // begun, on the same thread.
  asio::steady_timer writer(ctx, std::chrono::milliseconds(50));
  writer.async_wait([&](std::error_code) { engine->routes.set("late", by_text); });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run(ctx, wait_for_peer_route(*engine, "late")), by_text);
  // The upper limit leaves room for a slow machine and still catches a wait that misses the new
  // route and lingers.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace pelvane::ffi

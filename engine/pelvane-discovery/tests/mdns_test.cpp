// The adapter's own logic over a scripted responder: validation order, the rotation of
// verifications, and what the event stream does to it. The Avahi mapping itself is exercised
// end to end in the namespace tests.

#include <gtest/gtest.h>

#include "pelvane/discovery/codes.hpp"
#include "pelvane/discovery/detail/responder.hpp"

namespace pelvane::discovery {
namespace {

using namespace std::chrono_literals;

// Lives outside the responder because the adapter takes ownership of that object, while the test
// still needs to read the log and push events. It must outlive the adapter, hence its declaration
// first in each test.
struct Script {
  std::vector<std::string> calls;
  std::vector<std::string> verified;
  std::shared_ptr<detail::EventChannel> channel;
  // Compared with the name on each call, so a test can switch a failure on or off in the middle of
  // a run.
  std::string fail_on;  // call name that fails
};

class ScriptedResponder final : public detail::Responder {
 public:
  explicit ScriptedResponder(Script& script) : m_script(script) {}
  detail::ResponderResult build(const detail::ServiceRecord&) override { return call("build"); }
  detail::ResponderResult register_service() override { return call("register"); }
  // Each successful browse makes a new channel and replaces the one in the script. Tests therefore
  // push through script.channel each time instead of keeping a copy, which could be a channel no
  // longer in use.
  Result<std::shared_ptr<detail::EventChannel>, std::string> browse() override {
    if (auto r = call("browse"); !r) return fail(r.error());
    m_script.channel = std::make_shared<detail::EventChannel>();
    return m_script.channel;
  }
  detail::ResponderResult stop_browse() override { return call("stop_browse"); }
  // The name is recorded only once the call has succeeded, so verified lists completed requests
  // while calls also counts failed ones. The timeout is ignored.
  detail::ResponderResult verify(const std::string& name, std::chrono::milliseconds) override {
    if (auto r = call("verify"); !r) return r;
    m_script.verified.push_back(name);
    return {};
  }
  detail::ResponderResult unregister() override { return call("unregister"); }
  detail::ResponderResult shutdown() override { return call("shutdown"); }
  std::string full_name(const std::string& instance) const override { return instance + "._pelvane._tcp.local"; }

 private:
  // Logs before checking for the scripted failure, so an empty calls list proves that the
  // responder was not touched at all.
  detail::ResponderResult call(const std::string& name) {
    m_script.calls.push_back(name);
    if (name == m_script.fail_on) return fail(std::string("scripted failure"));
    return {};
  }
  Script& m_script;
};

// A valid baseline: the tests below either start with it as it is or spoil one field.
DiscoveryAdvertisement advertisement() {
  DiscoveryAdvertisement a;
  a.display_name = "Desk";
  a.peer_id[0] = 0xaa;
  a.capabilities = {"tls", "blake3", "files-v1", "platform-linux"};
  a.port = 7000;
  return a;
}

// The id goes into both the last byte of the peer id and the last byte of the address, so 3 gives
// 10.0.0.3. The name is used whole, without the service suffix, which lets tests compare plain
// names such as n3. The address has port 0, as the port is carried by the service record and its
// TXT entry.
detail::ResolvedService service(const std::string& name, std::uint8_t id) {
  detail::ResolvedService s;
  s.full_name = name;
  s.port = 7000;
  PeerId peer{};
  peer[15] = id;
  s.txt = {{"v", "1"}, {"id", device_id_to_hex(peer)}, {"name", "P"}, {"caps", "tls"}, {"port", "7000"}};
  s.addresses = {SocketAddress::v4({10, 0, 0, id}, 0)};
  return s;
}

// Each row spoils one part of the advertisement and names the exact field and reason expected. The
// row with 129 bytes and a NUL breaks two rules and so fixes their order. Four words of 48 bytes
// make 192, and the three commas between them bring the joined text to 195, over the bound.
TEST(MdnsAdapter, StartRefusesBadAdvertisementsBeforeRegistering) {
  struct Case {
    const char* name;
    void (*change)(DiscoveryAdvertisement&);
    const char* field;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"129 bytes with a NUL: length first",
       [](DiscoveryAdvertisement& a) { a.display_name = std::string(128, 'n') + std::string(1, '\0'); },
       "advertisement.display_name", "must be within 1..=128 UTF-8 bytes"},
      {"NUL", [](DiscoveryAdvertisement& a) { a.display_name = std::string("a\0b", 3); }, "advertisement.display_name",
       "must not contain NUL"},
      {"port 0", [](DiscoveryAdvertisement& a) { a.port = 0; }, "advertisement.port", "must be non-zero"},
      {"no capability", [](DiscoveryAdvertisement& a) { a.capabilities.clear(); }, "advertisement.capabilities",
       "must contain bounded ASCII labels"},
      {"joined text over 192 bytes", [](DiscoveryAdvertisement& a) { a.capabilities.assign(4, std::string(48, 'c')); },
       "advertisement.capabilities", "must contain bounded ASCII labels"},
      {"comma inside a word", [](DiscoveryAdvertisement& a) { a.capabilities = {"a,b"}; }, "advertisement.capabilities",
       "must contain bounded ASCII labels"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    Script script;
    auto a = advertisement();
    row.change(a);
    auto started = detail::start_with_responder(a, std::make_unique<ScriptedResponder>(script));
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().code(), codes::invalid_field);
    EXPECT_EQ(started.error().field, row.field);
    EXPECT_EQ(started.error().reason, row.reason);
    // No call logged means validation finished before the responder was asked to build anything.
    EXPECT_TRUE(script.calls.empty());
  }
  // Fails each startup stage in turn and checks that the error names the stage.
  for (const char* failing : {"build", "register", "browse"}) {
    Script script;
    script.fail_on = failing;
    auto started = detail::start_with_responder(advertisement(), std::make_unique<ScriptedResponder>(script));
    ASSERT_FALSE(started.ok());
    // The build stage is reported under a longer operation word than the scripted call name; the
    // other two match. The std::string makes this a comparison of text, not of pointers.
    const std::string expected_op = failing == std::string("build") ? "build_advertisement" : failing;
    EXPECT_EQ(started.error().detail(), expected_op + ": scripted failure");
  }
}

TEST(MdnsAdapter, RotationOfVerifications) {
  // The walk starts at the cursor and wraps, and a limit of 32 is capped at the 5 entries, so no
  // index repeats.
  EXPECT_EQ(detail::rotation_walk(5, 3, 32), (std::vector<std::size_t>{3, 4, 0, 1, 2}));
  // A cursor past the end is taken modulo the count: 8 over 5 entries starts at 3, and the limit
  // of 2 ends the walk at 4.
  EXPECT_EQ(detail::rotation_walk(5, 8, 2), (std::vector<std::size_t>{3, 4}));
  EXPECT_TRUE(detail::rotation_walk(0, 0, 32).empty());

  Script script;
  auto adapter = *detail::start_with_responder(advertisement(), std::make_unique<ScriptedResponder>(script));
  // Own instance first: it is reported but never verified.
  script.channel->push(detail::ResponderResolved{service(adapter.own_instance(), 0xaa)});
  for (std::uint8_t i = 1; i <= 5; ++i) {
    script.channel->push(detail::ResponderResolved{service("n" + std::to_string(i), i)});
  }
  // Six events are due: the adapter's own instance and the five named services. Receiving them is
  // what lets the adapter learn the names before the first pass.
  for (int i = 0; i < 6; ++i) {
    auto event = receive_discovery_event(adapter, 1s);
    ASSERT_TRUE(event.ok());
    ASSERT_TRUE(event->has_value());
    EXPECT_TRUE(std::holds_alternative<Observed>(**event));
  }
  // Takes the first three names and leaves the cursor at 3, which the next pass starts from.
  ASSERT_TRUE(verify_next_service(adapter, 3).ok());
  EXPECT_EQ(script.verified, (std::vector<std::string>{"n1", "n2", "n3"}));
  // Cursor 3: the walk goes 4, 5, 1, 2, 3; the three still verifying are skipped.
  script.verified.clear();
  ASSERT_TRUE(verify_next_service(adapter, 32).ok());
  EXPECT_EQ(script.verified, (std::vector<std::string>{"n4", "n5"}));

  // A removed name leaves the rotation and is never verified again.
  script.channel->push(detail::ResponderRemoved{"n5"});
  auto removed = receive_discovery_event(adapter, 1s);
  ASSERT_TRUE(removed.ok() && removed->has_value());
  EXPECT_EQ(std::get<Removed>(**removed).instance, "n5");
  EXPECT_TRUE(verify_next_service(adapter, 0).ok());

  // A failing verification stops the pass with its operation word.
  script.fail_on = "verify";
  // A separate adapter with one name not yet verified makes sure the pass reaches the responder;
  // names still verifying in the first adapter would be skipped.
  Script fresh;
  auto other = *detail::start_with_responder(advertisement(), std::make_unique<ScriptedResponder>(fresh));
  fresh.channel->push(detail::ResponderResolved{service("m1", 1)});
  ASSERT_TRUE(receive_discovery_event(other, 1s).ok());
  fresh.fail_on = "verify";
  auto failed = verify_next_service(other, 32);
  ASSERT_FALSE(failed.ok());
  // The error carries the adapter's own operation word, not the scripted call name.
  EXPECT_EQ(failed.error().operation, "verify_service");
}

TEST(MdnsAdapter, RotationHolds256Names) {
  Script script;
  auto adapter = *detail::start_with_responder(advertisement(), std::make_unique<ScriptedResponder>(script));
  for (int i = 0; i < 257; ++i) {
    // Zero padding makes text order match numeric order, so the expected last name holds for a
    // rotation kept in arrival order or sorted. All services share one id, which shows that the
    // bound counts names and not devices.
    auto s = service("name-" + std::string(i < 10 ? "00" : i < 100 ? "0" : "") + std::to_string(i), 1);
    script.channel->push(detail::ResponderResolved{s});
    auto event = receive_discovery_event(adapter, 1s);
    ASSERT_TRUE(event.ok() && event->has_value());  // the 257th is still reported
  }
  // The limit of 300 is above the 257 names seen, so the count of 256 comes from the rotation
  // itself. The name left out is name-256, the last to arrive.
  ASSERT_TRUE(verify_next_service(adapter, 300).ok());
  EXPECT_EQ(script.verified.size(), 256u);
  EXPECT_EQ(script.verified.back(), "name-255");
}

TEST(MdnsAdapter, EventStreamAndShutdown) {
  Script script;
  auto adapter = *detail::start_with_responder(advertisement(), std::make_unique<ScriptedResponder>(script));
  // Dropped records and other events keep the wait going until the deadline.
  auto bad = service("bad", 1);
  // Entry 0 is the version, as service() lists it first. A version of 2 makes the record one to
  // drop.
  bad.txt[0].value = "2";
  script.channel->push(detail::ResponderResolved{bad});
  script.channel->push(detail::ResponderOther{});
  // Running out of time is a success without a value, which keeps it apart from the closed channel
  // below, reported as an error.
  auto quiet = receive_discovery_event(adapter, 50ms);
  ASSERT_TRUE(quiet.ok());
  EXPECT_FALSE(quiet->has_value());

  ASSERT_TRUE(refresh_browse(adapter).ok());
  script.channel->close();
  auto ended = receive_discovery_event(adapter, 1s);
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().detail(), "receive: mDNS event channel disconnected");

  // A failed unregister must leave the adapter open, so that the same shutdown can be tried again
  // and succeed.
  script.fail_on = "unregister";
  auto refused = shutdown_discovery(adapter);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().operation, "unregister");
  EXPECT_FALSE(adapter.is_shut_down());
  script.fail_on.clear();
  ASSERT_TRUE(shutdown_discovery(adapter).ok());
  EXPECT_TRUE(adapter.is_shut_down());
  // Clears the log so that the final check sees only calls made after shutdown. Receiving,
  // refreshing and verifying must then succeed without reaching the responder.
  script.calls.clear();
  auto after = receive_discovery_event(adapter, 10s);  // returns at once
  ASSERT_TRUE(after.ok());
  EXPECT_FALSE(after->has_value());
  EXPECT_TRUE(refresh_browse(adapter).ok());
  EXPECT_TRUE(verify_next_service(adapter, 32).ok());
  EXPECT_TRUE(script.calls.empty());
}

}  // namespace
}  // namespace pelvane::discovery

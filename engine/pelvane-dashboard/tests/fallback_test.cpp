// Fallback devices against a real engine: manual addresses and signed connect links, their
// refusals, the route table entries behind them and this device's own connect details.

#include <chrono>

#include <gtest/gtest.h>

#include "pelvane/base/hex.hpp"
#include "pelvane/dashboard/builders.hpp"
#include "pelvane/dashboard/dashboard.hpp"
#include "pelvane/dashboard/fallback.hpp"
#include "pelvane/dashboard/transfers.hpp"
#include "pelvane/engine_testing/engine_support.hpp"
#include "pelvane/links/links.hpp"
#include "pelvane/session/paired_devices.hpp"

namespace pelvane::ffi {
namespace {

using engine_test::dashboard;

using bridge::DashboardErrorCode;
using engine_test::start_test_engine;
using transport::SocketAddress;

std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The key is generated once and kept for the whole process, so links made at different times
// belong to the same device and lead to the same list entry.
const identity::DeviceIdentity& peer_identity() {
  static const identity::DeviceIdentity identity = std::move(identity::generate_identity_key()).value();
  return identity;
}

// Builds a signed link that is valid for 300 s from its start. An offset of -1000 puts the start
// 1,000 s back and the end 700 s back, which makes the link expired on arrival. The order of the
// addresses matters, as the shown name depends on it.
std::string link_of(const identity::DeviceIdentity& identity, std::vector<std::string> addresses,
                    std::int64_t start_offset = 0) {
  std::vector<SocketAddress> parsed = parse_socket_addrs(addresses);
  // The negative offset is converted to unsigned and the sum wraps around, which still gives the
  // time before now that is wanted.
  const std::uint64_t start = now_seconds() + start_offset;
  return std::move(build_connect_link(identity, LinkNonce{}, parsed, start, start + 300)).value();
}

// Works out the id from the text exactly as typed, not from the parsed address. The same address
// written in another way would therefore get another id.
std::string manual_id(std::string_view input) {
  return fallback_device_id("manual", ByteView(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
}

const bridge::DashboardDevice* listed(const bridge::DashboardSnapshot& snapshot, std::string_view id) {
  for (const auto& device : snapshot.devices) {
    if (device.device_id == id) return &device;
  }
  return nullptr;
}

TEST(Fallback, ManualAddresses) {
  auto test = start_test_engine(false);
  auto& engine = *test->engine;
  set_listener_port(engine, 40000);
  struct Case {
    const char* name;
    std::string input;
    std::optional<DashboardErrorCode> code;
  };
  const Case cases[] = {
      {"plain IPv4", "10.0.0.2:80", std::nullopt},
      {"trailing blank", "10.0.0.2:80 ", DashboardErrorCode::invalidConnection},
      {"no port", "10.0.0.2", DashboardErrorCode::invalidConnection},
      {"too long", std::string(2049, '1'), DashboardErrorCode::invalidConnection},
      {"this engine on loopback", "127.0.0.1:40000", DashboardErrorCode::selfConnection},
      {"loopback, another port", "127.0.0.1:40001", std::nullopt},
      {"IPv6", "[fe80::1%2]:9", std::nullopt},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const auto result = add_fallback_connection(dashboard, test->engine, row.input);
    EXPECT_EQ(result.error_code, row.code);
    const auto* device = listed(result.snapshot, manual_id(row.input));
    // An input is listed exactly when it is accepted, so a refusal must not leave an entry behind.
    EXPECT_EQ(device != nullptr, !row.code);
    if (device == nullptr) continue;
    EXPECT_EQ(device->display_name, "Manual " + SocketAddress::parse(row.input)->to_string());
    EXPECT_EQ(device->platform, "Manual connection");
    EXPECT_TRUE(device->reachable);
    EXPECT_FALSE(device->verified);
    auto route = engine.routes.get(device->device_id);
    ASSERT_TRUE(route.has_value());
    // A typed address says nothing about who answers there, so the route accepts any peer and the
    // entry stays unverified.
    EXPECT_EQ(route->expected_peer.tag, ExpectedPeer::Tag::AnyPeer);
  }

  // The same input again: one entry, no error, no new route generation.
  const auto generation = engine.routes.generation();
  const auto again = add_fallback_connection(dashboard, test->engine, "10.0.0.2:80");
  EXPECT_EQ(again.error_code, std::nullopt);
  EXPECT_EQ(engine.routes.generation(), generation);
  EXPECT_EQ(std::count_if(again.snapshot.devices.begin(), again.snapshot.devices.end(),
                          [](const auto& d) { return d.device_id == manual_id("10.0.0.2:80"); }),
            1);
  // The list is kept in order of device id, not in the order in which the devices were added.
  EXPECT_TRUE(std::is_sorted(again.snapshot.devices.begin(), again.snapshot.devices.end(),
                             [](const auto& a, const auto& b) { return a.device_id < b.device_id; }));
  // Without an engine even a well-formed address is refused, with the same code as a malformed
  // one.
  EXPECT_EQ(add_fallback_connection(dashboard, nullptr, "10.0.0.2:80").error_code,
            DashboardErrorCode::invalidConnection);
}

TEST(Fallback, ConnectLinks) {
  auto test = start_test_engine(false);
  auto& engine = *test->engine;
  // The id depends on the device alone and not on its addresses, so every link of this peer leads
  // to one entry.
  const std::string qr_id = qr_fallback_id(peer_identity().device_id());
  std::string tampered = link_of(peer_identity(), {"192.0.2.7:7000"});
  // Port 7000 becomes 7001 after signing. The text keeps its length and its form, so only the
  // signature gives the change away.
  tampered.replace(tampered.find("7000"), 4, "7001");
  struct Case {
    const char* name;
    std::string input;
    std::optional<DashboardErrorCode> code;
    const char* shown_name;
  };
  // The shown name takes the first IPv4 address even when an IPv6 one comes before it, and falls
  // back to the first address if there is no IPv4. The engine's own link is recognised by its
  // device id, since its address is an ordinary one and not loopback.
  const Case cases[] = {
      {"IPv6 then IPv4 is named by the IPv4", link_of(peer_identity(), {"[2001:db8::1]:7000", "192.0.2.7:7000"}),
       std::nullopt, "QR 192.0.2.7:7000"},
      {"IPv6 only is named by its first", link_of(peer_identity(), {"[2001:db8::2]:7000", "[2001:db8::3]:7000"}),
       std::nullopt, "QR [2001:db8::2]:7000"},
      {"expired", link_of(peer_identity(), {"192.0.2.7:7000"}, -1000), DashboardErrorCode::connectionExpired, nullptr},
      {"tampered", tampered, DashboardErrorCode::connectionTampered, nullptr},
      {"wrong scheme", "pelvane://relay/x", DashboardErrorCode::invalidConnection, nullptr},
      {"own link", link_of(engine.identity().device, {"192.0.2.9:7000"}), DashboardErrorCode::selfConnection, nullptr},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const auto result = add_fallback_connection(dashboard, test->engine, row.input);
    EXPECT_EQ(result.error_code, row.code);
    // Refused rows end here. The absence of an entry can't be checked for them, because the
    // accepted rows above have already listed this peer under the same id.
    if (!row.shown_name) continue;
    const auto* device = listed(result.snapshot, qr_id);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->display_name, row.shown_name);
    auto route = engine.routes.get(qr_id);
    ASSERT_TRUE(route.has_value());
    // Unlike a manual address, a link names its device, so the route is tied to that device id.
    EXPECT_TRUE(route->expected_peer.matches(peer_identity().device_id()));
  }

  // Verified in the trust store: the entry says so, with the full device id.
  {
    std::lock_guard guard(engine.trust.lock);
    // The store is changed with its lock held, and the enclosing braces release the lock before
    // the next connection is added.
    ASSERT_TRUE(identity::trust_store_set(engine.trust.store, peer_identity().device_id(),
                                          peer_identity().public_key(), identity::PeerDecision::accept)
                    .ok());
  }
  const auto verified = add_fallback_connection(dashboard, test->engine, link_of(peer_identity(), {"192.0.2.7:7000"}));
  const auto* device = listed(verified.snapshot, qr_id);
  ASSERT_NE(device, nullptr);
  EXPECT_TRUE(device->verified);
  const auto& id = peer_identity().device_id();
  // The entry's own id is the short fallback form, so the full device id is kept in a separate
  // field as hex.
  EXPECT_EQ(device->verified_identity, to_hex(ByteView(id.data(), id.size())));

  // Once discovery lists the peer, the link answers deviceAlreadyListed and the entry goes.
  update_dashboard(dashboard, [&](DashboardState& state) {
    bridge::DashboardDevice discovered;
    // Discovery lists the same peer under another id than the link does, so the duplicate can only
    // be found by working out both from one device id.
    discovered.device_id = peer_id_text(id);
    state.devices.push_back(discovered);
    return true;
  });
  const auto already = add_fallback_connection(dashboard, test->engine, link_of(peer_identity(), {"192.0.2.7:7000"}));
  EXPECT_EQ(already.error_code, DashboardErrorCode::deviceAlreadyListed);
  EXPECT_EQ(listed(already.snapshot, qr_id), nullptr);
  // Only the list entry goes; the route under the fallback id stays in the table.
  EXPECT_TRUE(engine.routes.get(qr_id).has_value());
}

TEST(Fallback, RemoveFallbackDevice) {
  auto test = start_test_engine(false);
  ASSERT_EQ(add_fallback_connection(dashboard, test->engine, "10.0.0.2:80").error_code, std::nullopt);
  const auto before = dashboard_snapshot(dashboard).revision;
  remove_fallback_device(dashboard, "not-a-fallback");
  remove_fallback_device(dashboard, "fallback-unknown");
  // Neither an id without the fallback form nor an unknown fallback id counts as a change, so the
  // revision stays as it was.
  EXPECT_EQ(dashboard_snapshot(dashboard).revision, before);
  remove_fallback_device(dashboard, manual_id("10.0.0.2:80"));
  const auto after = dashboard_snapshot(dashboard);
  EXPECT_GT(after.revision, before);
  EXPECT_EQ(listed(after, manual_id("10.0.0.2:80")), nullptr);
}

TEST(Fallback, ConnectionDetails) {
  auto test = start_test_engine(false);
  auto& engine = *test->engine;
  // The port is set first because the details carry it in each address, as the last check of this
  // test shows.
  set_listener_port(engine, 40000);
  EXPECT_EQ(fallback_connection_details(nullptr).error(), "dashboard.not_initialized");
  const std::uint64_t before = now_seconds();
  auto details = fallback_connection_details(&engine);
  // The outcome depends on the network interfaces of the machine, so having no address is accepted
  // as long as it is reported with its own code.
  if (!details) {
    // A machine without a usable interface address.
    EXPECT_EQ(details.error(), "connection.no_local_address");
    return;
  }
  // The clock may move on during the call, so the expiry is held between 300 s after the time
  // before it and 300 s after the time now.
  EXPECT_GE(details->expires_at, before + 300);
  EXPECT_LE(details->expires_at, now_seconds() + 300);
  // The payload is read back with the same parser that other devices' links go through, which
  // proves that it is complete and correctly signed.
  auto link = parse_connect_link(details->payload, now_seconds());
  ASSERT_TRUE(link.ok());
  EXPECT_EQ(link->device_id, engine.identity().device.device_id());
  EXPECT_EQ(link->expiry, details->expires_at);
  ASSERT_EQ(details->addresses.size(), link->addresses.size());
  // The list shown to the user and the signed link must agree entry by entry: each text is a kind,
  // a blank and the address at the same index in the link.
  for (std::size_t i = 0; i < link->addresses.size(); ++i) {
    const auto& text = details->addresses[i];
    EXPECT_TRUE(text.ends_with(" " + link->addresses[i].to_string())) << text;
    EXPECT_TRUE(text.starts_with("lan ") || text.starts_with("hotspot ") || text.starts_with("other ")) << text;
    EXPECT_EQ(link->addresses[i].port, 40000);
  }
}

}  // namespace
}  // namespace pelvane::ffi

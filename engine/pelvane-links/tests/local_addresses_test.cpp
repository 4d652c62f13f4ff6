/*
 * Checks which local interface addresses go into connect and relay links, and in what order.
 * Hand-made interface lists pass through both ranking functions, and the results are compared as
 * text that joins address, port and rank. The unsorted full list is checked beside the shortened
 * one, and a last test reads the real interfaces of the machine.
 */
#include <gtest/gtest.h>

#include "pelvane/links/local_addresses.hpp"

namespace pelvane::ffi {
namespace {

using transport::SocketAddress;

// The port is 0 because the ranking functions fill in the port they are given, which is why the
// expected texts show 7000.
InterfaceEntry entry(std::string name, std::array<std::uint8_t, 4> ip, bool running = true, bool p2p = false) {
  return {std::move(name), SocketAddress::v4(ip, 0), running, p2p};
}

std::vector<std::string> texts(const std::vector<RankedAddress>& list) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item.address.to_string() + "/" + std::to_string(item.rank));
  return out;
}

TEST(LocalAddresses, RankingTable) {
  struct Case {
    const char* name;
    std::vector<InterfaceEntry> interfaces;
    std::vector<std::string> connect;  // empty: connection.no_local_address
    std::vector<std::string> relay;
  };
  const std::array<std::uint8_t, 16> v6_loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const std::vector<Case> cases = {
      {"wired, second wired, vpn",
       {entry("en0", {192, 168, 1, 20}), entry("en5", {10, 0, 0, 7}), entry("utun3", {100, 100, 1, 1}, true, true)},
       {"10.0.0.7:7000/0", "192.168.1.20:7000/0"},
       {"10.0.0.7:7000/0", "192.168.1.20:7000/0", "100.100.1.1:7000/2"}},
      {"wlan1 is secondary, wlan0 and wlan10 are primary",
       {entry("wlan1", {192, 168, 0, 2}), entry("wlan0", {192, 168, 0, 3}), entry("wlan10", {192, 168, 0, 4})},
       {"192.168.0.3:7000/0", "192.168.0.4:7000/0", "192.168.0.2:7000/1"},
       {"192.168.0.3:7000/0", "192.168.0.4:7000/0", "192.168.0.2:7000/1"}},
      {"upper-case name", {entry("EN0", {10, 1, 1, 1})}, {"10.1.1.1:7000/0"}, {"10.1.1.1:7000/0"}},
      {"unknown kind", {entry("vboxnet0", {192, 168, 56, 1})}, {"192.168.56.1:7000/2"}, {"192.168.56.1:7000/3"}},
      {"public after private of the same rank, never relayed",
       {entry("en0", {203, 0, 113, 5}), entry("en1", {192, 168, 1, 9})},
       {"192.168.1.9:7000/0", "203.0.113.5:7000/0"},
       {"192.168.1.9:7000/0"}},
      {"link-local only in connect links", {entry("eth0", {169, 254, 3, 4})}, {"169.254.3.4:7000/0"}, {}},
      {"alias on two interfaces appears once",
       {entry("eth0", {10, 0, 0, 5}), entry("eth1", {10, 0, 0, 5})},
       {"10.0.0.5:7000/0"},
       {"10.0.0.5:7000/0"}},
      {"loopback, stopped, multicast, zero and IPv6 are skipped",
       {entry("lo", {127, 0, 0, 1}), entry("eth0", {10, 0, 0, 1}, false), entry("eth1", {224, 0, 0, 1}),
        entry("eth2", {0, 0, 0, 0}), {"eth3", SocketAddress::v6(v6_loopback, 0), true, false}},
       {},
       {}},
      {"cellular and peer-to-peer excluded, hotspot and bridge secondary",
       {entry("rmnet0", {10, 9, 9, 9}), entry("p2p0", {192, 168, 49, 1}), entry("ap0", {192, 168, 43, 1}),
        entry("bridge100", {192, 168, 2, 1}), entry("", {10, 0, 0, 9})},
       {"192.168.2.1:7000/1", "192.168.43.1:7000/1", "10.0.0.9:7000/2"},
       {"192.168.2.1:7000/1", "192.168.43.1:7000/1", "10.0.0.9:7000/3"}},
      {"point-to-point: excluded from connect links, tunnels kept for relays",
       {entry("wg0", {10, 8, 0, 2}, true, true), entry("ppp0", {10, 64, 0, 2}, true, true),
        entry("eth9", {10, 7, 0, 2}, true, true)},
       {},
       {"10.8.0.2:7000/2", "10.64.0.2:7000/2"}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto connect = rank_connect_link_addresses(row.interfaces, 7000);
    // An empty expectation stands for an error: when no address qualifies, the ranking functions
    // fail instead of returning an empty list.
    if (row.connect.empty()) {
      ASSERT_FALSE(connect);
      EXPECT_EQ(connect.error().code, "connection.no_local_address");
    } else {
      ASSERT_TRUE(connect.ok());
      EXPECT_EQ(texts(*connect), row.connect);
    }
    auto relay = rank_relay_link_addresses(row.interfaces, 7000);
    if (row.relay.empty()) {
      ASSERT_FALSE(relay);
      EXPECT_EQ(relay.error().code, "connection.no_local_address");
    } else {
      ASSERT_TRUE(relay.ok());
      EXPECT_EQ(texts(*relay), row.relay);
    }
  }
}

TEST(LocalAddresses, AtMostEightAndExcludedKeptInTheFullList) {
  std::vector<InterfaceEntry> interfaces;
  for (std::uint8_t i = 1; i <= 10; ++i) interfaces.push_back(entry("eth" + std::to_string(i), {10, 0, 0, i}));
  interfaces.push_back(entry("tun0", {10, 0, 1, 1}));
  auto connect = rank_connect_link_addresses(interfaces, 1);
  ASSERT_TRUE(connect.ok());
  EXPECT_EQ(connect->size(), 8u);
  EXPECT_EQ(connect->back().address.to_string(), "10.0.0.8:1");
  auto all = collect_interface_addresses(interfaces, 1);
  // The full list is neither shortened nor filtered: ten eth entries and tun0 make 11, so a caller
  // has to look for kRankExcluded itself.
  ASSERT_EQ(all.size(), 11u);
  EXPECT_EQ(all.back().rank, kRankExcluded);  // enumeration order, unsorted
}

// The result depends on the machine, so only properties that hold for each entry are checked, and
// a host with no usable interface passes with an empty list.
TEST(LocalAddresses, SystemListAnswers) {
  auto list = local_interface_addresses(1234);
  ASSERT_TRUE(list.ok());
  for (const auto& item : *list) {
    EXPECT_TRUE(item.address.is_v4());
    EXPECT_NE(item.address.ip[0], 127);
    EXPECT_EQ(item.address.port, 1234);
  }
}

}  // namespace
}  // namespace pelvane::ffi

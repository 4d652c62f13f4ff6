// The dashboard's list builders and list edits, as tables.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pelvane/base/hex.hpp"
#include "pelvane/dashboard/builders.hpp"
#include "pelvane/dashboard/edits.hpp"
#include "pelvane/engine_testing/test_files.hpp"
#include "pelvane/session/paired_devices.hpp"
#include "pelvane/testing/temp_dir.hpp"

namespace pelvane::ffi {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using transport::SocketAddress;

// Throws on text that does not parse, so a mistyped literal fails the test instead of quietly
// becoming some other address.
SocketAddress addr(std::string_view text) {
  auto parsed = SocketAddress::parse(text);
  if (!parsed) throw std::runtime_error("bad test address " + std::string(text));
  return *parsed;
}

// Turns addresses back into text, so the expectations compare order, port and scope as they would
// be written and a mismatch prints readably.
std::vector<std::string> texts(const std::vector<SocketAddress>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.to_string());
  return out;
}

// Sets just the id and the addresses; the other fields keep their defaults, since the tests here
// match on these two alone.
bridge::DashboardDevice device(std::string id, std::vector<std::string> addresses = {}) {
  bridge::DashboardDevice d;
  d.device_id = std::move(id);
  d.addresses = std::move(addresses);
  return d;
}

std::vector<std::string> ids(const std::vector<bridge::DashboardDevice>& devices) {
  std::vector<std::string> out;
  for (const auto& d : devices) out.push_back(d.device_id);
  return out;
}

// Each row feeds raw texts to the parser and lists what survives, in input order. Texts that don't
// parse are dropped without failing the rest of the list.
TEST(Builders, ObservationAddresses) {
  struct Case {
    const char* name;
    std::vector<std::string> input;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"loopback, zero port and bare address go",
       {"127.0.0.1:5000", "[::1]:5000", "192.168.1.9:0", "192.168.1.9:5000", "fe80::1"},
       {"192.168.1.9:5000"}},
      {"mapped loopback is unmapped and dropped", {"[::ffff:127.0.0.1]:80", "[::ffff:10.0.0.2]:80"}, {"10.0.0.2:80"}},
      {"this network and broadcast go", {"0.0.0.0:80", "0.1.2.3:80", "255.255.255.255:80", "255.255.255.254:80"},
       {"255.255.255.254:80"}},
      {"multicast goes, both families", {"224.0.0.251:5353", "239.1.1.1:80", "240.0.0.1:80", "[ff02::fb]:5353"},
       {"240.0.0.1:80"}},
      {"unspecified v6 goes, link-local stays", {"[::]:80", "[::2]:80", "[fe80::1%2]:80"}, {"[::2]:80", "[fe80::1%2]:80"}},
      {"private and public stay in order", {"8.8.8.8:53", "10.1.2.3:9", "junk", ""}, {"8.8.8.8:53", "10.1.2.3:9"}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(texts(parse_observation_addresses(row.input)), row.kept);
  }
  // The plain parser drops only what it cannot read: loopback, which the observation parser above
  // rejects, stays here.
  EXPECT_EQ(texts(parse_socket_addrs({"127.0.0.1:1", "x", "[::1]:2"})),
            (std::vector<std::string>{"127.0.0.1:1", "[::1]:2"}));
}

// The message is split at white space and a word that contains a path is replaced whole, so
// "key=/etc" leaves no "key=" behind.
TEST(Builders, RedactedWords) {
  struct Case {
    const char* name;
    std::string message;
    std::vector<std::string> words;
  };
  // The no-break space U+00A0 separates words like a blank does, and runs of separators yield no
  // empty words. A path need not start the word: "at:/Users/me" is redacted as well.
  const Case cases[] = {
      {"absolute path", "open /tmp/a.txt failed", {"open", "<path-redacted>", "failed"}},
      {"runs of white space and tabs", "  a \t\u00a0 b\n", {"a", "b"}},
      {"file url and markers", "file:///x key=/etc C:\\x /home/ q",
       {"<path-redacted>", "<path-redacted>", "<path-redacted>", "<path-redacted>", "q"}},
      {"embedded home folder", "at:/Users/me", {"<path-redacted>"}},
      {"plain words stay", "disk full", {"disk", "full"}},
      {"empty", "", {}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(collect_redacted_words(row.message), row.words);
  }
}

TEST(Builders, FallbackIds) {
  const DeviceIdBytes zero{};
  const std::string qr = qr_fallback_id(zero);
  const std::string manual = fallback_device_id("manual", ByteView(reinterpret_cast<const std::uint8_t*>("10.0.0.2:80"), 11));
  for (const auto& id : {qr, manual}) {
    // 41 is the 9 characters of "fallback-" plus 32 hex digits, which is why the digits are read
    // from offset 9 below.
    EXPECT_EQ(id.size(), 41u);
    EXPECT_TRUE(id.starts_with("fallback-"));
    EXPECT_TRUE(parse_hex(id.substr(9)).has_value()) << id;
    EXPECT_TRUE(is_fallback_id(id));
  }
  // Only the last of the 32 bytes differs, so this fails if the id were derived from a leading
  // part of the device id.
  DeviceIdBytes changed{};
  changed[31] = 1;
  EXPECT_NE(qr_fallback_id(changed), qr);
  EXPECT_NE(qr, manual);
  // The collected ids follow the order of the input.
  EXPECT_EQ(collect_qr_fallback_ids({zero, changed}), (std::vector<std::string>{qr, qr_fallback_id(changed)}));

  struct Case {
    const char* id;
    bool fallback;
  };
  // The test looks at the prefix alone: "fallback-" with nothing after it counts, while a missing
  // hyphen or a capital F does not.
  for (const auto& row : std::vector<Case>{{"fallback", false}, {"fallback-", true}, {"Fallback-x", false}, {"", false}}) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(is_fallback_id(row.id), row.fallback);
  }
}

TEST(Builders, ListedDevicesAndFallbackMatches) {
  // "fallback-1" comes first and shares its address with "peer-a", so a search that failed to skip
  // fallback entries would return the wrong device.
  const std::vector<bridge::DashboardDevice> listed = {
      device("fallback-1", {"10.0.0.1:80"}), device("peer-a", {"10.0.0.1:80"}), device("peer-b", {"10.0.0.2:80"})};
  struct Case {
    const char* name;
    std::optional<std::string> peer_id;
    std::vector<std::string> addresses;
    const char* found;
  };
  const Case cases[] = {
      {"by id", "peer-b", {}, "peer-b"},
      {"a fallback id never matches", "fallback-1", {"10.0.0.1:80"}, nullptr},
      {"by a shared address, fallback skipped", std::nullopt, {"9.9.9.9:1", "10.0.0.1:80"}, "peer-a"},
      {"id given: addresses ignored", "peer-x", {"10.0.0.2:80"}, nullptr},
      {"nothing shared", std::nullopt, {"10.0.0.3:80"}, nullptr},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const auto* found = find_listed_device(listed, row.peer_id, row.addresses);
    // A null name in the row means that no device may be found. The ASSERT ends the test before a
    // null result would be dereferenced.
    if (row.found) {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->device_id, row.found);
    } else {
      EXPECT_EQ(found, nullptr);
    }
  }
  // Each candidate covers one path: "fallback-linked" matches through its link to the listed
  // "peer-a" though its address is unknown, "fallback-address" through the address of "peer-b".
  // "fallback-none" links to an unlisted peer and shares no address, and "plain" shares an address
  // but has no fallback id.
  const std::vector<bridge::DashboardDevice> candidates = {
      device("fallback-linked", {"1.1.1.1:1"}), device("fallback-address", {"10.0.0.2:80"}),
      device("fallback-none", {"1.1.1.1:1"}), device("plain", {"10.0.0.2:80"})};
  const std::map<std::string, std::string> linked = {{"fallback-linked", "peer-a"}, {"fallback-none", "peer-z"}};
  EXPECT_EQ(collect_matching_fallback_ids(candidates, listed, linked),
            (std::vector<std::string>{"fallback-linked", "fallback-address"}));
}

TEST(Builders, SmallCollections) {
  std::vector<bridge::DashboardAutoReceiveRule> rules(3);
  rules[0] = {"b", "", true, 0, 0};
  rules[1] = {"a", "", false, 0, 0};
  rules[2] = {"c", "", true, 0, 0};
  EXPECT_EQ(collect_enabled_rule_ids(rules), (std::vector<std::string>{"b", "c"}));

  // Route "c" is left out because its flag is true. The remaining targets come in key order, "a"
  // before "b", whatever order they were written in.
  std::map<std::string, RefreshRoute> routes = {{"b", {{addr("10.0.0.2:1")}, false}},
                                                {"a", {{addr("10.0.0.1:1")}, false}},
                                                {"c", {{addr("10.0.0.3:1")}, true}}};
  const auto targets = collect_refresh_targets(routes);
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].first, "a");
  EXPECT_EQ(targets[1].first, "b");

  // An entry without a value is skipped, not returned as an empty name.
  std::map<std::string, std::optional<std::string>> named = {{"x", "X"}, {"y", std::nullopt}};
  EXPECT_EQ(collect_named_entries(named), (std::vector<std::pair<std::string, std::string>>{{"x", "X"}}));

  using S = bridge::TransferTaskStatus;
  using D = bridge::TransferDirection;
  std::vector<bridge::TransferTask> tasks;
  // History takes ended transfers of one direction: completed, failed and cancelled. Running and
  // paused ones stay out.
  for (auto [id, direction, status] : std::vector<std::tuple<const char*, D, S>>{
           {"s-done", D::send, S::completed}, {"r-done", D::receive, S::completed}, {"s-run", D::send, S::transferring},
           {"s-fail", D::send, S::failed}, {"s-cancel", D::send, S::cancelled}, {"s-paused", D::send, S::paused}}) {
    bridge::TransferTask task;
    task.transfer_id = id;
    task.direction = direction;
    task.status = status;
    tasks.push_back(task);
  }
  EXPECT_EQ(collect_history_records(tasks, D::send), (std::vector<std::string>{"s-done", "s-fail", "s-cancel"}));
  EXPECT_EQ(collect_history_records(tasks, D::receive), (std::vector<std::string>{"r-done"}));

  std::map<std::string, std::vector<SocketAddress>> entries = {{"k1", {addr("10.0.0.1:1")}}, {"k2", {addr("10.0.0.2:1")}}};
  // The third argument goes in front and the fourth at the end. Between them the addresses follow
  // the requested keys, so k2 precedes k1, and an unknown key adds nothing.
  EXPECT_EQ(texts(collect_listed_addresses(entries, {"k2", "missing", "k1"}, {addr("1.1.1.1:1")}, {addr("2.2.2.2:2")})),
            (std::vector<std::string>{"1.1.1.1:1", "10.0.0.2:1", "10.0.0.1:1", "2.2.2.2:2"}));

  // Stored entries are matched by the text form of the peer id. Entry "2" has no peer and
  // therefore never matches.
  DeviceIdBytes peer{};
  peer[0] = 0xab;
  std::map<std::string, StoredAddressEntry> stored = {
      {"1", {peer, addr("10.0.0.1:1")}}, {"2", {std::nullopt, addr("10.0.0.2:1")}}, {"3", {peer, addr("10.0.0.3:1")}}};
  EXPECT_EQ(texts(collect_probe_addresses(stored, peer_id_text(peer))),
            (std::vector<std::string>{"10.0.0.1:1", "10.0.0.3:1"}));

  // The number beside each address selects its label: 0 gives "lan", 1 "hotspot" and 2 "other".
  EXPECT_EQ(collect_fallback_addresses({{addr("192.168.1.20:53211"), 0}, {addr("10.0.0.1:1"), 1}, {addr("10.0.0.2:1"), 2}}),
            (std::vector<std::string>{"lan 192.168.1.20:53211", "hotspot 10.0.0.1:1", "other 10.0.0.2:1"}));
}

// A row needs at least one readable address to become a device, so "bad" disappears and "good"
// moves up to index 0, although it was passed second.
TEST(Builders, ManualDevicesAndVerifiedFlags) {
  storage::ManualDeviceRow good;
  good.device_id[0] = 1;
  good.addresses = {"junk", "10.0.0.1:5", "[fe80::1]:6"};
  // U+202E is the right-to-left override, which can make a name display in a misleading order. It
  // must vanish from inside the name, along with the blank and the tab at the ends.
  good.display_name = " txt\u202e.exe\t";
  storage::ManualDeviceRow bad;
  bad.device_id[0] = 2;
  bad.addresses = {"nothing"};
  const auto devices = collect_manual_devices({bad, good});
  ASSERT_EQ(devices.size(), 1u);
  // The list id is derived from the stored device id, while the route expects that same device id
  // from the peer.
  EXPECT_EQ(devices[0].id, qr_fallback_id(good.device_id));
  EXPECT_EQ(texts(devices[0].route.candidates), (std::vector<std::string>{"10.0.0.1:5", "[fe80::1]:6"}));
  EXPECT_TRUE(devices[0].route.expected_peer.matches(good.device_id));
  EXPECT_TRUE(devices[0].route.relay_routes.empty());
  EXPECT_EQ(devices[0].row.display_name, "txt.exe");

  identity::TrustStore trust;
  trust.entries[good.device_id] = {identity::TrustState::verified, {}};
  trust.entries[bad.device_id] = {identity::TrustState::blocked, {}};
  // The flags line up with the rows by position, and a blocked device has false like one that is
  // not verified.
  EXPECT_EQ(collect_verified_flags(trust, {good, bad}), (std::vector<bool>{true, false}));
}

TEST(Builders, CacheAndRecordPaths) {
  TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "link");
  test_support::write_file(dir / "file", "x");
  // Results are canonical paths, so the expected root must be resolved too; the temporary
  // directory may itself lie behind a symbolic link.
  const fs::path root = fs::canonical(dir.path());
  // Only a real directory counts. The link is refused even though it leads to a directory, and the
  // plain file and the missing name are skipped.
  EXPECT_EQ(collect_cache_files(dir.path(), {"real", "link", "file", "missing"}), (std::vector<fs::path>{root / "real"}));

  // The final component is kept as it is, the parent resolved.
  EXPECT_EQ(canonical_child_path(dir / "link" / "a"), root / "elsewhere" / "a");
  // "link" is itself a symbolic link here, yet it is not followed because it is the last
  // component. In the check above it was the parent and became "elsewhere".
  EXPECT_EQ(canonical_child_path(dir / "link"), root / "link");
  EXPECT_FALSE(canonical_child_path(dir / "missing" / "a").has_value());
  // The file itself need not exist, only its parent: "real/x" is kept and "nope/y" is dropped.
  // Paths from the second list follow those from the first.
  EXPECT_EQ(collect_canonical_paths({(dir / "real" / "x").string(), (dir / "nope" / "y").string()},
                                    {(dir / "link" / "z").string()}),
            (std::vector<fs::path>{root / "real" / "x", root / "elsewhere" / "z"}));

  bridge::SelectedFileMetadata plain{"/p/plain", "plain", 1, false, false, false};
  bridge::SelectedFileMetadata text{"/p/text", "t", 1, false, true, false};
  bridge::SelectedFileMetadata clip{"/p/clip", "c", 1, false, false, true};
  // Either of the last two flags is enough to include a file; "plain" has neither.
  EXPECT_EQ(collect_record_files({plain, text, clip}), (std::vector<std::string>{"/p/text", "/p/clip"}));
  RetainedSelections retained = {{"outgoing-2", {clip}}, {"outgoing-1", {plain, text}}};
  // The second argument comes first, then the retained selections in key order ("outgoing-1"
  // before "outgoing-2"), then the third. Repeated paths are kept.
  EXPECT_EQ(collect_cache_entries(retained, {plain}, {clip}),
            (std::vector<std::string>{"/p/plain", "/p/plain", "/p/text", "/p/clip", "/p/clip"}));

  storage::TransferFileRow row;
  row.relative_path = "dir/name.txt";
  row.temp_path = "/stored/tmp";
  // The stored temporary path comes first, then the two part names built from the base, one with a
  // leading dot and one without.
  EXPECT_EQ(transfer_file_part_paths("/base", row),
            (std::vector<std::string>{"/stored/tmp", "/base/dir/.name.txt.part", "/base/dir/name.txt.part"}));
  storage::TransferFileRow unsafe;
  // A relative path that climbs out of the base yields no paths at all, so in the combined list
  // below the 3 entries come from "row" alone.
  unsafe.relative_path = "../escape";
  EXPECT_TRUE(transfer_file_part_paths("/base", unsafe).empty());
  EXPECT_EQ(collect_part_file_paths("/base", {unsafe, row}).size(), 3u);
  // Each path is paired with the base it belongs to.
  EXPECT_EQ(collect_part_file_paths("/base", {row})[1],
            (std::pair<std::string, std::string>{"/base/dir/.name.txt.part", "/base"}));

  // Files a stored row leaves behind, by direction.
  storage::TransferFileRow sent;
  sent.relative_path = "a.txt";
  const std::string locator = "/home/me/a.txt";
  sent.source_locator = Bytes(locator.begin(), locator.end());
  EXPECT_EQ(record_files(storage::TransferDirection::send, std::nullopt, sent), (std::vector<std::string>{locator}));
  // These two bytes are not valid UTF-8, so the locator gives no path.
  sent.source_locator = Bytes{0xff, 0xfe};
  EXPECT_TRUE(record_files(storage::TransferDirection::send, std::nullopt, sent).empty());
  // A receive adds the finished file after the three temporary names. Without a root, as in the
  // next check, just the stored temporary path can be named.
  EXPECT_EQ(record_files(storage::TransferDirection::receive, "/r", row),
            (std::vector<std::string>{"/stored/tmp", "/r/dir/.name.txt.part", "/r/dir/name.txt.part", "/r/dir/name.txt"}));
  EXPECT_EQ(record_files(storage::TransferDirection::receive, std::nullopt, row), (std::vector<std::string>{"/stored/tmp"}));
  std::vector<std::string> all = {"first"};
  // Appending keeps what the list already holds and does not merge repeats, so passing "row" twice
  // gives its path twice.
  append_row_paths(all, storage::TransferDirection::receive, std::nullopt, {row, unsafe, row});
  EXPECT_EQ(all, (std::vector<std::string>{"first", "/stored/tmp", "/stored/tmp"}));
}

TEST(Edits, RemovingEdits) {
  // "a" occurs twice so that an edit which stops at the first match shows up.
  std::vector<bridge::DashboardDevice> devices = {device("a"), device("b"), device("a"), device("c"), device("d")};
  auto copy = devices;
  remove_device(copy, "a");
  EXPECT_EQ(ids(copy), (std::vector<std::string>{"b", "c", "d"}));
  remove_device(copy, "zz");
  EXPECT_EQ(ids(copy), (std::vector<std::string>{"b", "c", "d"}));

  struct Case {
    const char* name;
    std::string replaced, kept;
    std::vector<std::string> listed;
    std::vector<std::string> left;
  };
  // The second row guards the case where a device is replaced by itself: both "a" entries must
  // survive, while the listed "d" still goes.
  const Case cases[] = {
      {"replaced and listed go", "a", "x", {"c"}, {"b", "d"}},
      {"replaced equal to kept stays", "a", "a", {"d"}, {"a", "b", "a", "c"}},
      {"nothing matches", "q", "x", {}, {"a", "b", "a", "c", "d"}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // The edits work in place, so each row starts from a fresh copy.
    auto list = devices;
    remove_replaced_devices(list, row.replaced, row.kept, row.listed);
    EXPECT_EQ(ids(list), row.left);
  }
  copy = devices;
  remove_listed_devices(copy, {"d", "b"});
  EXPECT_EQ(ids(copy), (std::vector<std::string>{"a", "a", "c"}));
  copy = devices;
  remove_devices_in_set(copy, {"a", "c"});
  EXPECT_EQ(ids(copy), (std::vector<std::string>{"b", "d"}));

  std::vector<bridge::TransferTask> tasks(4);
  // i % 3 gives the ids t0, t1, t2, t0; removing t0 and t2 must take three tasks and leave t1.
  for (int i = 0; i < 4; ++i) tasks[i].transfer_id = "t" + std::to_string(i % 3);
  remove_records_by_ids(tasks, {"t0", "t2"});
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].transfer_id, "t1");

  std::vector<bridge::IncomingOffer> offers(3);
  offers[0].transfer_id = "o1", offers[1].transfer_id = "o2", offers[2].transfer_id = "o1";
  remove_offer(offers, "o1");
  ASSERT_EQ(offers.size(), 1u);
  std::vector<bridge::ConflictRequest> requests(2);
  // One id is a prefix of the other, so only a comparison of the whole id leaves "conflict-10" in
  // place.
  requests[0].conflict_id = "conflict-1", requests[1].conflict_id = "conflict-10";
  remove_conflict_request(requests, "conflict-1");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].conflict_id, "conflict-10");
}

TEST(Edits, AddressEdits) {
  AddressList repeats = {addr("10.0.0.2:80"), addr("10.0.0.2:80"), addr("10.0.0.3:80"), addr("10.0.0.2:80")};
  EXPECT_EQ(drop_repeated_addresses(repeats), 3u);
  EXPECT_EQ(texts(repeats), (std::vector<std::string>{"10.0.0.2:80", "10.0.0.3:80", "10.0.0.2:80"}));

  // Both remaining copies go, not just the first.
  remove_address(repeats, addr("10.0.0.2:80"));
  EXPECT_EQ(texts(repeats), (std::vector<std::string>{"10.0.0.3:80"}));

  // Scope ids tell IPv6 addresses apart.
  AddressList scoped = {addr("[fe80::1%1]:80"), addr("[fe80::1%2]:80")};
  remove_address(scoped, addr("[fe80::1%1]:80"));
  EXPECT_EQ(texts(scoped), (std::vector<std::string>{"[fe80::1%2]:80"}));

  AddressList input = {addr("10.0.0.1:1"), addr("10.0.0.2:1"), addr("10.0.0.1:1")};
  AddressList seen;
  keep_unseen_addresses(input, seen);
  EXPECT_EQ(texts(input), (std::vector<std::string>{"10.0.0.1:1", "10.0.0.2:1"}));
  EXPECT_EQ(seen.size(), 3u);
  AddressList again = {addr("10.0.0.2:1"), addr("10.0.0.4:1")};
  keep_unseen_addresses(again, seen);
  EXPECT_EQ(texts(again), (std::vector<std::string>{"10.0.0.4:1"}));
}

TEST(Edits, Appends) {
  std::vector<std::string> out = {"x"};
  // The number is how many leading items to skip. 1 drops "a"; 5 exceeds the one-item list and
  // adds nothing.
  append_tail(out, {"a", "b", "c"}, 1);
  append_tail(out, {"d"}, 5);
  EXPECT_EQ(out, (std::vector<std::string>{"x", "b", "c"}));
  // A missing text adds no entry, whichever of the two arguments it is.
  append_optional_texts(out, std::nullopt, "z");
  append_optional_texts(out, "y", std::nullopt);
  EXPECT_EQ(out, (std::vector<std::string>{"x", "b", "c", "z", "y"}));
}

}  // namespace
}  // namespace pelvane::ffi

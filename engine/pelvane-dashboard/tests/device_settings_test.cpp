// Device settings commands against a real engine (data directory, trust file, database):
// rename with its refusals and persistence, auto-receive for a verified device, unblock.

#include <gtest/gtest.h>

#include "pelvane/base/hex.hpp"
#include "pelvane/dashboard/dashboard.hpp"
#include "pelvane/dashboard/device_name.hpp"
#include "pelvane/dashboard/device_settings.hpp"
#include "pelvane/dashboard/parts.hpp"
#include "pelvane/engine_testing/engine_support.hpp"
#include "pelvane/engine_testing/test_files.hpp"

namespace pelvane::ffi {
namespace {

using engine_test::dashboard;

using bridge::DashboardErrorCode;
using engine_test::count_log;
using engine_test::start_test_engine;

// Runs the rename, auto-receive and unblock commands on a started engine and compares each
// returned error code and snapshot with what reached the trust store, the database, the name
// record and the log. A refused rename or auto-receive command must leave the revision as it was,
// and an accepted change must show in the snapshot that comes back with it. Trust store and
// database have separate locks; the tests take one at a time and release it before calling a
// command.
std::uint64_t revision() { return dashboard_snapshot(dashboard).revision; }

// Fills the whole id with one byte, so the hex form is easy to predict: seed 7 gives "07"
// repeated, and a log label of 070707070707.
storage::Id32 peer_id(std::uint8_t seed) {
  storage::Id32 id{};
  id.fill(seed);
  return id;
}

TEST(DeviceSettings, RenameRulesAndPersistence) {
  auto test = start_test_engine(false);
  auto& engine = *test->engine;
  struct Case {
    const char* name;
    std::string input;
    // Empty means the name is accepted; only then is shown compared.
    std::optional<DashboardErrorCode> code;
    const char* shown;
  };
  // Two rows are accepted, which fixes the log count after the loop. The last of them leaves
  // "Desk" as the current name for the checks that follow.
  const Case cases[] = {
      {"32 letters", std::string(32, 'a'), std::nullopt, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
      {"33 letters", std::string(33, 'b'), DashboardErrorCode::invalidDeviceName, nullptr},
      {"blanks trimmed", "  Desk  ", std::nullopt, "Desk"},
      {"only spaces", "    ", DashboardErrorCode::invalidDeviceName, nullptr},
      {"right-to-left mark", "Des\u200fk", DashboardErrorCode::invalidDeviceName, nullptr},
      {"tab at the end", "Desk\t", DashboardErrorCode::invalidDeviceName, nullptr},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const std::string before_name = current_display_name(engine);
    const std::uint64_t before = revision();
    const auto result = update_local_device_display_name(dashboard, &engine, row.input);
    EXPECT_EQ(result.error_code, row.code);
    if (row.code) {
      // A refusal must neither publish a revision nor alter the name in use.
      EXPECT_EQ(result.snapshot.revision, before);
      EXPECT_EQ(current_display_name(engine), before_name);
      continue;
    }
    EXPECT_GT(result.snapshot.revision, before);
    EXPECT_EQ(result.snapshot.local_display_name, row.shown);
    EXPECT_EQ(current_display_name(engine), row.shown);
    // Loading falls back to the given default when there is no record, so getting row.shown
    // instead of "unused" proves that the rename reached the disk.
    auto stored = load_device_name(engine.identity().data_dir, "unused");
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(*stored, row.shown);
  }
  EXPECT_EQ(count_log(engine, "DISCOVERY local_display_name_updated"), 2u);

  // A record that cannot be written: deviceNameUnavailable, nothing changes.
  std::filesystem::remove(engine.identity().data_dir / kDeviceNameFileName);
  // A folder under the record's name makes the store fail. The file had to be removed first,
  // because a folder cannot be created over it.
  std::filesystem::create_directory(engine.identity().data_dir / kDeviceNameFileName);
  EXPECT_EQ(update_local_device_display_name(dashboard, &engine, "Other").error_code,
            DashboardErrorCode::deviceNameUnavailable);
  // The name in use may change only after the record is written, so the failed store leaves "Desk"
  // in place.
  EXPECT_EQ(current_display_name(engine), "Desk");
  EXPECT_EQ(update_local_device_display_name(dashboard, nullptr, "Other").error_code,
            DashboardErrorCode::deviceNameUnavailable);
}

// A peer verified in the trust store, listed as verified, with a stored device row.
struct VerifiedPeer {
  // Members are initialised in the order they are declared, and hex is computed from id, so id
  // must stay first.
  storage::Id32 id = peer_id(7);
  std::string hex = to_hex(ByteView(id.data(), id.size()));
};

// With listed false the peer is known to trust and database but absent from the dashboard, which
// is the state one refusal row needs. The helper returns a value, so it can use EXPECT but not
// ASSERT.
VerifiedPeer add_verified_peer(Engine& engine, bool listed) {
  VerifiedPeer peer;
  identity::PublicKey key{};
  key.fill(9);
  {
    std::lock_guard guard(engine.trust.lock);
    EXPECT_TRUE(identity::trust_store_set(engine.trust.store, peer.id, key, identity::PeerDecision::accept).ok());
  }
  // The row starts as unknown although trust accepts the peer, so a later verified state can only
  // come from the auto-receive command. Addresses and capabilities are filled in to show that the
  // command preserves them.
  storage::DeviceRow row{peer.id, "Stored name", {}, storage::TrustState::unknown, 5, "[\"10.0.0.5:9\"]",
                         "[\"platform-linux\"]"};
  std::copy(key.begin(), key.end(), row.public_key.begin());
  {
    std::lock_guard guard(engine.storage.lock);
    EXPECT_TRUE(engine.storage.repository->upsert_device(row).ok());
  }
  if (listed) {
    update_dashboard(dashboard, [&](DashboardState& state) {
      bridge::DashboardDevice device;
      // This id differs from the peer's hex on purpose: a rule finds its device through
      // verified_identity. The name also differs from the database row, which shows where the
      // rule's name is taken from.
      device.device_id = "peer-a";
      device.display_name = "Laptop";
      device.verified = true;
      device.verified_identity = peer.hex;
      state.devices.push_back(device);
      return true;
    });
  }
  return peer;
}

TEST(DeviceSettings, AutoReceiveForAVerifiedDevice) {
  auto test = start_test_engine(false);
  auto& engine = *test->engine;
  const auto peer = add_verified_peer(engine, true);

  auto enabled = set_auto_receive_rule(dashboard, &engine, {peer.hex, true});
  EXPECT_EQ(enabled.error_code, std::nullopt);
  ASSERT_EQ(enabled.snapshot.auto_receive_rules.size(), 1u);
  EXPECT_EQ(enabled.snapshot.auto_receive_rules[0].device_id, peer.hex);
  // The rule shows the name from the device list, not "Stored name" from the database.
  EXPECT_EQ(enabled.snapshot.auto_receive_rules[0].display_name, "Laptop");
  ASSERT_EQ(enabled.snapshot.devices.size(), 1u);
  EXPECT_TRUE(enabled.snapshot.devices[0].auto_receive);
  EXPECT_EQ(count_log(engine, "AUTO_RECEIVE enabled identity=" + peer.hex.substr(0, 12)), 1u);
  {
    std::lock_guard guard(engine.storage.lock);
    auto row = engine.storage.repository->get_device(peer.id);
    ASSERT_TRUE(row.ok() && row->has_value());
    // Enabling raises the stored state from unknown to verified and must write the other columns
    // back unchanged.
    EXPECT_EQ((*row)->trust_state, storage::TrustState::verified);
    EXPECT_EQ((*row)->last_addresses, "[\"10.0.0.5:9\"]");
    EXPECT_EQ((*row)->capabilities, "[\"platform-linux\"]");
  }

  // Again: nothing changes, no log line, no new revision, no error.
  auto again = set_auto_receive_rule(dashboard, &engine, {peer.hex, true});
  EXPECT_EQ(again.error_code, std::nullopt);
  EXPECT_EQ(again.snapshot.revision, enabled.snapshot.revision);
  // The search text has no identity, so a second line for any device would be noticed.
  EXPECT_EQ(count_log(engine, "AUTO_RECEIVE enabled"), 1u);

  auto disabled = set_auto_receive_rule(dashboard, &engine, {peer.hex, false});
  EXPECT_EQ(disabled.error_code, std::nullopt);
  // Disabling removes the rule rather than keeping it switched off, and clears the flag on the
  // listed device.
  EXPECT_TRUE(disabled.snapshot.auto_receive_rules.empty());
  EXPECT_FALSE(disabled.snapshot.devices[0].auto_receive);
  EXPECT_EQ(count_log(engine, "AUTO_RECEIVE disabled identity=" + peer.hex.substr(0, 12)), 1u);
}

TEST(DeviceSettings, AutoReceiveRefusals) {
  auto test = start_test_engine(false);
  auto& engine = *test->engine;
  const auto peer = add_verified_peer(engine, false);
  std::string upper = peer.hex;
  // The id becomes "A7" followed by the old digits: still 64 hex digits, so only the letter case
  // is wrong.
  upper[0] = 'A';
  struct Case {
    const char* name;
    Engine* engine;
    bridge::SetAutoReceiveRuleCommand command;
    DashboardErrorCode code;
  };
  // The short id is sent with false, so the identity is checked when disabling as well. The last
  // two rows are well formed and fail later: one peer is missing from the list, the other from the
  // trust store too.
  const Case cases[] = {
      {"no engine", nullptr, {peer.hex, true}, DashboardErrorCode::autoReceiveUnavailable},
      {"upper case id", &engine, {upper, true}, DashboardErrorCode::autoReceiveInvalidIdentity},
      {"short id", &engine, {"abc", false}, DashboardErrorCode::autoReceiveInvalidIdentity},
      {"verified in trust, not in the list", &engine, {peer.hex, true}, DashboardErrorCode::autoReceiveNotVerified},
      {"unknown to trust", &engine, {std::string(64, 'c'), true}, DashboardErrorCode::autoReceiveNotVerified},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const std::uint64_t before = revision();
    const auto result = set_auto_receive_rule(dashboard, row.engine, row.command);
    EXPECT_EQ(result.error_code, row.code);
    EXPECT_EQ(result.snapshot.revision, before);
    EXPECT_TRUE(result.snapshot.auto_receive_rules.empty());
  }
}

TEST(DeviceSettings, Unblock) {
  auto test = start_test_engine(false);
  auto& engine = *test->engine;
  const auto blocked = peer_id(3);
  const std::string hex = to_hex(ByteView(blocked.data(), blocked.size()));
  // Used twice, because the first unblock undoes the setup. An ASSERT in here ends only the
  // lambda, not the test.
  const auto block = [&] {
    identity::PublicKey key{};
    {
      std::lock_guard guard(engine.trust.lock);
      (void)identity::trust_store_set(engine.trust.store, blocked, key, identity::PeerDecision::block);
    }
    {
      std::lock_guard guard(engine.storage.lock);
      storage::DeviceRow row{blocked, "Pest", {}, storage::TrustState::blocked, 1, "[]", "[]"};
      ASSERT_TRUE(engine.storage.repository->upsert_device(row).ok());
    }
    // Brings the dashboard's blocked list in line after both stores are written, and runs once
    // both guards are gone.
    ASSERT_TRUE(sync_blocked_devices(engine).ok());
    ASSERT_EQ(dashboard_snapshot(dashboard).blocked_devices.size(), 1u);
  };

  block();
  auto result = unblock_device(dashboard, &engine, hex);
  EXPECT_EQ(result.error_code, std::nullopt);
  EXPECT_TRUE(result.snapshot.blocked_devices.empty());
  EXPECT_EQ(count_log(engine, "TRUST unblock identity=" + hex.substr(0, 12) + " ok=true"), 1u);
  // Read again from the file, since the store in memory would not show whether the removal was
  // saved.
  auto reread = identity::read_trust_store(engine.trust.store.path);
  ASSERT_TRUE(reread.ok());
  EXPECT_FALSE(reread->entries.contains(blocked));
  {
    std::lock_guard guard(engine.storage.lock);
    // The database row is kept and goes back to unknown; unblocking forgets the decision, not the
    // device.
    EXPECT_EQ((*engine.storage.repository->get_device(blocked))->trust_state, storage::TrustState::unknown);
  }

  // Short or malformed identities: an empty label and false.
  EXPECT_EQ(unblock_device(dashboard, &engine, "abc").error_code, DashboardErrorCode::unblockUnavailable);
  // "abc" is shorter than the 12 bytes a label needs, so the label is empty and no part of the
  // input is logged.
  EXPECT_EQ(count_log(engine, "TRUST unblock identity= ok=false"), 1u);
  EXPECT_EQ(unblock_device(dashboard, nullptr, hex).error_code, DashboardErrorCode::unblockUnavailable);

  // The database step fails after the trust entry went: the list still follows the trust file.
  block();
  std::optional<storage::Repository> database;
  {
    std::lock_guard guard(engine.storage.lock);
    // Swapping with an empty optional takes the repository away from the engine while keeping it
    // alive here, so just the database step can fail.
    database.swap(engine.storage.repository);
  }
  result = unblock_device(dashboard, &engine, hex);
  EXPECT_EQ(result.error_code, DashboardErrorCode::unblockUnavailable);
  // An error is reported, yet the peer is gone from the list, because its trust entry was removed
  // before the database was tried.
  EXPECT_TRUE(result.snapshot.blocked_devices.empty());
  std::lock_guard guard(engine.storage.lock);
  // Gives the repository back before the engine is torn down. The guard was declared after test,
  // so it is released first.
  database.swap(engine.storage.repository);
}

TEST(DeviceSettings, IdentityPrefix) {
  struct Case {
    std::string identity;
    const char* prefix;
  };
  // The prefix is 12 bytes and must end between characters. Eleven letters and a two-byte
  // character make 13 bytes, and a cut at 12 would split the last one, so the result is empty.
  // Twelve letters before it put the cut on a boundary.
  const Case cases[] = {{std::string(64, 'a'), "aaaaaaaaaaaa"},
                        {"abcdefghijkl", "abcdefghijkl"},
                        {"short", ""},
                        {"abcdefghijk\u00e9", ""},  // byte 12 continues a character
                        {"abcdefghijkl\u00e9", "abcdefghijkl"}};
  for (const auto& row : cases) {
    SCOPED_TRACE(row.identity);
    EXPECT_EQ(identity_prefix(row.identity), row.prefix);
  }
}

}  // namespace
}  // namespace pelvane::ffi

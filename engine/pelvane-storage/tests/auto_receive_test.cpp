/*
 * Exercises the auto receive rules, which let a verified device stay enabled until its trust or
 * key changes. Tests drive the repository calls and then look at the result through
 * list_auto_receive_rules or, for rows the list leaves out, through a raw connection to the same
 * database. They pin down that the verified requirement holds for plain SQL as well, and that
 * timestamps do not move backwards.
 */
#include "test_support.hpp"

namespace pelvane::storage::test {
namespace {

class AutoReceiveTest : public RepositoryTest {};

TEST_F(AutoReceiveTest, OnlyVerifiedDevicesGetARule) {
  ASSERT_STORAGE_OK(repo().upsert_device(device(1, TrustState::unknown)));
  ASSERT_STORAGE_OK(repo().upsert_device(device(2, TrustState::blocked)));
  // Device 3 is never stored, so an absent identity gives the same error as an unknown or blocked
  // one.
  for (std::uint8_t seed : {1, 2, 3}) {
    EXPECT_INVALID_INPUT(repo().set_auto_receive(id32(seed), true, 10),
                         "auto receive identity is not verified");
  }
  // The timestamp is checked even when switching off, a call that would otherwise change nothing
  // for this device.
  EXPECT_INVALID_INPUT(repo().set_auto_receive(id32(1), false, -1),
                       "auto receive timestamp is out of bounds");
  ASSERT_STORAGE_OK(repo().set_auto_receive(id32(1), false, 10));  // no rule: a no-op
  RawDb raw(db_path());
  EXPECT_EQ(raw.integer("SELECT count(*) FROM auto_receive_rules"), 0);
}

TEST_F(AutoReceiveTest, SwitchingKeepsCreationAndLimits) {
  ASSERT_STORAGE_OK(repo().upsert_device(device(1)));
  ASSERT_STORAGE_OK(repo().set_auto_receive(id32(1), true, 100));
  auto rules = repo().list_auto_receive_rules();
  ASSERT_TRUE(rules.ok());
  ASSERT_EQ(rules->size(), 1u);
  // 10737418240 is 10 * 1024^3, or 10 GiB. The caller passes no limits, so these are the defaults
  // of a new rule.
  EXPECT_EQ((*rules)[0].max_total_bytes, 10737418240u);
  EXPECT_EQ((*rules)[0].max_entry_count, 10000u);
  EXPECT_EQ((*rules)[0].created_at, 100);
  EXPECT_EQ((*rules)[0].updated_at, 100);

  // Switching off hides the rule from the list but keeps its row, which is how created_at 100
  // survives the next enable.
  ASSERT_STORAGE_OK(repo().set_auto_receive(id32(1), false, 200));
  EXPECT_TRUE(repo().list_auto_receive_rules()->empty());
  ASSERT_STORAGE_OK(repo().set_auto_receive(id32(1), true, 150));  // earlier than stored
  rules = repo().list_auto_receive_rules();
  ASSERT_TRUE(rules.ok());
  // Enabling at 150 after a change at 200 keeps the later time, so updated_at stays 200.
  EXPECT_EQ((*rules)[0].created_at, 100);
  EXPECT_EQ((*rules)[0].updated_at, 200);
}

// The triggers keep the rule tied to a verified identity whatever statement runs.
TEST_F(AutoReceiveTest, TriggersFireFromPlainSql) {
  ASSERT_STORAGE_OK(repo().upsert_device(device(1, TrustState::unknown)));
  ASSERT_STORAGE_OK(repo().upsert_device(device(2)));
  RawDb raw(db_path());
  ASSERT_EQ(raw.exec("INSERT INTO auto_receive_rules (device_id, enabled, created_at, updated_at) "
                     "SELECT device_id, 1, 1, 1 FROM devices WHERE trust_state = 'unknown'"),
            SQLITE_CONSTRAINT);
  EXPECT_EQ(raw.last_error(), "auto receive requires a verified identity");
  // A disabled rule may exist for an unverified device; the next update shows that turning it on
  // is what gets refused.
  ASSERT_EQ(raw.exec("INSERT INTO auto_receive_rules (device_id, enabled, created_at, updated_at) "
                     "SELECT device_id, 0, 1, 1 FROM devices WHERE trust_state = 'unknown'"),
            SQLITE_OK);
  EXPECT_EQ(raw.exec("UPDATE auto_receive_rules SET enabled = 1"), SQLITE_CONSTRAINT);
  EXPECT_EQ(raw.last_error(), "auto receive requires a verified identity");

  // Blocking the verified device turns its rule off and moves updated_at forward.
  ASSERT_STORAGE_OK(repo().set_auto_receive(id32(2), true, 50));
  ASSERT_EQ(raw.exec("UPDATE devices SET trust_state = 'blocked', last_seen_at = 70 "
                     "WHERE trust_state = 'verified'"),
            SQLITE_OK);
  // The new last_seen_at of 70 is later than the rule's 50, so it becomes updated_at. The filter
  // on created_at skips the other device's rule, created at 1.
  EXPECT_EQ(raw.text("SELECT enabled || '|' || updated_at FROM auto_receive_rules "
                     "WHERE created_at = 50"),
            "0|70");
}

TEST_F(AutoReceiveTest, DeviceUpsertsEndThePermission) {
  struct Case {
    const char* name;
    TrustState trust;
    bool new_key;
    bool enabled_after;
  };
  const Case cases[] = {
      {"unknown", TrustState::unknown, false, false},
      {"blocked", TrustState::blocked, false, false},
      {"verified, same key", TrustState::verified, false, true},
      {"verified, new key", TrustState::verified, true, false},
  };
  std::uint8_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_STORAGE_OK(repo().upsert_device(device(seed)));
    ASSERT_STORAGE_OK(repo().set_auto_receive(id32(seed), true, 100));
    DeviceRow again = device(seed, c.trust);
    again.last_seen_at = 40;  // older than the rule: updated_at stays
    // The device stays verified here, so the changed key alone has to end the permission.
    if (c.new_key) again.public_key = id32(250);
    ASSERT_STORAGE_OK(repo().upsert_device(again));
    auto rules = repo().list_auto_receive_rules();
    ASSERT_TRUE(rules.ok());
    bool listed = false;
    // The rule is searched for by id because the list can also hold a rule left enabled by an
    // earlier case.
    for (const auto& rule : *rules) listed = listed || rule.device_id == id32(seed);
    EXPECT_EQ(listed, c.enabled_after);
    ++seed;
  }
}

TEST_F(AutoReceiveTest, ListOrderFoldsOnlyAsciiCase) {
  const char* names[] = {"bravo", "Alpha", "_under", "alpha", "Charlie"};
  // Seeds count down from 10, so "Alpha" is stored before "alpha" but has the larger id; insertion
  // order would give the wrong tie order. "_" sorts before "a" but after "A" in ASCII, so "_under"
  // coming first shows that folding goes to lower case.
  std::uint8_t seed = 10;
  for (const char* name : names) {
    ASSERT_STORAGE_OK(repo().upsert_device(device(seed, TrustState::verified, name)));
    ASSERT_STORAGE_OK(repo().set_auto_receive(id32(seed), true, 1));
    --seed;
  }
  auto rules = repo().list_auto_receive_rules();
  ASSERT_TRUE(rules.ok());
  std::vector<std::string> order;
  for (const auto& rule : *rules) order.push_back(rule.display_name);
  // "Alpha" (seed 9) and "alpha" (seed 7) tie under folding: ascending device id.
  EXPECT_EQ(order, (std::vector<std::string>{"_under", "alpha", "Alpha", "bravo", "Charlie"}));
}

}  // namespace
}  // namespace pelvane::storage::test

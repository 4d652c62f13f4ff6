/*
 * Tests the stored device rows and the separate list of manually connected devices. Device rows
 * are replaced whole on upsert, and reads of an absent id give none instead of an error. Manual
 * devices have their own limit per origin: an upsert that goes over it evicts the oldest row and
 * returns the evicted ids. The retention test is one long sequence in which later expectations
 * depend on the rows that earlier calls left behind.
 */
#include "test_support.hpp"

namespace pelvane::storage::test {
namespace {

class DevicesTest : public RepositoryTest {};

ManualDeviceRow manual(std::uint8_t seed, ManualDeviceOrigin origin, std::int64_t when) {
  ManualDeviceRow row;
  row.device_id = id32(seed);
  // The address differs per seed, and origin and time are parameters because retention decides by
  // them.
  row.addresses = {"192.0.2." + std::to_string(seed) + ":4000"};
  row.display_name = "Device " + std::to_string(seed);
  row.platform = "linux";
  row.origin = origin;
  row.last_connected_at = when;
  return row;
}

TEST_F(DevicesTest, UpsertDeviceChecksAndReplacesEverything) {
  DeviceRow row = device(1);
  // All three fields start one byte over their limit and are corrected one at a time, so the
  // messages prove the order of the checks as well as the limits, 1024 and 16384 bytes inclusive.
  row.display_name = std::string(1025, 'n');
  row.last_addresses = std::string(16385, 'a');
  row.capabilities = std::string(16385, 'c');
  EXPECT_INVALID_INPUT(repo().upsert_device(row), "device display name exceeds size limit");
  row.display_name = std::string(1024, 'n');
  EXPECT_INVALID_INPUT(repo().upsert_device(row), "device address cache exceeds size limit");
  row.last_addresses = std::string(16384, 'a');
  EXPECT_INVALID_INPUT(repo().upsert_device(row), "device capabilities exceed size limit");
  row.capabilities = std::string(16384, 'c');
  ASSERT_STORAGE_OK(repo().upsert_device(row));

  // A weaker row with an empty name and no addresses still overwrites the stored one; nothing from
  // the earlier row is kept.
  DeviceRow weaker = device(1, TrustState::unknown, "");
  weaker.last_addresses.clear();
  ASSERT_STORAGE_OK(repo().upsert_device(weaker));
  // An empty stored name is a present value, while the absent device 2 below gives nullopt.
  // Callers can tell the two apart.
  EXPECT_EQ(repo().device_display_name(id32(1)).value(), std::optional<std::string>(""));
  RawDb raw(db_path());
  EXPECT_EQ(raw.text("SELECT trust_state || '|' || last_addresses FROM devices"), "unknown|");
  EXPECT_EQ(repo().device_display_name(id32(2)).value(), std::nullopt);

  // Read back whole; an absent device is none.
  DeviceRow cached = device(3, TrustState::verified);
  cached.last_addresses = "[\"192.0.2.3:4000\"]";
  cached.capabilities = "[\"platform-linux\"]";
  ASSERT_STORAGE_OK(repo().upsert_device(cached));
  auto stored = repo().get_device(id32(3));
  ASSERT_STORAGE_OK(stored);
  ASSERT_TRUE(stored->has_value());
  EXPECT_EQ((*stored)->display_name, cached.display_name);
  EXPECT_EQ((*stored)->public_key, cached.public_key);
  EXPECT_EQ((*stored)->trust_state, TrustState::verified);
  EXPECT_EQ((*stored)->last_seen_at, cached.last_seen_at);
  EXPECT_EQ((*stored)->last_addresses, cached.last_addresses);
  EXPECT_EQ((*stored)->capabilities, cached.capabilities);
  EXPECT_EQ(repo().get_device(id32(4)).value(), std::nullopt);
}

TEST_F(DevicesTest, ClearDeviceBlockOnlyTouchesBlockedRows) {
  ASSERT_STORAGE_OK(repo().upsert_device(device(1, TrustState::blocked)));
  ASSERT_STORAGE_OK(repo().upsert_device(device(2, TrustState::verified)));
  ASSERT_STORAGE_OK(repo().clear_device_block(id32(1)));
  ASSERT_STORAGE_OK(repo().clear_device_block(id32(2)));
  // Device 3 does not exist, and clearing it succeeds without creating a row, as the two-entry
  // result below shows.
  ASSERT_STORAGE_OK(repo().clear_device_block(id32(3)));
  RawDb raw(db_path());
  EXPECT_EQ(raw.text("SELECT group_concat(trust_state) FROM "
                     "(SELECT trust_state FROM devices ORDER BY device_id)"),
            "unknown,verified");
}

TEST_F(DevicesTest, ManualDeviceChecks) {
  struct Case {
    const char* name;
    std::vector<std::string> addresses;
  };
  // Allowed are one to eight addresses of 1 to 64 bytes without a line feed. These cases sit just
  // outside those bounds.
  const Case bad[] = {
      {"none", {}},
      {"nine", std::vector<std::string>(9, "a")},
      {"empty entry", {"a", ""}},
      {"65 bytes", {std::string(65, 'a')}},
      {"line feed", {"a\nb"}},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    ManualDeviceRow row = manual(1, ManualDeviceOrigin::added, 1);
    row.addresses = c.addresses;
    row.display_name = std::string(2000, 'x');  // addresses are checked first
    EXPECT_INVALID_INPUT(repo().upsert_manual_device(row),
                         "manual device addresses are out of bounds");
  }
  ManualDeviceRow row = manual(1, ManualDeviceOrigin::added, 1);
  row.platform = std::string(65, 'p');
  EXPECT_INVALID_INPUT(repo().upsert_manual_device(row),
                       "manual device metadata exceeds size limit");
  row = manual(1, ManualDeviceOrigin::added, -1);
  EXPECT_INVALID_INPUT(repo().upsert_manual_device(row), "manual device timestamp is out of bounds");
  row = manual(1, ManualDeviceOrigin::added, 1);
  // Eight addresses of 64 bytes are the largest accepted list. They are identical, so reading them
  // back equal also shows that duplicates are kept.
  row.addresses = std::vector<std::string>(8, std::string(64, 'a'));
  ASSERT_STORAGE_OK(repo().upsert_manual_device(row));
  auto stored = repo().get_manual_device(id32(1));
  ASSERT_TRUE(stored.ok());
  ASSERT_TRUE(stored->has_value());
  EXPECT_EQ((*stored)->addresses, row.addresses);
  EXPECT_EQ(repo().get_manual_device(id32(2)).value(), std::nullopt);
}

TEST_F(DevicesTest, ManualDeviceRetentionEvictsOldestPerOrigin) {
  // 32 "added" rows with times 100..131 and 16 "reverse" rows with times 100..115.
  for (std::uint8_t i = 0; i < 32; ++i) {
    auto evicted = repo().upsert_manual_device(manual(i + 1, ManualDeviceOrigin::added, 100 + i));
    ASSERT_TRUE(evicted.ok());
    EXPECT_TRUE(evicted->empty());
  }
  // Reverse rows use ids 101 to 116 and a limit of 16. Their times overlap the added ones, so a
  // shared limit would evict rows here.
  for (std::uint8_t i = 0; i < 16; ++i) {
    ASSERT_STORAGE_OK(repo().upsert_manual_device(manual(101 + i, ManualDeviceOrigin::reverse, 100 + i)));
  }
  // The 33rd added device (newest) evicts the oldest added one.
  auto evicted = repo().upsert_manual_device(manual(50, ManualDeviceOrigin::added, 500));
  ASSERT_TRUE(evicted.ok());
  EXPECT_EQ(*evicted, std::vector<Id32>{id32(1)});
  // An added device older than the 32 newest is stored and evicted in the same call.
  evicted = repo().upsert_manual_device(manual(51, ManualDeviceOrigin::added, 5));
  ASSERT_TRUE(evicted.ok());
  // The row just written is not exempt: with time 5 it is the oldest of 33 and comes back as
  // evicted.
  EXPECT_EQ(*evicted, std::vector<Id32>{id32(51)});
  // The 17th reverse device evicts the oldest reverse one.
  evicted = repo().upsert_manual_device(manual(117, ManualDeviceOrigin::reverse, 600));
  ASSERT_TRUE(evicted.ok());
  EXPECT_EQ(*evicted, std::vector<Id32>{id32(101)});
  // A reverse row promoted to added counts against the 32: the oldest added row goes.
  evicted = repo().upsert_manual_device(manual(117, ManualDeviceOrigin::added, 601));
  ASSERT_TRUE(evicted.ok());
  // Device 1 is already gone, which leaves device 2, at time 101, as the oldest added row when 117
  // joins that group.
  EXPECT_EQ(*evicted, std::vector<Id32>{id32(2)});
  // An added row stays added when upserted as reverse.
  ASSERT_STORAGE_OK(repo().upsert_manual_device(manual(117, ManualDeviceOrigin::reverse, 602)));
  EXPECT_EQ(repo().get_manual_device(id32(117)).value()->origin, ManualDeviceOrigin::added);

  auto listed = repo().list_manual_devices();
  ASSERT_TRUE(listed.ok());
  // Promoting 117 moved it out of the reverse group, which drops from 16 to 15 while the added
  // group stays at 32.
  EXPECT_EQ(listed->size(), 32u + 15u);
  // The list starts with the most recent connection, here 117 at time 602.
  EXPECT_EQ(listed->front().device_id, id32(117));
}

TEST_F(DevicesTest, EqualTimesEvictTheLargestId) {
  for (std::uint8_t i = 1; i <= 33; ++i) {
    auto evicted = repo().upsert_manual_device(manual(i, ManualDeviceOrigin::added, 100));
    ASSERT_TRUE(evicted.ok());
    if (i == 33) {
      // With all times equal the id decides, and the largest one goes, even though that is the row
      // just inserted.
      EXPECT_EQ(*evicted, std::vector<Id32>{id32(33)});
    }
  }
}

TEST_F(DevicesTest, ForgettingAddresses) {
  ManualDeviceRow row = manual(1, ManualDeviceOrigin::added, 1);
  // "a:1" appears twice on purpose: forgetting an address must remove all its copies and keep the
  // order of the rest.
  row.addresses = {"a:1", "b:2", "a:1", "c:3"};
  ASSERT_STORAGE_OK(repo().upsert_manual_device(row));
  auto left = repo().update_manual_device_addresses(id32(1), "a:1");
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(*left, (std::vector<std::string>{"b:2", "c:3"}));
  // Forgetting an address that is not in the list succeeds and returns the list unchanged.
  left = repo().update_manual_device_addresses(id32(1), "zzz");
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(*left, (std::vector<std::string>{"b:2", "c:3"}));
  ASSERT_STORAGE_OK(repo().update_manual_device_addresses(id32(1), "b:2"));
  left = repo().update_manual_device_addresses(id32(1), "c:3");
  ASSERT_TRUE(left.ok());
  EXPECT_TRUE(left->empty());
  // A manual device cannot exist without an address, so removing the last one deletes the row.
  EXPECT_EQ(repo().get_manual_device(id32(1)).value(), std::nullopt);
  // An absent device gives an empty list and no error, the same answer as after removing the last
  // address.
  left = repo().update_manual_device_addresses(id32(9), "c:3");
  ASSERT_TRUE(left.ok());
  EXPECT_TRUE(left->empty());
}

}  // namespace
}  // namespace pelvane::storage::test

/*
 * Checks how the repository keeps saved relays, admitted relay clients and the relay server's
 * settings: row limits, input checks, replacement of existing rows and list order. Each test
 * starts with an empty repository from the RepositoryTest fixture and works through its calls,
 * using a RawDb on the same file where the stored form itself matters. Error messages are compared
 * word for word, so rewording one in the repository means changing it here too.
 */
#include "test_support.hpp"

namespace pelvane::storage::test {
namespace {

class RelaysTest : public RepositoryTest {};

// The seed fills the whole id, so repeating a seed addresses the same row and a new seed makes a
// new one.
SavedRelayRow relay(std::uint8_t seed, std::int64_t when = 10) {
  return SavedRelayRow{id32(seed), "Relay " + std::to_string(seed), {"192.0.2.1:7000"}, when};
}

RelayClientRow client(std::uint8_t seed, std::int64_t authorized, std::int64_t seen) {
  return RelayClientRow{id32(seed), "Client", "linux", authorized, seen};
}

TEST_F(RelaysTest, SavedRelayAddressesAreDedupedAndCapped) {
  SavedRelayRow row = relay(1);
  // The second "first" is dropped and the order of first appearance is kept, giving first, second,
  // third.
  row.addresses = {"first", "second", "first", "third"};
  ASSERT_STORAGE_OK(repo().upsert_saved_relay(row));
  auto listed = repo().list_saved_relays();
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].addresses, (std::vector<std::string>{"first", "second", "third"}));

  row.addresses.clear();
  for (int i = 0; i < 10; ++i) row.addresses.push_back("addr" + std::to_string(i));
  ASSERT_STORAGE_OK(repo().upsert_saved_relay(row));
  RawDb raw(db_path());
  // Of ten distinct addresses the first eight are kept, addr0 to addr7, joined by line feeds in
  // one text column. This is why an address containing a line feed has to be refused: it would
  // read back as two.
  EXPECT_EQ(raw.text("SELECT addresses FROM saved_relays"),
            "addr0\naddr1\naddr2\naddr3\naddr4\naddr5\naddr6\naddr7");

  // An empty stored text reads as no addresses.
  ASSERT_EQ(raw.exec("UPDATE saved_relays SET addresses = ''"), SQLITE_OK);
  // The raw update sets this state up because upsert_saved_relay refuses an empty address list.
  listed = repo().list_saved_relays();
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE((*listed)[0].addresses.empty());
}

TEST_F(RelaysTest, SavedRelayChecks) {
  struct Case {
    const char* name;
    SavedRelayRow row;
    const char* text;
  };
  // Starts from a valid relay and changes one field, so a refusal can be traced to that field.
  auto with = [](auto change) {
    SavedRelayRow row = relay(1);
    change(row);
    return row;
  };
  // The NUL case gives the length 3 explicitly; built from the bare literal, the string would end
  // at the NUL and become the acceptable name "a".
  const Case cases[] = {
      {"no addresses", with([](auto& r) { r.addresses.clear(); }),
       "saved relay addresses are out of bounds"},
      {"empty address", with([](auto& r) { r.addresses = {""}; }),
       "saved relay addresses are out of bounds"},
      {"65-byte address", with([](auto& r) { r.addresses = {std::string(65, 'a')}; }),
       "saved relay addresses are out of bounds"},
      {"line feed", with([](auto& r) { r.addresses = {"a\nb"}; }),
       "saved relay addresses are out of bounds"},
      {"NUL in name", with([](auto& r) { r.display_name = std::string("a\0b", 3); }),
       "saved relay display_name exceeds bounds"},
      {"negative time", with([](auto& r) { r.last_connected_at = -1; }),
       "saved relay timestamp is negative"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_INVALID_INPUT(repo().upsert_saved_relay(c.row), c.text);
  }
  // None of the refused rows was stored.
  EXPECT_TRUE(repo().list_saved_relays()->empty());
}

TEST_F(RelaysTest, AtMostFourSavedRelays) {
  // Relay i was last connected at time i, so relay 4 is the newest until relay 2 is updated below.
  for (std::uint8_t i = 1; i <= 4; ++i) ASSERT_STORAGE_OK(repo().upsert_saved_relay(relay(i, i)));
  EXPECT_STORAGE_CODE(repo().upsert_saved_relay(relay(5)), codes::constraint_violation);
  // Relay 2 already has a row, so saving it again works with all four places taken. Its new time
  // 50 beats 1, 3 and 4, which moves it to the front of the list.
  SavedRelayRow again = relay(2, 50);
  again.addresses = {"198.51.100.1:1"};
  ASSERT_STORAGE_OK(repo().upsert_saved_relay(again));
  auto listed = repo().list_saved_relays();
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 4u);
  EXPECT_EQ((*listed)[0].relay_device_id, id32(2));
  EXPECT_EQ((*listed)[0].addresses, again.addresses);

  auto removed = repo().delete_saved_relay(id32(3));
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(*repo().delete_saved_relay(id32(3)));
  // The deletion took the count from four to three, so the relay refused above now fits.
  ASSERT_STORAGE_OK(repo().upsert_saved_relay(relay(5)));
}

TEST_F(RelaysTest, AtMostSixtyFourClients) {
  for (std::uint8_t i = 1; i <= 64; ++i) {
    // Last-seen times cycle through 101, 102 and 100, which gives many ties for the ordering
    // checks below.
    ASSERT_STORAGE_OK(repo().authorize_relay_client(client(i, 100, 100 + (i % 3))));
  }
  EXPECT_STORAGE_CODE(repo().authorize_relay_client(client(65, 1, 1)),
                      codes::constraint_violation);
  EXPECT_FALSE(*repo().relay_client_exists(id32(65)));

  // An existing client is refreshed and keeps its first admission time.
  ASSERT_STORAGE_OK(repo().authorize_relay_client(RelayClientRow{id32(7), "Renamed", "mac", 900, 900}));
  auto clients = repo().list_relay_clients();
  ASSERT_TRUE(clients.ok());
  ASSERT_EQ(clients->size(), 64u);
  // Client 7 was last seen at 101 (100 + 7 % 3). The refresh to 900 puts it ahead of the clients
  // at 102, while the authorized_at of 900 in the same call is ignored.
  EXPECT_EQ((*clients)[0].device_id, id32(7));
  EXPECT_EQ((*clients)[0].display_name, "Renamed");
  EXPECT_EQ((*clients)[0].authorized_at, 100);
  // Equal times list in ascending id order.
  EXPECT_EQ((*clients)[1].last_seen_at, 102);
  // Seeds with i % 3 == 2 share the time 102; the lowest of them are 2 and 5.
  EXPECT_EQ((*clients)[1].device_id, id32(2));
  EXPECT_EQ((*clients)[2].device_id, id32(5));

  // All 64 places are taken, yet the code is invalid_input and not constraint_violation, so the
  // input checks come before the limit.
  EXPECT_INVALID_INPUT(repo().authorize_relay_client(RelayClientRow{id32(66), "x", std::string(65, 'p'), 1, 1}),
                       "relay authorized client metadata exceeds bounds");
  EXPECT_INVALID_INPUT(repo().authorize_relay_client(client(66, -1, 1)),
                       "relay authorized client timestamp is negative");
}

TEST_F(RelaysTest, TouchNeverInserts) {
  // An unknown client is a successful call that returns false, not an error, and the existence
  // check below confirms that no row appeared.
  auto touched = repo().touch_relay_client(id32(1), "A", "linux", 5);
  ASSERT_TRUE(touched.ok());
  EXPECT_FALSE(*touched);
  EXPECT_FALSE(*repo().relay_client_exists(id32(1)));
  // A negative time is reported here with the metadata message, while authorize_relay_client has a
  // separate one for timestamps.
  EXPECT_INVALID_INPUT(repo().touch_relay_client(id32(1), "A", "linux", -1),
                       "relay authorized client metadata exceeds bounds");
  ASSERT_STORAGE_OK(repo().authorize_relay_client(client(1, 3, 3)));
  EXPECT_TRUE(*repo().touch_relay_client(id32(1), "B", "linux", 5));
  EXPECT_EQ(repo().list_relay_clients()->front().last_seen_at, 5);
  EXPECT_TRUE(*repo().delete_relay_client(id32(1)));
  EXPECT_FALSE(*repo().delete_relay_client(id32(1)));
}

TEST_F(RelaysTest, ServerConfig) {
  // Nothing saved yet is a success holding an empty optional, so callers can tell it apart from a
  // failed read.
  auto none = repo().load_relay_server_config();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  // A missing fixed port is allowed and is written as nullopt; zero does not stand for it. The
  // upper end, 65535, is saved successfully below.
  EXPECT_INVALID_INPUT(repo().save_relay_server_config({true, 0, "abcd", 1}),
                       "relay fixed_port must be 1..=65535");
  EXPECT_INVALID_INPUT(repo().save_relay_server_config({true, std::nullopt, "abc", 1}),
                       "relay join_code is out of bounds");
  EXPECT_INVALID_INPUT(repo().save_relay_server_config({true, std::nullopt, std::string(65, 'j'), 1}),
                       "relay join_code is out of bounds");
  EXPECT_INVALID_INPUT(repo().save_relay_server_config({true, std::nullopt, "abcd", -1}),
                       "relay config timestamp is negative");

  ASSERT_STORAGE_OK(repo().save_relay_server_config({true, 65535, "first-code", 10}));
  // The second save replaces the whole record: the port 65535 from the first one must not linger
  // once nullopt is stored.
  ASSERT_STORAGE_OK(repo().save_relay_server_config({false, std::nullopt, "second", 20}));
  auto config = repo().load_relay_server_config();
  ASSERT_TRUE(config.ok());
  ASSERT_TRUE(config->has_value());
  EXPECT_FALSE((*config)->enabled);
  EXPECT_FALSE((*config)->fixed_port.has_value());
  EXPECT_EQ((*config)->join_code, "second");
  EXPECT_EQ((*config)->updated_at, 20);
}

}  // namespace
}  // namespace pelvane::storage::test

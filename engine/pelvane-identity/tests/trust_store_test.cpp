// The trust store: file format, bounds and the operations on it, with the file on disk
// checked after each operation.

#include "pelvane/identity/trust_store.hpp"
#include "test_support.hpp"

namespace pelvane::identity {
namespace {

using testing::file_mode;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Drives the trust store through reading, changing and rewriting its file, and compares the exact
// text on disk with the entries in memory. Peers are made from freshly generated keys, because a
// record is valid only if its device id belongs to its public key. The line helper builds the
// expected records, which serve both as input for the reader and as the expected output of the
// writer. Error codes matter even for operations that succeed in storing something, since blocking
// a device is itself reported as an error.
struct Peer {
  DeviceId device_id;
  PublicKey public_key;
};

Peer new_peer() {
  auto identity = generate_identity_key();
  return {identity->device_id(), identity->public_key()};
}

// Builds one record without its line break: state, id and key with single blanks between them. A
// verified record is 8 + 1 + 64 + 1 + 64 = 138 characters long.
std::string line(std::string_view state, const Peer& peer) {
  return std::string(state) + " " + hex_encode(peer.device_id) + " " + hex_encode(peer.public_key);
}

TEST(IdentityTrustStore, MissingFileIsEmptyAndNotCreated) {
  TempDir tmp;
  const auto path = tmp / "data" / "peer.trust";
  auto store = read_trust_store(path);
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->entries.empty());
  EXPECT_EQ(store->path, path);
  // Reading a missing store must have no effect on disk, so not even its parent directory may
  // appear.
  EXPECT_FALSE(std::filesystem::exists(tmp / "data"));

  // Writing the empty store creates the directory and a file that holds just the header line.
  ASSERT_TRUE(write_trust_store(*store));
  EXPECT_EQ(read_file(path), "TRANSFER-TRUST-V1\n");
  EXPECT_EQ(file_mode(path), 0600u);
  EXPECT_EQ(file_mode(tmp / "data"), 0700u);
}

TEST(IdentityTrustStore, OperationsRewriteTheFile) {
  TempDir tmp;
  const auto path = tmp / "peer.trust";
  auto store = read_trust_store(path);
  ASSERT_TRUE(store);
  Peer a = new_peer();
  Peer b = new_peer();
  // The file lists entries in order of device id, not of insertion. Giving a the smaller id makes
  // the expected order predictable: b is stored first, yet a's line comes before it.
  if (b.device_id < a.device_id) std::swap(a, b);

  // Accept: verified entry, written.
  ASSERT_TRUE(trust_store_set(*store, b.device_id, b.public_key, PeerDecision::accept));
  EXPECT_EQ(read_file(path), "TRANSFER-TRUST-V1\n" + line("verified", b) + "\n");

  // Block: written, and reported as blocked.
  auto blocked = trust_store_set(*store, a.device_id, a.public_key, PeerDecision::block);
  // A false result does not mean that nothing happened: the entry was stored and written, and the
  // blocked error tells the caller not to go on with this peer.
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code(), codes::blocked);
  const std::string both = "TRANSFER-TRUST-V1\n" + line("blocked", a) + "\n" + line("verified", b) + "\n";
  EXPECT_EQ(read_file(path), both);

  // Reject: nothing changes.
  Peer c = new_peer();
  auto rejected = trust_store_set(*store, c.device_id, c.public_key, PeerDecision::reject);
  // Rejecting also returns an error, but with its own code and without leaving an entry, so the
  // device stays unknown to the store.
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().code(), codes::rejected);
  EXPECT_EQ(store->entries.size(), 2u);
  EXPECT_EQ(read_file(path), both);

  // Queries.
  EXPECT_TRUE(trust_is_verified(*store, b.device_id));
  EXPECT_FALSE(trust_is_verified(*store, a.device_id));
  EXPECT_EQ(trust_lookup(*store, b.device_id), b.public_key);
  // The lookup returns keys of verified devices only. A blocked device gives the same empty result
  // as one that is not in the store.
  EXPECT_EQ(trust_lookup(*store, a.device_id), std::nullopt);
  EXPECT_EQ(trust_check_key(*store, a.device_id, a.public_key), TrustCheck::blocked);
  EXPECT_EQ(trust_check_key(*store, b.device_id, b.public_key), TrustCheck::verified);
  // The id is known but comes with another key, which is reported as key_changed and not as
  // unknown.
  EXPECT_EQ(trust_check_key(*store, b.device_id, c.public_key), TrustCheck::key_changed);
  EXPECT_EQ(trust_check_key(*store, c.device_id, c.public_key), TrustCheck::unknown);
  // The optional last argument is the device the caller expects. Id and key match a verified entry
  // here, but another device was expected, so the result is key_changed.
  EXPECT_EQ(trust_check_key(*store, b.device_id, b.public_key, a.device_id), TrustCheck::key_changed);
  EXPECT_EQ(trust_check_key(*store, b.device_id, b.public_key, b.device_id), TrustCheck::verified);
  EXPECT_EQ(blocked_device_ids(*store), std::vector<DeviceId>{a.device_id});
  EXPECT_EQ(verified_device_ids(*store), std::vector<DeviceId>{b.device_id});

  // Removing a verified device changes nothing and writes nothing.
  std::filesystem::remove(path);
  // The file was deleted just before, so any write by this call would make it appear again. The
  // call succeeds without removing the entry, since only blocked devices can be removed this way.
  ASSERT_TRUE(trust_store_remove(*store, b.device_id));
  EXPECT_TRUE(trust_is_verified(*store, b.device_id));
  EXPECT_FALSE(std::filesystem::exists(path));

  // Unblocking removes the entry and rewrites the whole store.
  ASSERT_TRUE(trust_store_remove(*store, a.device_id));
  // The file is back with b's record, which shows that the store is written from memory and not
  // edited in place.
  EXPECT_EQ(read_file(path), "TRANSFER-TRUST-V1\n" + line("verified", b) + "\n");

  // A verified device can be blocked later; the reread store matches memory.
  EXPECT_EQ(trust_store_set(*store, b.device_id, b.public_key, PeerDecision::block).error().code(), codes::blocked);
  auto reread = read_trust_store(path);
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->entries, store->entries);
}

TEST(IdentityTrustStore, ReaderCases) {
  const Peer a = new_peer();
  const Peer b = new_peer();
  const std::string header = "TRANSFER-TRUST-V1";
  const std::string id = hex_encode(a.device_id);
  const std::string key = hex_encode(a.public_key);
  std::string upper_id = id;
  // The conversion to unsigned char is needed because std::toupper is undefined for negative
  // values other than EOF.
  for (auto& ch : upper_id) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  struct Case {
    const char* name;
    std::string content;
    std::string_view code;  // empty: success
    std::string_view detail;
    std::size_t entries = 0;
  };
  // Rows with an empty code must load, the others must fail with the given reason. With two blanks
  // the id field is empty, hence the length reason. The size rows pin the limit: header, line feed
  // and 65518 more line feeds make exactly 65536 bytes and load as an empty store, while one more
  // byte is too large.
  const std::vector<Case> cases = {
      {"header without line break", header, "", "", 0},
      {"crlf lines", header + "\r\n" + line("verified", a) + "\r\n" + line("blocked", b) + "\r\n", "", "", 2},
      {"blank lines and no final break", header + "\n\n" + line("verified", a) + "\n\n" + line("blocked", b), "", "",
       2},
      {"empty file", "", codes::invalid_trust_store, reasons::trust_header_unknown},
      {"other header", "TRANSFER-TRUST-V2\n", codes::invalid_trust_store, reasons::trust_header_unknown},
      {"capital state", header + "\nVerified " + id + " " + key + "\n", codes::invalid_trust_store,
       reasons::record_state_invalid},
      {"state alone", header + "\nverified\n", codes::invalid_trust_store, reasons::record_device_id_missing},
      {"two blanks", header + "\nverified  " + id + " " + key + "\n", codes::invalid_trust_store,
       reasons::hex_length_invalid},
      {"upper-case id", header + "\nverified " + upper_id + " " + key + "\n", codes::invalid_trust_store,
       reasons::hex_character_invalid},
      {"key missing", header + "\nblocked " + id + "\n", codes::invalid_trust_store,
       reasons::record_public_key_missing},
      {"trailing blank", header + "\n" + line("verified", a) + " \n", codes::invalid_trust_store,
       reasons::record_identity_mismatch},
      {"foreign key", header + "\nverified " + id + " " + hex_encode(b.public_key) + "\n", codes::invalid_trust_store,
       reasons::record_identity_mismatch},
      {"duplicate", header + "\n" + line("verified", a) + "\n" + line("blocked", a) + "\n",
       codes::invalid_trust_store, reasons::record_identity_duplicated},
      {"oversized", header + "\n" + std::string(65537 - header.size() - 1, '\n'), codes::invalid_trust_store,
       reasons::trust_too_large},
      {"64 KiB of blank lines", header + "\n" + std::string(65536 - header.size() - 1, '\n'), "", "", 0},
      {"invalid utf-8", header + "\n\xff\n", codes::storage, "read_trust: Invalid or incomplete multibyte or wide character"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    TempDir tmp;
    // The mode is 0644 on purpose: the trust file may be readable by others, unlike the identity
    // file, which is refused with such a mode.
    write_file(tmp / "peer.trust", row.content, 0644);
    auto store = read_trust_store(tmp / "peer.trust");
    if (row.code.empty()) {
      ASSERT_TRUE(store) << store.error().detail();
      EXPECT_EQ(store->entries.size(), row.entries);
    } else {
      ASSERT_FALSE(store);
      EXPECT_EQ(store.error().code(), row.code);
      EXPECT_EQ(store.error().detail(), row.detail);
    }
    // Checked after successes and failures alike: reading neither repairs nor normalises the file,
    // so CRLF breaks and blank lines stay as they are.
    EXPECT_EQ(read_file(tmp / "peer.trust"), row.content);
  }
}

TEST(IdentityTrustStore, HoldsAtMost256Entries) {
  TempDir tmp;
  const auto path = tmp / "peer.trust";
  std::string text = "TRANSFER-TRUST-V1\n";
  std::vector<Peer> peers;
  for (int i = 0; i < 256; ++i) peers.push_back(new_peer());
  // The records are written in the order the keys were generated, not sorted by id, so the reader
  // has to accept them in any order.
  for (const auto& peer : peers) text += line("verified", peer) + "\n";
  write_file(path, text);

  auto store = read_trust_store(path);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->entries.size(), 256u);

  // A new device does not fit; the store and the file stay as they were.
  const Peer extra = new_peer();
  auto full = trust_store_set(*store, extra.device_id, extra.public_key, PeerDecision::accept);
  ASSERT_FALSE(full);
  // The limit is checked before anything is stored, so the failed call leaves both the 256 entries
  // and the file text unchanged.
  EXPECT_EQ(full.error().code(), codes::trust_store_full);
  EXPECT_EQ(store->entries.size(), 256u);
  EXPECT_EQ(read_file(path), text);

  // A known device may still change state.
  EXPECT_EQ(trust_store_set(*store, peers[0].device_id, peers[0].public_key, PeerDecision::block).error().code(),
            codes::blocked);
  EXPECT_EQ(read_trust_store(path)->entries.size(), 256u);

  // A 257th non-empty line fails whatever it holds.
  write_file(path, text + "anything\n");
  // The extra line is not a valid record, yet the error is trust_store_full and not a record
  // reason. The count is therefore checked before the content of the line.
  auto overfull = read_trust_store(path);
  ASSERT_FALSE(overfull);
  EXPECT_EQ(overfull.error().code(), codes::trust_store_full);
  EXPECT_EQ(overfull.error().detail(), "");
}

}  // namespace
}  // namespace pelvane::identity

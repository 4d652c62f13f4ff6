/*
 * Implements the raw SQLite access, the record builders and the repository fixture that the
 * storage tests rest on. The builders turn a small seed into ids of one repeated byte, so a test
 * can find a row again by repeating its seed. The fixture opens its repository in SetUp, which
 * GoogleTest runs before the test body; store_transfer and transfer rely on that, since they
 * dereference the optional that SetUp fills.
 */
#include "test_support.hpp"

#include <stdlib.h>

#include <fstream>
#include <numeric>
#include <sstream>

namespace pelvane::storage::test {

RawDb::RawDb(const std::string& path) {
  if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    throw std::runtime_error("cannot open " + path);
  }
  // Tests often hold a repository open on the same file; waiting up to 5000 ms avoids an immediate
  // SQLITE_BUSY when the two connections meet on a lock.
  sqlite3_busy_timeout(m_db, 5000);
  // SQLite keeps this setting per connection, so the one made by the repository would not cover
  // raw writes.
  sqlite3_exec(m_db, "PRAGMA foreign_keys = 1", nullptr, nullptr, nullptr);
}

RawDb::~RawDb() { sqlite3_close_v2(m_db); }

int RawDb::exec(std::string_view sql) {
  // sqlite3_exec needs a terminated string, which a string_view does not promise.
  std::string batch(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(m_db, batch.c_str(), nullptr, nullptr, &message);
  m_error = message != nullptr ? message : "";
  // SQLite allocated the message, so it goes back through sqlite3_free, which accepts null. The
  // text has been copied to m_error by then.
  sqlite3_free(message);
  return rc;
}

std::int64_t RawDb::integer(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(m_db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
      SQLITE_OK) {
    throw std::runtime_error(sqlite3_errmsg(m_db));
  }
  // -1 means that no row came back; a NULL column reads as 0.
  std::int64_t value = -1;
  if (sqlite3_step(stmt) == SQLITE_ROW) value = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  return value;
}

std::string RawDb::text(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(m_db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
      SQLITE_OK) {
    throw std::runtime_error(sqlite3_errmsg(m_db));
  }
  // The two markers keep a missing row and a NULL column apart from each other and from an empty
  // string.
  std::string value = "<none>";
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* text = sqlite3_column_text(stmt, 0);
    value = text != nullptr ? reinterpret_cast<const char*>(text) : "<null>";
  }
  // Finalizing invalidates the column text, so the copy into value has to come first.
  sqlite3_finalize(stmt);
  return value;
}

Id16 id16(std::uint8_t seed) {
  Id16 id{};
  id.fill(seed);
  return id;
}

Id32 id32(std::uint8_t seed) {
  Id32 id{};
  id.fill(seed);
  return id;
}

Digest digest(std::uint8_t seed) {
  Digest d{};
  d.fill(seed);
  // The first byte is the same for all digests; seeds show from the second byte on.
  d[0] = 0xd1;
  return d;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

DeviceRow device(std::uint8_t seed, TrustState trust, std::string name) {
  DeviceRow row;
  row.device_id = id32(seed);
  row.display_name = std::move(name);
  // Keeps the key different from the id: device 7 has id bytes 7 and key bytes 107. The cast wraps
  // past 255.
  row.public_key = id32(static_cast<std::uint8_t>(seed + 100));
  row.trust_state = trust;
  row.last_seen_at = 1000;
  row.last_addresses = "192.0.2.1:4000";
  row.capabilities = "tls,blake3,files-v1";
  return row;
}

NewTransfer new_transfer(std::uint8_t seed, std::uint8_t peer_seed, TransferDirection direction,
                         std::uint64_t total_bytes) {
  NewTransfer t;
  t.transfer_id = id16(seed);
  // Transfer 1 gets session bytes 0x81, so the two ids of one transfer never match.
  t.session_id = id16(static_cast<std::uint8_t>(seed + 0x80));
  t.direction = direction;
  t.peer_device_id = id32(peer_seed);
  t.peer_device_name = "Laptop";
  t.state = TransferState::transferring;
  t.manifest_hash = digest(seed);
  t.total_bytes = total_bytes;
  t.destination_root = "/home/user/Downloads";
  t.created_at = 5000;
  return t;
}

TransferFileRow file_row(std::uint8_t seed, std::string path, std::uint64_t size) {
  TransferFileRow f;
  f.file_id = id16(seed);
  f.relative_path = std::move(path);
  f.size = size;
  f.mtime_ms = 1234;
  f.expected_hash = digest(static_cast<std::uint8_t>(seed + 1));
  return f;
}

void RepositoryTest::SetUp() {
  auto opened = open_repository(db_path());
  // A fatal failure in SetUp makes GoogleTest skip the test body, so repo() is not reached with an
  // empty optional.
  ASSERT_TRUE(opened.ok()) << opened.error().describe();
  m_repo.emplace(std::move(opened).value());
}

void RepositoryTest::store_transfer(std::uint8_t seed, std::uint8_t peer_seed,
                                    const std::vector<TransferFileRow>& files,
                                    TransferDirection direction, TransferState state) {
  ASSERT_STORAGE_OK(repo().upsert_device(device(peer_seed)));
  NewTransfer t = new_transfer(seed, peer_seed, direction, 0);
  t.state = state;
  // Starts from the 0 passed above, so files of 10 and 20 bytes give a total of 30.
  for (const auto& f : files) t.total_bytes += f.size;
  ASSERT_STORAGE_OK(repo().insert_transfer(t, files));
}

TransferRow RepositoryTest::transfer(std::uint8_t seed) {
  auto row = repo().get_transfer(id16(seed));
  // Two things can be absent: the result may be an error, or a success without a row. ASSERT
  // macros need a void function, so this records a failure and returns a default row.
  if (!row.ok() || !row.value()) {
    ADD_FAILURE() << "transfer " << int(seed) << " not readable";
    return {};
  }
  return **row;
}

}  // namespace pelvane::storage::test

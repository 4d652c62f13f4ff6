#pragma once
// Shared helpers for the storage tests: temp directories, raw SQLite access for checks
// and fixtures, and builders of representative records.

#include <gtest/gtest.h>

#include "pelvane/testing/temp_dir.hpp"
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "pelvane/storage/repository.hpp"

namespace pelvane::storage::test {

using pelvane::test_support::TempDir;

// A plain SQLite connection for setting up old schemas and checking with plain SQL.
class RawDb {
 public:
  explicit RawDb(const std::string& path);
  ~RawDb();
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;
  // Runs a batch; returns SQLite's result code and keeps the message.
  int exec(std::string_view sql);
  std::int64_t integer(std::string_view sql);
  std::string text(std::string_view sql);
  const std::string& last_error() const { return m_error; }
  sqlite3* get() const { return m_db; }

 private:
  sqlite3* m_db = nullptr;
  std::string m_error;
};

Id16 id16(std::uint8_t seed);
Id32 id32(std::uint8_t seed);
Digest digest(std::uint8_t seed);
std::string read_file(const std::string& path);
void write_file(const std::string& path, std::string_view bytes);

DeviceRow device(std::uint8_t seed, TrustState trust = TrustState::verified,
                 std::string name = "Laptop");
NewTransfer new_transfer(std::uint8_t seed, std::uint8_t peer_seed,
                         TransferDirection direction = TransferDirection::receive,
                         std::uint64_t total_bytes = 1000);
TransferFileRow file_row(std::uint8_t seed, std::string path, std::uint64_t size);

// A repository in a fresh temp directory, with helpers for common set-ups.
class RepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override;
  Repository& repo() { return *m_repo; }
  std::string db_path() const { return m_dir.file(kDatabaseFileName); }
  // Stores the peer and a transfer of `files`; total bytes is the sum of the file sizes.
  void store_transfer(std::uint8_t seed, std::uint8_t peer_seed,
                      const std::vector<TransferFileRow>& files,
                      TransferDirection direction = TransferDirection::receive,
                      TransferState state = TransferState::transferring);
  TransferRow transfer(std::uint8_t seed);

  TempDir m_dir;
  std::optional<Repository> m_repo;
};

#define ASSERT_STORAGE_OK(expr)                                             \
  do {                                                                      \
    auto storage_result_ = (expr);                                          \
    ASSERT_TRUE(storage_result_.ok()) << storage_result_.error().describe(); \
  } while (false)

#define EXPECT_INVALID_INPUT(expr, text)                                   \
  do {                                                                     \
    auto storage_result_ = (expr);                                         \
    ASSERT_FALSE(storage_result_.ok());                                    \
    EXPECT_EQ(storage_result_.error().code(), codes::invalid_input);       \
    EXPECT_EQ(storage_result_.error().message, text);                      \
  } while (false)

#define EXPECT_STORAGE_CODE(expr, expected_code)                              \
  do {                                                                        \
    auto storage_result_ = (expr);                                            \
    ASSERT_FALSE(storage_result_.ok());                                       \
    EXPECT_EQ(storage_result_.error().code(), expected_code)                  \
        << storage_result_.error().describe();                                \
  } while (false)

}  // namespace pelvane::storage::test

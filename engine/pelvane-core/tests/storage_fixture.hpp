/*
 * Gives storage tests an opened database that goes away with its folder, and short ways to fill
 * it. The constructor opens the repository, builds the SharedStorage on it and stores the peer, so
 * insert can name that peer at once. Ids are made from small numbers, which lets a test name the
 * same transfer or file again without keeping the id.
 */
#pragma once
// A real repository in a temporary folder with one peer device, and helpers to store
// transfers the way the sessions do.

#include <gtest/gtest.h>

#include "pelvane/base/blake3.hpp"
#include "pelvane/core/shared_storage.hpp"
#include "test_support.hpp"

namespace pelvane::core::test {

class StorageFixture {
 public:
  StorageFixture() {
    auto opened = storage::open_repository((m_dir / "pelvane.sqlite3").native());
    // A constructor can't use ASSERT, and going on would dereference an empty optional, so the
    // failure is recorded and the process stopped.
    if (!opened) {
      ADD_FAILURE() << opened.error().describe();
      std::abort();
    }
    m_repository.emplace(std::move(opened).value());
    m_shared.emplace(*m_repository);
    storage::DeviceRow peer;
    peer.device_id = peer_id();
    peer.display_name = "peer";
    peer.public_key = peer.device_id;
    EXPECT_TRUE(m_repository->upsert_device(peer).ok());
  }

  static storage::Id32 peer_id() { return blake3(as_bytes("test peer")); }
  static storage::Id16 id16(std::uint8_t n) {
    storage::Id16 id{};
    // Just the last byte is set, so different n give different ids and the first byte stays 0.
    id[15] = n;
    return id;
  }

  storage::Repository& repo() { return *m_repository; }
  SharedStorage& shared() { return *m_shared; }
  fs::path database_path() const { return m_dir.path() / "pelvane.sqlite3"; }

  void insert(const storage::Id16& transfer_id, storage::TransferDirection direction, storage::TransferState state,
              std::optional<std::string> root, const std::vector<storage::TransferFileRow>& files,
              std::int64_t created_at = 1000) {
    storage::NewTransfer transfer;
    transfer.transfer_id = transfer_id;
    transfer.session_id = transfer_id;
    // Makes the session id differ from the transfer id, whose first byte is 0 when it comes from
    // id16, so mixing the two up shows in a test.
    transfer.session_id[0] = 0xEE;
    transfer.direction = direction;
    transfer.peer_device_id = peer_id();
    transfer.peer_device_name = "peer";
    transfer.state = state;
    std::uint64_t total = 0;
    for (const auto& f : files) total += f.size;
    transfer.total_bytes = total;
    transfer.destination_root = std::move(root);
    transfer.created_at = created_at;
    auto inserted = m_repository->insert_transfer(transfer, files);
    // A failed ASSERT leaves this method but not the calling test.
    ASSERT_TRUE(inserted.ok()) << inserted.error().describe();
  }

 private:
  // Declared first so that it is destroyed last: the folder outlives the repository and the shared
  // storage that use the database in it.
  TempDir m_dir;
  std::optional<storage::Repository> m_repository;
  std::optional<SharedStorage> m_shared;
};

// n becomes the last byte of the file id, so rows of one transfer should use different numbers.
// Without an expected hash the field stays empty.
inline storage::TransferFileRow file_row(std::uint8_t n, std::string relative, std::uint64_t size,
                                         std::optional<Digest> expected = std::nullopt) {
  storage::TransferFileRow row;
  row.file_id = StorageFixture::id16(n);
  row.relative_path = std::move(relative);
  row.size = size;
  row.expected_hash = expected;
  return row;
}

}  // namespace pelvane::core::test

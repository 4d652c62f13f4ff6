// Repository costs on a real database file in WAL mode with synchronous FULL.
//   build/bin/pelvane-bench-storage
// The temp directory follows TMPDIR; put it on the disk you want to measure.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>

#include "pelvane/storage/repository.hpp"

namespace {

using namespace pelvane::storage;

constexpr std::uint64_t kChunk = 4194304;  // one checkpoint per 4 MiB chunk
constexpr std::size_t kManyFiles = 100000;

// Each benchmark declares its BenchDir before its Repository, so the repository is destroyed first
// and the directory is removed only after that. Keep this order when adding a benchmark.
class BenchDir {
 public:
  BenchDir() {
    // mkdtemp replaces the trailing X characters in place, so the pattern must be a writable
    // string and must end with them.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "pelvane-storage-bench-XXXXXX").string();
    m_path = ::mkdtemp(pattern.data());
  }
  ~BenchDir() {
    // The error_code overload reports a failed removal here instead of throwing out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
  }
  std::string db() const { return (m_path / kDatabaseFileName).string(); }

 private:
  std::filesystem::path m_path;
};

// Puts the tag in the first byte and the value big-endian in the last eight, with zeros between. A
// value of 258 ends in the bytes 1 and 2. The id type needs at least nine bytes, or the value
// would overwrite the tag. Different tags keep ids built from the same number apart.
template <class A>
A id_from(std::uint64_t value, std::uint8_t tag) {
  A id{};
  id[0] = tag;
  for (int i = 0; i < 8; ++i) id[id.size() - 1 - i] = static_cast<std::uint8_t>(value >> (8 * i));
  return id;
}

Repository open_or_die(const BenchDir& dir) {
  auto repo = open_repository(dir.db());
  if (!repo) {
    std::fprintf(stderr, "open failed: %s\n", repo.error().describe().c_str());
    std::abort();
  }
  return std::move(repo).value();
}

// Aborts on failure, so a benchmark cannot go on to time a database that lacks the rows it
// expects.
void check(const StorageResult<void>& result) {
  if (!result) {
    std::fprintf(stderr, "failed: %s\n", result.error().describe().c_str());
    std::abort();
  }
}

Id32 store_peer(Repository& repo) {
  DeviceRow peer;
  peer.device_id = id_from<Id32>(1, 0xdd);
  peer.display_name = "Bench peer";
  peer.trust_state = TrustState::verified;
  check(repo.upsert_device(peer));
  return peer.device_id;
}

// Transfer id, session id and manifest hash all come from n under different tags, so a new n gives
// a transfer that shares none of them with earlier ones. The caller must pass the sum of the file
// sizes as total.
NewTransfer make_transfer(std::uint64_t n, const Id32& peer, std::uint64_t total) {
  NewTransfer t;
  t.transfer_id = id_from<Id16>(n, 0x01);
  t.session_id = id_from<Id16>(n, 0x02);
  t.direction = TransferDirection::receive;
  t.peer_device_id = peer;
  t.peer_device_name = "Bench peer";
  t.state = TransferState::transferring;
  t.manifest_hash = id_from<pelvane::Digest>(n, 0x03);
  t.total_bytes = total;
  t.destination_root = "/home/user/Downloads";
  t.created_at = static_cast<std::int64_t>(n);
  return t;
}

// File ids and paths depend only on the index, so they are unique within one vector but recur when
// the same vector is inserted under several transfers.
std::vector<TransferFileRow> make_files(std::size_t count, std::uint64_t size) {
  std::vector<TransferFileRow> files(count);
  for (std::size_t i = 0; i < count; ++i) {
    files[i].file_id = id_from<Id16>(i, 0x04);
    files[i].relative_path = "folder/sub/file-" + std::to_string(i) + ".dat";
    files[i].size = size;
    files[i].mtime_ms = 1700000000000;
    files[i].expected_hash = id_from<pelvane::Digest>(i, 0x05);
  }
  return files;
}

void BM_CommitCheckpoint(benchmark::State& state) {
  BenchDir dir;
  Repository repo = open_or_die(dir);
  Id32 peer = store_peer(repo);
  // The size is only a number in the row, and no payload is written. It leaves room for a million
  // checkpoints inside the file.
  const std::uint64_t size = kChunk * 1000000;
  auto files = make_files(1, size);
  check(repo.insert_transfer(make_transfer(1, peer, size), files));
  std::uint64_t next = 0;
  for (auto _ : state) {
    // Each range starts where the last one ended: 0 to 4194304, then 4194304 to 8388608.
    ByteRange range{next * kChunk, (next + 1) * kChunk};
    auto merged = repo.commit_checkpoint(id_from<Id16>(1, 0x01), files[0].file_id,
                                         std::span(&range, 1), next + 1,
                                         static_cast<std::int64_t>(next));
    if (!merged) std::abort();
    benchmark::DoNotOptimize(merged);
    ++next;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(next * kChunk));
}
// Real time is used because waiting for a disk sync costs hardly any CPU time.
BENCHMARK(BM_CommitCheckpoint)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_InsertTransfer100k(benchmark::State& state) {
  BenchDir dir;
  Repository repo = open_or_die(dir);
  Id32 peer = store_peer(repo);
  auto files = make_files(kManyFiles, 1000);
  std::uint64_t n = 0;
  for (auto _ : state) {
    ++n;
    check(repo.insert_transfer(make_transfer(n, peer, kManyFiles * 1000), files));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(n * kManyFiles));
}
// Inserted rows stay in the database, so the fixed count limits its growth to 500,000 file rows.
BENCHMARK(BM_InsertTransfer100k)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ListTransfers1000(benchmark::State& state) {
  BenchDir dir;
  Repository repo = open_or_die(dir);
  Id32 peer = store_peer(repo);
  auto files = make_files(2, 10);
  // Twice as many transfers are stored as the listing asks for, so the limit really cuts the
  // result.
  for (std::uint64_t n = 1; n <= 2000; ++n) {
    check(repo.insert_transfer(make_transfer(n, peer, 20), files));
  }
  for (auto _ : state) {
    auto rows = repo.list_transfers(1000);
    if (!rows || rows->size() != 1000) std::abort();
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_ListTransfers1000)->Unit(benchmark::kMicrosecond);

void BM_LoadTransferBySession100k(benchmark::State& state) {
  BenchDir dir;
  Repository repo = open_or_die(dir);
  Id32 peer = store_peer(repo);
  auto files = make_files(kManyFiles, kChunk * 2);
  NewTransfer t = make_transfer(1, peer, kManyFiles * kChunk * 2);
  check(repo.insert_transfer(t, files));
  // Every hundredth file has a verified first chunk.
  for (std::size_t i = 0; i < kManyFiles; i += 100) {
    ByteRange range{0, kChunk};
    if (!repo.commit_checkpoint(t.transfer_id, files[i].file_id, std::span(&range, 1), 1, 1)) {
      std::abort();
    }
  }
  std::vector<ResumeFile> request;
  request.reserve(kManyFiles);
  for (const auto& f : files) request.push_back({f.file_id, f.size, f.mtime_ms, f.expected_hash});
  // The shuffle makes the request order differ from the insertion order, and the fixed seed
  // repeats the same order on each run.
  std::shuffle(request.begin(), request.end(), std::mt19937(7));
  for (auto _ : state) {
    auto resume = repo.load_transfer_by_session(t.session_id, peer, t.manifest_hash, request);
    if (!resume || resume->files.size() != kManyFiles) std::abort();
    benchmark::DoNotOptimize(resume);
  }
}
BENCHMARK(BM_LoadTransferBySession100k)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

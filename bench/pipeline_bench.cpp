// File pipeline benchmarks: manifest scan of 100,000 small files; chunk read with BLAKE3
// against a plain read; part-file write, digest check and checkpoint per 4 MiB against a
// plain write with fsync.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "pelvane/base/blake3.hpp"
#include "pelvane/core/checkpoint.hpp"
#include "pelvane/core/manifest.hpp"
#include "pelvane/core/part_file.hpp"
#include "pelvane/core/source_reader.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pelvane;

constexpr std::uint64_t kReadFileBytes = 256ull * 1024 * 1024;

// One scratch folder for the whole run, removed at exit.
const fs::path& scratch() {
  static fs::path path = [] {
    std::string pattern = (fs::temp_directory_path() / "pelvane-pipeline-bench-XXXXXX").native();
    if (!::mkdtemp(pattern.data())) std::abort();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(scratch(), ec);
    });
    return fs::path(pattern);
  }();
  return path;
}

void write_fd(const fs::path& path, const Bytes& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  ::close(fd);
}

Bytes pattern(std::size_t size) {
  Bytes out(size);
  std::uint32_t x = 12345;
  for (auto& b : out) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

// 100 folders of 998 files: 99,901 entries with the folders, just under the manifest limit.
const fs::path& small_tree() {
  static fs::path root = [] {
    fs::path r = scratch() / "tree";
    Bytes content = pattern(64);
    for (int d = 0; d < 100; ++d) {
      fs::path folder = r / ("d" + std::to_string(d));
      fs::create_directories(folder);
      for (int f = 0; f < 998; ++f) write_fd(folder / ("f" + std::to_string(f)), content);
    }
    return r;
  }();
  return root;
}

void BM_Manifest100kSmallFiles(benchmark::State& state) {
  const fs::path& root = small_tree();
  std::vector<core::SelectedEntry> selection{{root.native(), "tree", 0, true}};
  std::size_t entries = 0;
  for (auto _ : state) {
    auto scanned = core::scan_manifest(selection, core::LinkPolicy::Ask, scratch() / "data", std::nullopt, {});
    if (!scanned) {
      state.SkipWithError(scanned.error().code.c_str());
      return;
    }
    entries = scanned->items.size();
    benchmark::DoNotOptimize(core::compute_manifest_digest(scanned->items));
  }
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["entries_per_s"] =
      benchmark::Counter(static_cast<double>(entries) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Manifest100kSmallFiles)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

const fs::path& read_file() {
  static fs::path path = [] {
    fs::path p = scratch() / "read.bin";
    write_fd(p, pattern(kReadFileBytes));
    return p;
  }();
  return path;
}

void BM_SourceReaderChunksBlake3(benchmark::State& state) {
  const fs::path& path = read_file();
  for (auto _ : state) {
    auto reader = core::open_path_reader(path);
    while (true) {
      auto chunk = core::read_source_chunk(*reader);
      if (!chunk->has_value()) break;
      benchmark::DoNotOptimize((*chunk)->digest);
    }
    benchmark::DoNotOptimize(core::finish_source_reader(std::move(reader).value()).ok());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(kReadFileBytes) * state.iterations());
}
BENCHMARK(BM_SourceReaderChunksBlake3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainRead(benchmark::State& state) {
  const fs::path& path = read_file();
  Bytes buffer(core::kChunkSize);
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY);
    while (::read(fd, buffer.data(), buffer.size()) > 0) benchmark::ClobberMemory();
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(kReadFileBytes) * state.iterations());
}
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr std::uint64_t kChunksPerFile = 32;  // 128 MiB per iteration

void BM_PartWriteDigestCheckpoint(benchmark::State& state) {
  fs::path dir = scratch() / "parts";
  fs::create_directories(dir);
  auto opened = storage::open_repository((dir / "pelvane.sqlite3").native());
  storage::Repository repository = std::move(opened).value();
  core::SharedStorage shared(repository);
  storage::DeviceRow peer;
  peer.device_id = blake3(as_bytes("bench peer"));
  peer.display_name = "bench";
  peer.public_key = peer.device_id;
  (void)repository.upsert_device(peer);
  Bytes chunk = pattern(core::kChunkSize);
  Digest digest = blake3(chunk);
  std::uint64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    storage::Id16 id{};
    id[15] = static_cast<std::uint8_t>(++round);
    id[14] = static_cast<std::uint8_t>(round >> 8);
    storage::NewTransfer transfer;
    transfer.transfer_id = id;
    transfer.session_id = id;
    transfer.session_id[0] = 0xAA;
    transfer.direction = storage::TransferDirection::receive;
    transfer.peer_device_id = peer.device_id;
    transfer.peer_device_name = "bench";
    transfer.state = storage::TransferState::transferring;
    transfer.total_bytes = kChunksPerFile * core::kChunkSize;
    transfer.destination_root = dir.native();
    storage::TransferFileRow row;
    row.file_id = id;
    row.relative_path = "f" + std::to_string(round);
    row.size = transfer.total_bytes;
    (void)repository.insert_transfer(transfer, std::vector<storage::TransferFileRow>{row});
    auto part = core::open_new_part(dir, row.relative_path, row.size, false);
    core::PartSlot slot = core::make_part_slot(std::move(part).value());
    state.ResumeTiming();
    for (std::uint64_t i = 0; i < kChunksPerFile; ++i) {
      std::uint64_t offset = i * core::kChunkSize;
      auto written = core::write_received_chunk(chunk, slot, offset, digest);
      if (!written) state.SkipWithError(written.error().c_str());
      auto stored = core::checkpoint_part({{{{offset, offset + core::kChunkSize}}, id, i + 1, slot}}, shared, id);
      if (!stored) state.SkipWithError(stored.error().c_str());
    }
    state.PauseTiming();
    slot.reset();
    fs::remove(dir / ("." + row.relative_path + ".part"));
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(kChunksPerFile * core::kChunkSize) * state.iterations());
}
BENCHMARK(BM_PartWriteDigestCheckpoint)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_PlainWriteFsync(benchmark::State& state) {
  fs::path path = scratch() / "plain.bin";
  Bytes chunk = pattern(core::kChunkSize);
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (std::uint64_t i = 0; i < kChunksPerFile; ++i) {
      if (::pwrite(fd, chunk.data(), chunk.size(), static_cast<off_t>(i * core::kChunkSize)) < 0) std::abort();
      ::fsync(fd);
    }
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(kChunksPerFile * core::kChunkSize) * state.iterations());
}
BENCHMARK(BM_PlainWriteFsync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

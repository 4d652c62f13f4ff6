// File pipeline benchmarks: manifest scan of 100,000 small files; chunk read with BLAKE3
// against a plain read; part-file write, digest check and checkpoint per 4 MiB against a
// plain write with fsync; with 1,000,000 stored file rows, the start-up recovery pass (which
// has the database summarise every transfer's files for its record) against opening and
// checking the database alone (and against reading every file row, as the pass once did), and
// the destination check against the statement it replaced.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "pelvane/base/blake3.hpp"
#include "pelvane/core/checkpoint.hpp"
#include "pelvane/core/manifest.hpp"
#include "pelvane/core/part_file.hpp"
#include "pelvane/core/recovery.hpp"
#include "pelvane/core/source_reader.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pelvane;

// 268,435,456 bytes. The read benchmarks multiply this by the iteration count for their
// throughput, so it must stay the true size of the file that read_file() writes.
constexpr std::uint64_t kReadFileBytes = 256ull * 1024 * 1024;

// One scratch folder for the whole run, removed at exit. The path is never destroyed, so the
// exit handler still finds it after static destructors have run.
const fs::path& scratch() {
  static const fs::path* path = [] {
    std::string pattern = (fs::temp_directory_path() / "pelvane-pipeline-bench-XXXXXX").native();
    // mkdtemp replaces the six X characters inside the string itself, so the buffer must be
    // writable and holds the real folder name afterwards.
    if (!::mkdtemp(pattern.data())) std::abort();
    auto* made = new fs::path(pattern);
    // The handler runs at exit, when the static pointer is already set, so its call to scratch()
    // just returns the stored path and does not enter this initialiser again.
    std::atexit([] {
      // With an error code, remove_all reports filesystem errors without throwing; an exception
      // leaving an exit handler would end in std::terminate.
      std::error_code ec;
      fs::remove_all(scratch(), ec);
    });
    return made;
  }();
  return *path;
}

void write_fd(const fs::path& path, const Bytes& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // A short write counts as a failure too: the benchmarks rely on the file having exactly the
  // requested length.
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  ::close(fd);
}

// Fills the buffer from a 32-bit xorshift generator with a fixed seed, keeping the low byte of
// each state. The content is the same on every run, and a shorter pattern is a prefix of a longer
// one. The seed must not be zero, because xorshift would then yield zeros for ever.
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
  // The tree is made on the first call. Callers fetch the reference before their timed loop, so
  // creating the files is not measured.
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
      // SkipWithError does not leave the function by itself; the return keeps the failed result
      // from being dereferenced below.
      state.SkipWithError(scanned.error().code.c_str());
      return;
    }
    entries = scanned->items.size();
    // The digest over the scanned items belongs to the timed work, next to the scan itself.
    benchmark::DoNotOptimize(core::compute_manifest_digest(scanned->items));
  }
  state.counters["entries"] = static_cast<double>(entries);
  // kIsRate divides by the elapsed time, so the total over all iterations goes in: 3 iterations of
  // 99,901 entries in 6 seconds would show about 49,950 per second.
  state.counters["entries_per_s"] =
      benchmark::Counter(static_cast<double>(entries) * state.iterations(), benchmark::Counter::kIsRate);
}
// Wall time is used because a scan may wait on the disk, which CPU time would not show.
BENCHMARK(BM_Manifest100kSmallFiles)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

const fs::path& read_file() {
  static fs::path path = [] {
    fs::path p = scratch() / "read.bin";
    // The whole 256 MiB is generated in memory and written once; the three read benchmarks then
    // share the file.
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
      // Two layers are at work here: the outer result tells whether the read succeeded, and the
      // inner optional is empty once the file has no more chunks.
      if (!chunk->has_value()) break;
      benchmark::DoNotOptimize((*chunk)->digest);
    }
    // Finishing consumes the reader, so each iteration opens a new one, and both opening and
    // finishing are part of the measured time.
    benchmark::DoNotOptimize(core::finish_source_reader(std::move(reader).value()).ok());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(kReadFileBytes) * state.iterations());
}
BENCHMARK(BM_SourceReaderChunksBlake3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The scan's pass: the whole-file digest only, against the chunked read above and a plain read.
void BM_SourceReaderWholeDigest(benchmark::State& state) {
  const fs::path& path = read_file();
  for (auto _ : state) {
    auto reader = core::open_path_reader(path);
    // Takes the file in one call without handing chunks back, so the difference from the chunked
    // row is the cost of delivering and digesting single chunks.
    benchmark::DoNotOptimize(core::read_source_to_end(*reader).ok());
    benchmark::DoNotOptimize(core::finish_source_reader(std::move(reader).value()).ok());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(kReadFileBytes) * state.iterations());
}
BENCHMARK(BM_SourceReaderWholeDigest)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainRead(benchmark::State& state) {
  const fs::path& path = read_file();
  // The buffer has the chunk size of the source reader. At 4 MiB the file takes 64 full reads, and
  // the read that returns 0 ends the loop.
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

// Each iteration receives one new 128 MiB file. The transfer row and the part file are prepared
// while the clock is paused, so the timed part is 32 rounds of chunk write, digest check and
// checkpoint.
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
  // Every chunk has the same content, so its expected digest is computed once, outside the
  // measured work.
  Digest digest = blake3(chunk);
  std::uint64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    storage::Id16 id{};
    // The round number is spread over the last two bytes, so round 258 ends in 01 02. Each
    // iteration thus inserts a transfer id, and below a file name, that the database does not hold
    // yet.
    id[15] = static_cast<std::uint8_t>(++round);
    id[14] = static_cast<std::uint8_t>(round >> 8);
    storage::NewTransfer transfer;
    transfer.transfer_id = id;
    transfer.session_id = id;
    // Changes the first byte so that the session id differs from the transfer id it was copied
    // from.
    transfer.session_id[0] = 0xAA;
    transfer.direction = storage::TransferDirection::receive;
    transfer.peer_device_id = peer.device_id;
    transfer.peer_device_name = "bench";
    transfer.state = storage::TransferState::transferring;
    transfer.total_bytes = kChunksPerFile * core::kChunkSize;
    transfer.destination_root = dir.native();
    storage::TransferFileRow row;
    // The file reuses the transfer's id, which is why checkpoint_part below receives the same id
    // for the file and for the transfer.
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
      // The checkpoint names only the chunk just written, as a half-open range: for i = 1 it runs
      // from 4 MiB up to, but not including, 8 MiB. It follows the write, so the database does not
      // record a range before its bytes were handed over.
      auto stored = core::checkpoint_part({{{{offset, offset + core::kChunkSize}}, id, i + 1, slot}}, shared, id);
      if (!stored) state.SkipWithError(stored.error().c_str());
    }
    state.PauseTiming();
    // The slot is released before its file is deleted. Deleting in paused time keeps the disk use
    // near one part file instead of adding 128 MiB with each iteration.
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
    // Truncating makes each iteration write into an empty file, as the part-file benchmark does
    // with its new file.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (std::uint64_t i = 0; i < kChunksPerFile; ++i) {
      // Every 4 MiB is synced separately, giving 32 syncs per iteration, one for each checkpoint
      // of BM_PartWriteDigestCheckpoint.
      if (::pwrite(fd, chunk.data(), chunk.size(), static_cast<off_t>(i * core::kChunkSize)) < 0) std::abort();
      ::fsync(fd);
    }
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(kChunksPerFile * core::kChunkSize) * state.iterations());
}
BENCHMARK(BM_PlainWriteFsync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// ---- 1,000,000 stored file rows: 1,000 transfers of 1,000 files, the newest 10 unfinished ----

constexpr int kHistoryTransfers = 1000;
// Multiplied by the 1,000 transfers this gives the 1,000,000 rows reported as file_rows.
constexpr int kFilesPerTransfer = 1000;
constexpr int kUnfinishedTransfers = 10;

// Puts the low 16 bits of n into the last two bytes, high byte first, and the tag into the first
// byte, which keeps transfer, session and file ids apart. For example, n = 999 with tag 0x01
// begins with 01 and ends in 03 e7. Ids stay distinct for n up to 65,535.
storage::Id16 history_id(int n, std::uint8_t tag) {
  storage::Id16 id{};
  id[0] = tag;
  id[14] = static_cast<std::uint8_t>(n >> 8);
  id[15] = static_cast<std::uint8_t>(n);
  return id;
}

// The database and the receive root of the history benchmarks, built once per run.
struct History {
  fs::path database;
  std::string root;
};

const History& history() {
  // The repository used for filling is local to this initialiser, so it is gone before any
  // benchmark opens the database for itself.
  static History built = [] {
    History h;
    fs::path dir = scratch() / "history";
    fs::create_directories(dir / "Downloads");
    h.database = dir / storage::kDatabaseFileName;
    h.root = (dir / "Downloads").native();
    auto opened = storage::open_repository(h.database.native());
    if (!opened) std::abort();
    storage::Repository repository = std::move(opened).value();
    storage::DeviceRow peer;
    peer.device_id = blake3(as_bytes("history peer"));
    peer.display_name = "peer";
    peer.public_key = peer.device_id;
    if (!repository.upsert_device(peer)) std::abort();
    // One set of file rows serves every transfer. The ids, paths, sizes and expected hashes stay
    // fixed, so equal file ids occur in all transfers and only the transfer id tells those rows
    // apart.
    std::vector<storage::TransferFileRow> files(kFilesPerTransfer);
    for (int i = 0; i < kFilesPerTransfer; ++i) {
      files[i].file_id = history_id(i, 0x04);
      // Yields IMG_1000.jpg to IMG_1999.jpg, so the path in kHeldPath is the file with i = 500.
      // Changing this range can break the destination benchmarks, which abort on a wrong answer.
      files[i].relative_path = "Photos/2024/IMG_" + std::to_string(1000 + i) + ".jpg";
      files[i].size = 3'000'000;
      files[i].mtime_ms = 1'700'000'000'000;
      files[i].expected_hash = blake3(as_bytes(files[i].relative_path));
    }
    for (int n = 0; n < kHistoryTransfers; ++n) {
      // True for n = 990 to 999.
      bool unfinished = n >= kHistoryTransfers - kUnfinishedTransfers;
      storage::NewTransfer t;
      t.transfer_id = history_id(n, 0x01);
      t.session_id = history_id(n, 0x02);
      // Every third transfer is a send, except among the unfinished ones: 990 is divisible by 3
      // but stays a receive. The destination check looks for unfinished receives, so these ten are
      // what hold kHeldPath.
      t.direction = n % 3 == 0 && !unfinished ? storage::TransferDirection::send : storage::TransferDirection::receive;
      t.peer_device_id = peer.device_id;
      t.peer_device_name = "peer";
      // The first matching test wins: 77 is divisible by both 7 and 11 and becomes failed, 11
      // becomes cancelled, 1 becomes completed.
      t.state = unfinished ? storage::TransferState::transferring
                : n % 7 == 0 ? storage::TransferState::failed
                : n % 11 == 0 ? storage::TransferState::cancelled
                              : storage::TransferState::completed;
      t.manifest_hash = blake3(as_bytes(std::to_string(n)));
      t.total_bytes = 3'000'000ull * kFilesPerTransfer;
      t.destination_root = h.root;
      // One millisecond more per transfer gives a strict age order, with the unfinished transfers
      // as the newest.
      t.created_at = 1'700'000'000'000 + n;
      for (auto& f : files) {
        // The rows are reused, so the state, actual hash and locator must all be set again for
        // each transfer, or values from the previous one would be stored.
        f.state = unfinished ? storage::FileState::transferring : storage::FileState::completed;
        f.actual_hash = unfinished ? std::nullopt : f.expected_hash;
        std::string locator = "/home/user/Pictures/" + f.relative_path;
        // Only sends have a source path, kept as raw bytes; for receives the field is cleared.
        f.source_locator = t.direction == storage::TransferDirection::send
                               ? std::optional<Bytes>(Bytes(locator.begin(), locator.end()))
                               : std::nullopt;
      }
      if (!repository.insert_transfer(t, files)) std::abort();
    }
    return h;
  }();
  return built;
}

storage::Repository open_history() {
  auto opened = storage::open_repository(history().database.native());
  if (!opened) std::abort();
  return std::move(opened).value();
}

// Peak resident memory (MiB) of a child process that runs `work` once.
double child_peak_rss_mib(void (*work)()) {
  // Buffered output is written out before the fork, otherwise the child would start with its own
  // copy of it. The child leaves through _exit, which skips the exit handlers; the one set by
  // scratch() would delete the folder while the parent still uses it.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    work();
    ::_exit(0);
  }
  int status = 0;
  struct rusage usage {};
  // The result is -1 when the fork or the wait fails, or when the child ended by a signal, as it
  // does when the work calls abort.
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status)) return -1;
  // Linux reports ru_maxrss in KiB, so one division by 1024 gives MiB.
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void open_and_check() { benchmark::DoNotOptimize(open_history()); }

void open_and_recover() {
  storage::Repository repository = open_history();
  auto report = core::recover_transfers(repository, {});
  // The report must hold an entry for each of the 1,000 transfers, finished or not; anything less
  // would make the timing meaningless.
  if (!report || report->entries.size() != kHistoryTransfers) std::abort();
  for (const auto& entry : report->entries) {
    // All stored paths begin with "Photos/", so every summary must count one top-level name. The
    // test proves that the file rows were really summarised.
    if (entry.summary.top_level_count != 1 || entry.summary.first_top_level_name != "Photos") std::abort();
  }
  benchmark::DoNotOptimize(report);
}

// What the pass once did on top of opening: every file row of the newest 1,000 transfers,
// finished ones included, read and kept until the pass ended.
void open_and_read_every_file() {
  storage::Repository repository = open_history();
  auto listed = repository.list_transfers(1000);
  if (!listed) std::abort();
  // The rows of all transfers stay alive until the function returns, so the peak memory covers the
  // full million and not just one transfer.
  std::vector<std::vector<storage::TransferFileRow>> kept;
  for (const auto& row : *listed) kept.push_back(std::move(repository.list_transfer_files(row.transfer_id)).value());
  benchmark::DoNotOptimize(kept);
}

void run_history(benchmark::State& state, void (*work)()) {
  // Builds the database before the loop; otherwise the first iteration would also pay for a
  // million inserts.
  history();
  for (auto _ : state) work();
  // Measured after the loop and in a separate process, because a process's peak never goes down
  // and this one has already built the history.
  state.counters["peak_rss_mib"] = child_peak_rss_mib(work);
  state.counters["file_rows"] = kHistoryTransfers * kFilesPerTransfer;
}

void BM_History_OpenAndCheck(benchmark::State& state) { run_history(state, open_and_check); }
void BM_History_OpenAndRecover(benchmark::State& state) { run_history(state, open_and_recover); }
void BM_History_OpenAndReadEveryFileRow(benchmark::State& state) { run_history(state, open_and_read_every_file); }
BENCHMARK(BM_History_OpenAndCheck)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_History_OpenAndRecover)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_History_OpenAndReadEveryFileRow)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// One path held by an unfinished receive, one only in finished history: both answers.
const std::string kHeldPath = "Photos/2024/IMG_1500.jpg";

void BM_History_DestinationInUse(benchmark::State& state) {
  const History& h = history();
  // Opened once outside the loop, so the row shows the two queries without the cost of opening.
  storage::Repository repository = open_history();
  for (auto _ : state) {
    // The first path is held by the ten unfinished receives and must be reported in use; the
    // second matches no name that history() stores and must be free. Each iteration therefore
    // times one positive and one negative answer.
    auto held = repository.destination_in_use(h.root, kHeldPath);
    auto free = repository.destination_in_use(h.root, "Photos/2024/other.jpg");
    if (!held || !*held || !free || *free) std::abort();
  }
}
BENCHMARK(BM_History_DestinationInUse)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The statement the check used before: a join driven by a scan of every file row.
void BM_History_DestinationInUseFormerStatement(benchmark::State& state) {
  const History& h = history();
  storage::Repository repository = open_history();  // keeps the same set-up as above
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(h.database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) std::abort();
  // Prepares, binds, runs and finalises the statement on every call, so compiling the SQL is part
  // of the measured time.
  auto ask = [&](const std::string& path) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT EXISTS (SELECT 1 FROM transfer_files f "
                       "JOIN transfers t ON t.transfer_id = f.transfer_id "
                       "WHERE t.direction = 'receive' AND t.destination_root = ?1 "
                       "AND f.relative_path = ?2 "
                       "AND t.state NOT IN ('completed', 'failed', 'cancelled') "
                       "AND f.state NOT IN ('completed', 'skipped'))",
                       -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, h.root.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, path.c_str(), -1, SQLITE_TRANSIENT);
    // SELECT EXISTS yields exactly one row holding 0 or 1, so anything other than SQLITE_ROW is an
    // error and not a "not found".
    if (sqlite3_step(stmt) != SQLITE_ROW) std::abort();
    // The column is read before the finalise, which destroys the statement and its row.
    bool found = sqlite3_column_int(stmt, 0) != 0;
    sqlite3_finalize(stmt);
    return found;
  };
  for (auto _ : state) {
    if (!ask(kHeldPath) || ask("Photos/2024/other.jpg")) std::abort();
  }
  // Every statement has been finalised by now; sqlite3_close refuses to close a connection that
  // still has open ones.
  sqlite3_close(db);
}
BENCHMARK(BM_History_DestinationInUseFormerStatement)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(5);

}  // namespace

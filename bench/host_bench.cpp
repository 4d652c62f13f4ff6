// The host's synchronous work on the main loop, against the plain operation in the same run:
//  - "bookmarkSendSources" of 1,000 paths with its prune: the main loop's stall (the hand-over to
//    the store's thread) and the store's own time, against writing and renaming 1,000 files of
//    the same size, with and without a sync per file;
//  - the route signature of the current network namespace against a bare getifaddrs
//    (bench/host_network.sh runs this in a namespace with 50 interfaces).
//   build/bin/pelvane-bench-host --benchmark_min_time=1

#include <fcntl.h>
#include <ifaddrs.h>
#include <stdlib.h>
#include <unistd.h>

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <chrono>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "network_watch.hpp"
#include "send_source_bookmarks.hpp"

namespace {

namespace fs = std::filesystem;
constexpr int kPaths = 1000;

struct Scratch {
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "pelvane-bench-host-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    fs::create_directories(root / "sources");
    for (int i = 0; i < kPaths; ++i) {
      const fs::path file = root / "sources" / ("source-file-" + std::to_string(i));
      std::ofstream(file) << i;
      paths.push_back(file.string());
    }
  }
  ~Scratch() { fs::remove_all(root); }
  fs::path root;
  std::vector<std::string> paths;
};

void BM_bookmarkSendSources(benchmark::State& state) {
  Scratch scratch;
  pelvane::host::SendSourceBookmarks store(scratch.root / "support");
  for (auto _ : state) store.save(scratch.paths);
  state.SetItemsProcessed(state.iterations() * kPaths);
}
BENCHMARK(BM_bookmarkSendSources)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the main loop waits for: the call that hands the paths to the store's thread.
void BM_bookmarkSendSourcesStall(benchmark::State& state) {
  static int argc = 1;
  static char name[] = "bench";
  static char* argv[] = {name, nullptr};
  static QCoreApplication application(argc, argv);
  Scratch scratch;
  pelvane::host::SendSourceBookmarkWorker worker(scratch.root / "support");
  for (auto _ : state) {
    bool done = false;
    const auto start = std::chrono::steady_clock::now();
    worker.save(scratch.paths, [&done] { done = true; });
    const auto stall = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(stall).count());
    while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
  }
}
BENCHMARK(BM_bookmarkSendSourcesStall)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(3);

// The same number of files of the token's size, written to a temporary name and renamed.
void writeAndRename(benchmark::State& state, bool sync) {
  Scratch scratch;
  const fs::path directory = scratch.root / "plain";
  fs::create_directories(directory);
  const std::string bytes(std::string(R"({"dev":65024,"ino":10969078,"path":""})").size() + scratch.paths[0].size(), 'x');
  for (auto _ : state) {
    for (int i = 0; i < kPaths; ++i) {
      const fs::path target = directory / std::to_string(i);
      const fs::path temporary = directory / ("." + std::to_string(i) + ".tmp");
      const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (::write(fd, bytes.data(), bytes.size()) < 0) state.SkipWithError("write");
      if (sync) ::fsync(fd);
      ::close(fd);
      ::rename(temporary.c_str(), target.c_str());
    }
  }
  state.SetItemsProcessed(state.iterations() * kPaths);
}
void BM_writeRenameSynced(benchmark::State& state) { writeAndRename(state, true); }
void BM_writeRenamePlain(benchmark::State& state) { writeAndRename(state, false); }
BENCHMARK(BM_writeRenameSynced)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_writeRenamePlain)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_routeSignature(benchmark::State& state) {
  std::size_t interfaces = 0;
  for (auto _ : state) {
    const auto path = pelvane::host::currentNetworkPath();
    interfaces = path.interfaces.size();
    benchmark::DoNotOptimize(pelvane::host::routeSignature(path));
  }
  state.counters["interfaces"] = static_cast<double>(interfaces);
}
BENCHMARK(BM_routeSignature)->Unit(benchmark::kMicrosecond);

void BM_getifaddrs(benchmark::State& state) {
  for (auto _ : state) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) ::freeifaddrs(list);
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_getifaddrs)->Unit(benchmark::kMicrosecond);

}  // namespace

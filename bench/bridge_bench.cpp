// Bridge costs as ratios to the plain operation measured in the same run:
//   RoundTrip: engine_version through runtime, dispatcher and pool, against a direct call of a
//     plain exported function (counter ratio_to_direct_call);
//   BusyPool: calls per second with every worker busy (items_per_second, ratio_to_direct_call
//     per call);
//   EncodeSnapshot: a DashboardSnapshot of 1,000 transfers and 1,024 log lines against memcpy
//     of the same byte count (ratio_to_memcpy);
//   DecodeStartSend: a 100,000-entry StartSendCommand decoded on the calling thread, as the UI's
//     stall, against copying the same bytes (ratio_to_copy).

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "pelvane/bridge_runtime/linked.hpp"
#include "pelvane/bridge/codec.hpp"
#include "pelvane/bridge/functions.hpp"

namespace {

using namespace pelvane::ffi::bridge;
using Clock = std::chrono::steady_clock;

// Times calls that cross the bridge and the encoding and decoding of large records, and reports
// each beside a plain operation timed in the same process. RoundTrip and BusyPool share one bound
// runtime: each opens a port, sends calls, and blocks until the replies counted on another thread
// reach the number sent. EncodeSnapshot and DecodeStartSend need no runtime and work on records
// built before timing starts. Every benchmark keeps its own clock next to the library's, because
// the ratio counters need the elapsed time inside the function.
constexpr std::int32_t kEngineVersionId = function_id(Function::engine_version);

// Reads the clock once before and once after the whole loop, so its cost is spread over all runs;
// the loop's own overhead stays in the result. The run count is the divisor and must be positive.
template <class F>
double nanoseconds_per_run(F&& f, int runs) {
  const auto start = Clock::now();
  for (int i = 0; i < runs; ++i) f();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / runs;
}

// Replies counted on the runtime's loop thread.
struct Replies {
  std::mutex lock;
  std::condition_variable done;
  long count = 0;
  // The handler captures this object, so the Replies must outlive the port it is given to. It
  // ignores the payload and counts every delivery alike.
  pelvane::bridge_runtime::PortHandler handler() {
    return [this](const std::uint8_t*, std::size_t) {
      std::lock_guard guard(lock);
      ++count;
      // Notifying with the lock still held means the waiter cannot see the new count, return and
      // end the benchmark while the condition variable is still in use.
      done.notify_all();
    };
  }
  // The target is a running total since the object was made, not a number of further replies.
  // Replies that arrive before the wait are already in the count, so none is missed. There is no
  // timeout: a call without a reply blocks here for good.
  void wait_for(long target) {
    std::unique_lock guard(lock);
    done.wait(guard, [&] { return count >= target; });
  }
};

// The static initialiser binds the linked entry points exactly once, before the first caller gets
// the reference; later benchmarks reuse the bound instance.
pelvane::bridge_runtime::Runtime& runtime() {
  static auto& r = [] () -> pelvane::bridge_runtime::Runtime& {
    auto& instance = pelvane::bridge_runtime::Runtime::instance();
    instance.bind(pelvane::bridge_runtime::linked_entry_points());
    return instance;
  }();
  return r;
}

double direct_call_ns() {
  // The pointer itself is volatile, so it is loaded again for each call and the compiler can
  // neither inline the function nor fold the million calls into one.
  auto* volatile hash = &pelvane_content_hash;
  return nanoseconds_per_run([&] { benchmark::DoNotOptimize(hash()); }, 1'000'000);
}

void RoundTrip(benchmark::State& state) {
  auto& rt = runtime();
  Replies replies;
  const auto port = rt.open_port(replies.handler());
  const std::vector<std::uint8_t> none;
  long sent = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    rt.call(kEngineVersionId, port, none);
    // One call is in flight at a time: the first pass waits for a total of 1, the second for 2,
    // and so on.
    replies.wait_for(++sent);
  }
  const double round_trip = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / sent;
  // The baseline is measured after the loop, outside the time the library records.
  state.counters["ratio_to_direct_call"] = round_trip / direct_call_ns();
  rt.close_port(port);
}
// The calling thread sleeps while other threads do the work, so its CPU time would understate the
// cost.
BENCHMARK(RoundTrip)->UseRealTime();

void BusyPool(benchmark::State& state) {
  auto& rt = runtime();
  Replies replies;
  const auto port = rt.open_port(replies.handler());
  const std::vector<std::uint8_t> none;
  const long batch = 4096;  // far more calls in flight than workers
  long sent = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    for (long i = 0; i < batch; ++i) rt.call(kEngineVersionId, port, none);
    // The target grows by a whole batch: the third pass waits for 12,288 replies.
    sent += batch;
    replies.wait_for(sent);
  }
  // This is elapsed time over all calls, so it falls as workers run in parallel; it shows
  // throughput, not the latency of one call.
  const double per_call = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / sent;
  state.SetItemsProcessed(sent);
  state.counters["ratio_to_direct_call"] = per_call / direct_call_ns();
  rt.close_port(port);
}
BENCHMARK(BusyPool)->UseRealTime();

DashboardSnapshot large_snapshot() {
  DashboardSnapshot snapshot;
  snapshot.local_device_id = std::string(32, 'a');
  snapshot.local_display_name = "Workstation";
  snapshot.receive_directory = "/home/user/Downloads/Pelvane";
  for (int i = 0; i < 1000; ++i) {
    TransferTask task;
    task.transfer_id = "outgoing-" + std::to_string(i);
    task.peer_name = "Laptop";
    task.peer_id = std::string(32, 'b');
    task.path = "/home/user/Documents/report-" + std::to_string(i) + ".pdf";
    task.item_count = 1;
    task.total_bytes = 1u << 20;
    task.transferred_bytes = task.reported_bytes = 1u << 19;
    task.status = TransferTaskStatus::transferring;
    // One task in ten carries an error code, 100 of the 1,000, so both empty and filled strings
    // are encoded.
    if (i % 10 == 0) task.error_code = "transport.connect_failed";
    snapshot.transfers.push_back(std::move(task));
  }
  for (int i = 0; i < 1024; ++i) {
    snapshot.log_lines.push_back("#" + std::to_string(i) + " t=1700000000000 SEND progress transfer_id=outgoing-" +
                                 std::to_string(i) + " bytes=524288");
  }
  return snapshot;
}

void EncodeSnapshot(benchmark::State& state) {
  const DashboardSnapshot snapshot = large_snapshot();
  // An untimed encoding gives the byte count that the memcpy baseline must match.
  const std::size_t size = encode(snapshot).size();
  std::vector<std::uint8_t> source(size, 1), target(size);
  const double copy = nanoseconds_per_run(
      [&] {
        std::memcpy(target.data(), source.data(), size);
        benchmark::DoNotOptimize(target.data());
      },
      200);
  long runs = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    // A new Writer in each pass keeps the growth of its buffer inside the measured time.
    Writer w;
    write_value(w, snapshot);
    benchmark::DoNotOptimize(w.data());
    ++runs;
  }
  const double encode_ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / runs;
  state.SetBytesProcessed(static_cast<long>(size) * runs);
  state.counters["bytes"] = static_cast<double>(size);
  state.counters["ratio_to_memcpy"] = encode_ns / copy;
}
BENCHMARK(EncodeSnapshot)->UseRealTime();

void DecodeStartSend(benchmark::State& state) {
  StartSendCommand command;
  command.device_id = std::string(32, 'c');
  command.content_kind = 2;
  for (int i = 0; i < 100'000; ++i) {
    command.files.push_back(SelectedFileMetadata{"/home/user/Pictures/holiday/IMG_" + std::to_string(i) + ".jpg",
                                                 "IMG_" + std::to_string(i) + ".jpg", 3u << 20, false, false, false});
  }
  const std::vector<std::uint8_t> bytes = encode(command);
  std::vector<std::uint8_t> target(bytes.size());
  const double copy = nanoseconds_per_run(
      [&] {
        std::memcpy(target.data(), bytes.data(), bytes.size());
        benchmark::DoNotOptimize(target.data());
      },
      50);
  long runs = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    // Each pass needs a fresh Reader to start again at the first byte; the encoded bytes are only
    // read.
    Reader r(bytes.data(), bytes.size());
    // The decoded command is destroyed at the end of the pass, so freeing its 100,000 entries
    // counts too.
    auto decoded = read<StartSendCommand>(r);
    benchmark::DoNotOptimize(decoded.files.data());
    ++runs;
  }
  const double decode_ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / runs;
  state.SetBytesProcessed(static_cast<long>(bytes.size()) * runs);
  state.counters["bytes"] = static_cast<double>(bytes.size());
  state.counters["ratio_to_copy"] = decode_ns / copy;
}
BENCHMARK(DecodeStartSend)->UseRealTime();

}  // namespace

// Dashboard publication cost as a ratio to the plain operation measured in the same run:
//   PublishToSixteenWatchers: one change of a dashboard holding 1,000 transfers and 1,024 log
//     lines, published to 16 watchers (revision, copy, encode, 16 posts), against one copy of
//     the snapshot (counter ratio_to_one_copy).

#include <benchmark/benchmark.h>

#include <chrono>

#include "pelvane/dashboard/dashboard.hpp"
#include "pelvane/dashboard/log.hpp"
#include "pelvane/dashboard/watchers.hpp"
#include "pelvane/ffi/bridge/bodies.hpp"
#include "pelvane/ffi/bridge/messages.hpp"
#include "pelvane/ffi/bridge/streams.hpp"
#include "pelvane/ffi/bridge/published.hpp"
#include "pelvane_ffi.h"

namespace {

using namespace pelvane::ffi;
using Clock = std::chrono::steady_clock;

// The UI side takes every item and frees it at once.
bool accept(std::int64_t, PelvaneMessage* message) {
  // The payload is released inside the post itself, so its cost is part of each publication and
  // nothing piles up over the passes.
  message->finalizer(message->finalizer_context, message->data);
  return true;
}

// The library may enter a benchmark function several times while it settles on a number of passes.
// The dashboard belongs to the whole process, so without this flag each entry would add another
// 1,000 transfers and 16 watchers.
void fill_dashboard() {
  static bool filled = false;
  if (filled) return;
  filled = true;
  // The post function is registered before any change or watcher, so it is in place for whatever
  // they post.
  pelvane_register_post_function(&accept);
  update_dashboard(process_dashboard(), [](DashboardState& state) {
    for (int i = 0; i < 1000; ++i) {
      bridge::TransferTask task;
      task.transfer_id = "outgoing-" + std::to_string(i);
      task.peer_name = "Kitchen laptop";
      task.peer_id = std::string(64, 'a');
      task.path = "/home/user/Pictures/holiday-" + std::to_string(i) + ".jpg";
      task.item_count = 1;
      task.total_bytes = 1 << 20;
      task.status = bridge::TransferTaskStatus::completed;
      task.error_code = "transfer.none";
      state.transfers.push_back(std::move(task));
    }
    for (int i = 0; i < 1024; ++i) {
      append_log_line(process_dashboard(), state,
                      "RECV chunk_committed transfer_id=incoming-" + std::to_string(i) +
                          " file_id=7 offset=4194304 length=4194304 elapsed_ms=12");
    }
    return true;
  });
  // The watchers join after the fill, on ports 100 to 115, so building the test data is not
  // published to them.
  for (int i = 0; i < 16; ++i) bridge::watch_dashboard(std::make_shared<bridge::StreamSink>(100 + i));
}

double one_copy_ns() {
  constexpr int kRuns = 50;
  const auto start = Clock::now();
  for (int i = 0; i < kRuns; ++i) {
    // The lock is taken anew for every copy, so the baseline includes it. The copy is declared
    // after the guard and is therefore destroyed while the lock is still held.
    auto guard = lock_dashboard_state(process_dashboard());
    auto copy = clone_dashboard_snapshot(*guard);
    benchmark::DoNotOptimize(copy);
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kRuns;
}

void PublishToSixteenWatchers(benchmark::State& state) {
  fill_dashboard();
  if (bridge::dashboard_watcher_count() != 16) state.SkipWithError("watchers were not registered");
  std::uint16_t port = 0;
  long runs = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    // Each pass stores a port different from the last, so every update is a real change. After
    // 65,535 the counter wraps to 0, which still differs from the value before it.
    ++port;
    update_dashboard(process_dashboard(), [&](DashboardState& s) {
      s.listener_port = port;
      return true;
    });
    ++runs;
  }
  const double publish = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / runs;
  // The single copy is measured after the loop, on the same filled dashboard and outside the
  // recorded time.
  state.counters["ratio_to_one_copy"] = publish / one_copy_ns();
}
BENCHMARK(PublishToSixteenWatchers)->UseRealTime();

}  // namespace

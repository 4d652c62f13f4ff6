// Transfer-details costs as ratios to a plain operation measured in the same run:
//   BuildTracker100k: a tracker built from 100,000 manifest rows (1,000 folders of 99 files and
//     1,000 loose files) against one plain pass over the same rows (counter ratio_to_plain_pass).
//   ComputeRates100k: compute_detail_rates over 100,000 running items against one plain pass
//     summing their counters (counter ratio_to_plain_pass).
//   ProgressEvent: one file-bytes event through record_item_progress, the clock advancing 1 ms per
//     event (a 4 MiB chunk at 4 GiB/s), with nobody watching and with one watcher of the transfer
//     (one publication per 250 events); counters ratio_to_tracker_update (against the tracker
//     change alone) and, for the watched run, ratio_to_unwatched.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pelvane/context/detail_tracker.hpp"
#include "pelvane/dashboard/dashboard.hpp"
#include "pelvane/dashboard/transfer_details.hpp"
#include "pelvane/ffi/bridge/messages.hpp"
#include "pelvane/ffi/bridge/streams.hpp"
#include "pelvane_ffi.h"

namespace {

using namespace pelvane::ffi;
using pelvane::core::manifest_file_id;
using Clock = std::chrono::steady_clock;

// The dashboard the measured publications go to; it outlives every benchmark.
Dashboard& dashboard = *new Dashboard();

// The UI side takes every item and frees it at once.
bool accept(std::int64_t, PelvaneMessage* message) {
  message->finalizer(message->finalizer_context, message->data);
  return true;
}

template <class F>
double average_ns(int runs, F&& f) {
  const auto start = Clock::now();
  for (int i = 0; i < runs; ++i) f();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / runs;
}

const std::vector<TransferDetailRow>& manifest_rows() {
  static const std::vector<TransferDetailRow> rows = [] {
    std::vector<TransferDetailRow> out;
    out.reserve(100'000);
    for (std::uint64_t i = 0; out.size() < 100'000; ++i) {
      TransferDetailRow row;
      row.size = 4'194'304 + i;
      row.file_id = manifest_file_id(i + 1);
      if (i % 100 == 0) {
        row.path = "loose-" + std::to_string(i) + ".bin";
      } else {
        row.path = "album-" + std::to_string(i / 100) + "/2024/photo-" + std::to_string(i) + ".jpg";
      }
      out.push_back(std::move(row));
    }
    return out;
  }();
  return rows;
}

// One pass a caller makes over the rows anyway: the top-level name and the byte total.
std::uint64_t plain_row_pass(const std::vector<TransferDetailRow>& rows) {
  std::uint64_t total = 0;
  for (const auto& row : rows) {
    const std::string_view path(row.path);
    total += row.size + path.substr(0, path.find('/')).size();
  }
  return total;
}

void BuildTracker100k(benchmark::State& state) {
  const auto& rows = manifest_rows();
  long runs = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    auto tracker = build_detail_tracker("outgoing-1", {}, rows);
    benchmark::DoNotOptimize(tracker);
    ++runs;
  }
  const double build = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / runs;
  const double plain = average_ns(20, [&] { benchmark::DoNotOptimize(plain_row_pass(rows)); });
  state.counters["ratio_to_plain_pass"] = build / plain;
}
BENCHMARK(BuildTracker100k)->UseRealTime()->Unit(benchmark::kMillisecond);

void ComputeRates100k(benchmark::State& state) {
  std::vector<TransferDetailRow> rows(100'000);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i].path = "file-" + std::to_string(i);
    rows[i].size = 1 << 20;
    rows[i].file_id = manifest_file_id(i + 1);
  }
  TransferDetailTracker tracker = build_detail_tracker("outgoing-2", {}, rows);
  MonotonicInstant now{std::chrono::hours(1)};
  for (std::size_t i = 0; i < rows.size(); ++i) set_detail_item_progress(tracker, manifest_file_id(i + 1), 1, now);

  long runs = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    now += std::chrono::milliseconds(250);
    auto snapshot = compute_detail_rates(tracker, now, 0);
    benchmark::DoNotOptimize(snapshot);
    ++runs;
  }
  const double compute = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / runs;
  const double plain = average_ns(50, [&] {
    std::uint64_t total = 0;
    for (const auto& item : tracker.items) total += item.transferred_bytes + item.sample_bytes;
    benchmark::DoNotOptimize(total);
  });
  state.counters["ratio_to_plain_pass"] = compute / plain;
}
BENCHMARK(ComputeRates100k)->UseRealTime()->Unit(benchmark::kMillisecond);

// A transfer of 1,000 files in 10 folders; events go round the files.
TransferDetailTracker event_tracker(const std::string& id) {
  std::vector<TransferDetailRow> rows(1000);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i].path = "folder-" + std::to_string(i % 10) + "/file-" + std::to_string(i);
    rows[i].size = std::uint64_t{1} << 40;
    rows[i].file_id = manifest_file_id(i + 1);
  }
  return build_detail_tracker(id, {}, rows);
}

double tracker_update_ns() {
  TransferDetailTracker tracker = event_tracker("outgoing-plain");
  MonotonicInstant now{std::chrono::hours(1)};
  std::uint64_t n = 0;
  return average_ns(200'000, [&] {
    now += std::chrono::milliseconds(1);
    apply_detail_event(tracker, DetailProgressEvent::file_bytes(manifest_file_id(n++ % 1000 + 1), 4096), now);
  });
}

double event_ns(bool watched, long& runs, benchmark::State& state) {
  const std::string id = watched ? "outgoing-watched" : "outgoing-unwatched";
  TransferDetailTracker tracker = event_tracker(id);
  std::shared_ptr<bridge::StreamSink> sink;
  if (watched) {
    sink = std::make_shared<bridge::StreamSink>(7);
    watch_transfer_details_impl(dashboard, id, bridge::detail_stream(sink));
    if (transfer_details_sink_count(dashboard) != 1) state.SkipWithError("the watcher was not kept");
  }
  MonotonicInstant now{std::chrono::hours(1)};
  update_transfer_details(dashboard, tracker, now);
  std::uint64_t n = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    now += std::chrono::milliseconds(1);
    record_item_progress(dashboard, tracker, DetailProgressEvent::file_bytes(manifest_file_id(n++ % 1000 + 1), 4096),
                         now);
    ++runs;
  }
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / runs;
  forget_transfer_details(dashboard, id);
  return ns;
}

double g_unwatched_ns = 0;

void ProgressEventUnwatched(benchmark::State& state) {
  pelvane_register_post_function(&accept);
  clear_transfer_details_for_testing(dashboard);
  long runs = 0;
  g_unwatched_ns = event_ns(false, runs, state);
  state.counters["ratio_to_tracker_update"] = g_unwatched_ns / tracker_update_ns();
}
BENCHMARK(ProgressEventUnwatched)->UseRealTime();

void ProgressEventWatched(benchmark::State& state) {
  pelvane_register_post_function(&accept);
  clear_transfer_details_for_testing(dashboard);
  long runs = 0;
  const double ns = event_ns(true, runs, state);
  state.counters["ratio_to_tracker_update"] = ns / tracker_update_ns();
  if (g_unwatched_ns > 0) state.counters["ratio_to_unwatched"] = ns / g_unwatched_ns;
}
BENCHMARK(ProgressEventWatched)->UseRealTime();

}  // namespace

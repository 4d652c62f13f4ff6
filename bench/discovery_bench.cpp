// Device table cost against a plain map of the same records.
//   build/bin/pelvane-bench-discovery
// BM_DeviceTableFill applies 2,048 observations (256 devices x 8 instances x 16 addresses) to
// an empty DeviceTable; BM_PlainMapFill inserts the same observations into a std::map keyed by
// (PeerId, instance). Their ratio is the table's merge, ordering and bookkeeping overhead.
// BM_DeviceTableRefresh re-applies one observation to the full table (the steady state).

#include <benchmark/benchmark.h>

#include <map>
#include <vector>

#include "pelvane/discovery/coordinator.hpp"

namespace {

using namespace pelvane::discovery;
using namespace std::chrono_literals;

// Compares a DeviceTable with a std::map in two situations: filling an empty container with every
// observation, and applying observations again to a full one. All four benchmarks read one shared
// list, built on first use before timing starts. The table gets a fixed time instead of a clock
// reading, so no entry ages during a run. The refresh pair walks the list in a circle, one
// observation per pass.
constexpr int kDevices = 256;
constexpr int kInstances = 8;
constexpr int kAddresses = 16;

std::vector<DiscoveryObservation> observations() {
  std::vector<DiscoveryObservation> out;
  for (int d = 0; d < kDevices; ++d) {
    for (int i = 0; i < kInstances; ++i) {
      DiscoveryObservation o;
      o.instance = "Device" + std::to_string(d) + "-" + std::to_string(i) + "._pelvane._tcp.local";
      o.display_name = "Device " + std::to_string(d);
      o.capabilities = {"tls", "blake3", "files-v1", "platform-linux", "relay-v1"};
      for (int a = 0; a < kAddresses; ++a) {
        // The address spells out its origin: device 3, instance 2, address index 0 gives 10.3.2.1.
        // The casts keep one byte each, so more than 256 devices would repeat addresses.
        o.addresses.push_back(SocketAddress::v4({10, std::uint8_t(d), std::uint8_t(i), std::uint8_t(a + 1)}, 7000));
      }
      o.ttl = 120s;
      // This byte alone tells devices apart. The 8 instances of a device share its id, which gives
      // 256 ids but 2,048 distinct pairs of id and instance.
      o.peer_id[0] = std::uint8_t(d);
      o.peer_id[15] = 1;
      out.push_back(std::move(o));
    }
  }
  return out;
}

const std::vector<DiscoveryObservation>& records() {
  static const auto all = observations();
  return all;
}

void BM_DeviceTableFill(benchmark::State& state) {
  const auto& all = records();
  const Instant now{};
  for (auto _ : state) {
    // Each pass starts from an empty table, so building and destroying it are part of the measured
    // time.
    DeviceTable table(PeerId{});
    for (const auto& o : all) benchmark::DoNotOptimize(table.apply_observation(Observed{o}, now));
    benchmark::DoNotOptimize(table.device_count());
  }
  state.SetItemsProcessed(state.iterations() * std::int64_t(all.size()));
}
BENCHMARK(BM_DeviceTableFill)->Unit(benchmark::kMillisecond);

void BM_PlainMapFill(benchmark::State& state) {
  const auto& all = records();
  for (auto _ : state) {
    std::map<std::pair<PeerId, std::string>, DiscoveryObservation> table;
    // No pair occurs twice in the list, so every call here inserts a new entry.
    for (const auto& o : all) table.insert_or_assign({o.peer_id, o.instance}, o);
    benchmark::DoNotOptimize(table.size());
  }
  state.SetItemsProcessed(state.iterations() * std::int64_t(all.size()));
}
BENCHMARK(BM_PlainMapFill)->Unit(benchmark::kMillisecond);

void BM_DeviceTableRefresh(benchmark::State& state) {
  const auto& all = records();
  DeviceTable table(PeerId{});
  const Instant now{};
  // The table is filled before the loop, so the timed calls meet observations it has already been
  // given.
  for (const auto& o : all) (void)table.apply_observation(Observed{o}, now);
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(table.apply_observation(Observed{all[next]}, now));
    // After index 2,047 this returns to 0, so the passes spread over all entries instead of
    // hitting one.
    next = (next + 1) % all.size();
  }
}
BENCHMARK(BM_DeviceTableRefresh);

void BM_PlainMapRefresh(benchmark::State& state) {
  const auto& all = records();
  std::map<std::pair<PeerId, std::string>, DiscoveryObservation> table;
  for (const auto& o : all) table.insert_or_assign({o.peer_id, o.instance}, o);
  std::size_t next = 0;
  for (auto _ : state) {
    // The key is already present, so this overwrites the stored observation and the map stays at
    // 2,048 entries.
    table.insert_or_assign({all[next].peer_id, all[next].instance}, all[next]);
    benchmark::DoNotOptimize(table.size());
    next = (next + 1) % all.size();
  }
}
BENCHMARK(BM_PlainMapRefresh);

}  // namespace

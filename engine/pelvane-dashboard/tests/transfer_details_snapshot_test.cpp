// What the details page is shown of a tracker: the snapshot's fields, its item rows with their
// rates and active files, and the window of a hundred items. Instants are chosen by the test.

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pelvane/context/detail_tracker.hpp"
#include "pelvane/dashboard/transfer_details.hpp"

namespace pelvane::ffi {
namespace {

using bridge::TransferActiveChild;
using Status = bridge::TransferDetailItemStatus;
using std::chrono::milliseconds;

// Rates and durations below are worked out from offsets to this point, so the expected numbers are
// exact.
const MonotonicInstant t0{std::chrono::hours(1)};
MonotonicInstant at(std::int64_t ms) { return t0 + milliseconds(ms); }

core::FileId fid(std::uint64_t n) { return core::manifest_file_id(n); }

// The path decides the grouping: a path with a folder part becomes part of that folder's item, a
// bare name is an item of its own.
TransferDetailRow file_row(std::string path, std::uint64_t size, std::uint64_t id) {
  TransferDetailRow row;
  row.path = std::move(path);
  row.size = size;
  row.file_id = fid(id);
  return row;
}

// n plain files "f<i>" of 100 bytes with ids 1..n.
TransferDetailTracker flat_tracker(std::size_t n) {
  std::vector<TransferDetailRow> rows;
  // Item i has the name "f<i>" but the id i + 1. The window cases convert between the two, so keep
  // the offset when changing either.
  for (std::size_t i = 0; i < n; ++i) rows.push_back(file_row("f" + std::to_string(i), 100, i + 1));
  return build_detail_tracker("outgoing-1", {}, rows);
}

TEST(DetailSnapshot, FieldsRatesAndActiveFiles) {
  // Four files become three items, because "d/a" and "d/b" fold into the folder "d". They come out
  // in the order d, e, w, which the indexes below rely on.
  TransferDetailTracker tracker = build_detail_tracker(
      "outgoing-2", {}, {file_row("d/a", 10, 1), file_row("d/b", 20, 2), file_row("e", 10'000, 3), file_row("w", 5, 4)});
  const std::array<std::uint8_t, 16> peer = {0x3f, 0xa9, 0x01, 0x02, 0xab, 0xcd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // The header supplies the three peer fields: the code is the first two id bytes in upper-case
  // hex, 3f a9 giving "3FA9", and the address is shown without its port.
  set_detail_header(tracker, describe_transfer_peer(peer, transport::SocketAddress::v4({192, 168, 1, 20}, 53211), "Desk"));
  // First bytes also start an item's rate clock, counted from zero. One second later, 5 bytes give
  // 5 per second for the folder and 1000 bytes give 1000 for "e".
  set_detail_item_progress(tracker, fid(2), 5, t0);
  set_detail_item_progress(tracker, fid(3), 1000, t0);

  // The first samples were taken with the first bytes.
  auto snapshot = compute_detail_rates(tracker, at(1000), 77);
  EXPECT_EQ(snapshot.transfer_id, "outgoing-2");
  EXPECT_EQ(snapshot.peer_name, "Desk");
  EXPECT_EQ(snapshot.peer_code, "3FA9");
  EXPECT_EQ(snapshot.peer_address, "192.168.1.20");
  EXPECT_EQ(snapshot.peak_bytes_per_second, 77u);
  EXPECT_EQ(snapshot.item_count, 3u);
  EXPECT_EQ(snapshot.file_count, 4u);
  EXPECT_EQ(snapshot.omitted_items, 0u);
  EXPECT_EQ(snapshot.active_items, 2u);
  EXPECT_EQ(snapshot.waiting_items, 1u);
  EXPECT_EQ(snapshot.completed_items, 0u);
  ASSERT_EQ(snapshot.items.size(), 3u);
  const auto& folder = snapshot.items[0];
  EXPECT_EQ(folder.name, "d");
  EXPECT_TRUE(folder.is_directory);
  EXPECT_EQ(folder.total_files, 2u);
  EXPECT_EQ(folder.total_bytes, 30u);
  EXPECT_EQ(folder.transferred_bytes, 5u);
  EXPECT_EQ(folder.status, Status::transferring);
  EXPECT_EQ(folder.bytes_per_second, 5u);
  // The folder names the file now running inside it, relative to the folder, with its size and its
  // bytes so far.
  EXPECT_EQ(folder.active_child, (TransferActiveChild{"b", 20, 5}));
  EXPECT_EQ(snapshot.items[1].status, Status::transferring);
  EXPECT_EQ(snapshot.items[1].bytes_per_second, 1000u);
  EXPECT_EQ(snapshot.items[1].active_child, std::nullopt);  // not a folder
  EXPECT_EQ(snapshot.items[2].status, Status::waiting);
  EXPECT_EQ(snapshot.items[2].bytes_per_second, 0u);

  // 3000 bytes in the next second: 1000 + 2000 * (1 - e^-1); no time passed: the rate stays.
  set_detail_item_progress(tracker, fid(3), 3000, at(1500));
  // Progress is added, not replaced: 3000 on top of the earlier 1000 is 3000 new bytes within one
  // second. The old rate of 1000 moves towards 3000 by 1 - e^-1, about 0.632, giving 2264.2, cut
  // to 2264.
  EXPECT_EQ(compute_detail_rates(tracker, at(2000), 0).items[1].bytes_per_second, 2264u);
  // Computing rates also updates the samples in the tracker, so a repeated call at the same
  // instant has an elapsed time of zero and must leave the rate alone.
  EXPECT_EQ(compute_detail_rates(tracker, at(2000), 0).items[1].bytes_per_second, 2264u);
  // Completed after 2.5 s: its average, 10,000 bytes / 2.5 s, and its duration.
  complete_detail_item(tracker, fid(3), false, at(2500));
  snapshot = compute_detail_rates(tracker, at(3000), 0);
  EXPECT_EQ(snapshot.completed_items, 1u);
  EXPECT_EQ(snapshot.items[1].status, Status::completed);
  EXPECT_EQ(snapshot.items[1].transferred_bytes, 10'000u);
  // The duration runs from the first bytes at t0 to completion at 2500, not to the instant of the
  // snapshot, so it stops growing once the item is done.
  EXPECT_EQ(snapshot.items[1].elapsed_ms, 2500u);
  EXPECT_EQ(snapshot.items[1].bytes_per_second, 4000u);
}

TEST(DetailSnapshot, WindowOfAHundredAroundTheFirstRunningItem) {
  struct Case {
    const char* name;
    std::size_t items;
    std::optional<std::size_t> first_transferring;
    std::size_t completed_before;  // items 0..n-1 completed, so the first waiting one is n
    std::size_t first_shown, shown, omitted;
  };
  // The window starts ten items before the anchor, held between 0 and the item count minus 100.
  // Running at 100 starts at 90; running at 200 would start at 190 but is held at 150, so the page
  // stays full. Without a running item the first waiting one is the anchor, 30 giving 20, and
  // without either the window starts at 0.
  const Case cases[] = {
      {"100 items: all shown", 100, 50, 0, 0, 100, 0},
      {"running at 5", 250, 5, 0, 0, 100, 150},
      {"running at 100", 250, 100, 0, 90, 100, 150},
      {"running at 200", 250, 200, 0, 150, 100, 150},
      {"running at 245", 250, 245, 0, 150, 100, 150},
      {"none running, first waiting at 30", 250, std::nullopt, 30, 20, 100, 150},
      {"all completed", 250, std::nullopt, 250, 0, 100, 150},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    TransferDetailTracker tracker = flat_tracker(row.items);
    for (std::size_t i = 0; i < row.completed_before; ++i) complete_detail_item(tracker, fid(i + 1), false, t0);
    if (row.first_transferring) {
      set_detail_item_progress(tracker, fid(*row.first_transferring + 1), 1, t0);
      // The last item runs as well, so a window anchored on the latest running item instead of the
      // first would fail these rows.
      set_detail_item_progress(tracker, fid(row.items), 1, t0);  // a later one runs too
    }
    const auto snapshot = compute_detail_rates(tracker, at(1), 0);
    EXPECT_EQ(snapshot.item_count, row.items);
    ASSERT_EQ(snapshot.items.size(), row.shown);
    EXPECT_EQ(snapshot.items.front().name, "f" + std::to_string(row.first_shown));
    EXPECT_EQ(snapshot.items.back().name, "f" + std::to_string(row.first_shown + row.shown - 1));
    EXPECT_EQ(snapshot.omitted_items, row.omitted);
    // The status counters cover the whole transfer, including the omitted items, so they add up to
    // 250 even when 100 are shown.
    EXPECT_EQ(snapshot.completed_items + snapshot.active_items + snapshot.waiting_items, row.items);
    EXPECT_EQ(snapshot.completed_items, row.completed_before);
  }
}

}  // namespace
}  // namespace pelvane::ffi

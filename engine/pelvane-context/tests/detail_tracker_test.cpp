// The details tracker on its own: building items from manifest rows, progress, completion,
// resume, renames, rates and the shown window, all with instants chosen by the test.

#include <array>
#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pelvane/context/detail_tracker.hpp"

namespace pelvane::ffi {
namespace {

using Status = bridge::TransferDetailItemStatus;
using std::chrono::milliseconds;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

const MonotonicInstant t0{std::chrono::hours(1)};
MonotonicInstant at(std::int64_t ms) { return t0 + milliseconds(ms); }

core::FileId fid(std::uint64_t n) { return core::manifest_file_id(n); }

TransferDetailRow file_row(std::string path, std::uint64_t size, std::uint64_t id, std::uint64_t progress = 0,
                           bool done = false) {
  TransferDetailRow row;
  row.path = std::move(path);
  row.size = size;
  row.progress = progress;
  row.file_id = fid(id);
  row.done = done;
  return row;
}

TransferDetailRow folder_row(std::string path) {
  TransferDetailRow row;
  row.path = std::move(path);
  row.is_directory = true;
  return row;
}

// n plain files "f<i>" of 100 bytes with ids 1..n.
TransferDetailTracker flat_tracker(std::size_t n) {
  std::vector<TransferDetailRow> rows;
  for (std::size_t i = 0; i < n; ++i) rows.push_back(file_row("f" + std::to_string(i), 100, i + 1));
  return build_detail_tracker("outgoing-1", {}, rows);
}

TEST(DetailTracker, BuildsItemsFromRows) {
  struct Expected {
    std::string name;
    bool is_directory;
    std::uint64_t total_files, completed_files, total_bytes, transferred_bytes;
    Status status;
  };
  struct Case {
    const char* name;
    std::vector<TransferDetailRow> rows;
    std::uint64_t file_count;
    std::vector<Expected> items;
    std::vector<std::string> file_names;
  };
  const Case cases[] = {
      {"nested files under one folder item",
       {file_row("a/x", 10, 1), file_row("a/y/z", 20, 2), file_row("b", 5, 3)},
       3,
       {{"a", true, 2, 0, 30, 0, Status::waiting}, {"b", false, 1, 0, 5, 0, Status::waiting}},
       {"x", "z", "b"}},
      {"slash-only rows skipped, outer slashes trimmed",
       {file_row("/", 1, 1), file_row("///", 1, 2), file_row("/b/", 7, 3)},
       1,
       {{"b", false, 1, 0, 7, 0, Status::waiting}},
       {"b"}},
      {"empty folder is completed from the start",
       {folder_row("empty"), folder_row("empty/inner")},
       0,
       {{"empty", true, 0, 0, 0, 0, Status::completed}},
       {}},
      {"folder row after its files keeps one item",
       {file_row("d/one", 3, 1), folder_row("d")},
       1,
       {{"d", true, 1, 0, 3, 0, Status::waiting}},
       {"one"}},
      {"resumed: partial bytes and done files",
       {file_row("p", 100, 1, 40), file_row("q/r", 10, 2, 0, true), file_row("q/s", 10, 3), file_row("t", 9, 4, 3, true)},
       4,
       {{"p", false, 1, 0, 100, 40, Status::transferring},
        {"q", true, 2, 1, 20, 10, Status::transferring},
        {"t", false, 1, 1, 9, 9, Status::completed}},
       {"p", "r", "s", "t"}},
      {"progress beyond the size is capped",
       {file_row("big", 10, 1, 99)},
       1,
       {{"big", false, 1, 0, 10, 10, Status::transferring}},
       {"big"}},
      {"sizes saturate",
       {file_row("s/a", kMax, 1), file_row("s/b", kMax, 2)},
       2,
       {{"s", true, 2, 0, kMax, 0, Status::waiting}},
       {"a", "b"}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    TransferDetailTracker tracker = build_detail_tracker("outgoing-7", {}, row.rows);
    EXPECT_EQ(tracker.file_count, row.file_count);
    const auto snapshot = compute_detail_rates(tracker, t0, 0);
    EXPECT_EQ(snapshot.transfer_id, "outgoing-7");
    EXPECT_EQ(snapshot.file_count, row.file_count);
    ASSERT_EQ(snapshot.items.size(), row.items.size());
    for (std::size_t i = 0; i < row.items.size(); ++i) {
      const auto& got = snapshot.items[i];
      const auto& want = row.items[i];
      SCOPED_TRACE(want.name);
      EXPECT_EQ(got.name, want.name);
      EXPECT_EQ(got.is_directory, want.is_directory);
      EXPECT_EQ(got.total_files, want.total_files);
      EXPECT_EQ(got.completed_files, want.completed_files);
      EXPECT_EQ(got.total_bytes, want.total_bytes);
      EXPECT_EQ(got.transferred_bytes, want.transferred_bytes);
      EXPECT_EQ(got.status, want.status);
      EXPECT_EQ(got.bytes_per_second, 0u);
      EXPECT_EQ(got.elapsed_ms, 0u);
    }
    std::vector<std::string> files;
    for (const auto& file : tracker.files) files.push_back(file.display);
    EXPECT_EQ(files, row.file_names);
  }
}

TEST(DetailTracker, WindowOfAHundredAroundTheFirstRunningItem) {
  struct Case {
    const char* name;
    std::size_t items;
    std::optional<std::size_t> first_transferring;
    std::size_t completed_before;  // items 0..n-1 completed, so the first waiting one is n
    std::size_t first_shown, shown, omitted;
  };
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
      set_detail_item_progress(tracker, fid(row.items), 1, t0);  // a later one runs too
    }
    const auto snapshot = compute_detail_rates(tracker, at(1), 0);
    EXPECT_EQ(snapshot.item_count, row.items);
    ASSERT_EQ(snapshot.items.size(), row.shown);
    EXPECT_EQ(snapshot.items.front().name, "f" + std::to_string(row.first_shown));
    EXPECT_EQ(snapshot.items.back().name, "f" + std::to_string(row.first_shown + row.shown - 1));
    EXPECT_EQ(snapshot.omitted_items, row.omitted);
    EXPECT_EQ(snapshot.completed_items + snapshot.active_items + snapshot.waiting_items, row.items);
    EXPECT_EQ(snapshot.completed_items, row.completed_before);
  }
}

TEST(DetailTracker, ProgressThatChangesNothing) {
  TransferDetailTracker tracker = build_detail_tracker(
      "incoming-1", {}, {file_row("done", 10, 1, 0, true), file_row("d/a", 10, 2), file_row("d/b", 10, 3)});
  complete_detail_item(tracker, fid(2), false, t0);
  const auto before = compute_detail_rates(tracker, t0, 0);
  struct Case {
    const char* name;
    core::FileId id;
  };
  const Case cases[] = {{"finished file", fid(1)}, {"unknown id", fid(99)}, {"file finished here", fid(2)}};
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    set_detail_item_progress(tracker, row.id, 5, at(10));
    complete_detail_item(tracker, row.id, false, at(10));
    EXPECT_EQ(compute_detail_rates(tracker, at(10), 0), before);
  }
}

TEST(DetailTracker, PeerChosenIdsInAnyOrderFindTheirFiles) {
  // A receiver's ids come from the sender's manifest: unordered, and one repeated (the later
  // row owns it).
  TransferDetailTracker tracker = build_detail_tracker(
      "incoming-1", {}, {file_row("c", 10, 30), file_row("a", 10, 7), file_row("b", 10, 900), file_row("d", 10, 7)});
  set_detail_item_progress(tracker, fid(900), 4, t0);
  set_detail_item_progress(tracker, fid(7), 6, t0);
  set_detail_item_progress(tracker, fid(30), 1, t0);
  set_detail_item_progress(tracker, fid(8), 9, t0);  // unknown
  const std::uint64_t expected[] = {1, 0, 4, 6};     // c, a, b, d
  const auto snapshot = compute_detail_rates(tracker, t0, 0);
  ASSERT_EQ(snapshot.items.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(snapshot.items[i].transferred_bytes, expected[i]) << i;
}

TEST(DetailTracker, RatesAverageAndElapsed) {
  TransferDetailTracker tracker = build_detail_tracker("outgoing-2", {}, {file_row("f", 10'000, 1)});
  set_detail_item_progress(tracker, fid(1), 1000, t0);
  // The first sample was taken with the first bytes: 1000 bytes in one second.
  auto snapshot = compute_detail_rates(tracker, at(1000), 77);
  EXPECT_EQ(snapshot.peak_bytes_per_second, 77u);
  EXPECT_EQ(snapshot.items[0].status, Status::transferring);
  EXPECT_EQ(snapshot.items[0].bytes_per_second, 1000u);
  // 3000 bytes in the next second: 1000 + 2000 * (1 - e^-1).
  set_detail_item_progress(tracker, fid(1), 3000, at(1500));
  snapshot = compute_detail_rates(tracker, at(2000), 0);
  EXPECT_EQ(snapshot.items[0].bytes_per_second, 2264u);
  // No time passed: the rate stays.
  EXPECT_EQ(compute_detail_rates(tracker, at(2000), 0).items[0].bytes_per_second, 2264u);
  // Completed after 2.5 s: 10,000 bytes / 2.5 s.
  complete_detail_item(tracker, fid(1), false, at(2500));
  snapshot = compute_detail_rates(tracker, at(3000), 0);
  EXPECT_EQ(snapshot.items[0].status, Status::completed);
  EXPECT_EQ(snapshot.items[0].transferred_bytes, 10'000u);
  EXPECT_EQ(snapshot.items[0].elapsed_ms, 2500u);
  EXPECT_EQ(snapshot.items[0].bytes_per_second, 4000u);
}

TEST(DetailTracker, UntimedItemsNeverReportAnAverage) {
  struct Case {
    const char* name;
    std::function<void(TransferDetailTracker&)> steps;
  };
  const Case cases[] = {
      {"resumed from a checkpoint",
       [](TransferDetailTracker& t) {
         t = build_detail_tracker("incoming-2", {}, {file_row("f", 100, 1, 40)});
         set_detail_item_progress(t, fid(1), 60, at(1000));
         complete_detail_item(t, fid(1), false, at(2000));
       }},
      {"finished as untimed",
       [](TransferDetailTracker& t) {
         set_detail_item_progress(t, fid(1), 50, t0);
         complete_detail_item(t, fid(1), true, at(2000));
       }},
      {"rate reset after progress",
       [](TransferDetailTracker& t) {
         set_detail_item_progress(t, fid(1), 50, t0);
         apply_detail_event(t, DetailProgressEvent::rate_reset(), at(500));
         apply_detail_event(t, DetailProgressEvent::file_finished(fid(1), false), at(2000));
       }},
      {"all completed with bytes missing",
       [](TransferDetailTracker& t) {
         set_detail_item_progress(t, fid(1), 50, t0);
         complete_all_detail_items(t, at(2000));
       }},
      {"skipped by the receive plan",
       [](TransferDetailTracker& t) { complete_skipped_detail_files(t, std::vector<core::FileId>{fid(1)}); }},
      {"resume plan says complete",
       [](TransferDetailTracker& t) {
         set_detail_item_progress(t, fid(1), 50, t0);
         apply_resume_to_detail_items(t, std::vector<DetailResumeEntry>{{fid(1), 0, true}});
       }},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    TransferDetailTracker tracker = build_detail_tracker("outgoing-3", {}, {file_row("f", 100, 1)});
    row.steps(tracker);
    const auto item = compute_detail_rates(tracker, at(3000), 0).items.at(0);
    EXPECT_EQ(item.status, Status::completed);
    EXPECT_EQ(item.transferred_bytes, 100u);
    EXPECT_EQ(item.completed_files, 1u);
    EXPECT_EQ(item.bytes_per_second, 0u);
    EXPECT_EQ(item.elapsed_ms, 0u);
  }
  // The same file timed from its first byte does report one.
  TransferDetailTracker timed = build_detail_tracker("outgoing-3", {}, {file_row("f", 100, 1)});
  apply_detail_event(timed, DetailProgressEvent::file_bytes(fid(1), 50), t0);
  apply_detail_event(timed, DetailProgressEvent::plain_bytes(999), at(100));
  apply_detail_event(timed, DetailProgressEvent::file_finished(fid(1), false), at(2000));
  const auto item = compute_detail_rates(timed, at(3000), 0).items.at(0);
  EXPECT_EQ(item.elapsed_ms, 2000u);
  EXPECT_EQ(item.bytes_per_second, 50u);
}

TEST(DetailTracker, ActiveChildOfAFolder) {
  TransferDetailTracker tracker = build_detail_tracker(
      "incoming-3", {}, {file_row("d/a", 10, 1), file_row("d/b", 20, 2), file_row("d/c", 30, 3), file_row("e", 5, 4)});
  const auto child = [&] { return compute_detail_rates(tracker, t0, 0).items.at(0).active_child; };
  EXPECT_EQ(child(), std::nullopt);  // waiting
  set_detail_item_progress(tracker, fid(1), 4, t0);
  set_detail_item_progress(tracker, fid(2), 5, t0);
  EXPECT_EQ(child(), (bridge::TransferActiveChild{"b", 20, 5}));  // the file that last got bytes
  complete_detail_item(tracker, fid(2), false, t0);
  EXPECT_EQ(child(), (bridge::TransferActiveChild{"a", 10, 4}));  // else the first started one
  complete_detail_item(tracker, fid(1), false, t0);
  EXPECT_EQ(child(), std::nullopt);  // c has not started
  set_detail_item_progress(tracker, fid(4), 1, t0);
  EXPECT_EQ(compute_detail_rates(tracker, t0, 0).items.at(1).active_child, std::nullopt);  // not a folder
}

TEST(DetailTracker, ResumePlanSetsEveryItemsState) {
  TransferDetailTracker tracker = build_detail_tracker(
      "outgoing-4", {}, {file_row("a", 10, 1), file_row("b/x", 10, 2), file_row("b/y", 10, 3), file_row("c", 10, 4),
                         folder_row("empty")});
  set_detail_item_progress(tracker, fid(4), 6, t0);  // c had started here, the receiver has nothing
  const std::vector<DetailResumeEntry> plan = {
      {fid(1), 10, true}, {fid(2), 0, true}, {fid(3), 99, false}, {fid(4), 0, false}, {fid(77), 5, true}};
  apply_resume_to_detail_items(tracker, plan);
  const auto snapshot = compute_detail_rates(tracker, t0, 0);
  struct Expected {
    Status status;
    std::uint64_t completed_files, transferred_bytes;
  };
  const Expected expected[] = {
      {Status::completed, 1, 10}, {Status::transferring, 1, 20}, {Status::waiting, 0, 0}, {Status::completed, 0, 0}};
  ASSERT_EQ(snapshot.items.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(snapshot.items[i].name);
    EXPECT_EQ(snapshot.items[i].status, expected[i].status);
    EXPECT_EQ(snapshot.items[i].completed_files, expected[i].completed_files);
    EXPECT_EQ(snapshot.items[i].transferred_bytes, expected[i].transferred_bytes);
  }
  EXPECT_EQ(snapshot.completed_items, 2u);
  EXPECT_EQ(snapshot.active_items, 1u);
  EXPECT_EQ(snapshot.waiting_items, 1u);
  // c starts over: its first byte after the plan starts its timing again.
  set_detail_item_progress(tracker, fid(4), 10, at(1000));
  complete_detail_item(tracker, fid(4), false, at(3000));
  EXPECT_EQ(compute_detail_rates(tracker, at(3000), 0).items[2].elapsed_ms, 2000u);
}

TEST(DetailTracker, CommittedNamesRenameSingleFilesOnly) {
  struct Case {
    const char* name;
    std::vector<TransferDetailRow> rows;
    std::string final_path;
    std::string item_name, file_name;
  };
  const Case cases[] = {
      {"single file renamed", {file_row("photo.jpg", 1, 1)}, "photo (1).jpg", "photo (1).jpg", "photo (1).jpg"},
      {"file inside a folder", {file_row("trip/photo.jpg", 1, 1)}, "trip (1)/photo (1).jpg", "trip", "photo (1).jpg"},
      {"slashes trimmed", {file_row("a.txt", 1, 1)}, "/a (2).txt/", "a (2).txt", "a (2).txt"},
      {"slash-only path ignored", {file_row("a.txt", 1, 1)}, "//", "a.txt", "a.txt"},
      {"nested path for a single file", {file_row("a.txt", 1, 1)}, "sub/a.txt", "a.txt", "a.txt"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    TransferDetailTracker tracker = build_detail_tracker("incoming-4", {}, row.rows);
    set_detail_file_name(tracker, fid(1), row.final_path);
    set_detail_file_name(tracker, fid(2), "unknown.bin");
    EXPECT_EQ(tracker.items.at(0).name, row.item_name);
    EXPECT_EQ(tracker.files.at(0).display, row.file_name);
  }
}

TEST(DetailTracker, RowsOfASend) {
  std::vector<core::ManifestItem> items(3);
  items[0].relative_path = "dir";
  items[0].is_directory = true;
  items[0].file_id = fid(1);
  items[1].relative_path = "dir/a";
  items[1].size = 7;
  items[1].file_id = fid(2);
  items[2].relative_path = "b";
  items[2].size = 3;
  items[2].file_id = fid(3);
  for (const bool untimed : {false, true}) {
    SCOPED_TRACE(untimed);
    const auto rows = collect_detail_rows(items, untimed);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].file_id, std::nullopt);
    EXPECT_EQ(rows[1].file_id, fid(2));
    EXPECT_EQ(rows[2].size, 3u);
    for (const auto& r : rows) EXPECT_EQ(r.untimed, untimed);
    TransferDetailTracker tracker = build_detail_tracker_for_task("outgoing-5", {}, items, untimed);
    EXPECT_EQ(tracker.items.size(), 2u);
    EXPECT_TRUE(tracker.header.peer_name.empty());
    // A resumed send never reports an average, even for items timed from their first byte.
    set_detail_item_progress(tracker, fid(3), 3, t0);
    complete_detail_item(tracker, fid(3), false, at(1000));
    EXPECT_EQ(compute_detail_rates(tracker, at(1000), 0).items[1].bytes_per_second, untimed ? 0u : 3u);
  }
}

TEST(DetailTracker, PeerHeader) {
  const std::array<std::uint8_t, 16> peer = {0x3f, 0xa9, 0x01, 0x02, 0xab, 0xcd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  std::array<std::uint8_t, 16> v6{};
  v6[0] = 0xfe, v6[1] = 0x80, v6[15] = 0x01;
  struct Case {
    const char* name;
    std::optional<transport::SocketAddress> remote;
    std::string display_name;
    std::string peer_name;
    std::optional<std::string> address;
  };
  const Case cases[] = {
      {"IPv4 without port", transport::SocketAddress::v4({192, 168, 1, 20}, 53211), "  Kitchen laptop\t", "Kitchen laptop",
       "192.168.1.20"},
      {"IPv6 without brackets, port or zone", transport::SocketAddress::v6(v6, 9, 0, 3), "Desk", "Desk", "fe80::1"},
      {"no address", std::nullopt, "Desk", "Desk", std::nullopt},
      {"reordering controls removed", std::nullopt, "\u202Eexe.txt\u202C", "exe.txt", std::nullopt},
      {"nothing left: short id", std::nullopt, " \u200F\t ", "3fa90102abcd", std::nullopt},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const auto header = describe_transfer_peer(peer, row.remote, row.display_name);
    EXPECT_EQ(header.peer_code, "3FA9");
    EXPECT_EQ(header.peer_name, row.peer_name);
    EXPECT_EQ(header.peer_address, row.address);
  }
  TransferDetailTracker tracker = flat_tracker(1);
  set_detail_header(tracker, describe_transfer_peer(peer, cases[0].remote, "Desk"));
  const auto snapshot = compute_detail_rates(tracker, t0, 0);
  EXPECT_EQ(snapshot.peer_name, "Desk");
  EXPECT_EQ(snapshot.peer_code, "3FA9");
  EXPECT_EQ(snapshot.peer_address, "192.168.1.20");
}

}  // namespace
}  // namespace pelvane::ffi

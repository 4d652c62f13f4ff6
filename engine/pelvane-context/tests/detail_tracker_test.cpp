// The details tracker on its own: building items from manifest rows, progress, completion,
// resume, renames, rates and the file a folder shows, all with instants chosen by the test.

#include <array>
#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "pelvane/context/detail_tracker.hpp"
#include "pelvane/context/text.hpp"

namespace pelvane::ffi {
namespace {

using Status = DetailItemState;
using std::chrono::milliseconds;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Timed steps count from this fixed instant: at(2500) is 2.5 seconds later, whatever the real
// clock says.
const MonotonicInstant t0{std::chrono::hours(1)};
MonotonicInstant at(std::int64_t ms) { return t0 + milliseconds(ms); }

core::FileId fid(std::uint64_t n) { return core::manifest_file_id(n); }

// Progress and done are set independently, so a case can describe a finished file whose recorded
// progress is short of its size.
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

// Leaves the file id unset, since a folder has no bytes of its own to report.
TransferDetailRow folder_row(std::string path) {
  TransferDetailRow row;
  row.path = std::move(path);
  row.is_directory = true;
  return row;
}

// The rate a running item shows after a sample at `now`, in whole bytes per second.
std::uint64_t sampled_rate(TransferDetailItemRow& item, MonotonicInstant now) {
  // Sampling updates the item itself, so calling this twice is two samples, not two reads of one.
  take_detail_rate_sample(item, now);
  return item.rate_valid ? real_to_count(item.rate) : 0;
}

// Rows are grouped by the first part of their path, so "a/x" and "a/y/z" form one item "a" with 2
// files and 10 + 20 = 30 bytes. Each file is displayed under the last part of its path.
TEST(DetailTracker, BuildsItemsFromRows) {
  struct Expected {
    std::string name;
    bool is_directory;
    // The case tables fill these fields by position, so the order here must match theirs.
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
  // Item totals are sums over their files. In the resumed case, "q/r" is done and counts its full
  // 10 bytes although its progress is 0, so "q" shows 10 of 20 and is transferring while "q/s"
  // waits. "t" counts 9, not its recorded 3, because done overrides progress. Two files of kMax
  // bytes must give kMax, not a wrapped sum. A folder without files has nothing to wait for and
  // starts as completed.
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
    EXPECT_EQ(tracker.transfer_id, "outgoing-7");
    EXPECT_EQ(tracker.file_count, row.file_count);
    // Stops the test on a mismatch, because the loop indexes both lists.
    ASSERT_EQ(tracker.items.size(), row.items.size());
    for (std::size_t i = 0; i < row.items.size(); ++i) {
      const auto& got = tracker.items[i];
      const auto& want = row.items[i];
      SCOPED_TRACE(want.name);
      EXPECT_EQ(got.name, want.name);
      EXPECT_EQ(got.is_directory, want.is_directory);
      EXPECT_EQ(got.total_files, want.total_files);
      EXPECT_EQ(got.completed_files, want.completed_files);
      EXPECT_EQ(got.total_bytes, want.total_bytes);
      EXPECT_EQ(got.transferred_bytes, want.transferred_bytes);
      EXPECT_EQ(got.state, want.status);
      // Building never starts a clock: even items resumed with partial bytes have no rate, average
      // or elapsed time yet.
      EXPECT_FALSE(got.rate_valid);
      EXPECT_EQ(got.average_rate, 0u);
      EXPECT_EQ(got.elapsed_ms, 0u);
    }
    std::vector<std::string> files;
    for (const auto& file : tracker.files) files.push_back(file.display);
    // Compares the whole list, so both the order and the number of file rows are checked.
    EXPECT_EQ(files, row.file_names);
  }
}

// Late or repeated reports for a finished file, and reports for an id the tracker does not know,
// must leave the items and files as they were.
TEST(DetailTracker, ProgressThatChangesNothing) {
  TransferDetailTracker tracker = build_detail_tracker(
      "incoming-1", {}, {file_row("done", 10, 1, 0, true), file_row("d/a", 10, 2), file_row("d/b", 10, 3)});
  // File 2 finishes before the snapshot while "d/b" is still open, so folder "d" stays unfinished
  // at 1 of 2 files. Counting file 2 twice would show up as a second completed file.
  complete_detail_item(tracker, fid(2), false, t0);
  // Must be a copy taken after that completion, as every case is compared with it and they all
  // share one tracker.
  const TransferDetailTracker before = tracker;
  struct Case {
    const char* name;
    core::FileId id;
  };
  const Case cases[] = {{"finished file", fid(1)}, {"unknown id", fid(99)}, {"file finished here", fid(2)}};
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // Sends both a byte report and a completion, since each of them could disturb a finished file.
    set_detail_item_progress(tracker, row.id, 5, at(10));
    complete_detail_item(tracker, row.id, false, at(10));
    EXPECT_EQ(tracker.items, before.items);
    EXPECT_EQ(tracker.files, before.files);
  }
}

// Finding a file by id must not depend on the ids being sorted or counting up from 1.
TEST(DetailTracker, PeerChosenIdsInAnyOrderFindTheirFiles) {
  // A receiver's ids come from the sender's manifest: unordered, and one repeated (the later
  // row owns it).
  TransferDetailTracker tracker = build_detail_tracker(
      "incoming-1", {}, {file_row("c", 10, 30), file_row("a", 10, 7), file_row("b", 10, 900), file_row("d", 10, 7)});
  set_detail_item_progress(tracker, fid(900), 4, t0);
  // Id 7 stands on both "a" and "d". The later row owns it, so the 6 bytes go to "d" and "a" stays
  // at 0.
  set_detail_item_progress(tracker, fid(7), 6, t0);
  set_detail_item_progress(tracker, fid(30), 1, t0);
  // Lies between the known ids 7 and 30, so a search that settles for the nearest id would credit
  // the wrong file.
  set_detail_item_progress(tracker, fid(8), 9, t0);  // unknown
  const std::uint64_t expected[] = {1, 0, 4, 6};     // c, a, b, d
  ASSERT_EQ(tracker.items.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(tracker.items[i].transferred_bytes, expected[i]) << i;
}

TEST(DetailTracker, RatesAverageAndElapsed) {
  TransferDetailTracker tracker = build_detail_tracker("outgoing-2", {}, {file_row("f", 10'000, 1)});
  // The reference stays usable through the test because the tracker is not rebuilt after this
  // point.
  TransferDetailItemRow& item = tracker.items[0];
  set_detail_item_progress(tracker, fid(1), 1000, t0);
  // The first sample was taken with the first bytes: 1000 bytes in one second.
  EXPECT_EQ(item.state, Status::transferring);
  EXPECT_EQ(sampled_rate(item, at(1000)), 1000u);
  // 3000 bytes in the next second: 1000 + 2000 * (1 - e^-1).
  set_detail_item_progress(tracker, fid(1), 3000, at(1500));
  // The new reading of 3000 lies 2000 above the old rate, and one second closes 1 - e^-1, about
  // 0.632, of that gap: 1000 + 1264.2, with the fraction dropped by real_to_count.
  EXPECT_EQ(sampled_rate(item, at(2000)), 2264u);
  // No time passed: the rate stays.
  EXPECT_EQ(sampled_rate(item, at(2000)), 2264u);
  // Completed after 2.5 s: 10,000 bytes / 2.5 s.
  complete_detail_item(tracker, fid(1), false, at(2500));
  EXPECT_EQ(item.state, Status::completed);
  // Completion fills the item up to its full size, although the reports so far stayed below 10,000
  // bytes.
  EXPECT_EQ(item.transferred_bytes, 10'000u);
  EXPECT_EQ(item.elapsed_ms, 2500u);
  EXPECT_EQ(item.average_rate, 4000u);
  // The live rate ends with the transfer; from here on the average stands in its place.
  EXPECT_FALSE(item.rate_valid);
}

// An average is reported only for a file timed from its first byte to its last. Each case breaks
// that in another way, and must still end completed with all 100 bytes but with zero average and
// elapsed time.
TEST(DetailTracker, UntimedItemsNeverReportAnAverage) {
  struct Case {
    const char* name;
    // Takes the tracker by reference, so a case may also replace it as a whole.
    std::function<void(TransferDetailTracker&)> steps;
  };
  const Case cases[] = {
      {"resumed from a checkpoint",
       [](TransferDetailTracker& t) {
         // Rebuilds the tracker with 40 bytes already present. An average over all 100 would
         // include bytes that arrived before any timing began.
         t = build_detail_tracker("incoming-2", {}, {file_row("f", 100, 1, 40)});
         set_detail_item_progress(t, fid(1), 60, at(1000));
         complete_detail_item(t, fid(1), false, at(2000));
       }},
      {"finished as untimed",
       [](TransferDetailTracker& t) {
         set_detail_item_progress(t, fid(1), 50, t0);
         // The file was timed from its first byte, so the true passed here is all that makes it
         // untimed.
         complete_detail_item(t, fid(1), true, at(2000));
       }},
      {"rate reset after progress",
       [](TransferDetailTracker& t) {
         set_detail_item_progress(t, fid(1), 50, t0);
         // The reset falls between the first byte and the finish. The finish itself passes false,
         // so the item has to remember that its timing was lost.
         apply_detail_event(t, DetailProgressEvent::rate_reset(), at(500));
         apply_detail_event(t, DetailProgressEvent::file_finished(fid(1), false), at(2000));
       }},
      {"all completed with bytes missing",
       [](TransferDetailTracker& t) {
         set_detail_item_progress(t, fid(1), 50, t0);
         // Half of the file was never reported. Those bytes are credited to the item but must not
         // be turned into a speed.
         complete_all_detail_items(t, at(2000));
       }},
      {"skipped by the receive plan",
       [](TransferDetailTracker& t) { complete_skipped_detail_files(t, std::vector<core::FileId>{fid(1)}); }},
      {"resume plan says complete",
       [](TransferDetailTracker& t) {
         set_detail_item_progress(t, fid(1), 50, t0);
         // The entry pairs 0 bytes with complete. The complete flag wins, so the item still gets
         // its full 100 bytes.
         apply_resume_to_detail_items(t, std::vector<DetailResumeEntry>{{fid(1), 0, true}});
       }},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    TransferDetailTracker tracker = build_detail_tracker("outgoing-3", {}, {file_row("f", 100, 1)});
    row.steps(tracker);
    // Looked up after the steps, because the first case assigns a new tracker and a reference
    // taken earlier could be left dangling.
    const auto& item = tracker.items.at(0);
    EXPECT_EQ(item.state, Status::completed);
    EXPECT_EQ(item.transferred_bytes, 100u);
    EXPECT_EQ(item.completed_files, 1u);
    EXPECT_EQ(item.average_rate, 0u);
    EXPECT_EQ(item.elapsed_ms, 0u);
  }
  // The same file timed from its first byte does report one.
  TransferDetailTracker timed = build_detail_tracker("outgoing-3", {}, {file_row("f", 100, 1)});
  apply_detail_event(timed, DetailProgressEvent::file_bytes(fid(1), 50), t0);
  // Bytes that name no file must not reach this item, so the result below is the same as without
  // them.
  apply_detail_event(timed, DetailProgressEvent::plain_bytes(999), at(100));
  apply_detail_event(timed, DetailProgressEvent::file_finished(fid(1), false), at(2000));
  const auto& item = timed.items.at(0);
  EXPECT_EQ(item.elapsed_ms, 2000u);
  // 100 bytes over 2 seconds. The cases above end with the same byte count, so only their timing
  // sets them apart.
  EXPECT_EQ(item.average_rate, 50u);
}

// A folder shows one of its files: the one that last got bytes while it is unfinished, otherwise
// the first one started and not finished, otherwise none.
TEST(DetailTracker, ActiveChildOfAFolder) {
  TransferDetailTracker tracker = build_detail_tracker(
      "incoming-3", {}, {file_row("d/a", 10, 1), file_row("d/b", 20, 2), file_row("d/c", 30, 3), file_row("e", 5, 4)});
  // (display name, size, progress) of the file item i shows, if any.
  using Shown = std::optional<std::tuple<std::string, std::uint64_t, std::uint64_t>>;
  // Item 0 is folder "d" and item 1 is the single file "e". The result is copied into a tuple so
  // that it is compared by value, with a null pointer becoming an empty optional.
  const auto child = [&](std::size_t i = 0) -> Shown {
    const TransferDetailFileRow* file = detail_active_file(tracker, tracker.items.at(i));
    if (file == nullptr) return std::nullopt;
    return std::tuple(file->display, file->size, file->progress);
  };
  EXPECT_EQ(child(), std::nullopt);  // waiting
  set_detail_item_progress(tracker, fid(1), 4, t0);
  set_detail_item_progress(tracker, fid(2), 5, t0);
  EXPECT_EQ(child(), std::tuple("b", 20u, 5u));  // the file that last got bytes
  // "b" was the last to get bytes, so finishing it forces the fallback to "a", which started
  // earlier and is still open.
  complete_detail_item(tracker, fid(2), false, t0);
  EXPECT_EQ(child(), std::tuple("a", 10u, 4u));  // else the first started one
  complete_detail_item(tracker, fid(1), false, t0);
  EXPECT_EQ(child(), std::nullopt);  // c has not started
  // "e" has started and is unfinished, so only its being a plain file can explain the empty
  // result.
  set_detail_item_progress(tracker, fid(4), 1, t0);
  EXPECT_EQ(child(1), std::nullopt);  // not a folder
}

// A resume plan replaces what the tracker knew about each listed file, in both directions: it can
// finish a file, move it forward, or put it back to waiting.
TEST(DetailTracker, ResumePlanSetsEveryItemsState) {
  TransferDetailTracker tracker = build_detail_tracker(
      "outgoing-4", {}, {file_row("a", 10, 1), file_row("b/x", 10, 2), file_row("b/y", 10, 3), file_row("c", 10, 4),
                         folder_row("empty")});
  set_detail_item_progress(tracker, fid(4), 6, t0);  // c had started here, the receiver has nothing
  // "b/x" is complete with 0 bytes given and counts its full 10; "b/y" claims 99 and is capped at
  // 10. Folder "b" therefore shows 20 bytes but only one completed file, and stays transferring.
  // Id 77 belongs to no file and is ignored.
  const std::vector<DetailResumeEntry> plan = {
      {fid(1), 10, true}, {fid(2), 0, true}, {fid(3), 99, false}, {fid(4), 0, false}, {fid(77), 5, true}};
  apply_resume_to_detail_items(tracker, plan);
  struct Expected {
    Status status;
    std::uint64_t completed_files, transferred_bytes;
  };
  // In item order: "a", "b", "c", "empty". The empty folder is not in the plan and keeps its
  // completed state with no files.
  const Expected expected[] = {
      {Status::completed, 1, 10}, {Status::transferring, 1, 20}, {Status::waiting, 0, 0}, {Status::completed, 0, 0}};
  ASSERT_EQ(tracker.items.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(tracker.items[i].name);
    EXPECT_EQ(tracker.items[i].state, expected[i].status);
    EXPECT_EQ(tracker.items[i].completed_files, expected[i].completed_files);
    EXPECT_EQ(tracker.items[i].transferred_bytes, expected[i].transferred_bytes);
  }
  // c starts over: its first byte after the plan starts its timing again.
  set_detail_item_progress(tracker, fid(4), 10, at(1000));
  complete_detail_item(tracker, fid(4), false, at(3000));
  // Measured from at(1000) to at(3000). Had the start at t0 survived the plan, this would be 3000.
  EXPECT_EQ(tracker.items[2].elapsed_ms, 2000u);
}

// The saved path may differ from the offered one. The file row takes the last part of the new
// path, while a folder item keeps its name: "trip (1)/photo (1).jpg" renames the photo but leaves
// "trip".
TEST(DetailTracker, CommittedNamesRenameSingleFilesOnly) {
  struct Case {
    const char* name;
    std::vector<TransferDetailRow> rows;
    std::string final_path;
    std::string item_name, file_name;
  };
  // In the slash-only case nothing is left after trimming, so both names stay. For "sub/a.txt" the
  // item must not turn into "sub".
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
    // No case has a file 2, so this name must not appear on file 1.
    set_detail_file_name(tracker, fid(2), "unknown.bin");
    EXPECT_EQ(tracker.items.at(0).name, row.item_name);
    EXPECT_EQ(tracker.files.at(0).display, row.file_name);
  }
}

// Checks the path from manifest items to rows to tracker, once for a fresh send and once for a
// resumed one.
TEST(DetailTracker, RowsOfASend) {
  std::vector<core::ManifestItem> items(3);
  items[0].relative_path = "dir";
  items[0].is_directory = true;
  // The folder is given an id on purpose: its row must come out without one, as checked below.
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
    // The flag is copied to every row, the folder's included, and decides later whether an average
    // may be shown.
    for (const auto& r : rows) EXPECT_EQ(r.untimed, untimed);
    TransferDetailTracker tracker = build_detail_tracker_for_task("outgoing-5", {}, items, untimed);
    // Three rows give two items, because "dir" and "dir/a" share the first part of their path.
    EXPECT_EQ(tracker.items.size(), 2u);
    EXPECT_TRUE(tracker.header.peer_name.empty());
    // A resumed send never reports an average, even for items timed from their first byte.
    set_detail_item_progress(tracker, fid(3), 3, t0);
    complete_detail_item(tracker, fid(3), false, at(1000));
    // 3 bytes in one second give 3. In the untimed run the same steps must give 0.
    EXPECT_EQ(tracker.items[1].average_rate, untimed ? 0u : 3u);
  }
}

TEST(DetailTracker, PeerHeader) {
  // The first two bytes give the code "3FA9" in capitals; the first six give the short id
  // "3fa90102abcd" used when no name is left.
  const std::array<std::uint8_t, 16> peer = {0x3f, 0xa9, 0x01, 0x02, 0xab, 0xcd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  std::array<std::uint8_t, 16> v6{};
  // Writes fe80::1 byte by byte; the run of zeros between must be shortened in the text.
  v6[0] = 0xfe, v6[1] = 0x80, v6[15] = 0x01;
  struct Case {
    const char* name;
    std::optional<transport::SocketAddress> remote;
    std::string display_name;
    std::string peer_name;
    std::optional<std::string> address;
  };
  // Names lose outer white space and direction controls. In the last case the right-to-left mark
  // is dropped and the tab counts as a space, so nothing visible remains and the short id is used.
  // A missing address must stay empty and not become an empty string.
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
  TransferDetailTracker tracker = build_detail_tracker("outgoing-1", {}, {file_row("f", 100, 1)});
  set_detail_header(tracker, describe_transfer_peer(peer, cases[0].remote, "Desk"));
  // Compares the whole header, so the name, code and address must all reach the tracker, in that
  // field order.
  EXPECT_EQ(tracker.header, (TransferDetailHeader{"Desk", "3FA9", "192.168.1.20"}));
}

}  // namespace
}  // namespace pelvane::ffi

// The diagnostics files: tails of both generations, rotation past 1 MiB, the bounded queue,
// the writer thread end to end and the replay of the previous run into the in-memory log.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "pelvane/dashboard/diagnostics.hpp"
#include "pelvane/dashboard/log.hpp"
#include "pelvane/dashboard/system_log.hpp"
#include "pelvane/engine_testing/test_files.hpp"
#include "pelvane/testing/temp_dir.hpp"
#include "pelvane/engine_testing/engine_support.hpp"

namespace pelvane::ffi {
namespace {

using engine_test::dashboard;

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Gives the file form of the numbered lines, each closed by a feed, while numbered() gives the
// same lines without feeds as a reader returns them. numbered_lines(7, 3) is "L7\nL8\nL9\n" and
// numbered(7, 3) is {"L7", "L8", "L9"}, so a test can write one and compare with the other.
std::string numbered_lines(int first, int count) {
  std::string out;
  for (int i = first; i < first + count; ++i) out += "L" + std::to_string(i) + "\n";
  return out;
}

std::vector<std::string> numbered(int first, int count) {
  std::vector<std::string> out;
  for (int i = first; i < first + count; ++i) out.push_back("L" + std::to_string(i));
  return out;
}

TEST(DiagnosticsTail, ReadsTheLastLinesOfOneFile) {
  TempDir dir;
  const auto file = dir / "diagnostics.log";
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t max;
    std::vector<std::string> expected;
  };
  // The text after the x run is 13 bytes, so the file is 3 MiB + 9 bytes. Its last MiB starts
  // inside the x run, which leaves a partial line in front of tail1 that must not be returned.
  const std::string big = std::string(3 * 1024 * 1024 - 4, 'x') + "\ntail1\ntail2\n";
  // "first\n" takes 6 bytes and "\nend\n" takes 5, hence the two subtractions that bring the total
  // to exactly 1,048,576.
  const std::string exact = "first\n" + std::string(1'048'576 - 6 - 5, 'y') + "\nend\n";
  const Case cases[] = {
      {"missing file", "", 400, {}},
      {"last lines only", numbered_lines(0, 10), 3, numbered(7, 3)},
      {"empty lines skipped and not counted", "a\n\n\nb\n\n", 2, {"a", "b"}},
      {"CRLF and a last line without feed", "a\r\nb\r\nc", 400, {"a", "b", "c"}},
      {"invalid UTF-8 and control characters", "a\xff\tb\n", 400, {"a\ufffd b"}},
      {"long line cut at 8192 characters", std::string(10000, 'z') + "\n", 400, {std::string(8192, 'z')}},
      {"3 MiB file: last MiB, first fragment dropped", big, 400, {"tail1", "tail2"}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(file);
    // A missing file and an empty one are different inputs, and the bytes of the first row can't
    // tell them apart, so the row is picked by its name. Renaming that row without changing this
    // line would test an empty file instead.
    if (std::string_view(row.name) != "missing file") write_file(file, row.bytes);
    EXPECT_EQ(read_log_tail(file, row.max), row.expected);
  }
  // Exactly 1 MiB is read whole and keeps its first line.
  write_file(file, exact);
  ASSERT_EQ(std::filesystem::file_size(file), 1'048'576u);
  const auto whole = read_log_tail(file, 400);
  // The three lines are "first", the long y line and "end". Treating a file at the limit as too
  // long would drop "first" as a fragment and leave two.
  ASSERT_EQ(whole.size(), 3u);
  EXPECT_EQ(whole.front(), "first");
}

TEST(DiagnosticsWriter, RotatesBeforeALineWouldPassOneMebibyte) {
  TempDir dir;
  const auto current = dir / "diagnostics.log";
  const auto previous = dir / "diagnostics.1.log";
  struct Case {
    const char* name;
    std::uint64_t existing;
    std::size_t line;
    bool rotates;
  };
  // The feed counts towards the limit: 1,048,000 + 600 + 1 = 1,048,601 is past 1,048,576 and
  // rotates, while 1,048,000 + 575 + 1 is exactly 1,048,576 and stays. An empty file isn't rotated
  // even for a line that is too long by itself, since that would only put an empty file aside.
  const Case cases[] = {
      {"1,048,000 bytes and a 600-byte line", 1'048'000, 600, true},
      {"a line that reaches exactly 1 MiB", 1'048'000, 575, false},
      {"an empty file and a 2 MiB line", 0, 2 * 1024 * 1024, false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // The older generation from the row before has to go, or exists(previous) below would say
    // nothing about this row.
    std::filesystem::remove(previous);
    write_file(current, std::string(row.existing, 'o'));
    {
      // The writer lives in its own block so that it is destroyed before the file sizes are read.
      // Its size starts from the bytes already on disk, not from zero.
      DiagnosticsWriter writer(dir.path());
      EXPECT_EQ(writer.size(), row.existing);
      writer.write_line(std::string(row.line, 'n'));
    }
    EXPECT_EQ(std::filesystem::exists(previous), row.rotates);
    if (row.rotates) {
      // Rotation moves the old content as a whole and the new line opens a fresh file: 1,048,000
      // bytes in the older one, 601 in the current one.
      EXPECT_EQ(std::filesystem::file_size(previous), row.existing);
      EXPECT_EQ(std::filesystem::file_size(current), row.line + 1);
    } else {
      EXPECT_EQ(std::filesystem::file_size(current), row.existing + row.line + 1);
    }
  }
  // After the 2 MiB line the next one rotates.
  DiagnosticsWriter writer(dir.path());
  // This goes on with the files of the last table row, whose current file holds 2,097,153 bytes
  // and whose older file doesn't exist. Another row added after it would change the sizes expected
  // below.
  writer.write_line("next");
  writer.flush();
  EXPECT_EQ(read_file(current), "next\n");
  EXPECT_EQ(std::filesystem::file_size(previous), 2u * 1024 * 1024 + 1);
}

TEST(DiagnosticsWriter, WithoutTheDirectoryLinesAreLost) {
  TempDir dir;
  // The writer neither creates the directory nor fails; has_file() tells that there is nowhere to
  // write, and writing and flushing then do nothing.
  DiagnosticsWriter writer(dir / "missing");
  EXPECT_FALSE(writer.has_file());
  writer.write_line("lost");
  writer.flush();
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(DiagnosticsQueue, TheFiveHundredThirteenthPendingLineIsDropped) {
  DiagnosticsQueue queue(kDiagnosticsQueueLines);
  // The literal 512 pins the constant: a smaller capacity fails in this loop and a larger one
  // accepts L512 below.
  for (int i = 0; i < 512; ++i) ASSERT_TRUE(queue.try_push("L" + std::to_string(i)));
  EXPECT_FALSE(queue.try_push("L512"));
  // One take returns the whole backlog in the order it was pushed, L0 to L511. The refused line is
  // the newest one, no older line makes room for it, and the take frees the queue for new lines.
  EXPECT_EQ(queue.wait_and_take_all(), numbered(0, 512));
  EXPECT_TRUE(queue.try_push("again"));
  queue.close();
  EXPECT_FALSE(queue.try_push("closed"));
  // Closing refuses new lines but keeps those already pending, so the last lines can still be
  // taken. Once they are gone the result is empty and the call returns instead of waiting.
  EXPECT_EQ(queue.wait_and_take_all(), std::vector<std::string>{"again"});
  EXPECT_TRUE(queue.wait_and_take_all().empty());
}

TEST(DiagnosticsLog, StartReturnsEarlierRunsAndWritesNewLines) {
  TempDir dir;
  write_file(dir / "diagnostics.1.log", numbered_lines(0, 1000));
  write_file(dir / "diagnostics.log", numbered_lines(1000, 150));
  engine_log_static(dashboard, "ENGINE before start");  // in memory only

  // The dashboard is shared by the tests of this process, so the number of lines already there is
  // measured, not assumed.
  const std::size_t before = dashboard_log_lines(dashboard).size();
  start_diagnostics_and_replay(dashboard, dir.path());
  auto lines = dashboard_log_lines(dashboard);
  // 1,150 lines lie on disk, L0 to L1149, and the last 400 of them start at L750. The two markers
  // come on top, and the block goes in front of the lines already in memory.
  ASSERT_EQ(lines.size(), before + 400 + 2);
  EXPECT_EQ(lines[0], "PREVIOUS_RUN begin lines=400");
  EXPECT_EQ(lines[1], "L750");  // the last 250 of the older file, then the 150 of the newer
  EXPECT_EQ(lines[400], "L1149");
  EXPECT_EQ(lines[401], "PREVIOUS_RUN end");
  EXPECT_NE(lines.back().find("ENGINE before start"), std::string::npos);

  // Both files still hold lines, yet a second start hands back none, so the earlier run can't be
  // replayed twice.
  EXPECT_TRUE(start_diagnostics_log(dashboard, dir.path()).empty());  // once per process

  engine_log_static(dashboard, "ENGINE after start");
  const auto file = dir / "diagnostics.log";
  std::string contents;
  // The line reaches the file some time after engine_log_static returns, so the file is polled for
  // up to 500 × 10 ms = 5 s.
  for (int i = 0; i < 500 && contents.find("ENGINE after start") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    contents = read_file(file);
  }
  EXPECT_NE(contents.find("ENGINE after start\n"), std::string::npos);
  EXPECT_EQ(contents.find("ENGINE before start"), std::string::npos);
  // Replayed lines and their markers stay in memory. If they went to the file, the next start
  // would read them back and replay a replay.
  EXPECT_EQ(contents.find("PREVIOUS_RUN"), std::string::npos);
}

TEST(DiagnosticsLog, ReplayLeavesRoomForTheMarkers) {
  // Fill the in-memory log to 1000 lines: only 22 earlier lines fit beside the markers.
  const std::size_t present = dashboard_log_lines(dashboard).size();
  for (std::size_t i = present; i < 1000; ++i) engine_log_static(dashboard, "ENGINE filler");
  // 1,024 − 1,000 leaves 24 places and the markers take two, so the newest 22 of the 400 lines
  // fit: L378 to L399, at indexes 1 to 22.
  replay_previous_run(dashboard, numbered(0, 400));
  auto lines = dashboard_log_lines(dashboard);
  ASSERT_EQ(lines.size(), 1024u);
  EXPECT_EQ(lines[0], "PREVIOUS_RUN begin lines=22");
  EXPECT_EQ(lines[1], "L378");
  EXPECT_EQ(lines[23], "PREVIOUS_RUN end");

  // A full log takes no replay at all rather than growing past 1024 lines.
  const std::uint64_t revision = lock_dashboard_state(dashboard)->revision;
  replay_previous_run(dashboard, numbered(0, 5));
  EXPECT_EQ(dashboard_log_lines(dashboard), lines);
  // The revision goes up by one although the lines are the same, so a higher revision is no proof
  // that the log has changed.
  EXPECT_EQ(lock_dashboard_state(dashboard)->revision, revision + 1);
}

// The bridge's default diagnostics: the backtrace switch is set only where the environment has
// none, and the system-log forwarder is installed once.
TEST(DefaultDiagnostics, SetTheBacktraceSwitchOnlyWhenUnset) {
  ::setenv("PELVANE_BACKTRACE", "0", 1);
  install_default_diagnostics();
  EXPECT_STREQ(std::getenv("PELVANE_BACKTRACE"), "0");
  ::unsetenv("PELVANE_BACKTRACE");
  // The second call in the same process still sets the variable, so the environment is looked at
  // on each call and not only on the first.
  install_default_diagnostics();
  EXPECT_STREQ(std::getenv("PELVANE_BACKTRACE"), "1");
  // False means that the forwarder was already in place, put there by install_default_diagnostics
  // above.
  EXPECT_FALSE(install_system_log_forwarder());
  engine_log(dashboard, "a line the system log also receives");
}

}  // namespace
}  // namespace pelvane::ffi

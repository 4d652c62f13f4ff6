// The engine log: numbering, sanitising and cutting, the 1024-line ring, the throttle, the line
// observer, path redaction and the character-counting text helpers.

#include <stdexcept>

#include <gtest/gtest.h>

#include "pelvane/context/text.hpp"
#include "pelvane/dashboard/log.hpp"
#include "pelvane/dashboard/transfers.hpp"
#include "pelvane/engine_testing/engine_support.hpp"

namespace pelvane::ffi {
namespace {

using engine_test::dashboard;

using namespace std::chrono_literals;

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// Searches for the blank from the 't' of " t=" on, since starting at the match itself would find
// the blank before it. In "#0001 t=17 ENGINE ready" the match is at 5, the next blank at 10, and
// the text starts at 11.
std::string text_of(const std::string& line) { return line.substr(line.find(' ', line.find(" t=") + 1) + 1); }

TEST(EngineLog, LineFormat) {
  struct Case {
    const char* name;
    std::uint64_t sequence;
    std::string text;
    std::string expected;
  };
  // Four digits are the least width, not a limit: 1 becomes #0001 and 10000 is written in full. A
  // tab, line feed, carriage return or NEL becomes one blank each. In the last row \xff can't
  // start a character and \xc3 lacks its second byte, so each gives its own U+FFFD and the z
  // survives.
  const Case cases[] = {
      {"first line", 1, "ENGINE ready", "#0001 t=1700000000123 ENGINE ready"},
      {"five digits", 10000, "x", "#10000 t=1700000000123 x"},
      {"tab, line feed, carriage return, NEL", 2, "a\tb\nc\rd\u0085e", "#0002 t=1700000000123 a b c d e"},
      {"other invisible characters stay", 3, "a\u00a0b\u200bc\u200fd", "#0003 t=1700000000123 a\u00a0b\u200bc\u200fd"},
      {"invalid UTF-8 becomes U+FFFD", 4, "a\xff\xc3z", "#0004 t=1700000000123 a\ufffd\ufffdz"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(format_log_line(row.sequence, 1700000000123, row.text), row.expected);
  }
  // Cut at 8192 characters, not bytes: 10,000 three-byte characters keep 8192 of them whole.
  const std::string cut = text_of(format_log_line(1, 0, repeat("\u20ac", 10000)));
  // The kept text is 24,576 bytes long. A cut at 8192 bytes would have left 2730 characters and a
  // broken one.
  EXPECT_EQ(cut, repeat("\u20ac", 8192));
  // The bound holds for milliseconds only: a clock that counted seconds would return about a
  // thousandth of it.
  EXPECT_GT(log_wall_clock_ms(), 1'600'000'000'000);
}

TEST(EngineLog, LinesAreNumberedKeptTo1024AndSeenByTheObserver) {
  std::vector<std::string> observed;
  set_log_line_observer(dashboard, [&](const std::string& line) { observed.push_back(line); });
  std::uint64_t first_number = 0;
  {
    // The guard ends with this block, so the state is unlocked again before engine_log changes it
    // below.
    auto guard = lock_dashboard_state(dashboard);
    first_number = guard->log_sequence;
  }
  // One line more than the ring holds. Whatever earlier tests logged is pushed out, and so is
  // "LINE n=0", which leaves n=1 at the front.
  for (int i = 0; i < 1025; ++i) engine_log(dashboard, "LINE n=" + std::to_string(i));
  const auto lines = dashboard_log_lines(dashboard);
  ASSERT_EQ(lines.size(), 1024u);
  EXPECT_EQ(text_of(lines.front()), "LINE n=1");
  EXPECT_EQ(text_of(lines.back()), "LINE n=1024");
  char expected_head[32];
  // log_sequence holds the number the next line will get, so 1025 lines end at first_number +
  // 1024. Starting from 1, the last one is #1025. The blank after the number keeps a longer number
  // from matching as a prefix.
  std::snprintf(expected_head, sizeof expected_head, "#%04llu ", static_cast<unsigned long long>(first_number + 1024));
  EXPECT_TRUE(lines.back().starts_with(expected_head)) << lines.back();
  // The observer saw the line that the ring has dropped since, so its count is one above the
  // ring's.
  ASSERT_EQ(observed.size(), 1025u);
  EXPECT_EQ(observed.back(), lines.back());

  // A line appended inside another change is observed too; a throwing observer changes nothing.
  bridge::TransferTask task;
  task.transfer_id = "outgoing-log-1";
  update_dashboard(dashboard, [&](DashboardState& state) {
    add_transfer_task(state, task);
    return true;
  });
  record_transfer_failure(dashboard, "outgoing-log-1", "transfer.io", "payload", "disk full", std::nullopt);
  // The log line carries the id, the stage and the code, but not the message "disk full".
  EXPECT_EQ(text_of(observed.back()), "FAILURE transfer_id=outgoing-log-1 stage=payload code=transfer.io");
  set_log_line_observer(dashboard, [](const std::string&) { throw std::runtime_error("observer failed"); });
  engine_log_static(dashboard, "ENGINE still logged");
  EXPECT_EQ(text_of(dashboard_log_lines(dashboard).back()), "ENGINE still logged");
  // The dashboard is shared with the other tests here, so the throwing observer must not stay
  // behind.
  set_log_line_observer(dashboard, nullptr);
}

TEST(LogThrottle, OneLinePerKeyAndMinute) {
  LogThrottle throttle;
  // The throttle gets its time as an argument, so the steps need no waiting and may even go
  // backwards.
  const MonotonicInstant t0{};
  struct Step {
    const char* key;
    std::chrono::milliseconds at;
    std::optional<std::uint32_t> expected;
  };
  // A number means the line is let through and tells how many were held back since the last one;
  // nullopt means held back. For "a", the calls at 59.999 s and 30 s are refused, so 60 s yields
  // 2; the refusal at 61 s yields 1 at 120 s. The minute runs from the last admitted line, and
  // exactly 60 s is enough. "b" has its own minute, from 30 s to 90 s.
  const Step steps[] = {
      {"a", 0ms, 0u},          {"a", 59'999ms, std::nullopt}, {"a", 30s, std::nullopt},
      {"b", 30s, 0u},          {"a", 60s, 2u},                {"a", 61s, std::nullopt},
      {"a", 120s, 1u},         {"b", 89'999ms, std::nullopt}, {"b", 90s, 1u},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.key) + " at " + std::to_string(step.at.count()) + " ms");
    EXPECT_EQ(throttle.admit(step.key, t0 + step.at), step.expected);
  }
}

TEST(LogThrottle, SixtyFourKeysThenUnrememberedUntilPruned) {
  LogThrottle throttle;
  const MonotonicInstant t0{};
  // Even keys are stamped 0 s and odd keys 1 s, 32 of each, so that a later call can find just
  // half of them old enough.
  for (int i = 0; i < 64; ++i) ASSERT_EQ(throttle.admit("key" + std::to_string(i), t0 + std::chrono::seconds(i % 2)), 0u);
  // Full and nothing old enough: the 65th key is let through every time, never remembered.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(throttle.admit("key64", t0 + 30s), 0u);
  EXPECT_EQ(throttle.size(), 64u);
  // A minute after half of the keys: those are pruned and the new key is remembered.
  EXPECT_EQ(throttle.admit("key64", t0 + 60s), 0u);
  // At 60 s the 32 even keys have reached a full minute and go; the 32 odd ones plus key64 make
  // 33.
  EXPECT_EQ(throttle.size(), 33u);
  EXPECT_EQ(throttle.admit("key64", t0 + 61s), std::nullopt);
  EXPECT_EQ(throttle.admit("key1", t0 + 60s), std::nullopt);  // kept: 59 s old
}

TEST(LogThrottle, ThrottledLogCarriesTheSuppressedCount) {
  MonotonicInstant now{};
  // The clock reads the local variable by reference, so it must be taken out again before this
  // test returns.
  set_dashboard_clock_for_testing(dashboard, [&] { return now; });
  engine_log_throttled(dashboard, "RECV closed_after_auth", "RECV closed_after_auth");
  engine_log_throttled(dashboard, "RECV closed_after_auth", "RECV closed_after_auth");
  now += 60s;
  // The owned variant uses the same throttle entry as the calls above: it reports the one line
  // they held back.
  engine_log_throttled_owned(dashboard, "RECV closed_after_auth", "RECV closed_after_auth");
  set_dashboard_clock_for_testing(dashboard, nullptr);
  const auto lines = dashboard_log_lines(dashboard);
  // Other tests may have left lines in the ring, so only the last two are looked at.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(text_of(lines[lines.size() - 2]), "RECV closed_after_auth");
  EXPECT_EQ(text_of(lines.back()), "RECV closed_after_auth suppressed=1");
}

TEST(RedactPaths, PathLikeWordsAreReplaced) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // Text is handled word by word, and a word that looks like a path is replaced whole:
  // "path=/tmp/a" loses its key as well. White space, U+00A0 and U+2003 included, shrinks to one
  // blank between words and vanishes at the ends.
  const Case cases[] = {
      {"absolute path", "open /Users/somebody/file failed", "open <path-redacted> failed"},
      {"file URL", "see file://host/x", "see <path-redacted>"},
      {"drive letter", "C:\\Users\\x missing", "<path-redacted> missing"},
      {"key=value path", "open path=/tmp/a failed", "open <path-redacted> failed"},
      {"home inside a word", "x/home/y", "<path-redacted>"},
      {"relative path stays", "dir/file", "dir/file"},
      {"runs of blanks shrink", "  a \t\n b\u00a0\u2003c  ", "a b c"},
      {"only blanks", " \t ", ""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(redact_paths(row.text), row.expected);
  }
}

TEST(DisplayText, CharactersNotBytes) {
  const std::string two_byte = repeat("\u00e9", 200);
  struct Case {
    const char* name;
    std::string got;
    std::string expected;
  };
  // truncate_chars spends its last character on the ellipsis: 1025 letters at a limit of 1024
  // become 1023 and the ellipsis. truncate_characters cuts without a mark. Both count code points,
  // so a flag made of two of them can be cut in half.
  const Case cases[] = {
      {"ellipsis at 1025 of 1024", truncate_chars(repeat("a", 1025), 1024), repeat("a", 1023) + "\u2026"},
      {"exactly 1024 unchanged", truncate_chars(repeat("a", 1024), 1024), repeat("a", 1024)},
      {"ellipsis counts characters", truncate_chars(repeat("\u00e9", 5), 3), "\u00e9\u00e9\u2026"},
      {"cut 200 two-byte characters at 128", truncate_characters(two_byte, 128), repeat("\u00e9", 128)},
      {"count above length", truncate_characters("abc", 10), "abc"},
      {"count zero", truncate_characters("abc", 0), ""},
      {"flag split by characters", truncate_characters("\U0001F1EB\U0001F1F7", 1), "\U0001F1EB"},
      {"blanking keeps the count", blank_control_characters("a\tb\nc\u0085"), "a b c "},
      {"formatting characters kept", blank_control_characters("\u00a0\u200b\u200f"), "\u00a0\u200b\u200f"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.got, row.expected);
  }
  EXPECT_EQ(count_chars(truncate_characters(two_byte, 128)), 128u);
}

TEST(DisplayText, PeerNamesCannotReorderOrHideText) {
  struct Case {
    const char* name;
    std::string in;
    std::string expected;
  };
  // Directional controls are removed, other controls become blanks, and then both ends are
  // trimmed. In the row of neighbours, U+2029 and U+202F go because they are white space at the
  // start, while U+2065 and U+206A stay. "\xff" and "b" are separate literals because b would
  // otherwise be read as another hex digit.
  const Case cases[] = {
      {"plain name kept", "Kitchen laptop", "Kitchen laptop"},
      {"right-to-left override removed", "photo\u202Egpj.exe", "photogpj.exe"},
      {"every bidirectional control removed",
       "a\u061Cb\u200Ec\u200Fd\u202Ae\u202Bf\u202Cg\u202Dh\u202Ei\u2066j\u2067k\u2068l\u2069m", "abcdefghijklm"},
      {"neighbours of the ranges kept", "\u2029\u202Fx\u2065\u206A", "x\u2065\u206A"},
      {"controls become blanks inside", "a\tb\nc\u0085d", "a b c d"},
      {"white space trimmed at both ends", "\u3000\u00a0 name \t\u2003", "name"},
      {"zero-width space is not white space", "\u200bname", "\u200bname"},
      {"invalid bytes replaced", "a\xff" "b", "a\ufffdb"},
      {"empty", "", "0123456789ab"},
      {"only blanks and controls", " \u200F\r\n\u2066 ", "0123456789ab"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // The second argument is the fallback, returned when cleaning leaves nothing of the name.
    EXPECT_EQ(clean_peer_name(row.in, "0123456789ab"), row.expected);
  }
}

}  // namespace
}  // namespace pelvane::ffi

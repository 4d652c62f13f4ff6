// Transfer tasks in the dashboard: every updater through the real state, with the dashboard's
// monotonic clock under the test's control.

#include <cmath>

#include <gtest/gtest.h>

#include "pelvane/context/engine.hpp"
#include "pelvane/context/text.hpp"
#include "pelvane/dashboard/log.hpp"
#include "pelvane/dashboard/parts.hpp"
#include "pelvane/dashboard/transfers.hpp"
#include "pelvane/testing/temp_dir.hpp"
#include "pelvane/engine_testing/engine_support.hpp"

namespace pelvane::ffi {
namespace {

using engine_test::dashboard;

using namespace std::chrono_literals;
using bridge::TransferTaskStatus;
using Status = TransferTaskStatus;

// Runs the updaters against the shared dashboard state with a clock that moves only when a test
// moves it. State outlives a single test, so tests look tasks up by their own ids instead of by
// position.
class TransferTasks : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock function captures this fixture, so TearDown must remove it before the fixture is
    // destroyed. GoogleTest runs TearDown even when an ASSERT ends the test early.
    set_dashboard_clock_for_testing(dashboard, [this] { return now; });
  }
  void TearDown() override { set_dashboard_clock_for_testing(dashboard, nullptr); }

  // A fresh task with its own id; preparing starts its rate sample.
  std::string add_task(std::uint64_t total, Status status = Status::preparing, bool is_text = false) {
    // The counter starts again with each test, because every test gets a new fixture. The test's
    // name keeps ids apart when several tests share a process.
    const std::string id = "outgoing-t" + std::to_string(++m_counter) + "-" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    bridge::TransferTask task;
    task.transfer_id = id;
    task.total_bytes = total;
    // Every task starts as awaitingAcceptance, so that the step to preparing goes through
    // update_transfer_progress and starts the rate sample there. A task asked for as
    // awaitingAcceptance therefore has no sample.
    task.status = Status::awaitingAcceptance;
    task.is_text = is_text;
    update_dashboard(dashboard, [&](DashboardState& state) {
      add_transfer_task(state, task);
      return true;
    });
    if (status != Status::awaitingAcceptance)
      update_transfer_progress(dashboard, id, Status::preparing, std::nullopt, std::nullopt);
    // The wanted status is forced only after preparing, so paused, cancelled and transferring
    // tasks have a rate sample too.
    if (status != Status::preparing && status != Status::awaitingAcceptance) force_status(id, status);
    return id;
  }
  // The user's commands set paused and cancelled; the test stands in for them.
  static void force_status(const std::string& id, Status status) {
    // Writes the status straight into the state, since the progress updater is what the tests want
    // to examine afterwards.
    update_dashboard(dashboard, [&](DashboardState& state) {
      for (auto& task : state.transfers) {
        if (task.transfer_id == id) task.status = status;
      }
      return true;
    });
  }
  // Reads a new snapshot each time, so a returned task doesn't follow later updates; call it again
  // after each change. An unknown id fails the test but lets it run on with an empty task.
  static bridge::TransferTask task(const std::string& id) {
    for (const auto& t : dashboard_snapshot(dashboard).transfers) {
      if (t.transfer_id == id) return t;
    }
    ADD_FAILURE() << "no task " << id;
    return {};
  }
  static std::uint64_t revision() { return dashboard_snapshot(dashboard).revision; }

  // Time stands still between explicit steps, which makes elapsed times and rates exact.
  MonotonicInstant now{std::chrono::hours(1)};

 private:
  int m_counter = 0;
};

TEST_F(TransferTasks, ProgressKeepsPausedAndCancelledAndClampsBytes) {
  struct Case {
    const char* name;
    Status start;
    Status reported;
    std::uint64_t bytes;
    Status expected;
    std::uint64_t reported_bytes;
  };
  // Paused and cancelled win over any reported status, even completed, while the byte count still
  // moves. A report of 500 for a task of 100 bytes is stored as 100.
  const Case cases[] = {
      {"paused stays paused, bytes move", Status::paused, Status::transferring, 40, Status::paused, 40},
      {"cancelled stays cancelled", Status::cancelled, Status::completed, 40, Status::cancelled, 40},
      {"transferring takes the status", Status::preparing, Status::transferring, 40, Status::transferring, 40},
      {"bytes above the total are clamped", Status::preparing, Status::transferring, 500, Status::transferring, 100},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const std::string id = add_task(100, row.start);
    update_transfer_progress(dashboard, id, row.reported, row.bytes, std::nullopt);
    EXPECT_EQ(task(id).status, row.expected);
    EXPECT_EQ(task(id).reported_bytes, row.reported_bytes);
    // The second way to report progress must respect the same rule: it may not wake a paused or
    // cancelled task.
    mark_transfer_transferring(dashboard, id, 10, 10);
    EXPECT_EQ(task(id).status, row.expected);
  }
}

TEST_F(TransferTasks, ShownProgressFallsOnlyWhenTheStatusChanges) {
  // Two counts are kept: reported_bytes follows the latest report, and transferred_bytes is the
  // shown progress.
  const std::string id = add_task(1000);
  update_transfer_progress(dashboard, id, Status::preparing, 300, std::nullopt);
  update_transfer_progress(dashboard, id, Status::preparing, 200, std::nullopt);
  EXPECT_EQ(task(id).reported_bytes, 200u);
  EXPECT_EQ(task(id).transferred_bytes, 300u);  // same status: not lowered
  update_transfer_progress(dashboard, id, Status::transferring, 100, std::nullopt);
  EXPECT_EQ(task(id).transferred_bytes, 100u);  // status changed: reset to the report
  // The first number goes to reported_bytes and the second to the shown count, which may run
  // ahead: 150 and 900.
  mark_transfer_transferring(dashboard, id, 150, 900);
  EXPECT_EQ(task(id).reported_bytes, 150u);
  EXPECT_EQ(task(id).transferred_bytes, 900u);
  // Both numbers exceed the total of 1000, and the shown count stops there.
  mark_transfer_transferring(dashboard, id, 2000, 5000);
  EXPECT_EQ(task(id).transferred_bytes, 1000u);
  // Lowering the total pulls both counts down with it, so neither ever exceeds the total.
  set_transfer_total_bytes(dashboard, id, 500);
  EXPECT_EQ(task(id).total_bytes, 500u);
  EXPECT_EQ(task(id).reported_bytes, 500u);
  EXPECT_EQ(task(id).transferred_bytes, 500u);
}

TEST_F(TransferTasks, WaitingForReceiverCodeSurvivesOnlyPreparingAndRetrying) {
  struct Case {
    const char* name;
    Status next;
    std::optional<std::string> code;
    std::optional<std::string> expected;
  };
  // Only preparing and retrying keep the waiting code, and only when no new code comes with the
  // report. Any other status without a code clears it.
  const Case cases[] = {
      {"preparing without a code keeps it", Status::preparing, std::nullopt, "transfer.waiting_for_receiver"},
      {"retrying without a code keeps it", Status::retrying, std::nullopt, "transfer.waiting_for_receiver"},
      {"transferring clears it", Status::transferring, std::nullopt, std::nullopt},
      {"a new code replaces it", Status::preparing, "transfer.peer_busy", "transfer.peer_busy"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const std::string id = add_task(10);
    // A failure fills code, stage and message. Without it, the check that the stage and message
    // get cleared along with the code would prove nothing.
    record_transfer_failure(dashboard, id, "x.first", "connect", "first", std::nullopt);
    update_transfer_progress(dashboard, id, Status::preparing, std::nullopt, std::string(kWaitingForReceiver));
    const auto with_code = task(id);
    EXPECT_TRUE(with_code.error_stage.has_value());  // a given code leaves stage and message alone
    update_transfer_progress(dashboard, id, row.next, std::nullopt, row.code);
    const auto after = task(id);
    EXPECT_EQ(after.error_code, row.expected);
    // When the code goes, stage and message must go too, or the task would show the remains of an
    // old error.
    if (!row.expected) {
      EXPECT_FALSE(after.error_stage || after.error_message);
    }
  }
}

TEST_F(TransferTasks, SpeedIsSmoothedOverThreeSecondsAndPeaksAtTheAverage) {
  const std::string id = add_task(1'000'000);  // sample started at `now`
  now += 1s;
  mark_transfer_transferring(dashboard, id, 0, 0);  // primes only
  EXPECT_EQ(task(id).bytes_per_second, 0u);
  now += 1s;
  mark_transfer_transferring(dashboard, id, 1000, 1000);
  // The estimator's own arithmetic, step by step: one sample gives the instant rate.
  const double v1 = std::exp(-1.0 / 3.0);
  double average = v1 * 0.0 + (1 - v1) * 1000.0;
  double weight = v1 * 0.0 + (1 - v1);
  // Dividing by the weight removes the pull of the zero start. The average is about 283 and the
  // weight about 0.283, so the shown speed is 1000 and not 283.
  EXPECT_EQ(task(id).bytes_per_second, real_to_count(average / weight));
  EXPECT_NEAR(static_cast<double>(task(id).bytes_per_second), 1000.0, 1.0);
  EXPECT_EQ(task(id).elapsed_ms, 2000u);
  // The elapsed time runs from preparing, so it includes the second before the first report: 1000
  // bytes over 2 s give 500.
  EXPECT_EQ(task(id).average_bytes_per_second, 500u);
  now += 2s;
  mark_transfer_transferring(dashboard, id, 5000, 5000);  // 2000 B/s over 2 s
  const double v2 = std::exp(-2.0 / 3.0);
  // 4000 more bytes in 2 s are a rate of 2000. The average becomes about 1119 and the weight about
  // 0.632, which gives roughly 1770, between the old speed and the new one.
  average = v2 * average + (1 - v2) * 2000.0;
  weight = v2 * weight + (1 - v2);
  const std::uint64_t smoothed = real_to_count(average / weight);
  EXPECT_EQ(task(id).bytes_per_second, smoothed);
  EXPECT_GT(smoothed, 1000u);
  EXPECT_LT(smoothed, 2000u);
  EXPECT_EQ(transfer_peak_rate(dashboard, id), smoothed);

  // A lower count (reset by a status change) leaves the average alone; the next sample
  // measures from it, so no negative rate enters.
  update_transfer_progress(dashboard, id, Status::retrying, 100, std::nullopt);
  now += 1s;
  update_transfer_progress(dashboard, id, Status::transferring, 50, std::nullopt);
  EXPECT_EQ(task(id).bytes_per_second, smoothed);
  now += 1s;
  // The count stays at 50 for a whole second, so a rate of zero enters and the speed drops, while
  // the peak keeps its highest value.
  mark_transfer_transferring(dashboard, id, 50, 50);
  EXPECT_LT(task(id).bytes_per_second, smoothed);
  EXPECT_EQ(transfer_peak_rate(dashboard, id), smoothed);
}

TEST_F(TransferTasks, CompletionRaisesThePeakToTheAverage) {
  // The sample starts at 500 bytes: the 500 that arrive later are what the average counts.
  const std::string id = add_task(1000, Status::awaitingAcceptance);
  // Reporting 500 with the step to preparing makes the sample start at 500 instead of 0.
  update_transfer_progress(dashboard, id, Status::preparing, 500, std::nullopt);
  now += 10s;
  mark_transfer_finished(dashboard, id, 1000, bridge::TransferDetailSnapshot{});
  const auto done = task(id);
  EXPECT_EQ(done.status, Status::completed);
  EXPECT_EQ(done.bytes_per_second, 0u);
  EXPECT_EQ(done.elapsed_ms, 10'000u);
  // 500 bytes moved in 10 s, hence 50. Counting all 1000 would give 100.
  EXPECT_EQ(done.average_bytes_per_second, 50u);
  // No speed was ever measured between start and finish, so the peak comes from the average alone.
  EXPECT_EQ(transfer_peak_rate(dashboard, id), 50u);
  EXPECT_EQ(transfer_counters(dashboard, id), (TransferCounters{1000, 10'000, 500, 0}));
  EXPECT_TRUE(transfer_is_terminal(dashboard, id));
}

// Bytes a payload starts with (files the receiver has, bytes kept from before a resume) count for
// progress, never for a rate: no rate, peak or average exceeds what moved over the time taken.
TEST_F(TransferTasks, RatesCountOnlyTheBytesThatMoved) {
  struct Case {
    const char* name;
    std::uint64_t in_place;  // at the payload's start
    bool primed_at_zero;     // the receiver reports transferring with 0 bytes first
  };
  // In the resend rows everything is in place at the start, so nothing moves at all. The resumed
  // rows leave 400 million bytes, which take 40 steps of one second.
  const Case cases[] = {
      {"a resend the receiver already has, sender", 1'000'000'000, false},
      {"a resend the receiver already has, receiver", 1'000'000'000, true},
      {"a resumed transfer, sender", 600'000'000, false},
      {"a resumed transfer, receiver", 600'000'000, true},
  };
  constexpr std::uint64_t kTotal = 1'000'000'000;
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const std::string id = add_task(kTotal);
    now += 100ms;
    // A receiver's sample already stands at 0 bytes when the payload starts 1 ms later. Taken as
    // traffic, the jump to 600 million bytes would look like 600 billion bytes a second.
    if (row.primed_at_zero) {
      update_transfer_progress(dashboard, id, Status::transferring, 0, std::nullopt);
      now += 1ms;
    }
    // Sets the shown progress to what is already there and makes that count the new base for
    // rates.
    start_transfer_payload(dashboard, id, row.in_place);
    EXPECT_EQ(task(id).status, Status::transferring);
    EXPECT_EQ(task(id).transferred_bytes, row.in_place);
    std::uint64_t done = row.in_place;
    std::uint64_t highest = 0;
    // The loop doesn't run at all when everything was in place, which leaves highest at 0.
    while (done < kTotal) {  // the rest at 10 MB/s
      now += 1s;
      done = std::min(kTotal, done + 10'000'000);
      mark_transfer_transferring(dashboard, id, done, done);
      highest = std::max(highest, task(id).bytes_per_second);
    }
    now += 100ms;
    mark_transfer_finished(dashboard, id, kTotal, bridge::TransferDetailSnapshot{});
    const auto finished = task(id);
    const std::uint64_t moved = kTotal - row.in_place;
    EXPECT_EQ(finished.transferred_bytes, kTotal);
    // The time includes the pauses before and after the payload. For the resumed sender, 400
    // million bytes over 40,200 ms come to about 9.95 million a second, just below the pace of the
    // loop.
    EXPECT_EQ(finished.average_bytes_per_second, average_rate(moved, finished.elapsed_ms));
    EXPECT_LE(highest, 10'000'000u);
    EXPECT_LE(transfer_peak_rate(dashboard, id), 10'000'000u);
    // The counters are an optional that is empty for an unknown id; the task was added above, so
    // it may be dereferenced.
    EXPECT_EQ(transfer_counters(dashboard, id)->moved_bytes, moved);
  }
}

TEST_F(TransferTasks, FinishedKeepsPausedAndCancelled) {
  struct Case {
    Status start;
    Status expected;
  };
  // Finishing completes only a task that is neither paused nor cancelled, though the bytes are
  // stored in every case. Completed and cancelled are terminal, paused is not, because it can
  // still go on.
  for (const auto& row : {Case{Status::cancelled, Status::cancelled}, Case{Status::paused, Status::paused},
                          Case{Status::transferring, Status::completed}}) {
    const std::string id = add_task(100, row.start);
    mark_transfer_finished(dashboard, id, 100, bridge::TransferDetailSnapshot{});
    EXPECT_EQ(task(id).status, row.expected);
    EXPECT_EQ(task(id).reported_bytes, 100u);
    EXPECT_EQ(transfer_is_terminal(dashboard, id), row.expected != Status::paused);
  }
  // An unknown id is no error: it is not terminal, has no counters and has a peak of 0.
  EXPECT_FALSE(transfer_is_terminal(dashboard, "outgoing-unknown"));
  EXPECT_EQ(transfer_counters(dashboard, "outgoing-unknown"), std::nullopt);
  EXPECT_EQ(transfer_peak_rate(dashboard, "outgoing-unknown"), 0u);
}

TEST_F(TransferTasks, FailureReportShapeAndTaskFields) {
  const std::string id = add_task(100, Status::transferring);
  now += 4s;
  // The two counts differ on purpose: 60 reported and 80 shown, so that the failure has to choose
  // between them.
  mark_transfer_transferring(dashboard, id, 60, 80);
  bridge::SymlinkSummary links{{"App.app"}, {"loose"}, 2};
  // Longer than the task's stage field holds. The field is cut to 128 characters, while the report
  // and the log line keep all 200.
  const std::string stage(200, 's');
  record_transfer_failure(dashboard, id, "transfer.io", stage, "write to /Users/somebody/file\tfailed\n at offset 7",
                          links);
  const auto failed = task(id);
  EXPECT_EQ(failed.status, Status::failed);
  // A failure sets the shown progress back to the reported count. The average uses it as well: 60
  // bytes in 4 s are 15 a second, where 80 would give 20.
  EXPECT_EQ(failed.transferred_bytes, 60u);
  EXPECT_EQ(failed.bytes_per_second, 0u);
  EXPECT_EQ(failed.elapsed_ms, 4000u);
  EXPECT_EQ(failed.average_bytes_per_second, 15u);
  EXPECT_EQ(failed.error_code, "transfer.io");
  EXPECT_EQ(failed.error_stage, std::string(128, 's'));
  EXPECT_EQ(failed.symlink_summary, links);
  ASSERT_TRUE(failed.error_message);
  const std::string& report = *failed.error_message;
  // The path is redacted, and the tab and the line feed in the message become single blanks, so
  // the cause stays on one line and can't add lines to the report.
  const std::string head = "Failure report: transfer_failure.v1\nStable code: transfer.io\nFailure stage: " + stage +
                           "\n" + build_line() + "\nCause: write to <path-redacted> failed at offset 7\n" +
                           "Call stack (sanitized):\n";
  ASSERT_TRUE(report.starts_with(head)) << report;
  EXPECT_FALSE(report.ends_with("\n"));
  // The stack differs from run to run, so it is only required to be there.
  EXPECT_FALSE(report.substr(head.size()).empty());
  EXPECT_EQ(report.find("/Users"), std::string::npos);
#if defined(__x86_64__) && defined(NDEBUG)
  // The head above takes the build line from the same function and so would agree with any text.
  // This check pins the exact wording for one kind of build.
  EXPECT_EQ(build_line(), "Build: profile=release target=linux/x86_64");
#endif
  EXPECT_TRUE(dashboard_log_lines(dashboard).back().ends_with("FAILURE transfer_id=" + id + " stage=" + stage +
                                                              " code=transfer.io"));

  // Without a rate sample: no elapsed time, no average.
  const std::string unsampled = add_task(100, Status::awaitingAcceptance);
  record_transfer_failure(dashboard, unsampled, "transfer.refused", "offer", "no", std::nullopt);
  EXPECT_EQ(task(unsampled).elapsed_ms, 0u);
  EXPECT_EQ(task(unsampled).average_bytes_per_second, 0u);
}

TEST(FailureReport, CauseAndReportLimits) {
  const std::string stack = "0: main";
  const std::string report = build_failure_report("c", "s", std::string(2000, 'm'), stack);
  // The 7 skips "Cause: ", so the cause runs from there to the end of its line.
  const auto cause_at = report.find("Cause: ") + 7;
  const std::string cause = report.substr(cause_at, report.find('\n', cause_at) - cause_at);
  // The cause has its own limit: 2000 letters become 1023 and the ellipsis, 1024 in all.
  EXPECT_EQ(count_chars(cause), 1024u);
  EXPECT_TRUE(cause.ends_with("\u2026"));
  // The stage alone passes the limit of the whole report. It stands before the cause and the
  // stack, so those are what the cut loses.
  const std::string long_report = build_failure_report("c", std::string(9000, 's'), "m", stack);
  EXPECT_EQ(count_chars(long_report), 8192u);
  EXPECT_TRUE(long_report.ends_with("\u2026"));
}

TEST(FailureReport, CallStackFilteringAndLimits) {
  // Each line takes width + 1 characters because of its line feed, which the limits below have to
  // count.
  auto frames = [](int count, std::size_t width) {
    std::string out;
    for (int i = 0; i < count; ++i) out += std::string(width, 'f') + "\n";
    return out;
  };
  struct Case {
    const char* name;
    std::string raw;
    std::string expected;
  };
  // A line that holds a path is dropped whole, "at /src/x.rs:1" included, and a control character
  // inside a kept line becomes a blank. Kept lines are joined without a final line feed, hence the
  // minus 1: 48 lines of 4 characters give 191. If nothing is left, a fixed word stands in for the
  // stack.
  const Case cases[] = {
      {"trimmed, CRLF, empties and paths dropped",
       "  0: main  \r\n\n   at /src/x.rs:1\n/usr/lib/libc.so\n\\\\server\\x\n1: run\x01x\n", "0: main\n1: run x"},
      {"nothing left", "/only/paths\n   \n", "<unavailable>"},
      {"48 lines at most", frames(60, 3), frames(48, 3).substr(0, 48 * 4 - 1)},
      // 150 characters + 1 each: 36 lines make 5436, a 37th would pass 5500.
      {"5500 characters at most", frames(60, 150), frames(36, 150).substr(0, 36 * 151 - 1)},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(sanitize_call_stack(row.raw), row.expected);
  }
}

TEST_F(TransferTasks, RefusedOffersOnePerSenderEightAtMost) {
  auto rejections = [] { return dashboard_snapshot(dashboard).rejected_offers; };
  const std::size_t start = rejections().size();
  // The exact counts below need a list without refusals from elsewhere.
  ASSERT_EQ(start, 0u);
  bridge::IncomingOffer offer;
  for (int i = 0; i < 8; ++i) {
    offer.transfer_id = "incoming-r" + std::to_string(i);
    record_rejected_offer(dashboard, "sender-" + std::to_string(i), offer);
  }
  const std::uint64_t before = revision();
  offer.transfer_id = "incoming-again";
  record_rejected_offer(dashboard, "sender-3", offer);  // the sender's first refusal stays
  // Keeping the first refusal means that nothing changes, so nothing is published either.
  EXPECT_EQ(revision(), before);
  offer.transfer_id = "incoming-ninth";
  record_rejected_offer(dashboard, "sender-8", offer);
  const auto listed = rejections();
  ASSERT_EQ(listed.size(), 8u);
  // The ninth sender pushes out the oldest entry: incoming-r0 is gone and incoming-r1 has moved to
  // the front.
  EXPECT_EQ(listed.front().transfer_id, "incoming-r1");
  EXPECT_EQ(listed.back().transfer_id, "incoming-ninth");
}

TEST_F(TransferTasks, OffersConflictsAndAcceptedReceives) {
  bridge::IncomingOffer offer{"incoming-77", "Pat", std::string(64, 'a'), 3, "photos", 4096, true, false, 3, "hi"};
  push_pending_offer(dashboard, offer);
  // Pushing the same offer twice gives two entries, as the list doesn't check for duplicates. One
  // removal must therefore clear both.
  push_pending_offer(dashboard, offer);
  remove_pending_offer(dashboard, "incoming-77");  // every entry with the id
  EXPECT_TRUE(dashboard_snapshot(dashboard).pending_offers.empty());
  push_conflict_request(dashboard, {"conflict-1", "incoming-77", "a.txt", 0});
  remove_conflict_request(dashboard, "conflict-1");
  EXPECT_TRUE(dashboard_snapshot(dashboard).conflicts.empty());

  // Builds a receive task from the offer's fields, already in preparing because nobody has to be
  // asked.
  record_auto_accepted_offer(dashboard, offer, bridge::DashboardConflictPolicy::rename);
  const auto accepted = task("incoming-77");
  // The new task goes to the front of the list, before those that earlier tests may have left.
  EXPECT_EQ(dashboard_snapshot(dashboard).transfers.front().transfer_id, "incoming-77");
  EXPECT_EQ(accepted.peer_name, "Pat");
  EXPECT_EQ(accepted.peer_id, offer.peer_id);
  EXPECT_EQ(accepted.item_count, 3u);
  EXPECT_EQ(accepted.total_bytes, 4096u);
  EXPECT_TRUE(accepted.is_text);
  EXPECT_EQ(accepted.content_kind, 3);
  EXPECT_EQ(accepted.text_preview, "hi");
  EXPECT_EQ(accepted.direction, bridge::TransferDirection::receive);
  EXPECT_EQ(accepted.status, Status::preparing);
  EXPECT_EQ(accepted.conflict_policy, bridge::DashboardConflictPolicy::rename);
  // The offer carries no place on disk, so the path stays empty until it is set separately.
  EXPECT_TRUE(accepted.path.empty());
  // The task is known, so there are counters, but all of them are zero; an unknown id would give
  // nullopt.
  EXPECT_EQ(transfer_counters(dashboard, "incoming-77"), TransferCounters{});
}

TEST_F(TransferTasks, SingleFieldUpdatersStoreOnlyValidValues) {
  const std::string text_task = add_task(10, Status::preparing, true);
  const std::string file_task = add_task(10);
  identity::DeviceId device{};
  // Setting the first and the last byte shows the order and the padding: two lower-case digits per
  // byte, 64 in all.
  device[0] = 0xab;
  device[31] = 0x01;
  set_transfer_peer_id(dashboard, file_task, device);
  EXPECT_EQ(task(file_task).peer_id, "ab" + std::string(60, '0') + "01");

  struct Case {
    const char* name;
    std::function<void()> update;
    std::function<bool()> stored;
  };
  // Each row pairs an update with a question about what is stored now. The rows share two tasks
  // and run in order, so a refused path leaves "/r/a.txt" from the first row. A preview is refused
  // if it has a line break or if the task isn't a text transfer.
  const Case cases[] = {
      {"path", [&] { set_transfer_path(dashboard, file_task, "/r/a.txt"); },
       [&] { return task(file_task).path == "/r/a.txt"; }},
      {"path of 10241 bytes", [&] { set_transfer_path(dashboard, file_task, std::string(10241, 'p')); },
       [&] { return task(file_task).path.size() == 10241; }},
      {"preview in one-line form", [&] { set_transfer_preview(dashboard, text_task, "hello there"); },
       [&] { return task(text_task).text_preview == "hello there"; }},
      {"preview not in one-line form", [&] { set_transfer_preview(dashboard, text_task, "two\nlines"); },
       [&] { return task(text_task).text_preview == "two\nlines"; }},
      {"preview of a file task", [&] { set_transfer_preview(dashboard, file_task, "hello"); },
       [&] { return task(file_task).text_preview.has_value(); }},
      {"skipped count", [&] { set_transfer_skipped_count(dashboard, file_task, 4); },
       [&] { return task(file_task).skipped_count == 4; }},
  };
  // Matched to the rows above by position. The loop runs over the rows, so a new row needs a new
  // entry here at the same place.
  const bool expected[] = {true, false, true, false, false, true};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    cases[i].update();
    EXPECT_EQ(cases[i].stored(), expected[i]);
  }
}

TEST(DashboardDevices, VerifiedIdentityAndListenerPort) {
  identity::DeviceId device{};
  device[0] = 0x11;
  const std::string verified = "11" + std::string(62, '0');
  // The device starts unverified, and the rule is filed under the identity in hex. Only once that
  // identity is recorded for the device can the two be matched.
  update_dashboard(dashboard, [&](DashboardState& state) {
    state.devices.push_back({"peer-1", "Old", "Linux", {}, true, false, "", false, "", false});
    state.auto_receive_rules.push_back({verified, "Old", true, 1, 1});
    return true;
  });
  auto revision = [] { return dashboard_snapshot(dashboard).revision; };

  const std::uint64_t before = revision();
  record_verified_identity(dashboard, "peer-unknown", "Name", device);
  EXPECT_EQ(revision(), before);
  // A name of 129 characters is refused by itself. The identity is still recorded and the matching
  // rule switches auto_receive on, all in one change.
  record_verified_identity(dashboard, "peer-1", std::string(129, 'n'), device);  // name too long: kept
  auto shown = dashboard_snapshot(dashboard).devices.front();
  EXPECT_TRUE(shown.verified);
  EXPECT_EQ(shown.verified_identity, verified);
  EXPECT_TRUE(shown.auto_receive);
  EXPECT_EQ(shown.display_name, "Old");
  EXPECT_EQ(revision(), before + 1);
  // The length 8 keeps the NUL in the name, which makes it invalid. The identity is the one
  // already stored, so the call publishes nothing.
  record_verified_identity(dashboard, "peer-1", std::string("bad\0name", 8), device);
  EXPECT_EQ(revision(), before + 1);  // nothing changed
  record_verified_identity(dashboard, "peer-1", "New", device);
  EXPECT_EQ(dashboard_snapshot(dashboard).devices.front().display_name, "New");

  // Declared before the engine and so destroyed after it: the directory exists for as long as the
  // engine does.
  test_support::TempDir dir;
  auto identity = identity::load_or_create_identity(dir / "device.identity");
  auto tls = identity::create_tls_identity();
  // Both results must be checked before value() is moved out of them below.
  ASSERT_TRUE(identity.ok() && tls.ok());
  // The engine is given the shared dashboard, so changes made through it can be read from the
  // dashboard used in this test.
  auto built = make_dashboard_engine({std::move(identity).value(), std::move(tls).value(), dir.path()},
                                     engine_test::shared_dashboard());
  Engine& engine = *built;
  // One call updates three places that have to agree: the engine's own atomic port, the listener
  // port and the relay's port in the snapshot.
  set_listener_port(engine, 53211);
  const auto snapshot = dashboard_snapshot(dashboard);
  EXPECT_EQ(engine.listener.port.load(), 53211);
  EXPECT_EQ(snapshot.listener_port, 53211);
  EXPECT_EQ(snapshot.relay.port, 53211);
  // Setting the same port again is no change and must not raise the revision.
  set_listener_port(engine, 53211);
  EXPECT_EQ(revision(), snapshot.revision);
}

// The conversion checks its range first, because casting a double that doesn't fit the integer
// type is undefined in C++. Fractions are dropped, negative numbers and NaN give 0, and too large
// ones give the largest value.
TEST(RealToCount, TruncatesAndSaturates) {
  EXPECT_EQ(real_to_count(12.9), 12u);
  EXPECT_EQ(real_to_count(-3), 0u);
  EXPECT_EQ(real_to_count(std::nan("")), 0u);
  EXPECT_EQ(real_to_count(1e30), std::numeric_limits<std::uint64_t>::max());
  // This is 2^64, the first value that no longer fits. As a double, the largest 64-bit integer
  // rounds to this same number, so a comparison with "greater than" would let it through.
  EXPECT_EQ(real_to_count(18446744073709551616.0), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace pelvane::ffi

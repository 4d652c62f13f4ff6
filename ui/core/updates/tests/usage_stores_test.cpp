// The usage stores: counts and acknowledgements, loading, bounds, matched prefixes, masks.

#include <pelvane/ui/testing/core_application.hpp>
#include <pelvane/ui/updates/usage_stores.hpp>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimeZone>

#include "test_support.hpp"

namespace pelvane::ui::updates::testing {
namespace {

// Gives each test its own empty folder and a clock fixed at noon on 15 December 2026, which is why
// "20261215" is the usual day key. The stores answer through callbacks, and the helpers wait for
// those and return plain values. Stores made in the same test share the folder, so a second one
// shows what the first left on disk.
class UsageStores : public ::testing::Test {
protected:
    void SetUp() override {
        // The waiting helpers run the Qt event loop, which needs an application object.
        pelvane::ui::testing::core_application();
        ASSERT_TRUE(m_dir.isValid());
    }
    StoreEnvironment environment() {
        // The path is copied, but the clock is read through `this`, so changing `m_now` also moves
        // the day for stores that already exist.
        return {[path = m_dir.path()] { return path; }, [this] { return m_now; }};
    }
    // Call this before making the store that is to load the file. The `updates` folder is created
    // here because no store may have done so yet, and the file is flushed and closed on return.
    void write(const char* name, const QByteArray& bytes) {
        QDir(m_dir.path()).mkpath(QStringLiteral("updates"));
        QFile file(m_dir.filePath(QStringLiteral("updates/") + name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    Json countsOf(ActionCounter& counter) {
        Json out;
        // The value is copied before `done` ends the wait. This is EXPECT because ASSERT can't be
        // used in a function that returns a value.
        EXPECT_TRUE(await([&](auto done) { counter.pending([&, done](const Json& c) { out = c; done(); }); }));
        return out;
    }
    Json itemsOf(ActionDetailStore& store, bool failures) {
        Json out;
        EXPECT_TRUE(await([&](auto done) { store.pending(failures, [&, done](const Json& c) { out = c; done(); }); }));
        return out;
    }
    void settle(ActionDetailStore& store) { ASSERT_TRUE(await([&](auto done) { store.whenIdle(done); })); }

    QTemporaryDir m_dir;
    QDateTime m_now{QDate(2026, 12, 15), QTime(12, 0)};
};

// An acknowledgement takes off the amounts sent instead of clearing the counts, so actions
// recorded while a report is under way survive: 2 minus 1 leaves 1. Sending 5 against 1 stops at
// nothing left, a day that isn't stored is ignored, and emptied kinds and days disappear.
TEST_F(UsageStores, CountsAreSubtractedByWhatWasSent) {
    ActionCounter counter(environment());
    counter.record(QStringLiteral("send"));
    counter.record(QStringLiteral("send"));
    counter.record(QStringLiteral("recvFail"));
    // The comparison is on text, so key order is part of it: "send" comes first because it was
    // recorded first.
    EXPECT_EQ(countsOf(counter).dump(), R"({"20261215":{"send":2,"recvFail":1}})");
    counter.acknowledge(Json::parse(R"({"20261215":{"send":1}})"));
    EXPECT_EQ(countsOf(counter).dump(), R"({"20261215":{"send":1,"recvFail":1}})");
    counter.acknowledge(Json::parse(R"({"20261215":{"send":5,"recvFail":1},"20261101":{"send":1}})"));
    EXPECT_EQ(countsOf(counter).dump(), "{}");
    // What a new store reads back from the file.
    counter.record(QStringLiteral("recv"));
    // Waits for pending work, so that the second store doesn't read the file too early.
    ASSERT_TRUE(await([&](auto done) { counter.whenIdle(done); }));
    ActionCounter reread(environment());
    EXPECT_EQ(countsOf(reread).dump(), R"({"20261215":{"recv":1}})");
}

// Of all these values only 3 is a positive integer: zero, text, a fraction and a negative number
// are dropped one by one. A day left without counts goes too, as does one whose value isn't an
// object.
TEST_F(UsageStores, CounterFileKeepsOnlyPositiveIntegers) {
    write("acts", R"({"20261215":{"send":0,"recv":"2","recvFail":3,"x":1.5},"20261214":{"send":-1},"bad":[1]})");
    ActionCounter counter(environment());
    EXPECT_EQ(countsOf(counter).dump(), R"({"20261215":{"recvFail":3}})");

    // The padding alone is 16384 bytes, so the whole file is longer than that. It is then ignored
    // entirely, although its count is valid.
    QByteArray big = R"({"20261215":{"send":1},"pad":")";
    big += QByteArray(16384, 'x') + "\"}";
    write("acts", big);
    ActionCounter tooLong(environment());
    EXPECT_EQ(countsOf(tooLong).dump(), "{}");
}

// Seven days before the 15th is the 8th, and that day itself still counts; the 7th is the first to
// go. Both files follow the same rule.
TEST_F(UsageStores, SevenDaysAreKeptWithTheCutOffDay) {
    write("acts", R"({"20261207":{"send":1},"20261208":{"send":2},"20261215":{"recv":1}})");
    write("act_details", R"({"20261207":{"send":[[1,1,1,1]]},"20261208":{"recv":[[0,2,3,4]]}})");
    ActionCounter counter(environment());
    EXPECT_EQ(countsOf(counter).dump(), R"({"20261208":{"send":2},"20261215":{"recv":1}})");
    ActionDetailStore details(environment());
    EXPECT_EQ(itemsOf(details, false).dump(), R"({"20261208":{"recv":[[0,2,3,4]]}})");
}

// A success must be exactly four integers, so the three-part entry and the one with a text "4" are
// dropped. A failure needs its logs: {"code":"x"} goes, while a list with a number in it only
// loses that number. An empty stage is left out of the result, and unknown kinds and days that
// aren't objects vanish.
TEST_F(UsageStores, DetailFileKeepsWellFormedEntries) {
    write("act_details",
          R"({"20261215":{"send":[[1,2,3,4],[1,2,3],[1,2,3,"4"]],"other":[[1,1,1,1]],)"
          R"("sendFail":[{"stage":"","code":"c","logs":["a",2,"b"]},{"code":"x"}]},"20261214":[]})");
    ActionDetailStore details(environment());
    EXPECT_EQ(itemsOf(details, false).dump(), R"({"20261215":{"send":[[1,2,3,4]]}})");
    EXPECT_EQ(itemsOf(details, true).dump(), R"({"20261215":{"sendFail":[{"code":"c","logs":["a","b"]}]}})");
}

// The limit of five is shared by both kinds and all days: r1, s1, s2, r3 and r4 fill it, and s5
// pushes one out.
TEST_F(UsageStores, TheSixthFailureDropsTheOldest) {
    ActionDetailStore details(environment());
    // Day 13: recvFail r1, then sendFail s1; day 14: sendFail s2; day 15: recvFail r3, r4, s5.
    auto fail = [&](const char* code, bool sent, QDate day) {
        m_now = QDateTime(day, QTime(9, 0));
        details.recordFailure(QString::fromLatin1(code), std::nullopt, {QStringLiteral("line")}, sent);
        // Each entry is finished before the clock moves again, so it is filed under its own day.
        settle(details);
    };
    // r1 is recorded before s1 yet outlives it, so the order of recording within a day doesn't
    // decide which kind goes first.
    fail("r1", false, QDate(2026, 12, 13));
    fail("s1", true, QDate(2026, 12, 13));
    fail("s2", true, QDate(2026, 12, 14));
    fail("r3", false, QDate(2026, 12, 15));
    fail("r4", false, QDate(2026, 12, 15));
    fail("s5", true, QDate(2026, 12, 15));
    // Within day 13 "sendFail" goes before "recvFail": s1 is the oldest.
    EXPECT_EQ(itemsOf(details, true).dump(),
              R"({"20261213":{"recvFail":[{"code":"r1","logs":["line"]}]},"20261214":{"sendFail":[{"code":"s2","logs":["line"]}]},)"
              R"("20261215":{"recvFail":[{"code":"r3","logs":["line"]},{"code":"r4","logs":["line"]}],"sendFail":[{"code":"s5","logs":["line"]}]}})");
}

TEST_F(UsageStores, SuccessesStopAtTwoHundred) {
    ActionDetailStore details(environment());
    // Even numbers are sent and odd ones received, giving 103 and 102 entries. The five over the
    // limit all come off the sent side, leaving 98 and 102. The loop number ends up as the fourth
    // element of an entry, which lets the checks below tell which ones remain.
    for (int i = 0; i < 205; ++i) details.recordSuccess(i, 1, i % 2 == 0, 1, 10);
    const Json items = itemsOf(details, false);
    const Json& day = items["20261215"];
    EXPECT_EQ(day["send"].size() + day["recv"].size(), 200u);
    EXPECT_EQ(day["send"].front()[3], 10);  // 0, 2, 4, 6 and 8 went (send before recv)
    EXPECT_EQ(day["recv"].front()[3], 1);  // recv entries stay while send ones can go
}

TEST_F(UsageStores, ALongFailureLosesItsOldestLinesFirst) {
    ActionDetailStore details(environment());
    QStringList lines;
    // Each line is 504 characters, so 200 of them make 100800, well above the 65536 bytes allowed.
    // Around 129 fit once quotes and commas are added, hence the loose bounds of 100 and 200. The
    // zero-padded number at the start shows which end was cut.
    for (int i = 0; i < 200; ++i) lines << QStringLiteral("%1 ").arg(i, 3, 10, QLatin1Char('0')) + QString(500, u'x');
    details.recordFailure(QStringLiteral("code"), QStringLiteral("stage"), lines, true);
    const Json items = itemsOf(details, true);
    const Json& logs = items["20261215"]["sendFail"][0]["logs"];
    EXPECT_LT(logs.size(), 200u);
    EXPECT_GT(logs.size(), 100u);
    EXPECT_EQ(logs.back().get<std::string>().substr(0, 4), "199 ");
    EXPECT_LE(QFile(m_dir.filePath(QStringLiteral("updates/act_details"))).size(), 65536);
    // One line longer than the bound: the entry goes only when that line is all that is left.
    details.recordFailure(std::nullopt, std::nullopt, {QString(70000, u'y')}, false);
    settle(details);
    EXPECT_LE(QFile(m_dir.filePath(QStringLiteral("updates/act_details"))).size(), 65536);
}

// By the time the answer arrives, the store holds b, c, d, e, f while a, b, c were sent. The end
// of the sent list has to be matched with the start of the stored one, which removes b and c.
// Removing three by count would also lose d, which was never sent.
TEST_F(UsageStores, AcknowledgingRemovesOnlyTheSentPrefix) {
    ActionDetailStore details(environment());
    for (const char* code : {"a", "b", "c"}) details.recordFailure(QString::fromLatin1(code), std::nullopt, {}, true);
    const Json sent = itemsOf(details, true);
    // Two new failures behind the sent ones; then the oldest is dropped before the answer.
    details.recordFailure(QStringLiteral("d"), std::nullopt, {}, true);
    details.recordFailure(QStringLiteral("e"), std::nullopt, {}, true);
    details.recordFailure(QStringLiteral("f"), std::nullopt, {}, true);  // the sixth: "a" goes
    details.acknowledge(sent);
    EXPECT_EQ(itemsOf(details, true).dump(),
              R"({"20261215":{"sendFail":[{"code":"d","logs":[]},{"code":"e","logs":[]},{"code":"f","logs":[]}]}})");
}

TEST(Redaction, MasksAddressesAndIds) {
    struct Case {
        const char* line;
        const char* masked;
    };
    const Case cases[] = {
        {"connect 192.168.1.23:5000 ok", "connect 192.168.1.*:5000 ok"},
        {"dns 8.8.4.4", "dns 8.*.*.*"},
        {"bad 300.1.2.3", "bad 300.1.2.3"},
        {"ll fe80::1:2 up", "ll fe80:* up"},
        {"g 2001:db8:0:0:0:0:2:1", "g 2001:*"},
        {"FE80::A", "fe80:*"},
        {"lead 010.1.2.3", "lead 10.1.2.*"},
        {"cg 100.64.0.9 172.16.5.4 172.32.1.1 169.254.3.3 127.0.0.1 10.9.8.7",
         "cg 100.64.0.* 172.16.5.* 172.*.*.* 169.254.3.* 127.0.0.* 10.9.8.*"},
        {"version 1.2.3.4.5 stays", "version 1.2.3.4.5 stays"},
        {"time 12:34:56 mac aa:bb:cc:dd:ee:ff", "time 12:34:56 mac aa:bb:cc:dd:ee:ff"},
        {"peer 0123456789ABCDEF0123 device=fedcba9876543210", "peer 0123* device=fedc*"},
        {"short abcdef0123456789a", "short abcd*"},
        {"fifteen 0123456789abcde", "fifteen 0123456789abcde"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(ActionDetailStore::redactAddresses(QString::fromLatin1(row.line)).toStdString(), row.masked);
    }
}

// Only lines after the last marker count, so a marker at the very end leaves nothing. Without a
// marker all lines belong to this launch, but just the newest 200 are kept: out of 250, the first
// to stay is number 50.
TEST(Redaction, CurrentLaunchLines) {
    const QString marker = QStringLiteral("PREVIOUS_RUN end");
    EXPECT_EQ(ActionDetailStore::extractCurrentLaunchLogs({QStringLiteral("a"), marker, QStringLiteral("b"), QStringLiteral("c")}),
              (QStringList{QStringLiteral("b"), QStringLiteral("c")}));
    EXPECT_EQ(ActionDetailStore::extractCurrentLaunchLogs({marker, QStringLiteral("a"), marker}), QStringList{});
    EXPECT_EQ(ActionDetailStore::extractCurrentLaunchLogs({}), QStringList{});
    QStringList many;
    for (int i = 0; i < 250; ++i) many << QString::number(i);
    const QStringList kept = ActionDetailStore::extractCurrentLaunchLogs(many);
    ASSERT_EQ(kept.size(), 200);
    EXPECT_EQ(kept.front(), QStringLiteral("50"));
}

// One call feeds both stores. In the stored success, the folder kind becomes 2 and the 1500 given
// first moves to the end. Failure lines are cut at the marker and then masked, so "old" is gone
// and the address loses its last part.
TEST_F(UsageStores, TheRecorderCountsAndKeepsDetails) {
    ActionCounter counter(environment());
    ActionDetailStore details(environment());
    int reports = 0;
    UsageRecorder recorder(counter, details, [&] { ++reports; });
    recorder.recordCompleted(true, 1500, 3, SendContentKind::folder, 4096);
    recorder.recordFailed(false, QStringLiteral("net.reset"), QStringLiteral("transfer"),
                          {QStringLiteral("old"), QStringLiteral("PREVIOUS_RUN end"), QStringLiteral("to 192.168.0.4")});
    EXPECT_EQ(countsOf(counter).dump(), R"({"20261215":{"send":1,"recvFail":1}})");
    EXPECT_EQ(itemsOf(details, false).dump(), R"({"20261215":{"send":[[2,3,4096,1500]]}})");
    EXPECT_EQ(itemsOf(details, true).dump(),
              R"({"20261215":{"recvFail":[{"code":"net.reset","stage":"transfer","logs":["to 192.168.0.*"]}]}})");
    // Waits because the report need not have been made by the time the recording calls return.
    EXPECT_TRUE(waitFor([&] { return reports == 1; }));
}

}  // namespace
}  // namespace pelvane::ui::updates::testing

// The update controller against the fake service: the notice request and its answers, the
// failure report, the device id, postponing, prompts and channels.

#include <pelvane/ui/localization/locale_controller.hpp>

#include <QRegularExpression>

#include "controller_fixture.hpp"

namespace pelvane::ui::updates::testing {
namespace {

using Update = ControllerFixture;

// Parses into ordered_json because the plain json type sorts its keys, which would hide the order
// of the fields. A request without an inner text gives a null value.
nlohmann::ordered_json inner(const nlohmann::json& request) {
    return nlohmann::ordered_json::parse(request.value("inner", std::string("null")));
}

std::vector<std::string> keys(const nlohmann::ordered_json& object) {
    std::vector<std::string> out;
    for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
    return out;
}

// Sends two requests from one controller. The first carries the recorded usage and the second must
// not, which shows both the field order and the acknowledgement.
TEST_F(Update, TheNoticeRequestIsSealedWithItsFieldsInOrder) {
    REQUIRE_SERVICE(service);
    auto controller = start();
    ASSERT_EQ(controller->channelWireName(), QStringLiteral("LinuxWeb"));
    controller->actions().record(QStringLiteral("send"));
    controller->actionDetails().recordSuccess(1200, 2, true, 1, 2048);
    // A 404 counts as an answer that there is no notice, so it acknowledges the usage as well.
    serveNotice("", 404);
    // The second argument marks a manual check and the first a check at launch, as the Trigger
    // fields below show.
    run([&](auto done) { controller->check(false, true, done); });

    auto requests = service.requests("/v1/update/notice.php");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["outer_keys"], nlohmann::json({"Ver", "Data"}));
    EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json; charset=utf-8");
    EXPECT_TRUE(requests[0]["mac_ok"].get<bool>());
    const auto fields = inner(requests[0]);
    // Compares the key lists as vectors, so a field that is missing, added or moved fails the
    // test.
    EXPECT_EQ(keys(fields), (std::vector<std::string>{"Channel", "Did", "Ver", "VerCode", "Os", "OsVer", "Model", "Arch",
                                                      "Locale", "TimeZone", "AppLocale", "Trigger", "Acts", "ActDetails"}));
    EXPECT_EQ(fields["Channel"], "LinuxWeb");
    EXPECT_EQ(fields["Os"], "linux");
    EXPECT_EQ(fields["OsVer"], "6.1.0");
    EXPECT_EQ(fields["Ver"], "1.0.0");
    EXPECT_EQ(fields["VerCode"], 10);
    EXPECT_EQ(fields["Model"], "Test Model");
    EXPECT_EQ(fields["AppLocale"], "system");
    EXPECT_EQ(fields["Trigger"], "manual");
    EXPECT_EQ(fields["Acts"].dump(), R"({"20261215":{"send":1}})");
    // The details arrive as kind, files, total bytes and elapsed milliseconds, not in the order of
    // the recordSuccess arguments.
    EXPECT_EQ(fields["ActDetails"].dump(), R"({"20261215":{"send":[[1,2,2048,1200]]}})");
    // The file has to hold the bare id: a line end in it would make this comparison fail.
    EXPECT_EQ(QString::fromStdString(fields["Did"]), QString::fromUtf8(readFile(support + QStringLiteral("/updates/did"))));
    EXPECT_EQ(QString::fromStdString(fields["TimeZone"]), utcOffsetLabel(now.offsetFromUtc()));

    // The service answered: what was sent is acknowledged, and the next request carries none.
    localization::LocaleController locale([path = support] { return path; });
    locale.setLocaleTag(QStringLiteral("pt-BR"));
    // Waits until the locale has been stored before the next check; the controller has to pick up
    // the new tag without being restarted.
    ASSERT_TRUE(waitFor([&] { return !locale.busy(); }));
    // Lets the acknowledgement finish first. Otherwise the second request could still find the old
    // usage pending.
    idle(*controller);
    run([&](auto done) { controller->check(true, false, done); });
    requests = service.requests("/v1/update/notice.php");
    ASSERT_EQ(requests.size(), 2u);
    const auto second = inner(requests[1]);
    // With nothing pending, Acts and ActDetails are left out altogether and not sent as empty
    // objects.
    EXPECT_EQ(keys(second), (std::vector<std::string>{"Channel", "Did", "Ver", "VerCode", "Os", "OsVer", "Model", "Arch",
                                                      "Locale", "TimeZone", "AppLocale", "Trigger"}));
    EXPECT_EQ(second["AppLocale"], "pt-BR");
    EXPECT_EQ(second["Trigger"], "launch");
    EXPECT_EQ(second["Did"], fields["Did"]);
}

// The rows run in order on one controller and build on each other: the two rejected answers expect
// "optional" only because the row before them delivered a valid notice. Do not reorder them.
TEST_F(Update, AnswersDecideTheStateAndTheAcknowledgement) {
    REQUIRE_SERVICE(service);
    executable = m_root.filePath(QStringLiteral("build/pelvane"));  // no install folder: no download
    auto controller = start();
    struct Case {
        const char* name;
        int status;
        std::string body;
        bool checkFailed;
        const char* action;
        bool hasNotice;
        bool acknowledged;
    };
    // The running build is 10. A notice with force code 0 is therefore optional, while force code
    // 11 lies above the build and makes the update required. Only the 500 leaves the usage
    // unacknowledged; an unreadable body with status 200 still acknowledges it.
    const Case cases[] = {
        {"no answer (500)", 500, "", true, "none", false, false},
        {"optional notice", 200, noticeJson(), false, "optional", true, true},
        {"unreadable answer keeps the notice", 200, "not json", true, "optional", true, true},
        {"a rejected notice keeps the notice", 200, R"({"LatestVer":1})", true, "optional", true, true},
        {"404: no notice", 404, "", false, "none", false, true},
        {"required notice", 200, noticeJson(11), false, "required", true, true},
        {"empty answer: no notice", 200, "", false, "none", false, true},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // Each row records one action of its own, so an empty pending object afterwards can only
        // mean that the check acknowledged it.
        controller->actions().record(QStringLiteral("recv"));
        serveNotice(row.body, row.status);
        run([&](auto done) { controller->check(false, false, done); });
        // The acknowledgement may still be under way when check reports back, so the state is read
        // only after the controller is idle.
        idle(*controller);
        EXPECT_EQ(controller->checkFailed(), row.checkFailed);
        EXPECT_EQ(controller->actionText().toStdString(), row.action);
        EXPECT_EQ(controller->hasNotice(), row.hasNotice);
        Json pending;
        run([&](auto done) { controller->actions().pending([&, done](const Json& c) { pending = c; done(); }); });
        EXPECT_EQ(pending.empty(), row.acknowledged) << pending.dump();
        // Removes the count by hand, so that the next row starts with an empty store.
        if (!row.acknowledged) controller->actions().acknowledge(pending);
    }
    EXPECT_TRUE(controller->checked());
}

// Covers two ways of not sending: a controller without a usable build never tries, and one whose
// service cannot be reached tries and fails.
TEST_F(Update, WithoutABuildOrAHostNothingIsSent) {
    REQUIRE_SERVICE(service);
    // Zero, empty and non-numeric builds all make the controller unavailable. Its check still
    // calls back, since run would fail otherwise, but it does not count as checked.
    for (const char* build : {"0", "", "x"}) {
        SCOPED_TRACE(build);
        host.version["build"] = build;
        auto controller = start();
        EXPECT_FALSE(controller->available());
        run([&](auto done) { controller->check(false, true, done); });
        EXPECT_FALSE(controller->checked());
    }
    host.versionAnswers = false;
    auto silent = start();
    EXPECT_FALSE(silent->available());
    // Looks at all requests so far, so it covers the three builds above as well as the silent
    // host.
    EXPECT_TRUE(service.requests().empty());

    // A host name under .invalid is never resolved.
    host.versionAnswers = true;
    host.version["build"] = "10";
    auto o = options();
    // Replaces the fake service's endpoint, which options() fills in when that service is running.
    o.service = ServiceEndpoint{QStringLiteral("https://pelvane.invalid"), {}};
    auto offline = start(o);
    ASSERT_TRUE(offline->available());
    run([&](auto done) { offline->check(false, true, done); });
    // Unlike the cases above, this check was attempted, so it is reported as failed.
    EXPECT_TRUE(offline->checkFailed());
    EXPECT_TRUE(service.requests().empty());
}

// Reports follow a stricter rule than notices: status 200 with an empty body does not acknowledge
// the failures, while a JSON object does.
TEST_F(Update, FailureReportsStayUntilTheServiceAnswers) {
    REQUIRE_SERVICE(service);
    auto controller = start();
    controller->actionDetails().recordFailure(QStringLiteral("net.reset"), QStringLiteral("transfer"),
                                              {QStringLiteral("to 203.0.113.9")}, true);
    // Reads the stored failures through a new pending call each time. It uses EXPECT because the
    // lambda returns a value.
    auto pendingFailures = [&] {
        Json items;
        EXPECT_TRUE(await([&](auto done) { controller->actionDetails().pending(true, [&, done](const Json& i) { items = i; done(); }); }));
        return items;
    };
    service.setRule("/v1/update/report.php", {{"status", 200}, {"body", ""}});
    run([&](auto done) { controller->reportFailures(done); });
    idle(*controller);
    // The empty answer must leave the failure in place for the next attempt.
    EXPECT_FALSE(pendingFailures().empty());
    service.setRule("/v1/update/report.php", {{"status", 200}, {"body", "{}"}});
    run([&](auto done) { controller->reportFailures(done); });
    idle(*controller);
    EXPECT_TRUE(pendingFailures().empty());
    // Nothing pending: no request.
    run([&](auto done) { controller->reportFailures(done); });
    idle(*controller);

    const auto reports = service.requests("/v1/update/report.php");
    // Three calls make two requests: the unanswered one and its repeat. The third call finds
    // nothing to send.
    ASSERT_EQ(reports.size(), 2u);
    // The repeated request must carry the complete failure again.
    const auto fields = inner(reports[1]);
    EXPECT_EQ(keys(fields), (std::vector<std::string>{"Channel", "Did", "Ver", "VerCode", "Os", "OsVer", "Model", "Arch",
                                                      "Act", "Items"}));
    EXPECT_EQ(fields["Act"], "fail");
    // The address was shortened when the failure was recorded. It is a public one, so only its
    // first part is left.
    EXPECT_EQ(fields["Items"].dump(),
              R"({"20261215":{"sendFail":[{"code":"net.reset","stage":"transfer","logs":["to 203.*.*.*"]}]}})");
}

// A valid id has exactly twelve letters or digits, with white space around it ignored. Anything
// else on disk is replaced by a new id, which must then stay the same.
TEST_F(Update, TheDeviceIdIsKeptOnceValid) {
    struct Case {
        const char* name;
        std::optional<QByteArray> file;
        std::optional<QString> expected;  // none: a new id
    };
    // The third row holds 83 bytes and would be a valid id once trimmed, so only the limit on the
    // file size can reject it.
    const Case cases[] = {
        {"blank and line end around a valid id", QByteArray(" abcDEF123456\n"), QStringLiteral("abcDEF123456")},
        {"13 characters", QByteArray("abcDEF1234567"), std::nullopt},
        {"longer than 64 bytes", QByteArray(" abcDEF123456") + QByteArray(70, ' '), std::nullopt},
        {"no file", std::nullopt, std::nullopt},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const QString path = support + QStringLiteral("/updates/did");
        // All rows share one support folder, so the id left by the previous row has to go first.
        QFile::remove(path);
        if (row.file) writeFile(path, *row.file);
        // The controller is not initialised here: ensureDid has to work on its own.
        UpdateController controller(options());
        QString id;
        run([&](auto done) { controller.ensureDid([&, done](QString value) { id = value; done(); }); });
        if (row.expected) {
            EXPECT_EQ(id, *row.expected);
        }
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9A-Za-z]{12}$")).match(id).hasMatch()) << id.toStdString();
        // A second controller has nothing in memory, so it can return the same id only by reading
        // what the first one wrote.
        UpdateController again(options());
        QString second;
        run([&](auto done) { again.ensureDid([&, done](QString value) { second = value; done(); }); });
        EXPECT_EQ(second, id);
    }
}

// Follows one dismissal through time by moving the fixture's clock. The notice asks for three days
// of silence.
TEST_F(Update, PostponingSilencesUntilTheQuietPeriodEnds) {
    REQUIRE_SERVICE(service);
    executable = m_root.filePath(QStringLiteral("build/pelvane"));
    auto controller = start();
    // Force code 11 is above build 10, so the update is required. Postponing must then change
    // nothing and write no file.
    serveNotice(noticeJson(11));
    run([&](auto done) { controller->check(false, false, done); });
    ASSERT_EQ(controller->actionText(), QStringLiteral("required"));
    run([&](auto done) { controller->postpone(done); });
    EXPECT_EQ(controller->actionText(), QStringLiteral("required"));
    EXPECT_FALSE(QFile::exists(support + QStringLiteral("/updates/dismissal")));

    serveNotice(noticeJson());
    run([&](auto done) { controller->check(false, false, done); });
    ASSERT_EQ(controller->actionText(), QStringLiteral("optional"));
    run([&](auto done) { controller->postpone(done); });
    EXPECT_EQ(controller->actionText(), QStringLiteral("silenced"));
    // The file holds the postponed version code, a space and the time in seconds since the epoch.
    EXPECT_EQ(readFile(support + QStringLiteral("/updates/dismissal")), QByteArray::number(20) + ' ' +
                                                                            QByteArray::number(now.toSecsSinceEpoch()));
    // A new launch reads it back: two days later still silenced, three days later offered.
    now = now.addDays(2);
    auto next = start();
    ASSERT_TRUE(next->dismissal());
    // The clock has moved on by two days, so the stored time has to equal the moment of postponing
    // and not the current one.
    EXPECT_EQ(*next->dismissal(), (Dismissal{20, now.addDays(-2).toSecsSinceEpoch()}));
    run([&](auto done) { next->check(false, false, done); });
    EXPECT_EQ(next->actionText(), QStringLiteral("silenced"));
    now = now.addDays(1);
    run([&](auto done) { next->check(false, false, done); });
    // Exactly three days after postponing the notice is offered again, so the end of the period no
    // longer counts as silent.
    EXPECT_EQ(next->actionText(), QStringLiteral("optional"));

    struct Case {
        const char* text;
        std::optional<Dismissal> expected;
    };
    // A lone number or text without digits gives no dismissal, and start-up still succeeds.
    for (const Case& row : {Case{"57 600", Dismissal{57, 600}}, Case{"57", std::nullopt}, Case{"a b", std::nullopt}}) {
        SCOPED_TRACE(row.text);
        writeFile(support + QStringLiteral("/updates/dismissal"), row.text);
        // The file is read at start-up, so each row needs a new controller.
        auto reader = start();
        EXPECT_EQ(reader->dismissal(), row.expected);
    }
}

// A store channel prompts for an optional update only after an automatic check, and closes the
// gate for a required one whether or not the check was manual. The website channel never closes
// the gate; where it cannot update itself, a required update leads to the prompt.
TEST_F(Update, PromptsAndTheGateFollowTheChannel) {
    REQUIRE_SERVICE(service);
    struct Case {
        const char* name;
        UpdateChannel channel;
        qint64 force;
        bool manual;
        bool availablePrompt;
        bool gate;
    };
    const Case cases[] = {
        {"store, optional, automatic", UpdateChannel::macAppStore, 0, false, true, false},
        {"store, optional, manual", UpdateChannel::macAppStore, 0, true, false, false},
        {"store, required", UpdateChannel::macAppStore, 11, false, false, true},
        {"store, required, manual", UpdateChannel::iosAppStore, 11, true, false, true},
        {"website without self-update, required", UpdateChannel::linuxWebsite, 11, false, true, false},
    };
    // The build tree is no install folder: linuxWebsite cannot update itself here.
    executable = m_root.filePath(QStringLiteral("build/ui/tools/pelvane-uitool"));
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        auto o = options();
        // Sets the channel directly, so the store channels can be tested on any platform.
        o.resolveChannel = [channel = row.channel](const VersionReply&) { return std::optional(channel); };
        auto controller = start(o);
        EXPECT_FALSE(controller->canSelfUpdate());
        serveNotice(noticeJson(row.force));
        run([&](auto done) { controller->check(false, row.manual, done); });
        // Taking the prompt also clears it, which is why the next line expects false from the same
        // call.
        EXPECT_EQ(controller->takeAvailablePrompt(), row.availablePrompt);
        EXPECT_FALSE(controller->takeAvailablePrompt());  // one shot
        EXPECT_EQ(controller->storeGateBlocked(), row.gate);
        // None of these cases may start a download, since the controller cannot update itself
        // here.
        EXPECT_FALSE(controller->downloading());
        // A later check without required lifts the gate.
        serveNotice("", 404);
        run([&](auto done) { controller->check(false, false, done); });
        EXPECT_FALSE(controller->storeGateBlocked());
    }
}

// Uses the fixture's complete install folder, so self-update is possible, unlike in the tests that
// point the executable at a build tree.
TEST_F(Update, StartUpWritesHealthAndClearsTheOldCache) {
    REQUIRE_SERVICE(service);
    // Puts a nested file into the old cache folder, so removing it has to work on a folder that is
    // not empty.
    writeFile(support + QStringLiteral("/updates/stable/old/file"), "x");
    auto controller = start();
    EXPECT_TRUE(controller->canSelfUpdate());
    // The health file holds the running build number and nothing else.
    EXPECT_EQ(readFile(support + QStringLiteral("/updates/health")), QByteArray("10"));
    EXPECT_FALSE(QFile::exists(support + QStringLiteral("/updates/stable")));
    // The probe file is gone again.
    EXPECT_EQ(QDir(m_root.filePath(QStringLiteral("opt"))).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("pelvane")});
}

}  // namespace
}  // namespace pelvane::ui::updates::testing

// Feedback upload, the application version, store links and the store review controller.

#include <pelvane/ui/updates/app_version.hpp>
#include <pelvane/ui/updates/feedback_uploader.hpp>
#include <pelvane/ui/updates/install_options.hpp>
#include <pelvane/ui/updates/store_review.hpp>

#include <QSet>

#include "controller_fixture.hpp"

namespace pelvane::ui::updates::testing {
namespace {

using Feedback = ControllerFixture;
using Store = ControllerFixture;

TEST_F(Feedback, TrueOnlyFor200) {
    REQUIRE_SERVICE(service);
    auto controller = start();
    AppVersion version(&messenger.ui());
    // The limits are 10 s and 800 ms. The row that hangs for 30 s must end through one of them,
    // not through the server.
    FeedbackUploader uploader(*controller, version, service.endpoint(),
                              FeedbackLimits{std::chrono::milliseconds(10000), std::chrono::milliseconds(800)});
    struct Case {
        const char* name;
        nlohmann::json rule;
        bool accepted;
    };
    const Case cases[] = {
        {"200", {{"status", 200}, {"body", "thanks"}}, true},
        {"201", {{"status", 201}, {"body", ""}}, false},
        {"204", {{"status", 204}}, false},
        {"500", {{"status", 500}}, false},
        {"no response head in time", {{"hang", true}, {"seconds", 30}}, false},
        {"connection closed", {{"close", true}}, false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        service.setRule("/v1/feedback/report.php", row.rule);
        std::optional<bool> accepted;
        uploader.uploadFeedback(QStringLiteral("It works"), QStringLiteral("de-DE"),
                                {QStringLiteral("line 1"), QStringLiteral("line 2")}, [&](bool ok) { accepted = ok; });
        ASSERT_TRUE(waitFor([&] { return accepted.has_value(); }));
        EXPECT_EQ(*accepted, row.accepted);
    }
    // The log is not cleared between rows, so index 0 is the first upload, the one answered with
    // 200.
    const auto requests = service.requests("/v1/feedback/report.php");
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json; charset=utf-8");
    // ordered_json keeps the order of the received text; nlohmann::json would sort the keys and
    // hide a changed order.
    const auto body = nlohmann::ordered_json::parse(requests[0]["body"].get<std::string>());
    std::vector<std::string> keys;
    for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"feedback", "logs", "version", "channel", "did", "os", "locale"}));
    EXPECT_EQ(body["feedback"], "It works");
    EXPECT_EQ(body["logs"], nlohmann::json({"line 1", "line 2"}));
    EXPECT_EQ(body["version"], "1.0.0 (10)");
    EXPECT_EQ(body["channel"], "LinuxWeb");
    EXPECT_EQ(body["os"], "linux 6.1.0");  // this host sends no "os" entry
    EXPECT_EQ(body["locale"], "de-DE");
    EXPECT_EQ(body["did"].get<std::string>().size(), 12u);
}

TEST_F(Feedback, WithoutAChannelTheBodySaysSo) {
    REQUIRE_SERVICE(service);
    // Both are set before the controller starts. With build 0 and no version text it finds no
    // channel.
    host.version["build"] = "0";
    host.version["version"] = "";
    auto controller = start();
    AppVersion version(&messenger.ui());
    FeedbackUploader uploader(*controller, version, service.endpoint());
    service.setRule("/v1/feedback/report.php", {{"status", 200}});
    std::optional<bool> accepted;
    uploader.uploadFeedback(QStringLiteral("m"), QStringLiteral("en"), {}, [&](bool ok) { accepted = ok; });
    ASSERT_TRUE(waitFor([&] { return accepted.has_value(); }));
    // A missing channel or version does not stop the upload; the two fields go out as empty
    // strings.
    EXPECT_TRUE(*accepted);
    const auto body = nlohmann::json::parse(service.requests("/v1/feedback/report.php").at(0)["body"].get<std::string>());
    EXPECT_EQ(body["channel"], "");
    EXPECT_EQ(body["version"], "");
}

TEST_F(Store, VersionLabels) {
    struct Case {
        const char* version;
        const char* build;
        std::optional<QString> label;
    };
    for (const Case& row : {Case{"1.4.0", "120", QStringLiteral("1.4.0 (120)")}, Case{"1.4.0", "", QStringLiteral("1.4.0")},
                            Case{"", "120", std::nullopt}}) {
        SCOPED_TRACE(row.version);
        host.version["version"] = row.version;
        host.version["build"] = row.build;
        // A new object per row, because AppVersion may keep what it learned: the end of this test
        // shows that even a failure is kept.
        AppVersion version(&messenger.ui());
        // The outer optional tells whether the callback has run, the inner one whether there is a
        // value. A nullopt result below is therefore an answer and not a timeout.
        std::optional<std::optional<QString>> label;
        std::optional<std::optional<QString>> os;
        version.label([&](auto value) { label = value; });
        version.os([&](auto value) { os = value; });
        ASSERT_TRUE(waitFor([&] { return label && os; }));
        EXPECT_EQ(*label, row.label);
        // AppVersion reports the absent entry as such; the "linux 6.1.0" in the feedback body is
        // filled in outside it.
        EXPECT_EQ(*os, std::nullopt);
    }
    // Taken before the failing object is used, so the difference at the end counts its host calls
    // alone: two label requests, one call.
    const auto calls = host.calls.size();
    host.versionAnswers = false;
    AppVersion failing(&messenger.ui());
    std::optional<std::optional<QString>> label;
    failing.label([&](auto value) { label = value; });
    ASSERT_TRUE(waitFor([&] { return label.has_value(); }));
    EXPECT_EQ(*label, std::nullopt);
    label.reset();
    failing.label([&](auto value) { label = value; });  // the failure is kept: no second call
    ASSERT_TRUE(waitFor([&] { return label.has_value(); }));
    EXPECT_EQ(host.calls.size(), calls + 1);
}

TEST_F(Store, LinksPerChannel) {
    // Hides the fixture's member of the same name. The links are only built as text, so no server
    // is needed.
    const ServiceEndpoint service{QStringLiteral("https://example.test"), {}};
    using C = UpdateChannel;
    // The list is in the order of trying: the store app's own scheme first, the web page second.
    // true asks for the review page, hence action=write-review, and false for the plain page.
    EXPECT_EQ(UpdateController::storeUrisFor(C::macAppStore, true, service),
              (QStringList{QStringLiteral("macappstore://apps.apple.com/app/id1000000000?action=write-review"),
                           QStringLiteral("https://apps.apple.com/app/id1000000000?action=write-review")}));
    EXPECT_EQ(UpdateController::storeUrisFor(C::iosAppStore, false, service).value(0),
              QStringLiteral("itms-apps://apps.apple.com/app/id1000000000"));
    EXPECT_EQ(UpdateController::storeUrisFor(C::androidPlay, true, service),
              QStringList{QStringLiteral("https://play.google.com/store/apps/details?id=io.pelvane.pelvane")});
    EXPECT_EQ(UpdateController::storeUrisFor(C::linuxWebsite, false, service),
              QStringList{QStringLiteral("https://example.test/getapp/")});
    // The website offers no place for a review, so the list is empty instead of falling back to
    // the download page.
    EXPECT_TRUE(UpdateController::storeUrisFor(C::linuxWebsite, true, service).isEmpty());
    EXPECT_TRUE(UpdateController::storeUrisFor(C::macWebsite, false, service).isEmpty());
}

TEST_F(Store, OpeningTriesEachLinkInTurn) {
    struct Case {
        const char* name;
        UpdateChannel channel;
        // Answers for the successive attempts, one per link. Trying stops at the first true, so
        // {false, true} means two attempts and {true} just one.
        QList<bool> results;
        bool opened;
        int tried;
    };
    const Case cases[] = {
        {"first link opens", UpdateChannel::macAppStore, {true}, true, 1},
        {"second link opens", UpdateChannel::macAppStore, {false, true}, true, 2},
        {"nothing opens", UpdateChannel::macAppStore, {false, false}, false, 2},
        {"play store without a handler", UpdateChannel::androidPlay, {true}, true, 1},
        {"website landing page", UpdateChannel::linuxWebsite, {true}, true, 1},
        {"mac website has no link", UpdateChannel::macWebsite, {}, false, 0},
    };
    executable = m_root.filePath(QStringLiteral("build/pelvane"));
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        opened.clear();
        openResults = row.results;
        auto o = options();
        // Replaces the choice of channel that would follow from the host's version reply. The
        // channel is copied out of the row, so the resolver does not depend on the loop variable.
        o.resolveChannel = [channel = row.channel](const VersionReply&) { return std::optional(channel); };
        auto controller = start(o);
        std::optional<bool> result;
        controller->openStore(false, [&](bool ok) { result = ok; });
        ASSERT_TRUE(waitFor([&] { return result.has_value(); }));
        EXPECT_EQ(*result, row.opened);
        // Counts attempts, not successes. A channel without links must report false with none
        // tried.
        EXPECT_EQ(opened.size(), row.tried);
    }
    EXPECT_EQ(UpdateController::storeOpenFailedKey(true), QStringLiteral("rateAppOpenFailed"));
    EXPECT_EQ(UpdateController::storeOpenFailedKey(false), QStringLiteral("updateStoreOpenFailed"));
    EXPECT_EQ(UpdateController::errorMessageKey(QStringLiteral("waiting")), QStringLiteral("updateWaiting"));
    EXPECT_EQ(UpdateController::errorMessageKey(QStringLiteral("odd")), QStringLiteral("updateFailed"));
}

TEST_F(Store, InstallOptions) {
    struct Case {
        DistributionChannel channel;
        // The whole list as one text: platform, sources and anchor joined by colons, options
        // separated by spaces. This pins the order of options and sources as well as their
        // content.
        const char* rows;
    };
    const Case cases[] = {
        {DistributionChannel::website, "android:googlePlay,website:android iPhoneOrIPad:appStore:ios windows:website:windows "
                                       "mac:macAppStore,website:mac linux:website:linux"},
        {DistributionChannel::googlePlay, "android:googlePlay:android-play iPhoneOrIPad:appStore:ios windows:website:windows "
                                          "mac:macAppStore,website:mac linux:website:linux"},
        {DistributionChannel::appStore, "iPhoneOrIPad:appStore:ios windows:website:windows mac:macAppStore:mac-store "
                                        "linux:website:linux otherDevices:website:all"},
    };
    for (const Case& row : cases) {
        QStringList rows;
        for (const auto& option : installOptionsFor(row.channel)) {
            QStringList sources;
            for (const auto source : option.sources) sources << sourceName(source);
            // The anchor depends on the sources too: mac with the App Store and the website gives
            // mac, with the App Store alone mac-store.
            rows << platformName(option.platform) + u':' + sources.join(u',') + u':' + option.anchor();
        }
        EXPECT_EQ(rows.join(u' ').toStdString(), row.rows);
    }
    const InstallOption a{InstallPlatform::mac, {InstallSource::macAppStore, InstallSource::website}};
    const InstallOption b{InstallPlatform::mac, {InstallSource::macAppStore, InstallSource::website}};
    // The same sources in the other order. Order counts for equality, so the set below keeps two
    // entries out of three.
    const InstallOption swapped{InstallPlatform::mac, {InstallSource::website, InstallSource::macAppStore}};
    EXPECT_EQ(a, b);
    EXPECT_EQ(qHash(a), qHash(b));
    EXPECT_NE(a, swapped);
    EXPECT_EQ(QSet<InstallOption>({a, b, swapped}).size(), 2);
    EXPECT_EQ(a.toString(), QStringLiteral("InstallOption(InstallPlatform.mac, [InstallSource.macAppStore, InstallSource.website])"));
    EXPECT_EQ(InstallOption({InstallPlatform::mac, {InstallSource::macAppStore}}).uri({QStringLiteral("https://h"), {}}).toString(),
              QStringLiteral("https://h/getapp/#mac-store"));
}

// Builds an update controller for a chosen channel and a review controller on top of it. Tests
// declare the update controller first, because the review controller takes it by reference and
// must be destroyed before it.
class Review : public ControllerFixture {
protected:
    std::unique_ptr<UpdateController> storeController(UpdateChannel channel = UpdateChannel::macAppStore) {
        auto o = options();
        o.resolveChannel = [channel](const VersionReply&) { return std::optional(channel); };
        executable = m_root.filePath(QStringLiteral("build/pelvane"));
        return start(o);
    }
    std::unique_ptr<StoreReviewController> review(UpdateController& updates) {
        // The clock reads the fixture's now at each call, so a test moves time by assigning now,
        // even for a controller that already exists.
        auto controller = std::make_unique<StoreReviewController>(
            updates, StoreReviewController::Options{&messenger.ui(), [path = support] { return path; }, [this] { return now; }});
        EXPECT_TRUE(await([&](auto done) { controller->initialize(done); }));
        return controller;
    }
    bool ask(StoreReviewController& review, bool canPresent = true) {
        std::optional<bool> asked;
        review.maybeRequestReview([canPresent] { return canPresent; }, [&](bool ok) { asked = ok; });
        EXPECT_TRUE(waitFor([&] { return asked.has_value(); }));
        // EXPECT_TRUE does not stop the helper, so a request that never answers comes back as
        // false.
        return asked.value_or(false);
    }
    void complete(StoreReviewController& review) {
        EXPECT_TRUE(await([&](auto done) { review.recordCompletedTransfer(done); }));
    }
    // Holds five numbers separated by spaces. As the tests below show, they are a start time in
    // seconds, the completed transfers, the time of the last request, the build that asked, and a
    // number that goes from 0 to 1 with the first request.
    QString file() const { return support + QStringLiteral("/store_review"); }
};

TEST_F(Review, TheFifthTransferAfterThreeDaysMakesItEligible) {
    // Starts at 4 transfers, so the one recorded below is the fifth. A request that cannot be
    // presented must then leave the eligibility unspent.
    writeFile(file(), "1700000000 4 0 0 0");
    auto updates = storeController();
    auto controller = review(*updates);
    EXPECT_FALSE(controller->isEligibleToPrompt());
    complete(*controller);
    EXPECT_TRUE(controller->isEligibleToPrompt());
    EXPECT_FALSE(ask(*controller, false));
    EXPECT_TRUE(controller->isEligibleToPrompt());
    EXPECT_TRUE(ask(*controller));
    EXPECT_FALSE(controller->isEligibleToPrompt());
    // The write may still be pending when the request has answered; reading the file earlier could
    // show the old numbers.
    ASSERT_TRUE(await([&](auto done) { controller->whenIdle(done); }));
    EXPECT_EQ(readFile(file()), QByteArray("1700000000 5 ") + QByteArray::number(now.toSecsSinceEpoch()) + " 10 1");
}

TEST_F(Review, BadFilesStartAfresh) {
    // Four numbers instead of five, a negative number, a letter in place of a number, and five
    // good numbers followed by 300 spaces, 309 bytes in all.
    for (const QByteArray& bad : {QByteArray("1 2 3 4"), QByteArray("1 -2 3 4 5"), QByteArray("1 2 3 4 x"),
                                  QByteArray("1 2 3 4 5") + QByteArray(300, ' ')}) {
        SCOPED_TRACE(bad.left(20).toStdString());
        writeFile(file(), bad);
        auto updates = storeController();
        auto controller = review(*updates);
        ASSERT_TRUE(await([&](auto done) { controller->whenIdle(done); }));
        EXPECT_EQ(readFile(file()), QByteArray::number(now.toSecsSinceEpoch()) + " 0 0 0 0");
    }
}

TEST_F(Review, OncePerBuildAndNinetyDaysApart) {
    // Nine transfers are more than the five needed, so only the spacing and build rules can
    // refuse.
    writeFile(file(), "1700000000 9 0 0 0");
    auto updates = storeController();
    auto controller = review(*updates);
    EXPECT_TRUE(ask(*controller));
    ASSERT_TRUE(await([&](auto done) { controller->whenIdle(done); }));
    // Build 121 next launch: not before 90 days after the request.
    host.version["build"] = "11";
    for (const auto& [days, eligible] : {std::pair{89, false}, std::pair{90, true}}) {
        SCOPED_TRACE(days);
        // Each row counts from the time of the request and restores it at the end; otherwise the
        // second row would stand at 89 + 90 = 179 days.
        const QDateTime asked = now;
        now = asked.addDays(days);
        auto nextUpdates = storeController();
        auto next = review(*nextUpdates);
        EXPECT_EQ(next->isEligibleToPrompt(), eligible);
        now = asked;
    }
    // The same build again, much later: never.
    host.version["build"] = "10";
    // 400 days is far past the 90, so the refusal can come only from build 10 having asked before.
    now = now.addDays(400);
    auto sameUpdates = storeController();
    EXPECT_FALSE(review(*sameUpdates)->isEligibleToPrompt());
}

TEST_F(Review, AFailedTransferBlocksTheRun) {
    writeFile(file(), "1700000000 9 0 0 0");
    auto updates = storeController();
    auto controller = review(*updates);
    controller->recordFailedTransfer();
    // A later success does not lift the block, although the stored count is already high enough.
    complete(*controller);
    EXPECT_FALSE(controller->isEligibleToPrompt());
    EXPECT_FALSE(ask(*controller));
    EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(), "requestInAppReview"), 0);
    // The block lives in the controller and not in the file, so a new controller over the same
    // file may ask again.
    auto nextUpdates = storeController();
    EXPECT_TRUE(review(*nextUpdates)->isEligibleToPrompt());
}

TEST_F(Review, AWebsiteBuildTouchesNothing) {
    auto updates = storeController(UpdateChannel::linuxWebsite);
    auto controller = review(*updates);
    complete(*controller);
    controller->recordFailedTransfer();
    EXPECT_FALSE(ask(*controller));
    EXPECT_FALSE(controller->isEligibleToPrompt());
    // Waits for any pending write, so that the missing file shows that none was made.
    ASSERT_TRUE(await([&](auto done) { controller->whenIdle(done); }));
    EXPECT_FALSE(QFile::exists(file()));
    EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(), "requestInAppReview"), 0);
}

}  // namespace
}  // namespace pelvane::ui::updates::testing

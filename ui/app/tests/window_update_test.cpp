// The window offscreen: update dialogs and the store review.

#include "window_fixture.hpp"
#include <QAccessible>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QQmlExpression>
#include <QQmlContext>

#include <pelvane/ui/shell/app_shell_controller.hpp>
#include <pelvane/ui/testing/accessible_texts.hpp>
#include <pelvane/ui/updates/update_controller.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace pelvane::app::testing {
namespace {

// Runs the window against a made-up host and update service, to see when it shows an update
// dialog, covers its pages with the gate or asks for a store review. Each test calls arrange()
// first and startWindow() after it, because arrange() only fills in desktopAnswer and
// updateOptions for the window to start with. The running build stays 10 and the notice offers 20,
// so channel, force and notice decide the outcome. The fake fetch and openUrl write to fetched and
// opened, which the tests read instead of touching the network or a browser.
class UpdateWindowTest : public WindowTest {
protected:
    void arrange(pelvane::ui::updates::UpdateChannel channel, qint64 force, bool notice = true) {
        using namespace pelvane::ui::updates;
        // Answers applicationVersion alone; any other method gets nullopt, which leaves it without
        // an answer from here.
        desktopAnswer = [](const pelvane::channels::MethodCall& call) -> std::optional<pelvane::channels::Value> {
            if (call.method != "applicationVersion") return std::nullopt;
            pelvane::channels::Map map;
            // The first pair spells out its type so that the braced ones after it can convert to
            // it. The build goes over as the text "10", not as a number.
            for (const auto& [k, v] : {std::pair{"version", "1.0.0"}, {"build", "10"}, {"osVersion", "Linux"},
                                       {"model", "pc"}, {"arch", "x86_64"}})
                map.emplace_back(pelvane::channels::Value(k), pelvane::channels::Value(v));
            return pelvane::channels::Value(std::move(map));
        };
        UpdateController::Options o;
        // The same support directory in which the store review test places its counters before the
        // start.
        o.supportDirectory = [path = dir.filePath("support")] { return path; };
        o.service = ServiceEndpoint{QStringLiteral("https://service.test"), {}};
        // Calls done before it returns. Without a notice the body is empty; with one, force is
        // spliced in as a bare number, so 15 gives "ForceUpgradeCode":15. Build 10 is below 15 and
        // must update, while 0 leaves the update optional.
        o.fetch = [this, force, notice](const QUrl& url, const QByteArray&, UpdateController::FetchDone done) {
            fetched << url.path();
            if (!notice) return done(QByteArray());
            const std::string body = R"({"LatestVer":"2.0.0","LatestVerCode":20,"UpgradeVerCode":20,"UpgradeSilenceDay":3,)"
                                     R"("ForceUpgradeCode":)" + std::to_string(force) +
                                     R"(,"UpgradeMessage":"Faster <b>sends</b>","ForceUpgradeMessage":"Old build"})";
            done(QByteArray::fromStdString(body));
        };
        o.executablePath = [] { return QStringLiteral("/nonexistent/pelvane"); };  // no self-update
        // Returning true reports the page as opened, though the address is only noted.
        o.openUrl = [this](const QUrl& url) {
            opened << url.toString();
            return true;
        };
        // Ignores the version reply, so a desktop test run can act as a Play build.
        o.resolveChannel = [channel](const VersionReply&) { return std::optional(channel); };
        updateOptions = std::move(o);
    }
    QStringList fetched;
    QStringList opened;
};

TEST_F(UpdateWindowTest, AnOptionalUpdateIsOfferedOnceAndPostponedByLater) {
    arrange(pelvane::ui::updates::UpdateChannel::linuxWebsite, 0);
    startWindow();
    ASSERT_TRUE(waitForPopup("update-dialog"));
    QObject* dialog = findPopup("update-dialog");
    EXPECT_EQ(dialog->property("title").toString(), QStringLiteral("New version 2.0.0 available"));
    ASSERT_TRUE(waitFor("update-later"));
    // Website build that cannot replace itself: the filled button goes to the landing page.
    EXPECT_EQ(findVisible("update-go")->property("text").toString(), catalogueText("updateGoToStore"));
    EXPECT_NE(find("update-message"), nullptr);
    EXPECT_TRUE(shell->updateDialogOpen());
    EXPECT_FALSE(shell->canPresentStoreReview());  // never over an update dialog
    click(findVisible("update-later"));
    ASSERT_TRUE(waitPopupGone("update-dialog"));
    EXPECT_FALSE(shell->updateDialogOpen());
    EXPECT_TRUE(shell->canPresentStoreReview());
    // The dismissal may arrive after the dialog has gone, hence the wait. It holds the offered
    // build, 20, not the running one, 10.
    ASSERT_TRUE(spinUntil([&] { return app->updates().dismissal().has_value(); }));
    EXPECT_EQ(app->updates().dismissal()->build, 20);
    EXPECT_TRUE(opened.isEmpty());
    // The notice was one-shot: a later change of the controller opens nothing.
    emit app->updates().changed();
    // Gives a second dialog time to appear; without it the next check could pass too early.
    settle();
    EXPECT_EQ(findPopup("update-dialog"), nullptr);
    // The page stays usable (no gate on a website build).
    EXPECT_TRUE(find("gateContent")->isVisible());
}

TEST_F(UpdateWindowTest, ARequiredUpdateHasNoWayOutButItsFilledButton) {
    arrange(pelvane::ui::updates::UpdateChannel::linuxWebsite, 15);
    startWindow();
    ASSERT_TRUE(waitForPopup("update-dialog"));
    QObject* dialog = findPopup("update-dialog");
    EXPECT_EQ(dialog->property("title").toString(), catalogueText("updateRequired") + QStringLiteral(" · 2.0.0"));
    ASSERT_TRUE(waitFor("update-go"));
    EXPECT_EQ(findVisible("update-later"), nullptr);
    // Escape must not close a required update; the dialog has to be there still after settling.
    key(Qt::Key_Escape);
    settle();
    EXPECT_NE(findPopup("update-dialog"), nullptr);
    click(findVisible("update-go"));
    ASSERT_TRUE(waitPopupGone("update-dialog"));
    // This copy cannot replace itself: the website's install page.
    ASSERT_TRUE(spinUntil([&] { return !opened.isEmpty(); }));
    EXPECT_TRUE(opened.first().startsWith(QStringLiteral("https://service.test/"))) << opened.first().toStdString();
    EXPECT_FALSE(app->updates().dismissal().has_value());  // the filled button postpones nothing
}

TEST_F(UpdateWindowTest, ARequiredStoreUpdateCoversThePagesWithTheGate) {
    arrange(pelvane::ui::updates::UpdateChannel::androidPlay, 15);
    startWindow();
    // Uses find, since the item is expected to be there but hidden. On the store channel the same
    // force of 15 leads to the gate, not to a dialog.
    ASSERT_TRUE(spinUntil([&] { return !find("gateContent")->isVisible(); }));
    ASSERT_TRUE(waitFor("goToStoreButton"));
    EXPECT_EQ(findVisible("forceTitle")->property("text").toString(),
              catalogueText("updateRequired") + QStringLiteral(" · 2.0.0"));
    EXPECT_EQ(findPopup("update-dialog"), nullptr);
    EXPECT_FALSE(find("pageStack")->isVisible());
    click(findVisible("goToStoreButton"));
    ASSERT_TRUE(spinUntil([&] { return !opened.isEmpty(); }));
    EXPECT_TRUE(opened.first().contains(QStringLiteral("play.google.com"))) << opened.first().toStdString();
}

TEST_F(UpdateWindowTest, AStoreBuildAsksForAReviewAfterAnEligibleCompletion) {
    // No notice, because an open update dialog would hold the review back.
    arrange(pelvane::ui::updates::UpdateChannel::androidPlay, 0, false);
    // First seen long ago, four transfers completed: the fifth makes the run eligible.
    QFile counters(dir.filePath("support/store_review"));
    ASSERT_TRUE(counters.open(QIODevice::WriteOnly));
    counters.write("1000 4 0 0 0");
    counters.close();
    // Starts unfinished, so that the window sees the change to completed while it runs.
    engine.snapshot.transfers = {task("incoming-1", TransferDirection::receive, TransferTaskStatus::transferring)};
    startWindow();
    // Waits until the update check has been made, so the empty list below is not just a window
    // that has yet to start working.
    ASSERT_TRUE(spinUntil([&] { return !fetched.isEmpty(); }));
    EXPECT_TRUE(hostCalls("requestInAppReview").isEmpty());
    engine.snapshot.transfers[0].status = TransferTaskStatus::completed;
    engine.snapshot.transfers[0].transferredBytes = 4096;
    engine.push();
    ASSERT_TRUE(spinUntil([&] { return !hostCalls("requestInAppReview").isEmpty(); }));
}

}  // namespace
}  // namespace pelvane::app::testing

// Download, verification and staging as one table; the hand-off, install and start-up re-arm.

#include "../src/controller_ops.hpp"
#include "controller_fixture.hpp"

#include <unistd.h>

namespace pelvane::ui::updates::testing {
namespace {

using Download = ControllerFixture;

// A row names only what differs from these defaults, in the order of declaration. By default it
// expects one package request without a Range header, a staged package and no part left.
struct Case {
    const char* name;
    const char* mode = "range";           // how /pkg/update.zip answers
    std::optional<QByteArray> part{};     // 20.part before the download
    QString digest{};                     // the notice's SHA-256; empty: the right one
    qint64 size = -1;                     // the notice's size; negative: the package's
    std::string url{};                    // the notice's package URL; empty: /pkg/update.zip
    bool staged = true;
    std::optional<std::string> range{};   // the first package request's Range header (none: absent)
    std::size_t packageRequests = 1;
    bool partLeft = false;                // 20.part still there afterwards
};

TEST_F(Download, Table) {
    REQUIRE_SERVICE(service);
    // 600 bytes of the real package, so the resumed download asks for bytes=600- and the joined
    // file still matches the digest. The rows that must restart use 600 times z instead: if those
    // bytes survived, the package would not verify.
    const QByteArray head = package.left(600);
    const std::string other = "/go/update.zip";
    const Case cases[] = {
        {.name = "fresh", .range = std::nullopt},
        {.name = "600-byte part resumed with 206", .part = head, .range = "bytes=600-"},
        {.name = "200 to a range restarts from 0", .mode = "ignore-range", .part = QByteArray(600, 'z'), .range = "bytes=600-"},
        {.name = "416 restarts from 0", .mode = "416", .part = QByteArray(600, 'z'), .range = "bytes=600-", .packageRequests = 2},
        {.name = "part longer than the package", .part = package + "more", .range = std::nullopt},
        {.name = "whole part verified without a request", .part = package, .packageRequests = 0},
        {.name = "one byte over the size", .mode = "extra-byte", .staged = false, .range = std::nullopt, .partLeft = true},
        {.name = "wrong SHA-256 deletes the part", .digest = QString(64, u'0'), .staged = false, .range = std::nullopt},
        {.name = "a notice without a size", .size = 0, .staged = false, .range = std::nullopt, .partLeft = true},
        {.name = "an http package is not fetched", .url = "http://127.0.0.1:9/pkg/update.zip", .staged = false,
         .packageRequests = 0},
        {.name = "an https redirect is followed", .url = other, .range = std::nullopt},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // Each row starts from an empty support folder and an empty request log; otherwise a
        // package staged by one row could satisfy the next.
        QDir(support).removeRecursively();
        service.clearRequests();
        servePackage(row.mode);
        // Package requests are counted under /pkg/update.zip, so a followed redirect shows up
        // there as one request.
        service.setRule(other, {{"redirect", (service.base() + QStringLiteral("/pkg/update.zip")).toStdString()}});
        // A part is named after its build. The notice offers build 20, so 20.part is the one to
        // resume.
        if (row.part) writeFile(work() + QStringLiteral("/20.part"), *row.part);
        // Leftovers of an earlier update: 19.part and the old package must go, while apply.log
        // must stay.
        writeFile(work() + QStringLiteral("/19.part"), "old");
        writeFile(work() + QStringLiteral("/update.zip"), "old package");
        writeFile(work() + QStringLiteral("/apply.log"), "log");
        QString url;
        // A path is completed with the test server's base, and a full URL such as the http one is
        // used as it stands. An empty one lets the notice name its usual package.
        if (!row.url.empty()) url = row.url.starts_with("/") ? service.base() + QString::fromStdString(row.url) : QString::fromStdString(row.url);
        serveNotice(noticeJson(0, url, row.digest, row.size));

        // Started after the files and the notice are in place, because start-up itself examines
        // the work folder.
        auto controller = start();
        ASSERT_TRUE(controller->canSelfUpdate());
        QList<qint64> progress;
        QObject::connect(controller.get(), &UpdateController::changed, controller.get(), [&] {
            if (controller->downloading()) progress << controller->downloadedBytes();
        });
        // An automatic check that finds the update downloads it at once.
        run([&](auto done) { controller->check(false, false, done); });
        idle(*controller);

        EXPECT_EQ(controller->staged(), row.staged);
        // The refused rows share one error; partLeft and the request count tell the causes apart.
        EXPECT_EQ(controller->error().toStdString(), row.staged ? "" : "failed");
        EXPECT_FALSE(controller->downloading());
        const auto requests = service.requests("/pkg/update.zip");
        EXPECT_EQ(requests.size(), row.packageRequests);
        if (!requests.empty()) {
            // Only the first request is compared: in the 416 row it asks for bytes=600-, and the
            // second one is the restart. An absent header becomes nullopt, so a fresh download
            // must send no Range at all.
            const auto& headers = requests[0]["headers"];
            EXPECT_EQ(headers.contains("range") ? std::optional(headers["range"].get<std::string>()) : std::nullopt, row.range);
        }
        EXPECT_FALSE(QFile::exists(work() + QStringLiteral("/19.part")));
        EXPECT_TRUE(QFile::exists(work() + QStringLiteral("/apply.log")));
        // A digest mismatch deletes the part, while a body over the size or a notice without a
        // size leaves it.
        EXPECT_EQ(QFile::exists(work() + QStringLiteral("/20.part")), row.partLeft);
        if (row.staged) {
            EXPECT_EQ(readFile(work() + QStringLiteral("/update.zip")), package);
            EXPECT_EQ(readFile(work() + QStringLiteral("/build")), QByteArray("20"));
            EXPECT_EQ(controller->stagedBuild(), 20);
            EXPECT_TRUE(controller->takeReadyPrompt());
            EXPECT_EQ(lines(readFile(work() + QStringLiteral("/handoff"))).value(16), QStringLiteral("false"));
            // May be empty, since a part that is already whole needs no request and may report no
            // progress.
            if (!progress.isEmpty()) {
            EXPECT_LE(progress.back(), package.size());
        }
        } else {
            // The old package written above must be gone too, so that a failed download cannot
            // leave it looking staged.
            EXPECT_FALSE(QFile::exists(work() + QStringLiteral("/update.zip")));
            EXPECT_FALSE(QFile::exists(work() + QStringLiteral("/handoff")));
            EXPECT_FALSE(controller->takeReadyPrompt());
        }
    }
}

TEST_F(Download, HandOffAndInstall) {
    REQUIRE_SERVICE(service);
    servePackage();
    serveNotice(noticeJson());
    auto controller = start();
    run([&](auto done) { controller->check(false, true, done); });
    ASSERT_TRUE(controller->staged());
    const QString handoff = work() + QStringLiteral("/handoff");
    // The order is part of the contract: the other checks read this list by position, with the
    // build at index 10 and the relaunch value at 16.
    const QStringList expected{QStringLiteral("apply"),     QStringLiteral("--platform"),  QStringLiteral("linux"),
                               QStringLiteral("--package"), work() + QStringLiteral("/update.zip"),
                               QStringLiteral("--app"),     bundle,
                               QStringLiteral("--wait-pid"), QString::number(::getpid()),
                               QStringLiteral("--build"),   QStringLiteral("20"),
                               QStringLiteral("--health"),  support + QStringLiteral("/updates/health"),
                               QStringLiteral("--work"),    work(),
                               QStringLiteral("--relaunch"), QStringLiteral("false")};
    const QByteArray text = readFile(handoff);
    EXPECT_EQ(lines(text), expected);
    EXPECT_TRUE(text.endsWith('\n'));
    EXPECT_FALSE(text.contains("\n\n"));

    // While a transfer runs: "waiting" and nothing else.
    bool active = true;
    // Captured by reference, so the test ends the transfer later by changing active alone; install
    // consults the function when it is called.
    controller->setTransferActive([&] { return active; });
    run([&](auto done) { controller->install(done); });
    EXPECT_EQ(controller->error(), QStringLiteral("waiting"));
    // A refused install must neither reach the host nor leave the hand-off set to relaunch.
    EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(), "applyUpdate"), 0);
    EXPECT_EQ(lines(readFile(handoff)).value(16), QStringLiteral("false"));

    // The host cannot start the installer: "failed", and the hand-off no longer relaunches.
    active = false;
    host.applyError = "unavailable";
    run([&](auto done) { controller->install(done); });
    EXPECT_EQ(controller->error(), QStringLiteral("failed"));
    idle(*controller);
    EXPECT_EQ(lines(readFile(handoff)).value(16), QStringLiteral("false"));
    host.applyError = "-";
    run([&](auto done) { controller->install(done); });
    EXPECT_EQ(controller->error(), QStringLiteral("failed"));

    // An empty applyError lets the host accept the call. The retry uses the package staged at the
    // start: the failures did not discard it.
    host.applyError.clear();
    run([&](auto done) { controller->install(done); });
    EXPECT_EQ(controller->error(), QString());
    EXPECT_FALSE(controller->installing());
    EXPECT_EQ(lines(readFile(handoff)).value(16), QStringLiteral("true"));
    // Two refused calls and one accepted; the attempt during the transfer adds none.
    EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(), "applyUpdate"), 3);
}

TEST_F(Download, OnlyAnInstallFolderTakesAHandOff) {
    struct Row {
        const char* name;
        // Runs inside the loop, after the support folder is cleared. Each row works in a folder of
        // its own, so no bundle affects another.
        std::function<QString()> prepare;  // makes the case and returns the executable
        bool accepted;
    };
    const QString root = m_root.path();
    // Makes the three files of an acceptable install folder. The rows below remove one of them or
    // change where the folder lies or how it is reached.
    auto makeBundle = [](const QString& folder) {
        writeFile(folder + QStringLiteral("/bundle-info"), "version=1\n");
        writeFile(folder + QStringLiteral("/bin/pelvane"), "");
        writeFile(folder + QStringLiteral("/libexec/pelvane-update"), "");
        return folder + QStringLiteral("/bin/pelvane");
    };
    const Row rows[] = {
        {"an install folder", [&] { return makeBundle(root + QStringLiteral("/a/pelvane")); }, true},
        {"no installer inside", [&] {
             const QString exe = makeBundle(root + QStringLiteral("/b/pelvane"));
             QFile::remove(root + QStringLiteral("/b/pelvane/libexec/pelvane-update"));
             return exe;
         }, false},
        {"no bundle-info", [&] {
             const QString exe = makeBundle(root + QStringLiteral("/c/pelvane"));
             QFile::remove(root + QStringLiteral("/c/pelvane/bundle-info"));
             return exe;
         }, false},
        {"not in bin/", [&] { return root + QStringLiteral("/d/pelvane-uitool"); }, false},
        {"translocated", [&] { return makeBundle(root + QStringLiteral("/AppTranslocation/x/pelvane")); }, false},
        {"a line feed in the folder name", [&] { return makeBundle(root + QStringLiteral("/e\n--relaunch\ntrue/pelvane")); }, false},
        {"the bundle is a link", [&] {
             // The folder behind the link is a complete bundle, so the refusal rests on the link
             // alone.
             makeBundle(root + QStringLiteral("/f/real"));
             QFile::link(root + QStringLiteral("/f/real"), root + QStringLiteral("/f/pelvane"));
             return root + QStringLiteral("/f/pelvane/bin/pelvane");
         }, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QDir(support).removeRecursively();
        const QString exe = row.prepare();
        // Returns nothing on success and an error code on refusal, hence the negation below.
        const auto code = install::writeHandoff({support, exe, QStringLiteral("update.zip"), 4242, 20, true});
        EXPECT_EQ(!code.has_value(), row.accepted);
        if (code) {
            EXPECT_EQ(*code, QStringLiteral("manual_install"));
        }
        EXPECT_EQ(QFile::exists(work() + QStringLiteral("/handoff")), row.accepted);
        // Both functions must agree, or the app would offer an update that it could not hand over.
        EXPECT_EQ(install::canSelfUpdateLinux(exe, 4242), row.accepted);
    }
    // A relative support folder cannot be handed to the installer.
    const QString exe = makeBundle(root + QStringLiteral("/g/pelvane"));
    EXPECT_EQ(install::writeHandoff({QStringLiteral("relative/support"), exe, QStringLiteral("update.zip"), 1, 20, true}),
              QStringLiteral("manual_install"));
    // The refusal must come before anything is created, since a relative path would land in the
    // current working directory.
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("relative")));
}

TEST_F(Download, StartUpReArmsOnlyAVerifiedNewerPackage) {
    // The running build that start-up compares with: a stored package must be newer than 20 to be
    // kept.
    host.version["build"] = "20";
    struct Row {
        const char* name;
        QByteArray build;
        QString digest;  // the stored "<size> <sha>"; empty: the right one
        qint64 staged;
        bool kept;
    };
    const Row rows[] = {
        {"newer and verified", "21", {}, 21, true},
        {"newer but changed since", "21", QStringLiteral("1000 ") + QString(64, u'1'), 0, false},
        {"newer without a digest", "21", QStringLiteral("-"), 0, false},
        {"the running build", "20", {}, 0, false},
        {"older", "19", {}, 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QDir(support).removeRecursively();
        writeFile(work() + QStringLiteral("/update.zip"), package);
        writeFile(work() + QStringLiteral("/build"), row.build);
        // A dash writes no package-digest file at all, whereas an empty string writes the true
        // size and SHA-256 of the package.
        if (row.digest != QStringLiteral("-"))
            writeFile(work() + QStringLiteral("/package-digest"),
                      (row.digest.isEmpty() ? QString::number(package.size()) + u' ' + sha() : row.digest).toUtf8());
        writeFile(work() + QStringLiteral("/apply.log"), "log");
        writeFile(work() + QStringLiteral("/21.part"), "partial");
        auto controller = start();
        EXPECT_EQ(controller->stagedBuild(), row.staged);
        EXPECT_EQ(QFile::exists(work() + QStringLiteral("/update.zip")), row.kept);
        // The test writes no hand-off, so one that exists here was made by start-up from the
        // stored package.
        EXPECT_EQ(QFile::exists(work() + QStringLiteral("/handoff")), row.kept);
        EXPECT_TRUE(QFile::exists(work() + QStringLiteral("/apply.log")));
        if (row.kept) {
            EXPECT_EQ(lines(readFile(work() + QStringLiteral("/handoff"))).value(10), QStringLiteral("21"));
            EXPECT_EQ(lines(readFile(work() + QStringLiteral("/handoff"))).value(16), QStringLiteral("false"));
        }
    }
    // Without "build" nothing goes: a partial download stays for resumption.
    QDir(support).removeRecursively();
    writeFile(work() + QStringLiteral("/20.part"), "partial");
    auto controller = start();
    EXPECT_TRUE(QFile::exists(work() + QStringLiteral("/20.part")));
}

}  // namespace
}  // namespace pelvane::ui::updates::testing

/*
 * Gives each test a temporary root with a support folder, an install folder and a package file,
 * and builds controllers that see only these. SetUp lays out the files, options() connects the
 * controller to the fixture, and start() creates a controller and waits until it is initialised.
 * The option callbacks read members such as now and executable on each call, so a test can change
 * them while a controller lives. Those callbacks hold a pointer to the fixture, so no controller
 * may outlive it.
 */
#pragma once
// An update controller on a temporary support folder, a host on the messenger, the fake
// service and an install folder the controller believes it runs from.

#include <pelvane/ui/testing/core_application.hpp>
#include <pelvane/ui/updates/update_controller.hpp>

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "test_support.hpp"

namespace pelvane::ui::updates::testing {

class ControllerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        pelvane::ui::testing::core_application();
        ASSERT_TRUE(m_root.isValid());
        support = m_root.filePath(QStringLiteral("support"));
        bundle = m_root.filePath(QStringLiteral("opt/pelvane"));
        QDir().mkpath(support);
        QDir().mkpath(bundle + QStringLiteral("/bin"));
        QDir().mkpath(bundle + QStringLiteral("/libexec"));
        writeFile(bundle + QStringLiteral("/bundle-info"), "identifier=io.pelvane.Pelvane\nversion=20\n");
        writeFile(bundle + QStringLiteral("/bin/pelvane"), "#!/bin/sh\n");
        writeFile(bundle + QStringLiteral("/libexec/pelvane-update"), "#!/bin/sh\n");
        executable = bundle + QStringLiteral("/bin/pelvane");
        package = QByteArray(1000, '\0');
        // Gives the bytes 1, 8, 15 and so on, with a pattern that repeats only after 251 bytes.
        // Content shifted by less than that differs from the original, so its hash does too.
        for (int i = 0; i < package.size(); ++i) package[i] = static_cast<char>((i * 7 + 1) % 251);
        writeFile(m_root.filePath(QStringLiteral("package.zip")), package);
    }

    static void writeFile(const QString& path, const QByteArray& bytes) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }
    // A missing file and an empty one both read as empty, so use QFile::exists where the
    // difference matters.
    static QByteArray readFile(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    QString work() const { return support + QStringLiteral("/updates/apply"); }
    QString sha() const { return QString::fromLatin1(QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex()); }
    QString packagePath() const { return m_root.filePath(QStringLiteral("package.zip")); }

    // The notice the service answers: build 20 of a 1000-byte package at /pkg/update.zip.
    std::string noticeJson(qint64 force = 0, const QString& url = {}, const QString& digest = {}, qint64 size = -1) const {
        nlohmann::json notice{{"LatestVer", "2.0.0"},      {"LatestVerCode", 20},    {"UpgradeVerCode", 20},
                              {"UpgradeSilenceDay", 3},    {"ForceUpgradeCode", force}};
        notice["PackageUrl"] = (url.isEmpty() ? service.base() + QStringLiteral("/pkg/update.zip") : url).toStdString();
        // Any negative size means the real package size, which lets a test announce 0 or a wrong
        // size on purpose.
        notice["PackageSize"] = size < 0 ? package.size() : size;
        notice["PackageSha256"] = (digest.isEmpty() ? sha() : digest).toStdString();
        return notice.dump();
    }
    void serveNotice(const std::string& body, int status = 200) {
        service.setRule("/v1/update/notice.php", {{"status", status}, {"body", body}});
    }
    void servePackage(const char* mode = "range") {
        service.setRule("/pkg/update.zip", {{"file", packagePath().toStdString()}, {"mode", mode}});
    }

    UpdateController::Options options() {
        UpdateController::Options options;
        options.ui = &messenger.ui();
        // The path is copied here, unlike the clock and the executable path below, which are read
        // from the fixture at each call.
        options.supportDirectory = [path = support] { return path; };
        options.clock = [this] { return now; };
        options.service = service.ok() ? service.endpoint() : ServiceEndpoint{QStringLiteral("https://pelvane.invalid"), {}};
        options.executablePath = [this] { return executable; };
        options.openUrl = [this](const QUrl& url) {
            opened << url.toString();
            // Opening a URL fails unless the test has queued a result; the results are used up in
            // order.
            return openResults.isEmpty() ? false : openResults.takeFirst();
        };
        // Checks run only when a test asks for one, so the requests can be counted exactly.
        options.launchCheck = false;
        options.progressInterval = std::chrono::milliseconds(0);
        return options;
    }
    std::unique_ptr<UpdateController> start(UpdateController::Options o) {
        auto controller = std::make_unique<UpdateController>(std::move(o));
        // EXPECT is needed here because ASSERT returns without a value and does not compile in a
        // function that returns one.
        EXPECT_TRUE(await([&](auto done) { controller->initialize(done); }));
        return controller;
    }
    std::unique_ptr<UpdateController> start() { return start(options()); }
    void run(const std::function<void(std::function<void()>)>& step) { ASSERT_TRUE(await(step)); }
    void idle(UpdateController& controller) { ASSERT_TRUE(await([&](auto done) { controller.whenIdle(done); })); }

    QTemporaryDir m_root;
    QString support;
    QString bundle;
    QString executable;
    QByteArray package;
    // A fixed local noon, so recorded entries fall under the day key 20261215 in any time zone.
    QDateTime now{QDate(2026, 12, 15), QTime(12, 0)};
    QStringList opened;
    QList<bool> openResults;
    channels::Messenger messenger;
    // The host is built on the messenger, so it has to be declared after it; it is then also
    // destroyed before it.
    DesktopHost host{messenger};
    FakeService service;
};

// Lines of a text file.
inline QStringList lines(const QByteArray& text) {
    QStringList out = QString::fromUtf8(text).split(u'\n');
    // A final line break leaves an empty last element, which is removed: "a\nb\n" gives two lines,
    // and empty text gives none.
    if (!out.isEmpty() && out.back().isEmpty()) out.pop_back();
    return out;
}

}  // namespace pelvane::ui::updates::testing

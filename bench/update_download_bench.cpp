// A 500 MiB update package downloaded by the update controller from a loopback HTTPS server
// (the tests' python3 fake service), against curl fetching the same file from the same server
// in the same run; with the longest stall of the UI event loop during the controller's download
// (a 1 ms timer's largest gap).
//   build/bench/pelvane-bench-update-download [MiB]

#include <pelvane/ui/updates/update_controller.hpp>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "../ui/core/updates/tests/test_support.hpp"

using namespace pelvane::ui::updates;
using namespace pelvane::ui::updates::testing;

// Times the same package download twice, first through curl and then through the update
// controller, and prints both as rows of a Markdown table. The package is written to a temporary
// folder and hashed on the way, and the fake service then serves that file under one URL for both
// runs. Both go through the measured lambda, which returns seconds and leaves the largest timer
// gap in a shared variable, so curl's gap is copied out before the controller runs. The controller
// is initialized before its timed check. A failed step ends the program with 1.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const qint64 mib = argc > 1 ? std::atoll(argv[1]) : 500;
    FakeService service;
    if (!service.start()) {
        std::cerr << "fake service: " << service.problem().toStdString() << "\n";
        return 1;
    }
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/pelvane-bench-download-XXXXXX"));
    const QString packagePath = dir.filePath(QStringLiteral("package.zip"));
    QCryptographicHash hash(QCryptographicHash::Sha256);
    {
        // The inner scope closes the file, and so flushes its buffer, before the service is told
        // to serve it.
        QFile file(packagePath);
        if (!file.open(QIODevice::WriteOnly)) return 1;
        QByteArray chunk(1 << 20, '\0');
        // The shifted term keeps the 256-byte cycle of i * 131 from repeating unchanged: byte 0 is
        // 0, while byte 512 is 0 ^ 1 = 1.
        for (int i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 131) ^ (i >> 9));
        for (qint64 i = 0; i < mib; ++i) {
            // Stamps each block with the low byte of its number, so neighbouring blocks differ;
            // block 256 is equal to block 0 again.
            chunk[0] = static_cast<char>(i);
            file.write(chunk);
            // Hashes exactly the bytes just written, which saves reading the package back for its
            // digest.
            hash.addData(chunk);
        }
    }
    const QString sha = QString::fromLatin1(hash.result().toHex());
    // MiB to bytes: the default 500 becomes 524,288,000, the size the notice announces.
    const qint64 size = mib << 20;
    service.setRule("/pkg/update.zip", {{"file", packagePath.toStdString()}});
    const QString url = service.base() + QStringLiteral("/pkg/update.zip");

    // The event loop's longest gap between 1 ms ticks while `start` runs, until it calls back.
    qint64 longest = 0;
    QElapsedTimer tick;
    QTimer probe;
    probe.setInterval(1);
    // restart() returns the milliseconds since the previous tick and begins the next gap at once,
    // so no time is lost between two readings.
    QObject::connect(&probe, &QTimer::timeout, [&] { longest = std::max(longest, tick.restart()); });
    // The callback given to start must come from the running event loop: quit() has no effect
    // before exec(), and the loop would then not end.
    auto measured = [&](const std::function<void(std::function<void()>)>& start) {
        QEventLoop loop;
        longest = 0;
        tick.start();
        probe.start();
        QElapsedTimer timer;
        timer.start();
        start([&] { loop.quit(); });
        loop.exec();
        probe.stop();
        return timer.elapsed() / 1000.0;
    };

    // curl, to a file on the same disk and synced, as the controller does; the loop only waits.
    const QString curlOut = dir.filePath(QStringLiteral("curl.zip"));
    QProcess curl;
    const double curlSeconds = measured([&](std::function<void()> done) {
        // Connected before the process starts, so its end cannot be missed.
        QObject::connect(&curl, &QProcess::finished, done);
        // With --fail an HTTP error gives a non-zero exit code, and && passes that code on without
        // running sync. The exit code checked below thus covers both commands.
        curl.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("curl -sS --fail --cacert '%1' -o '%2' '%3' && sync '%2'")
                                                                    .arg(service.caFile(), curlOut, url)});
    });
    if (curl.exitCode() != 0) return 1;
    // Saved now because the next measured run resets the shared maximum to 0.
    const qint64 curlStall = longest;
    QFile::remove(curlOut);

    // The controller: a notice for build 20 of that package, staged without asking.
    pelvane::channels::Messenger messenger;
    DesktopHost host(messenger);
    const QString support = dir.filePath(QStringLiteral("support"));
    const QString bundle = dir.filePath(QStringLiteral("opt/pelvane"));
    // Opening each path for writing is enough to create it as an empty file; its parent folder has
    // to be made first.
    for (const char* file : {"/bundle-info", "/bin/pelvane", "/libexec/pelvane-update"}) {
        QDir().mkpath(QFileInfo(bundle + QString::fromLatin1(file)).absolutePath());
        QFile f(bundle + QString::fromLatin1(file));
        if (!f.open(QIODevice::WriteOnly)) return 1;
    }
    // Chained arg() calls fill the lowest marker left, so the order must stay URL, size, digest.
    const QByteArray notice = QStringLiteral(R"({"LatestVer":"2.0.0","LatestVerCode":20,"UpgradeVerCode":20,"UpgradeSilenceDay":3,)"
                                             R"("ForceUpgradeCode":0,"PackageUrl":"%1","PackageSize":%2,"PackageSha256":"%3"})")
                                  .arg(url).arg(size).arg(sha).toUtf8();
    UpdateController::Options options;
    options.ui = &messenger.ui();
    options.supportDirectory = [support] { return support; };
    options.service = service.endpoint();
    options.executablePath = [bundle] { return bundle + QStringLiteral("/bin/pelvane"); };
    options.launchCheck = false;
    // Answers requests in place, without the network: the notice for a path ending in notice.php,
    // and for other paths a present but empty body, which differs from nullopt.
    options.fetch = [notice](const QUrl& u, const QByteArray&, UpdateController::FetchDone done) {
        done(u.path().endsWith(QLatin1String("notice.php")) ? std::optional(notice) : std::optional(QByteArray()));
    };
    UpdateController controller(options);
    if (!await([&](auto done) { controller.initialize(done); })) return 1;

    const double ours = measured([&](std::function<void()> done) { controller.check(false, false, done); });
    // The completion callback carries no result, so success is read from the controller's state.
    if (!controller.staged()) {
        std::cerr << "not staged: " << controller.error().toStdString() << "\n";
        return 1;
    }

    std::printf("| row | seconds | MiB/s | x curl |\n|---|---:|---:|---:|\n");
    std::printf("| curl (HTTPS, to disk, synced) | %.2f | %.0f | 1.00 |\n", curlSeconds, mib / curlSeconds);
    // The last column is curl's time divided by the controller's: 2 s against 4 s prints 0.50, and
    // a value above 1 means the controller was faster.
    std::printf("| update controller (download, fsync, SHA-256, stage) | %.2f | %.0f | %.2f |\n", ours, mib / ours,
                curlSeconds / ours);
    std::printf("longest event-loop gap between 1 ms ticks: %lld ms during the controller's download, "
                "%lld ms while the same loop only waited for curl\n",
                static_cast<long long>(longest), static_cast<long long>(curlStall));
    return 0;
}

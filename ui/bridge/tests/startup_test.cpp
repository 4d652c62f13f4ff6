// The engine start-up against the built engine library: shared attempts, a library built from
// another bridge definition, retries that repeat only the failed steps.

#include <pelvane/channels/messenger.hpp>
#include <pelvane/ui/bridge/engine_api.hpp>
#include <pelvane/ui/bridge/native_lib.hpp>
#include <pelvane/ui/files/receive_preferences.hpp>
#include "gui_application.hpp"
#include <pelvane/ui/testing/test_host.hpp>

#include <QDeadlineTimer>
#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using namespace pelvane::ui;

// Engine start-up on a loaded machine can take a while.
constexpr int kStartupWaitMs = 60000;

Outcome<Unit> start(bridge::NativeEngineApi& api) {
    std::optional<Outcome<Unit>> result;
    api.initialize([&](Outcome<Unit> r) { result = r; });
    EXPECT_TRUE(spin_until([&] { return result.has_value(); }, kStartupWaitMs));
    return *result;
}

// One process-wide binding: the whole sequence runs in one test.
TEST(EngineStartup, RefusedLibraryThenRetriesOfTheFailedSteps) {
    client_test_application();
    QTemporaryDir root;
    const QString good_support = root.path() + "/support";
    QString support = good_support;
    QString library = PELVANE_STUB_ENGINE;
    int library_lookups = 0;
    QStringList debug;
    pelvane::channels::Messenger messenger;
    pelvane::ui::testing::TestHost host(messenger, {false, {}});
    bridge::EngineEnvironment env;
    env.host = &messenger.ui();
    env.supportDirectory = [&] { return support; };
    env.downloadsDirectory = [&] { return std::optional<QString>(root.path() + "/downloads"); };
    env.systemLocaleName = [] { return QString("de_DE"); };
    env.debug = [&](const QString& line) { debug << line; };
    env.libraryPath = [&]() -> Outcome<QString> {
        ++library_lookups;
        return library;
    };
    bridge::NativeEngineApi api(env);

    // Two callers before the first attempt ends share it: one library lookup, one failure each.
    std::optional<Outcome<Unit>> first, second;
    api.initialize([&](Outcome<Unit> r) { first = r; });
    api.initialize([&](Outcome<Unit> r) { second = r; });
    ASSERT_TRUE(spin_until([&] { return first && second; }, kStartupWaitMs));
    EXPECT_EQ(library_lookups, 1);
    ASSERT_FALSE(first->ok());
    EXPECT_EQ(first->failure().kind, Failure::Kind::startup);
    EXPECT_EQ(first->failure().code, "startup.unexpected");
    EXPECT_EQ(second->failure().code, "startup.unexpected");
    const QString refused = QString("Engine library refused: content hash ui=%1 engine=12345").arg(bridge::records::kContentHash);
    EXPECT_TRUE(debug.contains(refused)) << debug.join("\n").toStdString();
    EXPECT_FALSE(bridge::NativeLib::instance().bound());

    // A missing library fails step 1 as well.
    library = root.path() + "/missing/libpelvane_ffi.so";
    auto missing = start(api);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.failure().code, "startup.unexpected");

    // A support path of 10,241 bytes: the engine refuses its configuration in step 3.
    library = PELVANE_ENGINE_LIBRARY;
    support = root.path() + "/" + QString(10241 - root.path().size() - 1, 'x');
    ASSERT_EQ(support.toUtf8().size(), 10241);
    auto refused_config = start(api);
    ASSERT_FALSE(refused_config.ok());
    EXPECT_EQ(refused_config.failure().code, "dashboard.invalid_configuration");
    EXPECT_TRUE(bridge::NativeLib::instance().bound());
    const int lookups = library_lookups;

    // A good path: steps 2 and 3 run again, the library is not bound again.
    support = good_support;
    QDir().mkpath(support);
    auto started = start(api);
    ASSERT_TRUE(started.ok()) << safeDiagnosticCode(started.failure()).toStdString();
    EXPECT_EQ(library_lookups, lookups);
    // Host discovery is missing here: start-up still succeeds, discovery is off.
    EXPECT_TRUE(debug.contains("Native discovery unavailable: native.missing_plugin")) << debug.join("\n").toStdString();

    std::optional<Outcome<models::DashboardSnapshot>> snapshot;
    api.dashboardSnapshot([&](Outcome<models::DashboardSnapshot> s) { snapshot = s; });
    ASSERT_TRUE(spin_until([&] { return snapshot.has_value(); }, kStartupWaitMs));
    ASSERT_TRUE(snapshot->ok());
    EXPECT_EQ(snapshot->value().discoveryStatus, models::DiscoveryStatus::denied);
    EXPECT_EQ(snapshot->value().receiveDirectory, QDir(root.path() + "/downloads/Pelvane").canonicalPath());

    // Once started, every later call shares the result.
    EXPECT_TRUE(start(api).ok());
    std::optional<Outcome<qint64>> freed;
    api.clearPrivateCache([&](Outcome<qint64> r) { freed = r; });
    ASSERT_TRUE(spin_until([&] { return freed.has_value(); }, kStartupWaitMs));
    EXPECT_TRUE(freed->ok());
}

}  // namespace

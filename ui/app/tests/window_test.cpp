// The window offscreen: the shell over a fake engine and the test host.

#include "window_fixture.hpp"
#include <QQmlExpression>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlExpression>
#include <QQmlContext>

#include <pelvane/ui/shell/app_shell_controller.hpp>

namespace pelvane::app::testing {
namespace {

DashboardDevice device(const QString& id, const QString& name, bool reachable = true) {
    DashboardDevice d;
    d.deviceId = id;
    d.displayName = name;
    d.reachable = reachable;
    d.platform = "Linux";
    d.addresses = {"10.0.0.9:40000"};
    return d;
}

[[maybe_unused]] IncomingOffer offer(const QString& id, const QString& name, qint64 items = 1) {
    IncomingOffer o;
    o.transferId = id;
    o.peerName = "Laptop";
    o.peerId = QString(32, QLatin1Char('c'));
    o.itemCount = items;
    o.primaryName = name;
    o.totalBytes = 2048;
    return o;
}

TEST_F(WindowTest, TheShellShowsTheSendTabWithDevicesAndSwitchesTabs) {
    engine.snapshot.devices = {device(QString(32, QLatin1Char('a')), "Kitchen PC")};
    startWindow();
    EXPECT_EQ(shell->currentTab(), AppShell::send);
    ASSERT_TRUE(waitFor("sendPage"));
    ASSERT_TRUE(waitFor("device-" + QString(32, QLatin1Char('a'))));
    QQuickItem* send = findVisible("send-" + QString(32, QLatin1Char('a')));
    ASSERT_NE(send, nullptr);
    EXPECT_FALSE(send->isEnabled());  // nothing selected
    click(findVisible("nav-receive"));
    EXPECT_EQ(shell->currentTab(), AppShell::receive);
    ASSERT_TRUE(waitFor("receive-ready-card"));
    EXPECT_TRUE(waitFor("receive-directory"));
    // The host learnt the receive folder and the port once.
    EXPECT_EQ(hostCalls("configure").size(), 1);
}

}  // namespace
}  // namespace pelvane::app::testing

// libApp.so through its one entry, as the host program calls it: the window loads and asks the
// host for its title. Offscreen; exits 0 when both happened, 1 otherwise.

#include <pelvane/app/app.hpp>
#include <pelvane/channels/messenger.hpp>

#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryDir>

#include <cstdio>

int main(int argc, char** argv) {
    // The platform plugin is chosen when QGuiApplication is constructed, so this has to come
    // first. A platform set by the caller is kept.
    if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir dir;
    // The variables point into a temporary directory, so a run neither reads nor changes the
    // user's own data; they are set before any of the window's code runs.
    qputenv("PELVANE_SUPPORT_DIR", dir.filePath("support").toLocal8Bit());
    qputenv("PELVANE_DOWNLOADS_DIR", dir.filePath("downloads").toLocal8Bit());
    qputenv("PELVANE_ENGINE_DIR", dir.filePath("no-engine").toLocal8Bit());  // start-up fails: the window says so
    pelvane::app::prepare();
    QGuiApplication app(argc, argv);
    pelvane::channels::Messenger messenger;
    QString title;
    pelvane::channels::MethodChannel(messenger.host(), "pelvane/desktop")
        .setMethodCallHandler([&](const pelvane::channels::MethodCall& call, pelvane::channels::MethodResult result) {
            // Other methods are answered with success too, so no caller is left waiting for a
            // reply.
            if (call.method == "setWindowTitle") title = QString::fromStdString(call.arguments.stringAt("title").value_or(""));
            result.success();
        });
    QQuickView view;
    pelvane::app::start(view, messenger);
    view.show();
    QDeadlineTimer deadline(30000);
    // Looked up afresh on each call, because the root object and the item may not exist yet; null
    // means not there so far.
    auto failed = [&] {
        return view.rootObject() ? view.rootObject()->findChild<QQuickItem*>(QStringLiteral("dashboard-failed")) : nullptr;
    };
    // Events are processed in short slices until both the title and the visible failure item are
    // there, or 30 seconds have passed.
    while ((title.isEmpty() || !failed() || !failed()->isVisible()) && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::printf("title=%s failed-start=%d\n", qPrintable(title), failed() && failed()->isVisible());
    return title == QStringLiteral("Pelvane") && failed() && failed()->isVisible() ? 0 : 1;
}

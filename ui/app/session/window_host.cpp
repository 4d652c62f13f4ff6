// pelvane-ui-window-host: the application window in a test program, with the details page and the
// Settings tab plugged in as the application has them. A stand-in host serves the
// desktop, clipboard and discovery channels (notifications go to the session bus's
// org.freedesktop.Notifications as the real host does); the engine is the real one. Reads
// commands from stdin, one per line; prints one line per event, flushed:
//   ready device_id=<id> port=<p> window=<X11 id>     once the first snapshot is shown
//   host <channel> <method> <compact JSON>            every host call
//   discover JSON        a host discovery event          -> (nothing)
//   status               -> status tab=<n> selection=<n> devices=<ids> offers=<ids> transfers=<id>:<status>,...
//   grab PATH            the window's pixels             -> grabbed PATH
//   items                the visual tree, for debugging
//   texts PREFIX         what the visible text items under the first shown item or popup whose
//                        object name starts with PREFIX show -> text "<JSON string>"... texts N
//   shapes               the texts, indicators and focus marks of the dialog on top
//                        -> shape ... lines, then "shapes end opened=<0|1>" (1: done opening)
//   drop PATH...         files dropped on the window (the host's filesDropped event)
//   quit

#include <pelvane/app/app_shell.hpp>
#include <pelvane/app/pelvane_app.hpp>
#include <pelvane/channels/messenger.hpp>
#include <pelvane/ui/details/page_hook.hpp>
#include <pelvane/ui/settings/settings_feature.hpp>
#include <pelvane/ui/shell/app_shell_controller.hpp>
#include <pelvane/ui/testing/test_host.hpp>

#include <QClipboard>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QFile>
#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QJsonDocument>
#include <QMetaEnum>
#include <QQuickItem>
#include <QQuickView>
#include <QSocketNotifier>
#include <QTextDocumentFragment>
#include <QtQml/qqmlextensionplugin.h>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>

#include <cstdio>
#include <functional>
#include <unistd.h>

Q_IMPORT_QML_PLUGIN(Pelvane_AppPlugin)

namespace {

using namespace pelvane;
using namespace pelvane::ui::models;

void out(const QString& line) {
    std::fputs(line.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

QString ids(const QStringList& list) { return list.isEmpty() ? QStringLiteral("-") : list.join(u','); }

// The first shown item, or the item of the first open popup, whose object name starts with `prefix`.
QQuickItem* shown_scope(QQuickItem* item, const QString& prefix) {
    if (!item->isVisible()) return nullptr;
    if (item->objectName().startsWith(prefix)) return item;
    for (QObject* child : item->children()) {
        if (qobject_cast<QQuickItem*>(child) || !child->objectName().startsWith(prefix)) continue;
        if (!child->property("opened").toBool()) continue;
        if (auto* content = child->property("contentItem").value<QQuickItem*>(); content && content->parentItem())
            return content->parentItem();
    }
    for (QQuickItem* child : item->childItems())
        if (QQuickItem* found = shown_scope(child, prefix)) return found;
    return nullptr;
}

// The texts visible text items under `root` show, as plain text without zero-width spaces.
void shown_texts(QQuickItem* item, qreal opacity, QStringList& out) {
    opacity *= item->opacity();
    if (!item->isVisible() || opacity <= 0) return;
    if (item->inherits("QQuickText") || item->inherits("QQuickTextEdit") || item->inherits("QQuickTextInput")) {
        QString text = item->property("text").toString();
        if (item->property("textFormat").toInt() != 0 && text.contains(u'<'))
            text = QTextDocumentFragment::fromHtml(text).toPlainText();
        text = text.remove(QChar(0x200B)).trimmed();
        if (!text.isEmpty() && item->width() > 0 && item->height() > 0) out << text;
    }
    for (QQuickItem* child : item->childItems()) shown_texts(child, opacity, out);
}

// "pelvane/desktop" and "pelvane/clipboard" as a desktop host answers them.
class StandInHost : public QObject {
public:
    StandInHost(channels::Messenger& messenger, QQuickView& view) : view_(view) {
        channels::MethodChannel(messenger.host(), "pelvane/desktop")
            .setMethodCallHandler([this](const channels::MethodCall& call, channels::MethodResult result) {
                print("pelvane/desktop", call);
                desktop(call, result);
            });
        channels::MethodChannel(messenger.host(), "pelvane/clipboard")
            .setMethodCallHandler([this](const channels::MethodCall& call, channels::MethodResult result) {
                print("pelvane/clipboard", call);
                clipboard(call, result);
            });
    }

private:
    void print(const char* channel, const channels::MethodCall& call) {
        out(QStringLiteral("host %1 %2 %3")
                .arg(QLatin1String(channel), QString::fromStdString(call.method), ui::testing::toJson(call.arguments)));
    }

    void desktop(const channels::MethodCall& call, channels::MethodResult& result) {
        const auto& a = call.arguments;
        if (call.method == "setWindowTitle") {
            view_.setTitle(a.stringAt("title") ? QString::fromStdString(*a.stringAt("title")) : QString());
        } else if (call.method == "showIncomingNotification") {
            // Plain text reaches the notification server; no markup is interpreted here.
            QDBusMessage notify = QDBusMessage::createMethodCall(
                "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "Notify");
            const QString id = QString::fromStdString(a.stringAt("id").value_or(""));
            notify << QStringLiteral("Pelvane") << notifications_.value(id, 0u) << QString()
                   << QString::fromStdString(a.stringAt("title").value_or(""))
                   << QString::fromStdString(a.stringAt("body").value_or("")) << QStringList() << QVariantMap()
                   << qint32(-1);
            const QDBusReply<uint> reply = QDBusConnection::sessionBus().call(notify, QDBus::Block, 5000);
            if (reply.isValid()) notifications_.insert(id, reply.value());
        } else if (call.method == "cancelIncomingNotification") {
            const QString id = QString::fromStdString(a.stringAt("id").value_or(""));
            if (notifications_.contains(id)) {
                QDBusMessage close = QDBusMessage::createMethodCall("org.freedesktop.Notifications",
                                                                    "/org/freedesktop/Notifications",
                                                                    "org.freedesktop.Notifications", "CloseNotification");
                close << notifications_.take(id);
                QDBusConnection::sessionBus().call(close, QDBus::Block, 5000);
            }
        }
        result.success();
    }

    void clipboard(const channels::MethodCall& call, channels::MethodResult& result) {
        if (call.method == "writeClipboard") {
            QFile file(QString::fromStdString(call.arguments.stringAt("path").value_or("")));
            if (!call.arguments.boolAt("isText").value_or(false) || !file.open(QIODevice::ReadOnly))
                return result.success(channels::Value("error:failed"));
            QGuiApplication::clipboard()->setText(QString::fromUtf8(file.read(1 << 20)));
            return result.success(channels::Value("ok"));
        }
        if (call.method == "readClipboardImage") return result.success(channels::Value::map({{"status", "no_image"}}));
        result.notImplemented();
    }

    QQuickView& view_;
    QHash<QString, uint> notifications_;
};

template <typename E>
QString enum_name(E value) {
    return QString::fromLatin1(QMetaEnum::fromType<E>().valueToKey(static_cast<int>(value)));
}

// The topmost open popup's item (the dialog on top), or none.
QQuickItem* top_popup(QQuickWindow& window) {
    for (QQuickItem* child : window.contentItem()->childItems()) {
        if (!child->inherits("QQuickOverlay")) continue;
        const auto items = child->childItems();
        for (auto it = items.rbegin(); it != items.rend(); ++it)
            if ((*it)->isVisible() && (*it)->parent() && (*it)->parent()->inherits("QQuickPopup")) return *it;
    }
    return nullptr;
}

// What a look at a dialog measures, one line each, in window pixels (the part on screen):
//   shape text|radio|check|switch|focus x,y,w,h enabled=0|1 <objectName> <text>
void print_shapes(QQuickWindow& window) {
    QQuickItem* popup = top_popup(window);
    if (!popup) return;
    const QRectF screen(QPointF(0, 0), QSizeF(window.size()));
    std::function<void(QQuickItem*, QRectF, qreal)> walk = [&](QQuickItem* item, QRectF clip, qreal opacity) {
        if (!item->isVisible()) return;
        opacity *= item->opacity();
        if (opacity < 0.01) return;
        const QRectF box = item->mapRectToScene(item->boundingRect()) & clip;
        const QString type = QString::fromLatin1(item->metaObject()->className());
        QString kind, text;
        QRectF shown = box;
        if (item->inherits("QQuickText") || item->inherits("QQuickTextInput") || item->inherits("QQuickTextEdit")) {
            text = item->property("text").toString();
            if (!text.trimmed().isEmpty()) kind = QStringLiteral("text");
            // A field's own frame and icons are not its text: only the part inside its paddings.
            const QVariant left = item->property("leftPadding");
            if (left.isValid()) {
                shown = item->mapRectToScene(QRectF(left.toReal(), item->property("topPadding").toReal(),
                                                    item->width() - left.toReal() - item->property("rightPadding").toReal(),
                                                    item->height() - item->property("topPadding").toReal() -
                                                        item->property("bottomPadding").toReal())) &
                        clip;
            }
        } else if (type.startsWith(QLatin1String("RadioIndicator"))) {
            kind = QStringLiteral("radio");
        } else if (type.startsWith(QLatin1String("CheckIndicator"))) {
            kind = QStringLiteral("check");
        } else if (type.startsWith(QLatin1String("SwitchIndicator"))) {
            kind = QStringLiteral("switch");
        } else if (type.startsWith(QLatin1String("FocusRing"))) {
            kind = QStringLiteral("focus");
        }
        if (!kind.isEmpty() && shown.width() >= 2 && shown.height() >= 2 && opacity > 0.99) {
            const QRect r = shown.toAlignedRect();
            out(QStringLiteral("shape %1 %2,%3,%4,%5 enabled=%6 %7 %8")
                    .arg(kind)
                    .arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height())
                    .arg(item->isEnabled() ? 1 : 0)
                    .arg(item->objectName().isEmpty() ? QStringLiteral("-") : item->objectName(),
                         text.left(40).simplified()));
        }
        if (item->clip()) clip &= item->mapRectToScene(item->boundingRect());
        for (QQuickItem* child : item->childItems()) walk(child, clip, opacity);
    };
    walk(popup, screen, 1.0);
}

}  // namespace

int main(int argc, char** argv) {
    // The Settings tab carries the in-app web page, which needs this before the application.
    QtWebEngineQuick::initialize();
    QGuiApplication application(argc, argv);
    QString support, downloads;
    const QStringList args = application.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--support") support = args[i + 1];
        else if (args[i] == "--downloads") downloads = args[i + 1];
    }
    if (support.isEmpty() || downloads.isEmpty()) {
        std::fputs("usage: pelvane-ui-window-host --support DIR --downloads DIR\n", stderr);
        return 2;
    }
    qputenv("PELVANE_SUPPORT_DIR", support.toLocal8Bit());
    qputenv("PELVANE_DOWNLOADS_DIR", downloads.toLocal8Bit());

    channels::Messenger messenger;
    ui::testing::TestHost discovery(messenger, {true, out});
    QQuickView view;
    view.resize(1100, 760);
    StandInHost host(messenger, view);
    app::PelvaneApp root(view, messenger);
    root.load();
    ui::details::attachDetailsPage(view);
    ui::settings::attach(root, view, messenger);
    view.show();

    auto* controller = root.shell().controller();
    bool announced = false;
    QObject::connect(controller, &ui::shell::AppShellController::changed, &root, [&] {
        if (announced || !controller->hasSnapshot()) return;
        announced = true;
        const auto& s = *controller->snapshot();
        out(QStringLiteral("ready device_id=%1 port=%2 window=%3").arg(s.localDeviceId).arg(s.listenerPort).arg(view.winId()));
    });

    QByteArray partial;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &root, [&] {
        char buffer[65536];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            input.setEnabled(false);
            return;
        }
        partial.append(buffer, n);
        for (qsizetype nl; (nl = partial.indexOf('\n')) >= 0;) {
            const QString line = QString::fromUtf8(partial.left(nl)).trimmed();
            partial.remove(0, nl + 1);
            const QString command = line.section(u' ', 0, 0);
            const QString rest = line.section(u' ', 1);
            if (command == "quit") {
                QGuiApplication::quit();
            } else if (command == "discover") {
                if (auto event = ui::testing::fromJson(rest)) discovery.sendDiscoveryEvent(*event);
            } else if (command == "drop") {
                channels::List paths;
                for (const QString& p : rest.split(u' ', Qt::SkipEmptyParts)) paths.push_back(channels::Value(p));
                channels::MethodChannel(messenger.host(), "pelvane/desktop")
                    .invokeMethod("event", channels::Value::map({{"type", "filesDropped"}, {"paths", channels::Value(paths)}}));
            } else if (command == "items") {
                // The visual tree under the window's content, for debugging a failed run.
                std::function<void(QQuickItem*, int)> dump = [&](QQuickItem* item, int depth) {
                    out(QStringLiteral("item %1%2 %3 visible=%4 enabled=%5 tab=%6 focus=%7 %8x%9")
                            .arg(QString(depth, u' '), QString::fromLatin1(item->metaObject()->className()), item->objectName())
                            .arg(item->isVisible()).arg(item->isEnabled()).arg(item->activeFocusOnTab()).arg(item->hasActiveFocus())
                            .arg(item->width()).arg(item->height()));
                    for (QQuickItem* child : item->childItems()) dump(child, depth + 1);
                };
                dump(view.contentItem(), 0);
            } else if (command == "texts") {
                QStringList texts;
                if (QQuickItem* scope = shown_scope(view.contentItem(), rest)) shown_texts(scope, 1.0, texts);
                for (const QString& text : texts)
                    out("text " + QString::fromUtf8(QJsonDocument::fromVariant(QVariantList{text}).toJson(QJsonDocument::Compact)));
                out(QStringLiteral("texts %1").arg(texts.size()));
            } else if (command == "shapes") {
                print_shapes(view);
                QQuickItem* popup = top_popup(view);
                out(QStringLiteral("shapes end opened=%1").arg(popup && popup->parent()->property("opened").toBool() ? 1 : 0));
            } else if (command == "grab") {
                view.grabWindow().save(rest);
                out("grabbed " + rest);
            } else if (command == "status") {
                QStringList devices, offers, transfers;
                if (const auto& s = controller->snapshot()) {
                    for (const auto& d : s->devices) devices << d.deviceId;
                    for (const auto& o : s->pendingOffers) offers << o.transferId;
                    for (const auto& t : s->transfers) transfers << t.transferId + u':' + enum_name(t.status);
                }
                out(QStringLiteral("status tab=%1 selection=%2 devices=%3 offers=%4 transfers=%5")
                        .arg(root.shell().currentTab())
                        .arg(root.shell().selectionCount())
                        .arg(ids(devices), ids(offers), ids(transfers)));
            }
        }
    });
    return QGuiApplication::exec();
}

/*
 * Translates channel values to and from JSON text and plays the host's end of the UI's channels in
 * tests. The constructor registers handlers on the messenger's host side; a call is first reported
 * through the print function and then answered by the test's own hook or by fixed defaults.
 * Listening on the event channel stores a sink in m_sink, which sendDiscoveryEvent later writes
 * to. Some handlers capture this, so a TestHost must stay alive for as long as the messenger can
 * still call them.
 */
#include <pelvane/ui/testing/test_host.hpp>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <cmath>
#include <limits>

namespace pelvane::ui::testing {

namespace {

const char* const kDesktop = "pelvane/desktop";
const char* const kDiscovery = "pelvane/native_discovery";
const char* const kDiscoveryEvents = "pelvane/native_discovery/events";

QJsonValue to_json(const channels::Value& v) {
    using T = channels::Value::Type;
    switch (v.type()) {
    case T::null: return QJsonValue();
    case T::boolean: return *v.boolean();
    case T::int32: return *v.int32();
    case T::int64: return static_cast<qint64>(*v.int64());
    case T::float64: return *v.float64();
    case T::string: return *v.qstring();
    case T::bytes: {
        QJsonArray a;
        for (auto b : *v.bytes()) a.push_back(int(b));
        return a;
    }
    case T::int32_list: {
        QJsonArray a;
        for (auto i : *v.int32List()) a.push_back(i);
        return a;
    }
    case T::int64_list: {
        QJsonArray a;
        for (auto i : *v.int64List()) a.push_back(static_cast<qint64>(i));
        return a;
    }
    case T::double_list: {
        QJsonArray a;
        for (auto d : *v.doubleList()) a.push_back(d);
        return a;
    }
    case T::list: {
        QJsonArray a;
        for (const auto& item : *v.list()) a.push_back(to_json(item));
        return a;
    }
    case T::map: {
        QJsonObject o;
        // JSON keys must be text, so a key with no string form is written as its debug string. If
        // two keys give the same text, the later one replaces the earlier.
        for (const auto& [key, item] : *v.asMap())
            o.insert(key.qstring().value_or(QString::fromStdString(channels::debugString(key))), to_json(item));
        return o;
    }
    }
    // The switch has no default, so a type it doesn't list ends up here as null.
    return QJsonValue();
}

// Recovers channel types from the JSON alone, so a round trip can change them: the bytes 1, 2
// become [1,2], which comes back as a general list of int32 values.
channels::Value from_json(const QJsonValue& v) {
    switch (v.type()) {
    case QJsonValue::Bool: return channels::Value(v.toBool());
    case QJsonValue::Double: {
        const double d = v.toDouble();
        // Below 9.0e15 a double holds whole numbers exactly, so the cast loses nothing; NaN and
        // infinity fail the test. 3.0 becomes an integer, while 2.5 and 1e16 stay doubles.
        if (std::floor(d) == d && std::fabs(d) < 9.0e15) {
            const auto i = static_cast<std::int64_t>(d);
            // Compared while still 64 bits wide, before narrowing: 2147483647 becomes int32,
            // 2147483648 stays int64.
            if (i >= std::numeric_limits<std::int32_t>::min() && i <= std::numeric_limits<std::int32_t>::max())
                return channels::Value(static_cast<std::int32_t>(i));
            return channels::Value(i);
        }
        return channels::Value(d);
    }
    case QJsonValue::String: return channels::Value(v.toString());
    case QJsonValue::Array: {
        channels::List list;
        for (const auto& item : v.toArray()) list.push_back(from_json(item));
        return channels::Value(std::move(list));
    }
    case QJsonValue::Object: {
        channels::Map map;
        const QJsonObject o = v.toObject();
        for (auto it = o.begin(); it != o.end(); ++it) map.emplace_back(channels::Value(it.key()), from_json(it.value()));
        return channels::Value(std::move(map));
    }
    default: return channels::Value();
    }
}

}  // namespace

QString toJson(const channels::Value& value) {
    const QJsonValue json = to_json(value);
    if (json.isObject()) return QString::fromUtf8(QJsonDocument(json.toObject()).toJson(QJsonDocument::Compact));
    if (json.isArray()) return QString::fromUtf8(QJsonDocument(json.toArray()).toJson(QJsonDocument::Compact));
    // A scalar: wrap and strip the brackets.
    QString text = QString::fromUtf8(QJsonDocument(QJsonArray{json}).toJson(QJsonDocument::Compact));
    // A true value was written as [true], six characters, so four are taken from position 1. A
    // string keeps its quotes.
    return text.mid(1, text.size() - 2);
}

std::optional<channels::Value> fromJson(const QString& text) {
    QJsonParseError error;
    // The brackets let a bare scalar parse as a document. The size check then turns away empty
    // text, which gives [], and "1,2", which gives two elements. The text null succeeds with a
    // null value, distinct from nullopt.
    const QJsonDocument doc = QJsonDocument::fromJson(("[" + text + "]").toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != 1) return std::nullopt;
    return from_json(doc.array().at(0));
}

TestHost::TestHost(channels::Messenger& messenger, Options options)
    : m_messenger(messenger), m_options(std::move(options)) {
    // Copied so that report doesn't depend on this.
    auto print = m_options.print;
    auto report = [print](const char* channel, const channels::MethodCall& call) {
        if (print)
            print(QString("host %1 %2 %3").arg(channel, QString::fromStdString(call.method), toJson(call.arguments)));
    };
    channels::MethodChannel(messenger.host(), kDesktop)
        .setMethodCallHandler([this, report](const channels::MethodCall& call, channels::MethodResult result) {
            report(kDesktop, call);
            // Looked up at call time, so setDesktopAnswer takes effect after construction too. A
            // null value inside the optional still counts as an answer.
            if (m_desktopAnswer)
                if (auto value = m_desktopAnswer(call)) return result.success(std::move(*value));
            // Security-scoped bookmarks have no counterpart here: success with no value.
            if (call.method == "restoreReceiveDirectory" || call.method == "restoreSendSources" ||
                call.method == "bookmarkSendSources" || call.method == "configure")
                result.success();
            else
                result.notImplemented();
        });
    // Without discovery no listener can set m_sink, so sendDiscoveryEvent keeps returning false.
    if (!m_options.discovery) return;
    channels::MethodChannel(messenger.host(), kDiscovery)
        .setMethodCallHandler([report](const channels::MethodCall& call, channels::MethodResult result) {
            report(kDiscovery, call);
            if (call.method == "start" || call.method == "renew" || call.method == "refresh")
                result.success();
            else
                result.notImplemented();
        });
    // The first handler runs on listen and the second on cancel; returning nullopt reports no
    // stream error.
    channels::EventChannel(messenger.host(), kDiscoveryEvents)
        .setStreamHandler({[this](const channels::Value&, channels::EventSink sink) -> std::optional<channels::StreamError> {
                               m_sink = sink;
                               return std::nullopt;
                           },
                           [this](const channels::Value&) -> std::optional<channels::StreamError> {
                               m_sink.reset();
                               return std::nullopt;
                           }});
}

bool TestHost::sendDiscoveryEvent(const channels::Value& event) {
    if (!m_sink || !m_sink->active()) return false;
    m_sink->success(event);
    return true;
}

void TestHost::sendDesktopEvent(const channels::Value& event) {
    channels::MethodChannel(m_messenger.host(), kDesktop).invokeMethod("event", event);
}

}  // namespace pelvane::ui::testing

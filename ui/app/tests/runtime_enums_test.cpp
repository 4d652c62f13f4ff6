// The enumerations the views compare by name: each name QML reads from Pelvane.Runtime is the
// value the engine writes or reads for it.

#include <pelvane/app/pelvane_app.hpp>
#include <pelvane/ui/bridge/record_mapping.hpp>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QStringList>

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace pelvane;
namespace models = ui::models;

struct Row {
    const char* name;  // as QML writes it after "Models."
    int wire;          // the engine's number
};

// The numbers the records carry: the content kind byte, the discovery status position.
constexpr Row kContentKinds[] = {
    {"SendContentType.media", 0}, {"SendContentType.files", 1},     {"SendContentType.folder", 2},
    {"SendContentType.text", 3},  {"SendContentType.clipboard", 4},
};
constexpr Row kDiscoveryStatuses[] = {
    {"DiscoveryStatus.loading", 0},
    {"DiscoveryStatus.ready", 1},
    {"DiscoveryStatus.denied", 2},
    {"DiscoveryStatus.wirelessDataDenied", 3},
};

// The values of `Models.<name>` for each row, read from a component that imports the runtime.
QVariantList qml_values(QQmlEngine& engine, const QStringList& names) {
    QStringList items;
    for (const auto& name : names) items << QStringLiteral("Models.") + name;
    const QString source = QStringLiteral("import QtQml\nimport Pelvane.Runtime\nQtObject { property var values: [%1] }")
                               .arg(items.join(QStringLiteral(", ")));
    QQmlComponent component(&engine);
    component.setData(source.toUtf8(), QUrl());
    std::unique_ptr<QObject> object(component.create());
    if (!object) {
        ADD_FAILURE() << component.errorString().toStdString();
        return {};
    }
    return object->property("values").toList();
}

TEST(RuntimeEnums, QmlNamesAreTheWireValues) {
    QQmlEngine engine;
    app::registerRuntime(engine, {});
    QStringList names;
    for (const auto& row : kContentKinds) names << row.name;
    for (const auto& row : kDiscoveryStatuses) names << row.name;
    const QVariantList values = qml_values(engine, names);
    ASSERT_EQ(values.size(), names.size());

    qsizetype i = 0;
    for (const auto& row : kContentKinds) {
        SCOPED_TRACE(row.name);
        const QVariant& value = values[i++];
        ASSERT_TRUE(value.isValid());
        EXPECT_EQ(value.toInt(), row.wire);
        EXPECT_EQ(ui::bridge::toWire(static_cast<models::SendContentType>(value.toInt())), row.wire);
    }
    for (const auto& row : kDiscoveryStatuses) {
        SCOPED_TRACE(row.name);
        const QVariant& value = values[i++];
        ASSERT_TRUE(value.isValid());
        EXPECT_EQ(value.toInt(), row.wire);
        EXPECT_EQ(static_cast<int>(ui::bridge::toWire(static_cast<models::DiscoveryStatus>(value.toInt()))), row.wire);
    }
}

}  // namespace

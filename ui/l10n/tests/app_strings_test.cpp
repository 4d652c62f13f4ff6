/*
 * Exercises AppStrings through the meta-object system and a real QML engine, the two ways QML
 * reaches it. The tests switch locales and check that properties, invokables and bindings deliver
 * the new catalogue's texts, that each switch notifies once, and that a rejected locale leaves
 * everything as it was.
 */
#include <pelvane/ui/l10n/app_strings.hpp>

#include <pelvane/ui/testing/core_application.hpp>

#include <QCoreApplication>
#include <QMetaProperty>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

using namespace pelvane::ui::l10n;

QCoreApplication& app() { return pelvane::ui::testing::core_application(); }

QString qt(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

TEST(AppStrings, EveryPlainKeyIsAPropertyRenotifiedOnALocaleChange) {
    app();
    AppStrings strings;
    const QMetaObject* meta = strings.metaObject();
    const QMetaMethod changed = QMetaMethod::fromSignal(&AppStringsBase::catalogueChanged);
    // The spy is attached after construction, so the signal from loading the initial English
    // catalogue is not counted.
    QSignalSpy spy(&strings, &AppStringsBase::catalogueChanged);

    // There is no table for Austria, so de_AT resolves by language alone and the name reads de.
    ASSERT_TRUE(strings.setLocale(QStringLiteral("de_AT")));
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(strings.localeName(), QStringLiteral("de"));
    for (std::size_t i = 0; i < plain_key_count; ++i) {
        const auto key = static_cast<PlainKey>(i);
        std::string name(detail::plain_key_info(key).name);
        // delete is a C++ keyword, so the property for that key carries a trailing underscore.
        if (name == "delete") name += "_";
        const int index = meta->indexOfProperty(name.c_str());
        ASSERT_GE(index, 0) << name;
        const QMetaProperty property = meta->property(index);
        EXPECT_EQ(property.notifySignal(), changed) << name;
        EXPECT_EQ(property.read(&strings).toString(), qt(strings.catalogue().text(key))) << name;
    }

    ASSERT_TRUE(strings.setLocale(QStringLiteral("ar")));
    EXPECT_EQ(spy.count(), 2);
    EXPECT_EQ(strings.layoutDirection(), Qt::RightToLeft);
    EXPECT_EQ(strings.property("settings").toString(), qt(strings.catalogue().settings()));

    // A language without a table changes nothing.
    EXPECT_FALSE(strings.setLocale(QStringLiteral("it_IT")));
    // Text that names no supported locale is refused with false, not an exception, and emits no
    // signal.
    EXPECT_FALSE(strings.setLocale(QStringLiteral("not a locale")));
    EXPECT_EQ(spy.count(), 2);
    EXPECT_EQ(strings.localeName(), QStringLiteral("ar"));
}

TEST(AppStrings, FormattedKeysAreInvokable) {
    app();
    AppStrings strings;
    ASSERT_TRUE(strings.setLocale(QStringLiteral("ru")));
    EXPECT_EQ(strings.layoutDirection(), Qt::LeftToRight);
    QString text;
    // Invoked by name, as QML would do it. In Russian 21 belongs to category one, hence the
    // singular файл.
    ASSERT_TRUE(QMetaObject::invokeMethod(&strings, "incomingNotificationFilesBody", Q_RETURN_ARG(QString, text),
                                          Q_ARG(QString, QStringLiteral("Laptop")), Q_ARG(qint64, 21)));
    EXPECT_EQ(text, QStringLiteral("Laptop хочет отправить 21 файл. Откройте для ответа."));
    EXPECT_EQ(strings.metaObject()->indexOfMethod("transferFiles(qint64)") >= 0, true);
    // 1000 falls in the Russian category many, and the digits are written without a grouping
    // separator.
    EXPECT_EQ(strings.transferFiles(1000), QStringLiteral("1000 файлов"));
}

// QML bindings to the texts follow a locale change without anything else being told.
TEST(AppStrings, QmlBindingsFollowALocaleChange) {
    app();
    // Declared before the engine so that it is destroyed after it; the context property only
    // points at this object.
    AppStrings strings;
    QQmlEngine engine;
    engine.rootContext()->setContextProperty(QStringLiteral("strings"), &strings);
    QQmlComponent component(&engine);
    component.setData("import QtQml\n"
                      "QtObject {\n"
                      "  property string title: strings.settings\n"
                      "  property string files: strings.current.transferFiles(3)\n"
                      "  property string remove: strings.delete_\n"
                      "  property int direction: strings.layoutDirection\n"
                      "}\n",
                      QUrl());
    // create hands ownership of the root object to the caller.
    std::unique_ptr<QObject> object(component.create());
    ASSERT_TRUE(object) << component.errorString().toStdString();
    EXPECT_EQ(object->property("title").toString(), QStringLiteral("Settings"));
    EXPECT_EQ(object->property("files").toString(), QStringLiteral("3 files"));
    EXPECT_EQ(object->property("remove").toString(), QStringLiteral("Delete"));

    ASSERT_TRUE(strings.setLocale(QStringLiteral("ar")));
    EXPECT_EQ(object->property("title").toString(), qt(strings.catalogue().settings()));
    // The count in the binding is still 3; the text changes because reading strings.current ties
    // the binding to catalogueChanged.
    EXPECT_EQ(object->property("files").toString(), QStringLiteral("3 ملفات"));
    EXPECT_EQ(object->property("direction").toInt(), int(Qt::RightToLeft));
}

}  // namespace

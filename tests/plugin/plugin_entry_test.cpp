// The plug-in as Qt's loader sees it: its metadata, the object behind
// qt_plugin_instance and the interfaces it answers to.
#include <gtest/gtest.h>

#include <QtCore/QJsonObject>
#include <QtCore/QPluginLoader>
#include <QtCore/QPointer>
#include <QtSerialBus/QCanBus>

#include "tamberqtcompat.h"

// Declared by hand and resolved at link time, so the test binary has to contain the plug-in's
// code, besides finding the plug-in file on disk.
extern "C" QObject* qt_plugin_instance();

namespace {

TEST(PluginEntry, MetadataNamesTheFactoryInterfaceClassAndKey) {
    // metaData() reads what is embedded in the file and does not create the plug-in object.
    QPluginLoader loader(QStringLiteral(TAMBER_PLUGIN_FILE));
    const QJsonObject metaData = loader.metaData();
    EXPECT_EQ(metaData.value("IID").toString(), QStringLiteral("org.qt-project.Qt.QCanBusFactory"));
    EXPECT_EQ(metaData.value("className").toString(), QStringLiteral("TamberCanBusPlugin"));
    // Qt packs its version as one byte each for major, minor and patch. The shift drops the patch,
    // so 0x060502 becomes 0x0605 and a plug-in built with another patch release still passes.
    EXPECT_EQ(metaData.value("version").toInt() >> 8, QT_VERSION >> 8) << "built against this Qt";
#ifdef QT_NO_DEBUG
    EXPECT_FALSE(metaData.value("debug").toBool()) << "a release build requires nothing";
#else
    EXPECT_TRUE(metaData.value("debug").toBool()) << "a debug build says so";
#endif
    // The whole object is compared, so an additional entry fails the test too.
    EXPECT_EQ(metaData.value("MetaData").toObject(),
              QJsonObject({{QStringLiteral("Key"), QStringLiteral("zizaridaveraruZI")}}));
    // Depends on the library path that main adds before the tests run.
    EXPECT_TRUE(QCanBus::instance()->plugins().contains(QStringLiteral("zizaridaveraruZI")));
}

TEST(PluginEntry, TheInstanceIsKeptWeaklyAndMadeAnewOnceDeleted) {
    QPointer<QObject> first = qt_plugin_instance();
    ASSERT_FALSE(first.isNull());
    EXPECT_EQ(qt_plugin_instance(), first.data());
    EXPECT_EQ(first->parent(), nullptr);
    // The new object may be given the old one's address, so comparing pointers would not prove
    // that it is new. The marker is lost only with the object itself.
    first->setProperty("tamber_test_marker", true);

    // The instance has no parent, so the test may delete it; the QPointer turns null by itself.
    delete first.data();
    EXPECT_TRUE(first.isNull());
    QObject* second = qt_plugin_instance();
    ASSERT_NE(second, nullptr);
    EXPECT_FALSE(second->property("tamber_test_marker").isValid());
    EXPECT_EQ(qt_plugin_instance(), second);
}

TEST(PluginEntry, AnswersAsItsClassAndAsTheFactoryInterface) {
    QObject* plugin = qt_plugin_instance();
    ASSERT_NE(plugin, nullptr);
    EXPECT_STREQ(plugin->metaObject()->className(), "TamberCanBusPlugin");
    auto* factory = qobject_cast<TamberCanBusFactory*>(plugin);
    ASSERT_NE(factory, nullptr);

    const struct {
        const char* name;
        // Holds the exact address expected. The factory interface is a base class of its own and
        // may lie at another address than the QObject, so the two pointers are not interchangeable
        // once they are void*.
        void* expected;
    } cases[] = {
        {"TamberCanBusPlugin", plugin},
        {TAMBER_CANBUS_FACTORY_NAME, factory},
        {"org.qt-project.Qt." TAMBER_CANBUS_FACTORY_NAME, factory},
        {"QObject", plugin},  // QObject::qt_metacast's own answer
        {"SomethingElse", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(plugin->qt_metacast(c.name), c.expected);
    }
}

}  // namespace

// The plug-in's log lines: their category, and switching them off by name.
#include <QtCore/QLoggingCategory>

#include "canbus_fixture.h"

namespace {

using namespace tamber_qt_test;

const char* const category = "tamber.canbus";

class Logging : public EmulatedAdapters {
  protected:
    void TearDown() override {
        QLoggingCategory::setFilterRules(QString());
        EmulatedAdapters::TearDown();
    }

    // Lists, connects, writes a frame and an invalid one, disconnects, and
    // writes one line of the application's own in between.
    static void useTheDevice() {
        std::unique_ptr<QCanBusDevice> device = createDevice(QStringLiteral("canfd0"));
        ASSERT_NE(device, nullptr);
        configure(device.get(), {});
        ASSERT_TRUE(device->connectDevice());
        qDebug() << "application line";
        ASSERT_TRUE(device->writeFrame(QCanBusFrame(0x1, QByteArray("x"))));
        ASSERT_TRUE(device->writeFrame(QCanBusFrame(QCanBusFrame::InvalidFrame)));
        device->interpretErrorFrame(QCanBusFrame(QCanBusFrame::ErrorFrame));
        device->disconnectDevice();
    }
};

TEST_F(Logging, EveryPluginLineIsADebugLineOfItsOwnCategoryOnByDefault) {
    DebugCapture capture;
    useTheDevice();
    const QStringList plugin = capture.lines(QtDebugMsg, category);
    EXPECT_EQ(
        plugin,
        QStringList({"Norvane VELOBUSFD Device: \"canfd0\"", "Norvane VELOBUSFD Device: \"canfd1\"",
                     "New Norvane VELOBUS Device is created: \"canfd0\"", "Norvane VELOBUSFD Device::open",
                     "Norvane VELOBUSFD Device::writeFrame", "Norvane VELOBUSFD Device::writeFrame",
                     "Norvane VELOBUSFD Device::writeFrame -> unknown or error frame.",
                     "Norvane VELOBUSFD Device::interpretErrorFrame", "Norvane VELOBUSFD Device::close",
                     "Norvane VELOBUS Device is destoyed."}));
    // Nothing else of the plug-in's goes through another category.
    EXPECT_EQ(capture.lines(QtDebugMsg, "default"), QStringList({"application line"}));
    EXPECT_EQ(capture.lines().size(), plugin.size() + 1);
}

TEST_F(Logging, RulesOnTheCategorySwitchThePluginOffAndLeaveTheApplicationOn) {
    const char* const rules[] = {"tamber.*.debug=false", "tamber.canbus.debug=false"};
    for (const char* rule : rules) {
        SCOPED_TRACE(rule);
        QLoggingCategory::setFilterRules(QString::fromLatin1(rule));
        DebugCapture capture;
        useTheDevice();
        EXPECT_EQ(capture.lines(), QStringList({"application line"}));
    }
}

}  // namespace

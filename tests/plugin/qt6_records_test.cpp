// What Qt 6 adds to the records and the device: the plug-in key and alias of
// each QCanBusDeviceInfo, QCanBusDevice::deviceInfo, and the controller reset
// and bus status, which this plug-in leaves to QCanBusDevice.
#include "canbus_fixture.h"

namespace {

using namespace tamber_qt_test;

// QCanBusDevice with nothing of its own: the base class's behaviour to
// compare with.
class PlainDevice : public QCanBusDevice {
  public:
    // This and the other overrides are there because they are pure virtual in QCanBusDevice; they
    // do the least that lets the class be created and connected.
    bool writeFrame(const QCanBusFrame&) override { return false; }
    QString interpretErrorFrame(const QCanBusFrame&) override { return QString(); }

  protected:
    bool open() override {
        // connectDevice() leaves it to open() to report the connected state. Without this the
        // reference device would never compare equal to a connected one.
        setState(QCanBusDevice::ConnectedState);
        return true;
    }
    void close() override { setState(QCanBusDevice::UnconnectedState); }
};

// Compares field by field with EXPECT, so one run reports every field that differs.
void expectSameInfo(const QCanBusDeviceInfo& actual, const QCanBusDeviceInfo& expected) {
    EXPECT_EQ(actual.plugin(), expected.plugin());
    EXPECT_EQ(actual.name(), expected.name());
    EXPECT_EQ(actual.serialNumber(), expected.serialNumber());
    EXPECT_EQ(actual.description(), expected.description());
    EXPECT_EQ(actual.alias(), expected.alias());
    EXPECT_EQ(actual.channel(), expected.channel());
    EXPECT_EQ(actual.isVirtual(), expected.isVirtual());
    EXPECT_EQ(actual.hasFlexibleDataRate(), expected.hasFlexibleDataRate());
}

class Qt6Records : public EmulatedAdapters {};

TEST_F(Qt6Records, EveryListedAdapterNamesThePluginAndHasNoAlias) {
    const QList<QCanBusDeviceInfo> infos = availableDevices();
    // Checked first because the loop would pass without testing anything on an empty list.
    ASSERT_EQ(infos.size(), 2);
    for (const QCanBusDeviceInfo& info : infos) {
        SCOPED_TRACE(info.name().toStdString());
        EXPECT_EQ(info.plugin(), pluginKey);
        EXPECT_TRUE(info.alias().isEmpty());
    }
}

TEST_F(Qt6Records, ADeviceDescribesItselfAsTheEnumerationListedIt) {
    const QList<QCanBusDeviceInfo> infos = availableDevices();
    ASSERT_EQ(infos.size(), 2);
    for (const QCanBusDeviceInfo& listed : infos) {
        SCOPED_TRACE(listed.name().toStdString());
        std::unique_ptr<QCanBusDevice> device = createDevice(listed.name());
        ASSERT_NE(device, nullptr);
        // Compared before connecting and again while connected, since opening the adapter must not
        // alter what the device says about itself.
        expectSameInfo(device->deviceInfo(), listed);
        configure(device.get(), Settings());
        ASSERT_TRUE(device->connectDevice());
        expectSameInfo(device->deviceInfo(), listed);
        device->disconnectDevice();
    }
}

TEST_F(Qt6Records, ControllerResetAndBusStatusAreQCanBusDevicesOwn) {
    std::unique_ptr<QCanBusDevice> device = connected(QStringLiteral("canfd0"));
    ASSERT_NE(device, nullptr);
    // Brought to the connected state like the real device, so that any difference found below
    // comes from the plug-in and not from the state.
    PlainDevice plain;
    ASSERT_TRUE(plain.connectDevice());
    // Taken after connecting, which sends requests of its own; only requests made from here on
    // would make the later comparison fail.
    const std::vector<int> requestsBefore = requests(first);

    EXPECT_EQ(device->hasBusStatus(), plain.hasBusStatus());
    EXPECT_EQ(device->busStatus(), plain.busStatus());
    // Reset on both devices, so that whatever error the base class sets for it is set on both
    // before error, text and state are compared.
    device->resetController();
    plain.resetController();
    EXPECT_EQ(device->error(), plain.error());
    EXPECT_EQ(device->errorString(), plain.errorString());
    EXPECT_EQ(device->state(), plain.state());
    // Nothing reached the adapter, and the connection still carries frames.
    EXPECT_EQ(requests(first), requestsBefore);
    // The reset must leave the channel usable: this is the first frame written, so exactly one is
    // expected at the adapter.
    ASSERT_TRUE(device->writeFrame(QCanBusFrame(0x42, QByteArray("after"))));
    EXPECT_EQ(sentFrames(first).size(), 1u);
}

}  // namespace

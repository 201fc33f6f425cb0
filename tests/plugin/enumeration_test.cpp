// Listing adapters and creating devices through QCanBus.
#include <QtCore/QPluginLoader>

#include "canbus_fixture.h"
#include "tamberqtcompat.h"

namespace {

using namespace tamber_qt_test;

// The tests start with two adapters listed, first and second. A test that wants another set calls
// tamber_emu_reset(), attaches its own and no longer uses first or second.
class Enumeration : public EmulatedAdapters {
  protected:
    // The factory object QCanBus uses (one loaded file, one instance).
    static TamberCanBusFactory* factory() {
        // Qt keeps a loaded plugin and its root object until unload() is called, so the pointer
        // stays valid after this local loader is gone. The result is null if the file does not
        // load or holds another type, so a caller has to check it.
        QPluginLoader loader(QStringLiteral(TAMBER_PLUGIN_FILE));
        return qobject_cast<TamberCanBusFactory*>(loader.instance());
    }
};

TEST_F(Enumeration, DescribesEveryAvailableAdapterAndLogsItsName) {
    DebugCapture capture;
    // The capture has to be in place before this call, because the log lines come out while the
    // adapters are listed.
    const QList<QCanBusDeviceInfo> infos = availableDevices();
    ASSERT_EQ(infos.size(), 2);
    for (int i = 0; i < infos.size(); ++i) {
        SCOPED_TRACE(i);
        const QCanBusDeviceInfo& info = infos.at(i);
        EXPECT_EQ(info.name(), QStringLiteral("canfd%1").arg(i));
        EXPECT_EQ(info.serialNumber(), QString::number(i));
        EXPECT_EQ(info.description(), QStringLiteral("norvane velobusFD device"));
        EXPECT_EQ(info.channel(), 0);
        EXPECT_FALSE(info.isVirtual());
        EXPECT_TRUE(info.hasFlexibleDataRate());
    }
    EXPECT_EQ(capture.lines(),
              QStringList({"Norvane VELOBUSFD Device: \"canfd0\"", "Norvane VELOBUSFD Device: \"canfd1\""}));
}

TEST_F(Enumeration, NamesAndSerialNumbersCarryTheDecimalScanIndexUpToAFullList) {
    // A scan that fills all 32 records still lists them; a 33rd adapter is
    // never looked at.
    const struct {
        int attached;
        int listed;
    } cases[] = {{13, 13}, {31, 31}, {32, 32}, {33, 32}};
    // Each pass starts from an emptied emulator, so the names count from canfd0 again. With 33
    // attached, the last name listed is canfd31.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attached);
        tamber_emu_reset();
        for (int i = 0; i < c.attached; ++i) tamber_emu_attach(nullptr, 1);
        const QList<QCanBusDeviceInfo> infos = availableDevices();
        ASSERT_EQ(infos.size(), c.listed);
        for (int i = 0; i < infos.size(); ++i) {
            EXPECT_EQ(infos.at(i).name(), QStringLiteral("canfd%1").arg(i));
            EXPECT_EQ(infos.at(i).serialNumber(), QString::number(i));
        }
        EXPECT_NE(createDevice(QStringLiteral("canfd%1").arg(c.listed - 1)), nullptr);
    }
}

TEST_F(Enumeration, NoAdapterListsNothingAndCreatesNothing) {
    tamber_emu_reset();
    EXPECT_TRUE(availableDevices().isEmpty());
    EXPECT_EQ(createDevice(QStringLiteral("canfd0")), nullptr);
}

TEST_F(Enumeration, OnlyAListedNameGivesADevice) {
    // An adapter in use keeps its place in the scan: canfd0 drops out of the list, but second
    // stays canfd1 and does not move up.
    tamber_emu_fail(first, TAMBER_EMU_FAIL_OPEN, 0);  // reported in use
    // Near misses of canfd1, the one listed name, among them another case, a leading zero and a
    // leading space. The whole string has to match; a lookup that parsed the number would accept
    // canfd01.
    const char* const unlisted[] = {"canfd0", "CANFD1", "canfd01", "canfd2", " canfd1", ""};
    for (const char* name : unlisted) {
        SCOPED_TRACE(name);
        EXPECT_EQ(createDevice(QString::fromLatin1(name)), nullptr);
    }
    EXPECT_NE(createDevice(QStringLiteral("canfd1")), nullptr);
}

// Only a name not listed writes the factory's message: an empty listing
// and a device created leave it as it was.
TEST_F(Enumeration, TheFactoryWritesTheErrorMessageOnlyForANameNotListed) {
    // The test calls the factory directly because it has to pass its own message string, or null.
    TamberCanBusFactory* plugin = factory();
    ASSERT_NE(plugin, nullptr);
    QString message = QStringLiteral("untouched");
    tamber_emu_reset();
    EXPECT_TRUE(plugin->availableDevices(&message).isEmpty());
    EXPECT_EQ(message, QStringLiteral("untouched"));
    EXPECT_EQ(plugin->createDevice(QStringLiteral("canfd0"), &message), nullptr);
    EXPECT_EQ(message, QStringLiteral("canfd0: no available adapter has this name (listed: none)"));
    tamber_emu_attach(nullptr, 0);
    EXPECT_EQ(plugin->createDevice(QStringLiteral("CANFD0"), &message), nullptr);
    EXPECT_EQ(message, QStringLiteral("CANFD0: no available adapter has this name (listed: canfd0)"));
    message = QStringLiteral("untouched");
    // The factory hands over a raw pointer that the caller owns, hence the unique_ptr. The other
    // createDevice calls here return null and leave nothing to free.
    std::unique_ptr<QCanBusDevice> device(plugin->createDevice(QStringLiteral("canfd0"), &message));
    EXPECT_NE(device, nullptr);
    EXPECT_EQ(message, QStringLiteral("untouched"));
    // A caller that passes no message is spared.
    EXPECT_EQ(plugin->createDevice(QStringLiteral("canfd9"), nullptr), nullptr);
}

TEST_F(Enumeration, AfterAnUnplugANameOpensTheAdapterNowListedUnderIt) {
    ASSERT_EQ(availableDevices().size(), 2);
    // Unlike an adapter in use, an unplugged one leaves the scan, so second moves from index 1 to
    // 0 and takes over the name canfd0.
    tamber_emu_unplug(first);
    const QList<QCanBusDeviceInfo> infos = availableDevices();
    ASSERT_EQ(infos.size(), 1);
    EXPECT_EQ(infos.at(0).name(), QStringLiteral("canfd0"));

    std::unique_ptr<QCanBusDevice> device = connected(QStringLiteral("canfd0"));
    ASSERT_NE(device, nullptr);
    // The name does not tell which adapter was opened, so the emulator is asked, and the frame
    // written next must turn up at second.
    EXPECT_EQ(tamber_emu_is_open(second), 1);
    ASSERT_TRUE(device->writeFrame(QCanBusFrame(0x321, QByteArray("B"))));
    EXPECT_EQ(sentFrames(second).size(), 1u);
}

TEST_F(Enumeration, PathsDifferingInCaseOrLengthAreDifferentAdapters) {
    tamber_emu_reset();
    // The second path differs from the first only in the case of its last letter, and the third
    // adds one letter to the first. A comparison that ignored case or stopped at the shorter
    // length would mix them up.
    const char* const paths[] = {"\\\\?\\usb#tamber#path#x", "\\\\?\\usb#tamber#path#X",
                                 "\\\\?\\usb#tamber#path#xy"};
    std::vector<tamber_emu_adapter*> adapters;
    for (const char* path : paths) adapters.push_back(tamber_emu_attach(path, 0));
    ASSERT_EQ(availableDevices().size(), 3);

    for (size_t i = 0; i < adapters.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        std::unique_ptr<QCanBusDevice> device = connected(QStringLiteral("canfd%1").arg(i));
        ASSERT_NE(device, nullptr);
        for (size_t j = 0; j < adapters.size(); ++j)
            EXPECT_EQ(tamber_emu_is_open(adapters[j]), i == j ? 1 : 0);
        // The adapter must be closed before the next pass, which expects only the adapter at its
        // own index to be open.
        device->disconnectDevice();
    }
}

TEST_F(Enumeration, AConnectedAdapterIsNotListedAndKeepsWorking) {
    std::unique_ptr<QCanBusDevice> device = connected(QStringLiteral("canfd0"));
    ASSERT_NE(device, nullptr);
    // This scan runs while canfd0 is held open; the frames exchanged at the end show that it did
    // not disturb the connection.
    const QList<QCanBusDeviceInfo> infos = availableDevices();
    ASSERT_EQ(infos.size(), 1);
    EXPECT_EQ(infos.at(0).name(), QStringLiteral("canfd1"));

    expectFramesFlow(device.get(), first, 0x10);
}

}  // namespace

// The plug-in's log lines: their category, and switching them off by name.
#include <QtCore/QLoggingCategory>

#include "canbus_fixture.h"
#include "emulated_device.h"

namespace {

using namespace tamber_qt_test;

// Runs a plug-in device on emulated adapters through listing, connecting, writing and
// disconnecting, and compares the log lines with exact texts, by severity and category. A
// DebugCapture collects what is written while it lives, so where a test creates it decides which
// steps count. Filter rules hold for the whole process: tests that need other rules set them
// before the device is used, and the fixture puts the usual ones back. For refusals, the text
// logged as a warning must also reach the application, as the device's error or as the message of
// createDevice.
const char* const category = "tamber.canbus";

class Logging : public EmulatedAdapters {
  protected:
    void TearDown() override {
        // setFilterRules replaces the rules of the whole process, so without this a rule from one
        // test would still hold in the next. These are the rules main() starts with.
        QLoggingCategory::setFilterRules(debugLinesOn);
        EmulatedAdapters::TearDown();
    }

    // Lists, connects, writes a frame and an invalid one, disconnects, and
    // writes one line of the application's own in between.
    static void useTheDevice() {
        std::unique_ptr<QCanBusDevice> device = createDevice(QStringLiteral("canfd0"));
        // A failed ASSERT leaves only this helper, not the test that called it; the comparison of
        // lines there still runs.
        ASSERT_NE(device, nullptr);
        configure(device.get(), {});
        ASSERT_TRUE(device->connectDevice());
        // Goes to Qt's "default" category, so the tests can tell the application's output from the
        // plug-in's.
        qDebug() << "application line";
        ASSERT_TRUE(device->writeFrame(QCanBusFrame(0x1, QByteArray("x"))));
        // The invalid frame is accepted with true as well; what sets it apart is a second log line
        // after its writeFrame line.
        ASSERT_TRUE(device->writeFrame(QCanBusFrame(QCanBusFrame::InvalidFrame)));
        device->interpretErrorFrame(QCanBusFrame(QCanBusFrame::ErrorFrame));
        // The device is destroyed on return, while the caller's capture still lives, so the line
        // from its destructor is captured too.
        device->disconnectDevice();
    }
};

// As with Qt's own categories: without a rule, no debug line, and the
// warnings stay on.
TEST_F(Logging, TheDebugLinesAreOffByDefault) {
    QLoggingCategory::setFilterRules(QString());
    DebugCapture capture;
    useTheDevice();
    EXPECT_TRUE(capture.lines(QtDebugMsg, category).isEmpty());
    EXPECT_EQ(capture.lines(), QStringList({"application line"}));
}

TEST_F(Logging, EveryPluginLineIsADebugLineOfItsOwnCategoryOnByItsRule) {
    QLoggingCategory::setFilterRules(debugLinesOn);
    DebugCapture capture;
    useTheDevice();
    const QStringList plugin = capture.lines(QtDebugMsg, category);
    // Order and text must match exactly. The first two lines come from the listing that
    // createDevice makes. The timing line adds up: 1 + 83 + 12 = 96 quanta per bit, sampled after
    // 1 + 83 = 84 of them, and 84 / 96 = 0.875, the 875 per mille shown. That sign is not Latin-1,
    // hence fromUtf8.
    EXPECT_EQ(
        plugin,
        QStringList({"Norvane VELOBUSFD Device: \"canfd0\"", "Norvane VELOBUSFD Device: \"canfd1\"",
                     "New Norvane VELOBUS Device is created: \"canfd0\"", "Norvane VELOBUSFD Device::open",
                     QString::fromUtf8("canfd0: nominal 500000 bit/s: brp 1 tseg1 83 tseg2 12 sjw 1, 500000 "
                                       "bit/s reached, sample point 875\u2030"),
                     "Norvane VELOBUSFD Device::writeFrame", "Norvane VELOBUSFD Device::writeFrame",
                     "Norvane VELOBUSFD Device::writeFrame -> unknown or error frame.",
                     "Norvane VELOBUSFD Device::interpretErrorFrame", "Norvane VELOBUSFD Device::close",
                     "Norvane VELOBUS Device is destoyed."}));
    // Nothing else of the plug-in's goes through another category.
    EXPECT_EQ(capture.lines(QtDebugMsg, "default"), QStringList({"application line"}));
    // The one extra line is the application's; a plug-in line of another severity or category
    // would raise the total.
    EXPECT_EQ(capture.lines().size(), plugin.size() + 1);
}

TEST_F(Logging, RulesOnTheCategorySwitchThePluginOffAndLeaveTheApplicationOn) {
    // One rule by wildcard, one by the full name. The trailing ".debug" selects the message type,
    // and "default" matches neither pattern.
    const char* const rules[] = {"tamber.*.debug=false", "tamber.canbus.debug=false"};
    for (const char* rule : rules) {
        SCOPED_TRACE(rule);
        QLoggingCategory::setFilterRules(QString::fromLatin1(rule));
        DebugCapture capture;
        useTheDevice();
        EXPECT_EQ(capture.lines(), QStringList({"application line"}));
    }
}

// One way for a connect to fail, by the settings alone or by a fault injected into the first
// adapter, with the exact warning expected.
struct RefusalCase {
    const char* what;
    int fault;  // 0: none
    // For TAMBER_EMU_FAIL_REQUEST, the request to refuse; 0 in the other rows.
    uint32_t faultArg;
    Settings settings;
    const char* warning;
};

// The first four rows fail by their settings alone. Of the rows with a fault, only the one for
// data timing turns CAN FD on, since it needs a data phase to configure.
const RefusalCase refusalCases[] = {
    {"no bitrate set", 0, 0, {unset}, "canfd0: no bitrate set"},
    {"CAN FD without a data bitrate", 0, 0, {500000, true}, "canfd0: no data bitrate set for CAN FD"},
    {"no timing reaches the bitrate",
     0,
     0,
     {10},
     "canfd0: no bit timing reaches 10 bit/s within the adapter's limits"},
    {"no timing reaches the data bitrate",
     0,
     0,
     {500000, true, 10},
     "canfd0: no bit timing reaches 500000 bit/s with a data phase of 10 bit/s within the adapter's limits"},
    {"the adapter does not open",
     TAMBER_EMU_FAIL_OPEN,
     0,
     {},
     "canfd0: adapter in use (it cannot be opened)"},
    {"the user may not open the adapter",
     TAMBER_EMU_FAIL_OPEN_DENIED,
     0,
     {},
     "canfd0: no permission to open the adapter (is the udev rule installed?)"},
    {"the interface is refused",
     TAMBER_EMU_FAIL_INIT,
     0,
     {},
     "canfd0: the adapter's USB interface cannot be claimed"},
    {"the limits request is refused",
     TAMBER_EMU_FAIL_REQUEST,
     TAMBER_REQ_CAPABILITIES,
     {},
     "canfd0: the adapter refused the request for its timing limits"},
    {"no read can be posted",
     TAMBER_EMU_FAIL_POST_READ,
     0,
     {},
     "canfd0: no receive read can be posted on the adapter"},
    {"the timing request is refused",
     TAMBER_EMU_FAIL_REQUEST,
     TAMBER_REQ_TIMING,
     {},
     "canfd0: the adapter refused the bit timing request"},
    {"the data timing request is refused",
     TAMBER_EMU_FAIL_REQUEST,
     TAMBER_REQ_DATA_TIMING,
     {500000, true, 2000000},
     "canfd0: the adapter refused the data-phase bit timing request"},
    {"the start is refused",
     TAMBER_EMU_FAIL_REQUEST,
     TAMBER_REQ_MODE,
     {},
     "canfd0: the adapter refused the request to start or stop the channel"},
};

TEST_F(Logging, AFailedConnectWritesOneWarningWithTheReasonThatErrorStringGives) {
    for (const RefusalCase& c : refusalCases) {
        // Passes over just this row where the fault cannot be injected; rows without a fault
        // always run.
        if (c.fault != 0 && !tamber_test::injectable(c.fault)) continue;
        SCOPED_TRACE(c.what);
        std::unique_ptr<QCanBusDevice> device = createDevice(QStringLiteral("canfd0"));
        ASSERT_NE(device, nullptr);
        configure(device.get(), c.settings);
        // Set only after createDevice: an adapter that fails to open is left out of the listing,
        // and creation would fail before any connect.
        if (c.fault != 0) tamber_emu_fail(first, c.fault, c.faultArg);
        DebugCapture capture;
        ErrorLog errors(device.get());
        EXPECT_FALSE(device->connectDevice());
        EXPECT_EQ(capture.lines(QtWarningMsg), QStringList({QString::fromLatin1(c.warning)}));
        // The line above counts warnings of every category; this one shows that the single warning
        // is the plug-in's.
        EXPECT_EQ(capture.lines(QtWarningMsg, category).size(), 1);
        expectOneError(device.get(), errors, QCanBusDevice::ConnectionError, QString::fromLatin1(c.warning));
        // Otherwise the fault would still be there when the next row lists the adapters to create
        // its device.
        tamber_emu_clear_faults(first);
    }
}

TEST_F(Logging, AConnectThatWorksWarnsOfNothing) {
    DebugCapture capture;
    std::unique_ptr<QCanBusDevice> device = connected(QStringLiteral("canfd0"), {500000, true, 2000000});
    ASSERT_NE(device, nullptr);
    device->disconnectDevice();
    EXPECT_TRUE(capture.lines(QtWarningMsg).isEmpty());
}

TEST_F(Logging, ASecondDeviceOfTheNameWarnsThatTheAdapterIsInUse) {
    // Both are created before either connects, so the refusal comes from connectDevice and not
    // from creation.
    std::unique_ptr<QCanBusDevice> holder = createDevice(QStringLiteral("canfd0"));
    std::unique_ptr<QCanBusDevice> other = createDevice(QStringLiteral("canfd0"));
    ASSERT_NE(holder, nullptr);
    ASSERT_NE(other, nullptr);
    configure(holder.get(), {});
    configure(other.get(), {});
    ASSERT_TRUE(holder->connectDevice());
    DebugCapture capture;
    ErrorLog errors(other.get());
    EXPECT_FALSE(other->connectDevice());
    // Worded differently from the "it cannot be opened" of a failed open: here the holder is
    // another device of the same name.
    const QString reason = QStringLiteral("canfd0: adapter in use (another device of this name holds it)");
    EXPECT_EQ(capture.lines(QtWarningMsg, category), QStringList({reason}));
    expectOneError(other.get(), errors, QCanBusDevice::ConnectionError, reason);
    // The holder is not disturbed.
    EXPECT_EQ(holder->state(), QCanBusDevice::ConnectedState);
    EXPECT_EQ(holder->error(), QCanBusDevice::NoError);
}

TEST_F(Logging, CreatingADeviceOfANameNotListedWarnsAndTellsTheApplicationWithTheListing) {
    tamber_emu_fail(first, TAMBER_EMU_FAIL_OPEN, 0);  // canfd0 reported in use
    // The second name differs from the listed canfd1 only in case, so it shows that names are
    // matched case-sensitively.
    const struct {
        const char* name;
        const char* warning;
    } cases[] = {
        {"canfd0", "canfd0: no available adapter has this name (listed: canfd1)"},
        {"CANFD1", "CANFD1: no available adapter has this name (listed: canfd1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DebugCapture capture;
        QString message;
        // Calls QCanBus directly to get at the error message, which must equal the warning.
        EXPECT_EQ(QCanBus::instance()->createDevice(pluginKey, QString::fromLatin1(c.name), &message),
                  nullptr);
        EXPECT_EQ(capture.lines(QtWarningMsg, category), QStringList({QString::fromLatin1(c.warning)}));
        EXPECT_EQ(message, QString::fromLatin1(c.warning));
    }
    // Leaves no adapter at all, so the listing in the message reads "none".
    tamber_emu_reset();
    DebugCapture capture;
    QString message;
    EXPECT_EQ(QCanBus::instance()->createDevice(pluginKey, QStringLiteral("canfd0"), &message), nullptr);
    const QString none = QStringLiteral("canfd0: no available adapter has this name (listed: none)");
    EXPECT_EQ(capture.lines(QtWarningMsg, category), QStringList({none}));
    EXPECT_EQ(message, none);
}

// Both are left out of the listing; only the one the user may not open is
// named, by its path, since no interface name reaches it.
TEST_F(Logging, AnAdapterTheUserMayNotOpenIsLeftOutWithAWarningAndOneInUseWithout) {
    TAMBER_SKIP_UNLESS_INJECTABLE(TAMBER_EMU_FAIL_OPEN_DENIED);
#ifdef TAMBER_TESTBED_SUITE
    // There the scan finds adapters by their OS descriptors, which it cannot
    // read from one it may not open: it never reaches the trial open.
    GTEST_SKIP() << "discovery on the libusb testbed cannot recognise an adapter it may not open";
#endif
    tamber_emu_reset();
    tamber_emu_adapter* held = tamber_emu_attach("\\\\?\\held", 0);
    tamber_emu_adapter* denied = tamber_emu_attach("\\\\?\\no-rule", 0);
    tamber_emu_fail(held, TAMBER_EMU_FAIL_OPEN, 0);
    tamber_emu_fail(denied, TAMBER_EMU_FAIL_OPEN_DENIED, 0);
    {
        DebugCapture capture;
        EXPECT_TRUE(availableDevices().isEmpty());
        EXPECT_EQ(
            capture.lines(QtWarningMsg, category),
            QStringList({"\\\\?\\no-rule: no permission to open the adapter (is the udev rule installed?)"}));
    }
    EXPECT_FALSE(tamber_emu_is_open(denied));
    // The scan must close whatever it opened on the way.
    EXPECT_EQ(tamber_emu_live_handles(), 0u);

    // Only this fault is lifted; the other adapter still fails to open.
    tamber_emu_clear_faults(denied);  // the rule installed
    DebugCapture capture;
    const QList<QCanBusDeviceInfo> infos = availableDevices();
    ASSERT_EQ(infos.size(), 1);
    // Not canfd0: the adapter in use is left out of the listing but still takes up its number.
    EXPECT_EQ(infos.at(0).name(), QStringLiteral("canfd1"));
    EXPECT_TRUE(capture.lines(QtWarningMsg, category).isEmpty());
}

}  // namespace

// Connecting and disconnecting: the requests the adapter receives, the states
// the device passes through, and the failures.
#include "canbus_fixture.h"

namespace {

using namespace tamber_qt_test;
using State = QCanBusDevice::CanBusDeviceState;

constexpr State unconnected = QCanBusDevice::UnconnectedState;
constexpr State connecting = QCanBusDevice::ConnectingState;
constexpr State connectedState = QCanBusDevice::ConnectedState;
constexpr State closing = QCanBusDevice::ClosingState;

// What tamber_dev_open asks: byte order, configuration, both sets of limits.
const std::vector<int> openRequests = {TAMBER_REQ_BYTE_ORDER, TAMBER_REQ_DEVICE_CONFIG,
                                       TAMBER_REQ_CAPABILITIES, TAMBER_REQ_DATA_CAPABILITIES};

// The first list is taken by value, so the caller's stays as it was and openRequests can serve
// every expected sequence. failureCases calls this while it is being initialised, so openRequests
// has to stay defined above that table.
std::vector<int> concat(std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A bit is one fixed quantum plus the three segments, each quantum lasting brp clock ticks. With
// brp 1, 83 quanta before the sample point and 12 after it, a bit has 1 + 83 + 12 = 96 quanta, and
// 48 MHz / 96 is 500000 bit/s. A brp of 0, as in a timing left zeroed, gives 0 instead of a
// division by zero.
double bitrateOf(const tamber_timing& timing, double clockHz) {
    const double quanta = 1.0 + timing.prop_seg + timing.phase_seg1 + timing.phase_seg2;
    return timing.brp == 0 ? 0 : clockHz / (timing.brp * quanta);
}

// The mode requests of the log: {mode, flags} each.
std::vector<std::pair<uint32_t, uint32_t>> modeRequests(const tamber_emu_adapter* adapter) {
    std::vector<std::pair<uint32_t, uint32_t>> modes;
    // The log holds every control transfer since it was last cleared, so a caller that wants the
    // requests of one operation clears it first or looks at the last entry alone.
    for (const tamber_emu_control& entry : control_log(adapter)) {
        if (entry.setup[1] != TAMBER_REQ_MODE) continue;
        // Bytes 2 and 3 of the setup packet are its 16-bit value, low byte first, and carry the
        // channel number here.
        EXPECT_EQ(entry.setup[2] | entry.setup[3] << 8, 0) << "channel 0";
        // The payload is two 32-bit words, the mode at byte 0 and the flags at byte 4.
        modes.emplace_back(u32(entry.data), u32(entry.data + 4));
    }
    return modes;
}

// One successful connect: the settings applied and what the adapter must have received for them.
struct ConnectCase {
    const char* what;
    Settings settings;
    // The flags of the started channel, compared whole: 0x2 stands for loop-back and 0x100 for CAN
    // FD, so both together are 0x102. An unexpected extra bit fails the case too.
    uint32_t flags;
    double dataBitRate;  // 0: no data-phase timing is sent
};

// A QVariant() or a missing value is invalid, which configure skips, so the device keeps its
// default for that key. The last row shows that a data bitrate counts for nothing while CAN FD is
// off: no flag and no data-phase timing.
const ConnectCase connectCases[] = {
    {"classic 500000", {500000, false}, 0, 0},
    {"CAN FD 500000/2000000 with loop-back", {500000, true, 2000000, true}, 0x102, 2000000},
    {"CAN FD 500000/2000000", {500000, true, 2000000}, 0x100, 2000000},
    {"loop-back off alone", {500000, QVariant(), QVariant(), false}, 0, 0},
    {"loop-back on, classic", {500000, QVariant(), QVariant(), true}, 0x2, 0},
    {"data bitrate without CAN FD", {500000, false, 2000000}, 0, 0},
};

// Adds nothing to EmulatedAdapters but the suite's name. Each test starts from a reset emulator,
// with canfd0 as first and canfd1 as second.
class Connect : public EmulatedAdapters {};

// Runs every row on the same adapter with a new device each time. The request list is compared as
// a whole, so a request added, dropped or moved in the connect fails here even if the channel
// still starts.
TEST_F(Connect, SendsTheTimingReadsTheCounterAndStartsChannelZeroWithTheModeFlags) {
    for (const ConnectCase& c : connectCases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<QCanBusDevice> device = createDevice(QStringLiteral("canfd0"));
        ASSERT_NE(device, nullptr);
        configure(device.get(), c.settings);
        // Cleared only after the device is created and configured, so the list compared below
        // holds the connect's requests and no others.
        tamber_emu_clear_logs(first);
        StateLog log(device.get());

        ASSERT_TRUE(device->connectDevice());
        EXPECT_EQ(device->state(), connectedState);
        EXPECT_EQ(log.states, std::vector<State>({connecting, connectedState}));
        // The row's data bitrate decides whether a data-phase request is expected after the
        // nominal one. Both timings come before the counter is read and the channel started.
        const std::vector<int> timing = c.dataBitRate > 0
                                            ? std::vector<int>{TAMBER_REQ_TIMING, TAMBER_REQ_DATA_TIMING}
                                            : std::vector<int>{TAMBER_REQ_TIMING};
        EXPECT_EQ(requests(first),
                  concat(concat(openRequests, timing), {TAMBER_REQ_TIMESTAMP, TAMBER_REQ_MODE}));
        uint32_t flags = 0;
        EXPECT_EQ(tamber_emu_channel_started(first, 0, &flags), 1);
        EXPECT_EQ(flags, c.flags);
        tamber_timing nominal{}, data{};
        tamber_emu_channel_timing(first, 0, &nominal, &data);
        // One percent of tolerance, as the rate is worked out from whole quanta of the 48 MHz
        // clock. The data rate below gets the same share: 20000 for 2000000.
        EXPECT_NEAR(bitrateOf(nominal, 48e6), 500000, 5000);
        if (c.dataBitRate > 0) {
            EXPECT_NEAR(bitrateOf(data, 48e6), c.dataBitRate, c.dataBitRate / 100);
        }

        // Leaves the start request out of the log, so the single {0, 0} expected below is the
        // request the disconnect sends to stop the channel.
        tamber_emu_clear_logs(first);
        device->disconnectDevice();
        EXPECT_EQ(device->state(), unconnected);
        EXPECT_EQ(log.states, std::vector<State>({connecting, connectedState, closing, unconnected}));
        EXPECT_EQ(modeRequests(first), (std::vector<std::pair<uint32_t, uint32_t>>{{0, 0}}));
        EXPECT_EQ(tamber_emu_is_open(first), 0);
        EXPECT_EQ(device->error(), QCanBusDevice::NoError);
    }
}

TEST_F(Connect, OtherConfigurationKeysHaveNoEffect) {
    std::unique_ptr<QCanBusDevice> device = createDevice(QStringLiteral("canfd0"));
    ASSERT_NE(device, nullptr);
    configure(device.get(), {500000, false});
    device->setConfigurationParameter(QCanBusDevice::ReceiveOwnKey, true);
    device->setConfigurationParameter(QCanBusDevice::ErrorFilterKey,
                                      QVariant::fromValue(QCanBusFrame::FrameErrors(QCanBusFrame::AnyError)));
    device->setConfigurationParameter(QCanBusDevice::UserKey, 12345);
    ASSERT_TRUE(device->connectDevice());
    // Starts at 1 so that the 0 expected below can only have been written by the call, not left
    // over from here.
    uint32_t flags = 1;
    EXPECT_EQ(tamber_emu_channel_started(first, 0, &flags), 1);
    EXPECT_EQ(flags, 0u);
}

TEST_F(Connect, LogsCreationConnectDisconnectAndDestruction) {
    DebugCapture capture;
    std::unique_ptr<QCanBusDevice> device = createDevice(QStringLiteral("canfd1"));
    ASSERT_NE(device, nullptr);
    configure(device.get(), {});
    ASSERT_TRUE(device->connectDevice());
    device->disconnectDevice();
    device.reset();
    // Every debug line is compared, whatever its category, in order and letter for letter, so a
    // reworded line in the plug-in has to be changed here as well. Creating canfd1 lists both
    // adapters first, hence the line for canfd0. The sample point is (96 - 12) / 96 of the bit, or
    // 875 per mille.
    EXPECT_EQ(
        capture.lines(),
        QStringList({"Norvane VELOBUSFD Device: \"canfd0\"", "Norvane VELOBUSFD Device: \"canfd1\"",
                     "New Norvane VELOBUS Device is created: \"canfd1\"", "Norvane VELOBUSFD Device::open",
                     QString::fromUtf8("canfd1: nominal 500000 bit/s: brp 1 tseg1 83 tseg2 12 sjw 1, 500000 "
                                       "bit/s reached, sample point 875\u2030"),
                     "Norvane VELOBUSFD Device::close", "Norvane VELOBUS Device is destoyed."}));
}

// The debug line of each phase names the timing the adapter received and
// what it gives: 10 Mbit/s on a 48 MHz clock is 9.6 Mbit/s.
TEST_F(Connect, WritesOneLineOfTheTimingSentForEachPhase) {
    const struct {
        Settings settings;
        // For 10 Mbit/s the clock would have to be divided by 4.8. The nearest whole divisor is 5,
        // and 48000000 / 5 is the 9600000 of the last row.
        uint32_t reachedData;  // 0: classic
    } cases[] = {
        {{500000, false}, 0}, {{500000, true, 2000000}, 2000000}, {{1000000, true, 10000000}, 9600000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings.dataBitRate.toInt());
        DebugCapture capture;
        std::unique_ptr<QCanBusDevice> device = connected(QStringLiteral("canfd0"), c.settings);
        ASSERT_NE(device, nullptr);
        tamber_timing nominal{}, data{};
        tamber_emu_channel_timing(first, 0, &nominal, &data);
        // Rebuilds the plug-in's line from the timing the adapter holds, so a line that names
        // other values than those sent does not match. Each arg call fills the lowest marker left,
        // so the calls must keep the order of the text. The divisions are of whole numbers:
        // 48000000 / (1 * 96) is 500000, and (96 - 12) * 1000 / 96 is 875.
        const auto line = [](const char* phase, int bitRate, const tamber_timing& t) {
            const uint32_t quanta = 1 + t.prop_seg + t.phase_seg1 + t.phase_seg2;
            return QStringLiteral(
                       "canfd0: %1 %2 bit/s: brp %3 tseg1 %4 tseg2 %5 sjw %6, %7 bit/s reached, "
                       "sample point %8")
                       .arg(QLatin1String(phase))
                       .arg(bitRate)
                       .arg(t.brp)
                       .arg(t.prop_seg + t.phase_seg1)
                       .arg(t.phase_seg2)
                       .arg(t.sjw)
                       .arg(48000000u / (t.brp * quanta))
                       .arg((quanta - t.phase_seg2) * 1000 / quanta) +
                   QChar(0x2030);
        };
        QStringList expected = {line("nominal", c.settings.bitRate.toInt(), nominal)};
        if (c.reachedData != 0) {
            expected.append(line("data", c.settings.dataBitRate.toInt(), data));
            // The expected line follows whatever timing was received, so by itself it would accept
            // any data rate. This holds it to the figure in the table. The leading comma and space
            // keep the match off the requested bitrate earlier in the line and off the tail of a
            // longer number.
            EXPECT_TRUE(expected.back().contains(QStringLiteral(", %1 bit/s reached").arg(c.reachedData)))
                << qPrintable(expected.back());
        }
        QStringList timingLines;
        for (const QString& text : capture.lines(QtDebugMsg, "tamber.canbus")) {
            // Creating and opening the device write debug lines as well. Those that begin with the
            // interface's name are the timing lines.
            if (text.startsWith(QLatin1String("canfd0: "))) timingLines.append(text);
        }
        EXPECT_EQ(timingLines, expected);
        device->disconnectDevice();
    }
}

// One connect that must fail, through an injected fault, through the settings, or both. A row with
// fault 0 depends on its settings alone.
struct FailureCase {
    const char* what;
    int fault;  // 0: none
    uint32_t faultArg;
    Settings settings;
    // Closing appears only where the adapter had been opened. Bad settings and a refused open go
    // straight from connecting to unconnected.
    std::vector<State> states;
    // Empty when the attempt ends before the adapter is open. After that, the list ends with the
    // mode request that closing sends, whether or not the channel was started.
    std::vector<int> requests;  // every control request of the attempt
    const char* reason;         // errorString, and the warning line
};

// Where the start itself fails there are two mode requests, the refused start and then the stop
// sent on closing. The row at 100 bit/s has no timing request: a bit would take 48000000 / 100 =
// 480000 clock ticks, and the search gives up before anything is sent.
const FailureCase failureCases[] = {
    {"the adapter does not open",
     TAMBER_EMU_FAIL_OPEN,
     0,
     {},
     {connecting, unconnected},
     {},
     "canfd0: adapter in use (it cannot be opened)"},
    {"the user may not open the adapter",
     TAMBER_EMU_FAIL_OPEN_DENIED,
     0,
     {},
     {connecting, unconnected},
     {},
     "canfd0: no permission to open the adapter (is the udev rule installed?)"},
    {"the timing request fails",
     TAMBER_EMU_FAIL_REQUEST,
     TAMBER_REQ_TIMING,
     {},
     {connecting, closing, unconnected},
     concat(openRequests, {TAMBER_REQ_TIMING, TAMBER_REQ_MODE}),
     "canfd0: the adapter refused the bit timing request"},
    {"the data timing request fails",
     TAMBER_EMU_FAIL_REQUEST,
     TAMBER_REQ_DATA_TIMING,
     {500000, true, 2000000},
     {connecting, closing, unconnected},
     concat(openRequests, {TAMBER_REQ_TIMING, TAMBER_REQ_DATA_TIMING, TAMBER_REQ_MODE}),
     "canfd0: the adapter refused the data-phase bit timing request"},
    {"no timing reaches the bitrate",
     0,
     0,
     {100},
     {connecting, closing, unconnected},
     concat(openRequests, {TAMBER_REQ_MODE}),
     "canfd0: no bit timing reaches 100 bit/s within the adapter's limits"},
    {"the channel does not start",
     TAMBER_EMU_FAIL_REQUEST,
     TAMBER_REQ_MODE,
     {},
     {connecting, closing, unconnected},
     concat(openRequests, {TAMBER_REQ_TIMING, TAMBER_REQ_TIMESTAMP, TAMBER_REQ_MODE, TAMBER_REQ_MODE}),
     "canfd0: the adapter refused the request to start or stop the channel"},
    {"the default bitrate taken away",
     0,
     0,
     {unset},
     {connecting, unconnected},
     {},
     "canfd0: no bitrate set"},
    {"a bitrate of 0",
     0,
     0,
     {0},
     {connecting, unconnected},
     {},
     "canfd0: a bitrate of 0 bit/s is not above 0"},
    {"a negative bitrate",
     0,
     0,
     {-500000},
     {connecting, unconnected},
     {},
     "canfd0: a bitrate of -500000 bit/s is not above 0"},
    {"CAN FD without a data bitrate",
     0,
     0,
     {500000, true},
     {connecting, unconnected},
     {},
     "canfd0: no data bitrate set for CAN FD"},
    {"CAN FD with a data bitrate of 0",
     0,
     0,
     {500000, true, 0},
     {connecting, unconnected},
     {},
     "canfd0: no data bitrate set for CAN FD"},
};

TEST_F(Connect, AFailedConnectEndsUnconnectedWithTheAdapterClosed) {
    for (const FailureCase& c : failureCases) {
        // Rows whose fault this build cannot inject are passed over. Those with fault 0 run
        // everywhere.
        if (c.fault != 0 && !tamber_test::injectable(c.fault)) continue;
        SCOPED_TRACE(c.what);
        std::unique_ptr<QCanBusDevice> device = createDevice(QStringLiteral("canfd0"));
        ASSERT_NE(device, nullptr);
        configure(device.get(), c.settings);
        tamber_emu_clear_logs(first);
        // Set after the device exists, so it is the connect that meets the fault and not the
        // listing or the creation.
        if (c.fault != 0) tamber_emu_fail(first, c.fault, c.faultArg);
        StateLog log(device.get());
        ErrorLog errors(device.get());
        // The reason is there before the state falls back.
        std::vector<QString> reasonAtState;
        // Notes the error text as a slot of the application would read it at each change of state.
        // The last entry is the one taken on reaching unconnected.
        QObject::connect(device.get(), &QCanBusDevice::stateChanged,
                         [&](State) { reasonAtState.push_back(device->errorString()); });

        EXPECT_FALSE(device->connectDevice());
        EXPECT_EQ(device->state(), unconnected);
        EXPECT_EQ(log.states, c.states);
        EXPECT_EQ(requests(first), c.requests);
        EXPECT_EQ(tamber_emu_is_open(first), 0);
        EXPECT_EQ(tamber_emu_channel_started(first, 0, nullptr), 0);
        // Has to come before the write below, which replaces the device's error and would add a
        // second one to the log.
        expectOneError(device.get(), errors, QCanBusDevice::ConnectionError, QString::fromUtf8(c.reason));
        ASSERT_FALSE(reasonAtState.empty());
        EXPECT_EQ(reasonAtState.back(), QString::fromUtf8(c.reason));
        EXPECT_FALSE(device->writeFrame(QCanBusFrame(0x1, QByteArray("x"))));
        EXPECT_EQ(device->error(), QCanBusDevice::WriteError);
        EXPECT_EQ(device->errorString(), QStringLiteral("canfd0: the device is not connected"));

        // Nothing is left held: the same device connects once the fault is gone.
        tamber_emu_clear_faults(first);
        // Puts back a usable bitrate for the rows that spoiled it. A data bitrate from the row
        // stays set, as configure skips an invalid value, but with CAN FD off it is not used.
        configure(device.get(), {500000, false});
        EXPECT_TRUE(device->connectDevice());
        // A connect clears what an earlier operation left.
        EXPECT_EQ(device->error(), QCanBusDevice::NoError);
        EXPECT_TRUE(device->errorString().isEmpty());
        // Must happen inside the loop body. The two logs and the vector are destroyed before the
        // device, and a device destroyed while connected would still announce its states to them.
        device->disconnectDevice();
    }
}

TEST_F(Connect, ASecondDeviceOfTheSameNameCannotTakeTheAdapterFromTheFirst) {
    std::unique_ptr<QCanBusDevice> holder = connected(QStringLiteral("canfd0"));
    ASSERT_NE(holder, nullptr);
    // The factory lists canfd0 again only when its adapter is free; make it
    // so for a moment to get a second device bound to the same entry.
    holder->disconnectDevice();
    // Created while the adapter is free and kept unconnected, so that both devices name canfd0
    // when the holder takes it back.
    std::unique_ptr<QCanBusDevice> other = createDevice(QStringLiteral("canfd0"));
    ASSERT_NE(other, nullptr);
    configure(holder.get(), {});
    ASSERT_TRUE(holder->connectDevice());

    configure(other.get(), {});
    // The holder's own connect is cleared away, so an empty list afterwards shows that the other
    // device sent the adapter nothing at all.
    tamber_emu_clear_logs(first);
    StateLog log(other.get());
    EXPECT_FALSE(other->connectDevice());
    EXPECT_EQ(log.states, std::vector<State>({connecting, unconnected}));
    EXPECT_TRUE(requests(first).empty());
    EXPECT_FALSE(other->writeFrame(QCanBusFrame(0x2, QByteArray("other"))));
    // Destroyed before the holder is checked, so the checks also cover a destructor that might
    // release an adapter it never held.
    other.reset();

    EXPECT_EQ(holder->state(), connectedState);
    expectFramesFlow(holder.get(), first, 0x3);
    // One frame since the logs were cleared, the holder's. The 0x2 the other device tried to write
    // never got through.
    EXPECT_EQ(sentFrames(first).size(), 1u);
}

TEST_F(Connect, DestroyingAConnectedDeviceDisconnectsItFirst) {
    std::unique_ptr<QCanBusDevice> device = connected(QStringLiteral("canfd0"));
    ASSERT_NE(device, nullptr);
    StateLog log(device.get());
    DebugCapture capture;
    device.reset();
    EXPECT_EQ(log.states, std::vector<State>({closing, unconnected}));
    // The destructor writes its line first and closes afterwards, the reverse of the order seen
    // when the application disconnects before destroying the device.
    EXPECT_EQ(capture.lines(),
              QStringList({"Norvane VELOBUS Device is destoyed.", "Norvane VELOBUSFD Device::close"}));
    EXPECT_EQ(tamber_emu_is_open(first), 0);
    // The log was not cleared after the connect and still holds the start, so only the last mode
    // request is looked at.
    EXPECT_EQ(modeRequests(first).back(), (std::pair<uint32_t, uint32_t>{0, 0}));

    // The adapter is free again.
    EXPECT_NE(connected(QStringLiteral("canfd0")), nullptr);
}

// A slot of stateChanged(UnconnectedState) that connects again, as a
// reconnecting application does: everything is released by then.
TEST_F(Connect, AReconnectFromTheUnconnectedSlotWorks) {
    std::unique_ptr<QCanBusDevice> device = connected(QStringLiteral("canfd0"));
    ASSERT_NE(device, nullptr);
    ErrorLog errors(device.get());
    int reconnects = 0;
    bool reconnected = false;
    QObject::connect(device.get(), &QCanBusDevice::stateChanged, [&](State state) {
        // Other states return without being counted. A connect that fails ends in unconnected and
        // so enters this slot again from within the call, and the count keeps that from repeating
        // without end.
        if (state != unconnected || reconnects++ > 0) return;
        reconnected = device->connectDevice();
    });
    // The slot runs inside this call, so the device is already connected again when it returns.
    device->disconnectDevice();
    EXPECT_TRUE(reconnected) << device->errorString().toStdString();
    EXPECT_TRUE(errors.errors.empty());
    EXPECT_EQ(device->state(), connectedState);
    expectFramesFlow(device.get(), first, 0x40);
}

// configure is left out on purpose: its own default would set 500000 and hide a device that has
// none.
TEST_F(Connect, TheBitrateIs500000UnlessSet) {
    std::unique_ptr<QCanBusDevice> device = createDevice(QStringLiteral("canfd0"));
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->configurationParameter(QCanBusDevice::BitRateKey), QVariant(500000));
    DebugCapture capture;
    ASSERT_TRUE(device->connectDevice());
    EXPECT_TRUE(
        capture.lines().contains(QString::fromUtf8("canfd0: nominal 500000 bit/s: brp 1 tseg1 83 tseg2 12 "
                                                   "sjw 1, 500000 bit/s reached, sample point 875\u2030")));
}

// The keys read at the connect, changed while connected, say when they take
// effect; the three applied at once say nothing.
TEST_F(Connect, KeysChangedWhileConnectedSayWhenTheyTakeEffect) {
    std::unique_ptr<QCanBusDevice> device = connected(QStringLiteral("canfd0"));
    ASSERT_NE(device, nullptr);
    const struct {
        QCanBusDevice::ConfigurationKey key;
        QVariant value;
        const char* line;  // null: none
    } cases[] = {
        {QCanBusDevice::BitRateKey, 250000, "canfd0: BitRateKey takes effect at the next connect"},
        {QCanBusDevice::CanFdKey, true, "canfd0: CanFdKey takes effect at the next connect"},
        {QCanBusDevice::DataBitRateKey, 2000000, "canfd0: DataBitRateKey takes effect at the next connect"},
        {QCanBusDevice::LoopbackKey, true, "canfd0: LoopbackKey takes effect at the next connect"},
        {QCanBusDevice::ReceiveOwnKey, true, nullptr},
        {QCanBusDevice::RawFilterKey, QVariant::fromValue(QList<QCanBusDevice::Filter>{}), nullptr},
        {QCanBusDevice::ErrorFilterKey,
         QVariant::fromValue(QCanBusFrame::FrameErrors(QCanBusFrame::AnyError)), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        DebugCapture capture;
        device->setConfigurationParameter(c.key, c.value);
        // The whole list is compared, so a key that is applied at once must write no line and the
        // others exactly one.
        EXPECT_EQ(capture.lines(), c.line ? QStringList({QString::fromLatin1(c.line)}) : QStringList());
        // The new value can be read back straight away, even where the running channel does not
        // use it yet.
        EXPECT_EQ(device->configurationParameter(c.key), c.value);
    }
    // Made after the loop's captures are gone, as DebugCapture keeps a single active instance. It
    // spans the disconnect and the later change, and the one line expected is the disconnect's.
    DebugCapture capture;
    device->disconnectDevice();
    device->setConfigurationParameter(QCanBusDevice::BitRateKey, 125000);
    EXPECT_EQ(capture.lines(), QStringList({"Norvane VELOBUSFD Device::close"})) << "not connected: no line";
}

TEST_F(Connect, ParametersTakeEffectAtTheNextConnect) {
    std::unique_ptr<QCanBusDevice> device = connected(QStringLiteral("canfd0"), {500000, false});
    ASSERT_NE(device, nullptr);
    device->setConfigurationParameter(QCanBusDevice::LoopbackKey, true);
    uint32_t flags = 1;
    // The running channel keeps the flags it was started with. Loop-back shows only after the
    // disconnect and the second connect.
    EXPECT_EQ(tamber_emu_channel_started(first, 0, &flags), 1);
    EXPECT_EQ(flags, 0u);
    device->disconnectDevice();
    ASSERT_TRUE(device->connectDevice());
    EXPECT_EQ(tamber_emu_channel_started(first, 0, &flags), 1);
    EXPECT_EQ(flags, TAMBER_MODE_LOOP_BACK);
}

// The adapter pulled out while connected: reported once, as a connection
// error naming the interface, and released on the application's thread as
// a disconnect releases it; plugged in again, it connects again.
TEST_F(Connect, AnUnpluggedAdapterIsReportedAndReleasedAndConnectsWhenItIsBack) {
    // Counted before the connect, so the same number after the unplugging means that every handle
    // the connection made was given back.
    const uint32_t handlesBefore = tamber_emu_live_handles();
    // Declared before the device, which reports to them until it is gone.
    std::vector<std::pair<State, bool>> states;  // and whether on the application's thread
    std::vector<QCanBusDevice::CanBusError> errors;
    std::unique_ptr<QCanBusDevice> device = connected(QStringLiteral("canfd1"));
    ASSERT_NE(device, nullptr);
    // No receiver object is given, so the lambda runs on whichever thread announces the state. A
    // release done on a listening thread would be noted as false.
    QObject::connect(device.get(), &QCanBusDevice::stateChanged, [&](State state) {
        states.emplace_back(state, QThread::currentThread() == QCoreApplication::instance()->thread());
    });
    QObject::connect(device.get(), &QCanBusDevice::errorOccurred,
                     [&](QCanBusDevice::CanBusError error) { errors.push_back(error); });

    // A frame still waiting for its echo is lost with the adapter: the
    // disconnect does not wait for it, and the ConnectionError says so alone.
    if (tamber_test::injectable(TAMBER_EMU_FAIL_NO_ACK)) {
        tamber_emu_fail(second, TAMBER_EMU_FAIL_NO_ACK, 0);
        ASSERT_TRUE(device->writeFrame(QCanBusFrame(0x1, QByteArray("lost"))));
    }
    tamber_emu_unplug(second);
    // The wait has to process events, since the release runs on the application's thread.
    ASSERT_TRUE(waitUntil([&] { return device->state() == unconnected; }));
    EXPECT_EQ(errors, std::vector<QCanBusDevice::CanBusError>({QCanBusDevice::ConnectionError}));
    EXPECT_EQ(device->error(), QCanBusDevice::ConnectionError);
    EXPECT_EQ(device->errorString(), QStringLiteral("canfd1: the adapter is gone"));
    EXPECT_EQ(states, (std::vector<std::pair<State, bool>>{{closing, true}, {unconnected, true}}));
    EXPECT_EQ(tamber_emu_is_open(second), 0);
    if (const char* why = notCarried(Needs::handlesOfTheLibraryAlone))
        std::cout << "[  SKIPPED ] the count of live handles: " << why << std::endl;
    else
        EXPECT_EQ(tamber_emu_live_handles(), handlesBefore);
    EXPECT_FALSE(device->writeFrame(QCanBusFrame(0x1, QByteArray("x"))));
    // Reported once: nothing more arrives later than the write's own error.
    QCoreApplication::processEvents();
    EXPECT_EQ(errors, std::vector<QCanBusDevice::CanBusError>(
                          {QCanBusDevice::ConnectionError, QCanBusDevice::WriteError}));

    // The adapter that returns has a pointer of its own, and the frames at the end are looked for
    // there, not at second. The device is the same object as before and has to find it by name.
    tamber_emu_adapter* back =
        tamber_emu_attach("\\\\?\\usb#emulated#1#{c15b4308-0d88-11e6-b3ea-6057189e6443}", 0);
    const QList<QCanBusDeviceInfo> infos = availableDevices();
    ASSERT_EQ(infos.size(), 2);
    EXPECT_EQ(infos.at(1).name(), QStringLiteral("canfd1"));
    ASSERT_TRUE(device->connectDevice());
    expectFramesFlow(device.get(), back, 0x2);
}

TEST_F(Connect, ASingleFailedReadOrSendKeepsTheConnection) {
    std::vector<QCanBusDevice::CanBusError> errors;
    std::unique_ptr<QCanBusDevice> device = connected(QStringLiteral("canfd0"));
    ASSERT_NE(device, nullptr);
    QObject::connect(device.get(), &QCanBusDevice::errorOccurred,
                     [&](QCanBusDevice::CanBusError error) { errors.push_back(error); });

    // Asserted, as otherwise the test could go on without any read having failed.
    ASSERT_EQ(tamber_emu_deliver_failed(first), 1);
    tamber_emu_fail(first, TAMBER_EMU_FAIL_WRITE, 0);
    EXPECT_FALSE(device->writeFrame(QCanBusFrame(0x1, QByteArray("lost"))));
    tamber_emu_clear_faults(first);
    // Only the failed send itself is reported.
    EXPECT_EQ(errors, std::vector<QCanBusDevice::CanBusError>({QCanBusDevice::WriteError}));
    EXPECT_EQ(device->errorString(), QStringLiteral("canfd0: the adapter refused the frame"));
    errors.clear();

    // A frame delivered after the failed read arrives: the loop went on.
    const tamber_frame record = receivedRecord(0x2, 1);
    ASSERT_EQ(tamber_emu_deliver(first, &record, sizeof record), 1);
    const QVector<QCanBusFrame> frames = receive(device.get(), 1);
    ASSERT_EQ(frames.size(), 1);
    EXPECT_EQ(frames.at(0).frameId(), 0x2u);
    // Each read that ended, failed or delivered, was submitted again. A slot lost to the failure
    // would leave one fewer.
    EXPECT_EQ(tamber_emu_outstanding_reads(first), TAMBER_RX_SLOTS);
    EXPECT_TRUE(device->writeFrame(QCanBusFrame(0x3, QByteArray("sent"))));
    EXPECT_EQ(device->state(), connectedState);
    // The send that worked cleared the error of the one before.
    EXPECT_EQ(device->error(), QCanBusDevice::NoError);
    EXPECT_TRUE(errors.empty());
}

// The listener blocks for up to a second at a time, and looks without
// waiting only right after a read that delivered: no busy loop. The
// disconnect's interrupt ends its last wait, as the entry after the slots.
TEST_F(Connect, TheListenerWaitsLongLooksOnlyAfterADeliveryAndIsInterruptedToStop) {
    // The test reads the emulator's log of waits, which the WinUSB testbed does not have.
    TAMBER_QT_SKIP_UNLESS_CARRIED(waitLog);
    std::unique_ptr<QCanBusDevice> device = connected(QStringLiteral("canfd1"));
    ASSERT_NE(device, nullptr);
    tamber_emu_clear_logs(nullptr);
    constexpr int total = 60;
    for (int i = 0; i < total; ++i) {
        const tamber_frame record = receivedRecord(0x100 + i, 1);
        tamber_emu_bus_send(0, &record);
    }
    ASSERT_EQ(receive(device.get(), total).size(), total);
    device->disconnectDevice();

    // The first call passes no buffer and only asks for the number of entries. The second fills
    // the vector, which is then cut to what was copied.
    std::vector<tamber_emu_wait> waits(tamber_emu_wait_log(nullptr, 0));
    // Below this limit no entry has been dropped. The loop compares each wait with the one before
    // it, which needs an unbroken list.
    ASSERT_LT(waits.size(), size_t(TAMBER_EMU_WAIT_LOG_KEPT));
    waits.resize(tamber_emu_wait_log(waits.data(), uint32_t(waits.size())));
    ASSERT_FALSE(waits.empty());
    int looks = 0;
    for (size_t i = 0; i < waits.size(); ++i) {
        SCOPED_TRACE(i);
        const tamber_emu_wait& wait = waits[i];
        ASSERT_TRUE(wait.timeout_ms == 1000 || wait.timeout_ms == 0) << wait.timeout_ms;
        // Results below TAMBER_RX_SLOTS name the read that completed. The index just past them is
        // the interrupt, so it may appear only once, at the end, and only in a long wait.
        if (wait.result == TAMBER_RX_SLOTS) {
            EXPECT_EQ(i, waits.size() - 1) << "only the stop interrupts a wait";
            EXPECT_EQ(wait.timeout_ms, 1000u);
        }
        // The first entry has no wait before it to judge it by, so only its timeout is checked,
        // above.
        if (i == 0) continue;
        const bool afterDelivery = waits[i - 1].result < TAMBER_RX_SLOTS;
        // After a delivery either timeout is accepted. After a wait that delivered nothing, a
        // timeout of 0 would be the start of a busy loop.
        if (wait.timeout_ms == 0) {
            ++looks;
            EXPECT_TRUE(afterDelivery);
        }
        if (!afterDelivery) {
            EXPECT_EQ(wait.timeout_ms, 1000u);
        }
    }
    // Without this, a listener that never looked without waiting would pass every check in the
    // loop.
    EXPECT_GT(looks, 0);
}

}  // namespace

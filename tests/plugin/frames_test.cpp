// QCanBusFrame to the adapter's record and back, and the time stamps of
// received frames.
#include "canbus_fixture.h"

namespace {

using namespace tamber_qt_test;

// The bytes count up from 0xA0, so a frame of 64 bytes ends in 0xDF and holds no zero. A payload
// byte is thus never mistaken for the zero padding after it.
QByteArray bytes(int length) {
    QByteArray payload;
    for (int i = 0; i < length; ++i) payload.append(char(0xA0 + i));
    return payload;
}

// The order of the setters counts. Qt turns CAN FD on for a payload over 8 bytes, so the format is
// set after the payload; that makes a classic frame of 9 bytes possible. The extended format is
// set only when asked for, because setFrameId() has already chosen it for a large identifier and
// passing false would undo that.
QCanBusFrame frameOf(QCanBusFrame::FrameType type, quint32 id, int length, bool fd = false, bool brs = false,
                     bool extended = false) {
    QCanBusFrame frame(type);
    frame.setFrameId(id);
    frame.setPayload(bytes(length));
    if (extended) frame.setExtendedFrameFormat(true);
    frame.setFlexibleDataRateFormat(fd);
    frame.setBitrateSwitch(brs);
    return frame;
}

// Qt gives an identifier beyond 11 bits the extended format; taken away
// again, the frame cannot go out as it stands.
QCanBusFrame baseFormat(quint32 id) {
    QCanBusFrame frame = frameOf(QCanBusFrame::DataFrame, id, 1);
    frame.setExtendedFrameFormat(false);
    return frame;
}

// A frame and the fields its record must have. `canId` includes the flag bits above the
// identifier, and `dlc` is the length code, which differs from the byte count beyond 8.
struct WriteCase {
    const char* what;
    QCanBusFrame frame;
    uint32_t canId;
    uint8_t dlc;
    uint8_t flags;
};

const QCanBusFrame::FrameType data = QCanBusFrame::DataFrame;

// Each test starts with canfd0 connected with CAN FD on and an empty adapter log. Tests that need
// other settings drop this device and connect their own.
class Frames : public EmulatedAdapters {
  protected:
    void SetUp() override {
        EmulatedAdapters::SetUp();
        device = connected(QStringLiteral("canfd0"), {500000, true, 2000000});
        ASSERT_NE(device, nullptr);
        // Clears what the connect itself left in the log, so that the tests see their own traffic.
        tamber_emu_clear_logs(first);
    }
    void TearDown() override {
        // The device goes before the base class takes down what it set up, the reverse of the
        // order in SetUp().
        device.reset();
        EmulatedAdapters::TearDown();
    }

    // Delivers one record and returns the frame made of it. If none arrives, value(0) gives a
    // default frame, so the caller's checks fail instead of reading past the end.
    QCanBusFrame receiveOne(const tamber_frame& record) {
        EXPECT_EQ(tamber_emu_deliver(first, &record, sizeof record), 1);
        const QVector<QCanBusFrame> frames = receive(device.get(), 1);
        EXPECT_EQ(frames.size(), 1);
        return frames.value(0);
    }

    std::unique_ptr<QCanBusDevice> device;
};

TEST_F(Frames, WriteBuildsTheRecordFromTheFrame) {
    // The error classes are set on purpose: the expected identifier is 0x20000000 with no lower
    // bits, which shows that they are left out of the record.
    QCanBusFrame errorFrame(QCanBusFrame::ErrorFrame);
    errorFrame.setError(QCanBusFrame::TransmissionTimeoutError | QCanBusFrame::BusError);
    errorFrame.setPayload(bytes(8));
    QCanBusFrame extendedError = errorFrame;
    extendedError.setExtendedFrameFormat(true);
    QCanBusFrame errorStateIndicator = frameOf(data, 0x57, 4);
    errorStateIndicator.setErrorStateIndicator(true);  // Qt turns CAN FD on with it

    // The extended bit is 0x80000000, so 0x1ABCDE goes out as 0x801ABCDE. The flags are 0x02 for
    // CAN FD and 0x04 for the bit-rate switch, 0x06 together. Up to 8 bytes the length code is the
    // byte count; beyond that 12 bytes are code 9 and 64 bytes code 15.
    const WriteCase cases[] = {
        {"classic data", frameOf(data, 0x123, 8), 0x123, 8, 0x00},
        {"extended FD with bit-rate switch, 12 bytes", frameOf(data, 0x1ABCDE, 12, true, true, true),
         0x801ABCDE, 9, 0x06},
        {"classic remote request", frameOf(QCanBusFrame::RemoteRequestFrame, 0x123, 0), 0x40000123, 0, 0x00},
        {"error frame: the error bits are not sent", errorFrame, 0x20000000, 8, 0x00},
        {"extended error frame", extendedError, 0xA0000000, 8, 0x00},
        {"12 bytes of CAN FD", frameOf(data, 0x55, 12, true), 0x55, 9, 0x02},
        {"7 bytes of CAN FD keep their code", frameOf(data, 0x56, 7, true), 0x56, 7, 0x02},
        {"the error state indicator is not sent", errorStateIndicator, 0x57, 4, 0x02},
        {"64 bytes of CAN FD", frameOf(data, 0x58, 64, true, true), 0x58, 15, 0x06},
        {"an identifier beyond 11 bits is extended", frameOf(data, 0x800, 1), 0x80000800, 1, 0x00},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.what);
        // With the log emptied for each case, the one record found afterwards must be this case's.
        tamber_emu_clear_logs(first);
        ASSERT_TRUE(device->writeFrame(c.frame));
        // Sent on this thread, or by the writer once sends in a row wait
        // for the link (the libusb testbed's do).
        ASSERT_TRUE(waitUntil([&] { return !sentFrames(first).empty(); }));
        const std::vector<tamber_frame> sent = sentFrames(first);
        ASSERT_EQ(sent.size(), 1u);
        const tamber_frame& record = sent[0];
        // Sent records carry echo_id 0. EchoAndErrorRecordsAreDropped shows the other side: an
        // incoming record with that value is taken for the adapter's echo.
        EXPECT_EQ(record.echo_id, 0u);
        EXPECT_EQ(record.can_id, c.canId);
        EXPECT_EQ(record.can_dlc, c.dlc);
        EXPECT_EQ(record.channel, 0);
        EXPECT_EQ(record.flags, c.flags);
        EXPECT_EQ(record.reserved, 0);
        EXPECT_EQ(record.timestamp_us, 0u);
        const QByteArray payload = c.frame.payload();
        // The data field is checked to its end: after a payload of 12 bytes, the bytes from 12 on
        // must be 0. The first wrong byte ends the test, which avoids a failure line for each one
        // after it.
        for (int i = 0; i < int(TAMBER_FRAME_DATA_SIZE); ++i)
            ASSERT_EQ(record.data[i], i < payload.size() ? uint8_t(payload[i]) : 0) << "byte " << i;
    }
    EXPECT_EQ(device->framesToWrite(), 0);
}

// Dropping such a frame counts as a successful write: writeFrame() returns true, nothing reaches
// the adapter, and the debug output is the only trace.
TEST_F(Frames, InvalidAndUnknownFramesAreDroppedAsWritten) {
    const QCanBusFrame::FrameType types[] = {QCanBusFrame::InvalidFrame, QCanBusFrame::UnknownFrame};
    for (QCanBusFrame::FrameType type : types) {
        SCOPED_TRACE(type);
        DebugCapture capture;
        EXPECT_TRUE(device->writeFrame(frameOf(type, 0x12, 2)));
        // The whole captured output is compared, so a further debug line during the write, or the
        // two in another order, fails the test.
        EXPECT_EQ(capture.lines(),
                  QStringList({"Norvane VELOBUSFD Device::writeFrame",
                               "Norvane VELOBUSFD Device::writeFrame -> unknown or error frame."}));
    }
    EXPECT_TRUE(sentFrames(first).empty());
}

// One write that must fail, with the state it needs: the connect settings, an optional disconnect,
// and an optional fault in the adapter. `reason` is the full error text.
struct WriteFailure {
    const char* what;
    Settings settings;
    bool disconnect;  // written after a disconnect
    int fault;        // 0: none
    QCanBusFrame frame;
    const char* reason;
};

// The size limit comes before the search for a length code: 65 bytes are reported as too long, not
// as lacking a code. 300 would turn into 44 if cut to eight bits, so the text must show the full
// count. 0x1801 cut to 11 bits would be 0x001, another identifier on the bus, hence the refusal.
const WriteFailure writeFailures[] = {
    {"a payload of 65 bytes",
     {500000, true, 2000000},
     false,
     0,
     frameOf(data, 0x99, 65, true),
     "canfd0: a payload of 65 bytes does not fit in a CAN FD frame (64 at most)"},
    {"a payload of 300 bytes",
     {500000, true, 2000000},
     false,
     0,
     frameOf(data, 0x99, 300, true),
     "canfd0: a payload of 300 bytes does not fit in a CAN FD frame (64 at most)"},
    {"not connected",
     {500000, true, 2000000},
     true,
     0,
     frameOf(data, 0x1, 1),
     "canfd0: the device is not connected"},
    // The channel started in classic mode, the data bitrate set or not.
    {"a CAN FD frame with bit-rate switch, data bitrate without CAN FD",
     {500000, false, 2000000},
     false,
     0,
     frameOf(data, 0x123, 12, true, true),
     "canfd0: CAN FD frame on a channel without CAN FD"},
    {"a short CAN FD frame, classic channel",
     {500000, false},
     false,
     0,
     frameOf(data, 0x123, 8, true),
     "canfd0: CAN FD frame on a channel without CAN FD"},
    // Frames that would reach the bus altered: longer, or another identifier.
    {"10 bytes of CAN FD, which no length code carries",
     {500000, true, 2000000},
     false,
     0,
     frameOf(data, 0x55, 10, true),
     "canfd0: a CAN FD frame of 10 bytes has no length code (0 to 8, 12, 16, 20, 24, 32, 48 or 64)"},
    {"a classic frame of 9 bytes",
     {500000, true, 2000000},
     false,
     0,
     frameOf(data, 0x55, 9, false),
     "canfd0: a classic frame of 9 bytes (8 at most)"},
    {"a base-format identifier over 0x7FF",
     {500000, true, 2000000},
     false,
     0,
     baseFormat(0x1801),
     "canfd0: identifier 0x1801 does not fit in the base format (0x7FF at most)"},
    {"an extended identifier over 0x1FFFFFFF",
     {500000, true, 2000000},
     false,
     0,
     frameOf(data, 0x20000000, 2, false, false, true),
     "canfd0: the frame's identifier is invalid (above 0x1FFFFFFF)"},
    {"a CAN FD remote request",
     {500000, true, 2000000},
     false,
     0,
     frameOf(QCanBusFrame::RemoteRequestFrame, 0x12, 0, true),
     "canfd0: a remote request cannot be a CAN FD frame"},
    {"the adapter refuses the frame",
     {500000, true, 2000000},
     false,
     TAMBER_EMU_FAIL_WRITE,
     frameOf(data, 0x7, 3),
     "canfd0: the adapter refused the frame"},
};

// Each failed write sends nothing, returns false, and says why through the
// error interface, once.
TEST_F(Frames, AFailedWriteSendsNothingAndSaysWhy) {
    device.reset();  // each case connects canfd0 its own way
    for (const WriteFailure& c : writeFailures) {
        // Skips a case whose fault cannot be injected in the present test setup.
        if (c.fault != 0 && !tamber_test::injectable(c.fault)) continue;
        SCOPED_TRACE(c.what);
        std::unique_ptr<QCanBusDevice> writer = connected(QStringLiteral("canfd0"), c.settings);
        ASSERT_NE(writer, nullptr);
        if (c.disconnect) writer->disconnectDevice();
        // Log and fault are set up after the connect, so that the connect neither fills the log
        // nor runs into the fault.
        tamber_emu_clear_logs(first);
        if (c.fault != 0) tamber_emu_fail(first, c.fault, 0);
        // Listening starts after any disconnect, so the errors counted are those of the write.
        ErrorLog errors(writer.get());
        EXPECT_FALSE(writer->writeFrame(c.frame));
        EXPECT_TRUE(sentFrames(first).empty());
        expectOneError(writer.get(), errors, QCanBusDevice::WriteError, QString::fromUtf8(c.reason));
        // The faults belong to the adapter and not to the device, so they are cleared before the
        // next case connects to it.
        tamber_emu_clear_faults(first);
    }
}

// A channel without CAN FD still sends classic frames, and one with CAN FD
// sends both.
TEST_F(Frames, TheFrameFormatsAChannelTakes) {
    // The fixture's connection is given up, since each case opens canfd0 with its own settings.
    device.reset();
    const struct {
        Settings settings;
        bool fdSent;
    } cases[] = {{{500000, false, 2000000}, false}, {{500000, true, 2000000}, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fdSent);
        std::unique_ptr<QCanBusDevice> writer = connected(QStringLiteral("canfd0"), c.settings);
        ASSERT_NE(writer, nullptr);
        tamber_emu_clear_logs(first);
        EXPECT_TRUE(writer->writeFrame(frameOf(data, 0x1, 8)));
        // The data bitrate is 2000000 in both cases, so the CAN FD setting alone decides whether
        // this frame is taken.
        EXPECT_EQ(writer->writeFrame(frameOf(data, 0x2, 12, true, true)), c.fdSent);
        const std::vector<tamber_frame> sent = sentFrames(first);
        // The classic frame was written first and is accepted in both cases, so sent[0] exists
        // either way; sent[1] is read only where CAN FD is on.
        ASSERT_EQ(sent.size(), c.fdSent ? 2u : 1u);
        EXPECT_EQ(sent[0].flags, 0);
        if (c.fdSent) {
            EXPECT_EQ(sent[1].flags, TAMBER_FLAG_FD | TAMBER_FLAG_BRS);
        }
    }
}

TEST_F(Frames, InterpretErrorFrameNamesTheClassesSet) {
    // 0x40 is also the value of BusOffError in Qt. The text must stay empty, which shows that the
    // frame type is looked at and not just the number.
    QCanBusFrame dataFrame(0x40, QByteArray("\x01"));
    const struct {
        const char* what;
        QCanBusFrame frame;
        // Qt ignores setError() on a frame that is not an error frame, so the loop can call it for
        // the data frame too.
        QCanBusFrame::FrameErrors errors;  // set on an error frame only
        const char* text;
    } cases[] = {
        {"bus off", QCanBusFrame(QCanBusFrame::ErrorFrame), QCanBusFrame::BusOffError, "bus off"},
        {"three classes, in the order of their bits", QCanBusFrame(QCanBusFrame::ErrorFrame),
         QCanBusFrame::MissingAcknowledgmentError | QCanBusFrame::TransmissionTimeoutError |
             QCanBusFrame::ControllerRestartError,
         "transmission timeout, no acknowledge, controller restarted"},
        {"every class", QCanBusFrame(QCanBusFrame::ErrorFrame), QCanBusFrame::AnyError,
         "transmission timeout, lost arbitration, controller problem, protocol violation, transceiver "
         "problem, "
         "no acknowledge, bus off, bus error, controller restarted, unknown error"},
        {"an error frame with no class", QCanBusFrame(QCanBusFrame::ErrorFrame), QCanBusFrame::NoError, ""},
        {"not an error frame, its identifier the bits of bus off", dataFrame, QCanBusFrame::NoError, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QCanBusFrame frame = c.frame;
        frame.setError(c.errors);
        DebugCapture capture;
        EXPECT_EQ(device->interpretErrorFrame(frame), QString::fromLatin1(c.text));
        // The debug line appears for each case, also where the text returned is empty.
        EXPECT_EQ(capture.lines(), QStringList({"Norvane VELOBUSFD Device::interpretErrorFrame"}));
    }
}

// A record from the adapter and the frame it must become. `length` is in bytes, not the record's
// length code: code 9 stands for 12.
struct ReceiveCase {
    const char* what;
    tamber_frame record;
    QCanBusFrame::FrameType type;
    quint32 id;
    bool extended;
    int length;
    bool fd;
    bool brs;
};

// A record is CAN FD if it has the flag or if its code is above 8, which no classic frame has. The
// bit-rate switch is reported on CAN FD frames only: code 9 with that flag gives both, code 8 with
// it gives a plain classic frame. 0xF9 is every flag bit except 0x02 and 0x04, so it changes
// nothing. Codes above 15 are held to 64 bytes.
const ReceiveCase receiveCases[] = {
    {"remote request", receivedRecord(0x123 | TAMBER_ID_RTR, 0), QCanBusFrame::RemoteRequestFrame, 0x123,
     false, 0, false, false},
    {"an identifier beyond 11 bits without the extended bit", receivedRecord(0x800, 2), data, 0x800, true, 2,
     false, false},
    {"the extended bit on a small identifier", receivedRecord(0x5 | TAMBER_ID_EXTENDED, 3), data, 0x5, true,
     3, false, false},
    {"code 9 without flags is 12 bytes of CAN FD", receivedRecord(0x7, 9, 0), data, 0x7, false, 12, true,
     false},
    {"code 9 with the bit-rate switch alone", receivedRecord(0x7, 9, TAMBER_FLAG_BRS), data, 0x7, false, 12,
     true, true},
    {"8 bytes marked CAN FD with bit-rate switch", receivedRecord(0x8, 8, 0x06), data, 0x8, false, 8, true,
     true},
    {"3 bytes marked CAN FD", receivedRecord(0x8, 3, TAMBER_FLAG_FD), data, 0x8, false, 3, true, false},
    {"the bit-rate switch on a classic frame is not reported", receivedRecord(0x8, 8, TAMBER_FLAG_BRS), data,
     0x8, false, 8, false, false},
    {"other flag bits leave a classic frame classic", receivedRecord(0x8, 8, 0xF9), data, 0x8, false, 8,
     false, false},
    {"code 15", receivedRecord(0x9, 15, 0x02), data, 0x9, false, 64, true, false},
    {"a code above 15 is cut at the data field", receivedRecord(0xA, 200), data, 0xA, false, 64, true, false},
    {"extended remote request", receivedRecord(0x1ABCDE | TAMBER_ID_RTR | TAMBER_ID_EXTENDED, 0),
     QCanBusFrame::RemoteRequestFrame, 0x1ABCDE, true, 0, false, false},
};

TEST_F(Frames, ReceivedRecordsBecomeFramesOfTheirFormat) {
    for (const ReceiveCase& c : receiveCases) {
        SCOPED_TRACE(c.what);
        const QCanBusFrame frame = receiveOne(c.record);
        EXPECT_EQ(frame.frameType(), c.type);
        EXPECT_EQ(frame.frameId(), c.id);
        EXPECT_EQ(frame.hasExtendedFrameFormat(), c.extended);
        // The expected payload is the start of the record's own data field, cut to the length in
        // the table.
        EXPECT_EQ(frame.payload(), QByteArray(reinterpret_cast<const char*>(c.record.data), c.length));
        EXPECT_EQ(frame.hasFlexibleDataRateFormat(), c.fd);
        EXPECT_EQ(frame.hasBitrateSwitch(), c.brs);
        // The error state indicator and the local echo must stay off for every record here, also
        // for the one with flags 0xF9.
        EXPECT_FALSE(frame.hasErrorStateIndicator());
        EXPECT_FALSE(frame.hasLocalEcho());
    }
}

TEST_F(Frames, EchoAndErrorRecordsAreDropped) {
    // The record to keep stands between an echo and an error record, so dropping one must not end
    // the reading of the transfer. No error filter is set, which is why the error record is
    // dropped.
    tamber_frame transfer[3] = {receivedRecord(0x1, 1), receivedRecord(0x2, 2),
                                receivedRecord(TAMBER_ID_ERR, 8)};
    transfer[0].echo_id = 0;  // the adapter's echo of a sent record
    const tamber_frame marker = receivedRecord(0x3, 0);
    ASSERT_EQ(tamber_emu_deliver(first, transfer, sizeof transfer), 1);
    ASSERT_EQ(tamber_emu_deliver(first, &marker, sizeof marker), 1);

    // Transfers are collected in arrival order: once the marker is in, all
    // that came of the first transfer is in too.
    QVector<QCanBusFrame> frames;
    ASSERT_TRUE(waitUntil([&] {
        frames += device->readAllFrames();
        return !frames.isEmpty() && frames.last().frameId() == 0x3;
    }));
    // Two frames are left: 0x2 from the first transfer and the marker 0x3.
    ASSERT_EQ(frames.size(), 2);
    EXPECT_EQ(frames.at(0).frameId(), 0x2u);
}

TEST_F(Frames, OneTransferOfSixRecordsGivesSixFramesInOrder) {
    tamber_frame transfer[TAMBER_RX_MAX_FRAMES];
    // The index is also the length code, and up to 8 a code equals its byte count. Record 3 has
    // identifier 0x103 and 3 bytes, so a swapped or repeated record shows in both checks.
    for (unsigned i = 0; i < TAMBER_RX_MAX_FRAMES; ++i) transfer[i] = receivedRecord(0x100 + i, uint8_t(i));
    ASSERT_EQ(tamber_emu_deliver(first, transfer, sizeof transfer), 1);
    const QVector<QCanBusFrame> frames = receive(device.get(), int(TAMBER_RX_MAX_FRAMES));
    ASSERT_EQ(frames.size(), int(TAMBER_RX_MAX_FRAMES));
    for (int i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames.at(i).frameId(), quint32(0x100 + i));
        EXPECT_EQ(frames.at(i).payload().size(), i);
    }
}

// Time stamps count from the counter value read at the connect; the test
// reads that value back from the adapter's log.
struct TimeStampCase {
    const char* what;
    // The counter may run on during the connect, so the start value can lie somewhat above this
    // one. That is why the record's counter and the expected time are functions of the start value
    // read.
    uint32_t counterBeforeConnect;
    // The record's counter, from the start value read at the connect.
    uint32_t (*frameCounter)(uint32_t start);
    // The expected time since the connect in microseconds.
    uint64_t (*elapsed)(uint32_t start);
};

// The elapsed time is the difference modulo 2^32. From a start of 4289967295, a record at 256 lies
// 5000257 microseconds later, past the wrap. A record 1000 below the start counts as nearly a full
// turn: 4294966296 microseconds, or 4294 s and 966296 microseconds.
const TimeStampCase timeStampCases[] = {
    {"two and a half seconds", 1000000, [](uint32_t s) { return s + 2500000u; },
     [](uint32_t) { return uint64_t(2500000); }},
    // The start lies within 5 s below the wrap (5 s of hang guard for the
    // connect); the record counts 256 past the wrap.
    {"start below the wrap, record past it", 0xFFFFFFFFu - 5000000u, [](uint32_t) { return 256u; },
     [](uint32_t s) { return (uint64_t(1) << 32) - s + 256; }},
    {"a record 1000 below the start", 1000000, [](uint32_t s) { return s - 1000u; },
     [](uint32_t) { return (uint64_t(1) << 32) - 1000; }},
};

TEST_F(Frames, TimeStampsCountMicrosecondsSinceTheConnect) {
    for (const TimeStampCase& c : timeStampCases) {
        SCOPED_TRACE(c.what);
        // The base is read at the connect, so the device the fixture connected must disconnect
        // first and connect again after the counter is set.
        device->disconnectDevice();
        tamber_emu_set_counter(first, c.counterBeforeConnect);
        // Leaves the reply of this connect as the one that lastTimestampReply() finds.
        tamber_emu_clear_logs(first);
        ASSERT_TRUE(device->connectDevice());
        const uint32_t start = lastTimestampReply(first);
        // The unsigned difference also bounds the start in the wrap case: less than 5000000 above
        // 0xFFFFFFFF - 5000000 is still below the wrap, as that case's expected time assumes.
        ASSERT_LT(start - c.counterBeforeConnect, 5000000u) << "the connect took over 5 s";

        const QCanBusFrame frame = receiveOne(receivedRecord(0x1, 0, 0, c.frameCounter(start)));
        const uint64_t elapsed = c.elapsed(start);
        // Qt keeps seconds and microseconds apart: 2500000 becomes 2 and 500000.
        EXPECT_EQ(frame.timeStamp().seconds(), qint64(elapsed / 1000000));
        EXPECT_EQ(frame.timeStamp().microSeconds(), qint64(elapsed % 1000000));
    }
}

// The connect goes on without the counter: frames then count from the base
// of the previous connect, or from 0 before any.
TEST_F(Frames, AFailedCounterReadAtConnectKeepsThePreviousTimeBase) {
    // canfd1 is used because the fixture holds canfd0 and has already connected it, while this
    // test needs a device with no connect behind it.
    std::unique_ptr<QCanBusDevice> fresh = createDevice(QStringLiteral("canfd1"));
    ASSERT_NE(fresh, nullptr);
    configure(fresh.get(), {});
    // The fault is tied to the time stamp request, so the rest of the connect goes through.
    tamber_emu_fail(second, TAMBER_EMU_FAIL_REQUEST, TAMBER_REQ_TIMESTAMP);
    ASSERT_TRUE(fresh->connectDevice());
    EXPECT_EQ(fresh->state(), QCanBusDevice::ConnectedState);
    // With no base read yet, time counts from 0, and 3000007 comes out as 3 s and 7 microseconds.
    tamber_frame record = receivedRecord(0x1, 0, 0, 3000007);
    ASSERT_EQ(tamber_emu_deliver(second, &record, sizeof record), 1);
    QVector<QCanBusFrame> frames = receive(fresh.get(), 1);
    ASSERT_EQ(frames.size(), 1);
    EXPECT_EQ(frames.at(0).timeStamp().seconds(), 3);
    EXPECT_EQ(frames.at(0).timeStamp().microSeconds(), 7);

    fresh->disconnectDevice();
    // A connect without the fault now gives the device a base of its own, which the last part must
    // find unchanged.
    tamber_emu_clear_faults(second);
    tamber_emu_set_counter(second, 1000000);
    tamber_emu_clear_logs(second);
    ASSERT_TRUE(fresh->connectDevice());
    const uint32_t start = lastTimestampReply(second);
    // The base must differ from 0, or the final check could not tell a kept base from one reset to
    // 0.
    ASSERT_NE(start, 0u);
    fresh->disconnectDevice();

    tamber_emu_fail(second, TAMBER_EMU_FAIL_REQUEST, TAMBER_REQ_TIMESTAMP);
    // The counter is moved far from the old base. The record lies 2500000 above `start`, so 2 s
    // and 500000 microseconds come out only if that base was kept; counted from 0 or from 90000000
    // the time would be another.
    tamber_emu_set_counter(second, 90000000);
    ASSERT_TRUE(fresh->connectDevice());
    record = receivedRecord(0x2, 0, 0, start + 2500000);
    ASSERT_EQ(tamber_emu_deliver(second, &record, sizeof record), 1);
    frames = receive(fresh.get(), 1);
    ASSERT_EQ(frames.size(), 1);
    EXPECT_EQ(frames.at(0).timeStamp().seconds(), 2);
    EXPECT_EQ(frames.at(0).timeStamp().microSeconds(), 500000);
}

}  // namespace

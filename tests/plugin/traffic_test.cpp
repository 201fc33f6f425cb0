// Frames between two connected devices on one virtual bus, in loop-back, and
// a long run that must lose and duplicate nothing.
#include "canbus_fixture.h"

namespace {

using namespace tamber_qt_test;

// Five frames that differ in kind: classic, remote request, extended identifier, a full 64-byte
// CAN FD frame with bit rate switch, and a short CAN FD frame.
QVector<QCanBusFrame> mixOfFrames() {
    QCanBusFrame remote(QCanBusFrame::RemoteRequestFrame);
    remote.setFrameId(0x124);
    // The identifier is above 0x7FF, the largest of 11 bits, and QCanBusFrame then turns on the
    // extended format by itself.
    QCanBusFrame extended(0x1ABCDE0, QByteArray::fromHex("0102030405"));
    QByteArray payload;
    for (int i = 0; i < 64; ++i) payload.append(char(i));
    QCanBusFrame fd(0x125, payload);
    fd.setBitrateSwitch(true);
    QCanBusFrame shortFd(0x126, QByteArray::fromHex("0102"));
    // Two bytes would fit a classic frame, so the format has to be set explicitly; above, the
    // 64-byte payload already implies it.
    shortFd.setFlexibleDataRateFormat(true);
    return {QCanBusFrame(0x123, QByteArray::fromHex("DEADBEEF")), remote, extended, fd, shortFd};
}

// Order matters, as frames are compared by position. Time stamps are left out because they cannot
// match.
void expectSameFrames(const QVector<QCanBusFrame>& received, const QVector<QCanBusFrame>& sent) {
    // Has to be fatal, since the loop indexes both lists by the length of the sent one.
    ASSERT_EQ(received.size(), sent.size());
    for (int i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(received[i].frameType(), sent[i].frameType());
        EXPECT_EQ(received[i].frameId(), sent[i].frameId());
        EXPECT_EQ(received[i].hasExtendedFrameFormat(), sent[i].hasExtendedFrameFormat());
        EXPECT_EQ(received[i].payload(), sent[i].payload());
        EXPECT_EQ(received[i].hasFlexibleDataRateFormat(), sent[i].hasFlexibleDataRateFormat());
        EXPECT_EQ(received[i].hasBitrateSwitch(), sent[i].hasBitrateSwitch());
    }
}

const Settings fd = {500000, true, 2000000};

class Traffic : public EmulatedAdapters {};

TEST_F(Traffic, FramesSentOnCanfd0ArriveOnCanfd1) {
    std::unique_ptr<QCanBusDevice> sender = connected(QStringLiteral("canfd0"), fd);
    std::unique_ptr<QCanBusDevice> receiver = connected(QStringLiteral("canfd1"), fd);
    ASSERT_NE(sender, nullptr);
    ASSERT_NE(receiver, nullptr);
    const QVector<QCanBusFrame> frames = mixOfFrames();
    for (const QCanBusFrame& frame : frames) ASSERT_TRUE(sender->writeFrame(frame));
    expectSameFrames(receive(receiver.get(), frames.size()), frames);
    // The sender's echoes never become frames.
    ASSERT_TRUE(waitUntil([&] { return tamber_emu_queued(first) == 0; }));
    // Means something only after the wait above: until the sender's queue is empty, an echo could
    // still be on its way.
    EXPECT_EQ(sender->framesAvailable(), 0);
}

TEST_F(Traffic, InLoopBackTheSenderReceivesItsOwnFrames) {
    Settings loopback = fd;
    // The one setting that differs from the other tests; only one device is connected, so all that
    // arrives was sent by itself.
    loopback.loopback = true;
    std::unique_ptr<QCanBusDevice> device = connected(QStringLiteral("canfd0"), loopback);
    ASSERT_NE(device, nullptr);
    const QVector<QCanBusFrame> frames = mixOfFrames();
    for (const QCanBusFrame& frame : frames) ASSERT_TRUE(device->writeFrame(frame));
    expectSameFrames(receive(device.get(), frames.size()), frames);
}

// The listener drops echoes, so the device asks at connect that they wake
// it no more; frames received still do, and nothing sent goes missing.
TEST_F(Traffic, EchoesOfFramesSentWakeNoListener) {
    TAMBER_QT_SKIP_UNLESS_CARRIED(quietEchoes);
    std::unique_ptr<QCanBusDevice> sender = connected(QStringLiteral("canfd0"), fd);
    std::unique_ptr<QCanBusDevice> receiver = connected(QStringLiteral("canfd1"), fd);
    ASSERT_NE(sender, nullptr);
    ASSERT_NE(receiver, nullptr);
    const uint64_t before = tamber_emu_quiet_completions();
    const QVector<QCanBusFrame> frames = mixOfFrames();
    for (const QCanBusFrame& frame : frames) ASSERT_TRUE(sender->writeFrame(frame));
    expectSameFrames(receive(receiver.get(), frames.size()), frames);
    EXPECT_GT(tamber_emu_quiet_completions(), before);
    EXPECT_TRUE(sender->readAllFrames().isEmpty()) << "no echo handed over";

    // A listener of framesWritten has them wake it while it is there, and
    // once it is gone they are quiet again.
    {
        QObject listener;
        QObject::connect(sender.get(), &QCanBusDevice::framesWritten, &listener, [](qint64) {});
        for (const QCanBusFrame& frame : frames) ASSERT_TRUE(sender->writeFrame(frame));
        expectSameFrames(receive(receiver.get(), frames.size()), frames);
    }
    const uint64_t gone = tamber_emu_quiet_completions();
    for (const QCanBusFrame& frame : frames) ASSERT_TRUE(sender->writeFrame(frame));
    expectSameFrames(receive(receiver.get(), frames.size()), frames);
    EXPECT_GT(tamber_emu_quiet_completions(), gone) << "quiet again once the listener is gone";
}

TEST_F(Traffic, AHundredThousandFramesArriveEachExactlyOnce) {
    constexpr int total = 100000;
    // Well below the adapter's queue of 8192 records.
    constexpr uint32_t queueLimit = 1000;
    DebugCapture quiet;  // one line per written frame
    std::unique_ptr<QCanBusDevice> sender = connected(QStringLiteral("canfd0"));
    std::unique_ptr<QCanBusDevice> receiver = connected(QStringLiteral("canfd1"));
    ASSERT_NE(sender, nullptr);
    ASSERT_NE(receiver, nullptr);

    std::vector<int> seen(total, 0);
    int received = 0;
    auto drain = [&] {
        for (const QCanBusFrame& frame : receiver->readAllFrames()) {
            const QByteArray payload = frame.payload();
            ASSERT_EQ(payload.size(), 4);
            const uint32_t sequence = u32(reinterpret_cast<const uint8_t*>(payload.constData()));
            ASSERT_LT(sequence, uint32_t(total));
            ++seen[sequence];
            ++received;
        }
    };

    for (int i = 0; i < total; ++i) {
        const uint32_t sequence = uint32_t(i);
        ASSERT_TRUE(sender->writeFrame(
            QCanBusFrame(0x100 + (sequence & 0x3FF),
                         QByteArray(reinterpret_cast<const char*>(&sequence), sizeof sequence))));
        // writeFrame only queues: the frames written run ahead of those
        // sent by at most the limit too, so that a slow link (a testbed
        // under wine) does not end the run with a backlog.
        if (i % 500 == 499) {
            ASSERT_TRUE(waitUntil([&] {
                drain();
                return received + int(queueLimit) > i && tamber_emu_queued(first) < queueLimit &&
                       tamber_emu_queued(second) < queueLimit;
            }));
            quiet.clear();
        }
    }
    ASSERT_TRUE(waitUntil([&] {
        drain();
        return received >= total;
    })) << received
        << " received, " << tamber_emu_queued(second) << " queued, " << tamber_emu_dropped(second)
        << " dropped; sent " << tamber_emu_sent_frames(first, nullptr, 0) << " dropped(first) "
        << tamber_emu_dropped(first) << " outstanding " << tamber_emu_outstanding_reads(second);
    EXPECT_EQ(received, total);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), total);
    EXPECT_EQ(tamber_emu_dropped(first), 0u);
    EXPECT_EQ(tamber_emu_dropped(second), 0u);
}

}  // namespace

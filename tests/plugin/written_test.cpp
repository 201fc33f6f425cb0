// Frames written: queued, sent in order, counted by framesWritten as the
// adapter's echoes come in, and never lost at a disconnect.
#include <QtCore/QRegularExpression>
#include <numeric>

#include "canbus_fixture.h"

namespace {

using namespace tamber_qt_test;

// Every framesWritten, and the thread each came on. Listens no more once
// gone: a device that outlives it still reports frames as it closes.
class WrittenLog {
  public:
    explicit WrittenLog(QCanBusDevice* device) {
        QObject::connect(device, &QCanBusDevice::framesWritten, &context, [this](qint64 count) {
            counts.push_back(count);
            threads.push_back(QThread::currentThread());
        });
    }
    qint64 total() const { return std::accumulate(counts.begin(), counts.end(), qint64(0)); }
    std::vector<qint64> counts;
    std::vector<QThread*> threads;

  private:
    QObject context;
};

QCanBusFrame numbered(int n) {
    const uint32_t value = uint32_t(n);
    return QCanBusFrame(0x100 + (n & 0xFF), QByteArray(reinterpret_cast<const char*>(&value), sizeof value));
}

int numberOf(const QCanBusFrame& frame) {
    const QByteArray payload = frame.payload();
    if (payload.size() != 4) return -1;
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | uint8_t(payload.at(i));
    return int(value);
}

tamber_frame echoRecord(uint32_t canId) {
    tamber_frame record = receivedRecord(canId, 2);
    record.echo_id = 7;  // any value but that of a received frame
    return record;
}

// Frames not sent, as the write errors count them: one in "... refused the
// frame", n in "... (n frames not sent)".
int framesNotSent(const ErrorLog& log) {
    int total = 0;
    const QRegularExpression count(QStringLiteral("\\((\\d+) frames not sent\\)$"));
    for (const auto& error : log.errors) {
        if (error.first != QCanBusDevice::WriteError) continue;
        const QRegularExpressionMatch match = count.match(error.second);
        total += match.hasMatch() ? match.captured(1).toInt() : 1;
    }
    return total;
}

class Written : public EmulatedAdapters {
  protected:
    void SetUp() override {
        EmulatedAdapters::SetUp();
        realtime = tamber_emu_set_bus_timing(0, TAMBER_EMU_BUS_REALTIME) == 1;
    }
    bool realtime = false;  // the testbeds carry unpaced buses only
};

// A bus that holds frames back, so that some are still queued.
#define TAMBER_SKIP_UNLESS_REALTIME() \
    if (!realtime) GTEST_SKIP() << "this testbed's bus is unpaced: nothing stays queued"

// A burst goes out in order, each frame counted once, on the device's
// thread, while the writer still sends.
TEST_F(Written, FramesWrittenCountsEveryFrameTheBusCarriedInOrder) {
    const struct {
        int bitRate;
        int frames;
    } cases[] = {{500000, 1}, {500000, 5}, {125000, 200}, {1000000, 300}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frames);
        SCOPED_TRACE(c.bitRate);
        std::unique_ptr<QCanBusDevice> sender = connected(QStringLiteral("canfd0"), {c.bitRate});
        std::unique_ptr<QCanBusDevice> receiver = connected(QStringLiteral("canfd1"), {c.bitRate});
        ASSERT_NE(sender, nullptr);
        ASSERT_NE(receiver, nullptr);
        WrittenLog written(sender.get());
        for (int i = 0; i < c.frames; ++i) ASSERT_TRUE(sender->writeFrame(numbered(i)));
        ASSERT_TRUE(waitUntil([&] { return written.total() >= c.frames; })) << written.total();
        const QVector<QCanBusFrame> frames = receive(receiver.get(), c.frames);
        ASSERT_EQ(frames.size(), c.frames);
        for (int i = 0; i < c.frames; ++i) ASSERT_EQ(numberOf(frames[i]), i);
        QCoreApplication::processEvents();
        EXPECT_EQ(written.total(), c.frames);
        EXPECT_EQ(sender->framesToWrite(), 0);
        for (size_t i = 0; i < written.counts.size(); ++i) {
            EXPECT_GT(written.counts[i], 0);
            EXPECT_EQ(written.threads[i], sender->thread());
        }
    }
}

// The k-th echo confirms the k-th frame, whatever it holds: echoes that the
// test delivers in batches of its own, beyond the frames sent too.
TEST_F(Written, EchoesAreCountedAgainstTheFramesSentNotMatched) {
    TAMBER_SKIP_UNLESS_INJECTABLE(TAMBER_EMU_FAIL_NO_ACK);
    std::unique_ptr<QCanBusDevice> device = connected(QStringLiteral("canfd0"));
    ASSERT_NE(device, nullptr);
    WrittenLog written(device.get());
    tamber_emu_fail(first, TAMBER_EMU_FAIL_NO_ACK, 0);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(device->writeFrame(numbered(i)));
    ASSERT_TRUE(waitUntil([&] { return tamber_emu_sent_frames(first, nullptr, 0) >= 10; }));
    const struct {
        int echoes;
        qint64 total;  // confirmed once they are in
    } batches[] = {{3, 3}, {1, 4}, {6, 10}, {2, 10}};
    for (const auto& batch : batches) {
        SCOPED_TRACE(batch.echoes);
        std::vector<tamber_frame> records;
        for (int i = 0; i < batch.echoes; ++i) records.push_back(echoRecord(0x7FF));
        ASSERT_EQ(tamber_emu_deliver(first, records.data(), uint32_t(records.size() * sizeof(tamber_frame))),
                  1);
        ASSERT_TRUE(waitUntil([&] { return written.total() >= batch.total; }));
        // The marker, received after the echoes, has them all counted.
        const tamber_frame marker = receivedRecord(0x1, 0);
        ASSERT_EQ(tamber_emu_deliver(first, &marker, sizeof marker), 1);
        ASSERT_EQ(receive(device.get(), 1).size(), 1);
        EXPECT_EQ(written.total(), batch.total);
    }
}

// No echo ever comes (nothing acknowledges on the bus): the wait ends with a
// write error after the bound, and an echo that comes after all still counts.
TEST_F(Written, AFrameNeverEchoedIsReportedAfterTheBound) {
    TAMBER_SKIP_UNLESS_INJECTABLE(TAMBER_EMU_FAIL_NO_ACK);
    std::unique_ptr<QCanBusDevice> device = connected(QStringLiteral("canfd0"));
    ASSERT_NE(device, nullptr);
    WrittenLog written(device.get());
    ErrorLog errors(device.get());
    tamber_emu_fail(first, TAMBER_EMU_FAIL_NO_ACK, 0);
    ASSERT_TRUE(device->writeFrame(numbered(0)));
    ASSERT_TRUE(waitUntil([&] { return !errors.errors.empty(); }));
    const uint32_t boundMs = tamber_frame_drain_bound_ms(1, 500000, 0);
    expectOneError(
        device.get(), errors, QCanBusDevice::WriteError,
        QStringLiteral("canfd0: no echo from the adapter for %1 ms: 1 frames written are not confirmed on "
                       "the bus")
            .arg(boundMs));
    EXPECT_TRUE(written.counts.empty());
    EXPECT_EQ(device->state(), QCanBusDevice::ConnectedState);
    const tamber_frame late = echoRecord(0x100);
    ASSERT_EQ(tamber_emu_deliver(first, &late, sizeof late), 1);
    ASSERT_TRUE(waitUntil([&] { return written.total() == 1; }));
}

// What was accepted goes out before the channel stops, whether the
// application disconnects or destroys the device right after the burst, and
// whether it listens to framesWritten or not (its echoes then come quietly).
TEST_F(Written, ADisconnectRightAfterABurstLosesNothing) {
    TAMBER_SKIP_UNLESS_REALTIME();
    const struct {
        bool destroy;
        bool listen;
    } cases[] = {{false, true}, {true, true}, {false, false}, {true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.destroy ? "destroyed" : "disconnected");
        SCOPED_TRACE(c.listen ? "framesWritten connected" : "framesWritten not connected");
        constexpr int burst = 200;
        std::unique_ptr<QCanBusDevice> sender = connected(QStringLiteral("canfd0"), {125000});
        std::unique_ptr<QCanBusDevice> receiver = connected(QStringLiteral("canfd1"), {125000});
        ASSERT_NE(sender, nullptr);
        ASSERT_NE(receiver, nullptr);
        std::unique_ptr<WrittenLog> written(c.listen ? new WrittenLog(sender.get()) : nullptr);
        ErrorLog errors(sender.get());
        qint64 writtenAtUnconnected = -1;
        QObject::connect(sender.get(), &QCanBusDevice::stateChanged,
                         [&](QCanBusDevice::CanBusDeviceState state) {
                             if (state == QCanBusDevice::UnconnectedState && written)
                                 writtenAtUnconnected = written->total();
                         });
        for (int i = 0; i < burst; ++i) ASSERT_TRUE(sender->writeFrame(numbered(i)));
        EXPECT_GT(sender->framesToWrite(), 0) << "the burst is still queued";
        if (c.destroy)
            sender.reset();
        else
            sender->disconnectDevice();
        if (c.listen) {
            EXPECT_EQ(writtenAtUnconnected, burst);
        }
        EXPECT_TRUE(errors.errors.empty());
        const QVector<QCanBusFrame> frames = receive(receiver.get(), burst);
        ASSERT_EQ(frames.size(), burst);
        for (int i = 0; i < burst; ++i) ASSERT_EQ(numberOf(frames[i]), i);
        EXPECT_EQ(tamber_emu_is_open(first), 0);
    }
}

// Echoes that never come hold the disconnect for the bound only, and what
// was not confirmed is reported.
TEST_F(Written, ADisconnectWithoutEchoesEndsAndReportsWhatWasNotConfirmed) {
    TAMBER_SKIP_UNLESS_INJECTABLE(TAMBER_EMU_FAIL_NO_ACK);
    std::unique_ptr<QCanBusDevice> device = connected(QStringLiteral("canfd0"));
    ASSERT_NE(device, nullptr);
    tamber_emu_fail(first, TAMBER_EMU_FAIL_NO_ACK, 0);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(device->writeFrame(numbered(i)));
    ErrorLog errors(device.get());
    std::vector<QString> reasonAtState;
    QObject::connect(device.get(), &QCanBusDevice::stateChanged, [&](QCanBusDevice::CanBusDeviceState) {
        reasonAtState.push_back(device->errorString());
    });
    device->disconnectDevice();
    const QString reason =
        QStringLiteral("canfd0: 3 of the frames written were not confirmed on the bus before the disconnect");
    expectOneError(device.get(), errors, QCanBusDevice::WriteError, reason);
    EXPECT_EQ(device->state(), QCanBusDevice::UnconnectedState);
    ASSERT_EQ(reasonAtState.size(), 2u);
    EXPECT_EQ(reasonAtState.back(), reason) << "told before the state falls back";
    EXPECT_EQ(tamber_emu_is_open(first), 0);
}

// Sends that fail while frames are queued behind them: each frame is either
// confirmed by framesWritten or counted in a write error, the frames behind
// still go out in order, and the device stays connected.
TEST_F(Written, AFailedSendInTheMiddleOfTheQueueIsReportedAndTheRestGoOut) {
    TAMBER_SKIP_UNLESS_REALTIME();
    constexpr int burst = 150;
    std::unique_ptr<QCanBusDevice> sender = connected(QStringLiteral("canfd0"), {50000});
    std::unique_ptr<QCanBusDevice> receiver = connected(QStringLiteral("canfd1"), {50000});
    ASSERT_NE(sender, nullptr);
    ASSERT_NE(receiver, nullptr);
    WrittenLog written(sender.get());
    ErrorLog errors(sender.get());
    for (int i = 0; i < burst; ++i) ASSERT_TRUE(sender->writeFrame(numbered(i)));
    // Some went out, the writer holds more, the queue the rest.
    ASSERT_TRUE(waitUntil([&] { return tamber_emu_sent_frames(first, nullptr, 0) >= 20; }));
    tamber_emu_fail(first, TAMBER_EMU_FAIL_WRITE, 0);
    ASSERT_TRUE(waitUntil([&] { return !errors.errors.empty(); }));
    tamber_emu_clear_faults(first);
    for (int i = burst; i < burst + 10; ++i) ASSERT_TRUE(sender->writeFrame(numbered(i)));
    const qint64 accepted = burst + 10;
    ASSERT_TRUE(waitUntil([&] { return written.total() + framesNotSent(errors) >= accepted; }))
        << written.total() << " written, " << framesNotSent(errors) << " not sent";
    EXPECT_EQ(written.total() + framesNotSent(errors), accepted);
    EXPECT_GT(framesNotSent(errors), 0);
    for (const auto& error : errors.errors) {
        EXPECT_TRUE(error.second.startsWith(QStringLiteral("canfd0: the adapter refused the frame")))
            << error.second.toStdString();
    }
    EXPECT_EQ(sender->state(), QCanBusDevice::ConnectedState);
    const QVector<QCanBusFrame> frames = receive(receiver.get(), int(written.total()));
    ASSERT_EQ(frames.size(), written.total());
    for (int i = 1; i < frames.size(); ++i) ASSERT_LT(numberOf(frames[i - 1]), numberOf(frames[i]));
    EXPECT_EQ(numberOf(frames.last()), burst + 9);
}

// QCanBusDevice's wait, for the frames not yet on the bus.
TEST_F(Written, WaitForFramesWrittenReturnsOnceTheBusCarriedThem) {
    std::unique_ptr<QCanBusDevice> device = connected(QStringLiteral("canfd0"), {125000});
    ASSERT_NE(device, nullptr);
    EXPECT_FALSE(device->waitForFramesWritten(100)) << "nothing to wait for";
    WrittenLog written(device.get());
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(device->writeFrame(numbered(i)));
    EXPECT_TRUE(device->waitForFramesWritten(waitLimitMs));
    EXPECT_EQ(written.total(), 100);
    if (!tamber_test::injectable(TAMBER_EMU_FAIL_NO_ACK)) return;
    tamber_emu_fail(first, TAMBER_EMU_FAIL_NO_ACK, 0);
    ASSERT_TRUE(device->writeFrame(numbered(100)));
    EXPECT_FALSE(device->waitForFramesWritten(50)) << "timed out";
}

// Echoes the receive thread counted before the wait began, while their
// hand-over still waited for the device's thread, are frames written: the
// wait tells of them and returns true, as it does for echoes still to come.
TEST_F(Written, WaitForFramesWrittenTellsOfEchoesCountedBeforeItBegan) {
    // Each echo is queued as its frame is taken, so the reads take them all
    // while this thread runs no events.
    ASSERT_EQ(tamber_emu_set_bus_timing(0, TAMBER_EMU_BUS_UNPACED), 1);
    std::unique_ptr<QCanBusDevice> device = connected(QStringLiteral("canfd0"), {500000});
    ASSERT_NE(device, nullptr);
    WrittenLog written(device.get());
    constexpr int frames = 20;
    for (int i = 0; i < frames; ++i) ASSERT_TRUE(device->writeFrame(numbered(i)));
    QElapsedTimer timer;
    timer.start();
    while (tamber_emu_sent_frames(first, nullptr, 0) < uint32_t(frames) || tamber_emu_queued(first) > 0) {
        ASSERT_LT(timer.elapsed(), waitLimitMs) << tamber_emu_sent_frames(first, nullptr, 0);
        QThread::usleep(200);
    }
    // Time for the receive thread to count what its reads took.
    QThread::msleep(100);
    ASSERT_EQ(written.total(), 0) << "the device's thread ran no events yet";
    EXPECT_TRUE(device->waitForFramesWritten(waitLimitMs));
    EXPECT_EQ(written.total(), frames);
    EXPECT_FALSE(device->waitForFramesWritten(0)) << "nothing left to wait for";
}

}  // namespace

// ReceiveOwnKey: the device's own frames back from the adapter's echoes, in
// bus order with bus time stamps; and the thread every signal comes on.
#include "canbus_fixture.h"

namespace {

using namespace tamber_qt_test;

qint64 microseconds(const QCanBusFrame& frame) {
    return frame.timeStamp().seconds() * 1000000 + frame.timeStamp().microSeconds();
}

class OwnFrames : public EmulatedAdapters {
  protected:
    void SetUp() override {
        EmulatedAdapters::SetUp();
        tamber_emu_set_bus_timing(0, TAMBER_EMU_BUS_REALTIME);
    }

    // Frames from this device and from the other in turn, each written once
    // the one before has reached the other end: their bus order is the
    // order written. What `own` received, once `expected` frames are in and
    // a moment has passed for any more.
    QVector<QCanBusFrame> pingPong(QCanBusDevice* own, QCanBusDevice* other, int rounds, int expected) {
        QVector<QCanBusFrame> frames;
        for (int i = 0; i < rounds; ++i) {
            const bool fromOwn = i % 2 == 0;
            const quint32 id = quint32(0x10 + i);
            EXPECT_TRUE((fromOwn ? own : other)->writeFrame(QCanBusFrame(id, QByteArray(1, char(i)))));
            EXPECT_TRUE(waitUntil([&] {
                frames += own->readAllFrames();
                if (!fromOwn) return !frames.isEmpty() && frames.last().frameId() == id;
                const QVector<QCanBusFrame> there = other->readAllFrames();
                return !there.isEmpty();
            }));
        }
        waitUntil([&] {
            frames += own->readAllFrames();
            return frames.size() >= expected;
        });
        QThread::msleep(20);
        QCoreApplication::processEvents();
        frames += own->readAllFrames();
        return frames;
    }
};

TEST_F(OwnFrames, WithReceiveOwnKeyTheSentFramesComeBackInBusOrderWithBusTimeStamps) {
    std::unique_ptr<QCanBusDevice> own = createDevice(QStringLiteral("canfd0"));
    ASSERT_NE(own, nullptr);
    own->setConfigurationParameter(QCanBusDevice::ReceiveOwnKey, true);
    ASSERT_TRUE(own->connectDevice());
    std::unique_ptr<QCanBusDevice> other = connected(QStringLiteral("canfd1"));
    ASSERT_NE(other, nullptr);
    constexpr int rounds = 6;
    const QVector<QCanBusFrame> frames = pingPong(own.get(), other.get(), rounds, rounds);
    ASSERT_EQ(frames.size(), rounds);
    for (int i = 0; i < rounds; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(frames[i].frameId(), quint32(0x10 + i));
        EXPECT_EQ(frames[i].payload(), QByteArray(1, char(i)));
        EXPECT_EQ(frames[i].hasLocalEcho(), i % 2 == 0);
        // One time base for both: each frame after the one before it.
        if (i > 0) {
            EXPECT_GT(microseconds(frames[i]), microseconds(frames[i - 1]));
        }
    }
    // The other device never sees its own frames.
    QCoreApplication::processEvents();
    for (const QCanBusFrame& frame : other->readAllFrames()) EXPECT_FALSE(frame.hasLocalEcho());
}

// Without the key no local echo, and the key applies at once while connected.
TEST_F(OwnFrames, TheKeyAppliesAtOnceWhileConnected) {
    std::unique_ptr<QCanBusDevice> own = connected(QStringLiteral("canfd0"));
    std::unique_ptr<QCanBusDevice> other = connected(QStringLiteral("canfd1"));
    ASSERT_NE(own, nullptr);
    ASSERT_NE(other, nullptr);
    const struct {
        QVariant key;  // invalid: not set
        bool echoed;
    } cases[] = {{QVariant(), false}, {true, true}, {false, false}, {true, true}, {QVariant(), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key.toString().toStdString());
        own->setConfigurationParameter(QCanBusDevice::ReceiveOwnKey, c.key);
        const QVector<QCanBusFrame> frames = pingPong(own.get(), other.get(), 2, c.echoed ? 2 : 1);
        ASSERT_EQ(frames.size(), c.echoed ? 2 : 1);
        EXPECT_EQ(frames.last().frameId(), 0x11u) << "the other's frame";
        if (c.echoed) {
            EXPECT_TRUE(frames.first().hasLocalEcho());
        }
    }
}

// Every signal comes on the thread the device lives in, so that a lambda
// with no context object may touch the device: framesReceived, framesWritten
// and the write errors the writer finds.
TEST_F(OwnFrames, SignalsComeOnTheDevicesThread) {
    std::unique_ptr<QCanBusDevice> sender = connected(QStringLiteral("canfd0"));
    std::unique_ptr<QCanBusDevice> receiver = connected(QStringLiteral("canfd1"));
    ASSERT_NE(sender, nullptr);
    ASSERT_NE(receiver, nullptr);
    std::vector<QThread*> threads;
    int received = 0;
    qint64 written = 0;
    QObject::connect(receiver.get(), &QCanBusDevice::framesReceived, [&] {
        threads.push_back(QThread::currentThread());
        received += int(receiver->readAllFrames().size());
    });
    QObject::connect(sender.get(), &QCanBusDevice::framesWritten, [&](qint64 count) {
        threads.push_back(QThread::currentThread());
        written += count;
    });
    constexpr int burst = 200;
    for (int i = 0; i < burst; ++i) ASSERT_TRUE(sender->writeFrame(QCanBusFrame(0x20, QByteArray(8, 'x'))));
    ASSERT_TRUE(waitUntil([&] { return received == burst && written == burst; }))
        << received << " received, " << written << " written";
    ASSERT_FALSE(threads.empty());
    EXPECT_EQ(std::count(threads.begin(), threads.end(), QThread::currentThread()), long(threads.size()));
}

}  // namespace

// The plug-in as any Qt application sees it: loaded by QCanBus by its key
// from <build>/plugins, on the emulated adapters. The test links the same
// plug-in file, so its tamber_emu_* calls reach the emulator that QCanBus's
// devices use (the loader maps one file once).
#ifndef TAMBER_TESTS_PLUGIN_CANBUS_FIXTURE_H
#define TAMBER_TESTS_PLUGIN_CANBUS_FIXTURE_H

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QMutex>
#include <QtCore/QStringList>
#include <QtCore/QThread>
#include <QtCore/QVariant>
#include <QtSerialBus/QCanBus>
#include <QtSerialBus/QCanBusDevice>
#include <algorithm>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <vector>

#include "emulated_device.h"
#include "tamber.h"
#include "tamber_emulator.h"

QT_BEGIN_NAMESPACE
// Failures show texts as text.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
QT_END_NAMESPACE

namespace tamber_qt_test {

inline const QString pluginKey = QStringLiteral("zizaridaveraruZI");
// The rule that turns the plug-in's debug lines on.
inline const QString debugLinesOn = QStringLiteral("tamber.canbus.debug=true");

// What a testbed cannot carry, by name. On the WinUSB testbed the library
// runs on kernel32, wine's registry and the testbed's winusb.dll: waits are
// kernel32's own, which nothing logs; device paths, like the registry keys
// they come from, ignore letter case; and the handles counted are every
// event of the process, Qt's own among them, which Qt makes on first use.
enum class Needs { waitLog, caseSensitivePaths, handlesOfTheLibraryAlone, quietEchoes };

// Why this build cannot run what needs `need`; null where it can.
inline const char* notCarried(Needs need) {
#ifdef TAMBER_WINUSB_TESTBED
    switch (need) {
        case Needs::waitLog:
            return "waits are kernel32's own on the WinUSB testbed, which logs none";
        case Needs::caseSensitivePaths:
            return "device paths differing only in letter case are one adapter under Windows";
        case Needs::handlesOfTheLibraryAlone:
            return "the WinUSB testbed counts every event of the process, Qt's own among them";
        case Needs::quietEchoes:
            return "WinUSB signals a completed read itself, so echoes cannot complete without waking";
    }
#endif
    (void)need;
    return nullptr;
}

#define TAMBER_QT_SKIP_UNLESS_CARRIED(need) \
    if (const char* why = tamber_qt_test::notCarried(tamber_qt_test::Needs::need)) GTEST_SKIP() << why

// Hang guard only: every wait ends as soon as its condition holds.
constexpr int waitLimitMs = 20000;

inline bool waitUntil(const std::function<bool()>& condition, int limitMs = waitLimitMs) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > limitMs) return false;
        QCoreApplication::processEvents();
        QThread::usleep(200);
    }
    return true;
}

// The log lines written while it lives, from any thread, with their level
// and category.
class DebugCapture {
  public:
    DebugCapture() : previous(qInstallMessageHandler(&DebugCapture::handler)) { active() = this; }
    ~DebugCapture() {
        qInstallMessageHandler(previous);
        active() = nullptr;
    }
    // The texts of one level, of every category or of `category` alone.
    QStringList lines(QtMsgType type = QtDebugMsg, const char* category = nullptr) const {
        QMutexLocker locker(&mutex);
        QStringList texts;
        for (const Line& line : captured) {
            if (line.type == type && (category == nullptr || line.category == category))
                texts.append(line.text);
        }
        return texts;
    }
    void clear() {
        QMutexLocker locker(&mutex);
        captured.clear();
    }

  private:
    struct Line {
        QtMsgType type;
        QByteArray category;
        QString text;
    };
    static DebugCapture*& active() {
        static DebugCapture* capture = nullptr;
        return capture;
    }
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
        if (active() == nullptr) return;
        QMutexLocker locker(&active()->mutex);
        active()->captured.push_back({type, QByteArray(context.category), message});
    }

    QtMessageHandler previous;
    mutable QMutex mutex;
    std::vector<Line> captured;
};

// Every state a device announces.
class StateLog {
  public:
    explicit StateLog(QCanBusDevice* device) {
        QObject::connect(device, &QCanBusDevice::stateChanged,
                         [this](QCanBusDevice::CanBusDeviceState state) { states.push_back(state); });
    }
    std::vector<QCanBusDevice::CanBusDeviceState> states;
};

// Every error a device reports through errorOccurred, with the text it
// gives for it at that moment.
class ErrorLog {
  public:
    explicit ErrorLog(QCanBusDevice* device) {
        QObject::connect(device, &QCanBusDevice::errorOccurred,
                         [this, device](QCanBusDevice::CanBusError error) {
                             errors.emplace_back(error, device->errorString());
                         });
    }
    std::vector<std::pair<QCanBusDevice::CanBusError, QString>> errors;
};

// Exactly one error reported, `error` with `text`, and the device still
// saying so.
inline void expectOneError(const QCanBusDevice* device, const ErrorLog& log, QCanBusDevice::CanBusError error,
                           const QString& text) {
    EXPECT_EQ(log.errors, (std::vector<std::pair<QCanBusDevice::CanBusError, QString>>{{error, text}}));
    EXPECT_EQ(device->error(), error);
    EXPECT_EQ(device->errorString(), text);
}

inline QList<QCanBusDeviceInfo> availableDevices() {
    QString error;
    return QCanBus::instance()->availableDevices(pluginKey, &error);
}

inline std::unique_ptr<QCanBusDevice> createDevice(const QString& name) {
    return std::unique_ptr<QCanBusDevice>(QCanBus::instance()->createDevice(pluginKey, name));
}

// A key's value that takes the key away, the device's default with it.
inline const QVariant unset = QVariant::fromValue(nullptr);

// The four keys the device reads; an invalid QVariant leaves a key as it is.
struct Settings {
    Settings(QVariant bitRate = 500000, QVariant canFd = false, QVariant dataBitRate = {},
             QVariant loopback = {})
        : bitRate(bitRate), canFd(canFd), dataBitRate(dataBitRate), loopback(loopback) {}
    QVariant bitRate;
    QVariant canFd;
    QVariant dataBitRate;
    QVariant loopback;
};

inline void configure(QCanBusDevice* device, const Settings& settings) {
    const std::pair<QCanBusDevice::ConfigurationKey, QVariant> keys[] = {
        {QCanBusDevice::BitRateKey, settings.bitRate},
        {QCanBusDevice::CanFdKey, settings.canFd},
        {QCanBusDevice::DataBitRateKey, settings.dataBitRate},
        {QCanBusDevice::LoopbackKey, settings.loopback},
    };
    for (const auto& key : keys) {
        if (key.second.userType() == QMetaType::Nullptr)
            device->setConfigurationParameter(key.first, QVariant());
        else if (key.second.isValid())
            device->setConfigurationParameter(key.first, key.second);
    }
}

using tamber_test::control_log;

// The bRequest of every control transfer, in order.
inline std::vector<int> requests(const tamber_emu_adapter* adapter) {
    std::vector<int> result;
    for (const tamber_emu_control& entry : control_log(adapter)) result.push_back(entry.setup[1]);
    return result;
}

inline uint32_t u32(const uint8_t* bytes) {
    uint32_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

// The counter value the adapter answered the last time-stamp request with.
inline uint32_t lastTimestampReply(const tamber_emu_adapter* adapter) {
    uint32_t value = 0;
    for (const tamber_emu_control& entry : control_log(adapter)) {
        if (entry.setup[1] == TAMBER_REQ_TIMESTAMP && entry.length == 4) value = u32(entry.data);
    }
    return value;
}

inline std::vector<tamber_frame> sentFrames(const tamber_emu_adapter* adapter) {
    std::vector<tamber_frame> frames(
        std::min<uint32_t>(tamber_emu_sent_frames(adapter, nullptr, 0), TAMBER_EMU_SENT_LOG_KEPT));
    frames.resize(std::min<uint32_t>(tamber_emu_sent_frames(adapter, frames.data(), uint32_t(frames.size())),
                                     uint32_t(frames.size())));
    return frames;
}

// Collects frames until `count` have arrived (or the hang guard ends it).
inline QVector<QCanBusFrame> receive(QCanBusDevice* device, int count) {
    QVector<QCanBusFrame> frames;
    waitUntil([&] {
        frames += device->readAllFrames();
        return frames.size() >= count;
    });
    return frames;
}

inline tamber_frame receivedRecord(uint32_t canId, uint8_t dlc, uint8_t flags = 0, uint32_t timestampUs = 0) {
    tamber_frame record{};
    record.echo_id = TAMBER_ECHO_ID_RECEIVED;
    record.can_id = canId;
    record.can_dlc = dlc;
    record.flags = flags;
    record.timestamp_us = timestampUs;
    for (unsigned i = 0; i < TAMBER_FRAME_DATA_SIZE; ++i) record.data[i] = uint8_t(i + 1);
    return record;
}

// The device works both ways on `adapter`: a frame written reaches it, and
// a frame from bus 0 arrives.
inline void expectFramesFlow(QCanBusDevice* device, const tamber_emu_adapter* adapter, quint32 id) {
    ASSERT_TRUE(device->writeFrame(QCanBusFrame(id, QByteArray("out"))));
    const std::vector<tamber_frame> sent = sentFrames(adapter);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().can_id, id);
    const tamber_frame fromBus = receivedRecord(id + 1, 1);
    tamber_emu_bus_send(0, &fromBus);
    const QVector<QCanBusFrame> frames = receive(device, 1);
    ASSERT_EQ(frames.size(), 1);
    EXPECT_EQ(frames.at(0).frameId(), id + 1);
}

// Two adapters on virtual bus 0, as canfd0 and canfd1.
class EmulatedAdapters : public ::testing::Test {
  protected:
    void SetUp() override {
        tamber_emu_reset();
        first = tamber_emu_attach(nullptr, 0);
        second = tamber_emu_attach(nullptr, 0);
    }
    void TearDown() override { tamber_emu_reset(); }

    // A connected device for `name` with `settings`; null on failure.
    std::unique_ptr<QCanBusDevice> connected(const QString& name, const Settings& settings = {}) {
        std::unique_ptr<QCanBusDevice> device = createDevice(name);
        if (device == nullptr) return nullptr;
        configure(device.get(), settings);
        if (!device->connectDevice()) return nullptr;
        return device;
    }

    tamber_emu_adapter* first = nullptr;
    tamber_emu_adapter* second = nullptr;
};

}  // namespace tamber_qt_test

#endif  // TAMBER_TESTS_PLUGIN_CANBUS_FIXTURE_H

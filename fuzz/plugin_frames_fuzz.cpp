// The plug-in's conversion of hostile records, end to end through QCanBus:
// the plug-in loaded by its key from the build's plugins folder, canfd0
// connected once, and for each input a list of transfers delivered to its
// adapter through the emulator inside the plug-in file. Steps, one byte of
// kind and its operands:
//   0 deliver: u16 length (mod 513), then that many bytes as one transfer
//   1 the same, each whole record marked as received from the bus
//   2 complete the oldest read in failure
// A known record follows, and every frame up to it is received and checked:
// it must arrive intact and last (transfers are collected in the order they
// completed), whatever hostile records come before, and the connection must
// stay.
#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QLoggingCategory>
#include <QtCore/QThread>
#include <QtCore/QVariant>
#include <QtSerialBus/QCanBus>
#include <QtSerialBus/QCanBusDevice>
#include <QtSerialBus/QCanBusFrame>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "tamber.h"
#include "tamber_emulator_loader.h"

namespace {

struct Connection {
    tamber_emu_loader emu;
    tamber_emu_adapter* adapter = nullptr;
    QCanBusDevice* device = nullptr;
    uint32_t inputs = 0;
};

Connection& connection() {
    static Connection c;
    return c;
}

// Hang guard only: the waits end as soon as what they wait for is there.
constexpr qint64 kWaitLimitMs = 20000;

void connect_device(Connection& c) {
    c.device->connectDevice();
    QElapsedTimer timer;
    timer.start();
    while (c.device->state() != QCanBusDevice::ConnectedState) {
        TAMBER_FUZZ_CHECK(timer.elapsed() < kWaitLimitMs);
        QCoreApplication::processEvents();
        QThread::usleep(100);
    }
}

uint64_t mixed(uint64_t x) {
    x += 0x9E3779B97F4A7C15u;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
    return x ^ (x >> 31);
}

// A CAN FD record with bit-rate switch whose identifier and payload are new
// to each input and cannot be foreseen from the last: the fuzzer sees what
// the check compares and would otherwise learn to forge it.
tamber_frame known_record(uint32_t input) {
    tamber_frame record{};
    record.echo_id = TAMBER_ECHO_ID_RECEIVED;
    record.can_id = TAMBER_ID_EXTENDED | static_cast<uint32_t>(mixed(input) & TAMBER_ID_MASK);
    record.can_dlc = 15;
    record.flags = TAMBER_FLAG_FD | TAMBER_FLAG_BRS;
    for (size_t i = 0; i < sizeof record.data; i += 8) {
        const uint64_t word = mixed(uint64_t{input} << 8 | i);
        std::memcpy(record.data + i, &word, sizeof word);
    }
    return record;
}

bool is_known(const QCanBusFrame& frame, const tamber_frame& record) {
    const QByteArray payload = frame.payload();
    return frame.frameId() == (record.can_id & TAMBER_ID_MASK) && frame.hasExtendedFrameFormat() &&
           frame.hasFlexibleDataRateFormat() && frame.hasBitrateSwitch() &&
           payload.size() == int(sizeof record.data) &&
           std::memcmp(payload.constData(), record.data, sizeof record.data) == 0;
}

void check_frame(const QCanBusFrame& frame) {
    const int length = frame.payload().size();
    TAMBER_FUZZ_CHECK(length <= int(TAMBER_FRAME_DATA_SIZE));
    TAMBER_FUZZ_CHECK(frame.hasFlexibleDataRateFormat() || length <= 8);
    TAMBER_FUZZ_CHECK(frame.frameId() <= TAMBER_ID_MASK);
}

// Delivers, retrying while the listener has not posted a read again yet.
void deliver(Connection& c, const void* bytes, uint32_t length) {
    QElapsedTimer timer;
    timer.start();
    while (c.emu.deliver(c.adapter, bytes, length) == 0) {
        TAMBER_FUZZ_CHECK(timer.elapsed() < kWaitLimitMs);
        QThread::usleep(50);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    qputenv("QT_PLUGIN_PATH", TAMBER_PLUGIN_DIR);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    static QCoreApplication application(*argc, *argv);
    Connection& c = connection();
    if (!tamber_emu_load(&c.emu, TAMBER_PLUGIN_FILE)) {
        std::fprintf(stderr, "%s\n", c.emu.error);
        std::abort();
    }
    c.emu.reset();
    c.adapter = c.emu.attach(nullptr, 0);
    QString error;
    c.device = QCanBus::instance()->createDevice(QStringLiteral("zizaridaveraruZI"), QStringLiteral("canfd0"),
                                                 &error);
    TAMBER_FUZZ_CHECK(c.device != nullptr);
    c.device->setConfigurationParameter(QCanBusDevice::BitRateKey, 500000);
    c.device->setConfigurationParameter(QCanBusDevice::CanFdKey, true);
    c.device->setConfigurationParameter(QCanBusDevice::DataBitRateKey, 2000000);
    connect_device(c);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Connection& c = connection();
    tamber_fuzz::Input input(data, size);
    while (!input.empty()) {
        const uint8_t kind = input.byte() % 3;
        if (kind == 2) {
            c.emu.deliver_failed(c.adapter);
            continue;
        }
        const uint16_t length = input.value<uint16_t>() % (TAMBER_RX_BUFFER_SIZE + 1);
        size_t taken = 0;
        const uint8_t* bytes = input.take(length, &taken);
        std::vector<uint8_t> transfer(bytes, bytes + taken);
        if (kind == 1) {
            for (size_t at = 0; at + TAMBER_FRAME_SIZE <= transfer.size(); at += TAMBER_FRAME_SIZE) {
                const uint32_t received = TAMBER_ECHO_ID_RECEIVED;
                std::memcpy(transfer.data() + at + offsetof(tamber_frame, echo_id), &received,
                            sizeof received);
            }
        }
        // Some reads may still be with the listener; this waits for one.
        deliver(c, transfer.data(), static_cast<uint32_t>(transfer.size()));
    }

    const tamber_frame known = known_record(++c.inputs);
    deliver(c, &known, sizeof known);
    QElapsedTimer timer;
    timer.start();
    for (bool seen = false; !seen;) {
        TAMBER_FUZZ_CHECK(timer.elapsed() < kWaitLimitMs);
        QCoreApplication::processEvents();
        for (const QCanBusFrame& frame : c.device->readAllFrames()) {
            check_frame(frame);
            TAMBER_FUZZ_CHECK(!seen);  // nothing was delivered after it
            seen = is_known(frame, known);
        }
        if (!seen) QThread::usleep(50);
    }
    TAMBER_FUZZ_CHECK(c.device->state() == QCanBusDevice::ConnectedState);
    return 0;
}

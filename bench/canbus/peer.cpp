/*
 * Opens pairs of QCanBusDevice and makes the numbered frames that are sent through them. A pair is
 * handed out only after both devices reach ConnectedState and a probe has crossed from sender to
 * receiver; otherwise both pointers come back null. Waiting is done by running the calling
 * thread's event loop, so the devices' events are handled meanwhile. numberedFrames and
 * frameNumber share one format: the number goes into the payload for sending and is taken from it
 * after reading.
 */
#include "peer.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QTimer>
#include <QtCore/QVariant>
#include <QtSerialBus/QCanBus>
#include <cstring>

namespace tamber_bench {
namespace {

constexpr qint64 kStallMs = 10000;

}  // namespace

// The parameters are set before connectDevice, so that the device opens with them. A device that
// fails on the way is destroyed by its unique_ptr, and runUntil limits the wait for ConnectedState
// to kStallMs.
std::unique_ptr<QCanBusDevice> connected(const QString& plugin, const QString& name, bool fd, int bitRate,
                                         int dataBitRate) {
    QString error;
    std::unique_ptr<QCanBusDevice> device(QCanBus::instance()->createDevice(plugin, name, &error));
    if (!device) return nullptr;
    device->setConfigurationParameter(QCanBusDevice::BitRateKey, bitRate);
    device->setConfigurationParameter(QCanBusDevice::CanFdKey, fd);
    if (fd) device->setConfigurationParameter(QCanBusDevice::DataBitRateKey, dataBitRate);
    if (!device->connectDevice()) return nullptr;
    // virtualcan connects through its socket, after connectDevice returns.
    QCanBusDevice* raw = device.get();
    if (!runUntil([raw] { return raw->state() == QCanBusDevice::ConnectedState; })) return nullptr;
    return device;
}

namespace {

// virtualcan reports a connect before its server relays to the new client:
// a frame goes through once the pair can carry one. Numbered out of any
// measure's range, so a late one would be ignored.
bool carriesFrames(QCanBusDevice* sender, QCanBusDevice* receiver) {
    // Eight 0xFF bytes read back through frameNumber as 2^64 - 1, past the last index of a list of
    // frames.
    const QCanBusFrame probe(0x7FF, QByteArray(8, '\xFF'));
    for (int attempt = 0; attempt < 100; ++attempt) {
        sender->writeFrame(probe);
        QElapsedTimer waited;
        waited.start();
        while (receiver->framesAvailable() == 0 && waited.elapsed() < 50) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        if (receiver->framesAvailable() != 0) {
            receiver->readAllFrames();
            return true;
        }
    }
    return false;
}

}  // namespace

const std::vector<Peer>& peers() {
    static const std::vector<Peer> list = {
        {"ours", QStringLiteral("zizaridaveraruZI"), QStringLiteral("canfd0"), QStringLiteral("canfd1")},
        {"virtualcan", QStringLiteral("virtualcan"), QStringLiteral("can0"), QStringLiteral("can0")},
    };
    return list;
}

Pair connectPair(const Peer& peer, bool fd) {
    Pair pair;
    pair.sender = connected(peer.plugin, peer.sender, fd);
    pair.receiver = connected(peer.plugin, peer.receiver, fd);
    if (!pair.sender || !pair.receiver || !carriesFrames(pair.sender.get(), pair.receiver.get())) {
        disconnectPair(pair);
    }
    return pair;
}

void disconnectPair(Pair& pair) {
    for (auto* device : {&pair.receiver, &pair.sender}) {
        // Either pointer may be null here, since connectPair also comes this way when only one
        // device opened.
        if (*device) (*device)->disconnectDevice();
        device->reset();
    }
    // Let virtualcan's sockets and server see the disconnects.
    QCoreApplication::processEvents();
}

bool runUntil(const std::function<bool()>& done) {
    // Wakes the loop now and then, so a condition no event changes is seen.
    QTimer tick;
    tick.start(50);
    QElapsedTimer sinceStart;
    sinceStart.start();
    while (!done()) {
        if (sinceStart.elapsed() > kStallMs) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

std::vector<QCanBusFrame> numberedFrames(uint64_t count, int payload) {
    std::vector<QCanBusFrame> frames;
    frames.reserve(count);
    for (uint64_t n = 0; n < count; ++n) {
        QByteArray bytes(payload, '\0');
        // Copied in the machine's own byte order, which frameNumber undoes the same way. On a
        // little-endian machine number 258 starts with the bytes 02 01. A payload under 8 bytes
        // keeps only the first ones, so there with 2 bytes the numbers repeat from 65536.
        std::memcpy(bytes.data(), &n, std::min<size_t>(sizeof n, size_t(payload)));
        QCanBusFrame frame(0x123, bytes);
        if (payload > 8) {
            frame.setFlexibleDataRateFormat(true);
            frame.setBitrateSwitch(true);
        }
        frames.push_back(frame);
    }
    return frames;
}

uint64_t frameNumber(const QCanBusFrame& frame) {
    uint64_t n = 0;
    const QByteArray payload = frame.payload();
    // n starts at zero, so bytes that a short payload lacks count as 0.
    std::memcpy(&n, payload.constData(), std::min<size_t>(sizeof n, size_t(payload.size())));
    return n;
}

}  // namespace tamber_bench

// A sending and a receiving QCanBusDevice of one plug-in, connected: ours
// (canfd0 to canfd1 on the emulated bus) or Qt's virtualcan (both on can0),
// so that every measure runs the same code against both.
#ifndef TAMBER_BENCH_CANBUS_PEER_H
#define TAMBER_BENCH_CANBUS_PEER_H

#include <QtCore/QString>
#include <QtSerialBus/QCanBusDevice>
#include <QtSerialBus/QCanBusFrame>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace tamber_bench {

struct Peer {
    const char* name;  // as the figures are printed
    QString plugin;
    QString sender;
    QString receiver;
};

const std::vector<Peer>& peers();

struct Pair {
    std::unique_ptr<QCanBusDevice> sender;
    std::unique_ptr<QCanBusDevice> receiver;
};

// One device of `plugin` connected at 500 kbit/s or `bitRate` (CAN FD with
// a data phase of 2 Mbit/s or `dataBitRate` when `fd`), on the calling
// thread; null if it failed.
std::unique_ptr<QCanBusDevice> connected(const QString& plugin, const QString& name, bool fd,
                                         int bitRate = 500000, int dataBitRate = 2000000);

// Both devices connected, CAN FD on when `fd`; null devices if either failed.
Pair connectPair(const Peer& peer, bool fd);
void disconnectPair(Pair& pair);

// Runs the event loop until `done` holds; false when it did not within the
// hang guard's limit (a guard, never a measure).
bool runUntil(const std::function<bool()>& done);

// Frames numbered from 0 in their first payload bytes; FD with bit-rate
// switch when the payload is longer than 8 bytes.
std::vector<QCanBusFrame> numberedFrames(uint64_t count, int payload);
uint64_t frameNumber(const QCanBusFrame& frame);

}  // namespace tamber_bench

#endif  // TAMBER_BENCH_CANBUS_PEER_H

// Our plug-in over the emulated adapters' instant link and over the
// high-speed link model in one process run, on a realtime bus: the frames/s
// of a flood through QCanBus for each bus row, and the time a 4 KiB ISO-TP
// block (585 classic frames written back to back) spends inside writeFrame.
#ifndef TAMBER_BENCH_CANBUS_USB_LINK_H
#define TAMBER_BENCH_CANBUS_USB_LINK_H

#include <cstdint>
#include <vector>

#include "traffic.h"

namespace tamber_bench {

// A bus row: the frames and the channel's rates.
struct BusRow {
    const char* key;  // as the figures are printed
    int payload;
    bool fd;
    int bitRate;
    int dataBitRate;
};

const std::vector<BusRow>& busRows();

// The links measured, as the figures are printed, with their test-interface mode.
struct Link {
    const char* key;
    int mode;
};

const std::vector<Link>& links();

// `frames` frames of the row written at once from canfd0 to canfd1 over the
// link; a sender that did not connect gives a rate of 0.
FloodResult linkFlood(const BusRow& row, const Link& link, uint64_t frames);

// The ISO-TP block over the link, as burst() measures it.
BurstResult linkBlock(const Link& link);

// The block's frames and their time on the bus at its bitrate.
constexpr uint64_t kBlockFrames = 585;
constexpr int kBlockBitRate = 1000000;
double blockBusMs();

}  // namespace tamber_bench

#endif  // TAMBER_BENCH_CANBUS_USB_LINK_H

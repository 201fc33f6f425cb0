// Frames from a pair's sender to its receiver through QCanBus, as fast as
// the receiver takes them or paced at a bus-like rate. The receiver reads on
// the application's thread, as an application does, and checks that every
// frame arrives once and in order.
#ifndef TAMBER_BENCH_CANBUS_TRAFFIC_H
#define TAMBER_BENCH_CANBUS_TRAFFIC_H

#include <cstdint>
#include <vector>

#include "cost.h"
#include "peer.h"

namespace tamber_bench {

// `lost` counts the frames never read and those read after a frame sent later.
struct FloodResult {
    double framesPerSecond = 0;
    uint64_t lost = 0;
    double writeMedianUs = 0;  // only when the calls were timed
    // Once the first few thousand frames are through (0 on shorter runs):
    double sendAllocationsPerFrame = 0;     // inside writeFrame
    double receiveAllocationsPerFrame = 0;  // on every thread but the application's
    double handOversPerFrame = 0;           // framesReceived emitted per frame read
};

// At most a window of frames in flight, so that no queue on the way fills.
FloodResult flood(Pair& pair, const std::vector<QCanBusFrame>& frames, bool timeCalls);

// Every frame written as fast as writeFrame returns, with no window: on a
// realtime emulated bus the bus holds the sender back, and nothing may be lost.
FloodResult floodAtOnce(Pair& pair, const std::vector<QCanBusFrame>& frames);

// A burst of `count` classic 8-byte frames written at once at `bitRate`, on
// the bus timing the environment gives (realtime for this measure): the time
// spent inside writeFrame, and from the first call to the last frame read.
struct BurstResult {
    bool connected = false;
    double writeMs = 0;
    double busMs = 0;
    uint64_t lost = 0;
};

BurstResult burst(const Peer& peer, uint64_t count, int bitRate);

// Frames one at a time, each written once framesWritten told of the one
// before: writeFrame called to framesWritten, for each.
struct WrittenResult {
    std::vector<double> latenciesUs;
    uint64_t missing = 0;  // never told of
};

WrittenResult writtenLatency(Pair& pair, uint64_t count);

struct PacedResult {
    std::vector<double> latenciesUs;  // writeFrame called to the frame read, in sending order
    uint64_t lost = 0;
};

PacedResult paced(Pair& pair, const std::vector<QCanBusFrame>& frames, double framesPerSecond);

// Paced sending from a thread of its own, as an application's producer
// would, while the application's thread only runs its event loop and reads:
// what the whole process and each of its threads cost per frame.
struct PacedCostResult {
    bool connected = false;
    uint64_t frames = 0;
    uint64_t lost = 0;
    double writeMedianUs = 0;  // one writeFrame call, frames one at a time
    Cost cost;                 // from the first send to the last frame read
};

PacedCostResult pacedCost(const Peer& peer, uint64_t frames, double framesPerSecond);

// Both devices of the peer connected and nothing sent, the application's
// thread in its event loop: what `ms` milliseconds of that cost, and how
// long the receiver's disconnectDevice takes afterwards.
struct IdleResult {
    bool connected = false;
    Cost cost;
    double disconnectMs = 0;
};

IdleResult idle(const Peer& peer, int ms);

}  // namespace tamber_bench

#endif  // TAMBER_BENCH_CANBUS_TRAFFIC_H

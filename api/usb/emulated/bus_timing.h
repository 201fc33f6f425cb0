// How long a frame holds the bus, and which of the waiting frames takes it
// next: the arithmetic of a paced emulated bus, kept apart from threads and
// clocks so that it can be checked against a table and a made-up clock.
//
// The bit count is the frame format's fixed fields, the payload and the CRC
// (with the fixed stuff bits of a CAN FD CRC field), the ACK, the end of
// frame and the interframe space; no dynamic stuff bits, as those depend on
// the data. A classic frame of n bytes is 47 + 8n bits with an 11-bit
// identifier and 67 + 8n with a 29-bit one; remote frames carry no data.
#ifndef TAMBER_EMULATED_BUS_TIMING_H
#define TAMBER_EMULATED_BUS_TIMING_H

#include <cstdint>
#include <vector>

#include "tamber.h"

namespace tamber::emu {

// The bits of a frame at each rate: the arbitration and control fields run
// at the nominal bitrate, the data phase (from ESI to the CRC) at the data
// bitrate when the frame switches rate (an FD frame with BRS).
struct FrameBits {
    uint32_t nominal;
    uint32_t data;
};
FrameBits frame_bits(const tamber_frame& frame);

// A channel's rates in bit/s (0: no timing stored) and whether it takes CAN FD.
struct ChannelRates {
    double nominal = 0;
    double data = 0;
    bool fd = false;
};

// The time the frame holds the bus at the sender's rates, in nanoseconds.
// A rate of 0 (a channel started with no timing stored) holds it for no time;
// a rate so low that a frame would take longer than max_frame_ns (below
// about 1 kbit/s, from an absurd user timing) holds it for max_frame_ns.
constexpr int64_t max_frame_ns = 1'000'000'000;
int64_t frame_duration_ns(const tamber_frame& frame, const ChannelRates& rates);

// Lower wins arbitration: the identifier bit by bit, where an 11-bit
// identifier beats a 29-bit one of the same base, and a data frame a remote one.
uint64_t arbitration_key(const tamber_frame& frame);

// One frame waiting at the head of a sender's TX queue.
struct Waiting {
    int64_t ready_ns;  // when it was queued
    uint64_t key;      // arbitration_key
};

// Which waiting frame (index into `heads`, not empty) takes the bus once it
// is free at `free_ns`, and when that frame starts: when the bus is free, or
// when the first frame came if the bus was idle before. Among the frames ready
// by then, the lowest key wins.
struct Turn {
    size_t index;
    int64_t start_ns;
};
Turn next_turn(const std::vector<Waiting>& heads, int64_t free_ns);

}  // namespace tamber::emu

#endif  // TAMBER_EMULATED_BUS_TIMING_H

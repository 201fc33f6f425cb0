// One emulated bus paced by its bitrate: every sender has a TX queue of
// tx_queue_depth frames, as an adapter's controller does, and one thread
// puts the waiting frames on the bus in turn, each for its length in bits
// (bus_timing.h). A sender whose queue is full waits in its bulk OUT, as a
// real adapter holds its host back.
//
// The thread sleeps on the host's steady clock until each frame has gone
// out, and on a condition while no frame waits: an idle bus costs nothing.
// Frames are scheduled on the bus's own time line, so a sleep that ends late
// is made up by the frames after it, and the bus keeps its full rate.
#ifndef TAMBER_EMULATED_PACED_BUS_H
#define TAMBER_EMULATED_PACED_BUS_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "bus_timing.h"
#include "tamber.h"

namespace tamber::emu {

class PacedBus {
  public:
    static constexpr size_t tx_queue_depth = 64;

    // `carry` runs on the bus's thread once a frame has held the bus for its
    // time, with no lock of this class held.
    using Carry =
        std::function<void(const void* sender, const tamber_frame& frame, const ChannelRates& rates)>;
    // `reserve` gives the start a frame of a duration gets when it could
    // start at a time: the bus's share of a time line other processes pace
    // their frames on too (SharedBus::reserve).
    using Reserve = std::function<int64_t(int64_t start_ns, int64_t duration_ns)>;
    PacedBus(Carry carry, Reserve reserve);
    PacedBus(const PacedBus&) = delete;
    PacedBus& operator=(const PacedBus&) = delete;

    // Queues the frame of `sender`, waiting while its queue is full. A frame
    // whose sender is forgotten meanwhile is dropped.
    void submit(const void* sender, const tamber_frame& frame, const ChannelRates& rates);
    // The sender's waiting frames are dropped, and a submit waiting for it returns.
    void forget(const void* sender);

  private:
    struct Entry {
        tamber_frame frame;
        ChannelRates rates;
        int64_t ready_ns;
    };
    void run();

    Carry carry_;
    Reserve reserve_;
    std::mutex mutex_;
    std::condition_variable waiting_;  // a frame was queued
    std::condition_variable space_;    // a frame left a queue, or a sender was forgotten
    std::map<const void*, std::deque<Entry>> queues_;
    uint64_t forgotten_ = 0;
    int64_t free_ns_ = 0;   // when the bus is free, on its own time line
    bool running_ = false;  // its thread, started on the first frame
};

// The steady clock in nanoseconds, the time line of every paced bus.
int64_t steady_ns();

}  // namespace tamber::emu

#endif  // TAMBER_EMULATED_PACED_BUS_H

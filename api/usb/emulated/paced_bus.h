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
#include <set>

#include "bus_timing.h"
#include "tamber.h"

namespace tamber::emu {

// A turn on a bus shared with other processes: granted with its start and
// number, or refused with when to ask again.
struct TurnClaim {
    int64_t start_ns = 0;
    uint64_t turn = 0;     // 0: a bus of this process alone
    int64_t free_ns = 0;   // when the bus is free, as far as known
    int64_t retry_ns = 0;  // refused: when to look again
};

class PacedBus {
  public:
    static constexpr size_t tx_queue_depth = 64;

    // `carry` runs on the bus's thread once a frame of `turn` has held the
    // bus for its time, with no lock of this class held.
    using Carry = std::function<void(const void* sender, const tamber_frame& frame, const ChannelRates& rates,
                                     uint64_t turn)>;
    // The bus's share of a time line other processes pace their frames on
    // too (SharedBus): `bid` says the lowest arbitration key waiting here
    // (~0: none), `take` asks for the bus for a frame.
    struct Line {
        std::function<void(uint64_t key)> bid;
        std::function<bool(uint64_t key, int64_t start_ns, int64_t duration_ns, TurnClaim* claim)> take;
    };
    PacedBus(Carry carry, Line line);
    PacedBus(const PacedBus&) = delete;
    PacedBus& operator=(const PacedBus&) = delete;

    // Queues the frame of `sender`, waiting while its queue is full. A frame
    // whose sender is forgotten meanwhile is dropped.
    void submit(const void* sender, const tamber_frame& frame, const ChannelRates& rates);
    // The sender's waiting frames are dropped, a submit waiting for it
    // returns, and its later ones are dropped: a forgotten adapter is gone.
    void forget(const void* sender);

    // The bus time the frames queued now take.
    int64_t queued_ns();
    // Waits until every queued frame has gone out, or until `deadline_ns`.
    void drain(int64_t deadline_ns);

  private:
    struct Entry {
        tamber_frame frame;
        ChannelRates rates;
        int64_t ready_ns;
    };
    void run();
    void publish_bid();  // mutex_ held

    Carry carry_;
    Line line_;
    std::mutex mutex_;
    std::condition_variable waiting_;  // a frame was queued
    std::condition_variable space_;    // a frame left a queue, or a sender was forgotten
    std::condition_variable idle_;     // nothing queued nor on the bus
    std::map<const void*, std::deque<Entry>> queues_;
    std::set<const void*> forgotten_;
    uint64_t bid_ = ~uint64_t{0};
    int64_t free_ns_ = 0;    // when the bus is free, on its own time line
    bool running_ = false;   // its thread, started on the first frame
    bool carrying_ = false;  // a frame holds the bus
};

// The steady clock in nanoseconds, the time line of every paced bus.
int64_t steady_ns();

}  // namespace tamber::emu

#endif  // TAMBER_EMULATED_PACED_BUS_H

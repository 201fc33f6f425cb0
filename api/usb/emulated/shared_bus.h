// The emulated buses of several processes joined under one name, so that a
// frame put on bus N in one of them reaches bus N in all of them.
//
// Unix datagram sockets, one per process, in a folder of the name under the
// user's runtime folder ($XDG_RUNTIME_DIR/tamber-emu/<name>, or
// /tmp/tamber-emu-<uid>/<name>), rather than a server:
//  - a member is its socket file, and a sender sends each frame to every
//    member it finds in the folder;
//  - a member that died, even by SIGKILL, leaves a socket nobody reads, which
//    the next send to it reports at once (ECONNREFUSED) and removes: nothing
//    is left that blocks a later run, and the others carry on;
//  - a datagram socket delivers in order and, between local sockets, never
//    drops: a sender waits while a receiver's queue is full (for at most a
//    second in all; a member that takes nothing that long, stopped in a
//    debugger say, is not waited for again until it takes frames);
//  - the folders are the user's own (0700, checked, never followed through a
//    link) and the sockets 0600, so no other user can inject frames;
//  - joining, leaving and removing a dead member's file take a lock on the
//    runtime folder (flock, which a killed process gives up), so a leaver
//    never takes the folder or its state away under a joiner.
//
// What is shared in memory is each bus's line (BusState, in a file of the
// folder every member maps): when the bus is next free, the turns taken and
// carried, and each member's bid, the arbitration key of its best waiting
// frame. A paced bus takes a turn only once the last one has been carried to
// every member, and only when no other member bids a lower key, so the
// lowest identifier of all processes goes first, and every member's socket
// gets the frames in the order of the turns. A member that bids but does not
// take its turn (stopped, killed) is passed over once that has lasted
// longer than any scheduling delay; a turn's holder that never carries it is
// passed over too. On Windows there is no shared bus.
#ifndef TAMBER_EMULATED_SHARED_BUS_H
#define TAMBER_EMULATED_SHARED_BUS_H

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "bus_timing.h"
#include "paced_bus.h"
#include "tamber.h"

namespace tamber::emu {

// One frame between processes: the same machine, so the same layout.
struct Datagram {
    uint32_t magic;
    uint32_t sender;  // process id
    double nominal;
    double data;
    uint64_t turn;  // on the shared time line; 0 for a frame of no turn
    uint8_t bus;
    uint8_t fd;
    uint8_t reserved[6];
    tamber_frame frame;
};
constexpr uint32_t datagram_magic = 0x54454D32;  // "TEM2"

class SharedBus {
  public:
    // A frame from another process, on its receiving thread.
    using Receive = std::function<void(uint8_t bus, const tamber_frame& frame, const ChannelRates& rates)>;
    static constexpr uint64_t no_bid = ~uint64_t{0};

    // [A-Za-z0-9_-]{1,64}: a name that is never more than one folder.
    static bool valid_name(const char* name);

    // Joins `name` once for the process; joining the same name again is
    // kept, another name refused. False with *error saying why.
    bool join(const char* name, Receive receive, std::string* error);
    bool joined() const;
    // At the end of the process: its socket and bids go, and the last member
    // takes the folder away. Only in the process that joined (not a child
    // forked without exec).
    void leave();

    // Hands the frame of `turn` (0: none) to every other member (none before joining).
    void send(uint8_t bus, const tamber_frame& frame, const ChannelRates& rates, uint64_t turn = 0);

    // This process's best waiting frame on `bus` (no_bid: none).
    void bid(uint8_t bus, uint64_t key);
    // A turn for a frame of `key` and `duration_ns` that could start at
    // `start_ns`. Without a joined name, always granted at `start_ns`.
    bool take(uint8_t bus, uint64_t key, int64_t start_ns, int64_t duration_ns, TurnClaim* claim);
    // The frame of `turn` has reached this process's adapters (`own`: it was
    // this process's) and, once sent, every member: the next turn may start.
    // Before its own frame reaches its adapters, a process waits (briefly)
    // for the frame of the turn before, so all members see one order.
    void await_before(uint8_t bus, uint64_t turn);
    void carried(uint8_t bus, uint64_t turn);

    // The bus lines every member maps.
    struct State;

  private:
    void refresh_members();  // mutex_ held
    void receive_loop();
    void saw(uint8_t bus, uint64_t turn);
    // Whether member `slot`'s bid `word` keeps this process from the bus.
    bool defer_to(uint8_t bus, size_t slot, uint64_t word, int64_t now_ns);
    bool send_one(const std::string& path, const void* data, size_t size, bool wait);  // mutex_ held

    // Held by a sender while it sends, even while it waits for a full
    // receiver; the receiving thread never takes it, so two processes that
    // flood each other both keep draining their own socket.
    mutable std::mutex mutex_;
    std::string name_;
    std::string root_;
    std::string folder_;
    std::string own_path_;
    int socket_ = -1;
    int joined_as_ = 0;                   // the process that joined
    std::atomic<State*> state_{nullptr};  // the mapped bus lines
    std::atomic<size_t> slot_{0};         // this member's bid slot
    Receive receive_;
    std::set<uint32_t> members_;  // other processes' ids
    std::set<uint32_t> stalled_;  // members not waited for until they take frames
    std::mutex heard_mutex_;
    std::set<uint32_t> heard_;  // members that sent us a frame, for the next send
    int64_t scanned_mtime_ns_ = -1;
    int64_t scanned_at_ns_ = -1;

    // The bus thread's view of the other members, kept per bus.
    struct Waiting {
        size_t slot = 0;
        uint64_t word = 0;
        int64_t since_ns = 0;
    };
    struct Holder {
        uint64_t taken = 0;
        int64_t since_ns = 0;
    };
    std::mutex turn_mutex_;
    std::array<Waiting, 256> waiting_{};                    // the bid deferred to
    std::array<Holder, 256> holder_{};                      // the turn waited on
    std::array<std::map<size_t, uint64_t>, 256> passed_{};  // bids passed over, until they change
    std::array<uint32_t, 256> bid_sequence_{};
    // The last turn this process's adapters saw on each bus.
    std::mutex seen_mutex_;
    std::condition_variable seen_changed_;
    std::array<uint64_t, 256> seen_{};
};

}  // namespace tamber::emu

#endif  // TAMBER_EMULATED_SHARED_BUS_H

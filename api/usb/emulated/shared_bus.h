// The emulated buses of several processes joined under one name, so that a
// frame put on bus N in one of them reaches bus N in all of them.
//
// Unix datagram sockets, one per process, in a folder of the name under the
// user's runtime folder ($XDG_RUNTIME_DIR/tamber-emu/<name>, or
// /tmp/tamber-emu-<uid>/<name>), rather than shared memory:
//  - no server and no shared state to repair: a member is its socket file,
//    and a sender sends each frame to every member it finds in the folder;
//  - a member that died, even by SIGKILL, leaves a socket nobody reads, which
//    the next send to it reports at once (ECONNREFUSED) and removes: nothing
//    is left that blocks a later run, and the others carry on;
//  - a datagram socket delivers in order and, between local sockets, never
//    drops: a sender waits while a receiver's queue is full (for at most a
//    second; a member that takes nothing that long, stopped in a debugger
//    say, is not waited for again until it takes frames);
//  - the folders are the user's own (0700, checked, never followed through a
//    link) and the sockets 0600, so no other user can inject frames.
// The one thing shared in memory is each bus's time line: when the bus is
// next free, on the steady clock all processes read alike, in a file of the
// folder that every member maps. A paced bus reserves each frame's time on it
// with one compare-and-swap, so the senders of all processes take turns; a
// member killed meanwhile leaves at most its last frame's time reserved.
// On Windows there is no shared bus.
#ifndef TAMBER_EMULATED_SHARED_BUS_H
#define TAMBER_EMULATED_SHARED_BUS_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "bus_timing.h"
#include "tamber.h"

namespace tamber::emu {

class SharedBus {
  public:
    // A frame from another process, on its receiving thread.
    using Receive = std::function<void(uint8_t bus, const tamber_frame& frame, const ChannelRates& rates)>;

    // [A-Za-z0-9_-]{1,64}: a name that is never more than one folder.
    static bool valid_name(const char* name);

    // Joins `name` once for the process; joining the same name again is
    // kept, another name refused. False with *error saying why.
    bool join(const char* name, Receive receive, std::string* error);
    bool joined() const;

    // Hands the frame to every other member (none before joining).
    void send(uint8_t bus, const tamber_frame& frame, const ChannelRates& rates);

    // The start a frame of `duration_ns` gets on bus `bus` when it could
    // start at `start_ns`: then, or once the frames other processes reserved
    // have gone out. Without a joined name, `start_ns`.
    int64_t reserve(uint8_t bus, int64_t start_ns, int64_t duration_ns);

  private:
    void refresh_members();  // mutex_ held
    void receive_loop();

    // Held by a sender while it sends, even while it waits for a full
    // receiver; the receiving thread never takes it, so two processes that
    // flood each other both keep draining their own socket.
    mutable std::mutex mutex_;
    std::string name_;
    std::string folder_;
    std::string own_path_;
    int socket_ = -1;
    std::atomic<int64_t*> timeline_{nullptr};  // 256 buses, when each is free
    Receive receive_;
    std::set<uint32_t> members_;                 // other processes' ids
    std::map<uint32_t, int64_t> stalled_until_;  // members not waited for until then
    std::mutex heard_mutex_;
    std::set<uint32_t> heard_;  // members that sent us a frame, for the next send
    int64_t scanned_mtime_ns_ = -1;
};

}  // namespace tamber::emu

#endif  // TAMBER_EMULATED_SHARED_BUS_H

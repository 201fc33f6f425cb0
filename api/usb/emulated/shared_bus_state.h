// The bus lines that the members of a shared bus map (shared_bus.h): the
// file's layout, and the atomics every field of it is read and written with,
// since other processes write it too. POSIX only.
#ifndef TAMBER_EMULATED_SHARED_BUS_STATE_H
#define TAMBER_EMULATED_SHARED_BUS_STATE_H

#include <cstddef>
#include <cstdint>

#include "shared_bus.h"

namespace tamber::emu {

// The folder's shared file: every field is read and written with atomics.
struct SharedBus::State {
    static constexpr size_t members = 64;
    struct Line {
        int64_t free_ns;   // when the frame of the last turn has gone out
        uint64_t taken;    // turns taken
        uint64_t carried;  // turns whose frame every member has been handed
        uint32_t holder;   // the process of the last turn
        uint32_t reserved;
    };
    struct Member {
        uint32_t pid;  // 0: a free slot
        uint32_t reserved;
        uint64_t bids[256];  // 0: none; else the bid's number << 40 | key + 1
    };
    Line lines[256];
    Member slots[members];
};

namespace shared_state {

constexpr size_t no_slot = SIZE_MAX;

template <typename T>
T load(const T& v) {
    return __atomic_load_n(&v, __ATOMIC_ACQUIRE);
}
template <typename T>
void store(T& v, T value) {
    __atomic_store_n(&v, value, __ATOMIC_RELEASE);
}
template <typename T>
bool exchange(T& v, T expected, T desired) {
    return __atomic_compare_exchange_n(&v, &expected, desired, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

// Whether process `pid` has ended (0 is none).
bool gone(uint32_t pid);

// A slot for the bids of process `pid`: a free one, or a dead member's;
// no_slot when every slot is a live member's.
size_t claim_slot(SharedBus::State* state, uint32_t pid);

}  // namespace shared_state
}  // namespace tamber::emu

#endif  // TAMBER_EMULATED_SHARED_BUS_STATE_H

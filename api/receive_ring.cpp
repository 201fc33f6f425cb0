// The adapter completes reads in the order they were posted, and each
// collected slot is posted again at once, so the posting order rotates
// through the slots. The wait reports the first signalled entry of the array
// it is given; handed the slots in posting order it reports the oldest
// transfer, and a backlog that straddles slot 29 -> slot 0 still comes out in
// the order it arrived. A slot whose post failed has no read and is left out
// of the wait until a later call posts it again. Behind the slots the wait
// takes the record's interrupt event, so that a completion always comes
// before an interrupt.
//
// The record's layout is part of the exported interface, so the posting order,
// the failed slots and the rest of a transfer that tamber_frame_read took the
// first record of are kept here, one state per open record keyed by its
// address: made by a successful open, dropped by close. However many records
// are open, each has its own, so all of them read alike. A record freed while
// open (which the header forbids) leaves its state behind until a record is
// opened at the same address and takes it over; it costs that memory and
// never another record's state.
//
// The open and close of one record may run on the application's thread while
// a listener thread reads from another, so the map is locked while a state is
// added, found or dropped. Each state is an allocation of its own and stays
// where it is, so a read uses it without the lock: it is touched only by its
// own record's open, reads and close, which never overlap.
#include "receive_ring.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

#include "last_error.h"
#include "transfer_parse.h"
#include "usb/usb.h"

namespace tamber::ring {

static_assert(TAMBER_RX_SLOTS <= 32, "one bit per slot");

namespace {

struct State {
    // Slots with a read outstanding or completed and not yet collected,
    // oldest post first.
    uint8_t live[TAMBER_RX_SLOTS];
    uint8_t live_count;
    // Slots whose last post failed: no read, no completion to come.
    uint32_t dead;
    // The records after the first of the transfer that tamber_frame_read
    // collected last, not yet delivered.
    tamber_frame kept[TAMBER_RX_MAX_FRAMES - 1];
    uint8_t kept_next;
    uint8_t kept_count;
    // Set by tamber_frame_read_interrupt, cleared by the read it ends.
    tamber_handle interrupt;
};

// A record just opened: every slot posted, in slot order.
State fresh() {
    State state{};
    for (uint32_t slot = 0; slot < TAMBER_RX_SLOTS; ++slot) state.live[slot] = static_cast<uint8_t>(slot);
    state.live_count = TAMBER_RX_SLOTS;
    return state;
}

// The state's own handle goes with it.
struct StateDeleter {
    void operator()(State* state) const {
        if (state->interrupt != nullptr) usb::close_handle(state->interrupt);
        delete state;
    }
};
using OwnedState = std::unique_ptr<State, StateDeleter>;

struct Table {
    std::mutex mutex;
    std::unordered_map<const tamber_device*, OwnedState> states;
};

// Never destroyed, so records closed during static destruction still find it.
Table& table() {
    static Table* const instance = new Table();
    return *instance;
}

State* lookup(const tamber_device* device) {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    const auto it = t.states.find(device);
    return it != t.states.end() ? it->second.get() : nullptr;
}

// Replaces a state left behind at the same address. False when there is no
// memory or no event for it.
bool track(const tamber_device* device) {
    try {
        OwnedState state(new State(fresh()));
        state->interrupt = usb::create_event();
        if (state->interrupt == nullptr) return false;
        Table& t = table();
        std::lock_guard<std::mutex> lock(t.mutex);
        t.states[device] = std::move(state);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

void forget(const tamber_device* device) {
    OwnedState dropped;  // freed after unlocking
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    const auto it = t.states.find(device);
    if (it == t.states.end()) return;
    dropped = std::move(it->second);
    t.states.erase(it);
}

// A record may sit at any address (inside a scan's list its fields are
// unaligned), so the event array is copied through memcpy and the slots'
// overlapped records are reached through their offset.
unsigned char* events_bytes(tamber_device* device) {
    return reinterpret_cast<unsigned char*>(device) + offsetof(tamber_device, rx_events);
}

tamber_handle event(tamber_device* device, uint32_t slot) {
    tamber_handle value;
    std::memcpy(&value, events_bytes(device) + slot * sizeof value, sizeof value);
    return value;
}

void set_event(tamber_device* device, uint32_t slot, tamber_handle value) {
    std::memcpy(events_bytes(device) + slot * sizeof value, &value, sizeof value);
}

// Where the platform's overlapped record is more strictly aligned than the
// packed slot (Windows), a member pointer would not compile cleanly.
tamber_overlapped* overlapped(tamber_rx_slot& slot) {
    return reinterpret_cast<tamber_overlapped*>(reinterpret_cast<unsigned char*>(&slot) +
                                                offsetof(tamber_rx_slot, overlapped));
}

usb::PostResult post(tamber_device* device, uint32_t slot) {
    tamber_rx_slot& rx = device->rx_slots[slot];
    return usb::read_pipe(device->winusb_handle, device->bulk_in_pipe, rx.buffer, TAMBER_RX_BUFFER_SIZE,
                          overlapped(rx));
}

// Posts the slot's read and files the slot by the outcome. A read that
// completed at once is a posted read whose completion is already there: it
// is collected like any other, so it counts as posted. Only a post that
// failed outright leaves the slot dead; true for every other.
bool repost(tamber_device* device, State& state, uint32_t slot) {
    const usb::PostResult posted = post(device, slot);
    if (posted == usb::PostResult::failed) {
        state.dead |= 1u << slot;
    } else {
        state.live[state.live_count++] = static_cast<uint8_t>(slot);
    }
    return posted != usb::PostResult::failed;
}

// A post that failed for a moment (a transient fault, a busy host) would
// otherwise leave its slot deaf until the record is reopened.
void heal(tamber_device* device, State& state) {
    const uint32_t dead = state.dead;
    for (uint32_t slot = 0; slot < TAMBER_RX_SLOTS; ++slot) {
        if ((dead & (1u << slot)) == 0) continue;
        state.dead &= ~(1u << slot);
        repost(device, state, slot);
    }
}

// What the wait found: the slot to collect, or the failure to report.
struct Wait {
    uint32_t slot;
    tamber_err error;
};

// One wait over the live slots in posting order, then the interrupt; the
// slot it reports leaves the order, the interrupt it reports is cleared.
Wait wait_oldest(tamber_device* device, State& state, uint32_t timeout_ms) {
    tamber_handle events[TAMBER_RX_SLOTS + 1];
    for (uint32_t i = 0; i < state.live_count; ++i) events[i] = event(device, state.live[i]);
    events[state.live_count] = state.interrupt;
    uint32_t index = usb::wait_any(state.live_count + 1u, events, timeout_ms);
    if (index == state.live_count) {
        usb::reset_event(state.interrupt);
        return {0, TAMBER_ERR_READ_TIMEOUT};
    }
    if (index == usb::wait_timeout) return {0, TAMBER_ERR_READ_TIMEOUT};
    if (index >= state.live_count) return {0, TAMBER_ERR_READ_WAIT};
    // A wait that looks at its events one after another, not all at one
    // instant, can pass an entry just before its read completes and then
    // report a later one. Reads complete in posting order, so by the time a
    // later entry shows its completion the earlier ones show theirs: one
    // more look at the entries before it finds the oldest.
    if (index > 0) {
        const uint32_t earlier = usb::wait_any(index, events, 0);
        if (earlier < index) index = earlier;
    }
    const uint32_t slot = state.live[index];
    std::memmove(state.live + index, state.live + index + 1, state.live_count - index - 1u);
    --state.live_count;
    return {slot, TAMBER_ERR_OK};
}

// Kept records are older than any transfer still in the slots, so they go
// out first, and a call that has them touches no slot.
bool deliver_kept(tamber_device* device, State& state, Take take, tamber_frame* frames, uint8_t* delivered) {
    const uint8_t count = take == Take::all ? state.kept_count : 1;
    std::memcpy(frames, state.kept + state.kept_next, size_t{count} * TAMBER_FRAME_SIZE);
    state.kept_next = static_cast<uint8_t>(state.kept_next + count);
    state.kept_count = static_cast<uint8_t>(state.kept_count - count);
    *delivered = count;
    set_error(device, TAMBER_ERR_OK);
    return true;
}

}  // namespace

void clear(tamber_device* device) {
    std::memset(events_bytes(device), 0, sizeof device->rx_events);
    std::memset(device->rx_slots, 0, sizeof device->rx_slots);
}

bool start(tamber_device* device) {
    for (uint32_t slot = 0; slot < TAMBER_RX_SLOTS; ++slot) {
        const tamber_handle handle = usb::create_event();
        // Without an event the slot's completion could never be seen by the
        // wait, so that slot is as good as one whose post failed.
        if (handle != nullptr) {
            set_event(device, slot, handle);
            usb::set_overlapped_event(overlapped(device->rx_slots[slot]), handle);
        }
        // A read that completed at once is posted all the same.
        if (handle == nullptr || post(device, slot) == usb::PostResult::failed) {
            set_error(device, TAMBER_ERR_SUBMIT_READ);
            return false;
        }
    }
    if (!track(device)) {
        set_error(device, TAMBER_ERR_NO_MEMORY);
        return false;
    }
    set_error(device, TAMBER_ERR_OK);
    return true;
}

void stop(tamber_device* device) {
    // A read ended by the platform later than its event's close would
    // signal a handle that may by then be another's, and write into a record
    // its owner may have freed: the reads end first, before any handle goes.
    if (const tamber_winusb_handle usb = device->winusb_handle) {
        usb::abort_reads(usb, device->bulk_in_pipe, device->rx_slots, TAMBER_RX_SLOTS);
    }
    forget(device);
    for (uint32_t slot = 0; slot < TAMBER_RX_SLOTS; ++slot) {
        if (const tamber_handle handle = event(device, slot)) {
            usb::close_handle(handle);
            set_event(device, slot, nullptr);
        }
    }
}

bool receive(tamber_device* device, uint32_t timeout_ms, Take take, tamber_frame* frames,
             uint8_t* delivered) {
    *delivered = 0;
    State* found = lookup(device);
    if (found == nullptr) {
        // Not open: there is nothing to wait on.
        set_error(device, TAMBER_ERR_READ_WAIT);
        return false;
    }
    State& state = *found;
    if (state.kept_count > 0) return deliver_kept(device, state, take, frames, delivered);

    heal(device, state);
    if (state.live_count == 0) {
        // Nothing can complete: waiting would only look like an idle bus.
        set_error(device, TAMBER_ERR_SUBMIT_READ);
        return false;
    }
    const Wait wait = wait_oldest(device, state, timeout_ms);
    if (wait.error != TAMBER_ERR_OK) {
        set_error(device, wait.error);
        return false;
    }

    tamber_rx_slot& rx = device->rx_slots[wait.slot];
    uint32_t transferred = 0;
    if (!usb::overlapped_result(device->winusb_handle, overlapped(rx), &transferred)) {
        repost(device, state, wait.slot);
        set_error(device, TAMBER_ERR_READ_RESULT);
        return false;
    }
    if (take == Take::all) {
        *delivered = transfer::copy_records(rx.buffer, transferred, frames);
    } else {
        transfer::copy_first(rx.buffer, frames);
        *delivered = 1;
        // The slot is posted again below and its buffer reused.
        state.kept_next = 0;
        state.kept_count = transfer::copy_after_first(rx.buffer, transferred, state.kept);
    }
    return outcome(device, repost(device, state, wait.slot), TAMBER_ERR_SUBMIT_READ);
}

bool interrupt(tamber_device* device) {
    const State* state = lookup(device);
    return state != nullptr && usb::set_event(state->interrupt);
}

// Echoes left to wait may fill at most half the slots: the other half keeps
// taking frames while the reader sleeps, so the adapter's queue never backs
// up behind echoes.
bool echo_wake(tamber_device* device, bool wake) {
    if (lookup(device) == nullptr) return false;
    usb::quiet_completions(device->winusb_handle, wake ? nullptr : transfer::echoes_only,
                           TAMBER_RX_SLOTS / 2);
    return true;
}

}  // namespace tamber::ring

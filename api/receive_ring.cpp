// The adapter completes reads in the order they were posted, and each
// collected slot is posted again at once, so the posting order rotates
// through the slots. The wait reports the first signalled entry of the array
// it is given; handed the slots in posting order it reports the oldest
// transfer, and a backlog that straddles slot 29 -> slot 0 still comes out in
// the order it arrived. A slot whose post failed has no read and is left out
// of the wait until a later call posts it again.
//
// The record's layout is part of the exported interface, so the posting order,
// the failed slots and the rest of a transfer that tamber_frame_read took the
// first record of are kept here, in a fixed table keyed by the record's
// address: filled by a successful open, dropped by close, never allocated.
// A record that finds no room is read with every slot waited on in slot
// order, nothing re-posted beyond the slot just collected and nothing kept.
//
// The open and close of one record may run on the application's thread while
// a listener thread reads from another, so entries are claimed and released
// with atomic operations on their key. An entry's state is touched only by
// its own record's open, reads and close, which never overlap.
#include "receive_ring.h"

#include <atomic>
#include <cstddef>
#include <cstring>

#include "last_error.h"
#include "transfer_parse.h"
#include "usb/usb.h"

namespace tamber::ring {

static_assert(capacity >= 64, "every record of up to 64 open ones keeps its ring state");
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
};

// A record just opened: every slot posted, in slot order.
State fresh() {
    State state{};
    for (uint32_t slot = 0; slot < TAMBER_RX_SLOTS; ++slot) state.live[slot] = static_cast<uint8_t>(slot);
    state.live_count = TAMBER_RX_SLOTS;
    return state;
}

struct Entry {
    std::atomic<const tamber_device*> key{nullptr};
    State state{};
};

Entry table[capacity];

Entry* lookup(const tamber_device* device) {
    if (device == nullptr) return nullptr;
    for (Entry& entry : table) {
        if (entry.key.load(std::memory_order_acquire) == device) return &entry;
    }
    return nullptr;
}

// Reuses the record's entry if a stale one is left.
void track(const tamber_device* device) {
    Entry* entry = lookup(device);
    for (uint32_t i = 0; entry == nullptr && i < capacity; ++i) {
        const tamber_device* empty = nullptr;
        if (table[i].key.compare_exchange_strong(empty, device, std::memory_order_acq_rel)) entry = &table[i];
    }
    if (entry != nullptr) entry->state = fresh();
}

void forget(const tamber_device* device) {
    if (Entry* entry = lookup(device)) entry->key.store(nullptr, std::memory_order_release);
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

// One wait over the live slots in posting order; the slot it reports leaves
// the order.
Wait wait_oldest(tamber_device* device, State& state, uint32_t timeout_ms) {
    tamber_handle events[TAMBER_RX_SLOTS];
    for (uint32_t i = 0; i < state.live_count; ++i) events[i] = event(device, state.live[i]);
    uint32_t index = usb::wait_any(state.live_count, events, timeout_ms);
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
    track(device);
    set_error(device, TAMBER_ERR_OK);
    return true;
}

void stop(tamber_device* device) {
    forget(device);
    // A read ended by the platform later than its event's close would
    // signal a handle that may by then be another's, and write into a record
    // its owner may have freed: the reads end first, while the events live.
    if (const tamber_winusb_handle usb = device->winusb_handle) {
        usb::abort_reads(usb, device->bulk_in_pipe, device->rx_slots, TAMBER_RX_SLOTS);
    }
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
    Entry* entry = lookup(device);
    State untracked = entry == nullptr ? fresh() : State{};
    State& state = entry != nullptr ? entry->state : untracked;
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
        // The slot is posted again below and its buffer reused; an untracked
        // record's state goes with this call, and its rest with it.
        state.kept_next = 0;
        state.kept_count = transfer::copy_after_first(rx.buffer, transferred, state.kept);
    }
    return outcome(device, repost(device, state, wait.slot), TAMBER_ERR_SUBMIT_READ);
}

}  // namespace tamber::ring

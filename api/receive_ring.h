// The receive ring of an open record: the thirty bulk IN reads posted into
// its slots, the wait for the oldest completed one, its collection and
// re-post, and what the library keeps of each open record beside it.
//
// The open, close and frame-read functions call in here; nothing else
// touches the slots, their events or the per-record table.
#ifndef TAMBER_RECEIVE_RING_H
#define TAMBER_RECEIVE_RING_H

#include <cstdint>

#include "tamber.h"

namespace tamber::ring {

// Clears every slot and event entry, the first step of an open.
void clear(tamber_device* device);

// Gives every slot its event and an outstanding read, in slot order, then
// starts keeping the record's ring state. False with TAMBER_ERR_SUBMIT_READ
// at the first slot that gets neither (later slots get nothing), or with
// TAMBER_ERR_NO_MEMORY when the state finds no memory.
bool start(tamber_device* device);

// Forgets the record's ring state, ends its outstanding reads and waits for
// them, then closes each event set, in slot order, clearing its entry.
// Harmless on a record that holds none.
void stop(tamber_device* device);

// What a read call takes of a completed transfer.
enum class Take : uint8_t {
    first,  // one record into frames[0]
    all     // every whole record, up to TAMBER_RX_MAX_FRAMES
};

// One read call: waits up to timeout_ms for the oldest completed read,
// delivers into `frames` and re-posts the slot. *delivered is the number of
// records written (0 on every path that delivers nothing). The result and
// last_error are those documented at tamber_frame_read and
// tamber_frame_read_many.
bool receive(tamber_device* device, uint32_t timeout_ms, Take take, tamber_frame* frames, uint8_t* delivered);

// Ends the record's waiting read, or the next one that finds nothing, as
// documented at tamber_frame_read_interrupt. False when it is not open.
bool interrupt(tamber_device* device);

// Whether completions holding echoes only wake the record's waiting read,
// as documented at tamber_dev_set_echo_wake. False when it is not open.
bool echo_wake(tamber_device* device, bool wake);

}  // namespace tamber::ring

#endif  // TAMBER_RECEIVE_RING_H

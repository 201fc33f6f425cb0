// Where the next collection of a completed read starts looking, per open
// record. The adapter completes reads in the order they were posted and every
// collected slot is posted again at once, so the posting order rotates
// through the slots; the frame reads follow that rotation to deliver
// transfers in the order they arrived.
//
// The record's layout is part of the exported interface, so the position is
// kept here, in a fixed table keyed by the record's address: filled by a
// successful open, cleared by close, never allocated. A record that finds no
// room in the table is simply not tracked.
#ifndef TAMBER_READ_ORDER_H
#define TAMBER_READ_ORDER_H

#include <cstdint>

#include "tamber.h"

namespace tamber::read_order {

struct Entry;

// Starts tracking `device` with slot 0 first (the open posts 0 to 29 in that
// order). Reuses the record's entry if a stale one is left.
void track(const tamber_device* device);

// Stops tracking `device`; harmless when it is not tracked.
void forget(const tamber_device* device);

// The record's entry, or null when it is not tracked.
Entry* find(const tamber_device* device);

// The slot after the last one collected (0 to 29).
uint32_t next(const Entry* entry);
void collected(Entry* entry, uint32_t slot);

// How many records the table can track at once.
constexpr uint32_t capacity = 2 * TAMBER_MAX_DEVICES;

}  // namespace tamber::read_order

#endif  // TAMBER_READ_ORDER_H

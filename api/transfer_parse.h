// What a completed bulk IN transfer delivers, as pure functions of the slot's
// buffer and the byte count the platform reported. The count is never trusted
// beyond the slot: nothing is read past its 512 bytes nor written past the
// caller's 80-byte record or 6-record array, whatever count arrives.
#ifndef TAMBER_TRANSFER_PARSE_H
#define TAMBER_TRANSFER_PARSE_H

#include <cstdint>

#include "tamber.h"

namespace tamber::transfer {

using SlotBuffer = uint8_t[TAMBER_RX_BUFFER_SIZE];

// Whole 80-byte records in a transfer of `transferred` bytes (0 to 6); a
// trailing part of a record does not count.
uint8_t whole_records(uint32_t transferred);

// Copies the whole records of the transfer into `frames`, which holds
// TAMBER_RX_MAX_FRAMES records, and returns how many.
uint8_t copy_records(const SlotBuffer& buffer, uint32_t transferred, tamber_frame* frames);

// Copies the whole records after the first into `rest`, which holds
// TAMBER_RX_MAX_FRAMES - 1 records, and returns how many (0 to 5).
uint8_t copy_after_first(const SlotBuffer& buffer, uint32_t transferred, tamber_frame* rest);

// Copies the first 80 bytes of the buffer, whatever the transfer's length:
// past a short transfer they are what the slot held before.
void copy_first(const SlotBuffer& buffer, tamber_frame* frame);

// True when the transfer holds at least one whole record and every whole
// record in it is an echo of a frame sent.
bool echoes_only(const uint8_t* buffer, uint32_t transferred);

}  // namespace tamber::transfer

#endif  // TAMBER_TRANSFER_PARSE_H

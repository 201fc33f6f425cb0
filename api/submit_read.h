// Posting one bulk IN read into a receive slot: used by the open, which posts
// all thirty, and by the frame reads, which re-post each slot they collect.
#ifndef TAMBER_SUBMIT_READ_H
#define TAMBER_SUBMIT_READ_H

#include <cstdint>

#include "tamber.h"

// Posts a read of up to TAMBER_RX_BUFFER_SIZE bytes into rx_slots[slot]
// (0 to 29) on the record's bulk IN pipe. True with TAMBER_ERR_OK only when
// the read is left outstanding; false with TAMBER_ERR_SUBMIT_READ otherwise,
// a read that completed at once and a slot number out of range included.
bool tamber_dev_submit_read(tamber_device* device, uint32_t slot);

#endif  // TAMBER_SUBMIT_READ_H

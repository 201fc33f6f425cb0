/*
 * A stand-in for the access library, for the package's load-time layout
 * check: the functions that check reads are written over the records of
 * tamber.h at plain byte offsets, moved by FRAME_DATA_OFFSET and
 * DEVICE_STRIDE when a test builds it with another layout. Every other
 * export exists and does nothing. No emulated adapters.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#ifndef FRAME_DATA_OFFSET
/* Frame words sit at 0 and 4, the length code at byte 8 and the timestamp at 12, so by default the
   payload follows the timestamp directly: 12 + 4 = 16. */
#define FRAME_DATA_OFFSET 16
#endif
#ifndef DEVICE_STRIDE
/* By default 631 + 16320 + 240 = 17191 bytes. 631 is also where the last fixed block read below
   ends: 591 + 40. */
#define DEVICE_STRIDE (631 + 30 * 544 + 30 * 8)
#endif

/* memcpy puts no alignment demand on the record; the value is taken in host byte order. */
static uint32_t u32(const void* record, size_t at) {
    uint32_t value;
    memcpy(&value, (const uint8_t*)record + at, sizeof value);
    return value;
}

/* A first word other than all ones gives 2. Otherwise bit 29 of the second word decides:
   0x20000123 gives 3, 0x00000123 gives 1. */
int32_t tamber_frame_type(const void* frame) {
    if (u32(frame, 0) != 0xFFFFFFFFu) return 2;
    return (u32(frame, 4) & 0x20000000u) ? 3 : 1;
}
/* The top three bits are flags, not identifier: 0x80000123 yields 0x123 here and 1 from the
   extended-id check. */
uint32_t tamber_frame_id(const void* frame) { return u32(frame, 4) & 0x1FFFFFFFu; }
uint8_t tamber_frame_is_extended_id(const void* frame) { return (uint8_t)(u32(frame, 4) >> 31); }
/* Code 9 gives 12 and code 15 gives 64. A code of 16 or more comes back unchanged, so the table is
   not read past its end. */
uint8_t tamber_frame_dlc2len(const void* frame) {
    static const uint8_t lengths[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
    const uint8_t code = ((const uint8_t*)frame)[8];
    return code < 16 ? lengths[code] : code;
}
uint8_t* tamber_frame_data(void* frame) { return (uint8_t*)frame + FRAME_DATA_OFFSET; }
uint32_t tamber_frame_timestamp_us(const void* frame) { return u32(frame, 12); }

uint8_t tamber_list_length(const uint8_t* list, uint8_t* count) {
    *count = list[0];
    return 1;
}
/* Records start at byte 5 of the list: index 2 reads from 5 + 2 * 17191 = 34387. The caller owns
   the copy, gives it back through tamber_dev_free, and keeps index below the list's count. */
uint8_t tamber_dev_get(const uint8_t* list, uint8_t index, uint8_t** device) {
    *device = malloc(DEVICE_STRIDE);
    if (*device == NULL) return 0;
    memcpy(*device, list + 5 + (size_t)index * DEVICE_STRIDE, DEVICE_STRIDE);
    return 1;
}
uint8_t tamber_dev_get_state(const uint8_t* device, int32_t* state) {
    memcpy(state, device + 512, sizeof *state);
    return 1;
}
const uint16_t* tamber_dev_get_path(const uint8_t* device) { return (const uint16_t*)device; }
uint8_t tamber_dev_free(void* device) {
    free(device);
    return 1;
}
/* The record stores one less than the count: a byte of 0 means one channel. */
uint8_t tamber_channel_count(const uint8_t* device, uint8_t* count) {
    *count = (uint8_t)(device[542] + 1);
    return 1;
}
uint8_t tamber_channel_get_capabilities(const uint8_t* device, uint8_t channel, void* limits) {
    (void)channel;
    /* The two 40-byte limit blocks are adjacent: 551 + 40 = 591. */
    memcpy(limits, device + 551, 40);
    return 1;
}
uint8_t tamber_channel_get_data_capabilities(const uint8_t* device, uint8_t channel, void* limits) {
    (void)channel;
    memcpy(limits, device + 591, 40);
    return 1;
}

#define NOTHING(name) \
    int name(void) { return 0; }
NOTHING(tamber_len2dlc)
NOTHING(tamber_list_free)
NOTHING(tamber_dev_last_error)
NOTHING(tamber_dev_open)
NOTHING(tamber_dev_close)
NOTHING(tamber_dev_get_timestamp_us)
NOTHING(tamber_list_scan)
NOTHING(tamber_frame_send)
NOTHING(tamber_frame_read)
NOTHING(tamber_frame_read_many)
NOTHING(tamber_channel_set_timing)
NOTHING(tamber_channel_set_data_timing)
NOTHING(tamber_channel_set_bitrate)
NOTHING(tamber_channel_start)
NOTHING(tamber_channel_stop)
NOTHING(tamber_channel_set_termination)
NOTHING(tamber_set_clksrc)
NOTHING(tamber_channel0_swcan)
NOTHING(tamber_channel0_swcan_dm)
NOTHING(tamber_channel_auto_set_bitrate)
NOTHING(tamber_channel_auto_set_fd_bitrate)
NOTHING(tamber_frame_read_interrupt)
NOTHING(tamber_frame_drain_bound_ms)

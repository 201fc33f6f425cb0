/*
 * Turns a transfer's raw bytes into frames by fixed-size copies. The reported byte count first
 * becomes a capped record count, which bounds both the multi-record copies and the echo test; only
 * the first-record copy ignores it. No state is kept between calls.
 */
#include "transfer_parse.h"

#include <cstddef>
#include <cstring>

namespace tamber::transfer {

static_assert(TAMBER_RX_MAX_FRAMES * TAMBER_FRAME_SIZE <= TAMBER_RX_BUFFER_SIZE,
              "the records of one transfer fit its slot");

uint8_t whole_records(uint32_t transferred) {
    const uint32_t bytes = transferred < TAMBER_RX_BUFFER_SIZE ? transferred : TAMBER_RX_BUFFER_SIZE;
    // 200 bytes give 2 records and drop 40; 600 are cut to 512 and give 6.
    const uint32_t records = bytes / TAMBER_FRAME_SIZE;
    return static_cast<uint8_t>(records < TAMBER_RX_MAX_FRAMES ? records : TAMBER_RX_MAX_FRAMES);
}

uint8_t copy_records(const SlotBuffer& buffer, uint32_t transferred, tamber_frame* frames) {
    const uint8_t count = whole_records(transferred);
    std::memcpy(frames, buffer, size_t{count} * TAMBER_FRAME_SIZE);
    return count;
}

uint8_t copy_after_first(const SlotBuffer& buffer, uint32_t transferred, tamber_frame* rest) {
    const uint8_t whole = whole_records(transferred);
    // Without the test, an empty transfer's 0 - 1 would narrow to 255 records.
    const uint8_t count = whole > 1 ? static_cast<uint8_t>(whole - 1) : 0;
    std::memcpy(rest, buffer + TAMBER_FRAME_SIZE, size_t{count} * TAMBER_FRAME_SIZE);
    return count;
}

void copy_first(const SlotBuffer& buffer, tamber_frame* frame) {
    std::memcpy(frame, buffer, TAMBER_FRAME_SIZE);
}

bool echoes_only(const uint8_t* buffer, uint32_t transferred) {
    const uint8_t count = whole_records(transferred);
    for (uint8_t i = 0; i < count; ++i) {
        uint32_t echo_id;
        // Copied out because the byte buffer need not be aligned for a uint32_t.
        std::memcpy(&echo_id, buffer + size_t{i} * TAMBER_FRAME_SIZE + offsetof(tamber_frame, echo_id),
                    sizeof echo_id);
        if (echo_id == TAMBER_ECHO_ID_RECEIVED) return false;
    }
    // With no whole record the loop proves nothing, so the answer is false.
    return count > 0;
}

}  // namespace tamber::transfer

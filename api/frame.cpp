// Frame accessors and CAN FD length codes.
#include "tamber.h"

namespace {

// Entry i is the length for code 9 + i; tamber_len2dlc's search relies on the ascending order.
constexpr uint8_t fd_lengths[7] = {12, 16, 20, 24, 32, 48, 64};

}  // namespace

extern "C" {

tamber_frametype tamber_frame_type(const tamber_frame* frame) {
    // Tested first, so an echo with the error bit set still counts as an echo.
    if (frame->echo_id != TAMBER_ECHO_ID_RECEIVED) return TAMBER_FRAMETYPE_ECHO;
    if (frame->can_id & TAMBER_ID_ERR) return TAMBER_FRAMETYPE_ERROR;
    return TAMBER_FRAMETYPE_RECEIVE;
}

uint32_t tamber_frame_id(const tamber_frame* frame) { return frame->can_id & TAMBER_ID_MASK; }

tamber_bool tamber_frame_is_extended_id(const tamber_frame* frame) {
    return (frame->can_id & TAMBER_ID_EXTENDED) ? 1 : 0;
}

uint8_t tamber_frame_dlc2len(const tamber_frame* frame) {
    const uint8_t code = frame->can_dlc;
    // Code 13, for example, reads index 4 and gives 32.
    if (code >= 9 && code <= 15) return fd_lengths[code - 9];
    return code;  // 0-8 are lengths; codes above 15 are passed through
}

uint8_t tamber_len2dlc(uint8_t length) {
    if (length <= 8) return length;
    for (uint8_t i = 0; i < sizeof fd_lengths; ++i) {
        // The first entry that fits rounds the length up: 21 stops at 24, index 3, and gives code
        // 12.
        if (length <= fd_lengths[i]) return static_cast<uint8_t>(9 + i);
    }
    // Lengths above 64 share the result of length 0.
    return 0;
}

uint8_t* tamber_frame_data(tamber_frame* frame) { return frame->data; }

uint32_t tamber_frame_timestamp_us(const tamber_frame* frame) { return frame->timestamp_us; }

}  // extern "C"

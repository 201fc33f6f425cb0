// Channel control: each operation is one vendor request, whose outcome the
// request itself leaves in last_error. The library keeps no channel state and
// enforces no order; the adapter judges channel numbers and values.
#include <cstdint>

#include "control.h"
#include "last_error.h"
#include "tamber.h"

namespace {

// The fixed timings, computed for a 48 MHz adapter clock. Every row has
// prop_seg 1, phase_seg2 2 and sjw 1; 800000 bit/s needs 15 quanta per bit
// (48000000 / 800000 = 60 = 4 x 15), so its phase_seg1 is one shorter.
constexpr uint32_t kTableClockHz = 48000000;

struct TableRow {
    uint32_t bitrate;
    uint32_t brp;
    uint32_t phase_seg1;
};

constexpr TableRow kBitrateTable[] = {
    {10000, 300, 12}, {20000, 150, 12}, {50000, 60, 12}, {83333, 36, 12}, {100000, 30, 12},
    {125000, 24, 12}, {250000, 12, 12}, {500000, 6, 12}, {800000, 4, 11}, {1000000, 3, 12},
};

const TableRow* find_row(uint32_t bitrate) {
    for (const TableRow& row : kBitrateTable) {
        if (row.bitrate == bitrate) return &row;
    }
    return nullptr;
}

}  // namespace

extern "C" {

tamber_bool tamber_channel_set_timing(tamber_device* device, uint8_t channel, const tamber_timing* timing) {
    return tamber::control::set_timing(device, channel, timing);
}

tamber_bool tamber_channel_set_data_timing(tamber_device* device, uint8_t channel,
                                           const tamber_timing* timing) {
    return tamber::control::set_data_timing(device, channel, timing);
}

// The clock is tested first, so another clock gives its own code whatever
// bitrate was asked for.
tamber_bool tamber_channel_set_bitrate(tamber_device* device, uint8_t channel, uint32_t bitrate) {
    if (device->capability.clock_hz != kTableClockHz) {
        tamber::set_error(device, TAMBER_ERR_CLOCK_UNSUPPORTED);
        return 0;
    }
    const TableRow* row = find_row(bitrate);
    if (row == nullptr) {
        tamber::set_error(device, TAMBER_ERR_BITRATE_UNSUPPORTED);
        return 0;
    }
    tamber_timing timing{};
    timing.prop_seg = 1;
    timing.phase_seg1 = row->phase_seg1;
    timing.phase_seg2 = 2;
    timing.sjw = 1;
    timing.brp = row->brp;
    return tamber::control::set_timing(device, channel, &timing);
}

tamber_bool tamber_channel_start(tamber_device* device, uint8_t channel, uint32_t flags) {
    return tamber::control::set_mode(device, channel, 1, flags);
}

tamber_bool tamber_channel_stop(tamber_device* device, uint8_t channel) {
    return tamber::control::set_mode(device, channel, 0, 0);
}

tamber_bool tamber_channel_set_termination(tamber_device* device, uint8_t channel, uint8_t enable) {
    const uint8_t payload = enable != 0 ? TAMBER_TERMINATION_ON : TAMBER_TERMINATION_OFF;
    return tamber::control::set_termination(device, channel, payload);
}

tamber_bool tamber_set_clksrc(tamber_device* device, uint8_t channel, uint8_t clksrc) {
    return tamber::control::set_clksrc(device, channel, clksrc);
}

tamber_bool tamber_channel0_swcan(tamber_device* device, uint8_t value, uint8_t byte0, uint8_t byte1) {
    return tamber::control::set_swcan(device, value, byte0, byte1);
}

tamber_bool tamber_channel0_swcan_dm(tamber_device* device, uint8_t value) {
    return tamber::control::set_swcan_dm(device, value);
}

}  // extern "C"

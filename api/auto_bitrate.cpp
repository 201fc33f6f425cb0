// Bit timings computed from bitrates and the limits the open read for
// channel 0, then sent on the caller's channel. Every search runs before
// anything is sent, so a bitrate that cannot be reached changes nothing on the
// adapter.
#include <cstdint>

#include "bit_timing.h"
#include "control.h"
#include "last_error.h"
#include "tamber.h"

namespace {

// The search's outcome for the record: a failed search means no timing
// within reach of the bitrate.
bool search(uint32_t clock_hz, const tamber_capability& limits, uint32_t bitrate, tamber_timing* timing) {
    tamber_calc_timing calc = tamber_calc_timing_for(bitrate);
    if (tamber_find_bit_timing(clock_hz, &calc, &limits) != 0) return false;
    *timing = tamber_timing_of(calc);
    return true;
}

tamber_bool unsupported(tamber_device* device) {
    tamber::set_error(device, TAMBER_ERR_BITRATE_UNSUPPORTED);
    return 0;
}

}  // namespace

extern "C" {

tamber_bool tamber_channel_auto_set_bitrate(tamber_device* device, uint8_t channel, uint32_t bitrate) {
    const tamber_capability nominal = device->capability;
    tamber_timing timing{};
    if (!search(nominal.clock_hz, nominal, bitrate, &timing)) return unsupported(device);
    return tamber::control::set_timing(device, channel, &timing);
}

// The data phase runs on the nominal clock; the data-phase limits' own clock
// field is not used.
tamber_bool tamber_channel_auto_set_fd_bitrate(tamber_device* device, uint8_t channel, uint32_t bitrate,
                                               uint32_t data_bitrate) {
    const tamber_capability nominal = device->capability;
    const tamber_capability data = device->data_capability;
    tamber_timing nominal_timing{};
    tamber_timing data_timing{};
    if (!search(nominal.clock_hz, nominal, bitrate, &nominal_timing) ||
        !search(nominal.clock_hz, data, data_bitrate, &data_timing)) {
        return unsupported(device);
    }
    if (!tamber::control::set_timing(device, channel, &nominal_timing)) return 0;
    return tamber::control::set_data_timing(device, channel, &data_timing);
}

}  // extern "C"

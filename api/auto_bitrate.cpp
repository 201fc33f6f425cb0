// Bit timings computed from bitrates and the limits the open read for
// channel 0, then sent on the caller's channel. Every search runs before
// anything is sent, so a bitrate that cannot be reached changes nothing on the
// adapter.
#include <cstdint>

#include "control.h"
#include "last_error.h"
#include "tamber.h"
#include "timing_report.h"

namespace {

// The search's outcome for the record: a failed search means no timing
// within reach of the bitrate.
bool search(const tamber_device* device, tamber_phase phase, uint32_t bitrate, tamber_timing* timing) {
    tamber_timing_report report{};
    if (!tamber_phase_timing(device, phase, bitrate, &report)) return false;
    *timing = report.timing;
    return true;
}

tamber_bool unsupported(tamber_device* device) {
    tamber::set_error(device, TAMBER_ERR_BITRATE_UNSUPPORTED);
    return 0;
}

}  // namespace

extern "C" {

tamber_bool tamber_channel_auto_set_bitrate(tamber_device* device, uint8_t channel, uint32_t bitrate) {
    tamber_timing timing{};
    if (!search(device, TAMBER_PHASE_NOMINAL, bitrate, &timing)) return unsupported(device);
    return tamber::control::set_timing(device, channel, &timing);
}

tamber_bool tamber_channel_auto_set_fd_bitrate(tamber_device* device, uint8_t channel, uint32_t bitrate,
                                               uint32_t data_bitrate) {
    tamber_timing nominal_timing{};
    tamber_timing data_timing{};
    if (!search(device, TAMBER_PHASE_NOMINAL, bitrate, &nominal_timing) ||
        !search(device, TAMBER_PHASE_DATA, data_bitrate, &data_timing)) {
        return unsupported(device);
    }
    if (!tamber::control::set_timing(device, channel, &nominal_timing)) return 0;
    return tamber::control::set_data_timing(device, channel, &data_timing);
}

}  // extern "C"

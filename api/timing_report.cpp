// The automatic operations' timing search for one phase of an open record,
// and the words that show its result.
#include "timing_report.h"

#include <cstdio>

#include "bit_timing.h"

extern "C" {

// The data phase runs on the nominal clock; the data-phase limits' own clock
// field is not used.
int tamber_phase_timing(const tamber_device* device, tamber_phase phase, uint32_t bitrate,
                        tamber_timing_report* report) {
    const tamber_capability nominal = device->capability;
    const tamber_capability limits = phase == TAMBER_PHASE_DATA ? device->data_capability : nominal;
    tamber_calc_timing calc = tamber_calc_timing_for(bitrate);
    if (tamber_find_bit_timing(nominal.clock_hz, &calc, &limits) != 0) return 0;

    const tamber_timing timing = tamber_timing_of(calc);
    // Both in 64 bits: the limits are the adapter's, trusted for nothing.
    const uint64_t before_sample = 1ull + timing.prop_seg + timing.phase_seg1;
    const uint64_t quanta = before_sample + timing.phase_seg2;
    const uint64_t clocks = quanta * timing.brp;
    report->timing = timing;
    report->bitrate_reached = clocks != 0 ? static_cast<uint32_t>(nominal.clock_hz / clocks) : 0;
    report->sample_point_permille = static_cast<uint32_t>(before_sample * 1000 / quanta);
    return 1;
}

void tamber_describe_timing(char* text, size_t size, tamber_phase phase, uint32_t bitrate,
                            const tamber_timing_report* report) {
    if (size == 0) return;
    const tamber_timing& t = report->timing;
    std::snprintf(text, size,
                  "%s %lu bit/s: brp %lu tseg1 %lu tseg2 %lu sjw %lu, %lu bit/s reached, sample point "
                  "%lu\xE2\x80\xB0",
                  phase == TAMBER_PHASE_DATA ? "data" : "nominal", static_cast<unsigned long>(bitrate),
                  static_cast<unsigned long>(t.brp), static_cast<unsigned long>(t.prop_seg + t.phase_seg1),
                  static_cast<unsigned long>(t.phase_seg2), static_cast<unsigned long>(t.sjw),
                  static_cast<unsigned long>(report->bitrate_reached),
                  static_cast<unsigned long>(report->sample_point_permille));
}

}  // extern "C"

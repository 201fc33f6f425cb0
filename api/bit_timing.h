// The bit-timing search behind the automatic bitrate operations: from a clock,
// a requested bitrate and an adapter's timing limits, the segment lengths and
// prescaler whose bitrate comes closest to the request and, among those, whose
// sample point comes closest to the one the bitrate calls for.
//
// Quantities are unsigned 32-bit and every division truncates. Products that
// can pass 32 bits (quanta x bitrate, prescaler x quanta, the per-mille
// products) are formed in 64 bits: a wrapped product would pair a prescaler
// with a bitrate it does not give. The limits come from the adapter and are
// trusted for nothing: no limits and no bitrate divide by zero, and the work
// of a search is bounded by the limits and the error window, never by the
// clock over the bitrate.
#ifndef TAMBER_BIT_TIMING_H
#define TAMBER_BIT_TIMING_H

#include <cstdint>

#include "tamber.h"

// One search's working record, on the caller's stack. The result fields stand
// in the order of tamber_timing.
struct tamber_calc_timing {
    uint32_t bitrate;  // requested, bit/s
    uint32_t prop_seg;
    uint32_t phase_seg1;
    uint32_t phase_seg2;
    uint32_t sjw;  // always 1
    uint32_t brp;
};

// "No split qualifies", as returned by tamber_split_segments.
constexpr uint32_t TAMBER_NO_SPLIT = 0xFFFFFFFFu;

// A record for `bitrate` with every result field 0.
tamber_calc_timing tamber_calc_timing_for(uint32_t bitrate);

// The sample point, in per mille, that the search aims at for `bitrate`:
// 750 above 800000, 800 above 500000, else 875.
uint32_t tamber_nominal_sample_point(uint32_t bitrate);

// Splits the segment total `total` into tseg1 + tseg2 so that the sample
// point lies as close as possible at or below `sample_point` (per mille).
// Returns the best deviation in per mille, writing *tseg1 and *tseg2; or
// TAMBER_NO_SPLIT, leaving them as they were. tseg1_min is not applied, and
// tseg2 may pass tseg2_max where tseg1 is held at tseg1_max. No candidate
// with a segment below zero qualifies.
uint32_t tamber_split_segments(const tamber_capability* limits, uint32_t sample_point, uint32_t total,
                               uint32_t* tseg1, uint32_t* tseg2);

// 0 with the result fields of *calc filled; -1 with *calc untouched when no
// timing comes within 50 per mille of calc->bitrate, for a bitrate of 0 or a
// brp_inc of 0. A segment total with no split at the sample point gives no
// timing, and the search goes on without it.
int tamber_find_bit_timing(uint32_t clock_hz, tamber_calc_timing* calc, const tamber_capability* limits);

// The result fields as the timing record that is sent.
tamber_timing tamber_timing_of(const tamber_calc_timing& calc);

#endif  // TAMBER_BIT_TIMING_H

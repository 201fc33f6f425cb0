// The search walks a step counter s from (tseg1_max + tseg2_max) * 2 + 1 down
// to (tseg1_min + tseg2_min) * 2; step s stands for the segment total s / 2,
// and odd steps take the prescaler one higher. Among all steps the smallest
// bitrate error wins; at equal error a deviation not larger than the best one
// wins, so the one met last does; the first step exact in both ends the walk.
#include "bit_timing.h"

namespace {

constexpr uint32_t kNoError = 0xFFFFFFFFu;
constexpr uint64_t kErrorLimitPerMille = 50;

struct Best {
    uint32_t error = kNoError;
    uint32_t deviation = TAMBER_NO_SPLIT;
    uint32_t brp = 0;
    uint32_t total = 0;
};

// The largest quanta per bit with which some prescaler can still come within
// the error limit, 0 when none can. A prescaler of at least 1 reaches at most
// clock / N. Once that is at most 949/1000 of the request, every prescaler
// misses it by 51 per mille or more. Such a step never beats one within the
// limit, since only a strictly smaller error wins; and when no step comes
// within the limit the search fails whichever step it kept. Leaving those
// steps out therefore changes no result, and it bounds the walk by the clock
// and the bitrate whatever segment limits the adapter reports.
uint64_t max_useful_quanta(uint32_t clock_hz, uint32_t bitrate) {
    const uint64_t too_slow = uint64_t{bitrate} * (1000 - kErrorLimitPerMille - 1) / 1000;
    return clock_hz / (too_slow + 1);
}

bool within_error_limit(uint32_t error, uint32_t bitrate) {
    return error == 0 || uint64_t{error} * 1000 / bitrate <= kErrorLimitPerMille;
}

}  // namespace

tamber_calc_timing tamber_calc_timing_for(uint32_t bitrate) {
    tamber_calc_timing calc{};
    calc.bitrate = bitrate;
    return calc;
}

uint32_t tamber_nominal_sample_point(uint32_t bitrate) {
    if (bitrate > 800000) return 750;
    if (bitrate > 500000) return 800;
    return 875;
}

uint32_t tamber_split_segments(const tamber_capability* limits, uint32_t sample_point, uint32_t total,
                               uint32_t* tseg1, uint32_t* tseg2) {
    const uint64_t quanta = uint64_t{total} + 1;
    uint32_t best = TAMBER_NO_SPLIT;
    uint64_t best_tseg1 = 0;
    uint64_t best_tseg2 = 0;
    for (uint64_t k = 0; k < 2; ++k) {
        const uint64_t before_phase2 = uint64_t{sample_point} * quanta / 1000 + k;
        uint64_t phase2 = before_phase2 < quanta ? quanta - before_phase2 : 0;
        if (phase2 < limits->tseg2_min) phase2 = limits->tseg2_min;
        if (phase2 > limits->tseg2_max) phase2 = limits->tseg2_max;
        // A phase 2 longer than the whole total leaves tseg1 short of zero,
        // which is held at tseg1_max like a tseg1 too long; where that needs a
        // negative phase 2 in turn, the candidate does not qualify.
        uint64_t phase1 = total - phase2;
        if (phase2 > total || phase1 > limits->tseg1_max) {
            if (limits->tseg1_max > total) continue;
            phase1 = limits->tseg1_max;
            phase2 = total - phase1;
        }
        const uint64_t reached = (quanta - phase2) * 1000 / quanta;
        if (reached > sample_point) continue;
        const auto deviation = static_cast<uint32_t>(sample_point - reached);
        if (deviation < best) {
            best = deviation;
            best_tseg1 = phase1;
            best_tseg2 = phase2;
        }
    }
    if (best != TAMBER_NO_SPLIT) {
        *tseg1 = static_cast<uint32_t>(best_tseg1);
        *tseg2 = static_cast<uint32_t>(best_tseg2);
    }
    return best;
}

int tamber_find_bit_timing(uint32_t clock_hz, tamber_calc_timing* calc, const tamber_capability* limits) {
    const uint32_t bitrate = calc->bitrate;
    const uint32_t brp_inc = limits->brp_inc;
    if (bitrate == 0 || brp_inc == 0) return -1;
    const uint32_t sample_point = tamber_nominal_sample_point(bitrate);

    // Bounds in 64 bits: neither may wrap, and the lowest may be step 0.
    const uint64_t useful = max_useful_quanta(clock_hz, bitrate);
    if (useful == 0) return -1;
    const uint64_t first = 2 * (uint64_t{limits->tseg1_max} + limits->tseg2_max) + 1;
    const uint64_t top = first < 2 * useful - 1 ? first : 2 * useful - 1;
    const uint64_t last = 2 * (uint64_t{limits->tseg1_min} + limits->tseg2_min);

    Best best;
    // The split's outputs during the walk. They never reach the result, which
    // comes from the split of the winning total run again below (the search
    // fails where that finds none), so no step left out changes it through
    // them.
    uint32_t tseg1 = 0;
    uint32_t tseg2 = 0;
    // From here on the quanta per bit fit 32 bits (useful <= clock_hz), so
    // quanta x bitrate and brp x quanta fit 64.
    for (uint64_t step = top + 1; step-- > last;) {
        const uint64_t total = step / 2;
        const uint64_t quanta = total + 1;
        uint64_t brp = clock_hz / (quanta * bitrate) + step % 2;
        brp = brp / brp_inc * brp_inc;
        if (brp == 0 || brp < limits->brp_min || brp > limits->brp_max) continue;
        const uint64_t reached = clock_hz / (brp * quanta);
        const auto error = static_cast<uint32_t>(reached > bitrate ? reached - bitrate : bitrate - reached);
        if (error > best.error) continue;
        const uint32_t deviation =
            tamber_split_segments(limits, sample_point, static_cast<uint32_t>(total), &tseg1, &tseg2);
        if (error == best.error && deviation > best.deviation) continue;
        best = {error, deviation, static_cast<uint32_t>(brp), static_cast<uint32_t>(total)};
        if (error == 0 && deviation == 0) break;
    }

    // Also fails when no step was taken: the error is then still kNoError.
    if (!within_error_limit(best.error, bitrate)) return -1;
    // Without a split at the chosen total the segments would be those of some
    // other total, and the timing would not reach the bitrate it was chosen for.
    if (tamber_split_segments(limits, sample_point, best.total, &tseg1, &tseg2) == TAMBER_NO_SPLIT) return -1;
    calc->prop_seg = tseg1 / 2;
    calc->phase_seg1 = tseg1 - calc->prop_seg;
    calc->phase_seg2 = tseg2;
    calc->sjw = 1;
    calc->brp = best.brp;
    return 0;
}

tamber_timing tamber_timing_of(const tamber_calc_timing& calc) {
    tamber_timing timing{};
    timing.prop_seg = calc.prop_seg;
    timing.phase_seg1 = calc.phase_seg1;
    timing.phase_seg2 = calc.phase_seg2;
    timing.sjw = calc.sjw;
    timing.brp = calc.brp;
    return timing;
}

// Timing limits written as one line each, for the bit-timing tests.
#ifndef TAMBER_TESTS_TIMING_LIMITS_H
#define TAMBER_TESTS_TIMING_LIMITS_H

#include <cstdint>

#include "tamber.h"

namespace tamber_test {

inline tamber_capability limits(uint32_t clock_hz, uint32_t tseg1_min, uint32_t tseg1_max, uint32_t tseg2_min,
                                uint32_t tseg2_max, uint32_t brp_min, uint32_t brp_max, uint32_t brp_inc) {
    tamber_capability l{};
    l.clock_hz = clock_hz;
    l.tseg1_min = tseg1_min;
    l.tseg1_max = tseg1_max;
    l.tseg2_min = tseg2_min;
    l.tseg2_max = tseg2_max;
    l.sjw_max = 4;  // not read by the search
    l.brp_min = brp_min;
    l.brp_max = brp_max;
    l.brp_inc = brp_inc;
    return l;
}

}  // namespace tamber_test

#endif  // TAMBER_TESTS_TIMING_LIMITS_H

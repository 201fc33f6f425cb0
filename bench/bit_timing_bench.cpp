// The bit-timing search on the limits a connect meets: wide real limits
// (tseg1 up to 256, tseg2 up to 128, prescaler up to 1024) for the common
// bitrates, and limits near 2^32 as a faulty adapter may report them.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "bit_timing.h"
#include "tamber.h"
#include "timing_limits.h"

namespace {

// Minimum segments and prescaler 1, step 1.
tamber_capability limits(uint32_t clock_hz, uint32_t tseg1_max, uint32_t tseg2_max, uint32_t brp_max) {
    return tamber_test::limits(clock_hz, 1, tseg1_max, 1, tseg2_max, 1, brp_max, 1);
}

struct Case {
    uint32_t clock_hz;
    uint32_t bitrate;
    uint32_t tseg_max;  // 0: the wide real limits
};

// 83333 and 900000 reach no exact step, so their walks run to the end.
constexpr Case kCases[] = {
    {48000000, 10000, 0},
    {48000000, 83333, 0},
    {48000000, 125000, 0},
    {48000000, 500000, 0},
    {60000000, 900000, 0},
    {80000000, 1000000, 0},
    {80000000, 2000000, 0},
    {80000000, 5000000, 0},
    {48000000, 500000, 0xFFFFFFFFu},
    {48000000, 10000, 0xFFFFFFFFu},
    {0xFFFFFFFFu, 1000000, 0xFFFFFFFFu},
    {0xFFFFFFFFu, 10000, 0xFFFFFFFFu},
};

void find_bit_timing(benchmark::State& state) {
    const Case& c = kCases[state.range(0)];
    const tamber_capability l = c.tseg_max == 0 ? limits(c.clock_hz, 256, 128, 1024)
                                                : limits(c.clock_hz, c.tseg_max, c.tseg_max, c.tseg_max);
    int found = 0;
    for (auto _ : state) {
        tamber_calc_timing calc = tamber_calc_timing_for(c.bitrate);
        found += tamber_find_bit_timing(c.clock_hz, &calc, &l) == 0;
        benchmark::DoNotOptimize(calc);
    }
    state.SetLabel(std::to_string(c.clock_hz) + " Hz, " + std::to_string(c.bitrate) + " bit/s, " +
                   (c.tseg_max == 0 ? "wide limits" : "limits near 2^32") +
                   (found != 0 ? "" : ", not found"));
}
BENCHMARK(find_bit_timing)->DenseRange(0, sizeof kCases / sizeof kCases[0] - 1);

}  // namespace

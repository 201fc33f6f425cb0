// The bit-timing search on the limits a connect meets: wide real limits
// (tseg1 up to 256, tseg2 up to 128, prescaler up to 1024) for the common
// bitrates, and limits near 2^32 as a faulty adapter may report them; and,
// in find_bit_timing_adversarial, the hardest limits known for the search,
// whose slowest case is the search's worst case.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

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

constexpr uint32_t kMax = 0xFFFFFFFFu;

struct Hostile {
    const char* what;
    uint32_t clock_hz, bitrate;
    tamber_capability l;
};

// Huge segment and prescaler ranges at tiny bitrates give the most quanta
// per bit; narrow or offset segment ranges and prescaler steps keep the
// search from ending early on an exact step.
const Hostile kHostile[] = {
    {"brp_min 2^32-1 at 1 bit/s", kMax, 1, tamber_test::limits(kMax, 1, kMax, 1, kMax, kMax, kMax, 1)},
    {"brp_min 2^32-1 at 100 bit/s", kMax, 100, tamber_test::limits(kMax, 1, kMax, 1, kMax, kMax, kMax, 1)},
    {"all 2^32-1 at 1 bit/s", kMax, 1, tamber_test::limits(kMax, 1, kMax, 1, kMax, 1, kMax, 1)},
    {"all 2^32-1 at 19 bit/s", kMax, 19, tamber_test::limits(kMax, 1, kMax, 1, kMax, 1, kMax, 1)},
    {"all 2^32-1 at 10^6 bit/s", kMax, 1000000, tamber_test::limits(kMax, 1, kMax, 1, kMax, 1, kMax, 1)},
    {"all 2^32-1 at 2^32-1 bit/s", kMax, kMax, tamber_test::limits(kMax, 1, kMax, 1, kMax, 1, kMax, 1)},
    {"tseg2 up to 2 at 1 bit/s", kMax, 1, tamber_test::limits(kMax, 1, kMax, 1, 2, 1, kMax, 1)},
    {"tseg1 up to 2 at 1 bit/s", kMax, 1, tamber_test::limits(kMax, 0, 2, 0, kMax, 4, kMax, 4)},
    {"tseg1 up to 4296 at 1 bit/s", kMax, 1, tamber_test::limits(kMax, 1, 4296, 0, 55719511, 1, 18262037, 5)},
    {"tseg2 from 67724 at 1 bit/s", kMax, 1,
     tamber_test::limits(kMax, 0, 288287, 67724, 366784, 87, kMax, 1)},
    {"tseg2 from 36087 at 50 bit/s", 4026531840u, 50,
     tamber_test::limits(4026531840u, 1, 183881, 36087, 40048, 1, kMax, 8)},
    {"tseg2 from 16327 at 1 bit/s", 4026531840u, 1,
     tamber_test::limits(4026531840u, 2, 53834, 16327, 77252, 1, kMax, 1)},
    {"tseg2_min above tseg2_max, brp step 1271 at 19 bit/s", 3159483541u, 19,
     tamber_test::limits(3159483541u, 7, 854004, 18813, 12977, 99, kMax, 1271)},
    {"tseg2 from 235460, brp step 65 at 1 bit/s", kMax, 1,
     tamber_test::limits(kMax, 2, 1552682, 235460, 622188, 14, 1910407759u, 65)},
    {"brp_min above brp_max", kMax, 1, tamber_test::limits(kMax, 1, kMax, 1, kMax, 700, 600, 1)},
};

void find_bit_timing_adversarial(benchmark::State& state) {
    const Hostile& c = kHostile[state.range(0)];
    int found = 0;
    for (auto _ : state) {
        tamber_calc_timing calc = tamber_calc_timing_for(c.bitrate);
        found += tamber_find_bit_timing(c.clock_hz, &calc, &c.l) == 0;
        benchmark::DoNotOptimize(calc);
    }
    state.SetLabel(std::string(c.what) + (found != 0 ? "" : ", not found"));
}
BENCHMARK(find_bit_timing_adversarial)
    ->DenseRange(0, sizeof kHostile / sizeof kHostile[0] - 1)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

// The bit-timing search and the segment split, called directly: the sample
// point each bitrate aims at, the split's clamps, the error limit, the limits
// that once divided by zero or looped, steps without a split, and the search
// compared with a walk over every step on random and adversarial limits.
#include "bit_timing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>

#include "tamber.h"
#include "timing_limits.h"

namespace {

using tamber_test::limits;

const tamber_capability kLimitsA = limits(60000000, 2, 256, 2, 128, 1, 512, 1);
const tamber_capability kWide = limits(48000000, 1, 0xFFFFFFFFu, 1, 0xFFFFFFFFu, 1, 0xFFFFFFFFu, 1);

uint32_t quanta_of(const tamber_calc_timing& c) { return 1 + c.prop_seg + c.phase_seg1 + c.phase_seg2; }
uint32_t bitrate_of(uint32_t clock_hz, const tamber_calc_timing& c) {
    return static_cast<uint32_t>(uint64_t{clock_hz} / (uint64_t{c.brp} * quanta_of(c)));
}
uint32_t sample_point_of(const tamber_calc_timing& c) {
    return static_cast<uint32_t>(uint64_t{quanta_of(c) - c.phase_seg2} * 1000 / quanta_of(c));
}

// Runs the search on a fresh record; a failure must leave it as created.
struct Search {
    int result;
    tamber_calc_timing calc;
};
Search search(uint32_t clock_hz, uint32_t bitrate, const tamber_capability& l) {
    Search s{0, tamber_calc_timing_for(bitrate)};
    s.result = tamber_find_bit_timing(clock_hz, &s.calc, &l);
    if (s.result != 0) {
        const tamber_calc_timing created = tamber_calc_timing_for(bitrate);
        EXPECT_EQ(std::memcmp(&s.calc, &created, sizeof created), 0) << "a failed search changed the record";
    }
    return s;
}

// The walk over every step the counter's bounds hold, as plainly as it can be
// written: no step left out, each one judged by the same rules.
int full_walk(uint32_t clock_hz, tamber_calc_timing* calc, const tamber_capability& l) {
    const uint32_t bitrate = calc->bitrate;
    if (bitrate == 0 || l.brp_inc == 0) return -1;
    const uint32_t sp = tamber_nominal_sample_point(bitrate);
    uint32_t best_error = 0xFFFFFFFFu, best_deviation = 0xFFFFFFFFu, best_brp = 0, best_total = 0;
    uint32_t tseg1 = 0, tseg2 = 0;
    const int64_t first = 2 * (int64_t{l.tseg1_max} + l.tseg2_max) + 1;
    const int64_t last = 2 * (int64_t{l.tseg1_min} + l.tseg2_min);
    for (int64_t s = first; s >= last; --s) {
        const uint64_t total = static_cast<uint64_t>(s) / 2;
        const uint64_t quanta = total + 1;
        uint64_t brp = clock_hz / (quanta * bitrate) + static_cast<uint64_t>(s) % 2;
        brp = brp / l.brp_inc * l.brp_inc;
        if (brp == 0 || brp < l.brp_min || brp > l.brp_max) continue;
        const uint64_t reached = clock_hz / (brp * quanta);
        const auto error = static_cast<uint32_t>(reached > bitrate ? reached - bitrate : bitrate - reached);
        if (error > best_error) continue;
        const uint32_t deviation =
            tamber_split_segments(&l, sp, static_cast<uint32_t>(total), &tseg1, &tseg2);
        if (deviation == TAMBER_NO_SPLIT) continue;
        if (error == best_error && deviation > best_deviation) continue;
        best_error = error;
        best_deviation = deviation;
        best_brp = static_cast<uint32_t>(brp);
        best_total = static_cast<uint32_t>(total);
        if (error == 0 && deviation == 0) break;
    }
    if (best_error == 0xFFFFFFFFu || (best_error != 0 && uint64_t{best_error} * 1000 / bitrate > 50))
        return -1;
    EXPECT_NE(tamber_split_segments(&l, sp, best_total, &tseg1, &tseg2), TAMBER_NO_SPLIT);
    calc->prop_seg = tseg1 / 2;
    calc->phase_seg1 = tseg1 - tseg1 / 2;
    calc->phase_seg2 = tseg2;
    calc->sjw = 1;
    calc->brp = best_brp;
    return 0;
}

void expect_same_as_full_walk(uint32_t clock_hz, uint32_t bitrate, const tamber_capability& searched,
                              const tamber_capability& walked, const char* what) {
    tamber_calc_timing fast = tamber_calc_timing_for(bitrate);
    tamber_calc_timing full = tamber_calc_timing_for(bitrate);
    const int fast_result = tamber_find_bit_timing(clock_hz, &fast, &searched);
    const int full_result = full_walk(clock_hz, &full, walked);
    SCOPED_TRACE(testing::Message() << what << ": clock " << clock_hz << ", bitrate " << bitrate << ", tseg1 "
                                    << walked.tseg1_min << "-" << walked.tseg1_max << ", tseg2 "
                                    << walked.tseg2_min << "-" << walked.tseg2_max << ", brp "
                                    << walked.brp_min << "-" << walked.brp_max << " step " << walked.brp_inc);
    ASSERT_EQ(fast_result, full_result);
    EXPECT_EQ(fast.bitrate, full.bitrate);
    EXPECT_EQ(fast.prop_seg, full.prop_seg);
    EXPECT_EQ(fast.phase_seg1, full.phase_seg1);
    EXPECT_EQ(fast.phase_seg2, full.phase_seg2);
    EXPECT_EQ(fast.sjw, full.sjw);
    EXPECT_EQ(fast.brp, full.brp);
}

TEST(NominalSamplePoint, ThresholdsAt500000And800000) {
    EXPECT_EQ(tamber_nominal_sample_point(1), 875u);
    EXPECT_EQ(tamber_nominal_sample_point(500000), 875u);
    EXPECT_EQ(tamber_nominal_sample_point(500001), 800u);
    EXPECT_EQ(tamber_nominal_sample_point(800000), 800u);
    EXPECT_EQ(tamber_nominal_sample_point(800001), 750u);
    EXPECT_EQ(tamber_nominal_sample_point(2000000), 750u);
    EXPECT_EQ(tamber_nominal_sample_point(0xFFFFFFFFu), 750u);
}

// On each side of a threshold the result lands on the sample point that side
// aims at: exact at 875 or 800, and at or just below 800 or 750 beyond it.
TEST(FindBitTiming, SamplePointFollowsTheThresholds) {
    const tamber_capability l = limits(48000000, 1, 256, 1, 128, 1, 512, 1);
    const struct {
        uint32_t bitrate;
        uint32_t low, high;
    } rows[] = {{500000, 875, 875}, {500001, 790, 800}, {800000, 800, 800}, {800001, 740, 750}};
    for (const auto& row : rows) {
        const Search s = search(48000000, row.bitrate, l);
        ASSERT_EQ(s.result, 0) << row.bitrate;
        EXPECT_GE(sample_point_of(s.calc), row.low) << row.bitrate;
        EXPECT_LE(sample_point_of(s.calc), row.high) << row.bitrate;
    }
}

TEST(SplitSegments, PlacesTheSamplePointAtOrBelowTheAim) {
    struct Row {
        const char* what;
        tamber_capability l;
        uint32_t sample_point, total;
        uint32_t deviation, tseg1, tseg2;
    };
    const Row rows[] = {
        // 67 quanta: 17 after the sample point give 746.
        {"first candidate", kLimitsA, 750, 66, 4, 49, 17},
        // 1001 quanta: one quantum fewer in phase 2 lands exactly on 750.
        {"second candidate", limits(0, 1, 2000, 1, 2000, 1, 1, 1), 750, 1000, 0, 750, 250},
        {"tseg2 raised to its minimum", limits(0, 1, 256, 6, 128, 1, 1, 1), 875, 15, 250, 9, 6},
        // tseg1 held at its maximum pushes the rest into tseg2, past tseg2_max.
        {"tseg1 held at its maximum", limits(0, 1, 10, 1, 4, 1, 1, 1), 875, 20, 352, 10, 10},
        // A tseg2_min above the total leaves no room for tseg1, which is
        // held at its maximum like a tseg1 too long.
        {"tseg2_min above the total", limits(0, 0, 2, 5, 128, 1, 1, 1), 875, 3, 125, 2, 1},
        // The widest total there is: no product may wrap.
        {"widest total", kWide, 875, 0xFFFFFFFFu, 0, 3758096383u, 536870912u},
    };
    for (const Row& row : rows) {
        uint32_t tseg1 = 77, tseg2 = 88;
        EXPECT_EQ(tamber_split_segments(&row.l, row.sample_point, row.total, &tseg1, &tseg2), row.deviation)
            << row.what;
        EXPECT_EQ(tseg1, row.tseg1) << row.what;
        EXPECT_EQ(tseg2, row.tseg2) << row.what;
    }
}

TEST(SplitSegments, NoQualifyingSplitLeavesTheOutputs) {
    const struct {
        const char* what;
        tamber_capability l;
        uint32_t sample_point, total;
    } rows[] = {
        // Two quanta of phase 2 at most: the sample point lies far above 750.
        {"tseg2_max too small", limits(0, 1, 256, 1, 2, 1, 1, 1), 750, 59},
        // Phase 2 would need more quanta than the bit holds, and tseg1 held
        // at its maximum would leave phase 2 below zero.
        {"tseg2_min above the total", limits(0, 0, 256, 5, 128, 1, 1, 1), 875, 3},
        // One quantum per bit: phase 2 either takes the only quantum or none.
        {"one quantum per bit", limits(0, 0, 0xFFFFFFFFu, 0, 0xFFFFFFFFu, 1, 1, 1), 875, 0},
        {"one quantum per bit, tseg1 up to 2^29 - 1", limits(0, 0, (1u << 29) - 1, 0, 0xFFFFFFFFu, 1, 1, 1),
         875, 0},
    };
    for (const auto& row : rows) {
        uint32_t tseg1 = 77, tseg2 = 88;
        EXPECT_EQ(tamber_split_segments(&row.l, row.sample_point, row.total, &tseg1, &tseg2), TAMBER_NO_SPLIT)
            << row.what;
        EXPECT_EQ(tseg1, 77u) << row.what;
        EXPECT_EQ(tseg2, 88u) << row.what;
    }
}

// One segment total and one prescaler (16 quanta of 1 clock at 16 MHz reach
// 1000000 bit/s): the request alone moves the error across the limit. The
// per-mille value truncates, so 50.99 passes and 51.0 fails, on both sides.
TEST(FindBitTiming, ErrorLimitIsFiftyPerMilleAfterTruncation) {
    const tamber_capability l = limits(16000000, 11, 11, 4, 4, 1, 1, 1);
    const struct {
        uint32_t bitrate;
        bool found;
    } rows[] = {{1000000, true},  {1052632, true}, {1053740, true},
                {1053741, false}, {951475, true},  {951474, false}};
    for (const auto& row : rows) {
        const Search s = search(16000000, row.bitrate, l);
        EXPECT_EQ(s.result, row.found ? 0 : -1) << row.bitrate;
        if (row.found && s.result == 0) {
            EXPECT_EQ(s.calc.brp, 1u) << row.bitrate;
            EXPECT_EQ(quanta_of(s.calc), 16u) << row.bitrate;
            EXPECT_EQ(s.calc.sjw, 1u) << row.bitrate;
        }
    }
}

TEST(FindBitTiming, UnusableRequestsAndLimitsFailWithoutDividingByZero) {
    const struct {
        const char* what;
        uint32_t clock_hz, bitrate;
        tamber_capability l;
    } rows[] = {
        {"bitrate 0", 48000000, 0, kLimitsA},
        {"brp_inc 0", 48000000, 500000, limits(0, 2, 256, 2, 128, 1, 512, 0)},
        {"clock 0", 0, 500000, kLimitsA},
        {"only a prescaler of 0", 48000000, 500000, limits(0, 1, 256, 1, 128, 0, 0, 1)},
        {"bounds cross", 48000000, 500000, limits(0, 200, 100, 100, 50, 1, 512, 1)},
        // The lowest step lies just above the highest: 2 x 3 > 2 x 2 + 1.
        {"bounds cross by one", 48000000, 500000, limits(0, 2, 1, 1, 1, 1, 512, 1)},
        {"brp_min above every prescaler", 48000000, 500000, limits(0, 1, 256, 1, 128, 200, 512, 1)},
        {"minimum segments near 2^32", 48000000, 500000,
         limits(0, 0xFFFFFFF0u, 0xFFFFFFFFu, 0xFFFFFFF0u, 0xFFFFFFFFu, 1, 0xFFFFFFFFu, 1)},
        {"bitrate above the clock", 48000000, 0xFFFFFFFFu, kWide},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(search(row.clock_hz, row.bitrate, row.l).result, -1) << row.what;
    }
}

// A brp_min of 0 lets even steps come out with a prescaler of 0; they are left
// out, and the odd steps still give the exact timing.
TEST(FindBitTiming, PrescalerOfZeroIsSkippedNotDividedBy) {
    const tamber_capability l = limits(48000000, 1, 256, 1, 128, 0, 1, 1);
    const Search s = search(48000000, 1000000, l);
    ASSERT_EQ(s.result, 0);
    EXPECT_EQ(s.calc.brp, 1u);
    EXPECT_EQ(quanta_of(s.calc), 48u);
    EXPECT_EQ(bitrate_of(48000000, s.calc), 1000000u);
}

// Both minimum segments 0: the walk runs down to step 0, which stands for a
// bit of one quantum, and ends there.
TEST(FindBitTiming, WalkRunsDownToStepZeroAndEnds) {
    // 48 MHz and 24 Mbit/s: two quanta at a prescaler of 1, step 2.
    const tamber_capability two = limits(48000000, 0, 1, 0, 1, 1, 1, 1);
    const Search s = search(48000000, 24000000, two);
    ASSERT_EQ(s.result, 0);
    EXPECT_EQ(quanta_of(s.calc), 2u);
    EXPECT_EQ(s.calc.brp, 1u);
    EXPECT_EQ(bitrate_of(48000000, s.calc), 24000000u);
}

// A step whose total has no split at the sample point is no candidate, and
// the walk goes on to the best step that has one, even a less exact one.
TEST(FindBitTiming, StepWithoutSplitIsNoCandidate) {
    const struct {
        const char* what;
        uint32_t clock_hz, bitrate;
        tamber_capability l;
        uint32_t quanta, brp;
    } rows[] = {
        // Closer totals need more than two quanta of phase 2; 14 x 7 misses
        // by 20 per mille, 13 x 8 by 18.
        {"tseg2 up to 2 at 480000", 48000000, 480000, limits(48000000, 1, 64, 1, 2, 1, 8, 1), 14, 7},
        {"tseg2 up to 2 at 470000", 48000000, 470000, limits(48000000, 1, 64, 1, 2, 1, 8, 1), 13, 8},
        // One quantum at 41 is exact but has no sample point to split at;
        // three quanta at 14 come within 24 per mille.
        {"a bit of one quantum", 41000000, 1000000, limits(41000000, 0, 1, 0, 1, 1, 64, 1), 3, 14},
    };
    for (const auto& row : rows) {
        const Search s = search(row.clock_hz, row.bitrate, row.l);
        ASSERT_EQ(s.result, 0) << row.what;
        EXPECT_EQ(quanta_of(s.calc), row.quanta) << row.what;
        EXPECT_EQ(s.calc.brp, row.brp) << row.what;
        EXPECT_LE(sample_point_of(s.calc), tamber_nominal_sample_point(row.bitrate)) << row.what;
        expect_same_as_full_walk(row.clock_hz, row.bitrate, row.l, row.l, row.what);
    }
}

// Among candidates of equal error and deviation the smallest step wins, also
// where the search looks at the quanta above it first: at 28 bit/s only
// exact bitrates pass, and 1812 quanta tie with 1813 on the deviation.
TEST(FindBitTiming, EqualCandidatesKeepTheSmallestStep) {
    const tamber_capability l = limits(60380193, 0, 1887, 1192, 2535, 1177, 0xFFFFFFFFu, 29);
    const Search s = search(60380193, 28, l);
    ASSERT_EQ(s.result, 0);
    EXPECT_EQ(quanta_of(s.calc), 1812u);
    EXPECT_EQ(s.calc.brp, 1189u);
    EXPECT_EQ(bitrate_of(60380193, s.calc), 28u);
    expect_same_as_full_walk(60380193, 28, l, l, "equal candidates");
}

// No total from 11 to 21 can be split at 875 per mille with one quantum of
// phase 2 (each puts the sample point above 900): no step is a candidate.
TEST(FindBitTiming, FailsWhenNoTotalHasASplit) {
    const tamber_capability l = limits(48000000, 10, 20, 1, 1, 1, 64, 1);
    EXPECT_EQ(search(48000000, 500000, l).result, -1);
    tamber_calc_timing full = tamber_calc_timing_for(500000);
    EXPECT_EQ(full_walk(48000000, &full, l), -1);
}

// The quanta per bit above which no allowed prescaler comes within the error
// limit: a prescaler of at least brp_min reaches at most clock / (brp_min x N).
uint64_t useful_quanta(uint32_t clock_hz, uint32_t bitrate, const tamber_capability& l) {
    const uint64_t brp_min = l.brp_min == 0 ? 1 : l.brp_min;
    const uint64_t max_error = (51 * uint64_t{bitrate} - 1) / 1000;
    return clock_hz / ((bitrate - max_error) * brp_min);
}

// Limits with maxima near 2^32, as a faulty adapter may report them, cut to
// what a full walk can run: a maximum above every useful quanta per bit is
// lowered to just above them. No split of those quanta changes (no clamp at a
// maximum reaches them), and no step beyond them comes within the limit.
bool walkable(uint32_t clock_hz, uint32_t bitrate, const tamber_capability& l, tamber_capability* walked) {
    const uint64_t useful = useful_quanta(clock_hz, bitrate, l);
    if (useful > 300000) return false;
    const auto cut = [&](uint32_t min, uint32_t max) {
        return static_cast<uint32_t>(std::min<uint64_t>(max, std::max<uint64_t>(min, useful + 1)));
    };
    *walked = l;
    walked->tseg1_max = cut(l.tseg1_min, l.tseg1_max);
    walked->tseg2_max = cut(l.tseg2_min, l.tseg2_max);
    return true;
}

// Adversarial limits: huge ranges, brp_min above brp_max, clocks near 2^32,
// bitrates 1 and 2^32 - 1; every case the full walk can run is compared.
TEST(FindBitTiming, AdversarialLimitsGiveTheFullWalksResult) {
    constexpr uint32_t kMax = 0xFFFFFFFFu;
    const uint32_t clocks[] = {kMax, kMax - 1, 0x80000000u, 80000000, 48000000, 999983};
    const uint32_t bitrates[] = {1,      2,       19,      20,      10000,    83333, 500000,
                                 900001, 1000000, 5000000, 8000000, kMax - 1, kMax};
    const struct {
        uint32_t tseg1_min, tseg1_max, tseg2_min, tseg2_max, brp_min, brp_max, brp_inc;
    } shapes[] = {
        {1, kMax, 1, kMax, 1, kMax, 1},       {0, kMax, 0, kMax, 0, kMax, 1},
        {1, kMax, 1, kMax, kMax, kMax, 1},    {1, kMax, 1, kMax, 20000, kMax, 1},
        {1, kMax, 1, kMax, 300000, kMax, 7},  {1, kMax, 1, kMax, 700, 600, 1},
        {1, kMax, 1, 2, 1, kMax, 1},          {1, 16, 1, kMax, 1, kMax, 1},
        {100, kMax, 3, 3, 1, kMax, 2},        {5, 5, 1, kMax, 1, kMax, 1},
        {kMax, kMax, kMax, kMax, 1, kMax, 1}, {1, kMax, 1, kMax, 4096, 65536, 4096},
    };
    int compared = 0;
    int found = 0;
    for (const uint32_t clock_hz : clocks) {
        for (const uint32_t bitrate : bitrates) {
            for (const auto& s : shapes) {
                const tamber_capability l = limits(clock_hz, s.tseg1_min, s.tseg1_max, s.tseg2_min,
                                                   s.tseg2_max, s.brp_min, s.brp_max, s.brp_inc);
                tamber_capability walked;
                if (!walkable(clock_hz, bitrate, l, &walked)) continue;
                expect_same_as_full_walk(clock_hz, bitrate, l, walked, "adversarial limits");
                if (HasFatalFailure()) return;
                ++compared;
                tamber_calc_timing calc = tamber_calc_timing_for(bitrate);
                found += tamber_find_bit_timing(clock_hz, &calc, &l) == 0;
            }
        }
    }
    EXPECT_GT(compared, 300);
    EXPECT_GT(found, compared / 4);
    EXPECT_LT(found, compared - compared / 4);
}

struct RandomLimits {
    std::mt19937_64 random{20240611};
    uint64_t pick(uint64_t low, uint64_t high) {
        return std::uniform_int_distribution<uint64_t>(low, high)(random);
    }
    uint64_t log_pick(double low, double high) {
        return static_cast<uint64_t>(
            std::exp(std::uniform_real_distribution<double>(std::log(low), std::log(high))(random)));
    }
};

// The search against the walk over every step, on random limits small enough
// to walk in full but wide enough that many steps lie beyond the error window:
// every output field and the return value must agree.
TEST(FindBitTiming, MatchesTheFullWalkOnRandomLimits) {
    RandomLimits r;
    int found = 0;
    int cut = 0;
    constexpr int kCases = 3000;
    for (int i = 0; i < kCases; ++i) {
        const auto clock_hz = static_cast<uint32_t>(r.log_pick(1e5, 4294967295.0));
        // Mostly bitrates that a few thousand quanta can reach, some anywhere.
        uint32_t bitrate;
        const uint64_t kind = r.pick(0, 9);
        if (kind < 5) {
            bitrate = static_cast<uint32_t>(clock_hz / r.log_pick(1, 4000));
        } else if (kind < 8) {
            // Some quanta per bit reach about 949/1000 of the request at a
            // prescaler of 1: the error sits on the limit.
            const uint64_t reached = clock_hz / r.log_pick(1, 3000);
            bitrate = static_cast<uint32_t>(reached * 1000 / 949 + 1 - r.pick(0, 2));
        } else {
            bitrate = static_cast<uint32_t>(r.pick(0, 0xFFFFFFFFu));
        }
        tamber_capability l{};
        l.clock_hz = clock_hz;
        l.tseg1_min = static_cast<uint32_t>(r.pick(0, 6));
        l.tseg1_max = static_cast<uint32_t>(r.pick(0, 9) == 0 ? r.pick(0, 8) : r.log_pick(1, 2500));
        l.tseg2_min = static_cast<uint32_t>(r.pick(0, 4));
        l.tseg2_max = static_cast<uint32_t>(r.pick(0, 9) == 0 ? r.pick(0, 4) : r.log_pick(1, 1200));
        l.brp_min = static_cast<uint32_t>(r.pick(0, 3));
        l.brp_max = static_cast<uint32_t>(r.pick(0, 4) == 0 ? 0xFFFFFFFFu : r.log_pick(1, 2048));
        l.brp_inc = static_cast<uint32_t>(r.pick(0, 49) == 0 ? 0 : r.pick(1, 4));
        if (bitrate != 0 && uint64_t{l.tseg1_max} + l.tseg2_max + 1 > useful_quanta(clock_hz, bitrate, l))
            ++cut;
        tamber_calc_timing full = tamber_calc_timing_for(bitrate);
        found += full_walk(clock_hz, &full, l) == 0;
        expect_same_as_full_walk(clock_hz, bitrate, l, l, "random limits");
        if (HasFatalFailure()) return;
    }
    // The cases must exercise both outcomes and the window.
    EXPECT_GT(found, kCases / 10);
    EXPECT_LT(found, kCases - kCases / 10);
    EXPECT_GT(cut, kCases / 4);
}

// Many quanta per bit: the blocks of one prescaler each, the runs of the
// split's paths (segment bounds crossed within the range) and both kinds of
// result, exact and closest, against the full walk.
TEST(FindBitTiming, MatchesTheFullWalkOnManyQuanta) {
    RandomLimits r;
    int found = 0;
    int exact = 0;
    constexpr int kCases = 360;
    for (int i = 0; i < kCases; ++i) {
        const auto quanta = r.log_pick(2000, 150000);
        const auto clock_hz = static_cast<uint32_t>(r.log_pick(1e7, 4294967295.0));
        const uint64_t per_quantum = r.pick(0, 3) == 0 ? r.log_pick(1, 300) : 1;
        auto bitrate = static_cast<uint32_t>(std::max<uint64_t>(1, clock_hz / (quanta * per_quantum)));
        if (r.pick(0, 1) == 0) bitrate += static_cast<uint32_t>(r.pick(0, bitrate / 30 + 1));
        tamber_capability l{};
        l.clock_hz = clock_hz;
        l.tseg1_max = static_cast<uint32_t>(r.log_pick(1, 2.0 * quanta));
        l.tseg2_max = static_cast<uint32_t>(r.log_pick(1, 2.0 * quanta));
        l.tseg1_min = static_cast<uint32_t>(r.pick(0, 2) == 0 ? r.pick(0, l.tseg1_max) : r.pick(0, 3));
        l.tseg2_min = static_cast<uint32_t>(r.pick(0, 2) == 0 ? r.pick(0, l.tseg2_max) : r.pick(0, 3));
        l.brp_inc = static_cast<uint32_t>(r.pick(0, 2) == 0 ? r.pick(2, 5) : 1);
        l.brp_min = static_cast<uint32_t>(r.pick(0, 2) == 0 ? r.log_pick(1, 2.0 * per_quantum + 1) : 1);
        l.brp_max =
            static_cast<uint32_t>(r.pick(0, 2) == 0 ? r.log_pick(1, 2.0 * per_quantum + 2) : 0xFFFFFFFFu);
        if (i % 3 == 0) {
            // Bitrates so small that only exact ones pass, with prescaler
            // steps that make the exact ones rare: many blocks tie on the
            // deviation and the step decides.
            bitrate = static_cast<uint32_t>(r.pick(1, 30));
            l.brp_inc = static_cast<uint32_t>(r.log_pick(1, 3000));
            l.brp_min = static_cast<uint32_t>(r.log_pick(1, 1e5));
            l.brp_max = 0xFFFFFFFFu;
        }
        tamber_calc_timing full = tamber_calc_timing_for(bitrate);
        if (full_walk(clock_hz, &full, l) == 0) {
            ++found;
            exact += bitrate_of(clock_hz, full) == bitrate &&
                     sample_point_of(full) == tamber_nominal_sample_point(bitrate);
        }
        expect_same_as_full_walk(clock_hz, bitrate, l, l, "many quanta");
        if (HasFatalFailure()) return;
    }
    EXPECT_GT(found, kCases / 4);
    EXPECT_GT(exact, kCases / 20);
    EXPECT_GT(found - exact, kCases / 20);
}

}  // namespace

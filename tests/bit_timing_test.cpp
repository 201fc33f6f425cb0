// The bit-timing search and the segment split, called directly: the sample
// point each bitrate aims at, the split's clamps, the error limit, the limits
// that once divided by zero or looped, and the shortened walk compared with a
// walk over every step on random limits.
#include "bit_timing.h"

#include <gtest/gtest.h>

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
        if (error == best_error && deviation > best_deviation) continue;
        best_error = error;
        best_deviation = deviation;
        best_brp = static_cast<uint32_t>(brp);
        best_total = static_cast<uint32_t>(total);
        if (error == 0 && deviation == 0) break;
    }
    if (best_error != 0 && uint64_t{best_error} * 1000 / bitrate > 50) return -1;
    if (tamber_split_segments(&l, sp, best_total, &tseg1, &tseg2) == TAMBER_NO_SPLIT) return -1;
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

    // 41 MHz and 1 Mbit/s: three quanta at 14 come within 24 per mille, but
    // step 0 (one quantum at 41) is exact and wins; a bit of one quantum has
    // no sample point to split at, so the search fails. Leaving steps 0 and 1
    // out (tseg1 from 1) gives the three quanta: step 0 was walked.
    const tamber_capability from_zero = limits(41000000, 0, 1, 0, 1, 1, 64, 1);
    EXPECT_EQ(search(41000000, 1000000, from_zero).result, -1);
    tamber_calc_timing full = tamber_calc_timing_for(1000000);
    EXPECT_EQ(full_walk(41000000, &full, from_zero), -1);
    const tamber_capability from_one = limits(41000000, 1, 1, 0, 1, 1, 64, 1);
    const Search three = search(41000000, 1000000, from_one);
    ASSERT_EQ(three.result, 0);
    EXPECT_EQ(quanta_of(three.calc), 3u);
    EXPECT_EQ(three.calc.brp, 14u);
}

// The winning total cannot be split at 875 per mille with one quantum of
// phase 2 (every total of 11 and more puts it above 900): the search reports
// failure instead of handing out segments of no total it chose.
TEST(FindBitTiming, FailsWhenTheChosenTotalHasNoSplit) {
    const tamber_capability l = limits(48000000, 10, 20, 1, 1, 1, 64, 1);
    EXPECT_EQ(search(48000000, 500000, l).result, -1);
    tamber_calc_timing full = tamber_calc_timing_for(500000);
    EXPECT_EQ(full_walk(48000000, &full, l), -1);
}

// Limits near 2^32, as a faulty adapter may report them, end in a short walk
// with the result of the walk over every step. With both maxima at least the
// largest useful total, no split differs between the wide limits and the ones
// walked in full, so the two must agree field for field.
TEST(FindBitTiming, LimitsNear2To32GiveTheFullWalksResult) {
    const struct {
        uint32_t clock_hz, bitrate;
        uint32_t brp_min;
    } rows[] = {{48000000, 10000, 1},          {48000000, 500000, 1},     {48000000, 900000, 0},
                {0xFFFFFFFFu, 1000000, 1},     {0xFFFFFFFFu, 2000000, 1}, {60000000, 8000000, 1},
                {0xFFFFFFFFu, 0xFFFFFFFFu, 1}, {80000000, 5000000, 3}};
    for (const auto& row : rows) {
        tamber_capability wide = kWide;
        wide.brp_min = row.brp_min;
        // Above clock / (949/1000 of the bitrate) quanta no prescaler gets
        // within the limit; walk a margin beyond that in full.
        const uint64_t useful = uint64_t{row.clock_hz} / (uint64_t{row.bitrate} * 949 / 1000 + 1);
        tamber_capability walked = wide;
        walked.tseg1_max = static_cast<uint32_t>(useful + 40);
        walked.tseg2_max = static_cast<uint32_t>(useful + 40);
        walked.brp_max = 0xFFFFFFFFu;
        expect_same_as_full_walk(row.clock_hz, row.bitrate, wide, walked, "wide limits");
    }
}

// The shortened walk against the walk over every step, on random limits small
// enough to walk in full but wide enough that many steps lie beyond the point
// where the walk is cut: every output field and the return value must agree.
TEST(FindBitTiming, ShortenedWalkMatchesTheFullWalkOnRandomLimits) {
    std::mt19937_64 random(20240611);
    auto pick = [&](uint64_t low, uint64_t high) {
        return std::uniform_int_distribution<uint64_t>(low, high)(random);
    };
    auto log_pick = [&](double low, double high) {
        return static_cast<uint64_t>(
            std::exp(std::uniform_real_distribution<double>(std::log(low), std::log(high))(random)));
    };
    int found = 0;
    int cut = 0;
    constexpr int kCases = 3000;
    for (int i = 0; i < kCases; ++i) {
        const auto clock_hz = static_cast<uint32_t>(log_pick(1e5, 4294967295.0));
        // Mostly bitrates that a few thousand quanta can reach, some anywhere.
        uint32_t bitrate;
        const uint64_t kind = pick(0, 9);
        if (kind < 5) {
            bitrate = static_cast<uint32_t>(clock_hz / log_pick(1, 4000));
        } else if (kind < 8) {
            // Some quanta per bit reach about 949/1000 of the request at a
            // prescaler of 1: the error sits on the limit, where the walk is cut.
            const uint64_t reached = clock_hz / log_pick(1, 3000);
            bitrate = static_cast<uint32_t>(reached * 1000 / 949 + 1 - pick(0, 2));
        } else {
            bitrate = static_cast<uint32_t>(pick(0, 0xFFFFFFFFu));
        }
        tamber_capability l{};
        l.clock_hz = clock_hz;
        l.tseg1_min = static_cast<uint32_t>(pick(0, 6));
        l.tseg1_max = static_cast<uint32_t>(pick(0, 9) == 0 ? pick(0, 8) : log_pick(1, 2500));
        l.tseg2_min = static_cast<uint32_t>(pick(0, 4));
        l.tseg2_max = static_cast<uint32_t>(pick(0, 9) == 0 ? pick(0, 4) : log_pick(1, 1200));
        l.brp_min = static_cast<uint32_t>(pick(0, 3));
        l.brp_max = static_cast<uint32_t>(pick(0, 4) == 0 ? 0xFFFFFFFFu : log_pick(1, 2048));
        l.brp_inc = static_cast<uint32_t>(pick(0, 49) == 0 ? 0 : pick(1, 4));
        if (bitrate != 0 && uint64_t{l.tseg1_max} + l.tseg2_max + 1 >
                                uint64_t{clock_hz} / (uint64_t{bitrate} * 949 / 1000 + 1)) {
            ++cut;
        }
        tamber_calc_timing full = tamber_calc_timing_for(bitrate);
        found += full_walk(clock_hz, &full, l) == 0;
        expect_same_as_full_walk(clock_hz, bitrate, l, l, "random limits");
        if (HasFatalFailure()) return;
    }
    // The cases must exercise both outcomes and the cut itself.
    EXPECT_GT(found, kCases / 10);
    EXPECT_LT(found, kCases - kCases / 10);
    EXPECT_GT(cut, kCases / 4);
}

}  // namespace

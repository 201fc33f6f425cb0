// The wait for outstanding echoes at close, shared by the plug-in and Python.
#include <gtest/gtest.h>

#include <cstdint>

#include "tamber.h"

namespace {

TEST(DrainBound, CoversTheLongestFramesAtTheRateAndAMargin) {
    struct Case {
        const char* what;
        uint32_t frames;
        uint32_t bitrate;
        tamber_bool fd;
        uint32_t expected_ms;
    };
    const Case cases[] = {
        {"nothing outstanding waits the margin only", 0, 500000, 0, TAMBER_DRAIN_MARGIN_MS},
        // 64 x 160 bits at 125 kbit/s: 81.92 ms, rounded up.
        {"a full TX queue of classic frames", 64, 125000, 0, 82 + TAMBER_DRAIN_MARGIN_MS},
        // 64 x 750 bits at 500 kbit/s: 96 ms.
        {"a full TX queue of FD frames", 64, 500000, 1, 96 + TAMBER_DRAIN_MARGIN_MS},
        {"one frame at a fast rate still counts a millisecond", 1, 1000000, 0, 1 + TAMBER_DRAIN_MARGIN_MS},
        // An unknown rate counts as the slowest: 160 bits at 10 kbit/s.
        {"no bitrate known", 1, 0, 0, 16 + TAMBER_DRAIN_MARGIN_MS},
        {"a wait beyond 32 bits saturates", UINT32_MAX, 1, 1, UINT32_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(tamber_frame_drain_bound_ms(c.frames, c.bitrate, c.fd), c.expected_ms);
    }
}

TEST(DrainBound, GrowsWithTheQueueAndShrinksWithTheRate) {
    for (tamber_bool fd : {tamber_bool{0}, tamber_bool{1}}) {
        EXPECT_LT(tamber_frame_drain_bound_ms(10, 250000, fd), tamber_frame_drain_bound_ms(20, 250000, fd));
        EXPECT_GT(tamber_frame_drain_bound_ms(20, 125000, fd), tamber_frame_drain_bound_ms(20, 1000000, fd));
    }
    EXPECT_GT(tamber_frame_drain_bound_ms(20, 125000, 1), tamber_frame_drain_bound_ms(20, 125000, 0));
}

}  // namespace

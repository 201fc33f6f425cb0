// Classification and the CAN FD length codes, as tables.
#include <gtest/gtest.h>

#include "tamber.h"

namespace {

// Value-initialising the frame zeroes the fields not passed in, so a test's result depends only on
// the echo id, the identifier and the length code.
tamber_frame frame_with(uint32_t echo_id, uint32_t can_id, uint8_t dlc = 0) {
    tamber_frame f{};
    f.echo_id = echo_id;
    f.can_id = can_id;
    f.can_dlc = dlc;
    return f;
}

// The expected types put the echo id first. 0xFFFFFFFF marks a frame from the bus, and only then
// does bit 0x20000000 turn it into an error frame. The same bit on echo id 0 changes nothing.
TEST(Frame, Classification) {
    struct Case {
        const char* what;
        uint32_t echo_id;
        uint32_t can_id;
        tamber_frametype type;
    } cases[] = {
        {"received data frame", 0xFFFFFFFF, 0x123, TAMBER_FRAMETYPE_RECEIVE},
        {"received remote frame", 0xFFFFFFFF, TAMBER_ID_RTR | 0x123, TAMBER_FRAMETYPE_RECEIVE},
        {"error frame", 0xFFFFFFFF, 0x20000000, TAMBER_FRAMETYPE_ERROR},
        {"error bit on an echo is still an echo", 0, 0x20000000, TAMBER_FRAMETYPE_ECHO},
        {"only all-ones marks the bus", 0xFFFFFFFE, 0x123, TAMBER_FRAMETYPE_ECHO},
        {"echo with every flag", 7, 0xFFFFFFFF, TAMBER_FRAMETYPE_ECHO},
    };
    for (const auto& c : cases) {
        const tamber_frame f = frame_with(c.echo_id, c.can_id);
        EXPECT_EQ(tamber_frame_type(&f), c.type) << c.what;
    }
}

// The top three bits of can_id are flags and the low 29 are the identifier. So 0xE0000ABC yields
// 0xABC, while 0x7FFFFFFF, with all but the top bit set, yields 0x1FFFFFFF and is not extended.
TEST(Frame, IdentifierAndFormat) {
    const tamber_frame all_flags = frame_with(0, 0xE0000000 | 0xABC);
    EXPECT_EQ(tamber_frame_id(&all_flags), 0xABCu);
    const tamber_frame extended = frame_with(0, 0x80000000);
    EXPECT_EQ(tamber_frame_is_extended_id(&extended), 1);
    const tamber_frame not_extended = frame_with(0, 0x7FFFFFFF);
    EXPECT_EQ(tamber_frame_is_extended_id(&not_extended), 0);
    EXPECT_EQ(tamber_frame_id(&not_extended), 0x1FFFFFFFu);
}

TEST(Frame, CodeToLength) {
    const uint8_t expected[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
    // The same holds for the range that ends at 255 in LengthToCode.
    for (int code = 0; code < 256; ++code) {
        const tamber_frame f = frame_with(0, 0, static_cast<uint8_t>(code));
        const int want = code < 16 ? expected[code] : code;  // above 15: passed through
        EXPECT_EQ(tamber_frame_dlc2len(&f), want) << "code " << code;
    }
}

// Lengths between two FD sizes take the code of the larger one. Anything above 64 gives code 0,
// the same as an empty frame, so the code alone does not tell a caller that a length was too long.
TEST(Frame, LengthToCode) {
    struct Case {
        int first, last, code;
    } cases[] = {{9, 12, 9},   {13, 16, 10}, {17, 20, 11}, {21, 24, 12},
                 {25, 32, 13}, {33, 48, 14}, {49, 64, 15}, {65, 255, 0}};
    for (int length = 0; length <= 8; ++length) EXPECT_EQ(tamber_len2dlc(length), length);
    for (const auto& c : cases) {
        for (int length = c.first; length <= c.last; ++length) {
            EXPECT_EQ(tamber_len2dlc(static_cast<uint8_t>(length)), c.code) << "length " << length;
        }
    }
}

// Traced for length 13: the code is 10, which stands for 16 bytes, and code 9 would hold only 12.
// Code 0 has no smaller neighbour, and subtracting one from it would wrap to 255, so it is left
// out.
TEST(Frame, LengthRoundsUpToTheNextFdLength) {
    for (int length = 0; length <= 64; ++length) {
        const tamber_frame f = frame_with(0, 0, tamber_len2dlc(static_cast<uint8_t>(length)));
        const int rounded = tamber_frame_dlc2len(&f);
        EXPECT_GE(rounded, length);
        // The smallest code that holds the length: one code less would not.
        if (f.can_dlc > 0) {
            const tamber_frame smaller = frame_with(0, 0, static_cast<uint8_t>(f.can_dlc - 1));
            EXPECT_LT(tamber_frame_dlc2len(&smaller), length);
        }
    }
}

TEST(Frame, DataAndTimestampAreTheRecordsOwn) {
    tamber_frame f{};
    f.timestamp_us = 0xFFFFFFFF;
    // This compares addresses: the data pointer must lead into the frame itself, not to a copy.
    EXPECT_EQ(tamber_frame_data(&f), f.data);
    EXPECT_EQ(tamber_frame_timestamp_us(&f), 0xFFFFFFFFu);
    f.timestamp_us = 5;  // after a wrap the counter is reported as stored
    EXPECT_EQ(tamber_frame_timestamp_us(&f), 5u);
}

}  // namespace

// The id list from the environment variable.
#include "id_list.h"

#include <gtest/gtest.h>

namespace {

using namespace tamber::usb;

// Commas, spaces and tabs separate entries, and hex digits may be of either case and fewer than
// four. A bad entry is dropped whole, as 1:2:3 is, without costing its neighbours their place or
// order.
TEST(IdList, WellFormedPairsAreKeptAndTheRestLeftOut) {
    struct Case {
        const char* name;
        const char* text;
        std::vector<std::pair<uint16_t, uint16_t>> ids;
    } cases[] = {
        {"unset", nullptr, {}},
        {"empty", "", {}},
        {"one", "1d50:606f", {{0x1d50, 0x606f}}},
        {"commas and spaces", " 1d50:606F, ABCD:1\t12:3 ", {{0x1d50, 0x606f}, {0xabcd, 1}, {0x12, 3}}},
        {"malformed entries among good ones",
         "1d50:606f,xyz:1,12345:1,1:,:1,1:2:3,abcd:0001",
         {{0x1d50, 0x606f}, {0xabcd, 1}}},
        {"no colon", "1d50606f", {}},
    };
    for (const Case& c : cases) {
        const std::vector<UsbId> ids = parse_id_list(c.text);
        // This has to be an ASSERT, since the loop below indexes both vectors by the size of one.
        ASSERT_EQ(ids.size(), c.ids.size()) << c.name;
        for (size_t i = 0; i < ids.size(); ++i) {
            EXPECT_EQ(ids[i].vendor, c.ids[i].first) << c.name;
            EXPECT_EQ(ids[i].product, c.ids[i].second) << c.name;
        }
    }
}

// 1d50 and 0001 both occur in the list, but in different pairs, so together they do not match. A
// swapped pair does not match either.
TEST(IdList, ListedMatchesVendorAndProductTogether) {
    const std::vector<UsbId> ids = parse_id_list("1d50:606f,1209:0001");
    EXPECT_TRUE(id_listed(ids, {0x1209, 0x0001}));
    EXPECT_FALSE(id_listed(ids, {0x1d50, 0x0001}));
    EXPECT_FALSE(id_listed(ids, {0x606f, 0x1d50}));
}

}  // namespace

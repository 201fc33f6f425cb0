// The OS descriptor parsers on well-formed, damaged and cut-off descriptors.
#include "ms_os_descriptors.h"

#include <gtest/gtest.h>

#include "descriptor_builder.h"

namespace {

using namespace tamber::usb;
using namespace tamber::usb::testbed;

// The class the parsers are asked to find, and below it a well-formed GUID of another class for
// the cases that must not match.
const char* const adapters = "{c15b4308-0d88-11e6-b3ea-6057189e6443}";
const char* const other = "{a5dcbf10-6530-11d2-901f-00c04fb951ed}";

// The view does not own its bytes, so the vector passed in must outlive it.
ByteView view(const Bytes& bytes) { return {bytes.data(), bytes.size()}; }

// Appends a second version entry to the one capability. The capability's own length at offset 5
// and the descriptor's total length at offset 2 both have to grow by the 8 bytes, or the parser
// would stop short of the new entry.
Bytes bos_two_versions() {
    Bytes bos = bos_with_os20(0x21, 0x100);
    // A second set description, for Windows 10, with its own vendor code.
    const Bytes newer = {0x00, 0x00, 0x00, 0x0A, 0x40, 0x00, 0x22, 0x00};
    bos.insert(bos.end(), newer.begin(), newer.end());
    bos[5] = static_cast<uint8_t>(bos[5] + newer.size());
    put16(bos, 2, static_cast<uint16_t>(bos.size()));
    return bos;
}

TEST(Os20Platform, FindsTheVendorRequestOrNothing) {
    Bytes wrong_uuid = bos_with_os20(0x21, 0x100);
    // One flipped bit in the UUID is enough to make it another platform's.
    wrong_uuid[10] ^= 1;
    Bytes old_windows = bos_with_os20(0x21, 0x100);
    old_windows[27] = 0x02;  // dwWindowsVersion 6.2
    Bytes zero_length_cap = bos_with_os20(0x21, 0x100);
    // A walk that advances by the capability's length would never move on from a length of 0, so
    // the parser has to stop there.
    zero_length_cap[5] = 0;
    Bytes not_bos = bos_with_os20(0x21, 0x100);
    not_bos[1] = 0x02;
    Bytes total_beyond = bos_with_os20(0x21, 0x100);
    // A total length larger than the buffer is tolerated: the bytes present set the limit, and the
    // capability among them is still found.
    put16(total_beyond, 2, 0xFFFF);
    Bytes total_short = bos_with_os20(0x21, 0x100);
    // The descriptor has 33 bytes, 5 of header and 28 of capability. A total of 20 ends inside the
    // capability, which must then be ignored although its bytes are there.
    put16(total_short, 2, 20);
    struct Case {
        const char* name;
        Bytes bos;
        bool found;
        uint8_t code;
        uint16_t length;
    } cases[] = {
        {"one capability", bos_with_os20(0x21, 0x9E), true, 0x21, 0x9E},
        {"the newest of two versions", bos_two_versions(), true, 0x22, 0x40},
        {"another platform's UUID", wrong_uuid, false, 0, 0},
        {"only for Windows 8", old_windows, false, 0, 0},
        {"a capability of length 0", zero_length_cap, false, 0, 0},
        {"not a BOS descriptor", not_bos, false, 0, 0},
        {"total length past the bytes", total_beyond, true, 0x21, 0x100},
        {"total length cutting the capability", total_short, false, 0, 0},
        {"empty", {}, false, 0, 0},
    };
    for (const Case& c : cases) {
        const auto platform = os20_platform(view(c.bos));
        // An ASSERT, because the lines below read through the optional when a match is expected.
        ASSERT_EQ(platform.has_value(), c.found) << c.name;
        if (c.found) {
            EXPECT_EQ(platform->vendor_code, c.code) << c.name;
            EXPECT_EQ(platform->set_length, c.length) << c.name;
        }
    }
}

// The property may sit in the set itself or in nested subsets. In a REG_MULTI_SZ any of the
// strings may match, in a REG_SZ only the first. Case does not matter in the GUID, but the braces
// do, and the property's name must match in full.
TEST(Os20Set, NamesTheClassInAnyPropertyForm) {
    const Bytes top_sz = os20_set(os20_property(reg_sz, "DeviceInterfaceGUID", {adapters}));
    const Bytes multi_second =
        os20_set(os20_property(reg_multi_sz, "DeviceInterfaceGUIDs", {other, adapters}));
    const Bytes in_subsets = os20_set(os20_configuration_subset(
        0, os20_function_subset(0, os20_property(reg_multi_sz, "DeviceInterfaceGUIDs", {adapters}))));
    const Bytes after_other =
        os20_set(join(os20_property(reg_sz, "Label", {"x"}),
                      os20_function_subset(1, os20_property(reg_sz, "DeviceInterfaceGUID", {adapters}))));
    struct Case {
        const char* name;
        Bytes set;
        bool names;
    } cases[] = {
        {"REG_SZ in the set", top_sz, true},
        {"second of a REG_MULTI_SZ", multi_second, true},
        {"in a function subset of a configuration subset", in_subsets, true},
        {"after another property", after_other, true},
        {"upper-case GUID",
         os20_set(os20_property(reg_sz, "DeviceInterfaceGUID", {"{C15B4308-0D88-11E6-B3EA-6057189E6443}"})),
         true},
        {"another class", os20_set(os20_property(reg_sz, "DeviceInterfaceGUID", {other})), false},
        {"another name", os20_set(os20_property(reg_sz, "DeviceInterfaceGUIDx", {adapters})), false},
        {"second string of a REG_SZ",
         os20_set(os20_property(reg_sz, "DeviceInterfaceGUID", {other, adapters})), false},
        {"REG_DWORD", os20_set(os20_property(4, "DeviceInterfaceGUID", {adapters})), false},
        {"GUID without braces",
         os20_set(os20_property(reg_sz, "DeviceInterfaceGUID", {"c15b4308-0d88-11e6-b3ea-6057189e6443"})),
         false},
        {"no properties", os20_set({}), false},
    };
    for (const Case& c : cases) EXPECT_EQ(os20_set_names_guid(view(c.set), adapters), c.names) << c.name;
}

TEST(Os20Set, DamagedSetsNameNothing) {
    const Bytes good =
        os20_set(os20_function_subset(0, os20_property(reg_sz, "DeviceInterfaceGUID", {adapters})));
    // The undamaged set has to match first; otherwise the refusals below would prove nothing.
    ASSERT_TRUE(os20_set_names_guid(view(good), adapters));
    // 10 bytes of set header and 8 of subset header come first. Within the property, the name's
    // length is at offset 6 and the name at 8; the 19 letters and terminator take 40 bytes, so the
    // value's length is at 48.
    const size_t property = 18;  // after the set and subset headers
    struct Case {
        const char* name;
        size_t offset;
        uint16_t value;
    } cases[] = {
        {"set header length", 0, 12},
        {"set header type", 2, 3},
        {"total length short of the property", 8, 20},
        {"property length 0", property, 0},
        {"property length past the set", property, 0x400},
        {"name length past the property", property + 6, 0x300},
        {"value length past the property", property + 8 + 40, 0x300},
        {"subset header length", 10, 9},
    };
    for (const Case& c : cases) {
        Bytes damaged = good;
        put16(damaged, c.offset, c.value);
        EXPECT_FALSE(os20_set_names_guid(view(damaged), adapters)) << c.name;
    }
    // Every shorter prefix must be refused, including the one that lacks just the last byte.
    for (size_t n = 0; n < good.size(); ++n) {
        EXPECT_FALSE(os20_set_names_guid({good.data(), n}, adapters)) << "cut to " << n;
    }
}

// The vendor code is at offset 16, right after the signature. A stated length of 16 therefore ends
// before it, and a buffer of 17 bytes is refused even though it still holds the code.
TEST(Os10, VendorCodeFromTheOsString) {
    Bytes other_signature = os10_string(0x33);
    other_signature[12] = '2';
    Bytes short_length = os10_string(0x33);
    short_length[0] = 16;
    const Bytes whole = os10_string(0x33);
    EXPECT_EQ(os10_vendor_code(view(whole)), std::optional<uint8_t>(0x33));
    EXPECT_FALSE(os10_vendor_code(view(other_signature)));
    EXPECT_FALSE(os10_vendor_code(view(short_length)));
    EXPECT_FALSE(os10_vendor_code({whole.data(), whole.size() - 1}));
}

// The header takes 10 bytes, with the index at offset 6 and the section count at 8. The first
// section starts at 10 with its size, and the length of its property name is at 18.
TEST(Os10, ExtendedPropertiesNameTheClass) {
    const Bytes good = os10_properties(reg_sz, "DeviceInterfaceGUID", {adapters});
    Bytes wrong_index = good;
    put16(wrong_index, 6, 4);
    Bytes section_beyond = good;
    put16(section_beyond, 10, 0x400);
    Bytes count_beyond = good;
    // A count of 9 with one section present still matches, because the match is in the first
    // section, ahead of those that are absent.
    put16(count_beyond, 8, 9);
    Bytes name_beyond = good;
    put16(name_beyond, 18, 0x400);
    struct Case {
        const char* name;
        Bytes properties;
        bool names;
    } cases[] = {
        {"REG_SZ", good, true},
        {"REG_MULTI_SZ", os10_properties(reg_multi_sz, "DeviceInterfaceGUIDs", {other, adapters}), true},
        {"another class", os10_properties(reg_sz, "DeviceInterfaceGUID", {other}), false},
        {"another descriptor index", wrong_index, false},
        {"section size past the end", section_beyond, false},
        {"more sections counted than present", count_beyond, true},
        {"name length past the section", name_beyond, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(os10_properties_name_guid(view(c.properties), adapters), c.names) << c.name;
    for (size_t n = 0; n < good.size(); ++n) {
        EXPECT_FALSE(os10_properties_name_guid({good.data(), n}, adapters)) << "cut to " << n;
    }
}

}  // namespace

// The candidate check and the id over a device's raw sysfs descriptors.
#include "sysfs_descriptors.h"

#include <gtest/gtest.h>

#include "descriptor_builder.h"

namespace {

using namespace tamber::usb;
using namespace tamber::usb::testbed;

// The device descriptor takes the first 18 bytes, so the configuration starts at offset 18 and,
// unless something is inserted, its interface at 18 + 9 = 27. The tests below patch bytes at these
// offsets.
Bytes sysfs_file(const DeviceShape& shape) {
    return join(device_descriptor(shape), configuration_descriptor(shape));
}

// Each endpoint is an address and a transfer type: {0x81, 2} is bulk IN, since bit 7 of the
// address means IN and type 2 means bulk, while type 3 is interrupt.
DeviceShape with(std::vector<EndpointShape> endpoints, uint8_t interface_class = 0xFF) {
    DeviceShape shape;
    shape.endpoints = std::move(endpoints);
    shape.interface_class = interface_class;
    return shape;
}

TEST(SysfsDescriptors, OnlyAnAdapterShapedFirstInterfaceIsACandidate) {
    DeviceShape numbered;
    numbered.interface_number = 3;
    Bytes association_first = sysfs_file(DeviceShape{});
    // An interface association descriptor before the interface.
    const Bytes association = {8, 0x0B, 0, 1, 0xFF, 0, 0, 0};
    association_first.insert(association_first.begin() + 18 + 9, association.begin(), association.end());
    // The total length has to grow by the 8 inserted bytes, or the configuration would claim to
    // end 8 bytes early. It counts from the configuration, hence the 18 taken off.
    put16(association_first, 18 + 2, static_cast<uint16_t>(association_first.size() - 18));
    Bytes alternate = sysfs_file(DeviceShape{});
    // Byte 3 of an interface descriptor is its alternate setting.
    alternate[18 + 9 + 3] = 1;
    struct Case {
        const char* name;
        Bytes descriptors;
        bool candidate;
        uint8_t number;
    } cases[] = {
        {"bulk IN and OUT", sysfs_file(DeviceShape{}), true, 0},
        {"its interface number", sysfs_file(numbered), true, 3},
        {"OUT before IN", sysfs_file(with({{0x01, 2}, {0x82, 2}})), true, 0},
        {"after an interface association", association_first, true, 0},
        {"a class interface", sysfs_file(with({{0x81, 2}, {0x02, 2}}, 0x0A)), false, 0},
        {"one endpoint", sysfs_file(with({{0x81, 2}})), false, 0},
        {"three endpoints", sysfs_file(with({{0x81, 2}, {0x02, 2}, {0x83, 3}})), false, 0},
        {"interrupt IN", sysfs_file(with({{0x81, 3}, {0x02, 2}})), false, 0},
        {"two OUT", sysfs_file(with({{0x01, 2}, {0x02, 2}})), false, 0},
        {"alternate setting 1", alternate, false, 0},
        {"device descriptor only", device_descriptor(DeviceShape{}), false, 0},
    };
    for (const Case& c : cases) {
        const auto number = candidate_interface({c.descriptors.data(), c.descriptors.size()});
        ASSERT_EQ(number.has_value(), c.candidate) << c.name;
        if (c.candidate) {
            EXPECT_EQ(*number, c.number) << c.name;
        }
    }
}

TEST(SysfsDescriptors, CutOrZeroLengthDescriptorsAreNoCandidate) {
    const Bytes good = sysfs_file(DeviceShape{});
    // Every cut short of the full size must be refused, even one that leaves the interface
    // descriptor complete.
    for (size_t n = 0; n < good.size(); ++n) {
        EXPECT_FALSE(candidate_interface({good.data(), n})) << "cut to " << n;
    }
    // The length bytes of the configuration, the interface and the first endpoint. A walk that
    // steps by the length byte would stand still on a 0.
    for (const size_t at : {size_t{18}, size_t{18 + 9}, size_t{18 + 18}}) {
        Bytes zero = good;
        zero[at] = 0;
        EXPECT_FALSE(candidate_interface({zero.data(), zero.size()})) << "length 0 at " << at;
    }
}

TEST(SysfsDescriptors, DeviceIdFromTheDeviceDescriptor) {
    DeviceShape shape;
    shape.vendor = 0xABCD;
    shape.product = 0x0102;
    const Bytes bytes = sysfs_file(shape);
    const auto id = device_id({bytes.data(), bytes.size()});
    ASSERT_TRUE(id);
    EXPECT_EQ(id->vendor, 0xABCD);
    EXPECT_EQ(id->product, 0x0102);
    // One byte short of a device descriptor is refused, though both ids lie within the 17 bytes.
    EXPECT_FALSE(device_id({bytes.data(), 17}));
}

}  // namespace

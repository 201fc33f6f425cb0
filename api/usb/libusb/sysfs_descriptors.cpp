/*
 * Reads vendor and product ids and picks a candidate interface out of raw descriptor bytes, with
 * no transfer to the device. Both public functions first require a well-formed device descriptor
 * at offset 0. The interface search then expects the first configuration right behind it, at
 * offset 18, and walks from descriptor to descriptor by bLength. Whatever does not fit yields
 * nullopt.
 */
#include "sysfs_descriptors.h"

namespace tamber::usb {
namespace {

constexpr uint8_t device_type = 1;
constexpr uint8_t configuration_type = 2;
constexpr uint8_t interface_type = 4;
constexpr uint8_t endpoint_type = 5;
constexpr size_t device_size = 18;
constexpr uint8_t vendor_specific = 0xFF;
constexpr uint8_t bulk = 2;

bool has_device_descriptor(ByteView bytes) {
    return bytes.has(0, device_size) && bytes.u8(0) == device_size && bytes.u8(1) == device_type;
}

}  // namespace

std::optional<UsbId> device_id(ByteView descriptors) {
    if (!has_device_descriptor(descriptors)) return std::nullopt;
    return UsbId{descriptors.u16(8), descriptors.u16(10)};
}

std::optional<uint8_t> candidate_interface(ByteView descriptors) {
    if (!has_device_descriptor(descriptors) || !descriptors.has(device_size, 9) ||
        descriptors.u8(device_size + 1) != configuration_type) {
        return std::nullopt;
    }
    // The configuration's wTotalLength bounds the walk, so descriptors of a second configuration
    // are not taken for the first's.
    const ByteView config = descriptors.sub(device_size, descriptors.u16(device_size + 2));
    if (!config.has(0, 9) || config.u8(0) < 9) return std::nullopt;
    size_t offset = config.u8(0);
    // Skip what precedes the first interface (interface associations,
    // class-specific descriptors).
    while (config.has(offset, 2) && config.u8(offset + 1) != interface_type) {
        // A length of 0 would never advance the walk.
        if (config.u8(offset) < 2) return std::nullopt;
        offset += config.u8(offset);
    }
    if (!config.has(offset, 9) || config.u8(offset) < 9) return std::nullopt;
    const ByteView interface = config.sub(offset, 9);
    if (interface.u8(3) != 0 || interface.u8(5) != vendor_specific || interface.u8(4) != 2)
        return std::nullopt;
    bool in = false;
    bool out = false;
    int endpoints = 0;
    // With the usual sizes the interface lies at 9 and its endpoints at 18 and 25, ending at a
    // wTotalLength of 32.
    for (offset += config.u8(offset); config.has(offset, 2);) {
        const uint8_t length = config.u8(offset);
        const uint8_t type = config.u8(offset + 1);
        // The next interface descriptor may be another alternate setting of this one; its
        // endpoints must not be counted.
        if (length < 2 || type == interface_type) break;
        if (type == endpoint_type) {
            if (length < 7 || !config.has(offset, 7)) return std::nullopt;
            ++endpoints;
            const uint8_t address = config.u8(offset + 2);
            if ((config.u8(offset + 3) & 3) != bulk) return std::nullopt;
            ((address & 0x80) != 0 ? in : out) = true;
        }
        offset += length;
    }
    if (endpoints != 2 || !in || !out) return std::nullopt;
    return interface.u8(2);
}

}  // namespace tamber::usb

// Builds the descriptors an adapter presents, byte for byte: device and
// configuration, BOS with the OS 2.0 platform capability, the OS 2.0 set,
// and the OS 1.0 string and extended properties. The testbed's devices are
// made of them, and the parsers' tests start from them and then damage them.
#ifndef TAMBER_LIBUSB_TESTBED_DESCRIPTOR_BUILDER_H
#define TAMBER_LIBUSB_TESTBED_DESCRIPTOR_BUILDER_H

#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

namespace tamber::usb::testbed {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t reg_sz = 1;
constexpr uint16_t reg_multi_sz = 7;

struct EndpointShape {
    uint8_t address;
    uint8_t attributes;  // transfer type in bits 0-1
};

// One bulk IN and one bulk OUT endpoint, as the adapters have.
inline std::vector<EndpointShape> adapter_endpoints() {
    static const EndpointShape pair[] = {{0x81, 2}, {0x02, 2}};
    return std::vector<EndpointShape>(std::begin(pair), std::end(pair));
}

struct DeviceShape {
    uint16_t vendor = 0x1209;
    uint16_t product = 0x7a61;
    uint16_t bcd_usb = 0x0210;  // 2.1: the version that has a BOS descriptor
    uint8_t interface_number = 0;
    uint8_t interface_class = 0xFF;
    std::vector<EndpointShape> endpoints = adapter_endpoints();
};

Bytes device_descriptor(const DeviceShape& shape);
Bytes configuration_descriptor(const DeviceShape& shape);

// UTF-16LE of ASCII text, each string followed by one NUL unit.
Bytes utf16z(const std::vector<std::string>& strings);

// A registry property; a REG_MULTI_SZ value gets the extra NUL ending the list.
Bytes os20_property(uint16_t type, const std::string& name, const std::vector<std::string>& values);
Bytes os20_function_subset(uint8_t first_interface, const Bytes& body);
Bytes os20_configuration_subset(uint8_t configuration, const Bytes& body);
Bytes os20_set(const Bytes& body);

// A BOS descriptor with one OS 2.0 platform capability.
Bytes bos_with_os20(uint8_t vendor_code, uint16_t set_length);

Bytes os10_string(uint8_t vendor_code);
Bytes os10_properties(uint32_t type, const std::string& name, const std::vector<std::string>& values);

Bytes join(Bytes first, const Bytes& second);
void put16(Bytes& bytes, size_t offset, uint16_t value);

}  // namespace tamber::usb::testbed

#endif  // TAMBER_LIBUSB_TESTBED_DESCRIPTOR_BUILDER_H

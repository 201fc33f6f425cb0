/*
 * Assembles USB descriptors by appending little-endian fields to byte vectors. A length is either
 * computed from a finished body or written as zero and patched with put16 once the contents are in
 * place. The OS 2.0 pieces therefore nest from the inside out: a property goes into a subset, the
 * subset into the set, and the size of the finished set into the BOS capability. Sizes are cast to
 * their field's width, so a 16-bit length needs contents below 64 KiB.
 */
#include "descriptor_builder.h"

namespace tamber::usb::testbed {
namespace {

void append16(Bytes& bytes, uint16_t value) {
    bytes.push_back(static_cast<uint8_t>(value));
    bytes.push_back(static_cast<uint8_t>(value >> 8));
}

void append32(Bytes& bytes, uint32_t value) {
    append16(bytes, static_cast<uint16_t>(value));
    append16(bytes, static_cast<uint16_t>(value >> 16));
}

void append(Bytes& bytes, const Bytes& more) { bytes.insert(bytes.end(), more.begin(), more.end()); }

// For {"A"} a REG_SZ value is 41 00 00 00, and REG_MULTI_SZ adds 00 00, which makes 6 bytes.
Bytes value_bytes(uint32_t type, const std::vector<std::string>& values) {
    Bytes value = utf16z(values);
    if (type == reg_multi_sz) append16(value, 0);
    return value;
}

}  // namespace

Bytes join(Bytes first, const Bytes& second) {
    append(first, second);
    return first;
}

// Overwrites two bytes that must exist already; the vector does not grow.
void put16(Bytes& bytes, size_t offset, uint16_t value) {
    bytes[offset] = static_cast<uint8_t>(value);
    bytes[offset + 1] = static_cast<uint8_t>(value >> 8);
}

Bytes device_descriptor(const DeviceShape& shape) {
    Bytes d = {18, 1};
    append16(d, shape.bcd_usb);
    append(d, {0, 0, 0, 64});  // class per interface, max packet 64 on endpoint 0
    append16(d, shape.vendor);
    append16(d, shape.product);
    append16(d, 0x0100);
    append(d, {1, 2, 3, 1});  // strings, one configuration
    return d;
}

Bytes configuration_descriptor(const DeviceShape& shape) {
    Bytes c = {9, 2, 0, 0, 1, 1, 0, 0x80, 50};
    append(c, {9, 4, shape.interface_number, 0, static_cast<uint8_t>(shape.endpoints.size()),
               shape.interface_class, 0, 0, 0});
    for (const EndpointShape& endpoint : shape.endpoints) {
        append(c, {7, 5, endpoint.address, endpoint.attributes});
        // The maximum packet size of a high-speed bulk endpoint.
        append16(c, 512);
        c.push_back(0);
    }
    // The total length covers the interface and endpoint descriptors too: with two endpoints 9 + 9
    // + 2 * 7 = 32.
    put16(c, 2, static_cast<uint16_t>(c.size()));
    return c;
}

Bytes utf16z(const std::vector<std::string>& strings) {
    Bytes text;
    for (const std::string& s : strings) {
        // The cast keeps a char above 0x7F from being sign-extended into the high byte.
        for (const char c : s) append16(text, static_cast<uint8_t>(c));
        append16(text, 0);
    }
    return text;
}

Bytes os20_property(uint16_t type, const std::string& name, const std::vector<std::string>& values) {
    const Bytes name_bytes = utf16z({name});
    const Bytes value = value_bytes(type, values);
    Bytes p;
    append16(p, 0);
    append16(p, 4);
    append16(p, type);
    append16(p, static_cast<uint16_t>(name_bytes.size()));
    append(p, name_bytes);
    append16(p, static_cast<uint16_t>(value.size()));
    append(p, value);
    // The length counts itself: 10 bytes of fixed fields plus name and value.
    put16(p, 0, static_cast<uint16_t>(p.size()));
    return p;
}

Bytes os20_function_subset(uint8_t first_interface, const Bytes& body) {
    Bytes s = {8, 0, 2, 0, first_interface, 0};
    // The length includes the subset's own 8-byte header, so an empty body gives 8.
    append16(s, static_cast<uint16_t>(8 + body.size()));
    append(s, body);
    return s;
}

Bytes os20_configuration_subset(uint8_t configuration, const Bytes& body) {
    Bytes s = {8, 0, 1, 0, configuration, 0};
    append16(s, static_cast<uint16_t>(8 + body.size()));
    append(s, body);
    return s;
}

Bytes os20_set(const Bytes& body) {
    Bytes s = {10, 0, 0, 0};
    append32(s, 0x06030000);
    append16(s, static_cast<uint16_t>(10 + body.size()));
    append(s, body);
    return s;
}

Bytes bos_with_os20(uint8_t vendor_code, uint16_t set_length) {
    Bytes b = {5, 0x0F, 0, 0, 1};
    const Bytes capability = {28,   0x10, 0x05, 0,    0xDF, 0x60, 0xDD, 0xD8, 0x89, 0x45,
                              0xC7, 0x4C, 0x9C, 0xD2, 0x65, 0x9D, 0x9E, 0x64, 0x8A, 0x9F};
    append(b, capability);
    append32(b, 0x06030000);
    append16(b, set_length);
    b.push_back(vendor_code);
    b.push_back(0);
    // The total is 5 + 28 = 33; the capability's 28 are the 20 bytes listed above plus 4 + 2 + 1 +
    // 1.
    put16(b, 2, static_cast<uint16_t>(b.size()));
    return b;
}

Bytes os10_string(uint8_t vendor_code) {
    Bytes s = {18, 3};
    const Bytes signature = utf16z({"MSFT100"});
    // Leaves out the NUL that utf16z adds: 2 + 14 + 2 gives the 18 declared in the first byte.
    s.insert(s.end(), signature.begin(), signature.end() - 2);
    s.push_back(vendor_code);
    s.push_back(0);
    return s;
}

Bytes os10_properties(uint32_t type, const std::string& name, const std::vector<std::string>& values) {
    const Bytes name_bytes = utf16z({name});
    const Bytes value = value_bytes(type, values);
    Bytes section;
    // 14 is the section's fixed part: three 32-bit fields and one 16-bit field.
    append32(section, static_cast<uint32_t>(14 + name_bytes.size() + value.size()));
    append32(section, type);
    append16(section, static_cast<uint16_t>(name_bytes.size()));
    append(section, name_bytes);
    append32(section, static_cast<uint32_t>(value.size()));
    append(section, value);
    Bytes d;
    // 10 is the header: this length and three 16-bit fields.
    append32(d, static_cast<uint32_t>(10 + section.size()));
    append16(d, 0x0100);
    append16(d, 5);
    append16(d, 1);
    append(d, section);
    return d;
}

}  // namespace tamber::usb::testbed

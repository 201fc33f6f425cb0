#include "ms_os_descriptors.h"

#include <cstring>

namespace tamber::usb {
namespace {

constexpr uint8_t bos_type = 0x0F;
constexpr uint8_t device_capability_type = 0x10;
constexpr uint8_t platform_capability = 0x05;
constexpr size_t platform_header_size = 20;  // bLength .. the UUID
constexpr size_t os20_info_size = 8;
constexpr uint32_t windows_8_1 = 0x06030000;

// {D8DD60DF-4589-4CC7-9CD2-659D9E648A9F} as it lies in the descriptor.
constexpr uint8_t os20_platform_uuid[16] = {0xDF, 0x60, 0xDD, 0xD8, 0x89, 0x45, 0xC7, 0x4C,
                                            0x9C, 0xD2, 0x65, 0x9D, 0x9E, 0x64, 0x8A, 0x9F};

enum Os20Type : uint16_t {
    set_header = 0,
    configuration_subset = 1,
    function_subset = 2,
    registry_property = 4
};
constexpr size_t set_header_size = 10;
constexpr size_t subset_header_size = 8;

constexpr uint32_t reg_sz = 1;
constexpr uint32_t reg_multi_sz = 7;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A UTF-16LE text of `units` code units equals `ascii`, ignoring case.
bool utf16_equals(ByteView text, size_t units, const char* ascii) {
    if (std::strlen(ascii) != units || !text.has(0, 2 * units)) return false;
    for (size_t i = 0; i < units; ++i) {
        const uint16_t unit = text.u16(2 * i);
        if (unit >= 0x80 || lower(static_cast<char>(unit)) != lower(ascii[i])) return false;
    }
    return true;
}

// Code units before the first NUL (or the end) of UTF-16LE text.
size_t utf16_length(ByteView text) {
    size_t units = 0;
    while (text.has(2 * units, 2) && text.u16(2 * units) != 0) ++units;
    return units;
}

bool is_interface_guid_name(ByteView name) {
    const size_t units = utf16_length(name);
    return utf16_equals(name, units, "DeviceInterfaceGUID") ||
           utf16_equals(name, units, "DeviceInterfaceGUIDs");
}

// A REG_SZ names its first string; a REG_MULTI_SZ every string up to the
// empty one that ends the list.
bool value_names_guid(uint32_t type, ByteView value, const char* guid) {
    if (type != reg_sz && type != reg_multi_sz) return false;
    size_t offset = 0;
    while (value.has(offset, 2)) {
        const ByteView text = value.sub(offset, value.size - offset);
        const size_t units = utf16_length(text);
        if (units == 0) return false;
        if (utf16_equals(text, units, guid)) return true;
        if (type == reg_sz) return false;
        offset += 2 * (units + 1);
    }
    return false;
}

// A property's name and value, the name's length already read: the name at
// `name_at`, then the value's length in `length_size` bytes, then the value.
// OS 2.0 and OS 1.0 differ only in where the name starts and in the width of
// the value's length.
bool property_names_guid(ByteView property, uint32_t type, size_t name_at, uint16_t name_length,
                         size_t length_size, const char* guid) {
    const size_t length_at = name_at + name_length;
    if (!property.has(name_at, name_length) || !property.has(length_at, length_size)) return false;
    const uint32_t value_length = length_size == 2 ? property.u16(length_at) : property.u32(length_at);
    const size_t value_at = length_at + length_size;
    if (!property.has(value_at, value_length)) return false;
    return is_interface_guid_name(property.sub(name_at, name_length)) &&
           value_names_guid(type, property.sub(value_at, value_length), guid);
}

}  // namespace

std::optional<Os20Platform> os20_platform(ByteView bos) {
    if (!bos.has(0, 5) || bos.u8(0) < 5 || bos.u8(1) != bos_type) return std::nullopt;
    const ByteView whole = bos.sub(0, bos.u16(2));
    std::optional<Os20Platform> best;
    uint32_t best_version = 0;
    for (size_t offset = bos.u8(0); whole.has(offset, 3);) {
        const uint8_t length = whole.u8(offset);
        if (length < 3 || !whole.has(offset, length)) break;
        const ByteView cap = whole.sub(offset, length);
        offset += length;
        if (cap.u8(1) != device_capability_type || cap.u8(2) != platform_capability ||
            !cap.has(0, platform_header_size) || std::memcmp(cap.data + 4, os20_platform_uuid, 16) != 0) {
            continue;
        }
        // A device may describe sets for several Windows versions; the one
        // for the newest version is what that Windows would read.
        for (size_t info = platform_header_size; cap.has(info, os20_info_size); info += os20_info_size) {
            const uint32_t version = cap.u32(info);
            if (version < windows_8_1 || (best && version <= best_version)) continue;
            best = Os20Platform{cap.u8(info + 6), cap.u16(info + 4)};
            best_version = version;
        }
    }
    return best;
}

std::optional<uint8_t> os10_vendor_code(ByteView string_descriptor) {
    constexpr uint8_t string_type = 3;
    if (!string_descriptor.has(0, 18) || string_descriptor.u8(0) < 18 ||
        string_descriptor.u8(1) != string_type || !utf16_equals(string_descriptor.sub(2, 14), 7, "MSFT100")) {
        return std::nullopt;
    }
    return string_descriptor.u8(16);
}

bool os20_set_names_guid(ByteView set, const char* guid) {
    if (guid == nullptr || !set.has(0, set_header_size) || set.u16(0) != set_header_size ||
        set.u16(2) != set_header) {
        return false;
    }
    const ByteView whole = set.sub(0, set.u16(8));
    // Subset headers only prefix the descriptors they hold, so one walk by
    // wLength visits every property of the set and of all its subsets.
    for (size_t offset = set_header_size; whole.has(offset, 4);) {
        const uint16_t length = whole.u16(offset);
        const uint16_t type = whole.u16(offset + 2);
        if (length < 4 || !whole.has(offset, length)) return false;
        if ((type == configuration_subset || type == function_subset) && length != subset_header_size)
            return false;
        if (type == registry_property && length >= 8) {
            const ByteView property = whole.sub(offset, length);
            if (property_names_guid(property, property.u16(4), 8, property.u16(6), 2, guid)) return true;
        }
        offset += length;
    }
    return false;
}

bool os10_properties_name_guid(ByteView properties, const char* guid) {
    constexpr size_t header_size = 10;
    constexpr size_t section_fixed = 14;  // dwSize, type, name length, data length
    if (guid == nullptr || !properties.has(0, header_size) || properties.u16(4) != 0x0100 ||
        properties.u16(6) != os10_properties_index) {
        return false;
    }
    const ByteView whole = properties.sub(0, properties.u32(0));
    if (!whole.has(0, header_size)) return false;
    const uint16_t count = whole.u16(8);
    size_t offset = header_size;
    for (uint16_t i = 0; i < count && whole.has(offset, section_fixed); ++i) {
        const ByteView section = whole.sub(offset, whole.u32(offset));
        if (section.size < section_fixed || section.size != whole.u32(offset)) return false;
        offset += section.size;
        if (property_names_guid(section, section.u32(4), 10, section.u16(8), 4, guid)) {
            return true;
        }
    }
    return false;
}

}  // namespace tamber::usb

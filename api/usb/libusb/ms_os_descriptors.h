// The Microsoft OS descriptors by which an adapter names its device-interface
// class, parsed as pure functions over whatever bytes the device returned.
// Nothing here trusts a length field: every read is bounded by the bytes
// actually received.
#ifndef TAMBER_LIBUSB_MS_OS_DESCRIPTORS_H
#define TAMBER_LIBUSB_MS_OS_DESCRIPTORS_H

#include <cstdint>
#include <optional>

#include "byte_view.h"

namespace tamber::usb {

// Index (wIndex) of the vendor request that returns the OS 2.0 descriptor set.
constexpr uint16_t os20_set_index = 7;
// Index of the vendor request that returns the OS 1.0 extended properties.
constexpr uint16_t os10_properties_index = 5;
// String descriptor index of the OS 1.0 string.
constexpr uint8_t os10_string_index = 0xEE;

struct Os20Platform {
    uint8_t vendor_code;  // bRequest of the set's vendor request
    uint16_t set_length;  // wLength to ask for
};

// The OS 2.0 platform capability of a BOS descriptor (its whole
// wTotalLength), if the device has one for Windows 8.1 or later.
std::optional<Os20Platform> os20_platform(ByteView bos);

// The vendor code of an OS 1.0 string descriptor ("MSFT100").
std::optional<uint8_t> os10_vendor_code(ByteView string_descriptor);

// True when the OS 2.0 descriptor set carries `guid` (text form with braces,
// compared without regard to case) in a DeviceInterfaceGUID (REG_SZ) or
// DeviceInterfaceGUIDs (REG_MULTI_SZ) registry property, in the set itself,
// a configuration subset or a function subset.
bool os20_set_names_guid(ByteView set, const char* guid);

// The same for an OS 1.0 extended properties descriptor.
bool os10_properties_name_guid(ByteView properties, const char* guid);

}  // namespace tamber::usb

#endif  // TAMBER_LIBUSB_MS_OS_DESCRIPTORS_H

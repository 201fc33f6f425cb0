// What discovery learns of a device from the raw descriptors that sysfs
// shows for it (its `descriptors` file: the device descriptor followed by
// the configurations), without opening the device.
#ifndef TAMBER_LIBUSB_SYSFS_DESCRIPTORS_H
#define TAMBER_LIBUSB_SYSFS_DESCRIPTORS_H

#include <cstdint>
#include <optional>

#include "byte_view.h"

namespace tamber::usb {

struct UsbId {
    uint16_t vendor;
    uint16_t product;
};

// idVendor and idProduct of the device descriptor.
std::optional<UsbId> device_id(ByteView descriptors);

// The number of the first interface of the first configuration when it
// looks like an adapter's: vendor-specific, alternate setting 0, with
// exactly one bulk IN and one bulk OUT endpoint. Only such devices are ever
// opened to read their OS descriptors.
std::optional<uint8_t> candidate_interface(ByteView descriptors);

}  // namespace tamber::usb

#endif  // TAMBER_LIBUSB_SYSFS_DESCRIPTORS_H

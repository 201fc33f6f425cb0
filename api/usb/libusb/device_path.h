// An adapter's path on Linux names where it is plugged in, "usb:" followed
// by the kernel's name for the port, e.g. "usb:1-2.4" for port 4 of the hub
// on port 2 of bus 1. It is the same whenever the adapter is plugged into
// that port again, unique per adapter, and kept as 16-bit units like every
// path.
#ifndef TAMBER_LIBUSB_DEVICE_PATH_H
#define TAMBER_LIBUSB_DEVICE_PATH_H

#include <cstdint>
#include <string>

#include "tamber.h"

namespace tamber::usb {

constexpr size_t max_port_depth = 7;  // the deepest tier a USB device can sit at

struct UsbLocation {
    uint8_t bus = 0;
    uint8_t depth = 0;  // number of ports, 1 to max_port_depth
    uint8_t ports[max_port_depth] = {};
};

// The kernel's name of the device, as under /sys/bus/usb/devices ("1-2.4").
std::string sysfs_name(const UsbLocation& location);

std::u16string format_device_path(const UsbLocation& location);

// Reads a path of at most `max_units` units (up to its terminator); true only
// for the canonical form written by format_device_path.
bool parse_device_path(const tamber_wchar* path, size_t max_units, UsbLocation* location);

}  // namespace tamber::usb

#endif  // TAMBER_LIBUSB_DEVICE_PATH_H

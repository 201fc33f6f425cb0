// Whether the device plugged in at a place is an adapter, decided as a scan
// decides it: by its sysfs descriptors first, then, for a candidate only,
// by its Microsoft OS descriptors, or by its id in TAMBER_USB_IDS. Used by
// the scan and by the helper that udev runs to grant users access.
#ifndef TAMBER_LIBUSB_ADAPTER_PROBE_H
#define TAMBER_LIBUSB_ADAPTER_PROBE_H

#include "device_path.h"

namespace tamber::usb {

// False also when the device is absent or libusb cannot start.
bool probe_adapter(const UsbLocation& location);

}  // namespace tamber::usb

#endif  // TAMBER_LIBUSB_ADAPTER_PROBE_H

// Adapters without Microsoft OS descriptors are added by id: the variable
// TAMBER_USB_IDS holds `vendor:product` pairs in hexadecimal, separated by
// commas or white space ("1d50:606f,1209:0001").
#ifndef TAMBER_LIBUSB_ID_LIST_H
#define TAMBER_LIBUSB_ID_LIST_H

#include <vector>

#include "sysfs_descriptors.h"

namespace tamber::usb {

constexpr const char* id_list_variable = "TAMBER_USB_IDS";

// The well-formed pairs of `text` (null: none). A malformed entry is left
// out without costing the others.
std::vector<UsbId> parse_id_list(const char* text);

bool id_listed(const std::vector<UsbId>& ids, UsbId id);

}  // namespace tamber::usb

#endif  // TAMBER_LIBUSB_ID_LIST_H

// The names the layer gives the adapters. Each is named by its port
// (device_path.h), and a path opens only in that form. A program that
// carries the layer inside it may name adapters of its own besides: the
// libusb testbed names an adapter a test attached by the test's own path, as
// the emulated adapters take any path, since a port's number cannot carry
// it. The shipped library sets no names.
#ifndef TAMBER_LIBUSB_PATH_NAMES_H
#define TAMBER_LIBUSB_PATH_NAMES_H

#include <cstddef>
#include <string>

#include "device_path.h"
#include "tamber.h"

namespace tamber::usb {

struct PathNames {
    // The location of the adapter named `path` (at most `max_units` units);
    // false when none is.
    bool (*resolve)(const tamber_wchar* path, size_t max_units, UsbLocation* location);
    // The name of the adapter at `location`; empty when it has none.
    std::u16string (*name_at)(const UsbLocation& location);
};

// Set once, before the layer is first used; `names` lives as long as the process.
void set_path_names(const PathNames* names);

// The location a path names: its port's form, else a name set above.
bool resolve_path(const tamber_wchar* path, size_t max_units, UsbLocation* location);
// The path discovery lists for the adapter at `location`.
std::u16string listed_path(const UsbLocation& location);

}  // namespace tamber::usb

#endif  // TAMBER_LIBUSB_PATH_NAMES_H

// What a program that carries the layer inside it may add to it; the shipped
// library adds nothing, and the layer then works alone. The libusb testbed
// adds two things hardware has no need of: its default adapters, plugged in
// before libusb first looks for devices (at the library's load it would
// plug them under the dynamic loader's lock, which a dlopen of the plug-in
// then holds while umockdev's threads wait for it), and names of a test's
// own for the adapters it attached, as the emulated adapters take any path,
// where the layer names each adapter by its port (device_path.h) since a
// port's number cannot carry a name.
#ifndef TAMBER_LIBUSB_LAYER_HOOKS_H
#define TAMBER_LIBUSB_LAYER_HOOKS_H

#include <cstddef>
#include <string>

#include "device_path.h"
#include "tamber.h"

namespace tamber::usb {

struct LayerHooks {
    // Called each time the layer is about to start libusb.
    void (*before_libusb)();
    // The location of the adapter named `path` (at most `max_units` units);
    // false when none is.
    bool (*resolve)(const tamber_wchar* path, size_t max_units, UsbLocation* location);
    // The name of the adapter at `location`; empty when it has none.
    std::u16string (*name_at)(const UsbLocation& location);
};

// Set once, before the layer is first used (a static initialiser may set
// it); `hooks` lives as long as the process.
void set_layer_hooks(const LayerHooks* hooks);

void before_libusb();
// The location a path names: its port's form, else a name the hooks know.
bool resolve_path(const tamber_wchar* path, size_t max_units, UsbLocation* location);
// The path discovery lists for the adapter at `location`.
std::u16string listed_path(const UsbLocation& location);

}  // namespace tamber::usb

#endif  // TAMBER_LIBUSB_LAYER_HOOKS_H

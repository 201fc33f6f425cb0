/*
 * Lets an optional table of hooks add adapter names to the port paths: they are the fallback when
 * a path is resolved and the first choice when one is listed.
 */
#include "layer_hooks.h"

#include <atomic>

namespace tamber::usb {
namespace {

std::atomic<const LayerHooks*> hooks{nullptr};

}  // namespace

void set_layer_hooks(const LayerHooks* given) { hooks.store(given); }

void before_libusb() {
    if (const LayerHooks* set = hooks.load()) set->before_libusb();
}

bool resolve_path(const tamber_wchar* path, size_t max_units, UsbLocation* location) {
    // Port paths win, so a hook name spelled like one would not reach the hooks.
    if (parse_device_path(path, max_units, location)) return true;
    const LayerHooks* set = hooks.load();
    return set != nullptr && path != nullptr && set->resolve(path, max_units, location);
}

std::u16string listed_path(const UsbLocation& location) {
    const LayerHooks* set = hooks.load();
    std::u16string name = set != nullptr ? set->name_at(location) : std::u16string();
    return name.empty() ? format_device_path(location) : name;
}

}  // namespace tamber::usb

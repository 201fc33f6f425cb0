#include "path_names.h"

#include <atomic>

namespace tamber::usb {
namespace {

std::atomic<const PathNames*> names{nullptr};

}  // namespace

void set_path_names(const PathNames* given) { names.store(given); }

bool resolve_path(const tamber_wchar* path, size_t max_units, UsbLocation* location) {
    if (parse_device_path(path, max_units, location)) return true;
    const PathNames* set = names.load();
    return set != nullptr && path != nullptr && set->resolve(path, max_units, location);
}

std::u16string listed_path(const UsbLocation& location) {
    const PathNames* set = names.load();
    std::u16string name = set != nullptr ? set->name_at(location) : std::u16string();
    return name.empty() ? format_device_path(location) : name;
}

}  // namespace tamber::usb

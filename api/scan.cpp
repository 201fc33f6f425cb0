// Discovery: one list per scan, each adapter probed by a trial open.
#include <cstring>

#include "last_error.h"
#include "tamber.h"
#include "usb/usb.h"

namespace {

using namespace tamber;

// Fails the scan with a code that belongs to the record being filled as well
// as to the list.
tamber_bool fail_record(tamber_list* list, tamber_device* device, tamber_err code) {
    set_error(device, code);
    set_error(list, code);
    return 0;
}

// Copies the detail block's path into the record. The block is not trusted
// past its own size, and the record's field takes at most 255 characters and
// the terminator; false when the path does not fit. The field may sit
// unaligned inside the list, so it is written byte-wise.
bool copy_path(tamber_device* device, const tamber_wchar* path, const void* block, uint32_t size) {
    const auto* end = reinterpret_cast<const unsigned char*>(block) + size;
    const auto* source = reinterpret_cast<const unsigned char*>(path);
    auto* field = reinterpret_cast<unsigned char*>(device) + offsetof(tamber_device, path);
    const size_t unit = sizeof(tamber_wchar);
    for (size_t i = 0; i < TAMBER_PATH_LENGTH; ++i) {
        tamber_wchar c = 0;  // the end of the block ends the path
        if (source + (i + 1) * unit <= end) std::memcpy(&c, source + i * unit, unit);
        const bool too_long = i == TAMBER_PATH_LENGTH - 1 && c != 0;
        if (too_long) c = 0;
        std::memcpy(field + i * unit, &c, unit);
        if (c == 0) return !too_long;
    }
    return true;
}

// The probe: an adapter that some handle holds open cannot be opened again,
// which is how an adapter in use shows. Its reason is not kept.
void probe(tamber_device* device) {
    if (tamber_dev_open(device)) {
        device->state = TAMBER_DEVSTATE_AVAILABLE;
        tamber_dev_close(device);
    } else {
        device->state = TAMBER_DEVSTATE_INUSE;
    }
    set_error(device, TAMBER_ERR_OK);
}

tamber_bool scan_set(tamber_list* list, usb::DeviceSet set, const usb::Guid& guid) {
    for (uint32_t index = 0;; ++index) {
        if (index == TAMBER_MAX_DEVICES) {
            // Every record is taken; the 33rd interface is never asked for.
            set_error(list, TAMBER_ERR_OK);
            return 0;
        }
        usb::InterfaceData data{};
        switch (usb::enum_interface(set, guid, index, &data)) {
            case usb::EnumResult::found:
                break;
            case usb::EnumResult::no_more_items:
                list->count = static_cast<uint8_t>(index);
                set_error(list, TAMBER_ERR_OK);
                return 1;
            case usb::EnumResult::failed:
                set_error(list, TAMBER_ERR_ENUM_INTERFACES);
                return 0;
        }
        tamber_device* device = &list->devices[index];
        uint32_t size = 0;
        if (!usb::detail_size(set, &data, &size)) return fail_record(list, device, TAMBER_ERR_DETAIL_SIZE);
        void* block = usb::alloc_detail(size);
        if (block == nullptr) return fail_record(list, device, TAMBER_ERR_NO_MEMORY);
        const tamber_wchar* path = nullptr;
        if (!usb::detail(set, &data, block, size, &path)) {
            usb::free_detail(block);
            return fail_record(list, device, TAMBER_ERR_DETAIL_QUERY);
        }
        const bool fits = copy_path(device, path, block, size);
        usb::free_detail(block);
        if (!fits) return fail_record(list, device, TAMBER_ERR_PATH_TOO_LONG);
        probe(device);
    }
}

}  // namespace

extern "C" tamber_bool tamber_list_scan(tamber_list** list) {
    if (list == nullptr) return 0;
    auto* fresh = static_cast<tamber_list*>(usb::alloc_record(sizeof(tamber_list)));
    *list = fresh;
    if (fresh == nullptr) return 0;

    usb::Guid guid{};
    if (!usb::guid_from_string(TAMBER_DEVICE_INTERFACE_GUID, &guid)) {
        set_error(fresh, TAMBER_ERR_GUID);
        return 0;
    }
    usb::DeviceSet set{};
    if (!usb::class_devices(guid, &set)) {
        set_error(fresh, TAMBER_ERR_CLASS_DEVS);
        return 0;
    }
    const tamber_bool result = scan_set(fresh, set, guid);
    usb::destroy_device_set(set);
    return result;
}

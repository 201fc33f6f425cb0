// Getters, copy and release of the list and device records.
#include <cstring>

#include "last_error.h"
#include "tamber.h"
#include "usb/usb.h"

extern "C" {

tamber_bool tamber_list_free(tamber_list* list) {
    tamber::usb::free_record(list);
    return 1;
}

tamber_bool tamber_list_length(const tamber_list* list, uint8_t* count) {
    *count = list->count;
    return 1;
}

tamber_bool tamber_dev_get(tamber_list* list, uint8_t index, tamber_device** device) {
    if (list == nullptr) return 0;
    if (index >= TAMBER_MAX_DEVICES) {
        tamber::set_error(list, TAMBER_ERR_INDEX);
        return 0;
    }
    // The copy comes from the same record allocator that tamber_dev_free releases to, so the two
    // must stay paired.
    auto* copy = static_cast<tamber_device*>(tamber::usb::alloc_record(sizeof(tamber_device)));
    *device = copy;
    if (copy == nullptr) {
        tamber::set_error(list, TAMBER_ERR_NO_MEMORY);
        return 0;
    }
    // A flat byte copy, handles and receive slots included. It suits only a closed record, because
    // the platform holds the slot addresses of an open one.
    std::memcpy(copy, &list->devices[index], sizeof(tamber_device));
    tamber::set_error(list, TAMBER_ERR_OK);
    // Must follow the memcpy, which brings along the last_error the scan left in the source
    // record, such as TAMBER_ERR_PATH_TOO_LONG.
    tamber::set_error(copy, TAMBER_ERR_OK);
    return 1;
}

tamber_bool tamber_dev_get_state(const tamber_device* device, tamber_devstate* state) {
    if (device == nullptr) return 0;
    *state = static_cast<tamber_devstate>(device->state);
    return 1;
}

const tamber_wchar* tamber_dev_get_path(const tamber_device* device) {
    if (device == nullptr) return nullptr;
    return reinterpret_cast<const tamber_wchar*>(device);  // path is the first field
}

tamber_bool tamber_dev_free(tamber_device* device) {
    // Only memory is released here. On a record still open, outstanding reads would go on writing
    // into freed slots.
    tamber::usb::free_record(device);
    return 1;
}

tamber_err tamber_dev_last_error(const tamber_device* device) {
    return tamber::load_error(tamber::error_field(device));
}

// The sum is formed as int and then narrowed: index 0 gives 1, while 255 gives 256, stored as 0.
tamber_bool tamber_channel_count(const tamber_device* device, uint8_t* count) {
    *count = static_cast<uint8_t>(device->config.max_channel_index + 1);
    return 1;
}

tamber_bool tamber_channel_get_capabilities(const tamber_device* device, uint8_t /*channel*/,
                                            tamber_capability* capability) {
    // Copied bytewise because the packed record puts this field at offset 551, unaligned for its
    // 32-bit members.
    std::memcpy(capability, &device->capability, sizeof *capability);
    return 1;
}

tamber_bool tamber_channel_get_data_capabilities(const tamber_device* device, uint8_t /*channel*/,
                                                 tamber_capability* capability) {
    std::memcpy(capability, &device->data_capability, sizeof *capability);
    return 1;
}

}  // extern "C"

// Access to the device record's fields that cannot be reached through a plain
// member expression. A record may sit at any address (inside a scan's list its
// fields are unaligned), so the event array is copied through memcpy and the
// slots' overlapped records are reached through their offset.
#ifndef TAMBER_DEVICE_FIELDS_H
#define TAMBER_DEVICE_FIELDS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tamber.h"

namespace tamber::fields {

inline unsigned char* events_bytes(tamber_device* device) {
    return reinterpret_cast<unsigned char*>(device) + offsetof(tamber_device, rx_events);
}

inline tamber_handle event(tamber_device* device, uint32_t slot) {
    tamber_handle value;
    std::memcpy(&value, events_bytes(device) + slot * sizeof value, sizeof value);
    return value;
}

inline void set_event(tamber_device* device, uint32_t slot, tamber_handle value) {
    std::memcpy(events_bytes(device) + slot * sizeof value, &value, sizeof value);
}

// Where the platform's overlapped record is more strictly aligned than the
// packed slot (Windows), a member pointer would not compile cleanly.
inline tamber_overlapped* overlapped(tamber_rx_slot& slot) {
    return reinterpret_cast<tamber_overlapped*>(reinterpret_cast<unsigned char*>(&slot) +
                                                offsetof(tamber_rx_slot, overlapped));
}

}  // namespace tamber::fields

#endif  // TAMBER_DEVICE_FIELDS_H

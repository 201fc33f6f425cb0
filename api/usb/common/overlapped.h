// A read's outcome kept in the caller's overlapped record, where Windows
// keeps it (Internal, InternalHigh, hEvent), for layers that complete reads
// themselves. The record may sit unaligned inside a packed device record,
// so its fields are reached byte-wise.
//
// This unit also defines the USB layer's set_overlapped_event (usb.h).
#ifndef TAMBER_USB_COMMON_OVERLAPPED_H
#define TAMBER_USB_COMMON_OVERLAPPED_H

#include <cstdint>

#include "tamber.h"

namespace tamber::usb::overlapped {

constexpr uint64_t status_success = 0;
constexpr uint64_t status_pending = 0x103;
constexpr uint64_t status_failed = 0xC0000001;

void write_status(tamber_overlapped* overlapped, uint64_t status, uint64_t bytes);
void read_status(const tamber_overlapped* overlapped, uint64_t* status, uint64_t* bytes);
tamber_handle event(const tamber_overlapped* overlapped);

// The completed read's byte count when it succeeded; false while it is
// pending or when it failed.
bool succeeded(const tamber_overlapped* overlapped, uint32_t* transferred);

}  // namespace tamber::usb::overlapped

#endif  // TAMBER_USB_COMMON_OVERLAPPED_H

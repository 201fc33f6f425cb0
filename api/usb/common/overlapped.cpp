/*
 * Reads and writes the status, byte count and event of an overlapped record at fixed byte offsets.
 * memcpy moves each field as a full 64-bit value, so the record needs no alignment. A completing
 * layer stores the outcome with write_status(), and succeeded() later judges it from the same
 * bytes.
 */
#include "usb/common/overlapped.h"

#include <cstring>

#include "usb/usb.h"

namespace tamber::usb {
namespace overlapped {
namespace {

constexpr size_t status_offset = 0;
constexpr size_t bytes_offset = 8;
constexpr size_t event_offset = 24;

unsigned char* raw(tamber_overlapped* overlapped) { return reinterpret_cast<unsigned char*>(overlapped); }
const unsigned char* raw(const tamber_overlapped* overlapped) {
    return reinterpret_cast<const unsigned char*>(overlapped);
}

}  // namespace

void write_status(tamber_overlapped* overlapped, uint64_t status, uint64_t bytes) {
    std::memcpy(raw(overlapped) + status_offset, &status, sizeof status);
    std::memcpy(raw(overlapped) + bytes_offset, &bytes, sizeof bytes);
}

void read_status(const tamber_overlapped* overlapped, uint64_t* status, uint64_t* bytes) {
    std::memcpy(status, raw(overlapped) + status_offset, sizeof *status);
    std::memcpy(bytes, raw(overlapped) + bytes_offset, sizeof *bytes);
}

tamber_handle event(const tamber_overlapped* overlapped) {
    uint64_t value;
    std::memcpy(&value, raw(overlapped) + event_offset, sizeof value);
    return reinterpret_cast<tamber_handle>(static_cast<uintptr_t>(value));
}

// A pending read holds 0x103, so it gives false just as a failed one does, and `transferred` is
// then left untouched. On success the count is cut to 32 bits.
bool succeeded(const tamber_overlapped* overlapped, uint32_t* transferred) {
    uint64_t status = 0;
    uint64_t bytes = 0;
    read_status(overlapped, &status, &bytes);
    if (status != status_success) return false;
    if (transferred != nullptr) *transferred = static_cast<uint32_t>(bytes);
    return true;
}

}  // namespace overlapped

// A null record is ignored; the status and byte count stay as they were.
void set_overlapped_event(tamber_overlapped* overlapped, tamber_handle event) {
    if (overlapped == nullptr) return;
    const uint64_t value = reinterpret_cast<uintptr_t>(event);
    std::memcpy(reinterpret_cast<unsigned char*>(overlapped) + overlapped::event_offset, &value,
                sizeof value);
}

}  // namespace tamber::usb

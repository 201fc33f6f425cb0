// The USB layer on Windows: each operation maps onto the WinUSB or kernel
// call it stands for.
// Nothing here keeps state; the handles live in the caller's device record.
#include "usb/usb.h"

#include <windows.h>
#include <winusb.h>

#include <cstdlib>
#include <cstring>

namespace tamber::usb {

static_assert(wait_timeout == WAIT_TIMEOUT, "wait results are the platform's");
static_assert(wait_failed == WAIT_FAILED, "wait results are the platform's");
static_assert(wait_infinite == INFINITE, "time limits are passed to the wait unchanged");

namespace {

// The slots sit at odd offsets inside the packed device record, so the
// overlapped record's event field is reached byte-wise, never through a
// misaligned HANDLE lvalue.
HANDLE overlapped_event(const tamber_overlapped* overlapped) {
    HANDLE event;
    std::memcpy(&event, reinterpret_cast<const unsigned char*>(overlapped) + offsetof(OVERLAPPED, hEvent),
                sizeof event);
    return event;
}

PipeType pipe_type(USBD_PIPE_TYPE type) {
    switch (type) {
        case UsbdPipeTypeControl:
            return PipeType::control;
        case UsbdPipeTypeIsochronous:
            return PipeType::isochronous;
        case UsbdPipeTypeBulk:
            return PipeType::bulk;
        case UsbdPipeTypeInterrupt:
            return PipeType::interrupt;
    }
    return PipeType::control;  // not bulk, whatever it is
}

}  // namespace

// --- Open and release ---------------------------------------------------

// An access refusal here means another handle holds the adapter: in use,
// not a matter of permission, so *denied is never set.
bool open_file(const tamber_wchar* path, tamber_handle* file, bool*) {
    HANDLE handle =
        CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    *file = handle;
    return true;
}

bool initialize(tamber_handle file, tamber_winusb_handle* usb) {
    WINUSB_INTERFACE_HANDLE handle = nullptr;
    if (!WinUsb_Initialize(file, &handle)) return false;
    *usb = handle;
    return true;
}

bool query_interface(tamber_winusb_handle usb, InterfaceInfo* info) {
    USB_INTERFACE_DESCRIPTOR descriptor{};
    if (!WinUsb_QueryInterfaceSettings(usb, 0, &descriptor)) return false;
    info->interface_number = descriptor.bInterfaceNumber;
    info->num_endpoints = descriptor.bNumEndpoints;
    return true;
}

bool query_pipe(tamber_winusb_handle usb, uint8_t index, PipeInfo* info) {
    WINUSB_PIPE_INFORMATION pipe{};
    if (!WinUsb_QueryPipe(usb, 0, index, &pipe)) return false;
    info->type = pipe_type(pipe.PipeType);
    info->pipe_id = pipe.PipeId;
    return true;
}

// The reads were ended and awaited by abort_reads before the events closed;
// any still outstanding here (a record that never came to abort_reads) are
// aborted with the interface.
void free_interface(tamber_winusb_handle usb) { WinUsb_Free(usb); }

// An aborted read may complete after WinUsb_AbortPipe has returned; one is
// over once its status is no longer STATUS_PENDING, which the platform
// writes before it signals the event. A slot never posted, or whose post
// failed, is not pending.
void abort_reads(tamber_winusb_handle usb, uint8_t pipe, tamber_rx_slot* slots, uint32_t count) {
    if ((pipe & 0x80) == 0) return;
    WinUsb_AbortPipe(usb, pipe);
    constexpr ULONG_PTR status_pending = 0x103;
    constexpr DWORD limit_ms = 5000;  // a read that never ends is left to its fate
    for (uint32_t slot = 0; slot < count; ++slot) {
        auto* overlapped = reinterpret_cast<tamber_overlapped*>(
            reinterpret_cast<unsigned char*>(&slots[slot]) + offsetof(tamber_rx_slot, overlapped));
        ULONG_PTR status;
        std::memcpy(&status,
                    reinterpret_cast<const unsigned char*>(overlapped) + offsetof(OVERLAPPED, Internal),
                    sizeof status);
        if (status != status_pending) continue;
        if (HANDLE event = overlapped_event(overlapped)) WaitForSingleObject(event, limit_ms);
    }
}

void close_handle(tamber_handle handle) { CloseHandle(handle); }

// --- Transfers ----------------------------------------------------------

bool control_transfer(tamber_winusb_handle usb, const SetupPacket& setup, void* buffer, uint16_t length,
                      uint32_t* transferred) {
    WINUSB_SETUP_PACKET packet{};
    packet.RequestType = setup.request_type;
    packet.Request = setup.request;
    packet.Value = setup.value;
    packet.Index = setup.index;
    packet.Length = setup.length;
    ULONG count = 0;
    const BOOL ok = WinUsb_ControlTransfer(usb, packet, static_cast<PUCHAR>(buffer), length, &count, nullptr);
    *transferred = count;
    return ok != FALSE;
}

// WinUSB takes a non-const buffer for writes too; it only reads it.
bool write_pipe(tamber_winusb_handle usb, uint8_t pipe, const void* buffer, uint32_t length,
                uint32_t* transferred) {
    ULONG count = 0;
    const BOOL ok =
        WinUsb_WritePipe(usb, pipe, static_cast<PUCHAR>(const_cast<void*>(buffer)), length, &count, nullptr);
    *transferred = count;
    return ok != FALSE;
}

// --- Bulk OUT transfers in flight together -------------------------------

namespace {

// An overlapped WinUsb_WritePipe: its record, with the event the driver
// signals as it completes.
struct OverlappedWrite {
    OVERLAPPED overlapped;
    bool in_flight;
};
static_assert(sizeof(OverlappedWrite) <= sizeof(WriteSlot), "a slot holds the overlapped write");
static_assert(alignof(OverlappedWrite) <= alignof(WriteSlot), "a slot holds the overlapped write");

OverlappedWrite& overlapped_write(WriteSlot* slot) {
    return *reinterpret_cast<OverlappedWrite*>(slot->opaque);
}

}  // namespace

bool prepare_writes(tamber_winusb_handle, WriteSlot* slots, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        OverlappedWrite& write = overlapped_write(&slots[i]);
        write = OverlappedWrite{};
        write.overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (write.overlapped.hEvent == nullptr) {
            release_writes(nullptr, slots, i);
            return false;
        }
    }
    return true;
}

void release_writes(tamber_winusb_handle, WriteSlot* slots, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) CloseHandle(overlapped_write(&slots[i]).overlapped.hEvent);
}

bool begin_write(tamber_winusb_handle usb, uint8_t pipe, const void* buffer, uint32_t length,
                 WriteSlot* slot) {
    OverlappedWrite& write = overlapped_write(slot);
    const HANDLE event = write.overlapped.hEvent;
    write.overlapped = OVERLAPPED{};
    write.overlapped.hEvent = event;
    ResetEvent(event);
    const BOOL done = WinUsb_WritePipe(usb, pipe, static_cast<PUCHAR>(const_cast<void*>(buffer)), length,
                                       nullptr, &write.overlapped);
    write.in_flight = done != FALSE || GetLastError() == ERROR_IO_PENDING;
    return write.in_flight;
}

bool end_write(tamber_winusb_handle usb, WriteSlot* slot, uint32_t* transferred) {
    OverlappedWrite& write = overlapped_write(slot);
    *transferred = 0;
    if (!write.in_flight) return false;
    write.in_flight = false;
    DWORD count = 0;
    const BOOL ok = WinUsb_GetOverlappedResult(usb, &write.overlapped, &count, TRUE);
    *transferred = count;
    return ok != FALSE;
}

// Aborting the pipe ends every transfer on it, also another thread's; the
// slots' end_write then collect theirs, each waiting for its own event.
void abort_writes(tamber_winusb_handle usb, uint8_t pipe, WriteSlot*, uint32_t) {
    if ((pipe & 0x80) == 0) WinUsb_AbortPipe(usb, pipe);
}

// --- Overlapped reads ---------------------------------------------------

tamber_handle create_event() { return CreateEventW(nullptr, TRUE, FALSE, nullptr); }

bool set_event(tamber_handle event) { return SetEvent(event) != FALSE; }

bool reset_event(tamber_handle event) { return ResetEvent(event) != FALSE; }

void set_overlapped_event(tamber_overlapped* overlapped, tamber_handle event) {
    std::memcpy(reinterpret_cast<unsigned char*>(overlapped) + offsetof(OVERLAPPED, hEvent), &event,
                sizeof event);
}

PostResult read_pipe(tamber_winusb_handle usb, uint8_t pipe, void* buffer, uint32_t length,
                     tamber_overlapped* overlapped) {
    if (WinUsb_ReadPipe(usb, pipe, static_cast<PUCHAR>(buffer), length, nullptr, overlapped)) {
        // Completed at once: the platform has signalled the event, and it
        // stays signalled until the slot is posted again.
        return PostResult::completed;
    }
    if (GetLastError() == ERROR_IO_PENDING) return PostResult::queued;
    // A refused post may leave the event as the slot's last completion set
    // it; left signalled, every later wait would return this slot at once
    // and the reader would spin on a dead adapter.
    if (HANDLE event = overlapped_event(overlapped)) ResetEvent(event);
    return PostResult::failed;
}

// The driver signals a read's event itself as the read completes: there is
// no moment to look into the bytes first, so every completion wakes.
void quiet_completions(tamber_winusb_handle, QuietTest, uint32_t) {}

bool overlapped_result(tamber_winusb_handle usb, tamber_overlapped* overlapped, uint32_t* transferred) {
    DWORD count = 0;
    const BOOL ok = WinUsb_GetOverlappedResult(usb, overlapped, &count, FALSE);
    *transferred = count;
    return ok != FALSE;
}

uint32_t wait_any(uint32_t count, const tamber_handle* events, uint32_t timeout_ms) {
    const DWORD result = WaitForMultipleObjects(count, events, FALSE, timeout_ms);
    if (result >= WAIT_OBJECT_0 && result < WAIT_OBJECT_0 + count) return result - WAIT_OBJECT_0;
    if (result == WAIT_TIMEOUT) return wait_timeout;
    // WAIT_FAILED, or an abandoned mutex (WAIT_ABANDONED_0 + i), which no
    // slot ever is.
    return wait_failed;
}

// --- Library memory -----------------------------------------------------

void* alloc_record(size_t size) { return std::calloc(1, size); }

void free_record(void* record) { std::free(record); }

}  // namespace tamber::usb

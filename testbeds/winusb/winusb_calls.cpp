// The WinUsb_* calls the shipped layer makes, answered from the adapters'
// models. Each fails as WinUSB does, with the error code in GetLastError.
#include <winusb.h>

#include <cstring>

#include "testbed.h"

using namespace tamber::winusb_testbed;

namespace {

using Lock = std::lock_guard<std::mutex>;

// Returning FALSE lets a caller set the error and leave in one statement. It also carries
// ERROR_IO_PENDING, where FALSE means the transfer was accepted and its result comes through the
// overlapped record.
BOOL fail(DWORD code) {
    SetLastError(code);
    return FALSE;
}

// The adapter behind an interface handle, when it is still there.
Adapter* usable(WINUSB_INTERFACE_HANDLE handle) {
    auto* iface = static_cast<Interface*>(handle);
    if (iface == nullptr) return nullptr;
    // An unplugged adapter is treated like a null handle, so callers test for one case only. The
    // flag is shared state: call this with the testbed mutex held.
    return iface->adapter->unplugged ? nullptr : iface->adapter;
}

// The whole node, locked by the one handle that holds the adapter.
bool lock_node(HANDLE file) {
    OVERLAPPED at_zero{};
    // Offset zero with both length halves at MAXDWORD covers the whole range. Failing immediately
    // matters because the caller holds the testbed mutex, and waiting here for another holder
    // would stall the other calls that need it.
    return LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                      &at_zero) != FALSE;
}

// The range must match the one lock_node took, since Windows releases a file lock only for exactly
// the region that was locked.
void unlock_node(HANDLE file) {
    OVERLAPPED at_zero{};
    UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &at_zero);
}

// Finishes the queued reads oldest first, each with zero bytes; WinUsb_GetOverlappedResult then
// reports them as ERROR_OPERATION_ABORTED. The caller must hold the testbed mutex.
void abort_reads(Interface& iface) {
    while (!iface.reads.empty()) {
        Testbed::complete(iface.reads.front(), status_cancelled, 0);
        iface.reads.pop_front();
    }
}

// Copies one pointer-sized field out of the record's raw bytes and keeps its low 32 bits. It
// serves both the status in Internal and the byte count in InternalHigh.
uint32_t load_status(const unsigned char* overlapped, size_t offset) {
    ULONG_PTR value;
    std::memcpy(&value, overlapped + offset, sizeof value);
    return static_cast<uint32_t>(value);
}

}  // namespace

extern "C" {

WINBOOL WINAPI WinUsb_Initialize(HANDLE file, PWINUSB_INTERFACE_HANDLE handle) {
    if (handle == nullptr) return fail(ERROR_INVALID_PARAMETER);
    Testbed& testbed = Testbed::instance();
    const std::wstring serial = serial_of_node(file);
    Lock lock(testbed.mutex);
    Adapter* adapter = testbed.by_serial(serial);
    if (adapter == nullptr) return fail(ERROR_DEVICE_NOT_CONNECTED);
    // The injected fault is tested before the node is locked, so this failure leaves no file lock
    // behind to undo.
    if (adapter->faults.init) return fail(ERROR_GEN_FAILURE);
    // Windows refuses a second open of a held adapter at CreateFileW; wine
    // opens it, so the refusal comes here, with the code Windows gives.
    if (!lock_node(file)) return fail(ERROR_ACCESS_DENIED);
    // The interface is allocated on its own because its address becomes the caller's handle; that
    // address must hold when the container moves its elements.
    testbed.interfaces.push_back(std::make_unique<Interface>(Interface{adapter, file, {}}));
    adapter->held = testbed.interfaces.back().get();
    ++testbed.interfaces_live;
    *handle = adapter->held;
    return TRUE;
}

WINBOOL WINAPI WinUsb_Free(WINUSB_INTERFACE_HANDLE handle) {
    auto* iface = static_cast<Interface*>(handle);
    if (iface == nullptr) return fail(ERROR_INVALID_HANDLE);
    Testbed& testbed = Testbed::instance();
    Lock lock(testbed.mutex);
    // Pending reads live in the interface, so they are completed before it is destroyed; otherwise
    // anyone waiting on their events would never wake. An unplugged adapter does not stop the
    // release, as usable() is not consulted.
    abort_reads(*iface);
    unlock_node(iface->file);
    if (iface->adapter->held == iface) iface->adapter->held = nullptr;
    --testbed.interfaces_live;
    auto& all = testbed.interfaces;
    // This destroys the interface, so the handle dangles from here on. Everything that reads
    // through iface, such as the unlock above, has to come earlier.
    all.erase(std::remove_if(all.begin(), all.end(), [&](const auto& held) { return held.get() == iface; }),
              all.end());
    return TRUE;
}

WINBOOL WINAPI WinUsb_QueryInterfaceSettings(WINUSB_INTERFACE_HANDLE handle, UCHAR alternate,
                                             PUSB_INTERFACE_DESCRIPTOR descriptor) {
    Testbed& testbed = Testbed::instance();
    Lock lock(testbed.mutex);
    Adapter* adapter = usable(handle);
    if (adapter == nullptr) return fail(ERROR_DEVICE_NOT_CONNECTED);
    if (alternate != 0 || descriptor == nullptr) return fail(ERROR_NO_MORE_ITEMS);
    if (adapter->faults.query_interface) return fail(ERROR_GEN_FAILURE);
    *descriptor = {};
    descriptor->bLength = sizeof *descriptor;
    descriptor->bDescriptorType = USB_INTERFACE_DESCRIPTOR_TYPE;
    descriptor->bInterfaceNumber = adapter->model.interface_number();
    // This count bounds the index WinUsb_QueryPipe accepts: with 2 endpoints, indexes 0 and 1 are
    // answered and 2 gives ERROR_NO_MORE_ITEMS.
    descriptor->bNumEndpoints = static_cast<UCHAR>(adapter->model.endpoints().size());
    descriptor->bInterfaceClass = 0xFF;
    return TRUE;
}

WINBOOL WINAPI WinUsb_QueryPipe(WINUSB_INTERFACE_HANDLE handle, UCHAR alternate, UCHAR index,
                                PWINUSB_PIPE_INFORMATION pipe) {
    Testbed& testbed = Testbed::instance();
    Lock lock(testbed.mutex);
    Adapter* adapter = usable(handle);
    if (adapter == nullptr) return fail(ERROR_DEVICE_NOT_CONNECTED);
    const auto& endpoints = adapter->model.endpoints();
    if (alternate != 0 || pipe == nullptr || index >= endpoints.size()) return fail(ERROR_NO_MORE_ITEMS);
    // The fault hits a single index, so a caller can be made to fail partway: with
    // query_pipe_index 1, pipe 0 is still described and pipe 1 fails.
    if (adapter->faults.query_pipe && adapter->faults.query_pipe_index == index)
        return fail(ERROR_GEN_FAILURE);
    *pipe = {};
    pipe->PipeType = static_cast<USBD_PIPE_TYPE>(endpoints[index].type);
    pipe->PipeId = endpoints[index].address;
    pipe->MaximumPacketSize = 512;
    return TRUE;
}

WINBOOL WINAPI WinUsb_ControlTransfer(WINUSB_INTERFACE_HANDLE handle, WINUSB_SETUP_PACKET setup,
                                      PUCHAR buffer, ULONG length, PULONG transferred,
                                      LPOVERLAPPED overlapped) {
    if (overlapped != nullptr) return fail(ERROR_NOT_SUPPORTED);  // the library's are synchronous
    Testbed& testbed = Testbed::instance();
    Lock lock(testbed.mutex);
    Adapter* adapter = usable(handle);
    if (transferred != nullptr) *transferred = 0;
    if (adapter == nullptr) return fail(ERROR_DEVICE_NOT_CONNECTED);
    // A null buffer is allowed only for a transfer without data, and the length in the setup
    // packet must equal the argument.
    if ((buffer == nullptr && length > 0) || setup.Length != length) return fail(ERROR_INVALID_PARAMETER);
    uint8_t wire[8];
    static_assert(sizeof setup == sizeof wire, "the setup packet in wire order");
    std::memcpy(wire, &setup, sizeof wire);
    const tamber::emu::ControlResult result = adapter->model.control(wire, buffer, length);
    if (!result.ok) return fail(ERROR_GEN_FAILURE);  // a stall
    if (transferred != nullptr) *transferred = result.transferred;
    return TRUE;
}

// A write with an overlapped record is queued and completes straight after,
// through the record and its event, as a transfer the driver had to wait
// for: the library's pipelined sends then meet the pending path they meet on
// Windows. A refused transfer (the write fault) completes in failure there
// too, as a stall does; a call the driver refuses at once fails at once.
WINBOOL WINAPI WinUsb_WritePipe(WINUSB_INTERFACE_HANDLE handle, UCHAR pipe, PUCHAR buffer, ULONG length,
                                PULONG transferred, LPOVERLAPPED overlapped) {
    Testbed& testbed = Testbed::instance();
    Lock lock(testbed.mutex);
    Adapter* adapter = usable(handle);
    if (transferred != nullptr) *transferred = 0;
    if (adapter == nullptr) return fail(ERROR_DEVICE_NOT_CONNECTED);
    // Bit 7 of a USB endpoint address is the direction: 0x02 is OUT and may pass here, 0x82 is IN
    // and is rejected.
    if ((pipe & 0x80) != 0 || !adapter->model.has_endpoint(2, pipe)) return fail(ERROR_INVALID_PARAMETER);
    // Asked once per write and remembered, so the overlapped and synchronous paths below act on
    // the same answer.
    const bool refused = adapter->faults.refuse_write();
    if (!refused) {
        adapter->model.bulk_out(buffer, length);
        testbed.pump();
    }
    if (overlapped != nullptr) {
        auto* bytes = reinterpret_cast<unsigned char*>(overlapped);
        // This Read only carries the buffer and record to complete(). It never joins the
        // interface's queue, so aborting a pipe cannot touch a write.
        Testbed::complete(Read{buffer, length, bytes}, refused ? status_unsuccessful : status_success,
                          refused ? 0 : length);
        return fail(ERROR_IO_PENDING);
    }
    if (refused) return fail(ERROR_GEN_FAILURE);
    if (transferred != nullptr) *transferred = length;
    return TRUE;
}

WINBOOL WINAPI WinUsb_ReadPipe(WINUSB_INTERFACE_HANDLE handle, UCHAR pipe, PUCHAR buffer, ULONG length,
                               PULONG transferred, LPOVERLAPPED overlapped) {
    if (overlapped == nullptr) return fail(ERROR_NOT_SUPPORTED);  // the library's are overlapped
    if (transferred != nullptr) *transferred = 0;
    Testbed& testbed = Testbed::instance();
    Lock lock(testbed.mutex);
    Adapter* adapter = usable(handle);
    if (adapter == nullptr) return fail(ERROR_DEVICE_NOT_CONNECTED);
    if ((pipe & 0x80) == 0 || !adapter->model.has_endpoint(2, pipe)) return fail(ERROR_INVALID_PARAMETER);
    if (adapter->faults.refuse_post()) return fail(ERROR_GEN_FAILURE);
    auto* bytes = reinterpret_cast<unsigned char*>(overlapped);
    const Read read{buffer, length, bytes};
    Interface& iface = *static_cast<Interface*>(handle);
    // An immediate answer needs an empty queue, or this read would overtake older ones and take
    // their data. It also needs data waiting and room for a whole frame; otherwise the read is
    // queued.
    if (testbed.completion == Completion::at_once && iface.reads.empty() && adapter->model.queued() > 0 &&
        length >= TAMBER_FRAME_SIZE) {
        const uint32_t got = adapter->model.bulk_in(buffer, length);
        Testbed::complete(read, status_success, got);
        ++testbed.completed_at_once;
        if (transferred != nullptr) *transferred = got;
        return TRUE;
    }
    HANDLE event;
    std::memcpy(&event, bytes + offsetof(OVERLAPPED, hEvent), sizeof event);
    // The event is reset and the status set to pending before the read is queued and pumped. Done
    // later, either step could wipe out a completion that pump() had just delivered, leaving the
    // caller waiting.
    if (event != nullptr) ResetEvent(event);
    const ULONG_PTR pending = status_pending;
    std::memcpy(bytes + offsetof(OVERLAPPED, Internal), &pending, sizeof pending);
    iface.reads.push_back(read);
    testbed.pump();
    // Pending is reported even if pump() has already completed the read; the caller finds the
    // outcome in the record.
    return fail(ERROR_IO_PENDING);
}

WINBOOL WINAPI WinUsb_GetOverlappedResult(WINUSB_INTERFACE_HANDLE handle, LPOVERLAPPED overlapped,
                                          LPDWORD transferred, WINBOOL wait) {
    if (handle == nullptr || overlapped == nullptr) return fail(ERROR_INVALID_HANDLE);
    const auto* bytes = reinterpret_cast<const unsigned char*>(overlapped);
    if (wait) {
        HANDLE event;
        std::memcpy(&event, bytes + offsetof(OVERLAPPED, hEvent), sizeof event);
        // No testbed lock is held in this function, so other threads can still make the calls that
        // complete the transfer being waited for.
        WaitForSingleObject(event, INFINITE);
    }
    const uint32_t status = load_status(bytes, offsetof(OVERLAPPED, Internal));
    if (status == status_pending) return fail(ERROR_IO_INCOMPLETE);
    // The count is stored for failed transfers too, so a cancelled read yields 0.
    if (transferred != nullptr) *transferred = load_status(bytes, offsetof(OVERLAPPED, InternalHigh));
    switch (status) {
        case status_success:
            return TRUE;
        case status_cancelled:
            return fail(ERROR_OPERATION_ABORTED);
        case status_device_gone:
            return fail(ERROR_DEVICE_NOT_CONNECTED);
        default:
            return fail(ERROR_GEN_FAILURE);
    }
}

WINBOOL WINAPI WinUsb_AbortPipe(WINUSB_INTERFACE_HANDLE handle, UCHAR pipe) {
    auto* iface = static_cast<Interface*>(handle);
    if (iface == nullptr) return fail(ERROR_INVALID_HANDLE);
    Testbed& testbed = Testbed::instance();
    Lock lock(testbed.mutex);
    // Reads are queued per interface, so an IN address cancels them all. For an OUT address there
    // is nothing to do, because writes complete inside WinUsb_WritePipe.
    if ((pipe & 0x80) != 0) abort_reads(*iface);
    return TRUE;
}

}  // extern "C"

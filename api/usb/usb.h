// The one seam between the library's logic and the platform. Every USB
// transfer, handle, event, wait and the discovery of adapters goes through
// these operations; each platform (WinUSB, the emulated adapter) implements
// them once, and everything above stays the same on all of them.
//
// Each operation is a thin stand-in for one platform call. What the logic
// relies on is stated at each one; an implementation must keep it.
#ifndef TAMBER_USB_USB_H
#define TAMBER_USB_USB_H

#include <cstddef>
#include <cstdint>

#include "tamber.h"

namespace tamber::usb {

// USB transfer types, as in the endpoint descriptor's bmAttributes.
enum class PipeType : uint8_t { control = 0, isochronous = 1, bulk = 2, interrupt = 3 };

struct InterfaceInfo {
    uint8_t interface_number;
    uint8_t num_endpoints;
};

struct PipeInfo {
    PipeType type;
    uint8_t pipe_id;  // endpoint address, bit 7 set for IN
};

// The 8-byte setup packet, fields in wire order.
struct SetupPacket {
    uint8_t request_type;
    uint8_t request;
    uint16_t value;
    uint16_t index;
    uint16_t length;
};

// --- Open and release ---------------------------------------------------

// Opens the adapter's path for overlapped I/O with shared read and write.
// False when the adapter cannot be opened: no such path, unplugged, or
// already held open by another handle (discovery tells adapters in use by
// this). On false *file is left untouched, and *denied, when given, is set
// true where the platform refused the user access to the adapter (a missing
// udev rule) and left as it was otherwise.
bool open_file(const tamber_wchar* path, tamber_handle* file, bool* denied = nullptr);

// An interface handle on the adapter's first interface.
bool initialize(tamber_handle file, tamber_winusb_handle* usb);

// Descriptor of alternate setting 0 of the interface.
bool query_interface(tamber_winusb_handle usb, InterfaceInfo* info);

// Pipe `index` of alternate setting 0.
bool query_pipe(tamber_winusb_handle usb, uint8_t index, PipeInfo* info);

// Releases the interface handle. Together with close_handle on the file it
// ends every outstanding read: none completes into its slot afterwards.
// Bulk OUT transfers begun with begin_write have all ended by then: the
// library ends each within the call that began it.
void free_interface(tamber_winusb_handle usb);

// Ends every outstanding read on IN pipe `pipe` and returns once each has
// completed into its slot (aborted, its event signalled), so that the slots'
// events can then be closed and the record freed with nothing left to come.
// `slots` are the record's; only those with a read outstanding are waited for.
void abort_reads(tamber_winusb_handle usb, uint8_t pipe, tamber_rx_slot* slots, uint32_t count);

// Closes a file handle or an event.
void close_handle(tamber_handle handle);

// --- Transfers ----------------------------------------------------------

// One synchronous control transfer on endpoint 0. `buffer` holds the OUT
// payload or receives the IN reply; `length` equals setup.length. A reply
// may be shorter than asked; *transferred says how long it was.
bool control_transfer(tamber_winusb_handle usb, const SetupPacket& setup, void* buffer, uint16_t length,
                      uint32_t* transferred);

// One synchronous bulk OUT transfer.
bool write_pipe(tamber_winusb_handle usb, uint8_t pipe, const void* buffer, uint32_t length,
                uint32_t* transferred);

// --- Bulk OUT transfers in flight together -------------------------------

// The platform's record of one bulk OUT transfer in flight, in the caller's
// memory from begin_write until end_write has returned for it, and never
// moved in between.
struct WriteSlot {
    alignas(8) uint8_t opaque[64];
};

// Makes `count` slots ready for transfers on `usb` (a platform that needs a
// completion event per transfer creates them here, once, not per transfer).
// False, with nothing to release, when it cannot. Released with
// release_writes once every transfer begun on them has ended.
bool prepare_writes(tamber_winusb_handle usb, WriteSlot* slots, uint32_t count);
void release_writes(tamber_winusb_handle usb, WriteSlot* slots, uint32_t count);

// Starts one bulk OUT transfer of `length` bytes of `buffer`, which stays the
// caller's and is read in place until end_write has returned for the slot.
// Transfers begun on one pipe reach the adapter in the order they were
// begun. False when it could not be started: nothing is in flight on the
// slot, and end_write is not called for it.
bool begin_write(tamber_winusb_handle usb, uint8_t pipe, const void* buffer, uint32_t length,
                 WriteSlot* slot);

// Waits, without limit, for the transfer begun on the slot to end; true when
// it succeeded, with its byte count. Afterwards the slot is free again.
bool end_write(tamber_winusb_handle usb, WriteSlot* slot, uint32_t* transferred);

// Stops every transfer in flight on `slots` on OUT pipe `pipe` that has not
// completed yet; end_write of each still has to be called, and returns
// promptly, false for a transfer that was stopped. A transfer may complete
// before the abort reaches it, and then reports its success.
void abort_writes(tamber_winusb_handle usb, uint8_t pipe, WriteSlot* slots, uint32_t count);

// --- Overlapped reads ---------------------------------------------------

// A manual-reset event, initially not signalled; null on failure.
tamber_handle create_event();

// Sets and clears a manual-reset event; false when it is none.
bool set_event(tamber_handle event);
bool reset_event(tamber_handle event);

// Makes `event` the completion event of the overlapped record.
void set_overlapped_event(tamber_overlapped* overlapped, tamber_handle event);

enum class PostResult : uint8_t {
    queued,     // the read is outstanding (FALSE with ERROR_IO_PENDING)
    completed,  // the read completed at once (TRUE)
    failed      // anything else
};

// Posts one bulk IN read of up to `length` bytes into `buffer`, completing
// through `overlapped`. Posting clears the event; a failed post leaves the
// event clear too, so a dead adapter never keeps a wait returning that slot.
// A read that completed at once has signalled its event as any completion
// does, so the next wait collects its transfer instead of losing it.
PostResult read_pipe(tamber_winusb_handle usb, uint8_t pipe, void* buffer, uint32_t length,
                     tamber_overlapped* overlapped);

// Outcome of the completed read of `overlapped`, without waiting: true when
// it succeeded, with its byte count (at most the posted length).
bool overlapped_result(tamber_winusb_handle usb, tamber_overlapped* overlapped, uint32_t* transferred);

// Looks into a completed read's bytes: true when nobody waiting need be woken
// for them (a transfer the reader would only drop).
using QuietTest = bool (*)(const uint8_t* buffer, uint32_t transferred);

// From now until the interface is released (or the next call), a read of
// `usb` that completes successfully with bytes `quiet` accepts, while more
// than `keep_posted` of its reads stay outstanding, sets its event without
// waking a wait parked on it: the next wait that looks, or that something
// else wakes, or whose limit passes, still finds it. Every other completion
// wakes as always. A null `quiet` restores that for all of them. A layer whose
// platform signals the event itself (WinUSB) cannot look first, and ignores
// the call: there every completion wakes.
void quiet_completions(tamber_winusb_handle usb, QuietTest quiet, uint32_t keep_posted);

constexpr uint32_t wait_timeout = 258;        // WAIT_TIMEOUT
constexpr uint32_t wait_failed = 0xFFFFFFFF;  // WAIT_FAILED
constexpr uint32_t wait_infinite = 0xFFFFFFFF;

// Waits up to timeout_ms (wait_infinite: no limit, 0: look only) for any of
// `count` events (1 to 31: the receive slots and the record's interrupt). Returns the index of the
// lowest-numbered signalled one, wait_timeout, or another value on failure (a null or invalid handle among
// them, for instance).
uint32_t wait_any(uint32_t count, const tamber_handle* events, uint32_t timeout_ms);

// --- Discovery ----------------------------------------------------------

struct Guid {
    uint8_t bytes[16];
};

// Opaque per-platform discovery objects, large enough for each platform.
struct DeviceSet {
    void* handle;
};
struct InterfaceData {
    alignas(8) uint8_t opaque[32];
};

bool guid_from_string(const char* text, Guid* guid);

// The set of present devices exposing the interface class; false for the
// invalid handle value. A set obtained is released with destroy_device_set.
bool class_devices(const Guid& guid, DeviceSet* set);
void destroy_device_set(DeviceSet set);

enum class EnumResult : uint8_t { found, no_more_items, failed };
EnumResult enum_interface(DeviceSet set, const Guid& guid, uint32_t index, InterfaceData* data);

// First detail call, with no buffer: true only when it reports the
// insufficient buffer and the block size needed.
bool detail_size(DeviceSet set, InterfaceData* data, uint32_t* size);

// Memory for the detail block; null on failure.
void* alloc_detail(uint32_t size);
void free_detail(void* block);

// Second detail call into the block of `size` bytes (its header set by the
// implementation). On success *path points to the NUL-terminated device
// path inside the block.
bool detail(DeviceSet set, InterfaceData* data, void* block, uint32_t size, const tamber_wchar** path);

// --- Library memory -----------------------------------------------------

// Zero-filled heap memory for the scan's list and tamber_dev_get's copies;
// null on failure. Released with free_record.
void* alloc_record(size_t size);
void free_record(void* record);

}  // namespace tamber::usb

#endif  // TAMBER_USB_USB_H

// The handles a host-side USB layer hands out (files, interfaces, events,
// device sets) when the platform gives it none of its own: the emulated
// adapters and the libusb layer both keep theirs here.
//
// A handle names one entry of a fixed table by its index, and carries the
// serial number the entry was given when it was opened. Serials count up
// for the life of the process and are never given twice, so a null, closed,
// foreign or wrongly kinded handle is always recognised, and lookups are
// O(1) without hashing. The table knows nothing of what a handle stands
// for: it keeps the owner's object pointer beside the kind.
//
// Thread-safe. Opening and closing take the table's lock; lookups take none.
// A lookup racing with the close of the same handle sees it either live or
// closed; keeping the object alive meanwhile is the owner's affair.
#ifndef TAMBER_USB_COMMON_HANDLE_TABLE_H
#define TAMBER_USB_COMMON_HANDLE_TABLE_H

#include <cstdint>

namespace tamber::usb::handles {

enum class Kind : uint8_t { file = 0, usb_interface = 1, event = 2, device_set = 3 };
constexpr uint32_t kind_count = 4;

// Handles live at the same time, all kinds together.
constexpr uint32_t capacity = 8192;
constexpr uint32_t no_index = UINT32_MAX;

// A new handle of `kind` carrying `object`; null when `capacity` handles are
// live already.
void* open(Kind kind, void* object);

// The table index (below `capacity`) of a live handle of `kind`; no_index
// for anything else. Layers keep per-handle state in arrays of their own,
// indexed by it.
uint32_t index(const void* handle, Kind kind);

// index() of `count` handles at once, into `at`; false as soon as one is not
// a live handle of `kind`.
bool indices(const void* const* handles, uint32_t count, Kind kind, uint32_t* at);

// The serial a handle carries, whether or not it is still live (0 for
// null). Serials are never given twice, so a layer keeping per-handle state
// at the index can tell the handle's own state from a later owner's.
uint64_t serial(const void* handle);

// The object given to open, or null when `handle` is not a live handle of
// `kind`.
void* object(const void* handle, Kind kind);

// Closes a live handle of `kind` and records the release; false, and
// nothing done, when it is not one.
bool close(const void* handle, Kind kind);

// Handles open now, of one kind or of all.
uint32_t live(Kind kind);
uint32_t live();

// Releases as they happened, so tests can check their order.
struct Release {
    Kind kind;
    const void* handle;
};
constexpr uint32_t release_log_bound = 1024;

// The number of releases since the last clear; copies up to `max` of the
// newest release_log_bound of them into `out`, oldest first.
uint64_t release_log(Release* out, uint32_t max, uint32_t* copied);
void clear_release_log();

}  // namespace tamber::usb::handles

#endif  // TAMBER_USB_COMMON_HANDLE_TABLE_H

// Manual-reset events and the wait over them, for USB layers whose platform
// has none: a read's completion signals its slot's event, the frame reads
// wait for the lowest-numbered signalled one. Built on the handle table;
// knows nothing of adapters or transfers.
//
// Every function is thread-safe, and signal() may be called from any thread
// (the libusb layer signals from its event thread). A waiter parks on the
// events it waits for, and a signal wakes only the waiters parked on that
// event, outside any lock that the waiter then needs.
//
// This unit also defines the USB layer's create_event, set_event, reset_event
// and wait_any (usb.h).
#ifndef TAMBER_USB_COMMON_EVENTS_H
#define TAMBER_USB_COMMON_EVENTS_H

#include <cstdint>

#include "tamber.h"

namespace tamber::usb::events {

// A manual-reset event, initially not signalled; null when the handle table
// is full. Closed with close().
tamber_handle create();

// Sets the event; it stays set until reset. False when `event` is not a
// live event.
bool signal(tamber_handle event);
bool reset(tamber_handle event);
// Sets the event as signal() does, but wakes no one parked on it: a wait
// finds it when it next looks.
bool signal_quiet(tamber_handle event);
bool is_signalled(tamber_handle event);

// Closes the event. A wait that includes it wakes and fails. False when
// `event` is not a live event.
bool close(tamber_handle event);

// As usb::wait_any: the index of the lowest-numbered signalled entry among
// `count` (1 to 64), wait_timeout when none is signalled within timeout_ms
// (0: look only; wait_infinite: no limit), wait_failed when an entry is not
// a live event or is closed while waiting.
uint32_t wait_any(uint32_t count, const tamber_handle* events, uint32_t timeout_ms);

// Every wait_any as it returned, so tests can see the limits a caller uses
// without timing it.
struct WaitRecord {
    uint32_t timeout_ms;
    uint32_t result;  // what wait_any returned
};
constexpr uint32_t wait_log_bound = 4096;

// The number of waits since the last clear; copies up to `max` of the
// newest wait_log_bound of them into `out`, oldest first.
uint64_t wait_log(WaitRecord* out, uint32_t max, uint32_t* copied);
void clear_wait_log();

// How many signal_quiet calls have set an event, from every thread, so tests
// can see which completions woke no one without timing a wait.
uint64_t quiet_signals();

}  // namespace tamber::usb::events

#endif  // TAMBER_USB_COMMON_EVENTS_H

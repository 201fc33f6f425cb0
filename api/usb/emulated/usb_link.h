// The USB link between the host and the emulated adapters. Instant, the
// default, completes every transfer the moment the adapter has taken it.
// High-speed puts each completion on the 125 us microframe grid of a USB 2.0
// high-speed link, as the steady clock counts it:
//  - a bulk OUT transfer completes at the end of the first microframe that
//    begins after it was submitted, so a synchronous one costs 125-250 us;
//    transfers in flight together share a microframe, up to
//    out_per_microframe of them on one adapter, and spill into the next;
//  - a completed bulk IN read is signalled at the next microframe boundary,
//    in the order the reads completed;
//  - a control transfer ends with the third microframe that begins after it
//    was submitted (setup, data and status stages, one microframe each).
//
// What it leaves out: the host controller's scheduling (how its frame list
// orders transfers of several devices and endpoints), the time the host's
// completion path and the operating system take to hand a completion to the
// caller (larger under Windows), hubs and transaction translators, other
// devices sharing the bus, bit stuffing and the link's byte rate, NAKs and
// retries. Each of these only makes a real adapter slower, never faster, so
// a figure taken over this link is an upper bound of what hardware gives.
#ifndef TAMBER_EMULATED_USB_LINK_H
#define TAMBER_EMULATED_USB_LINK_H

#include <cstdint>

#include "tamber.h"

namespace tamber::emu::link {

enum class Mode : uint8_t { instant, highspeed };

Mode mode();
// Signals already waiting for a boundary are signalled first, so a
// completion never overtakes an earlier one when the mode changes.
void set_mode(Mode mode);

constexpr int64_t microframe_ns = 125000;
// 13 bulk transactions of 512 bytes fit a high-speed microframe; each
// 80-byte record is a transfer of one short packet, counted as one of them.
constexpr uint32_t out_per_microframe = 13;

// One adapter's bulk OUT transfers on the grid; guarded by the adapter's lock.
struct OutSchedule {
    int64_t microframe = 0;  // the latest microframe given to a transfer
    uint32_t used = 0;       // transfers given to it
};

// Steady-clock nanoseconds at which a transfer submitted now completes; 0
// (now) on the instant link.
int64_t out_due(OutSchedule& schedule);
int64_t control_due();
// Returns at `due` (at once when it has passed).
void wait_until(int64_t due);

// A completed read's event: signalled (or quietly signalled) at once on the
// instant link, at the next boundary on the high-speed one.
void signal(tamber_handle event, bool quiet);
// Signals at once every event still waiting for its boundary.
void flush();

}  // namespace tamber::emu::link

#endif  // TAMBER_EMULATED_USB_LINK_H

// The USB link between the host and the emulated adapters: instant, or the
// microframe grid of a USB 2.0 high-speed link. What each mode does, and
// what the high-speed model leaves out, is the test interface's to say
// (tamber_emulator.h, TAMBER_EMU_USB_LINK_*); the bulk OUT and control
// transfers ask here when they complete, and the completed reads' events
// are signalled through here.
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
// Steady-clock nanoseconds now, the clock of every `due`.
int64_t now_ns();
// Returns at `due` (at once when it has passed).
void wait_until(int64_t due);

// A completed read's event: signalled (or quietly signalled) at once on the
// instant link, at the next boundary on the high-speed one.
void signal(tamber_handle event, bool quiet);
// Signals at once every event still waiting for its boundary.
void flush();

}  // namespace tamber::emu::link

#endif  // TAMBER_EMULATED_USB_LINK_H

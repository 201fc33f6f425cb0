// Frames sent back to back: several bulk OUT transfers in flight at once,
// one record each, so that a link that completes transfers on a microframe
// grid still carries more records than the bus.
#include <algorithm>
#include <cstring>

#include "last_error.h"
#include "tamber.h"
#include "usb/usb.h"

namespace {

using tamber::usb::WriteSlot;

// The batch's transfers: slot i % window carries record i.
struct Window {
    WriteSlot slots[TAMBER_TX_IN_FLIGHT];
    uint32_t size;
};

}  // namespace

extern "C" {

tamber_bool tamber_frame_send_many(tamber_device* device, uint8_t channel, tamber_frame* frames,
                                   uint32_t count, uint32_t* sent, uint8_t* went) {
    if (sent != nullptr) *sent = 0;
    if (went != nullptr && count > 0) std::memset(went, 0, count);
    if (frames == nullptr && count > 0) return tamber::outcome(device, false, TAMBER_ERR_SEND_FRAME);
    if (count == 0) return tamber::outcome(device, true, TAMBER_ERR_SEND_FRAME);
    const tamber_winusb_handle usb = device->winusb_handle;
    const uint8_t pipe = device->bulk_out_pipe;
    Window window;
    window.size = std::min<uint32_t>(count, TAMBER_TX_IN_FLIGHT);
    if (!tamber::usb::prepare_writes(usb, window.slots, window.size)) {
        return tamber::outcome(device, false, TAMBER_ERR_SEND_FRAME);
    }
    uint32_t posted = 0;   // records whose transfer was begun
    uint32_t ended = 0;    // of those, the ones whose end was collected, oldest first
    uint32_t leading = 0;  // records from the start that all went
    bool stopped = false;  // a transfer failed: nothing more is begun
    bool aborted = false;
    while (ended < posted || (!stopped && posted < count)) {
        if (!stopped && posted < count && posted - ended < window.size) {
            tamber_frame& frame = frames[posted];
            frame.channel = channel;
            frame.echo_id = 0;
            if (tamber::usb::begin_write(usb, pipe, &frame, TAMBER_FRAME_SIZE,
                                         &window.slots[posted % window.size])) {
                ++posted;
                continue;
            }
            stopped = true;
        } else {
            uint32_t transferred = 0;  // not examined, as for a single send
            const bool ok = tamber::usb::end_write(usb, &window.slots[ended % window.size], &transferred);
            if (ok) {
                if (went != nullptr) went[ended] = 1;
                if (leading == ended) ++leading;
            } else {
                stopped = true;
            }
            ++ended;
        }
        // Behind a failed record, the ones in flight are stopped where the
        // platform still can, so that as few as may be reach the bus after a gap.
        if (stopped && !aborted && ended < posted) {
            tamber::usb::abort_writes(usb, pipe, window.slots, window.size);
            aborted = true;
        }
    }
    tamber::usb::release_writes(usb, window.slots, window.size);
    if (sent != nullptr) *sent = leading;
    return tamber::outcome(device, leading == count, TAMBER_ERR_SEND_FRAME);
}

}  // extern "C"

// Frame send and the collection of completed receive reads.
#include "device_fields.h"
#include "last_error.h"
#include "read_order.h"
#include "submit_read.h"
#include "tamber.h"
#include "transfer_parse.h"
#include "usb/usb.h"

namespace {

using tamber::set_error;

// What the wait found: the slot to collect, or the failure to report.
struct Wait {
    uint32_t slot;
    tamber_err error;
};

// One wait over all thirty events, for the completed slot that comes first
// in posting order. Reads complete in the order they were posted, and each
// collected slot is re-posted at once, so the posting order rotates through
// the slots starting from the one after the last collected. The wait reports
// the first signalled entry of the array it is given; in slot order that is
// the oldest transfer only until the backlog straddles slot 29 -> 0, when
// slots 0, 1, ... hold newer transfers than those at or above `next` and
// the frames would come out reordered. So the array starts at `next`. A slot
// whose re-post failed is never signalled and is passed over.
Wait wait_for_slot(tamber_device* device, uint32_t timeout_ms, uint32_t next) {
    tamber_handle events[TAMBER_RX_SLOTS];
    for (uint32_t i = 0; i < TAMBER_RX_SLOTS; ++i) {
        events[i] = tamber::fields::event(device, (next + i) % TAMBER_RX_SLOTS);
    }
    const uint32_t index = tamber::usb::wait_any(TAMBER_RX_SLOTS, events, timeout_ms);
    if (index == tamber::usb::wait_timeout) return {0, TAMBER_ERR_READ_TIMEOUT};
    if (index >= TAMBER_RX_SLOTS) return {0, TAMBER_ERR_READ_WAIT};
    return {(next + index) % TAMBER_RX_SLOTS, TAMBER_ERR_OK};
}

// Collects one completed read: `deliver` takes the slot's buffer and byte
// count. Every collected slot is re-posted, failed reads included.
template <typename Deliver>
tamber_bool collect(tamber_device* device, uint32_t timeout_ms, Deliver deliver) {
    tamber::read_order::Entry* order = tamber::read_order::find(device);
    const Wait wait =
        wait_for_slot(device, timeout_ms, order != nullptr ? tamber::read_order::next(order) : 0);
    if (wait.error != TAMBER_ERR_OK) {
        set_error(device, wait.error);
        return 0;
    }
    if (order != nullptr) tamber::read_order::collected(order, wait.slot);

    tamber_rx_slot& slot = device->rx_slots[wait.slot];
    uint32_t transferred = 0;
    if (!tamber::usb::overlapped_result(device->winusb_handle, tamber::fields::overlapped(slot),
                                        &transferred)) {
        tamber_dev_submit_read(device, wait.slot);
        set_error(device, TAMBER_ERR_READ_RESULT);
        return 0;
    }
    deliver(slot.buffer, transferred);
    return tamber_dev_submit_read(device, wait.slot);
}

}  // namespace

extern "C" {

tamber_bool tamber_frame_send(tamber_device* device, uint8_t channel, tamber_frame* frame) {
    frame->channel = channel;
    frame->echo_id = 0;
    uint32_t transferred = 0;  // not examined
    const bool ok = tamber::usb::write_pipe(device->winusb_handle, device->bulk_out_pipe, frame,
                                            TAMBER_FRAME_SIZE, &transferred);
    return tamber::outcome(device, ok, TAMBER_ERR_SEND_FRAME);
}

tamber_bool tamber_frame_read(tamber_device* device, tamber_frame* frame, uint32_t timeout_ms) {
    return collect(device, timeout_ms, [frame](const tamber::transfer::SlotBuffer& buffer, uint32_t) {
        tamber::transfer::copy_first(buffer, frame);
    });
}

tamber_bool tamber_frame_read_many(tamber_device* device, tamber_frame* frames, uint8_t* frame_count,
                                   uint32_t timeout_ms) {
    *frame_count = 0;
    return collect(device, timeout_ms,
                   [frames, frame_count](const tamber::transfer::SlotBuffer& buffer, uint32_t transferred) {
                       *frame_count = tamber::transfer::copy_records(buffer, transferred, frames);
                   });
}

}  // extern "C"

// Frame send, and the frame reads over the record's receive ring.
#include "last_error.h"
#include "receive_ring.h"
#include "tamber.h"
#include "usb/usb.h"

extern "C" {

// Writes into the caller's frame: channel and echo_id stay overwritten even when the send fails. A
// full TAMBER_FRAME_SIZE bytes go out, whatever the frame carries.
tamber_bool tamber_frame_send(tamber_device* device, uint8_t channel, tamber_frame* frame) {
    frame->channel = channel;
    // echoes_only later tells echoes from received frames by this field, so a value left by the
    // caller must not go out.
    frame->echo_id = 0;
    uint32_t transferred = 0;  // not examined
    const bool ok = tamber::usb::write_pipe(device->winusb_handle, device->bulk_out_pipe, frame,
                                            TAMBER_FRAME_SIZE, &transferred);
    return tamber::outcome(device, ok, TAMBER_ERR_SEND_FRAME);
}

tamber_bool tamber_frame_read(tamber_device* device, tamber_frame* frame, uint32_t timeout_ms) {
    // The count goes no further; the caller has only the return value to go by.
    uint8_t delivered = 0;
    return tamber::ring::receive(device, timeout_ms, tamber::ring::Take::first, frame, &delivered);
}

tamber_bool tamber_frame_read_many(tamber_device* device, tamber_frame* frames, uint8_t* frame_count,
                                   uint32_t timeout_ms) {
    return tamber::ring::receive(device, timeout_ms, tamber::ring::Take::all, frames, frame_count);
}

tamber_bool tamber_frame_read_interrupt(tamber_device* device) { return tamber::ring::interrupt(device); }

tamber_bool tamber_dev_set_echo_wake(tamber_device* device, uint8_t wake) {
    // Any nonzero byte counts as true: 2 acts as 1 does.
    return tamber::ring::echo_wake(device, wake != 0);
}

}  // extern "C"

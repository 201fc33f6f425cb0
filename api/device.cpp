// Opening and closing an adapter and the time-stamp request.
//
// A record may sit at any address (inside a scan's list its fields are
// unaligned), so its packed scalars are only read and written by value.
#include <cstring>

#include "control.h"
#include "last_error.h"
#include "receive_ring.h"
#include "tamber.h"
#include "usb/usb.h"

namespace {

using tamber::set_error;

unsigned char* bytes_of(tamber_device* device) { return reinterpret_cast<unsigned char*>(device); }

// Releases whatever the record holds, in reverse order of acquisition: the
// receive ring (its events, each set entry in slot order), the interface
// handle, the file handle; each is cleared as it goes. The open's every
// failure and the close go through here, so a failed open leaves exactly
// what close would.
void release(tamber_device* device) {
    tamber::ring::stop(device);
    if (const tamber_winusb_handle usb = device->winusb_handle) {
        tamber::usb::free_interface(usb);
        device->winusb_handle = nullptr;
    }
    if (const tamber_handle file = device->device_handle) {
        tamber::usb::close_handle(file);
        device->device_handle = nullptr;
    }
}

// The open's step failed with `code` (already stored when a request failed).
tamber_bool fail(tamber_device* device, tamber_err code) {
    release(device);
    set_error(device, code);
    return 0;
}

// Exactly two bulk pipes, each stored by direction (bit 7 of its id).
tamber_err find_pipes(tamber_device* device, tamber_winusb_handle usb, uint8_t endpoints) {
    if (endpoints == 0) return TAMBER_ERR_PIPE_LAYOUT;
    for (uint8_t index = 0; index < endpoints; ++index) {
        tamber::usb::PipeInfo pipe{};
        if (!tamber::usb::query_pipe(usb, index, &pipe)) return TAMBER_ERR_QUERY_PIPE;
        if (pipe.type != tamber::usb::PipeType::bulk) return TAMBER_ERR_PIPE_LAYOUT;
        if (pipe.pipe_id & 0x80) {
            device->bulk_in_pipe = pipe.pipe_id;
        } else {
            device->bulk_out_pipe = pipe.pipe_id;
        }
    }
    return endpoints == 2 ? TAMBER_ERR_OK : TAMBER_ERR_PIPE_LAYOUT;
}

}  // namespace

extern "C" {

tamber_bool tamber_dev_open(tamber_device* device) {
    tamber::ring::clear(device);

    // The platform wants an aligned name; the record's may sit unaligned
    // inside a list. A field without its terminator names no adapter: cut
    // short it could name another one.
    tamber_wchar path[TAMBER_PATH_LENGTH];
    std::memcpy(path, bytes_of(device) + offsetof(tamber_device, path), sizeof path);
    bool terminated = false;
    for (const tamber_wchar unit : path) terminated = terminated || unit == 0;

    tamber_handle file = nullptr;
    bool denied = false;
    if (!terminated || !tamber::usb::open_file(path, &file, &denied)) {
        device->device_handle = nullptr;
        set_error(device, denied ? TAMBER_ERR_NO_PERMISSION : TAMBER_ERR_CREATE_FILE);
        return 0;
    }
    device->device_handle = file;

    tamber_winusb_handle usb = nullptr;
    if (!tamber::usb::initialize(file, &usb)) return fail(device, TAMBER_ERR_WINUSB_INIT);
    device->winusb_handle = usb;

    tamber::usb::InterfaceInfo descriptor{};
    if (!tamber::usb::query_interface(usb, &descriptor)) return fail(device, TAMBER_ERR_QUERY_INTERFACE);
    device->interface_number = descriptor.interface_number;

    const tamber_err pipes = find_pipes(device, usb, descriptor.num_endpoints);
    if (pipes != TAMBER_ERR_OK) return fail(device, pipes);

    if (!tamber::control::set_byte_order(device)) return fail(device, TAMBER_ERR_SET_BYTE_ORDER);
    if (!tamber::control::get_device_config(device, &device->config)) {
        return fail(device, TAMBER_ERR_GET_DEVICE_CONFIG);
    }
    if (!tamber::control::get_capabilities(device, 0, &device->capability)) {
        return fail(device, TAMBER_ERR_GET_CAPABILITIES);
    }
    if (!tamber::control::get_data_capabilities(device, 0, &device->data_capability)) {
        return fail(device, TAMBER_ERR_GET_DATA_CAPABILITIES);
    }
    // Every request and every post has stored its own outcome: OK by now.
    if (!tamber::ring::start(device)) return fail(device, tamber_dev_last_error(device));
    return 1;
}

tamber_bool tamber_dev_close(tamber_device* device) {
    release(device);
    set_error(device, TAMBER_ERR_OK);
    return 1;
}

tamber_bool tamber_dev_get_timestamp_us(tamber_device* device, uint32_t* timestamp_us) {
    return tamber::control::get_timestamp(device, timestamp_us);
}

}  // extern "C"

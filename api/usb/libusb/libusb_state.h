// The process-wide state of the libusb layer: one libusb context shared by
// every open adapter and every scan, the event-handling thread that runs
// while any adapter is open, and the adapters open now. Handles, events and
// the wait over them are the shared machinery of usb/common.
//
// One mutex guards the open adapters and their reads. It is never held
// across a libusb call that may run transfer callbacks, since those take it
// themselves.
#ifndef TAMBER_LIBUSB_LIBUSB_STATE_H
#define TAMBER_LIBUSB_LIBUSB_STATE_H

#include <libusb.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tamber.h"
#include "usb/usb.h"

namespace tamber::usb::lu {

struct Interface;

// One bulk IN read slot, made on the first post through its overlapped
// record and reused by every later post.
struct Read {
    Interface* interface = nullptr;  // the one it was posted on
    tamber_overlapped* overlapped = nullptr;
    libusb_transfer* transfer = nullptr;
    tamber_handle event = nullptr;  // captured at the post
    bool in_flight = false;
};

// One asynchronous bulk OUT transfer, in the caller's write slot. While in
// flight it is listed on its interface, so that releasing the interface
// cancels it and waits for its callback.
struct Write {
    libusb_transfer* transfer;
    Interface* interface;  // the one it is in flight on
    Write* next;           // the interface's next transfer in flight
    bool in_flight;        // submitted, its callback not yet run
    bool ok;
    uint32_t actual;
};

struct Endpoint {
    uint8_t type;
    uint8_t address;
};

// An adapter opened by path, its first interface claimed.
struct OpenDevice {
    std::u16string path;
    libusb_device_handle* handle = nullptr;
    uint8_t interface_number = 0;
    bool reattach_driver = false;
    std::vector<Endpoint> endpoints;
    tamber_handle file = nullptr;
    Interface* usb = nullptr;  // made by initialize, null when none
};

// The interface handle's object: the reads posted through it.
struct Interface {
    OpenDevice* device = nullptr;
    tamber_winusb_handle handle = nullptr;
    std::vector<std::unique_ptr<Read>> reads;
    Write* writes = nullptr;  // the bulk OUT transfers in flight
    // Which completions need wake no one (usb::quiet_completions).
    usb::QuietTest quiet = nullptr;
    uint32_t keep_posted = 0;

    // Reads posted and not yet completed.
    uint32_t in_flight() const;
};

struct State {
    std::mutex mutex;
    std::condition_variable read_ended;
    std::condition_variable write_ended;
    std::vector<std::unique_ptr<OpenDevice>> open;

    // The open adapter holding `path`, null when none.
    OpenDevice* device_at(const std::u16string& path);
};

// Never destroyed, so calls during static destruction still find it.
State& state();

// The shared context, made on the first use and ended with the last; null
// when libusb cannot start. Each successful acquire is paired with a release.
libusb_context* acquire_context();
void release_context();

// The event thread runs from the first adapter opened to the last closed.
void adapter_opened();
void adapter_closed();
bool event_thread_running();

}  // namespace tamber::usb::lu

#endif  // TAMBER_LIBUSB_LIBUSB_STATE_H

// The process-wide state of the libusb layer: one libusb context shared by
// every open adapter and every scan, the event-handling thread that runs
// while any adapter is open, and the table behind the layer's handles
// (open adapters, their interfaces, events). One mutex guards the table and
// every event and read outcome; it is never held across a libusb call that
// may run transfer callbacks, since those take it themselves.
//
// Handles are numbers from the table, never reused, so a null, closed or
// foreign handle is always recognised.
#ifndef TAMBER_LIBUSB_LIBUSB_STATE_H
#define TAMBER_LIBUSB_LIBUSB_STATE_H

#include <libusb.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "tamber.h"

namespace tamber::usb::lu {

// One bulk IN read slot, made on the first post through its overlapped
// record and reused by every later post.
struct Read {
    tamber_overlapped* overlapped = nullptr;
    libusb_transfer* transfer = nullptr;
    uintptr_t event = 0;  // captured at the post
    bool in_flight = false;
};

struct Endpoint {
    uint8_t type;
    uint8_t address;
};

struct OpenDevice {
    std::u16string path;
    libusb_device_handle* handle = nullptr;
    uint8_t interface_number = 0;
    bool reattach_driver = false;
    std::vector<Endpoint> endpoints;
    uintptr_t usb = 0;  // the interface handle made by initialize, 0 when none
};

struct Interface {
    uintptr_t file = 0;
    libusb_device_handle* handle = nullptr;
    std::vector<std::unique_ptr<Read>> reads;
};

enum class Kind : uint8_t { file, usb_interface, event };

struct Entry {
    Kind kind;
    std::unique_ptr<OpenDevice> device;
    std::unique_ptr<Interface> usb;
    bool signalled = false;
};

class State {
  public:
    std::mutex mutex;
    std::condition_variable changed;  // an event was signalled or a read ended

    uintptr_t add(Entry entry);
    Entry* find(uintptr_t handle, Kind kind);
    void remove(uintptr_t handle);
    // The open adapter holding `path`, null when none.
    OpenDevice* device_at(const std::u16string& path);
    void signal(uintptr_t event);

  private:
    std::unordered_map<uintptr_t, Entry> entries_;
    uintptr_t next_ = 0x1000;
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

// Where a read's outcome and its event lie in the caller's overlapped record.
constexpr uint64_t status_success = 0;
constexpr uint64_t status_pending = 0x103;
constexpr uint64_t status_failed = 0xC0000001;
void write_status(tamber_overlapped* overlapped, uint64_t status, uint64_t bytes);
void read_status(const tamber_overlapped* overlapped, uint64_t* status, uint64_t* bytes);
void write_event(tamber_overlapped* overlapped, uintptr_t event);
uintptr_t read_event(const tamber_overlapped* overlapped);

}  // namespace tamber::usb::lu

#endif  // TAMBER_LIBUSB_LIBUSB_STATE_H

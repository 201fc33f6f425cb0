// The host side of the emulated adapters: the process-wide state behind the
// USB layer and the test interface. One mutex guards the adapters, their
// device models and their outstanding reads; every member function below
// expects it to be held. Handles, events and waits are the common
// machinery's (usb/common), which has locks of its own; a read's completion
// signals its event there.
#ifndef TAMBER_EMULATED_EMULATOR_H
#define TAMBER_EMULATED_EMULATOR_H

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "device_model.h"
#include "tamber.h"
#include "tamber_emulator.h"
#include "virtual_bus.h"

namespace tamber::emu {

struct PendingRead {
    tamber_handle event;  // completion event captured at the post (null: none)
    uint8_t* buffer;
    uint32_t length;
    tamber_overlapped* overlapped;
};

// An optional countdown: `left` more successes, then failures until cleared.
struct Countdown {
    bool armed = false;
    uint32_t left = 0;
    bool take();  // true when this use fails
};

struct AdapterFaults {
    bool open = false;
    bool init = false;
    bool query_interface = false;
    bool write = false;
    std::set<uint32_t> query_pipe;
    Countdown post_read;
};

struct DiscoveryFaults {
    bool guid = false;
    bool class_devs = false;
    std::set<uint32_t> enumerate, detail_size, detail_query, detail_alloc;
    Countdown alloc_record;
};

}  // namespace tamber::emu

struct tamber_emu_adapter {
    tamber_emu_adapter(tamber::emu::VirtualBus* bus, uint8_t bus_number, std::u16string adapter_path)
        : path(std::move(adapter_path)), model(bus, bus_number) {}

    std::u16string path;
    tamber::emu::DeviceModel model;
    tamber_handle file = nullptr;           // the file handle holding it open
    std::vector<tamber_handle> interfaces;  // interface handles on that file
    std::deque<tamber::emu::PendingRead> reads;
    tamber::emu::AdapterFaults faults;
};

namespace tamber::emu {

class Emulator {
  public:
    Emulator();

    std::mutex mutex;
    DiscoveryFaults discovery;
    uint32_t detail_index = 0;  // interface index of the last detail size query

    // --- Adapters ---
    tamber_emu_adapter* attach(const std::u16string* path, uint8_t bus);
    // Removes every adapter with its handles and clears every fault.
    void reset();
    // The first reset or attach of a test removes the default adapters.
    void take_over();
    // `adapter` when it is one of the current adapters, else null.
    tamber_emu_adapter* find_adapter(const tamber_emu_adapter* adapter) const;
    const std::vector<std::unique_ptr<tamber_emu_adapter>>& adapters() const { return adapters_; }
    VirtualBus& bus() { return bus_; }

    // --- Handles ---
    // The adapter behind a live file or interface handle, null when none.
    static tamber_emu_adapter* file_adapter(tamber_handle file);
    static tamber_emu_adapter* interface_adapter(tamber_winusb_handle usb);
    // The same, null also when the adapter is unplugged.
    static tamber_emu_adapter* usable_adapter(tamber_winusb_handle usb);

    // --- Reads ---
    // Completes reads from the IN queues while both have something.
    void pump();
    void complete(const PendingRead& read, bool ok, uint32_t bytes);
    // Ends the adapter's reads without completing them.
    void drop_reads(tamber_emu_adapter& adapter);
    void fail_reads(tamber_emu_adapter& adapter);
    // Releases an interface handle, or a file handle with the interface
    // handles on it; each ends the adapter's reads.
    void free_interface(tamber_winusb_handle usb);
    void close_file(tamber_handle file);

  private:
    VirtualBus bus_;
    std::vector<std::unique_ptr<tamber_emu_adapter>> adapters_;
    bool taken_over_ = false;
};

// The process-wide emulator, made with two default adapters on bus 0 on
// first use and never destroyed, so calls during static destruction still
// find it.
Emulator& emulator();

}  // namespace tamber::emu

#endif  // TAMBER_EMULATED_EMULATOR_H

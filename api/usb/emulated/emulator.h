// The host side of the emulated adapters: the process-wide state behind the
// USB layer and the test interface. One mutex guards all of it, device
// models included, and one condition variable tells waiters that an event
// was signalled or a handle went away. Every member function below expects
// the mutex to be held.
//
// Handles are numbers from a table, never reused, so a null, closed or
// foreign handle is always recognised.
#ifndef TAMBER_EMULATED_EMULATOR_H
#define TAMBER_EMULATED_EMULATOR_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "device_model.h"
#include "tamber.h"
#include "tamber_emulator.h"
#include "virtual_bus.h"

namespace tamber::emu {

struct PendingRead {
    uintptr_t usb_interface;  // handle the read was posted through
    uintptr_t event;          // completion event captured at the post (0: none)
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
    uintptr_t file = 0;  // the file handle holding it open; 0 when closed
    std::deque<tamber::emu::PendingRead> reads;
    tamber::emu::AdapterFaults faults;
};

namespace tamber::emu {

enum class HandleKind : uint8_t { file, usb_interface, event, device_set };

struct HandleObject {
    explicit HandleObject(HandleKind handle_kind) : kind(handle_kind) {}
    HandleKind kind;
    tamber_emu_adapter* adapter = nullptr;  // file, interface
    uintptr_t file = 0;                     // interface: its file handle
    bool signalled = false;                 // event
    std::vector<std::u16string> paths;      // device set: the snapshot
};

class Emulator {
  public:
    Emulator();

    std::mutex mutex;
    std::condition_variable changed;  // an event was signalled or a handle closed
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
    uintptr_t add_handle(HandleObject object);
    HandleObject* find_handle(uintptr_t handle, HandleKind kind);
    void remove_handle(uintptr_t handle);
    // The adapter behind a live interface handle, null when none or unplugged.
    tamber_emu_adapter* usable_adapter(uintptr_t usb_interface);

    // --- Reads ---
    // Completes reads from the IN queues while both have something.
    void pump();
    void complete(const PendingRead& read, bool ok, uint32_t bytes);
    // Ends the adapter's reads without completing them.
    void drop_reads(tamber_emu_adapter& adapter);
    void fail_reads(tamber_emu_adapter& adapter);
    void close_file(uintptr_t file);

  private:
    VirtualBus bus_;
    std::vector<std::unique_ptr<tamber_emu_adapter>> adapters_;
    std::unordered_map<uintptr_t, HandleObject> handles_;
    uintptr_t next_handle_ = 0x1000;
    bool taken_over_ = false;
};

// The process-wide emulator, made with two default adapters on bus 0 on
// first use and never destroyed, so calls during static destruction still
// find it.
Emulator& emulator();

// Where the emulated platform keeps a read's outcome in the caller's
// overlapped record (as Windows keeps it in Internal, InternalHigh, hEvent).
constexpr uint64_t status_success = 0;
constexpr uint64_t status_pending = 0x103;
constexpr uint64_t status_failed = 0xC0000001;
void write_overlapped_status(tamber_overlapped* overlapped, uint64_t status, uint64_t bytes);
void read_overlapped_status(const tamber_overlapped* overlapped, uint64_t* status, uint64_t* bytes);
void write_overlapped_event(tamber_overlapped* overlapped, uintptr_t event);
uintptr_t read_overlapped_event(const tamber_overlapped* overlapped);

}  // namespace tamber::emu

#endif  // TAMBER_EMULATED_EMULATOR_H

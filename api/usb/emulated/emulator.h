// The host side of the emulated adapters: the process-wide state behind the
// USB layer and the test interface. Handles, events and waits are the common
// machinery's (usb/common); a read's completion signals its event there.
//
// Locks, always taken in this order:
//  - the registry's (Emulator::mutex): which adapters are attached, their
//    paths, discovery's faults; attach, reset and the test interface;
//  - the bus's: which adapters hear frames on a bus number;
//  - each adapter's own: its device model, reads, faults and handles. The
//    data path (transfers, posts) takes only this one, so two adapters never
//    wait for each other, and no thread holds two adapters' locks.
// Events are signalled after the adapter's lock is released, so the woken
// reader never runs into it.
#ifndef TAMBER_EMULATED_EMULATOR_H
#define TAMBER_EMULATED_EMULATOR_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "device_model.h"
#include "fifo.h"
#include "spin_lock.h"
#include "tamber.h"
#include "tamber_emulator.h"
#include "usb/common/handle_table.h"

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

// Events whose reads completed under an adapter's lock, signalled when this
// goes out of scope. Declared before the lock guard, it outlives the lock.
class Signals {
  public:
    Signals() = default;
    Signals(const Signals&) = delete;
    Signals& operator=(const Signals&) = delete;
    ~Signals() { flush(); }

    void add(tamber_handle event) {
        if (count_ == capacity) flush();  // more completions at once than slots: signal early
        events_[count_++] = event;
    }

  private:
    void flush();
    static constexpr uint32_t capacity = 2 * TAMBER_RX_SLOTS;
    tamber_handle events_[capacity];
    uint32_t count_ = 0;
};

}  // namespace tamber::emu

// One adapter. Never freed nor reused: a thread may still hold its address
// from a handle while the emulator is reset, and a test may still hold its
// pointer, so a removed adapter is kept with its model dropped, and stays
// removed. Everything but `lock` is guarded by `lock`.
struct tamber_emu_adapter {
    tamber::emu::SpinLock lock;
    std::u16string path;
    std::unique_ptr<tamber::emu::DeviceModel> model;  // null while removed
    tamber_handle file = nullptr;                     // the file handle holding it open
    std::vector<tamber_handle> interfaces;            // interface handles on that file
    tamber::emu::Fifo<tamber::emu::PendingRead> reads;
    tamber::emu::AdapterFaults faults;

    bool usable() const { return model != nullptr && !model->unplugged(); }
};

namespace tamber::emu {

class Emulator {
  public:
    Emulator();

    std::mutex mutex;  // the registry
    DiscoveryFaults discovery;
    uint32_t detail_index = 0;  // interface index of the last detail size query

    // --- Adapters (the registry's lock held) ---
    tamber_emu_adapter* attach(const std::u16string* path, uint8_t bus);
    // Removes every adapter with its handles and clears every fault.
    void reset();
    // The first reset or attach of a test removes the default adapters.
    void take_over();
    // `adapter` when it is one of the current adapters, else null.
    tamber_emu_adapter* find_adapter(const tamber_emu_adapter* adapter) const;
    const std::vector<tamber_emu_adapter*>& adapters() const { return adapters_; }
    // Takes the adapter off its bus: it hears nothing more.
    void leave_bus(tamber_emu_adapter* adapter);

    // --- The bus (no adapter's lock held) ---
    // Hands `frame` to every adapter on `bus_number` but `sender` (null for a
    // node that is no adapter), completing their reads.
    void transmit(const tamber_emu_adapter* sender, uint8_t bus_number, const tamber_frame& frame);

    // --- Reads (the adapter's lock held) ---
    // Completes reads from the IN queue while both have something.
    static void pump(tamber_emu_adapter& adapter, Signals& signals);
    static void complete(const PendingRead& read, bool ok, uint32_t bytes, Signals& signals);
    static void fail_reads(tamber_emu_adapter& adapter, Signals& signals);
    // Releases an interface handle, or a file handle with the interface
    // handles on it; each ends the adapter's reads without completing them.
    static void free_interface(tamber_emu_adapter& adapter, tamber_winusb_handle usb);
    static void close_file(tamber_emu_adapter& adapter, tamber_handle file);

  private:
    std::vector<tamber_emu_adapter*> adapters_;             // attached, in enumeration order
    std::vector<std::unique_ptr<tamber_emu_adapter>> all_;  // every one ever attached
    std::mutex bus_mutex_;
    std::vector<tamber_emu_adapter*> on_bus_;
    bool taken_over_ = false;
};

// The process-wide emulator, made with two default adapters on bus 0 on
// first use and never destroyed, so calls during static destruction still
// find it.
Emulator& emulator();

// The adapter behind a live handle of `kind`, locked. The handle is looked
// at again once the lock is held: an adapter closed or removed meanwhile is
// never touched. False when there is none.
class AdapterLock {
  public:
    AdapterLock(const void* handle, usb::handles::Kind kind);
    explicit operator bool() const { return adapter_ != nullptr; }
    tamber_emu_adapter* operator->() const { return adapter_; }
    tamber_emu_adapter& operator*() const { return *adapter_; }

  private:
    tamber_emu_adapter* adapter_ = nullptr;
    std::unique_lock<SpinLock> lock_;
};

}  // namespace tamber::emu

#endif  // TAMBER_EMULATED_EMULATOR_H

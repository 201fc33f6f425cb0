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
// A read's event is signalled under the adapter's lock that completed it
// (see Signals), or, on the high-speed link, handed there to the link's one
// thread that signals it at the next microframe boundary. Apart from these, each paced bus (its TX queues)
// and the shared bus (its members) have a lock of their own, taken with none of the adapters' held and
// released before a frame is carried to the adapters; a sender waits for room in its TX queue holding no lock
// at all.
//
// A frame's way: write_pipe takes it from the host under the sender's lock;
// on an unpaced bus the echo is queued there and then, and the frame is
// handed to the other adapters and processes; on a realtime bus it waits in
// the sender's TX queue until the bus's thread has held the bus for its time,
// and then reaches the others and comes back as the echo.
#ifndef TAMBER_EMULATED_EMULATOR_H
#define TAMBER_EMULATED_EMULATOR_H

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "device_model.h"
#include "fifo.h"
#include "paced_bus.h"
#include "shared_bus.h"
#include "spin_lock.h"
#include "tamber.h"
#include "tamber_emulator.h"
#include "usb/common/handle_table.h"
#include "usb/usb.h"
#include "usb_link.h"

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
    bool open_denied = false;
    bool init = false;
    bool query_interface = false;
    bool write = false;
    bool no_ack = false;
    std::set<uint32_t> query_pipe;
    Countdown post_read;
    Countdown write_one;  // disarmed by the one failure it gives
};

struct DiscoveryFaults {
    bool guid = false;
    bool class_devs = false;
    std::set<uint32_t> enumerate, detail_size, detail_query, detail_alloc;
    Countdown alloc_record;
};

// Where the reads completed under an adapter's lock signal their events:
// at once, with that lock still held. Two threads complete one adapter's
// reads (its own sender's echo, another adapter's frame through the bus), and
// the ring takes completions in the order their signals appear, so a signal
// made after the lock is released could overtake an earlier completion's.
// The woken reader may find the lock taken for the moment the signal lasts.
class Signals {
  public:
    Signals() = default;
    Signals(const Signals&) = delete;
    Signals& operator=(const Signals&) = delete;

    void add(tamber_handle event);
    void add_quiet(tamber_handle event);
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
    // Which completions need wake no one (usb::quiet_completions); cleared
    // for each new interface.
    tamber::usb::QuietTest quiet = nullptr;
    uint32_t keep_posted = 0;
    tamber::emu::link::OutSchedule out_schedule;
    uint64_t out_begun = 0;  // bulk OUT transfers begun, numbering each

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
    // Hands `frame` at once, in either timing, to every adapter on
    // `bus_number` but `sender` (null for a node that is no adapter), and to
    // the other processes sharing the bus.
    void transmit(const tamber_emu_adapter* sender, uint8_t bus_number, const tamber_frame& frame);
    // Frames that `sender` put on the bus back to back, in order, each with
    // its channel's rates. An unpaced bus carries them at once (their echoes
    // were queued by the caller), handed to each adapter under one take of
    // its lock, so that its reads complete with several records; a realtime
    // one each once it has held the bus, with its echo then, and the caller
    // waits here while the sender's TX queue is full.
    void send(const tamber_emu_adapter* sender, uint8_t bus_number, const tamber_frame* frames,
              const ChannelRates* rates, uint32_t count);
    // TAMBER_EMU_BUS_REALTIME or TAMBER_EMU_BUS_UNPACED.
    int timing(uint8_t bus_number) const { return timing_[bus_number].load(std::memory_order_relaxed); }
    void set_timing(uint8_t bus_number, int mode) {
        timing_[bus_number].store(mode, std::memory_order_relaxed);
    }
    // Joins the buses of the other processes that share `name`.
    bool share(const char* name, std::string* error);
    // At normal exit: the paced buses put out what their TX queues hold,
    // for at most the bus time of those frames and exit_margin_ns, then the
    // shared bus is left.
    static constexpr int64_t exit_margin_ns = 200'000'000;
    void at_exit();

    // --- Reads (the adapter's lock held) ---
    // Completes reads from the IN queue while both have something.
    static void pump(tamber_emu_adapter& adapter, Signals& signals);
    // A read taken off the adapter's reads: its outcome, then its event.
    static void complete(const tamber_emu_adapter& adapter, const PendingRead& read, bool ok, uint32_t bytes,
                         Signals& signals);
    static void fail_reads(tamber_emu_adapter& adapter, Signals& signals);
    // Releases an interface handle, or a file handle with the interface
    // handles on it; each ends the adapter's reads without completing them.
    static void free_interface(tamber_emu_adapter& adapter, tamber_winusb_handle usb);
    static void close_file(tamber_emu_adapter& adapter, tamber_handle file);

  private:
    // Hands the frames to every adapter on the bus but the sender, and to the
    // sender their echoes when `echo` is set. `rates` (null: none) are the
    // sender's on a realtime bus, which a receiver must match.
    void deliver(const tamber_emu_adapter* sender, uint8_t bus_number, const tamber_frame* frames,
                 uint32_t count, const ChannelRates* rates, bool echo);
    void deliver(const tamber_emu_adapter* sender, uint8_t bus_number, const tamber_frame& frame,
                 const ChannelRates* rates, bool echo);
    PacedBus& paced(uint8_t bus_number);

    std::vector<tamber_emu_adapter*> adapters_;             // attached, in enumeration order
    std::vector<std::unique_ptr<tamber_emu_adapter>> all_;  // every one ever attached
    std::mutex bus_mutex_;
    std::vector<tamber_emu_adapter*> on_bus_;
    bool taken_over_ = false;
    std::array<std::atomic<int>, 256> timing_;
    std::mutex paced_mutex_;
    std::array<std::unique_ptr<PacedBus>, 256> paced_;  // made on a realtime bus's first frame
    SharedBus shared_;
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

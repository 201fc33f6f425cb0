// The USB layer's open, release, transfers and reads on the emulated
// adapters. Events and the wait over them are the common machinery's.
#include <algorithm>
#include <cstring>

#include "emulator.h"
#include "usb/common/events.h"
#include "usb/common/handle_table.h"
#include "usb/common/overlapped.h"
#include "usb/usb.h"

namespace tamber::usb {
namespace {

using emu::AdapterLock;
using emu::Emulator;
using handles::Kind;

bool same_path(const std::u16string& path, const tamber_wchar* text) {
    size_t i = 0;
    for (; i < path.size(); ++i) {
        if (text[i] != path[i]) return false;  // also stops at an early terminator
    }
    return text[i] == 0;
}

}  // namespace

bool open_file(const tamber_wchar* path, tamber_handle* file, bool* denied) {
    if (path == nullptr || file == nullptr) return false;
    Emulator& emu = emu::emulator();
    std::lock_guard<std::mutex> registry(emu.mutex);
    for (tamber_emu_adapter* adapter : emu.adapters()) {
        std::lock_guard<tamber::emu::SpinLock> lock(adapter->lock);
        if (!adapter->usable() || !same_path(adapter->path, path)) continue;
        if (adapter->faults.open_denied) {
            if (denied != nullptr) *denied = true;
            return false;
        }
        if (adapter->faults.open || adapter->file != nullptr) return false;
        tamber_handle opened = handles::open(Kind::file, adapter);
        if (opened == nullptr) return false;
        adapter->file = *file = opened;
        return true;
    }
    return false;
}

bool initialize(tamber_handle file, tamber_winusb_handle* usb) {
    if (usb == nullptr) return false;
    AdapterLock adapter(file, Kind::file);
    if (!adapter || !adapter->usable() || adapter->faults.init) return false;
    tamber_winusb_handle opened = handles::open(Kind::usb_interface, &*adapter);
    if (opened == nullptr) return false;
    adapter->interfaces.push_back(opened);
    adapter->quiet = nullptr;
    *usb = opened;
    return true;
}

bool query_interface(tamber_winusb_handle usb, InterfaceInfo* info) {
    AdapterLock adapter(usb, Kind::usb_interface);
    if (!adapter || !adapter->usable() || info == nullptr || adapter->faults.query_interface) return false;
    info->interface_number = adapter->model->interface_number();
    info->num_endpoints = static_cast<uint8_t>(adapter->model->endpoints().size());
    return true;
}

bool query_pipe(tamber_winusb_handle usb, uint8_t index, PipeInfo* info) {
    AdapterLock adapter(usb, Kind::usb_interface);
    if (!adapter || !adapter->usable() || info == nullptr || adapter->faults.query_pipe.count(index) != 0) {
        return false;
    }
    const auto& endpoints = adapter->model->endpoints();
    if (index >= endpoints.size()) return false;
    info->type = static_cast<PipeType>(endpoints[index].type);
    info->pipe_id = endpoints[index].address;
    return true;
}

void free_interface(tamber_winusb_handle usb) {
    if (AdapterLock adapter{usb, Kind::usb_interface}) Emulator::free_interface(*adapter, usb);
}

// The emulated platform ends its reads at once, in failure; their events are
// signalled before it returns, also those the high-speed link holds for a
// boundary.
void abort_reads(tamber_winusb_handle usb, uint8_t, tamber_rx_slot*, uint32_t) {
    {
        emu::Signals signals;
        if (AdapterLock adapter{usb, Kind::usb_interface}) Emulator::fail_reads(*adapter, signals);
    }
    emu::link::flush();
}

void close_handle(tamber_handle handle) {
    if (handles::index(handle, Kind::file) == handles::no_index) {
        events::close(handle);
    } else if (AdapterLock adapter{handle, Kind::file}) {
        Emulator::close_file(*adapter, handle);
    }
}

bool control_transfer(tamber_winusb_handle usb, const SetupPacket& setup, void* buffer, uint16_t length,
                      uint32_t* transferred) {
    if (transferred != nullptr) *transferred = 0;
    const int64_t due = emu::link::control_due();
    emu::ControlResult result{};
    {
        AdapterLock adapter(usb, Kind::usb_interface);
        if (!adapter || !adapter->usable()) return false;
        const uint8_t bytes[8] = {setup.request_type,
                                  setup.request,
                                  static_cast<uint8_t>(setup.value),
                                  static_cast<uint8_t>(setup.value >> 8),
                                  static_cast<uint8_t>(setup.index),
                                  static_cast<uint8_t>(setup.index >> 8),
                                  static_cast<uint8_t>(setup.length),
                                  static_cast<uint8_t>(setup.length >> 8)};
        result =
            adapter->model->control(bytes, static_cast<uint8_t*>(buffer), buffer == nullptr ? 0u : length);
    }
    emu::link::wait_until(due);
    if (result.ok && transferred != nullptr) *transferred = result.transferred;
    return result.ok;
}

namespace {

// The emulated platform's record of a transfer in flight: the adapter takes
// the record at the end of the transfer's microframe, when it completes.
// Transfers begun on the slots of one prepare_writes that are due by then
// are taken with it, in the order they were begun, as a run: the adapter's
// lock and each hearer's are taken once for the run, and a hearer's read
// completes with several of its records, not one each.
struct EmuWrite {
    const void* buffer;
    uint32_t length;
    int64_t due;        // steady-clock ns; 0: at once
    WriteSlot* window;  // the slots prepared with this one (null: none)
    uint64_t number;    // the adapter's count of transfers begun, at this one
    uint32_t window_size;
    uint8_t pipe;
    bool in_flight;
    bool aborted;
    bool carried;  // taken with an earlier transfer's run: `carried_ok` is its outcome
    bool carried_ok;
};
static_assert(sizeof(EmuWrite) <= sizeof(WriteSlot), "a slot holds the emulated transfer");
static_assert(alignof(EmuWrite) <= alignof(WriteSlot), "a slot holds the emulated transfer");

EmuWrite& emu_write(WriteSlot* slot) { return *reinterpret_cast<EmuWrite*>(slot->opaque); }

// Whether the adapter behind `usb` takes a transfer on `pipe` now.
bool takes_out(const tamber_emu_adapter& adapter, uint8_t pipe, const void* buffer, uint32_t length) {
    return adapter.usable() && !adapter.faults.write && (pipe & 0x80) == 0 &&
           adapter.model->has_endpoint(static_cast<uint8_t>(PipeType::bulk), pipe) &&
           (buffer != nullptr || length == 0);
}

// The most transfers one run takes.
constexpr uint32_t max_run = 16;

struct Carried {
    uint32_t succeeded;  // transfers from the first
    bool failed;         // the one after them; those behind it were not taken
};

// The adapter takes the run's records off the wire, in order, and puts them
// on its bus. A paced bus takes the first alone: the others wait for their
// own end, after which a channel stopped meanwhile no longer sends them.
Carried carry(tamber_winusb_handle usb, EmuWrite* const* run, uint32_t count) {
    tamber_frame to_bus[max_run];
    emu::ChannelRates rates[max_run];
    uint32_t on_bus = 0;
    uint32_t taken = 0;
    uint8_t bus_number = 0;
    tamber_emu_adapter* sender = nullptr;
    Emulator& emulator = emu::emulator();
    {
        emu::Signals signals;
        AdapterLock adapter(usb, Kind::usb_interface);
        if (!adapter) return {0, true};
        bus_number = adapter->model != nullptr ? adapter->model->bus_number() : 0;
        // An unpaced bus carries each frame at once, so it is echoed at once.
        const bool unpaced = emulator.timing(bus_number) == TAMBER_EMU_BUS_UNPACED;
        if (!unpaced) count = 1;
        for (; taken < count; ++taken) {
            const EmuWrite& write = *run[taken];
            if (!takes_out(*adapter, write.pipe, write.buffer, write.length)) break;
            if (adapter->faults.write_one.take()) {
                adapter->faults.write_one.armed = false;
                break;
            }
            tamber_frame& frame = to_bus[on_bus];
            if (!adapter->model->bulk_out(static_cast<const uint8_t*>(write.buffer), write.length, &frame) ||
                adapter->faults.no_ack) {
                continue;
            }
            rates[on_bus] = adapter->model->rates(frame.channel);
            if (unpaced) adapter->model->echo(frame);
            ++on_bus;
        }
        sender = &*adapter;
        Emulator::pump(*adapter, signals);
    }
    // The other adapters hear them once this one's lock is released: no thread
    // holds two adapters' locks. A paced bus holds the caller here while the
    // adapter's TX queue is full.
    if (on_bus > 0) emulator.send(sender, bus_number, to_bus, rates, on_bus);
    return {taken, taken < count};
}

// The run that `first` heads: the transfers begun right after it on the
// same slots and pipe, still in flight and due by now.
uint32_t gather(EmuWrite& first, EmuWrite** run) {
    run[0] = &first;
    uint32_t count = 1;
    int64_t now = 0;
    while (count < max_run && first.window != nullptr) {
        EmuWrite* next = nullptr;
        for (uint32_t i = 0; i < first.window_size && next == nullptr; ++i) {
            EmuWrite& candidate = emu_write(&first.window[i]);
            if (candidate.in_flight && !candidate.aborted && !candidate.carried &&
                candidate.pipe == first.pipe && candidate.number == run[count - 1]->number + 1) {
                next = &candidate;
            }
        }
        if (next == nullptr) break;
        if (next->due != 0) {
            if (now == 0) now = emu::link::now_ns();
            if (next->due > now) break;
        }
        run[count++] = next;
    }
    return count;
}

}  // namespace

bool prepare_writes(tamber_winusb_handle, WriteSlot* slots, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        EmuWrite& write = emu_write(&slots[i]);
        write = EmuWrite{};
        write.window = slots;
        write.window_size = count;
    }
    return true;
}

void release_writes(tamber_winusb_handle, WriteSlot*, uint32_t) {}

bool begin_write(tamber_winusb_handle usb, uint8_t pipe, const void* buffer, uint32_t length,
                 WriteSlot* slot) {
    AdapterLock adapter(usb, Kind::usb_interface);
    if (!adapter || !takes_out(*adapter, pipe, buffer, length)) return false;
    EmuWrite& write = emu_write(slot);
    write.buffer = buffer;
    write.length = length;
    write.due = emu::link::out_due(adapter->out_schedule);
    write.number = ++adapter->out_begun;
    write.pipe = pipe;
    write.in_flight = true;
    write.aborted = false;
    write.carried = false;
    return true;
}

bool end_write(tamber_winusb_handle usb, WriteSlot* slot, uint32_t* transferred) {
    if (transferred != nullptr) *transferred = 0;
    EmuWrite& write = emu_write(slot);
    if (!write.in_flight) return false;
    write.in_flight = false;
    bool ok = false;
    if (write.carried) {
        ok = write.carried_ok;
    } else if (!write.aborted) {
        emu::link::wait_until(write.due);
        EmuWrite* run[max_run];
        const uint32_t count = gather(write, run);
        // An adapter unplugged, or a handle released, while the transfer was
        // in flight fails it here.
        const Carried carried = carry(usb, run, count);
        for (uint32_t i = 1; i < carried.succeeded; ++i) {
            run[i]->carried = true;
            run[i]->carried_ok = true;
        }
        if (carried.failed && carried.succeeded > 0) {
            run[carried.succeeded]->carried = true;
            run[carried.succeeded]->carried_ok = false;
        }
        ok = carried.succeeded > 0;
    }
    if (ok && transferred != nullptr) *transferred = write.length;
    return ok;
}

// A transfer in flight has not reached the adapter yet: stopping it keeps it
// off the bus. One that an earlier transfer's run took has completed.
void abort_writes(tamber_winusb_handle, uint8_t pipe, WriteSlot* slots, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        EmuWrite& write = emu_write(&slots[i]);
        if (write.in_flight && !write.carried && write.pipe == pipe) write.aborted = true;
    }
}

bool write_pipe(tamber_winusb_handle usb, uint8_t pipe, const void* buffer, uint32_t length,
                uint32_t* transferred) {
    WriteSlot slot;
    emu_write(&slot) = EmuWrite{};
    if (transferred != nullptr) *transferred = 0;
    return begin_write(usb, pipe, buffer, length, &slot) && end_write(usb, &slot, transferred);
}

PostResult read_pipe(tamber_winusb_handle usb, uint8_t pipe, void* buffer, uint32_t length,
                     tamber_overlapped* overlapped) {
    if (overlapped == nullptr) return PostResult::failed;
    const tamber_handle event = overlapped::event(overlapped);
    // Whatever becomes of the post, the slot shows no completion until a read
    // posted now completes.
    const bool event_live = events::reset(event);
    emu::Signals signals;
    AdapterLock adapter(usb, Kind::usb_interface);
    // A read on anything but a bulk IN pipe of the adapter is refused, as the
    // host controller refuses it.
    if (!adapter || !adapter->usable() || buffer == nullptr || (event != nullptr && !event_live) ||
        (pipe & 0x80) == 0 || !adapter->model->has_endpoint(static_cast<uint8_t>(PipeType::bulk), pipe) ||
        adapter->faults.post_read.take()) {
        return PostResult::failed;
    }
    overlapped::write_status(overlapped, overlapped::status_pending, 0);
    adapter->reads.push_back({event, static_cast<uint8_t*>(buffer), length, overlapped});
    Emulator::pump(*adapter, signals);
    return PostResult::queued;
}

void quiet_completions(tamber_winusb_handle usb, QuietTest quiet, uint32_t keep_posted) {
    AdapterLock adapter(usb, Kind::usb_interface);
    if (!adapter) return;
    adapter->quiet = quiet;
    adapter->keep_posted = keep_posted;
}

// Takes no lock: the completion wrote the outcome before it signalled the
// event that the caller has seen.
bool overlapped_result(tamber_winusb_handle usb, tamber_overlapped* overlapped, uint32_t* transferred) {
    if (overlapped == nullptr) return false;
    if (transferred != nullptr) *transferred = 0;
    // An unplugged adapter's handle still reports the reads that failed.
    if (handles::index(usb, Kind::usb_interface) == handles::no_index) return false;
    return overlapped::succeeded(overlapped, transferred);
}

}  // namespace tamber::usb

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
struct EmuWrite {
    const void* buffer;
    uint32_t length;
    int64_t due;  // steady-clock ns; 0: at once
    uint8_t pipe;
    bool in_flight;
    bool aborted;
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

// The adapter takes the record off the wire and puts it on its bus.
bool carry(tamber_winusb_handle usb, uint8_t pipe, const void* buffer, uint32_t length) {
    tamber_frame to_bus;
    bool on_bus = false;
    uint8_t bus_number = 0;
    emu::ChannelRates rates;
    tamber_emu_adapter* sender = nullptr;
    Emulator& emulator = emu::emulator();
    {
        emu::Signals signals;
        AdapterLock adapter(usb, Kind::usb_interface);
        if (!adapter || !takes_out(*adapter, pipe, buffer, length)) return false;
        if (adapter->faults.write_one.take()) {
            adapter->faults.write_one.armed = false;
            return false;
        }
        on_bus = adapter->model->bulk_out(static_cast<const uint8_t*>(buffer), length, &to_bus) &&
                 !adapter->faults.no_ack;
        bus_number = adapter->model->bus_number();
        sender = &*adapter;
        if (on_bus) {
            rates = adapter->model->rates(to_bus.channel);
            // An unpaced bus carries the frame at once, so it is echoed at once.
            if (emulator.timing(bus_number) == TAMBER_EMU_BUS_UNPACED) adapter->model->echo(to_bus);
        }
        Emulator::pump(*adapter, signals);
    }
    // The other adapters hear it once this one's lock is released: no thread
    // holds two adapters' locks. A paced bus holds the caller here while the
    // adapter's TX queue is full.
    if (on_bus) emulator.send(sender, bus_number, to_bus, rates);
    return true;
}

}  // namespace

bool prepare_writes(tamber_winusb_handle, WriteSlot* slots, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) emu_write(&slots[i]) = EmuWrite{};
    return true;
}

void release_writes(tamber_winusb_handle, WriteSlot*, uint32_t) {}

bool begin_write(tamber_winusb_handle usb, uint8_t pipe, const void* buffer, uint32_t length,
                 WriteSlot* slot) {
    AdapterLock adapter(usb, Kind::usb_interface);
    if (!adapter || !takes_out(*adapter, pipe, buffer, length)) return false;
    emu_write(slot) = EmuWrite{buffer, length, emu::link::out_due(adapter->out_schedule), pipe, true, false};
    return true;
}

bool end_write(tamber_winusb_handle usb, WriteSlot* slot, uint32_t* transferred) {
    if (transferred != nullptr) *transferred = 0;
    EmuWrite& write = emu_write(slot);
    if (!write.in_flight) return false;
    write.in_flight = false;
    if (write.aborted) return false;
    emu::link::wait_until(write.due);
    // An adapter unplugged, or a handle released, while the transfer was in
    // flight fails it here.
    if (!carry(usb, write.pipe, write.buffer, write.length)) return false;
    if (transferred != nullptr) *transferred = write.length;
    return true;
}

// A transfer in flight has not reached the adapter yet: stopping it keeps it
// off the bus.
void abort_writes(tamber_winusb_handle, uint8_t pipe, WriteSlot* slots, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        EmuWrite& write = emu_write(&slots[i]);
        if (write.in_flight && write.pipe == pipe) write.aborted = true;
    }
}

bool write_pipe(tamber_winusb_handle usb, uint8_t pipe, const void* buffer, uint32_t length,
                uint32_t* transferred) {
    WriteSlot slot;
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

#include "emulator.h"

#include <algorithm>

#include "usb/common/events.h"
#include "usb/common/overlapped.h"

namespace tamber::emu {
namespace {

using usb::handles::Kind;

std::u16string generated_path(size_t number) {
    std::u16string path = u"\\\\?\\usb#emulated#";
    for (char c : std::to_string(number)) path.push_back(static_cast<char16_t>(c));
    for (const char* c = "#" TAMBER_DEVICE_INTERFACE_GUID; *c != 0; ++c)
        path.push_back(static_cast<char16_t>(*c));
    return path;
}

void drop_reads(tamber_emu_adapter& adapter) { adapter.reads.clear(); }

}  // namespace

bool Countdown::take() {
    if (!armed) return false;
    if (left == 0) return true;
    --left;
    return false;
}

void Signals::flush() {
    for (uint32_t i = 0; i < count_; ++i) usb::events::signal(events_[i]);
    count_ = 0;
}

Emulator::Emulator() {
    attach(nullptr, 0);
    attach(nullptr, 0);
}

Emulator& emulator() {
    static Emulator* const instance = new Emulator();
    return *instance;
}

tamber_emu_adapter* Emulator::attach(const std::u16string* path, uint8_t bus) {
    // A new address every time, so a pointer kept from before a reset never
    // names the adapter attached after it.
    all_.push_back(std::make_unique<tamber_emu_adapter>());
    tamber_emu_adapter* adapter = all_.back().get();
    {
        std::lock_guard<tamber::emu::SpinLock> lock(adapter->lock);
        adapter->path = path != nullptr ? *path : generated_path(adapters_.size());
        // The bus is the emulator's, joined below, so the model is a lone one.
        adapter->model = std::make_unique<DeviceModel>(nullptr, bus);
        adapter->faults = AdapterFaults{};
    }
    adapters_.push_back(adapter);
    std::lock_guard<std::mutex> lock(bus_mutex_);
    on_bus_.push_back(adapter);
    return adapter;
}

void Emulator::reset() {
    for (tamber_emu_adapter* adapter : adapters_) {
        leave_bus(adapter);
        std::unique_ptr<DeviceModel> model;
        {
            std::lock_guard<tamber::emu::SpinLock> lock(adapter->lock);
            if (adapter->file != nullptr) close_file(*adapter, adapter->file);
            drop_reads(*adapter);
            model = std::move(adapter->model);
        }
    }
    adapters_.clear();
    discovery = DiscoveryFaults{};
}

void Emulator::take_over() {
    if (taken_over_) return;
    taken_over_ = true;
    reset();
}

tamber_emu_adapter* Emulator::find_adapter(const tamber_emu_adapter* adapter) const {
    const auto it = std::find(adapters_.begin(), adapters_.end(), adapter);
    return it != adapters_.end() ? *it : nullptr;
}

void Emulator::leave_bus(tamber_emu_adapter* adapter) {
    std::lock_guard<std::mutex> lock(bus_mutex_);
    on_bus_.erase(std::remove(on_bus_.begin(), on_bus_.end(), adapter), on_bus_.end());
}

void Emulator::transmit(const tamber_emu_adapter* sender, uint8_t bus_number, const tamber_frame& frame) {
    std::lock_guard<std::mutex> bus_lock(bus_mutex_);
    for (tamber_emu_adapter* member : on_bus_) {
        if (member == sender) continue;
        Signals signals;
        std::lock_guard<tamber::emu::SpinLock> lock(member->lock);
        if (!member->usable() || member->model->bus_number() != bus_number) continue;
        member->model->receive_from_bus(frame);
        pump(*member, signals);
    }
}

void Emulator::pump(tamber_emu_adapter& adapter, Signals& signals) {
    if (adapter.model == nullptr) return;
    auto& reads = adapter.reads;
    while (!reads.empty() && adapter.model->queued() > 0) {
        const PendingRead read = reads.front();
        reads.pop_front();
        // A read too small for one record would overflow on the wire.
        if (read.length < TAMBER_FRAME_SIZE) {
            complete(read, false, 0, signals);
            continue;
        }
        complete(read, true, adapter.model->bulk_in(read.buffer, read.length), signals);
    }
}

void Emulator::complete(const PendingRead& read, bool ok, uint32_t bytes, Signals& signals) {
    namespace overlapped = usb::overlapped;
    overlapped::write_status(read.overlapped, ok ? overlapped::status_success : overlapped::status_failed,
                             ok ? bytes : 0);
    signals.add(read.event);
}

void Emulator::fail_reads(tamber_emu_adapter& adapter, Signals& signals) {
    while (!adapter.reads.empty()) {
        const PendingRead read = adapter.reads.front();
        adapter.reads.pop_front();
        complete(read, false, 0, signals);
    }
}

void Emulator::free_interface(tamber_emu_adapter& adapter, tamber_winusb_handle usb) {
    auto& interfaces = adapter.interfaces;
    const auto it = std::find(interfaces.begin(), interfaces.end(), usb);
    if (it == interfaces.end()) return;
    interfaces.erase(it);
    drop_reads(adapter);
    usb::handles::close(usb, Kind::usb_interface);
}

void Emulator::close_file(tamber_emu_adapter& adapter, tamber_handle file) {
    if (adapter.file != file) return;
    // The file's release comes first in the log, then the interfaces that die
    // with it, so a caller that closes the file before freeing its interface
    // shows in the order.
    usb::handles::close(file, Kind::file);
    adapter.file = nullptr;
    while (!adapter.interfaces.empty()) free_interface(adapter, adapter.interfaces.front());
    drop_reads(adapter);
}

AdapterLock::AdapterLock(const void* handle, usb::handles::Kind kind) {
    auto* adapter = static_cast<tamber_emu_adapter*>(usb::handles::object(handle, kind));
    if (adapter == nullptr) return;
    lock_ = std::unique_lock<SpinLock>(adapter->lock);
    // Handles are closed under this lock, so a handle live now stays live
    // until it is released.
    if (usb::handles::object(handle, kind) != adapter) {
        lock_.unlock();
        return;
    }
    adapter_ = adapter;
}

}  // namespace tamber::emu

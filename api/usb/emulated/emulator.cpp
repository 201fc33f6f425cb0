#include "emulator.h"

#include <algorithm>

#include "usb/common/events.h"
#include "usb/common/handle_table.h"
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

}  // namespace

bool Countdown::take() {
    if (!armed) return false;
    if (left == 0) return true;
    --left;
    return false;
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
    std::u16string name = path != nullptr ? *path : generated_path(adapters_.size());
    adapters_.push_back(std::make_unique<tamber_emu_adapter>(&bus_, bus, std::move(name)));
    return adapters_.back().get();
}

void Emulator::reset() {
    for (auto& adapter : adapters_) {
        if (adapter->file != nullptr) close_file(adapter->file);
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
    for (const auto& candidate : adapters_) {
        if (candidate.get() == adapter) return candidate.get();
    }
    return nullptr;
}

tamber_emu_adapter* Emulator::file_adapter(tamber_handle file) {
    return static_cast<tamber_emu_adapter*>(usb::handles::object(file, Kind::file));
}

tamber_emu_adapter* Emulator::interface_adapter(tamber_winusb_handle usb) {
    return static_cast<tamber_emu_adapter*>(usb::handles::object(usb, Kind::usb_interface));
}

tamber_emu_adapter* Emulator::usable_adapter(tamber_winusb_handle usb) {
    tamber_emu_adapter* adapter = interface_adapter(usb);
    return adapter != nullptr && !adapter->model.unplugged() ? adapter : nullptr;
}

void Emulator::complete(const PendingRead& read, bool ok, uint32_t bytes) {
    namespace overlapped = usb::overlapped;
    overlapped::write_status(read.overlapped, ok ? overlapped::status_success : overlapped::status_failed,
                             ok ? bytes : 0);
    usb::events::signal(read.event);
}

void Emulator::pump() {
    for (auto& adapter : adapters_) {
        auto& reads = adapter->reads;
        while (!reads.empty() && adapter->model.queued() > 0) {
            const PendingRead read = reads.front();
            reads.pop_front();
            // A read too small for one record would overflow on the wire.
            if (read.length < TAMBER_FRAME_SIZE) {
                complete(read, false, 0);
                continue;
            }
            complete(read, true, adapter->model.bulk_in(read.buffer, read.length));
        }
    }
}

void Emulator::drop_reads(tamber_emu_adapter& adapter) { adapter.reads.clear(); }

void Emulator::fail_reads(tamber_emu_adapter& adapter) {
    while (!adapter.reads.empty()) {
        const PendingRead read = adapter.reads.front();
        adapter.reads.pop_front();
        complete(read, false, 0);
    }
}

void Emulator::free_interface(tamber_winusb_handle usb) {
    tamber_emu_adapter* adapter = interface_adapter(usb);
    if (adapter == nullptr) return;
    drop_reads(*adapter);
    auto& interfaces = adapter->interfaces;
    interfaces.erase(std::remove(interfaces.begin(), interfaces.end(), usb), interfaces.end());
    usb::handles::close(usb, Kind::usb_interface);
}

void Emulator::close_file(tamber_handle file) {
    tamber_emu_adapter* adapter = file_adapter(file);
    if (adapter == nullptr) return;
    // The file's release comes first in the log, then the interfaces that die
    // with it, so a caller that closes the file before freeing its interface
    // shows in the order.
    usb::handles::close(file, Kind::file);
    adapter->file = nullptr;
    while (!adapter->interfaces.empty()) free_interface(adapter->interfaces.front());
    drop_reads(*adapter);
}

}  // namespace tamber::emu

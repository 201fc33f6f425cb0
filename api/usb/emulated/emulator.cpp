#include "emulator.h"

#include <algorithm>
#include <cstring>

namespace tamber::emu {
namespace {

constexpr size_t status_offset = 0;
constexpr size_t bytes_offset = 8;
constexpr size_t event_offset = 24;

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
    for (auto& adapter : adapters_) drop_reads(*adapter);
    for (auto it = handles_.begin(); it != handles_.end();) {
        const bool adapter_bound =
            it->second.kind == HandleKind::file || it->second.kind == HandleKind::usb_interface;
        it = adapter_bound ? handles_.erase(it) : std::next(it);
    }
    adapters_.clear();
    discovery = DiscoveryFaults{};
    changed.notify_all();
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

uintptr_t Emulator::add_handle(HandleObject object) {
    const uintptr_t handle = next_handle_;
    next_handle_ += 4;
    handles_.emplace(handle, std::move(object));
    return handle;
}

HandleObject* Emulator::find_handle(uintptr_t handle, HandleKind kind) {
    const auto it = handles_.find(handle);
    return it != handles_.end() && it->second.kind == kind ? &it->second : nullptr;
}

void Emulator::remove_handle(uintptr_t handle) {
    if (handles_.erase(handle) != 0) changed.notify_all();
}

tamber_emu_adapter* Emulator::usable_adapter(uintptr_t usb_interface) {
    const HandleObject* object = find_handle(usb_interface, HandleKind::usb_interface);
    if (object == nullptr || object->adapter->model.unplugged()) return nullptr;
    return object->adapter;
}

void Emulator::complete(const PendingRead& read, bool ok, uint32_t bytes) {
    write_overlapped_status(read.overlapped, ok ? status_success : status_failed, ok ? bytes : 0);
    if (HandleObject* event = find_handle(read.event, HandleKind::event)) {
        event->signalled = true;
        changed.notify_all();
    }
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

void Emulator::close_file(uintptr_t file) {
    HandleObject* object = find_handle(file, HandleKind::file);
    if (object == nullptr) return;
    tamber_emu_adapter* adapter = object->adapter;
    drop_reads(*adapter);
    adapter->file = 0;
    for (auto it = handles_.begin(); it != handles_.end();) {
        const bool on_file = it->second.kind == HandleKind::usb_interface && it->second.file == file;
        it = on_file ? handles_.erase(it) : std::next(it);
    }
    remove_handle(file);
}

void write_overlapped_status(tamber_overlapped* overlapped, uint64_t status, uint64_t bytes) {
    auto* raw = reinterpret_cast<unsigned char*>(overlapped);
    std::memcpy(raw + status_offset, &status, sizeof status);
    std::memcpy(raw + bytes_offset, &bytes, sizeof bytes);
}

void read_overlapped_status(const tamber_overlapped* overlapped, uint64_t* status, uint64_t* bytes) {
    const auto* raw = reinterpret_cast<const unsigned char*>(overlapped);
    std::memcpy(status, raw + status_offset, sizeof *status);
    std::memcpy(bytes, raw + bytes_offset, sizeof *bytes);
}

void write_overlapped_event(tamber_overlapped* overlapped, uintptr_t event) {
    const uint64_t value = event;
    std::memcpy(reinterpret_cast<unsigned char*>(overlapped) + event_offset, &value, sizeof value);
}

uintptr_t read_overlapped_event(const tamber_overlapped* overlapped) {
    uint64_t value;
    std::memcpy(&value, reinterpret_cast<const unsigned char*>(overlapped) + event_offset, sizeof value);
    return static_cast<uintptr_t>(value);
}

}  // namespace tamber::emu

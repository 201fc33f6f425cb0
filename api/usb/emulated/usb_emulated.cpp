// The USB layer's handles, transfers, reads and waits on the emulated
// adapters.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "emulator.h"
#include "usb/usb.h"

namespace tamber::usb {
namespace {

using emu::Emulator;
using emu::HandleKind;
using emu::HandleObject;

uintptr_t key(const void* handle) { return reinterpret_cast<uintptr_t>(handle); }
void* as_handle(uintptr_t value) { return reinterpret_cast<void*>(value); }

bool same_path(const std::u16string& path, const tamber_wchar* text) {
    size_t i = 0;
    for (; i < path.size(); ++i) {
        if (text[i] != path[i]) return false;  // also stops at an early terminator
    }
    return text[i] == 0;
}

// The index of the lowest-numbered signalled event; wait_failed when any
// entry is not a live event; count when none is signalled.
uint32_t lowest_signalled(Emulator& emu, uint32_t count, const tamber_handle* events) {
    uint32_t found = count;
    for (uint32_t i = 0; i < count; ++i) {
        const HandleObject* event = emu.find_handle(key(events[i]), HandleKind::event);
        if (event == nullptr) return wait_failed;
        if (event->signalled && found == count) found = i;
    }
    return found;
}

}  // namespace

bool open_file(const tamber_wchar* path, tamber_handle* file) {
    if (path == nullptr || file == nullptr) return false;
    Emulator& emu = emu::emulator();
    std::lock_guard<std::mutex> lock(emu.mutex);
    for (const auto& adapter : emu.adapters()) {
        if (adapter->model.unplugged() || !same_path(adapter->path, path)) continue;
        if (adapter->faults.open || adapter->file != 0) return false;
        HandleObject object(HandleKind::file);
        object.adapter = adapter.get();
        adapter->file = emu.add_handle(std::move(object));
        *file = as_handle(adapter->file);
        return true;
    }
    return false;
}

bool initialize(tamber_handle file, tamber_winusb_handle* usb) {
    if (usb == nullptr) return false;
    Emulator& emu = emu::emulator();
    std::lock_guard<std::mutex> lock(emu.mutex);
    const HandleObject* object = emu.find_handle(key(file), HandleKind::file);
    if (object == nullptr || object->adapter->model.unplugged() || object->adapter->faults.init) return false;
    HandleObject usb_interface(HandleKind::usb_interface);
    usb_interface.adapter = object->adapter;
    usb_interface.file = key(file);
    *usb = as_handle(emu.add_handle(std::move(usb_interface)));
    return true;
}

bool query_interface(tamber_winusb_handle usb, InterfaceInfo* info) {
    Emulator& emu = emu::emulator();
    std::lock_guard<std::mutex> lock(emu.mutex);
    const tamber_emu_adapter* adapter = emu.usable_adapter(key(usb));
    if (adapter == nullptr || info == nullptr || adapter->faults.query_interface) return false;
    info->interface_number = adapter->model.interface_number();
    info->num_endpoints = static_cast<uint8_t>(adapter->model.endpoints().size());
    return true;
}

bool query_pipe(tamber_winusb_handle usb, uint8_t index, PipeInfo* info) {
    Emulator& emu = emu::emulator();
    std::lock_guard<std::mutex> lock(emu.mutex);
    const tamber_emu_adapter* adapter = emu.usable_adapter(key(usb));
    if (adapter == nullptr || info == nullptr || adapter->faults.query_pipe.count(index) != 0) return false;
    const auto& endpoints = adapter->model.endpoints();
    if (index >= endpoints.size()) return false;
    info->type = static_cast<PipeType>(endpoints[index].type);
    info->pipe_id = endpoints[index].address;
    return true;
}

void free_interface(tamber_winusb_handle usb) {
    Emulator& emu = emu::emulator();
    std::lock_guard<std::mutex> lock(emu.mutex);
    const HandleObject* object = emu.find_handle(key(usb), HandleKind::usb_interface);
    if (object == nullptr) return;
    emu.drop_reads(*object->adapter);
    emu.remove_handle(key(usb));
}

void close_handle(tamber_handle handle) {
    Emulator& emu = emu::emulator();
    std::lock_guard<std::mutex> lock(emu.mutex);
    if (emu.find_handle(key(handle), HandleKind::file) != nullptr) {
        emu.close_file(key(handle));
    } else if (emu.find_handle(key(handle), HandleKind::event) != nullptr) {
        emu.remove_handle(key(handle));
    }
}

bool control_transfer(tamber_winusb_handle usb, const SetupPacket& setup, void* buffer, uint16_t length,
                      uint32_t* transferred) {
    Emulator& emu = emu::emulator();
    std::lock_guard<std::mutex> lock(emu.mutex);
    if (transferred != nullptr) *transferred = 0;
    tamber_emu_adapter* adapter = emu.usable_adapter(key(usb));
    if (adapter == nullptr) return false;
    const uint8_t bytes[8] = {setup.request_type,
                              setup.request,
                              static_cast<uint8_t>(setup.value),
                              static_cast<uint8_t>(setup.value >> 8),
                              static_cast<uint8_t>(setup.index),
                              static_cast<uint8_t>(setup.index >> 8),
                              static_cast<uint8_t>(setup.length),
                              static_cast<uint8_t>(setup.length >> 8)};
    const emu::ControlResult result =
        adapter->model.control(bytes, static_cast<uint8_t*>(buffer), buffer == nullptr ? 0u : length);
    if (result.ok && transferred != nullptr) *transferred = result.transferred;
    return result.ok;
}

bool write_pipe(tamber_winusb_handle usb, uint8_t pipe, const void* buffer, uint32_t length,
                uint32_t* transferred) {
    Emulator& emu = emu::emulator();
    std::lock_guard<std::mutex> lock(emu.mutex);
    if (transferred != nullptr) *transferred = 0;
    tamber_emu_adapter* adapter = emu.usable_adapter(key(usb));
    if (adapter == nullptr || adapter->faults.write || (pipe & 0x80) != 0 ||
        !adapter->model.has_endpoint(static_cast<uint8_t>(PipeType::bulk), pipe) ||
        (buffer == nullptr && length > 0)) {
        return false;
    }
    adapter->model.bulk_out(static_cast<const uint8_t*>(buffer), length);
    emu.pump();
    if (transferred != nullptr) *transferred = length;
    return true;
}

tamber_handle create_event() {
    Emulator& emu = emu::emulator();
    std::lock_guard<std::mutex> lock(emu.mutex);
    return as_handle(emu.add_handle(HandleObject(HandleKind::event)));
}

void set_overlapped_event(tamber_overlapped* overlapped, tamber_handle event) {
    if (overlapped == nullptr) return;
    Emulator& emu = emu::emulator();
    std::lock_guard<std::mutex> lock(emu.mutex);
    emu::write_overlapped_event(overlapped, key(event));
}

PostResult read_pipe(tamber_winusb_handle usb, uint8_t pipe, void* buffer, uint32_t length,
                     tamber_overlapped* overlapped) {
    if (overlapped == nullptr) return PostResult::failed;
    Emulator& emu = emu::emulator();
    std::lock_guard<std::mutex> lock(emu.mutex);
    const uintptr_t event = emu::read_overlapped_event(overlapped);
    HandleObject* event_object = emu.find_handle(event, HandleKind::event);
    // Whatever becomes of the post, the slot shows no completion until a read
    // posted now completes.
    if (event_object != nullptr) event_object->signalled = false;
    // A read on anything but a bulk IN pipe of the adapter is refused, as the
    // host controller refuses it.
    tamber_emu_adapter* adapter = emu.usable_adapter(key(usb));
    if (adapter == nullptr || buffer == nullptr || (event != 0 && event_object == nullptr) ||
        (pipe & 0x80) == 0 || !adapter->model.has_endpoint(static_cast<uint8_t>(PipeType::bulk), pipe) ||
        adapter->faults.post_read.take()) {
        return PostResult::failed;
    }
    emu::write_overlapped_status(overlapped, emu::status_pending, 0);
    adapter->reads.push_back({key(usb), event, static_cast<uint8_t*>(buffer), length, overlapped});
    emu.pump();
    return PostResult::queued;
}

bool overlapped_result(tamber_winusb_handle usb, tamber_overlapped* overlapped, uint32_t* transferred) {
    if (overlapped == nullptr) return false;
    Emulator& emu = emu::emulator();
    std::lock_guard<std::mutex> lock(emu.mutex);
    if (transferred != nullptr) *transferred = 0;
    // An unplugged adapter's handle still reports the reads that failed.
    if (emu.find_handle(key(usb), HandleKind::usb_interface) == nullptr) return false;
    uint64_t status = 0;
    uint64_t bytes = 0;
    emu::read_overlapped_status(overlapped, &status, &bytes);
    if (status != emu::status_success) return false;
    if (transferred != nullptr) *transferred = static_cast<uint32_t>(bytes);
    return true;
}

uint32_t wait_any(uint32_t count, const tamber_handle* events, uint32_t timeout_ms) {
    if (count == 0 || count > 64 || events == nullptr) return wait_failed;
    Emulator& emu = emu::emulator();
    std::unique_lock<std::mutex> lock(emu.mutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const uint32_t found = lowest_signalled(emu, count, events);
        if (found != count) return found;
        if (timeout_ms == 0) return wait_timeout;
        if (timeout_ms == wait_infinite) {
            emu.changed.wait(lock);
        } else if (emu.changed.wait_until(lock, deadline) == std::cv_status::timeout) {
            const uint32_t last = lowest_signalled(emu, count, events);
            return last != count ? last : wait_timeout;
        }
    }
}

}  // namespace tamber::usb

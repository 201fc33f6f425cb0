// The USB layer's handles, transfers, reads and waits on libusb. An open
// file handle is an adapter opened by path with its first interface claimed;
// the interface handle carries the asynchronous bulk IN reads, whose
// callbacks run on the layer's event thread and signal the slots' events.
#include "usb/usb.h"

#include <chrono>
#include <cstring>

#include "device_path.h"
#include "libusb_state.h"

namespace tamber::usb {
namespace {

using lu::Entry;
using lu::Interface;
using lu::Kind;
using lu::OpenDevice;
using lu::Read;
using lu::State;

constexpr size_t max_path_units = 256;

uintptr_t key(const void* handle) { return reinterpret_cast<uintptr_t>(handle); }
void* as_handle(uintptr_t value) { return reinterpret_cast<void*>(value); }

// The present device at `location`, with a reference the caller drops.
libusb_device* find_device(libusb_context* context, const UsbLocation& location) {
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    libusb_device* found = nullptr;
    for (ssize_t i = 0; i < count && found == nullptr; ++i) {
        uint8_t ports[max_port_depth];
        const int depth = libusb_get_port_numbers(list[i], ports, max_port_depth);
        if (libusb_get_bus_number(list[i]) == location.bus && depth == location.depth &&
            std::memcmp(ports, location.ports, location.depth) == 0) {
            found = libusb_ref_device(list[i]);
        }
    }
    if (count >= 0) libusb_free_device_list(list, 1);
    return found;
}

// The first interface's number and its endpoints, from alternate setting 0.
bool read_first_interface(libusb_device* device, OpenDevice* open) {
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) != LIBUSB_SUCCESS) return false;
    const bool has_interface = config->bNumInterfaces > 0 && config->interface[0].num_altsetting > 0;
    if (has_interface) {
        const libusb_interface_descriptor& setting = config->interface[0].altsetting[0];
        open->interface_number = setting.bInterfaceNumber;
        for (uint8_t i = 0; i < setting.bNumEndpoints; ++i) {
            open->endpoints.push_back({static_cast<uint8_t>(setting.endpoint[i].bmAttributes & 3),
                                       setting.endpoint[i].bEndpointAddress});
        }
    }
    libusb_free_config_descriptor(config);
    return has_interface;
}

// Claims the interface, detaching a kernel driver first; false leaves the
// driver bound as it was.
bool claim(OpenDevice* open) {
    if (libusb_kernel_driver_active(open->handle, open->interface_number) == 1) {
        if (libusb_detach_kernel_driver(open->handle, open->interface_number) != LIBUSB_SUCCESS) return false;
        open->reattach_driver = true;
    }
    if (libusb_claim_interface(open->handle, open->interface_number) == LIBUSB_SUCCESS) return true;
    if (open->reattach_driver) libusb_attach_kernel_driver(open->handle, open->interface_number);
    open->reattach_driver = false;
    return false;
}

void unclaim(OpenDevice* open) {
    libusb_release_interface(open->handle, open->interface_number);
    if (open->reattach_driver) libusb_attach_kernel_driver(open->handle, open->interface_number);
}

void LIBUSB_CALL read_done(libusb_transfer* transfer) {
    auto* read = static_cast<Read*>(transfer->user_data);
    State& s = lu::state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const bool ok = transfer->status == LIBUSB_TRANSFER_COMPLETED;
    lu::write_status(read->overlapped, ok ? lu::status_success : lu::status_failed,
                     ok ? static_cast<uint64_t>(transfer->actual_length) : 0);
    read->in_flight = false;
    if (read->event != 0) s.signal(read->event);
    s.changed.notify_all();
}

// Ends every read of the interface: cancels those in flight and waits until
// each callback has run, so none completes into a record afterwards.
void end_reads(State& s, std::unique_lock<std::mutex>& lock, Interface* usb) {
    for (const auto& read : usb->reads) {
        if (read->in_flight) libusb_cancel_transfer(read->transfer);
    }
    s.changed.wait(lock, [usb] {
        for (const auto& read : usb->reads) {
            if (read->in_flight) return false;
        }
        return true;
    });
    for (const auto& read : usb->reads) libusb_free_transfer(read->transfer);
    usb->reads.clear();
}

void free_interface_locked(State& s, std::unique_lock<std::mutex>& lock, uintptr_t handle) {
    Entry* entry = s.find(handle, Kind::usb_interface);
    if (entry == nullptr) return;
    end_reads(s, lock, entry->usb.get());
    // The wait let go of the lock; the entry is still there, as only this
    // call removes interfaces.
    entry = s.find(handle, Kind::usb_interface);
    Entry* file = s.find(entry->usb->file, Kind::file);
    if (file != nullptr) file->device->usb = 0;
    s.remove(handle);
}

// The live interface's device handle, or null.
libusb_device_handle* usable(uintptr_t usb) {
    State& s = lu::state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const Entry* entry = s.find(usb, Kind::usb_interface);
    return entry != nullptr ? entry->usb->handle : nullptr;
}

const OpenDevice* device_of(State& s, uintptr_t usb) {
    const Entry* entry = s.find(usb, Kind::usb_interface);
    const Entry* file = entry != nullptr ? s.find(entry->usb->file, Kind::file) : nullptr;
    return file != nullptr ? file->device.get() : nullptr;
}

bool has_bulk_endpoint(const OpenDevice& device, uint8_t address) {
    for (const lu::Endpoint& endpoint : device.endpoints) {
        if (endpoint.address == address && endpoint.type == static_cast<uint8_t>(PipeType::bulk)) return true;
    }
    return false;
}

uint32_t lowest_signalled(State& s, uint32_t count, const tamber_handle* events) {
    uint32_t found = count;
    for (uint32_t i = 0; i < count; ++i) {
        const Entry* event = s.find(key(events[i]), Kind::event);
        if (event == nullptr) return wait_failed;
        if (event->signalled && found == count) found = i;
    }
    return found;
}

}  // namespace

bool open_file(const tamber_wchar* path, tamber_handle* file) {
    UsbLocation location;
    if (file == nullptr || !parse_device_path(path, max_path_units, &location)) return false;
    const std::u16string canonical = format_device_path(location);
    State& s = lu::state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.device_at(canonical) != nullptr) return false;
    }
    libusb_context* context = lu::acquire_context();
    if (context == nullptr) return false;
    libusb_device* device = find_device(context, location);
    auto open = std::make_unique<OpenDevice>();
    open->path = canonical;
    const bool opened = device != nullptr && read_first_interface(device, open.get()) &&
                        libusb_open(device, &open->handle) == LIBUSB_SUCCESS;
    if (device != nullptr) libusb_unref_device(device);
    if (!opened || !claim(open.get())) {
        if (open->handle != nullptr) libusb_close(open->handle);
        lu::release_context();
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // Another record may have opened the same adapter meanwhile; the
        // claim of the later one has failed then, so this cannot be reached
        // twice for one adapter.
        Entry entry{Kind::file, std::move(open), nullptr};
        *file = as_handle(s.add(std::move(entry)));
    }
    lu::adapter_opened();
    return true;
}

bool initialize(tamber_handle file, tamber_winusb_handle* usb) {
    if (usb == nullptr) return false;
    State& s = lu::state();
    std::lock_guard<std::mutex> lock(s.mutex);
    Entry* entry = s.find(key(file), Kind::file);
    if (entry == nullptr || entry->device->usb != 0) return false;
    auto interface = std::make_unique<Interface>();
    interface->file = key(file);
    interface->handle = entry->device->handle;
    OpenDevice* device = entry->device.get();
    device->usb = s.add(Entry{Kind::usb_interface, nullptr, std::move(interface)});
    *usb = as_handle(device->usb);
    return true;
}

bool query_interface(tamber_winusb_handle usb, InterfaceInfo* info) {
    State& s = lu::state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const OpenDevice* device = device_of(s, key(usb));
    if (device == nullptr || info == nullptr) return false;
    info->interface_number = device->interface_number;
    info->num_endpoints = static_cast<uint8_t>(device->endpoints.size());
    return true;
}

bool query_pipe(tamber_winusb_handle usb, uint8_t index, PipeInfo* info) {
    State& s = lu::state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const OpenDevice* device = device_of(s, key(usb));
    if (device == nullptr || info == nullptr || index >= device->endpoints.size()) return false;
    info->type = static_cast<PipeType>(device->endpoints[index].type);
    info->pipe_id = device->endpoints[index].address;
    return true;
}

void free_interface(tamber_winusb_handle usb) {
    State& s = lu::state();
    std::unique_lock<std::mutex> lock(s.mutex);
    free_interface_locked(s, lock, key(usb));
}

void close_handle(tamber_handle handle) {
    State& s = lu::state();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (s.find(key(handle), Kind::event) != nullptr) {
        s.remove(key(handle));
        return;
    }
    Entry* entry = s.find(key(handle), Kind::file);
    if (entry == nullptr) return;
    if (entry->device->usb != 0) free_interface_locked(s, lock, entry->device->usb);
    std::unique_ptr<OpenDevice> device = std::move(s.find(key(handle), Kind::file)->device);
    s.remove(key(handle));
    lock.unlock();
    unclaim(device.get());
    libusb_close(device->handle);
    lu::adapter_closed();
    lu::release_context();
}

bool control_transfer(tamber_winusb_handle usb, const SetupPacket& setup, void* buffer, uint16_t length,
                      uint32_t* transferred) {
    if (transferred != nullptr) *transferred = 0;
    libusb_device_handle* handle = usable(key(usb));
    if (handle == nullptr || (buffer == nullptr && length > 0)) return false;
    // No time limit of the layer's own: a request waits for the adapter.
    const int result = libusb_control_transfer(handle, setup.request_type, setup.request, setup.value,
                                               setup.index, static_cast<unsigned char*>(buffer), length, 0);
    if (result < 0) return false;
    if (transferred != nullptr) *transferred = static_cast<uint32_t>(result);
    return true;
}

bool write_pipe(tamber_winusb_handle usb, uint8_t pipe, const void* buffer, uint32_t length,
                uint32_t* transferred) {
    if (transferred != nullptr) *transferred = 0;
    libusb_device_handle* handle = usable(key(usb));
    if (handle == nullptr || (pipe & 0x80) != 0 || (buffer == nullptr && length > 0) || length > INT32_MAX) {
        return false;
    }
    int sent = 0;
    // libusb takes a non-const buffer for both directions; an OUT transfer
    // only reads it.
    const int result =
        libusb_bulk_transfer(handle, pipe, static_cast<unsigned char*>(const_cast<void*>(buffer)),
                             static_cast<int>(length), &sent, 0);
    if (result != LIBUSB_SUCCESS) return false;
    if (transferred != nullptr) *transferred = static_cast<uint32_t>(sent);
    return true;
}

tamber_handle create_event() {
    State& s = lu::state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return as_handle(s.add(Entry{Kind::event, nullptr, nullptr}));
}

void set_overlapped_event(tamber_overlapped* overlapped, tamber_handle event) {
    if (overlapped == nullptr) return;
    State& s = lu::state();
    std::lock_guard<std::mutex> lock(s.mutex);
    lu::write_event(overlapped, key(event));
}

PostResult read_pipe(tamber_winusb_handle usb, uint8_t pipe, void* buffer, uint32_t length,
                     tamber_overlapped* overlapped) {
    if (overlapped == nullptr) return PostResult::failed;
    State& s = lu::state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const uintptr_t event_handle = lu::read_event(overlapped);
    Entry* event = s.find(event_handle, Kind::event);
    // Whatever becomes of the post, the slot shows no completion until a read
    // posted now completes.
    if (event != nullptr) event->signalled = false;
    Entry* entry = s.find(key(usb), Kind::usb_interface);
    const OpenDevice* device = device_of(s, key(usb));
    if (entry == nullptr || device == nullptr || buffer == nullptr ||
        (event_handle != 0 && event == nullptr) || (pipe & 0x80) == 0 || !has_bulk_endpoint(*device, pipe) ||
        length > INT32_MAX) {
        return PostResult::failed;
    }
    Interface* interface = entry->usb.get();
    Read* read = nullptr;
    for (const auto& slot : interface->reads) {
        if (slot->overlapped == overlapped) read = slot.get();
    }
    if (read == nullptr) {
        auto made = std::make_unique<Read>();
        made->transfer = libusb_alloc_transfer(0);
        if (made->transfer == nullptr) return PostResult::failed;
        made->overlapped = overlapped;
        read = made.get();
        interface->reads.push_back(std::move(made));
    }
    if (read->in_flight) return PostResult::failed;
    libusb_fill_bulk_transfer(read->transfer, interface->handle, pipe, static_cast<unsigned char*>(buffer),
                              static_cast<int>(length), read_done, read, 0);
    read->event = event_handle;
    lu::write_status(overlapped, lu::status_pending, 0);
    if (libusb_submit_transfer(read->transfer) != LIBUSB_SUCCESS) {
        lu::write_status(overlapped, lu::status_failed, 0);
        return PostResult::failed;
    }
    read->in_flight = true;
    return PostResult::queued;
}

bool overlapped_result(tamber_winusb_handle usb, tamber_overlapped* overlapped, uint32_t* transferred) {
    if (overlapped == nullptr) return false;
    if (transferred != nullptr) *transferred = 0;
    State& s = lu::state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.find(key(usb), Kind::usb_interface) == nullptr) return false;
    uint64_t status = 0;
    uint64_t bytes = 0;
    lu::read_status(overlapped, &status, &bytes);
    if (status != lu::status_success) return false;
    if (transferred != nullptr) *transferred = static_cast<uint32_t>(bytes);
    return true;
}

uint32_t wait_any(uint32_t count, const tamber_handle* events, uint32_t timeout_ms) {
    if (count == 0 || count > 64 || events == nullptr) return wait_failed;
    State& s = lu::state();
    std::unique_lock<std::mutex> lock(s.mutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const uint32_t found = lowest_signalled(s, count, events);
        if (found != count) return found;
        if (timeout_ms == 0) return wait_timeout;
        if (timeout_ms == wait_infinite) {
            s.changed.wait(lock);
        } else if (s.changed.wait_until(lock, deadline) == std::cv_status::timeout) {
            const uint32_t last = lowest_signalled(s, count, events);
            return last != count ? last : wait_timeout;
        }
    }
}

}  // namespace tamber::usb

// The USB layer's handles, transfers, reads and waits on libusb. An open
// file handle is an adapter opened by path with its first interface claimed;
// the interface handle carries the asynchronous bulk IN reads, whose
// callbacks run on the layer's event thread and signal the slots' events.
#include "usb/usb.h"

#include <algorithm>
#include <cstring>

#include "device_path.h"
#include "layer_hooks.h"
#include "libusb_state.h"
#include "usb/common/events.h"
#include "usb/common/handle_table.h"
#include "usb/common/overlapped.h"

namespace tamber::usb {
namespace {

using lu::Interface;
using lu::OpenDevice;
using lu::Read;
using lu::State;

constexpr size_t max_path_units = 256;

// The present device at `location`, with a reference the caller drops.
libusb_device* find_device(libusb_context* context, const UsbLocation& location) {
    // libusb fills the list with one reference per device. The match takes a reference of its own,
    // because freeing the list with 1 drops all of the list's references.
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    libusb_device* found = nullptr;
    for (ssize_t i = 0; i < count && found == nullptr; ++i) {
        uint8_t ports[max_port_depth];
        const int depth = libusb_get_port_numbers(list[i], ports, max_port_depth);
        // A hub and a device behind it share a port prefix (1 and 1.2, say), so the depths must be
        // equal. That also keeps the comparison within the ports libusb has just filled in.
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
    // Works on an unopened device, so open_file can turn an unsuitable one away before it opens a
    // handle. False when there is no active configuration or it has no interface; `open` is then
    // left unfilled.
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) != LIBUSB_SUCCESS) return false;
    const bool has_interface = config->bNumInterfaces > 0 && config->interface[0].num_altsetting > 0;
    if (has_interface) {
        const libusb_interface_descriptor& setting = config->interface[0].altsetting[0];
        open->interface_number = setting.bInterfaceNumber;
        for (uint8_t i = 0; i < setting.bNumEndpoints; ++i) {
            // The low two bits of bmAttributes are the transfer type, numbered as PipeType is:
            // 0x02 gives 2, bulk. The order of the endpoints is kept, since query_pipe indexes
            // this list.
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
    // Only 1 means that a driver is bound. On 0 or an error code, such as on a platform without
    // the call, the claim is simply tried and its own result decides.
    if (libusb_kernel_driver_active(open->handle, open->interface_number) == 1) {
        if (libusb_detach_kernel_driver(open->handle, open->interface_number) != LIBUSB_SUCCESS) return false;
        // Remembered so that unclaim gives the interface back to the kernel driver only if it was
        // taken from one here.
        open->reattach_driver = true;
    }
    if (libusb_claim_interface(open->handle, open->interface_number) == LIBUSB_SUCCESS) return true;
    if (open->reattach_driver) libusb_attach_kernel_driver(open->handle, open->interface_number);
    open->reattach_driver = false;
    return false;
}

// The release has to come first: a kernel driver cannot bind to an interface that is still
// claimed. The device handle must still be open for both calls.
void unclaim(OpenDevice* open) {
    libusb_release_interface(open->handle, open->interface_number);
    if (open->reattach_driver) libusb_attach_kernel_driver(open->handle, open->interface_number);
}

void LIBUSB_CALL read_done(libusb_transfer* transfer) {
    auto* read = static_cast<Read*>(transfer->user_data);
    State& s = lu::state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        const bool ok = transfer->status == LIBUSB_TRANSFER_COMPLETED;
        overlapped::write_status(read->overlapped,
                                 ok ? overlapped::status_success : overlapped::status_failed,
                                 ok ? static_cast<uint64_t>(transfer->actual_length) : 0);
        read->in_flight = false;
        const Interface& usb = *read->interface;
        const bool quiet = ok && usb.quiet != nullptr && usb.in_flight() > usb.keep_posted &&
                           usb.quiet(transfer->buffer, static_cast<uint32_t>(transfer->actual_length));
        // A closed event is no longer signalled; the record is still alive
        // until the interface is freed, which waits for this callback.
        if (read->event != nullptr) quiet ? events::signal_quiet(read->event) : events::signal(read->event);
    }
    s.read_ended.notify_all();
}

// Null when the handle is not a live interface handle. Callers hold the state mutex, which keeps
// the returned object from being freed while they use it.
Interface* interface_of(const void* usb) {
    return static_cast<Interface*>(handles::object(usb, handles::Kind::usb_interface));
}

OpenDevice* device_of_file(const void* file) {
    return static_cast<OpenDevice*>(handles::object(file, handles::Kind::file));
}

// Ends every read of the interface: cancels those in flight and waits until
// each callback has run, so none completes into a record afterwards.
void end_reads_locked(State& s, std::unique_lock<std::mutex>& lock, Interface* usb) {
    // Cancelling only asks for the end of a transfer; its callback still comes later, on the event
    // thread. The wait gives up the mutex meanwhile, which read_done needs to clear in_flight.
    for (const auto& read : usb->reads) {
        if (read->in_flight) libusb_cancel_transfer(read->transfer);
    }
    s.read_ended.wait(lock, [usb] {
        for (const auto& read : usb->reads) {
            if (read->in_flight) return false;
        }
        return true;
    });
}

// Cancels the interface's bulk OUT transfers in flight and waits for their
// callbacks, so none runs on a released interface.
void end_writes_locked(State& s, std::unique_lock<std::mutex>& lock, Interface* usb) {
    for (lu::Write* write = usb->writes; write != nullptr; write = write->next) {
        libusb_cancel_transfer(write->transfer);
    }
    s.write_ended.wait(lock, [usb] { return usb->writes == nullptr; });
}

void free_interface_locked(State& s, std::unique_lock<std::mutex>& lock, Interface* usb) {
    end_writes_locked(s, lock, usb);
    end_reads_locked(s, lock, usb);
    for (const auto& read : usb->reads) libusb_free_transfer(read->transfer);
    handles::close(usb->handle, handles::Kind::usb_interface);
    usb->device->usb = nullptr;
    delete usb;
}

// The live interface's device handle, or null.
libusb_device_handle* usable(const void* usb) {
    // The mutex covers only the lookup. The synchronous transfers that use the result run without
    // it, so a long one does not hold up read_done or calls for other adapters.
    State& s = lu::state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const Interface* interface = interface_of(usb);
    return interface != nullptr ? interface->device->handle : nullptr;
}

bool has_bulk_endpoint(const OpenDevice& device, uint8_t address) {
    for (const lu::Endpoint& endpoint : device.endpoints) {
        // The address includes the direction bit, so 0x81 and 0x01 are different endpoints.
        if (endpoint.address == address && endpoint.type == static_cast<uint8_t>(PipeType::bulk)) return true;
    }
    return false;
}

}  // namespace

bool open_file(const tamber_wchar* path, tamber_handle* file, bool* denied) {
    UsbLocation location;
    if (file == nullptr) return false;
    if (!resolve_path(path, max_path_units, &location)) return false;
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
    const int result = device != nullptr && read_first_interface(device, open.get())
                           ? libusb_open(device, &open->handle)
                           : LIBUSB_ERROR_NOT_FOUND;
    // The device node's mode refused us: without the udev rule, the user's
    // case, which "in use" would misname.
    if (result == LIBUSB_ERROR_ACCESS && denied != nullptr) *denied = true;
    const bool opened = result == LIBUSB_SUCCESS;
    if (device != nullptr) libusb_unref_device(device);
    if (!opened || !claim(open.get())) {
        if (open->handle != nullptr) libusb_close(open->handle);
        lu::release_context();
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        open->file = handles::open(handles::Kind::file, open.get());
        if (open->file == nullptr) {
            unclaim(open.get());
            libusb_close(open->handle);
            lu::release_context();
            return false;
        }
        *file = open->file;
        s.open.push_back(std::move(open));
    }
    lu::adapter_opened();
    return true;
}

bool initialize(tamber_handle file, tamber_winusb_handle* usb) {
    if (usb == nullptr) return false;
    State& s = lu::state();
    std::lock_guard<std::mutex> lock(s.mutex);
    OpenDevice* device = device_of_file(file);
    // A file carries at most one interface handle at a time; a second call fails until the first
    // is freed.
    if (device == nullptr || device->usb != nullptr) return false;
    auto interface = std::make_unique<Interface>();
    interface->device = device;
    interface->handle = handles::open(handles::Kind::usb_interface, interface.get());
    if (interface->handle == nullptr) return false;
    // Ownership passes to the device's plain pointer only once the handle exists, so a failure
    // above frees the object by itself. free_interface_locked deletes it later.
    device->usb = interface.release();
    *usb = device->usb->handle;
    return true;
}

bool query_interface(tamber_winusb_handle usb, InterfaceInfo* info) {
    State& s = lu::state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const Interface* interface = interface_of(usb);
    if (interface == nullptr || info == nullptr) return false;
    // Answered from what open_file recorded, without a transfer, so it works even after the
    // adapter was unplugged.
    info->interface_number = interface->device->interface_number;
    info->num_endpoints = static_cast<uint8_t>(interface->device->endpoints.size());
    return true;
}

bool query_pipe(tamber_winusb_handle usb, uint8_t index, PipeInfo* info) {
    State& s = lu::state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const Interface* interface = interface_of(usb);
    if (interface == nullptr || info == nullptr || index >= interface->device->endpoints.size()) return false;
    info->type = static_cast<PipeType>(interface->device->endpoints[index].type);
    info->pipe_id = interface->device->endpoints[index].address;
    return true;
}

void free_interface(tamber_winusb_handle usb) {
    State& s = lu::state();
    std::unique_lock<std::mutex> lock(s.mutex);
    Interface* interface = interface_of(usb);
    if (interface != nullptr) free_interface_locked(s, lock, interface);
}

// The reads are the interface's own; the slots need not be looked at.
void abort_reads(tamber_winusb_handle usb, uint8_t, tamber_rx_slot*, uint32_t) {
    // Unlike free_interface, this leaves the interface and its Read objects in place, so reads can
    // be posted again afterwards. An unknown handle is ignored.
    State& s = lu::state();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (Interface* interface = interface_of(usb)) end_reads_locked(s, lock, interface);
}

void close_handle(tamber_handle handle) {
    State& s = lu::state();
    std::unique_lock<std::mutex> lock(s.mutex);
    OpenDevice* device = device_of_file(handle);
    // One call closes both kinds of handle: what is not an open file is passed on as an event.
    if (device == nullptr) {
        events::close(handle);
        return;
    }
    // Reads still in flight use the device handle, so they have to end before it is closed below.
    if (device->usb != nullptr) free_interface_locked(s, lock, device->usb);
    handles::close(handle, handles::Kind::file);
    // Ownership leaves the shared list under the mutex, and the libusb calls then run without it.
    // By then neither the handle table nor the list leads to this device.
    std::unique_ptr<OpenDevice> closing;
    for (auto& open : s.open) {
        if (open.get() == device) closing = std::move(open);
    }
    // The move above left a null entry in the list; this removes it.
    s.open.erase(std::remove(s.open.begin(), s.open.end(), nullptr), s.open.end());
    lock.unlock();
    // Takes the steps of open_file back in reverse: the interface needs the open handle, and the
    // handle needs the context, so the context goes last.
    unclaim(closing.get());
    libusb_close(closing->handle);
    lu::adapter_closed();
    lu::release_context();
}

bool control_transfer(tamber_winusb_handle usb, const SetupPacket& setup, void* buffer, uint16_t length,
                      uint32_t* transferred) {
    // Zeroed before any check, so a failed call does not leave the caller an old count.
    if (transferred != nullptr) *transferred = 0;
    libusb_device_handle* handle = usable(usb);
    if (handle == nullptr || (buffer == nullptr && length > 0)) return false;
    // No time limit of the layer's own: a request waits for the adapter.
    const int result = libusb_control_transfer(handle, setup.request_type, setup.request, setup.value,
                                               setup.index, static_cast<unsigned char*>(buffer), length, 0);
    // A negative result is a libusb error code; otherwise it is the number of data bytes, without
    // the setup packet, and may be less than `length`.
    if (result < 0) return false;
    if (transferred != nullptr) *transferred = static_cast<uint32_t>(result);
    return true;
}

bool write_pipe(tamber_winusb_handle usb, uint8_t pipe, const void* buffer, uint32_t length,
                uint32_t* transferred) {
    if (transferred != nullptr) *transferred = 0;
    libusb_device_handle* handle = usable(usb);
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

// --- Bulk OUT transfers in flight together -------------------------------

namespace {

using lu::Write;
static_assert(sizeof(Write) <= sizeof(WriteSlot), "a slot holds the asynchronous write");
static_assert(alignof(Write) <= alignof(WriteSlot), "a slot holds the asynchronous write");

Write& async_write(WriteSlot* slot) { return *reinterpret_cast<Write*>(slot->opaque); }

void unlist(Write* write) {
    for (Write** at = &write->interface->writes; *at != nullptr; at = &(*at)->next) {
        if (*at == write) {
            *at = write->next;
            return;
        }
    }
}

// Its callback runs on the event thread.
void LIBUSB_CALL write_done(libusb_transfer* transfer) {
    auto* write = static_cast<Write*>(transfer->user_data);
    State& s = lu::state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        write->ok = transfer->status == LIBUSB_TRANSFER_COMPLETED;
        write->actual = write->ok ? static_cast<uint32_t>(transfer->actual_length) : 0;
        write->in_flight = false;
        unlist(write);
    }
    s.write_ended.notify_all();
}

}  // namespace

// The transfers are made once per batch; libusb itself allocates what each
// submission needs, as it does for every transfer.
bool prepare_writes(tamber_winusb_handle, WriteSlot* slots, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        Write& write = async_write(&slots[i]);
        write = Write{libusb_alloc_transfer(0), nullptr, nullptr, false, false, 0};
        if (write.transfer == nullptr) {
            release_writes(nullptr, slots, i);
            return false;
        }
    }
    return true;
}

void release_writes(tamber_winusb_handle, WriteSlot* slots, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) libusb_free_transfer(async_write(&slots[i]).transfer);
}

bool begin_write(tamber_winusb_handle usb, uint8_t pipe, const void* buffer, uint32_t length,
                 WriteSlot* slot) {
    Write& write = async_write(slot);
    State& s = lu::state();
    std::lock_guard<std::mutex> lock(s.mutex);
    Interface* interface = interface_of(usb);
    if (interface == nullptr || write.in_flight || (pipe & 0x80) != 0 || (buffer == nullptr && length > 0) ||
        length > INT32_MAX) {
        return false;
    }
    // libusb takes a non-const buffer for both directions; an OUT transfer
    // only reads it.
    libusb_fill_bulk_transfer(write.transfer, interface->device->handle, pipe,
                              static_cast<unsigned char*>(const_cast<void*>(buffer)),
                              static_cast<int>(length), write_done, &write, 0);
    write.ok = false;
    write.actual = 0;
    if (libusb_submit_transfer(write.transfer) != LIBUSB_SUCCESS) return false;
    write.in_flight = true;
    write.interface = interface;
    write.next = interface->writes;
    interface->writes = &write;
    return true;
}

bool end_write(tamber_winusb_handle, WriteSlot* slot, uint32_t* transferred) {
    Write& write = async_write(slot);
    State& s = lu::state();
    std::unique_lock<std::mutex> lock(s.mutex);
    s.write_ended.wait(lock, [&write] { return !write.in_flight; });
    if (transferred != nullptr) *transferred = write.actual;
    const bool ok = write.ok;
    write.ok = false;
    return ok;
}

void abort_writes(tamber_winusb_handle, uint8_t, WriteSlot* slots, uint32_t count) {
    State& s = lu::state();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (uint32_t i = 0; i < count; ++i) {
        Write& write = async_write(&slots[i]);
        if (write.in_flight) libusb_cancel_transfer(write.transfer);
    }
}

namespace {

PostResult post_read(tamber_winusb_handle usb, uint8_t pipe, void* buffer, uint32_t length,
                     tamber_overlapped* overlapped) {
    if (overlapped == nullptr) return PostResult::failed;
    State& s = lu::state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const tamber_handle event = overlapped::event(overlapped);
    // Whatever becomes of the post, the slot shows no completion until a read
    // posted now completes.
    const bool live_event = event == nullptr || events::reset(event);
    Interface* interface = interface_of(usb);
    if (interface == nullptr || buffer == nullptr || !live_event || (pipe & 0x80) == 0 ||
        !has_bulk_endpoint(*interface->device, pipe) || length > INT32_MAX) {
        return PostResult::failed;
    }
    Read* read = nullptr;
    for (const auto& slot : interface->reads) {
        if (slot->overlapped == overlapped) read = slot.get();
    }
    if (read == nullptr) {
        auto made = std::make_unique<Read>();
        made->transfer = libusb_alloc_transfer(0);
        if (made->transfer == nullptr) return PostResult::failed;
        made->interface = interface;
        made->overlapped = overlapped;
        read = made.get();
        interface->reads.push_back(std::move(made));
    }
    if (read->in_flight) return PostResult::failed;
    libusb_fill_bulk_transfer(read->transfer, interface->device->handle, pipe,
                              static_cast<unsigned char*>(buffer), static_cast<int>(length), read_done, read,
                              0);
    read->event = event;
    overlapped::write_status(overlapped, overlapped::status_pending, 0);
    if (libusb_submit_transfer(read->transfer) != LIBUSB_SUCCESS) {
        overlapped::write_status(overlapped, overlapped::status_failed, 0);
        return PostResult::failed;
    }
    read->in_flight = true;
    return PostResult::queued;
}

}  // namespace

PostResult read_pipe(tamber_winusb_handle usb, uint8_t pipe, void* buffer, uint32_t length,
                     tamber_overlapped* overlapped) {
    return post_read(usb, pipe, buffer, length, overlapped);
}

void quiet_completions(tamber_winusb_handle usb, QuietTest quiet, uint32_t keep_posted) {
    State& s = lu::state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (Interface* interface = interface_of(usb)) {
        // Both values change under the mutex that read_done holds, so a completion sees the old
        // pair or the new one, not a mixture.
        interface->quiet = quiet;
        interface->keep_posted = keep_posted;
    }
}

bool overlapped_result(tamber_winusb_handle usb, tamber_overlapped* overlapped, uint32_t* transferred) {
    if (transferred != nullptr) *transferred = 0;
    if (overlapped == nullptr) return false;
    State& s = lu::state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The handle is only checked for being live; the outcome comes from the overlapped record
    // alone. A read still pending gives false, as a failed one does.
    if (interface_of(usb) == nullptr) return false;
    uint32_t bytes = 0;
    if (!overlapped::succeeded(overlapped, &bytes)) return false;
    if (transferred != nullptr) *transferred = bytes;
    return true;
}

}  // namespace tamber::usb

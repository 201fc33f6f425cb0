#include "testbed.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace tamber::winusb_testbed {

uint32_t Testbed::aborted = 0;
uint32_t Testbed::late = 0;

Testbed& Testbed::instance() {
    static Testbed* testbed = new Testbed();  // never destroyed: calls may come during exit
    return *testbed;
}

// The prefix was made with the defaults plugged in; this process gives them
// their models.
Testbed::Testbed() {
    for (uint32_t n = 0; n < default_adapters; ++n) adapters.push_back(make(n, n, std::wstring{}, 0));
    attached_ = serials_ = default_adapters;
    const char* completion_mode = std::getenv("TAMBER_TESTBED_COMPLETION");
    if (completion_mode != nullptr && std::strcmp(completion_mode, "at_once") == 0) {
        completion = Completion::at_once;
    }
}

std::unique_ptr<Adapter> Testbed::make(uint32_t number, uint32_t serial, const std::wstring& path,
                                       uint8_t bus_number) {
    auto adapter = std::make_unique<Adapter>(&bus, bus_number);
    adapter->serial = serial_of(serial);
    adapter->path = path.empty() ? generated_path(number) : path;
    adapter->instance = instance_for(adapter->path, adapter->serial);
    adapter->node_name = node_name_of(adapter->path);
    adapter->listed_node = node_name_of(listed_path(adapter->instance));
    return adapter;
}

bool Testbed::plug(const Adapter& adapter) {
    if (!register_adapter(adapter.serial, adapter.instance, adapter.path)) return false;
    // A path wine cannot resolve to a file is listed all the same; only its
    // open fails.
    create_node(adapter.serial, {adapter.node_name, adapter.listed_node});
    return true;
}

void Testbed::adopt_defaults() {
    if (!defaults_pending_) return;
    defaults_pending_ = false;
    reset();
}

Adapter* Testbed::attach(const std::wstring& path, uint8_t bus_number) {
    adopt_defaults();
    auto adapter = make(attached_++, serials_++, path, bus_number);
    if (!plug(*adapter)) return nullptr;
    adapters.push_back(std::move(adapter));
    return adapters.back().get();
}

void Testbed::reset() {
    defaults_pending_ = false;
    for (auto& adapter : adapters) {
        if (!adapter->unplugged) unplug(adapter.get());
    }
    unregister_all();
    // Interface handles still held keep their adapters alive; the test
    // interface no longer finds them.
    static std::vector<std::unique_ptr<Adapter>> retired;
    for (auto& adapter : adapters) retired.push_back(std::move(adapter));
    adapters.clear();
    attached_ = 0;
}

void Testbed::unplug(Adapter* adapter) {
    adapter->unplugged = true;
    adapter->model.unplug();
    unregister_adapter(adapter->serial, adapter->instance);
    move_node(adapter->serial, false);
    if (Interface* iface = adapter->held) {
        while (!iface->reads.empty()) {
            complete(iface->reads.front(), status_device_gone, 0);
            iface->reads.pop_front();
        }
    }
}

Adapter* Testbed::find(const void* adapter) {
    for (auto& candidate : adapters) {
        if (candidate.get() == adapter) return candidate.get();
    }
    return nullptr;
}

Adapter* Testbed::by_serial(const std::wstring& serial) {
    if (serial.empty()) return nullptr;
    for (auto& candidate : adapters) {
        if (!candidate->unplugged && candidate->serial == serial) return candidate.get();
    }
    return nullptr;
}

void Testbed::pump() {
    for (auto& adapter : adapters) {
        Interface* iface = adapter->held;
        if (iface == nullptr || adapter->unplugged) continue;
        while (!iface->reads.empty() && adapter->model.queued() > 0) {
            const Read read = iface->reads.front();
            iface->reads.pop_front();
            // A read too small for one record would overflow on the wire.
            if (read.length < TAMBER_FRAME_SIZE) {
                complete(read, status_unsuccessful, 0);
                continue;
            }
            complete(read, status_success, adapter->model.bulk_in(read.buffer, read.length));
        }
    }
}

// As the platform completes a read: the count, then the status, then the
// event. The record may sit unaligned, so its fields are written bytewise.
void Testbed::complete(Read read, uint32_t status, uint32_t length) {
    const ULONG_PTR count = length;
    const ULONG_PTR internal = status;
    std::memcpy(read.overlapped + offsetof(OVERLAPPED, InternalHigh), &count, sizeof count);
    std::memcpy(read.overlapped + offsetof(OVERLAPPED, Internal), &internal, sizeof internal);
    HANDLE event;
    std::memcpy(&event, read.overlapped + offsetof(OVERLAPPED, hEvent), sizeof event);
    if (status == status_cancelled) ++aborted;
    if (event != nullptr && !SetEvent(event)) ++late;
}

}  // namespace tamber::winusb_testbed

#include "libusb_state.h"

#include <atomic>
#include <cstring>
#include <thread>

namespace tamber::usb::lu {
namespace {

struct Session {
    std::mutex mutex;
    libusb_context* context = nullptr;
    uint32_t users = 0;
    uint32_t open_adapters = 0;
    std::atomic<bool> stop{false};
    std::thread events;
};

Session& session() {
    static Session* const instance = new Session;
    return *instance;
}

void handle_events(libusb_context* context, const std::atomic<bool>* stop) {
    while (!stop->load()) libusb_handle_events_completed(context, nullptr);
}

constexpr size_t status_offset = 0;
constexpr size_t bytes_offset = 8;
constexpr size_t event_offset = 16;

}  // namespace

uintptr_t State::add(Entry entry) {
    const uintptr_t handle = next_;
    next_ += 0x10;
    entries_.emplace(handle, std::move(entry));
    return handle;
}

Entry* State::find(uintptr_t handle, Kind kind) {
    const auto found = entries_.find(handle);
    return found != entries_.end() && found->second.kind == kind ? &found->second : nullptr;
}

void State::remove(uintptr_t handle) { entries_.erase(handle); }

OpenDevice* State::device_at(const std::u16string& path) {
    for (auto& [handle, entry] : entries_) {
        if (entry.kind == Kind::file && entry.device->path == path) return entry.device.get();
    }
    return nullptr;
}

void State::signal(uintptr_t event) {
    Entry* entry = find(event, Kind::event);
    if (entry != nullptr) entry->signalled = true;
    changed.notify_all();
}

State& state() {
    static State* const instance = new State;
    return *instance;
}

libusb_context* acquire_context() {
    Session& s = session();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.users == 0 && libusb_init(&s.context) != LIBUSB_SUCCESS) {
        s.context = nullptr;
        return nullptr;
    }
    ++s.users;
    return s.context;
}

void release_context() {
    Session& s = session();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.users == 0 || --s.users != 0) return;
    libusb_exit(s.context);
    s.context = nullptr;
}

void adapter_opened() {
    Session& s = session();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.open_adapters++ != 0) return;
    s.stop = false;
    s.events = std::thread(handle_events, s.context, &s.stop);
}

void adapter_closed() {
    Session& s = session();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.open_adapters == 0 || --s.open_adapters != 0) return;
    s.stop = true;
    // The interruption stays pending until handled, so a thread that has
    // not yet entered libusb's wait leaves it at once.
    libusb_interrupt_event_handler(s.context);
    s.events.join();
}

void write_status(tamber_overlapped* overlapped, uint64_t status, uint64_t bytes) {
    std::memcpy(overlapped->opaque + status_offset, &status, sizeof status);
    std::memcpy(overlapped->opaque + bytes_offset, &bytes, sizeof bytes);
}

void read_status(const tamber_overlapped* overlapped, uint64_t* status, uint64_t* bytes) {
    std::memcpy(status, overlapped->opaque + status_offset, sizeof *status);
    std::memcpy(bytes, overlapped->opaque + bytes_offset, sizeof *bytes);
}

void write_event(tamber_overlapped* overlapped, uintptr_t event) {
    const uint64_t value = event;
    std::memcpy(overlapped->opaque + event_offset, &value, sizeof value);
}

uintptr_t read_event(const tamber_overlapped* overlapped) {
    uint64_t value;
    std::memcpy(&value, overlapped->opaque + event_offset, sizeof value);
    return static_cast<uintptr_t>(value);
}

}  // namespace tamber::usb::lu

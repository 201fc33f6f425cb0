/*
 * Shares one libusb context and one event thread through two counts under one mutex. The first
 * acquire_context starts libusb and the last release_context ends it; the first adapter_opened
 * starts the thread and the last adapter_closed joins it. The thread runs on the shared context,
 * so a context must be held from before adapter_opened until after adapter_closed.
 */
#include "libusb_state.h"

#include <atomic>
#include <thread>

#include "layer_hooks.h"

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

// Not destroyed at exit, since destroying a std::thread that is still joinable would terminate the
// process.
Session& session() {
    static Session* const instance = new Session;
    return *instance;
}

void handle_events(libusb_context* context, const std::atomic<bool>* stop) {
    while (!stop->load()) libusb_handle_events_completed(context, nullptr);
}

}  // namespace

uint32_t Interface::in_flight() const {
    uint32_t count = 0;
    for (const auto& read : reads) count += read->in_flight ? 1 : 0;
    return count;
}

OpenDevice* State::device_at(const std::u16string& path) {
    for (const auto& device : open) {
        if (device->path == path) return device.get();
    }
    return nullptr;
}

State& state() {
    static State* const instance = new State;
    return *instance;
}

libusb_context* acquire_context() {
    before_libusb();
    Session& s = session();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.users == 0 && libusb_init(&s.context) != LIBUSB_SUCCESS) {
        s.context = nullptr;
        return nullptr;
    }
    // Counted only after a successful start, so a failed call needs no release and the next one
    // tries again.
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
    // Set before the interruption: a thread woken first could still read false and go back to
    // waiting.
    s.stop = true;
    // The interruption stays pending until handled, so a thread that has
    // not yet entered libusb's wait leaves it at once.
    libusb_interrupt_event_handler(s.context);
    // Joins with the mutex held, so code on the event thread must not call functions that lock it.
    s.events.join();
}

bool event_thread_running() {
    Session& s = session();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.events.joinable();
}

}  // namespace tamber::usb::lu

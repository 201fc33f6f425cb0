#include "emulator.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "usb/common/events.h"
#include "usb/common/overlapped.h"
#include "usb_link.h"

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

// The posted reads vanish with no status written and no event signalled; fail_reads is the one
// that completes them as failed.
void drop_reads(tamber_emu_adapter& adapter) { adapter.reads.clear(); }

}  // namespace

// Armed with left at 2, two calls return false and the third and later ones true. The counter
// stops at 0, so it never wraps.
bool Countdown::take() {
    if (!armed) return false;
    if (left == 0) return true;
    --left;
    return false;
}

void Signals::add(tamber_handle event) { link::signal(event, false); }
void Signals::add_quiet(tamber_handle event) { link::signal(event, true); }

Emulator::Emulator() {
    // Application developers get a bus paced as a real one; the library's
    // own suites and benchmarks that need speed ask for unpaced.
    const char* timing = std::getenv("TAMBER_EMU_BUS_TIMING");
    const int mode = timing != nullptr && std::strcmp(timing, "unpaced") == 0 ? TAMBER_EMU_BUS_UNPACED
                                                                              : TAMBER_EMU_BUS_REALTIME;
    if (timing != nullptr && mode == TAMBER_EMU_BUS_REALTIME && std::strcmp(timing, "realtime") != 0) {
        std::fprintf(stderr,
                     "tamber emulator: TAMBER_EMU_BUS_TIMING=%s is neither realtime nor unpaced; realtime\n",
                     timing);
    }
    for (auto& t : timing_) t.store(mode);
    // Instant unless asked: the suites count on transfers that end at once.
    const char* usb_link = std::getenv("TAMBER_EMU_USB_LINK");
    const bool highspeed = usb_link != nullptr && std::strcmp(usb_link, "highspeed") == 0;
    if (usb_link != nullptr && !highspeed && std::strcmp(usb_link, "instant") != 0) {
        std::fprintf(stderr,
                     "tamber emulator: TAMBER_EMU_USB_LINK=%s is neither instant nor highspeed; instant\n",
                     usb_link);
    }
    link::set_mode(highspeed ? link::Mode::highspeed : link::Mode::instant);
    // What the TX queues hold goes out before the process ends, as a real
    // adapter sends what it took; then the shared bus is left.
    std::atexit([] { emulator().at_exit(); });
    attach(nullptr, 0);
    attach(nullptr, 0);
    if (const char* name = std::getenv("TAMBER_EMU_SHARED_BUS")) {
        std::string error;
        if (!share(name, &error)) {
            std::fprintf(stderr,
                         "tamber emulator: TAMBER_EMU_SHARED_BUS: %s; the buses are this process's own\n",
                         error.c_str());
        }
    }
}

bool Emulator::share(const char* name, std::string* error) {
    return shared_.join(
        name,
        [this](uint8_t bus, const tamber_frame& frame, const ChannelRates& rates) {
            // Rates are compared only when this process runs the bus in realtime and the sender
            // gave real ones. A negative nominal rate, as transmit sends, means there are none to
            // match.
            const bool check = timing(bus) == TAMBER_EMU_BUS_REALTIME && rates.nominal >= 0;
            deliver(nullptr, bus, frame, check ? &rates : nullptr, false);
        },
        error);
}

PacedBus& Emulator::paced(uint8_t bus_number) {
    std::lock_guard<std::mutex> lock(paced_mutex_);
    auto& bus = paced_[bus_number];
    if (!bus) {
        bus = std::make_unique<PacedBus>(
            [this, bus_number](const void* sender, const tamber_frame& frame, const ChannelRates& rates,
                               uint64_t turn) {
                shared_.await_before(bus_number, turn);
                deliver(static_cast<const tamber_emu_adapter*>(sender), bus_number, frame, &rates, true);
                shared_.send(bus_number, frame, rates, turn);
                shared_.carried(bus_number, turn);
            },
            PacedBus::Line{
                [this, bus_number](uint64_t key) { shared_.bid(bus_number, key); },
                [this, bus_number](uint64_t key, int64_t start_ns, int64_t duration_ns, TurnClaim* claim) {
                    return shared_.take(bus_number, key, start_ns, duration_ns, claim);
                }});
    }
    return *bus;
}

void Emulator::at_exit() {
    std::vector<PacedBus*> buses;
    {
        std::lock_guard<std::mutex> lock(paced_mutex_);
        for (auto& bus : paced_) {
            if (bus) buses.push_back(bus.get());
        }
    }
    int64_t queued = 0;
    for (PacedBus* bus : buses) queued += bus->queued_ns();
    const int64_t deadline = steady_ns() + queued + exit_margin_ns;
    for (PacedBus* bus : buses) bus->drain(deadline);
    shared_.leave();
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
        // The number is the count of adapters attached so far, so the first gets 0, and numbering
        // starts again after a reset.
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
            Signals signals;
            std::lock_guard<tamber::emu::SpinLock> lock(adapter->lock);
            // As an unplug does: a read waiting on a removed adapter ends now.
            fail_reads(*adapter, signals);
            if (adapter->file != nullptr) close_file(*adapter, adapter->file);
            model = std::move(adapter->model);
        }
    }
    adapters_.clear();
    discovery = DiscoveryFaults{};
}

void Emulator::take_over() {
    // Only the first call resets; later ones must leave the adapters a test has attached.
    if (taken_over_) return;
    taken_over_ = true;
    reset();
}

// Compares addresses without following the pointer, so a stale one simply yields null.
tamber_emu_adapter* Emulator::find_adapter(const tamber_emu_adapter* adapter) const {
    const auto it = std::find(adapters_.begin(), adapters_.end(), adapter);
    return it != adapters_.end() ? *it : nullptr;
}

// Membership goes first, so a frame already on its way is dropped by deliver's sender check. The
// two locks are taken one after the other, never nested.
void Emulator::leave_bus(tamber_emu_adapter* adapter) {
    {
        std::lock_guard<std::mutex> lock(bus_mutex_);
        on_bus_.erase(std::remove(on_bus_.begin(), on_bus_.end(), adapter), on_bus_.end());
    }
    // Its frames still waiting for a paced bus never go out.
    std::lock_guard<std::mutex> lock(paced_mutex_);
    for (auto& bus : paced_) {
        if (bus) bus->forget(adapter);
    }
}

void Emulator::transmit(const tamber_emu_adapter* sender, uint8_t bus_number, const tamber_frame& frame) {
    deliver(sender, bus_number, frame, nullptr, false);
    shared_.send(bus_number, frame, ChannelRates{-1, -1, false});
}

void Emulator::send(const tamber_emu_adapter* sender, uint8_t bus_number, const tamber_frame* frames,
                    const ChannelRates* rates, uint32_t count) {
    if (timing(bus_number) == TAMBER_EMU_BUS_REALTIME) {
        for (uint32_t i = 0; i < count; ++i) paced(bus_number).submit(sender, frames[i], rates[i]);
        return;
    }
    deliver(sender, bus_number, frames, count, nullptr, false);
    for (uint32_t i = 0; i < count; ++i) shared_.send(bus_number, frames[i], rates[i]);
}

void Emulator::deliver(const tamber_emu_adapter* sender, uint8_t bus_number, const tamber_frame& frame,
                       const ChannelRates* rates, bool echo) {
    deliver(sender, bus_number, &frame, 1, rates, echo);
}

void Emulator::deliver(const tamber_emu_adapter* sender, uint8_t bus_number, const tamber_frame* frames,
                       uint32_t count, const ChannelRates* rates, bool echo) {
    std::lock_guard<std::mutex> bus_lock(bus_mutex_);
    // A frame whose sender was removed or unplugged while the frame held a
    // paced bus never went out: a test's reset must not hear the last test's frames.
    if (sender != nullptr && std::find(on_bus_.begin(), on_bus_.end(), sender) == on_bus_.end()) return;
    for (tamber_emu_adapter* member : on_bus_) {
        const bool own = member == sender;
        if (own && !echo) continue;
        Signals signals;
        std::lock_guard<tamber::emu::SpinLock> lock(member->lock);
        if (!member->usable() || member->model->bus_number() != bus_number) continue;
        for (uint32_t i = 0; i < count; ++i) {
            if (own) {
                member->model->echo(frames[i]);
            } else {
                member->model->receive_from_bus(frames[i], rates);
            }
        }
        pump(*member, signals);
    }
}

void Emulator::pump(tamber_emu_adapter& adapter, Signals& signals) {
    if (adapter.model == nullptr) return;
    auto& reads = adapter.reads;
    // With 13 records queued and three 480-byte reads posted, the reads finish with 480, 480 and
    // 80 bytes, since bulk_in gives at most 6 records of 80.
    while (!reads.empty() && adapter.model->queued() > 0) {
        const PendingRead read = reads.front();
        reads.pop_front();
        // A read too small for one record would overflow on the wire.
        if (read.length < TAMBER_FRAME_SIZE) {
            // The undersized read fails without consuming a record, and the next read gets it.
            complete(adapter, read, false, 0, signals);
            continue;
        }
        complete(adapter, read, true, adapter.model->bulk_in(read.buffer, read.length), signals);
    }
}

void Emulator::complete(const tamber_emu_adapter& adapter, const PendingRead& read, bool ok, uint32_t bytes,
                        Signals& signals) {
    namespace overlapped = usb::overlapped;
    // The status is written before the signal, so a woken reader finds its result in place.
    overlapped::write_status(read.overlapped, ok ? overlapped::status_success : overlapped::status_failed,
                             ok ? bytes : 0);
    // The read is already off the queue, so the size counts those still posted: with keep_posted
    // at 2, a completion leaving 3 may be quiet, one leaving 2 wakes normally. Failures always
    // wake.
    if (ok && adapter.quiet != nullptr && adapter.reads.size() > adapter.keep_posted &&
        adapter.quiet(read.buffer, bytes)) {
        signals.add_quiet(read.event);
    } else {
        signals.add(read.event);
    }
}

void Emulator::fail_reads(tamber_emu_adapter& adapter, Signals& signals) {
    while (!adapter.reads.empty()) {
        const PendingRead read = adapter.reads.front();
        adapter.reads.pop_front();
        complete(adapter, read, false, 0, signals);
    }
}

void Emulator::free_interface(tamber_emu_adapter& adapter, tamber_winusb_handle usb) {
    auto& interfaces = adapter.interfaces;
    const auto it = std::find(interfaces.begin(), interfaces.end(), usb);
    // An unknown or already freed handle changes nothing, so the posted reads survive a second
    // free.
    if (it == interfaces.end()) return;
    interfaces.erase(it);
    // The adapter has one read queue, so freeing any of its interfaces drops every posted read.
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
    // Frames the host left unread are no next opener's: stamped by the
    // counter before its open, they would read as hours ahead of it.
    if (adapter.model != nullptr) adapter.model->drop_queued();
}

AdapterLock::AdapterLock(const void* handle, usb::handles::Kind kind) {
    auto* adapter = static_cast<tamber_emu_adapter*>(usb::handles::object(handle, kind));
    if (adapter == nullptr) return;
    lock_ = std::unique_lock<SpinLock>(adapter->lock);
    // Handles are closed under this lock, so a handle live now stays live
    // until it is released.
    if (usb::handles::object(handle, kind) != adapter) {
        // Unlocked at once, so an object that tests false does not hold the adapter's lock for its
        // lifetime.
        lock_.unlock();
        return;
    }
    adapter_ = adapter;
}

}  // namespace tamber::emu

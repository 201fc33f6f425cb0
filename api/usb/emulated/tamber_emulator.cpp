// The exported test interface of the emulated adapters.
#include "tamber_emulator.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "emulator.h"
#include "tamber_emulator_shared.h"
#include "usb/common/events.h"
#include "usb/common/handle_table.h"
#include "usb/usb.h"
#include "usb_link.h"

namespace {

using tamber::emu::Emulator;
using tamber::emu::Signals;

// Runs `action` on a current adapter under the registry's and the adapter's
// locks; `fallback` otherwise. Reads it completes are signalled after both.
template <typename Result, typename Action>
Result with_adapter(const tamber_emu_adapter* adapter, Result fallback, Action action) {
    Emulator& emu = tamber::emu::emulator();
    // Declared ahead of the guards because locals are destroyed in reverse order: the adapter's
    // lock goes first, then the registry's, and the signals last.
    Signals signals;
    std::lock_guard<std::mutex> registry(emu.mutex);
    tamber_emu_adapter* found = emu.find_adapter(adapter);
    if (found == nullptr) return fallback;
    std::lock_guard<tamber::emu::SpinLock> lock(found->lock);
    return action(signals, *found);
}

// The same path for actions without a result: the 0 only gives with_adapter a type to return, and
// an adapter that is not current makes the call a silent no-op.
template <typename Action>
void on_adapter(const tamber_emu_adapter* adapter, Action action) {
    with_adapter(adapter, 0, [&](Signals& signals, tamber_emu_adapter& found) {
        action(signals, found);
        return 0;
    });
}

}  // namespace

extern "C" {

// Takes over the emulator before adding to it, both under one hold of the registry's lock, so no
// other holder gets in between. A null path is passed on as null rather than as an empty string,
// so attach() can tell the two apart.
tamber_emu_adapter* tamber_emu_attach(const char* path_utf8, uint8_t bus) {
    Emulator& emu = tamber::emu::emulator();
    std::lock_guard<std::mutex> lock(emu.mutex);
    emu.take_over();
    if (path_utf8 == nullptr) return emu.attach(nullptr, bus);
    const std::u16string path = tamber::emu::utf16_from_utf8(path_utf8);
    return emu.attach(&path, bus);
}

void tamber_emu_reset(void) {
    Emulator& emu = tamber::emu::emulator();
    std::lock_guard<std::mutex> lock(emu.mutex);
    emu.take_over();
    emu.reset();
}

// Takes the locks itself instead of going through with_adapter: leave_bus() runs with the
// registry's lock held but before the adapter's is taken. The model is then unplugged and the
// pending reads failed in one hold of the adapter's lock, so no other holder gets in between the
// two.
void tamber_emu_unplug(tamber_emu_adapter* adapter) {
    Emulator& emu = tamber::emu::emulator();
    Signals signals;
    std::lock_guard<std::mutex> registry(emu.mutex);
    tamber_emu_adapter* found = emu.find_adapter(adapter);
    if (found == nullptr) return;
    emu.leave_bus(found);
    std::lock_guard<tamber::emu::SpinLock> lock(found->lock);
    found->model->unplug();
    Emulator::fail_reads(*found, signals);
}

void tamber_emu_set_limits(tamber_emu_adapter* adapter, const tamber_capability* nominal,
                           const tamber_capability* data) {
    on_adapter(adapter, [&](Signals&, tamber_emu_adapter& a) { a.model->set_limits(nominal, data); });
}

void tamber_emu_set_config(tamber_emu_adapter* adapter, const tamber_device_config* config) {
    if (config == nullptr) return;
    on_adapter(adapter, [&](Signals&, tamber_emu_adapter& a) { a.model->set_config(*config); });
}

void tamber_emu_set_pipes(tamber_emu_adapter* adapter, uint8_t count, const uint8_t* types,
                          const uint8_t* ids) {
    // Null arrays are accepted with a count of 0, which hands the model an empty endpoint list.
    if (count > 0 && (types == nullptr || ids == nullptr)) return;
    on_adapter(adapter, [&](Signals&, tamber_emu_adapter& a) {
        std::vector<tamber::emu::Endpoint> endpoints;
        // The arrays run in parallel: types[i] and ids[i] make one endpoint, in the caller's
        // order. A count of 255 still ends, as i reaches 255 without wrapping.
        for (uint8_t i = 0; i < count; ++i) endpoints.push_back({types[i], ids[i]});
        a.model->set_endpoints(std::move(endpoints));
    });
}

void tamber_emu_set_interface_number(tamber_emu_adapter* adapter, uint8_t number) {
    on_adapter(adapter, [&](Signals&, tamber_emu_adapter& a) { a.model->set_interface_number(number); });
}

void tamber_emu_set_counter(tamber_emu_adapter* adapter, uint32_t now_us) {
    on_adapter(adapter, [&](Signals&, tamber_emu_adapter& a) { a.model->set_counter(now_us); });
}

uint32_t tamber_emu_counter(const tamber_emu_adapter* adapter) {
    return with_adapter(adapter, 0u, [](Signals&, tamber_emu_adapter& a) { return a.model->counter(); });
}

void tamber_emu_fail(tamber_emu_adapter* adapter, int fault, uint32_t arg) {
    Emulator& emu = tamber::emu::emulator();
    std::lock_guard<std::mutex> lock(emu.mutex);
    if (adapter == nullptr) {
        auto& d = emu.discovery;
        switch (fault) {
            case TAMBER_EMU_FAIL_GUID:
                d.guid = true;
                break;
            case TAMBER_EMU_FAIL_CLASS_DEVS:
                d.class_devs = true;
                break;
            case TAMBER_EMU_FAIL_ENUM:
                d.enumerate.insert(arg);
                break;
            case TAMBER_EMU_FAIL_DETAIL_SIZE:
                d.detail_size.insert(arg);
                break;
            case TAMBER_EMU_FAIL_DETAIL_QUERY:
                d.detail_query.insert(arg);
                break;
            case TAMBER_EMU_FAIL_DETAIL_ALLOC:
                d.detail_alloc.insert(arg);
                break;
            case TAMBER_EMU_FAIL_ALLOC_RECORD:
                d.alloc_record = {true, arg};
                break;
            default:
                break;
        }
        return;
    }
    tamber_emu_adapter* a = emu.find_adapter(adapter);
    if (a == nullptr) return;
    std::lock_guard<tamber::emu::SpinLock> adapter_lock(a->lock);
    auto& f = a->faults;
    switch (fault) {
        case TAMBER_EMU_FAIL_OPEN:
            f.open = true;
            break;
        case TAMBER_EMU_FAIL_OPEN_DENIED:
            f.open_denied = true;
            break;
        case TAMBER_EMU_FAIL_INIT:
            f.init = true;
            break;
        case TAMBER_EMU_FAIL_QUERY_INTERFACE:
            f.query_interface = true;
            break;
        case TAMBER_EMU_FAIL_QUERY_PIPE:
            f.query_pipe.insert(arg);
            break;
        case TAMBER_EMU_FAIL_REQUEST:
            a->model->stall_request(static_cast<uint8_t>(arg));
            break;
        case TAMBER_EMU_FAIL_POST_READ:
            f.post_read = {true, arg};
            break;
        case TAMBER_EMU_FAIL_WRITE:
            f.write = true;
            break;
        case TAMBER_EMU_FAIL_WRITE_ONE:
            f.write_one = {true, arg};
            break;
        case TAMBER_EMU_FAIL_NO_ACK:
            f.no_ack = true;
            break;
        default:
            break;
    }
}

void tamber_emu_short_reply(tamber_emu_adapter* adapter, uint8_t request, uint16_t length) {
    on_adapter(adapter, [&](Signals&, tamber_emu_adapter& a) { a.model->short_reply(request, length); });
}

void tamber_emu_set_reply(tamber_emu_adapter* adapter, uint8_t request, const void* bytes, uint16_t length) {
    if (bytes == nullptr && length > 0) return;
    // A longer reply is cut to TAMBER_EMU_REPLY_MAX without telling the caller. The explicit
    // uint16_t makes both arguments of std::min one type.
    const uint16_t kept = std::min<uint16_t>(length, TAMBER_EMU_REPLY_MAX);
    on_adapter(adapter, [&](Signals&, tamber_emu_adapter& a) {
        a.model->set_reply(request, static_cast<const uint8_t*>(bytes), kept);
    });
}

// Undoes tamber_emu_fail along the same split: null resets the discovery faults and touches no
// adapter. With an adapter, both its own faults and its model's are cleared, since stalled
// requests are set on the model.
void tamber_emu_clear_faults(tamber_emu_adapter* adapter) {
    if (adapter == nullptr) {
        Emulator& emu = tamber::emu::emulator();
        std::lock_guard<std::mutex> lock(emu.mutex);
        emu.discovery = tamber::emu::DiscoveryFaults{};
        return;
    }
    on_adapter(adapter, [](Signals&, tamber_emu_adapter& a) {
        a.faults = tamber::emu::AdapterFaults{};
        a.model->clear_faults();
    });
}

// Completes the oldest pending read with these bytes. The result says whether a read was used up,
// not whether it succeeded: 1 also when the data was too long for that read, 0 when nothing was
// pending, in which case the bytes are not kept for a later read.
uint8_t tamber_emu_deliver(tamber_emu_adapter* adapter, const void* bytes, uint32_t length) {
    if (length > TAMBER_RX_BUFFER_SIZE || (bytes == nullptr && length > 0)) return 0;
    return with_adapter(adapter, uint8_t{0}, [&](Signals& signals, tamber_emu_adapter& a) -> uint8_t {
        if (a.reads.empty()) return 0;
        // Copied, not referenced, because pop_front() destroys the entry before complete() uses
        // it.
        const tamber::emu::PendingRead read = a.reads.front();
        a.reads.pop_front();
        // More than the read takes would overflow it on the wire.
        if (length > read.length) {
            // A read of 512 bytes given 600 fails with length 0, and nothing is copied to its
            // buffer.
            Emulator::complete(a, read, false, 0, signals);
        } else {
            // A length of 0 completes the read successfully and empty; bytes may be null then, so
            // memcpy is skipped.
            if (length > 0) std::memcpy(read.buffer, bytes, length);
            Emulator::complete(a, read, true, length, signals);
        }
        return 1;
    });
}

uint8_t tamber_emu_deliver_failed(tamber_emu_adapter* adapter) {
    return with_adapter(adapter, uint8_t{0}, [](Signals& signals, tamber_emu_adapter& a) -> uint8_t {
        if (a.reads.empty()) return 0;
        const tamber::emu::PendingRead read = a.reads.front();
        a.reads.pop_front();
        Emulator::complete(a, read, false, 0, signals);
        return 1;
    });
}

void tamber_emu_bus_send(uint8_t bus, const tamber_frame* frame) {
    if (frame == nullptr) return;
    tamber::emu::emulator().transmit(nullptr, bus, *frame);
}

uint32_t tamber_emu_control_log(const tamber_emu_adapter* adapter, tamber_emu_control* out, uint32_t max) {
    return with_adapter(adapter, 0u, [&](Signals&, tamber_emu_adapter& a) {
        return tamber::emu::copy_log(a.model->control_log(), out, max);
    });
}

uint32_t tamber_emu_sent_frames(const tamber_emu_adapter* adapter, tamber_frame* out, uint32_t max) {
    return with_adapter(adapter, 0u, [&](Signals&, tamber_emu_adapter& a) {
        return tamber::emu::copy_log(a.model->sent_frames(), out, max);
    });
}

void tamber_emu_clear_logs(tamber_emu_adapter* adapter) {
    if (adapter == nullptr) {
        tamber::emu::clear_process_logs();
        return;
    }
    on_adapter(adapter, [](Signals&, tamber_emu_adapter& a) { a.model->clear_logs(); });
}

uint32_t tamber_emu_outstanding_reads(const tamber_emu_adapter* adapter) {
    return with_adapter(
        adapter, 0u, [](Signals&, tamber_emu_adapter& a) { return static_cast<uint32_t>(a.reads.size()); });
}

uint8_t tamber_emu_is_open(const tamber_emu_adapter* adapter) {
    return with_adapter(adapter, uint8_t{0}, [](Signals&, tamber_emu_adapter& a) {
        return static_cast<uint8_t>(a.file != nullptr);
    });
}

uint32_t tamber_emu_dropped(const tamber_emu_adapter* adapter) {
    return with_adapter(adapter, 0u, [](Signals&, tamber_emu_adapter& a) { return a.model->dropped(); });
}

uint32_t tamber_emu_queued(const tamber_emu_adapter* adapter) {
    return with_adapter(adapter, 0u, [](Signals&, tamber_emu_adapter& a) {
        return static_cast<uint32_t>(a.model->queued());
    });
}

// Writes the flags even when the channel is stopped, but leaves them untouched when the adapter is
// not current; the result is 0 in both cases, so a caller who needs the difference must preset
// *flags.
uint8_t tamber_emu_channel_started(const tamber_emu_adapter* adapter, uint8_t channel, uint32_t* flags) {
    return with_adapter(adapter, uint8_t{0}, [&](Signals&, tamber_emu_adapter& a) -> uint8_t {
        const tamber::emu::ChannelState& state = a.model->channel(channel);
        if (flags != nullptr) *flags = state.flags;
        return state.started ? 1 : 0;
    });
}

void tamber_emu_channel_timing(const tamber_emu_adapter* adapter, uint8_t channel, tamber_timing* nominal,
                               tamber_timing* data) {
    on_adapter(adapter, [&](Signals&, tamber_emu_adapter& a) {
        // Both timings are copied out in one hold of the adapter's lock, so they belong together.
        // Either pointer may be null, and neither target is written when the adapter is not
        // current.
        const tamber::emu::ChannelState& state = a.model->channel(channel);
        if (nominal != nullptr) *nominal = state.timing;
        if (data != nullptr) *data = state.data_timing;
    });
}

uint8_t tamber_emu_set_bus_timing(uint8_t bus, int mode) {
    if (mode != TAMBER_EMU_BUS_REALTIME && mode != TAMBER_EMU_BUS_UNPACED) return 0;
    tamber::emu::emulator().set_timing(bus, mode);
    return 1;
}

static_assert(TAMBER_EMU_OUT_PER_MICROFRAME == tamber::emu::link::out_per_microframe,
              "one microframe's carry");

uint8_t tamber_emu_set_usb_link(int mode) {
    namespace link = tamber::emu::link;
    if (mode != TAMBER_EMU_USB_LINK_INSTANT && mode != TAMBER_EMU_USB_LINK_HIGHSPEED) return 0;
    tamber::emu::emulator();  // its first use reads the environment, which must not undo this call
    link::set_mode(mode == TAMBER_EMU_USB_LINK_HIGHSPEED ? link::Mode::highspeed : link::Mode::instant);
    return 1;
}

uint8_t tamber_emu_share_bus(const char* name) {
    std::string error;
    // The reason for a failure ends with this local string; the caller learns only 0.
    return tamber::emu::emulator().share(name, &error) ? 1 : 0;
}

uint32_t tamber_emu_bus_errors(const tamber_emu_adapter* adapter) {
    return with_adapter(adapter, 0u, [](Signals&, tamber_emu_adapter& a) { return a.model->bus_errors(); });
}

}  // extern "C"

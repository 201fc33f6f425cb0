// The exported test interface of the emulated adapters.
#include "tamber_emulator.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "emulator.h"
#include "usb/common/events.h"
#include "usb/common/handle_table.h"
#include "usb/usb.h"

namespace {

using tamber::emu::Emulator;
using tamber::emu::Signals;

// UTF-8 to UTF-16; a malformed sequence becomes U+FFFD.
std::u16string utf16_from_utf8(const char* text) {
    std::u16string out;
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    while (*s != 0) {
        uint32_t code = 0xFFFD;
        size_t extra = 0;
        uint32_t lead = *s;
        if (lead < 0x80) {
            code = lead;
        } else if (lead >= 0xC2 && lead < 0xE0) {
            extra = 1, code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead < 0xF0) {
            extra = 2, code = lead & 0x0F;
        } else if (lead >= 0xF0 && lead < 0xF5) {
            extra = 3, code = lead & 0x07;
        }
        ++s;
        for (size_t i = 0; i < extra; ++i, ++s) {
            if ((*s & 0xC0) != 0x80) {
                code = 0xFFFD;
                break;
            }
            code = code << 6 | (*s & 0x3F);
        }
        const bool overlong = (extra == 2 && code < 0x800) || (extra == 3 && code < 0x10000);
        if (overlong || code > 0x10FFFF || (code >= 0xD800 && code < 0xE000)) code = 0xFFFD;
        if (code >= 0x10000) {
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
    }
    return out;
}

// Runs `action` on a current adapter under the registry's and the adapter's
// locks; `fallback` otherwise. Reads it completes are signalled after both.
template <typename Result, typename Action>
Result with_adapter(const tamber_emu_adapter* adapter, Result fallback, Action action) {
    Emulator& emu = tamber::emu::emulator();
    Signals signals;
    std::lock_guard<std::mutex> registry(emu.mutex);
    tamber_emu_adapter* found = emu.find_adapter(adapter);
    if (found == nullptr) return fallback;
    std::lock_guard<tamber::emu::SpinLock> lock(found->lock);
    return action(signals, *found);
}

template <typename Action>
void on_adapter(const tamber_emu_adapter* adapter, Action action) {
    with_adapter(adapter, 0, [&](Signals& signals, tamber_emu_adapter& found) {
        action(signals, found);
        return 0;
    });
}

uint32_t clamped(uint64_t total) { return total > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(total); }

template <typename Record, typename Log>
uint32_t copy_log(const Log& log, Record* out, uint32_t max) {
    const uint32_t n = out == nullptr ? 0 : std::min(max, log.kept());
    for (uint32_t i = 0; i < n; ++i) std::memcpy(&out[i], &log.at(i), sizeof(Record));
    return clamped(log.total());
}

static_assert(sizeof(tamber_emu_control) == sizeof(tamber::emu::ControlEntry), "control log entry");
static_assert(TAMBER_EMU_CONTROL_LOG_KEPT == tamber::emu::DeviceModel::ControlLog::bound,
              "control log bound");
static_assert(TAMBER_EMU_SENT_LOG_KEPT == tamber::emu::DeviceModel::SentLog::bound, "sent log bound");
static_assert(TAMBER_EMU_REPLY_MAX == sizeof(tamber_emu_control::data), "a set reply fits the control log");
static_assert(TAMBER_EMU_RELEASE_LOG_KEPT == tamber::usb::handles::release_log_bound, "release log bound");
static_assert(TAMBER_EMU_WAIT_LOG_KEPT == tamber::usb::events::wait_log_bound, "wait log bound");
static_assert(TAMBER_EMU_WAIT_TIMEOUT == tamber::usb::wait_timeout &&
                  TAMBER_EMU_WAIT_FAILED == tamber::usb::wait_failed,
              "wait results as the layer's");
static_assert(TAMBER_EMU_HANDLE_FILE == int(tamber::usb::handles::Kind::file) &&
                  TAMBER_EMU_HANDLE_INTERFACE == int(tamber::usb::handles::Kind::usb_interface) &&
                  TAMBER_EMU_HANDLE_EVENT == int(tamber::usb::handles::Kind::event) &&
                  TAMBER_EMU_HANDLE_DEVICE_SET == int(tamber::usb::handles::Kind::device_set),
              "handle kinds as the table's");

}  // namespace

extern "C" {

tamber_emu_adapter* tamber_emu_attach(const char* path_utf8, uint8_t bus) {
    Emulator& emu = tamber::emu::emulator();
    std::lock_guard<std::mutex> lock(emu.mutex);
    emu.take_over();
    if (path_utf8 == nullptr) return emu.attach(nullptr, bus);
    const std::u16string path = utf16_from_utf8(path_utf8);
    return emu.attach(&path, bus);
}

void tamber_emu_reset(void) {
    Emulator& emu = tamber::emu::emulator();
    std::lock_guard<std::mutex> lock(emu.mutex);
    emu.take_over();
    emu.reset();
}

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
    if (count > 0 && (types == nullptr || ids == nullptr)) return;
    on_adapter(adapter, [&](Signals&, tamber_emu_adapter& a) {
        std::vector<tamber::emu::Endpoint> endpoints;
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
        default:
            break;
    }
}

void tamber_emu_short_reply(tamber_emu_adapter* adapter, uint8_t request, uint16_t length) {
    on_adapter(adapter, [&](Signals&, tamber_emu_adapter& a) { a.model->short_reply(request, length); });
}

void tamber_emu_set_reply(tamber_emu_adapter* adapter, uint8_t request, const void* bytes, uint16_t length) {
    if (bytes == nullptr && length > 0) return;
    const uint16_t kept = std::min<uint16_t>(length, TAMBER_EMU_REPLY_MAX);
    on_adapter(adapter, [&](Signals&, tamber_emu_adapter& a) {
        a.model->set_reply(request, static_cast<const uint8_t*>(bytes), kept);
    });
}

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

uint8_t tamber_emu_deliver(tamber_emu_adapter* adapter, const void* bytes, uint32_t length) {
    if (length > TAMBER_RX_BUFFER_SIZE || (bytes == nullptr && length > 0)) return 0;
    return with_adapter(adapter, uint8_t{0}, [&](Signals& signals, tamber_emu_adapter& a) -> uint8_t {
        if (a.reads.empty()) return 0;
        const tamber::emu::PendingRead read = a.reads.front();
        a.reads.pop_front();
        // More than the read takes would overflow it on the wire.
        if (length > read.length) {
            Emulator::complete(read, false, 0, signals);
        } else {
            if (length > 0) std::memcpy(read.buffer, bytes, length);
            Emulator::complete(read, true, length, signals);
        }
        return 1;
    });
}

uint8_t tamber_emu_deliver_failed(tamber_emu_adapter* adapter) {
    return with_adapter(adapter, uint8_t{0}, [](Signals& signals, tamber_emu_adapter& a) -> uint8_t {
        if (a.reads.empty()) return 0;
        const tamber::emu::PendingRead read = a.reads.front();
        a.reads.pop_front();
        Emulator::complete(read, false, 0, signals);
        return 1;
    });
}

void tamber_emu_bus_send(uint8_t bus, const tamber_frame* frame) {
    if (frame == nullptr) return;
    tamber::emu::emulator().transmit(nullptr, bus, *frame);
}

uint32_t tamber_emu_control_log(const tamber_emu_adapter* adapter, tamber_emu_control* out, uint32_t max) {
    return with_adapter(adapter, 0u, [&](Signals&, tamber_emu_adapter& a) {
        return copy_log(a.model->control_log(), out, max);
    });
}

uint32_t tamber_emu_sent_frames(const tamber_emu_adapter* adapter, tamber_frame* out, uint32_t max) {
    return with_adapter(adapter, 0u, [&](Signals&, tamber_emu_adapter& a) {
        return copy_log(a.model->sent_frames(), out, max);
    });
}

void tamber_emu_clear_logs(tamber_emu_adapter* adapter) {
    if (adapter == nullptr) {
        tamber::usb::handles::clear_release_log();
        tamber::usb::events::clear_wait_log();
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
        const tamber::emu::ChannelState& state = a.model->channel(channel);
        if (nominal != nullptr) *nominal = state.timing;
        if (data != nullptr) *data = state.data_timing;
    });
}

uint32_t tamber_emu_live_handles(void) { return tamber::usb::handles::live(); }

uint32_t tamber_emu_release_log(tamber_emu_release* out, uint32_t max) {
    tamber::usb::handles::Release kept[TAMBER_EMU_RELEASE_LOG_KEPT];
    uint32_t copied = 0;
    const uint64_t total = tamber::usb::handles::release_log(kept, out == nullptr ? 0 : max, &copied);
    for (uint32_t i = 0; i < copied; ++i) {
        out[i].kind = static_cast<uint32_t>(kept[i].kind);
        out[i].handle = const_cast<void*>(kept[i].handle);
    }
    return clamped(total);
}

uint32_t tamber_emu_wait_log(tamber_emu_wait* out, uint32_t max) {
    static_assert(sizeof(tamber_emu_wait) == sizeof(tamber::usb::events::WaitRecord), "wait record");
    tamber::usb::events::WaitRecord kept[TAMBER_EMU_WAIT_LOG_KEPT];
    uint32_t copied = 0;
    const uint64_t total = tamber::usb::events::wait_log(kept, out == nullptr ? 0 : max, &copied);
    for (uint32_t i = 0; i < copied; ++i) out[i] = {kept[i].timeout_ms, kept[i].result};
    return clamped(total);
}

}  // extern "C"

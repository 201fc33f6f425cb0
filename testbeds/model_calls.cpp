// The model-only calls of the adapters' test interface, with the meanings
// tamber_emulator.h gives them, on whichever testbed provides with_model.
#include "model_calls.h"

#include <algorithm>

#include "tamber_emulator_shared.h"

namespace {

using tamber::emu::DeviceModel;
using tamber::testbeds::with_model;

// Result comes from the type of the fallback, so callers pass 0u or uint8_t{0} to fix the width
// returned. When with_model finds no such adapter it never runs the lambda, and the fallback comes
// back unchanged.
template <typename Result, typename Read>
Result read_model(const tamber_emu_adapter* adapter, Result fallback, Read read) {
    Result result = fallback;
    with_model(adapter, [&](DeviceModel& model) { result = read(model); });
    return result;
}

}  // namespace

namespace tamber::testbeds {

bool set_shared_fault(int fault, uint32_t arg, BulkFaults& faults, emu::DeviceModel& model) {
    switch (fault) {
        case TAMBER_EMU_FAIL_REQUEST:
            model.stall_request(static_cast<uint8_t>(arg));
            return true;
        case TAMBER_EMU_FAIL_POST_READ:
            faults.post_read_armed = true;
            faults.post_read_left = arg;
            return true;
        case TAMBER_EMU_FAIL_WRITE:
            faults.write = true;
            return true;
        case TAMBER_EMU_FAIL_WRITE_ONE:
            faults.write_one_armed = true;
            faults.write_one_left = arg;
            return true;
        default:
            return false;
    }
}

}  // namespace tamber::testbeds

extern "C" {

void tamber_emu_set_limits(tamber_emu_adapter* adapter, const tamber_capability* nominal,
                           const tamber_capability* data) {
    with_model(adapter, [&](DeviceModel& model) { model.set_limits(nominal, data); });
}

void tamber_emu_set_config(tamber_emu_adapter* adapter, const tamber_device_config* config) {
    // Checked before the lambda dereferences it; the model keeps its present configuration.
    if (config == nullptr) return;
    with_model(adapter, [&](DeviceModel& model) { model.set_config(*config); });
}

void tamber_emu_set_counter(tamber_emu_adapter* adapter, uint32_t now_us) {
    with_model(adapter, [&](DeviceModel& model) { model.set_counter(now_us); });
}

uint32_t tamber_emu_counter(const tamber_emu_adapter* adapter) {
    // A 0 can also mean that the adapter is not a current one.
    return read_model(adapter, 0u, [](DeviceModel& model) { return model.counter(); });
}

void tamber_emu_short_reply(tamber_emu_adapter* adapter, uint8_t request, uint16_t length) {
    with_model(adapter, [&](DeviceModel& model) { model.short_reply(request, length); });
}

void tamber_emu_set_reply(tamber_emu_adapter* adapter, uint8_t request, const void* bytes, uint16_t length) {
    // Null bytes with length 0 pass, which sets an empty reply.
    if (bytes == nullptr && length > 0) return;
    // An overlong reply is cut to the maximum, not rejected.
    const uint16_t kept = std::min<uint16_t>(length, TAMBER_EMU_REPLY_MAX);
    with_model(adapter, [&](DeviceModel& model) {
        model.set_reply(request, static_cast<const uint8_t*>(bytes), kept);
    });
}

uint32_t tamber_emu_control_log(const tamber_emu_adapter* adapter, tamber_emu_control* out, uint32_t max) {
    return read_model(adapter, 0u, [&](DeviceModel& model) {
        // Copied under the testbed's lock, so the log cannot change midway.
        return tamber::emu::copy_log(model.control_log(), out, max);
    });
}

uint32_t tamber_emu_sent_frames(const tamber_emu_adapter* adapter, tamber_frame* out, uint32_t max) {
    return read_model(adapter, 0u, [&](DeviceModel& model) {
        return tamber::emu::copy_log(model.sent_frames(), out, max);
    });
}

uint32_t tamber_emu_dropped(const tamber_emu_adapter* adapter) {
    return read_model(adapter, 0u, [](DeviceModel& model) { return model.dropped(); });
}

uint32_t tamber_emu_queued(const tamber_emu_adapter* adapter) {
    return read_model(adapter, 0u, [](DeviceModel& model) { return static_cast<uint32_t>(model.queued()); });
}

uint8_t tamber_emu_channel_started(const tamber_emu_adapter* adapter, uint8_t channel, uint32_t* flags) {
    // For an adapter that is not found, flags is left unwritten, so the caller should initialise
    // it.
    return read_model(adapter, uint8_t{0}, [&](DeviceModel& model) -> uint8_t {
        const tamber::emu::ChannelState& state = model.channel(channel);
        // Written whether or not the channel is started.
        if (flags != nullptr) *flags = state.flags;
        return state.started ? 1 : 0;
    });
}

void tamber_emu_channel_timing(const tamber_emu_adapter* adapter, uint8_t channel, tamber_timing* nominal,
                               tamber_timing* data) {
    // Either output may be null to skip it. The reference into the model is used only under the
    // lock, so the timings are copied out before the lambda ends.
    with_model(adapter, [&](DeviceModel& model) {
        const tamber::emu::ChannelState& state = model.channel(channel);
        if (nominal != nullptr) *nominal = state.timing;
        if (data != nullptr) *data = state.data_timing;
    });
}

uint32_t tamber_emu_bus_errors(const tamber_emu_adapter* adapter) {
    return read_model(adapter, 0u, [](DeviceModel& model) { return model.bus_errors(); });
}

// A testbed's bus carries every frame the moment it is sent, within this
// process: unpaced is its one timing, and it is never shared.
uint8_t tamber_emu_set_bus_timing(uint8_t, int mode) { return mode == TAMBER_EMU_BUS_UNPACED ? 1 : 0; }

uint8_t tamber_emu_share_bus(const char*) { return 0; }

// The link is the real layer's and its platform's: a testbed models none.
uint8_t tamber_emu_set_usb_link(int mode) { return mode == TAMBER_EMU_USB_LINK_INSTANT ? 1 : 0; }

}  // extern "C"

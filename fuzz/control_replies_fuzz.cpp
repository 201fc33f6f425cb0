// Control replies of any length and content, short replies and stalls, then
// open and both automatic timings. The input sets, for the configuration,
// both sets of limits and the counter in turn, one byte of kind and its
// operands:
//   0 the adapter's own reply
//   1 a reply of (next byte mod 65) bytes taken from the input
//   2 a stall
//   3 replies cut to (next byte) bytes
// then the nominal and the data-phase bitrate (u32 each). Every timing that
// is sent must reach its bitrate within 50 per mille on the limits the open
// read, with a prescaler and a segment total those limits allow.
#include <cstdint>
#include <cstring>

#include "emulated_record.h"
#include "fuzz_input.h"
#include "tamber.h"
#include "tamber_emulator.h"

namespace {

constexpr uint8_t kRequests[] = {TAMBER_REQ_DEVICE_CONFIG, TAMBER_REQ_CAPABILITIES,
                                 TAMBER_REQ_DATA_CAPABILITIES, TAMBER_REQ_TIMESTAMP};

void set_reply(tamber_fuzz::Input& input, tamber_emu_adapter* adapter, uint8_t request) {
    switch (input.byte() % 4) {
        case 1: {
            size_t taken = 0;
            const uint8_t* bytes = input.take(input.byte() % (TAMBER_EMU_REPLY_MAX + 1), &taken);
            tamber_emu_set_reply(adapter, request, bytes, static_cast<uint16_t>(taken));
            break;
        }
        case 2:
            tamber_emu_fail(adapter, TAMBER_EMU_FAIL_REQUEST, request);
            break;
        case 3:
            tamber_emu_short_reply(adapter, request, input.byte());
            break;
        default:
            break;
    }
}

tamber_capability limits_of(const tamber_device* device, size_t offset) {
    tamber_capability limits;
    std::memcpy(&limits, reinterpret_cast<const unsigned char*>(device) + offset, sizeof limits);
    return limits;
}

uint32_t sample_point_aim(uint32_t bitrate) { return bitrate > 800000 ? 750 : bitrate > 500000 ? 800 : 875; }

// What any timing the search hands out must be, whatever the limits.
void check_timing(const tamber_timing& t, uint32_t clock_hz, uint32_t bitrate, const tamber_capability& l) {
    TAMBER_FUZZ_CHECK(t.sjw == 1);
    TAMBER_FUZZ_CHECK(t.brp >= 1 && t.brp >= l.brp_min && t.brp <= l.brp_max);
    TAMBER_FUZZ_CHECK(l.brp_inc != 0 && t.brp % l.brp_inc == 0);
    const uint64_t total = uint64_t{t.prop_seg} + t.phase_seg1 + t.phase_seg2;
    TAMBER_FUZZ_CHECK(total >= uint64_t{l.tseg1_min} + l.tseg2_min);
    TAMBER_FUZZ_CHECK(total <= uint64_t{l.tseg1_max} + l.tseg2_max);
    const uint64_t quanta = total + 1;
    const uint64_t reached = clock_hz / (t.brp * quanta);
    const uint64_t error = reached > bitrate ? reached - bitrate : bitrate - reached;
    TAMBER_FUZZ_CHECK(error * 1000 / bitrate <= 50);
    TAMBER_FUZZ_CHECK((quanta - t.phase_seg2) * 1000 / quanta <= sample_point_aim(bitrate));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tamber_fuzz::Input input(data, size);
    tamber_fuzz::EmulatedRecord record;
    for (uint8_t request : kRequests) set_reply(input, record.adapter, request);
    const uint32_t bitrate = input.value<uint32_t>();
    const uint32_t data_bitrate = input.value<uint32_t>();

    if (tamber_dev_open(record.device) != 1) {
        // A failed open holds no handles.
        TAMBER_FUZZ_CHECK(tamber_emu_live_handles() == 0);
        return 0;
    }
    const tamber_capability nominal = limits_of(record.device, offsetof(tamber_device, capability));
    const tamber_capability data_phase = limits_of(record.device, offsetof(tamber_device, data_capability));
    tamber_timing sent{};
    tamber_timing sent_data{};

    if (tamber_channel_auto_set_bitrate(record.device, 0, bitrate) == 1) {
        tamber_emu_channel_timing(record.adapter, 0, &sent, nullptr);
        check_timing(sent, nominal.clock_hz, bitrate, nominal);
    } else {
        TAMBER_FUZZ_CHECK(tamber_dev_last_error(record.device) == TAMBER_ERR_BITRATE_UNSUPPORTED);
    }
    if (tamber_channel_auto_set_fd_bitrate(record.device, 0, bitrate, data_bitrate) == 1) {
        tamber_emu_channel_timing(record.adapter, 0, &sent, &sent_data);
        check_timing(sent, nominal.clock_hz, bitrate, nominal);
        // The data phase runs on the nominal clock.
        check_timing(sent_data, nominal.clock_hz, data_bitrate, data_phase);
    } else {
        TAMBER_FUZZ_CHECK(tamber_dev_last_error(record.device) == TAMBER_ERR_BITRATE_UNSUPPORTED);
    }
    uint32_t now = 0;
    tamber_dev_get_timestamp_us(record.device, &now);
    return 0;
}

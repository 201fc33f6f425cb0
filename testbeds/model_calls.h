// The test interface's calls that only touch an adapter's device model,
// shared by the testbeds: each testbed finds the model behind an adapter
// pointer and holds its lock around the call.
#ifndef TAMBER_TESTBEDS_MODEL_CALLS_H
#define TAMBER_TESTBEDS_MODEL_CALLS_H

#include <cstdint>
#include <functional>

#include "device_model.h"
#include "tamber_emulator.h"

namespace tamber::testbeds {

// The faults of bulk transfers, kept by each testbed per adapter.
struct BulkFaults {
    bool write = false;            // every bulk OUT transfer is refused
    bool post_read_armed = false;  // after `post_read_left` more bulk IN posts,
    uint32_t post_read_left = 0;   // every later one is refused

    bool write_one_armed = false;  // after `write_one_left` more bulk OUT
    uint32_t write_one_left = 0;   // transfers, the next one is refused

    // Whether this bulk OUT transfer is refused; counts down the transfers
    // before the one refused.
    bool refuse_write() {
        if (write) return true;
        if (!write_one_armed) return false;
        if (write_one_left > 0) {
            --write_one_left;
            return false;
        }
        write_one_armed = false;
        return true;
    }

    // Whether this bulk IN post is refused; counts down the posts still taken.
    bool refuse_post() {
        if (!post_read_armed) return false;
        if (post_read_left == 0) return true;
        --post_read_left;
        return false;
    }
};

// Sets a fault that every testbed carries alike (a stalled request, refused
// posts, refused writes); false for any other.
bool set_shared_fault(int fault, uint32_t arg, BulkFaults& faults, emu::DeviceModel& model);

// Runs `action` on the model of `adapter` when it is one of the testbed's
// current adapters, with the testbed's lock held; false otherwise.
bool with_model(const tamber_emu_adapter* adapter, const std::function<void(emu::DeviceModel&)>& action);

}  // namespace tamber::testbeds

#endif  // TAMBER_TESTBEDS_MODEL_CALLS_H

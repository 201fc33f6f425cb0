// Completed bulk IN transfers of any length and content, and failed reads,
// into tamber_frame_read and tamber_frame_read_many on an opened record. The
// input is a list of steps, each one byte of kind and its operands:
//   0 deliver: u16 length (mod 513), then that many bytes as one transfer
//   1 complete the oldest read in failure
//   2 tamber_frame_read, 3 tamber_frame_read_many (both looking only)
//   4 unplug the adapter
// Guard bytes past the caller's arrays are checked after every call, and what
// each call delivers against the contract: completed reads in the order they
// completed, kept records first.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "emulated_record.h"
#include "fuzz_input.h"
#include "tamber.h"
#include "tamber_emulator.h"

namespace {

constexpr uint8_t kGuard = 0xA5;
constexpr size_t kGuardBytes = 64;

// The caller's array of `Count` records, with guard bytes past it.
template <size_t Count>
struct Guarded {
    tamber_frame frames[Count];
    uint8_t guard[kGuardBytes];

    Guarded() { std::memset(guard, kGuard, sizeof guard); }
    bool intact() const {
        for (uint8_t b : guard) {
            if (b != kGuard) return false;
        }
        return true;
    }
};

using Record = std::array<uint8_t, TAMBER_FRAME_SIZE>;

Record record_at(const uint8_t* bytes) {
    Record r;
    std::memcpy(r.data(), bytes, r.size());
    return r;
}

bool same(const tamber_frame& frame, const Record& r) { return std::memcmp(&frame, r.data(), r.size()) == 0; }

// What the reads must deliver, by the contract: completed reads in the order
// they completed, the further records of a transfer that tamber_frame_read
// kept before any newer transfer. Unplugging ends what can be foreseen.
class Expected {
  public:
    void delivered(const uint8_t* bytes, size_t length) {
        Completion c{false, {}, length};
        for (size_t at = 0; at + TAMBER_FRAME_SIZE <= length; at += TAMBER_FRAME_SIZE) {
            c.records.push_back(record_at(bytes + at));
        }
        if (length > 0) std::memcpy(c.head.data(), bytes, std::min<size_t>(length, TAMBER_FRAME_SIZE));
        completed_.push_back(c);
    }
    void failed() { completed_.push_back(Completion{true, {}, 0}); }
    void unplugged() { known_ = false; }

    void read_one(tamber_bool result, tamber_err error, const tamber_frame& frame) {
        if (!known_) return;
        if (!kept_.empty()) {
            TAMBER_FUZZ_CHECK(result == 1 && same(frame, kept_.front()));
            kept_.pop_front();
            return;
        }
        if (completed_.empty()) {
            TAMBER_FUZZ_CHECK(result == 0 && error == TAMBER_ERR_READ_TIMEOUT);
            return;
        }
        const Completion c = completed_.front();
        completed_.pop_front();
        if (c.failed) {
            TAMBER_FUZZ_CHECK(result == 0 && error == TAMBER_ERR_READ_RESULT);
            return;
        }
        TAMBER_FUZZ_CHECK(result == 1);
        // Past a short transfer the record holds what the buffer held before.
        TAMBER_FUZZ_CHECK(std::memcmp(&frame, c.head.data(), std::min<size_t>(c.length, TAMBER_FRAME_SIZE)) ==
                          0);
        for (size_t i = 1; i < c.records.size(); ++i) kept_.push_back(c.records[i]);
    }

    void read_many(tamber_bool result, tamber_err error, const tamber_frame* frames, uint8_t count) {
        if (!known_) return;
        if (!kept_.empty()) {
            TAMBER_FUZZ_CHECK(result == 1 && count == kept_.size());
            for (uint8_t i = 0; i < count; ++i) TAMBER_FUZZ_CHECK(same(frames[i], kept_[i]));
            kept_.clear();
            return;
        }
        if (completed_.empty()) {
            TAMBER_FUZZ_CHECK(result == 0 && error == TAMBER_ERR_READ_TIMEOUT && count == 0);
            return;
        }
        const Completion c = completed_.front();
        completed_.pop_front();
        if (c.failed) {
            TAMBER_FUZZ_CHECK(result == 0 && error == TAMBER_ERR_READ_RESULT && count == 0);
            return;
        }
        TAMBER_FUZZ_CHECK(result == 1 && count == c.records.size());
        for (uint8_t i = 0; i < count; ++i) TAMBER_FUZZ_CHECK(same(frames[i], c.records[i]));
    }

  private:
    struct Completion {
        bool failed;
        std::vector<Record> records;  // the whole records
        size_t length;
        Record head{};  // the first bytes, up to one record
    };
    std::deque<Completion> completed_;
    std::deque<Record> kept_;
    bool known_ = true;
};

void read_one(tamber_device* device, Expected& expected) {
    Guarded<1> out;
    const tamber_bool result = tamber_frame_read(device, out.frames, 0);
    const tamber_err error = tamber_dev_last_error(device);
    TAMBER_FUZZ_CHECK(out.intact());
    TAMBER_FUZZ_CHECK(result == 0 || result == 1);
    if (result == 1) TAMBER_FUZZ_CHECK(error == TAMBER_ERR_OK);
    expected.read_one(result, error, out.frames[0]);
}

void read_many(tamber_device* device, Expected& expected) {
    Guarded<TAMBER_RX_MAX_FRAMES> out;
    uint8_t count = 0xEE;
    const tamber_bool result = tamber_frame_read_many(device, out.frames, &count, 0);
    const tamber_err error = tamber_dev_last_error(device);
    TAMBER_FUZZ_CHECK(out.intact());
    TAMBER_FUZZ_CHECK(count <= TAMBER_RX_MAX_FRAMES);
    TAMBER_FUZZ_CHECK(result == 0 || result == 1);
    if (result == 1) TAMBER_FUZZ_CHECK(error == TAMBER_ERR_OK);
    // Only a delivery whose re-post failed comes with records and 0.
    if (result == 0 && error != TAMBER_ERR_SUBMIT_READ) TAMBER_FUZZ_CHECK(count == 0);
    expected.read_many(result, error, out.frames, count);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tamber_fuzz::Input input(data, size);
    tamber_fuzz::EmulatedRecord record;
    TAMBER_FUZZ_CHECK(tamber_dev_open(record.device) == 1);
    Expected expected;
    while (!input.empty()) {
        switch (input.byte() % 5) {
            case 0: {
                const uint16_t length = input.value<uint16_t>() % (TAMBER_RX_BUFFER_SIZE + 1);
                size_t taken = 0;
                const uint8_t* bytes = input.take(length, &taken);
                if (tamber_emu_deliver(record.adapter, bytes, static_cast<uint32_t>(taken))) {
                    expected.delivered(bytes, taken);
                }
                break;
            }
            case 1:
                if (tamber_emu_deliver_failed(record.adapter)) expected.failed();
                break;
            case 2:
                read_one(record.device, expected);
                break;
            case 3:
                read_many(record.device, expected);
                break;
            default:
                tamber_emu_unplug(record.adapter);
                expected.unplugged();
                break;
        }
    }
    return 0;
}

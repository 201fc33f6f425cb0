// One record read on one thread while another thread sends on it and makes
// control requests, for thousands of frames: two adapters on one bus, each
// sending to the other, each with its own reader. Every frame must arrive
// exactly once and in order, both as the sender's echo and as the other
// adapter's reception. Meant to run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "emulated_device.h"
#include "tamber.h"
#include "tamber_emulator.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kFrames = 5000;                 // sent by each side
constexpr uint32_t kQueueLimit = 2048;             // well below the adapter's IN queue
constexpr auto kStall = std::chrono::seconds(60);  // hang guard only

struct Side {
    tamber_emu_adapter* adapter = nullptr;
    std::unique_ptr<tamber_device> device;
    uint32_t can_id = 0;
};

// Set by any thread that found a fault, so the others stop instead of
// waiting for frames that will not come.
std::atomic<bool> abort_run{false};

uint32_t sequence_of(const tamber_frame& f) {
    uint32_t value;
    std::memcpy(&value, f.data, sizeof value);
    return value;
}

// What one reader saw: its own side's echoes and the other side's frames,
// each expected to count up from 0 without a gap.
struct ReaderResult {
    uint32_t echoes = 0;
    uint32_t received = 0;
    std::string fault;
};

void read_side(const Side& self, uint32_t other_id, ReaderResult* result) {
    tamber_frame frames[TAMBER_RX_MAX_FRAMES];
    auto last_progress = Clock::now();
    while (!abort_run && (result->echoes < kFrames || result->received < kFrames)) {
        uint8_t count = 0;
        if (!tamber_frame_read_many(self.device.get(), frames, &count, 10)) {
            const tamber_err error = tamber_dev_last_error(self.device.get());
            // The sender's thread may have overwritten the code since; only a
            // code no sender or control request produces marks a read fault.
            if (error == TAMBER_ERR_READ_WAIT || error == TAMBER_ERR_READ_RESULT ||
                error == TAMBER_ERR_SUBMIT_READ) {
                result->fault = "read failed with " + std::to_string(error);
            } else if (Clock::now() - last_progress > kStall) {
                result->fault = "no frame for a minute";
            }
            if (!result->fault.empty()) abort_run = true;
            continue;
        }
        last_progress = Clock::now();
        for (uint8_t i = 0; i < count && result->fault.empty(); ++i) {
            const tamber_frame& f = frames[i];
            const bool echo = tamber_frame_type(&f) == TAMBER_FRAMETYPE_ECHO;
            uint32_t& expected = echo ? result->echoes : result->received;
            const uint32_t want_id = echo ? self.can_id : other_id;
            if (tamber_frame_id(&f) != want_id || sequence_of(f) != expected) {
                result->fault = std::string(echo ? "echo " : "frame ") + std::to_string(sequence_of(f)) +
                                " of id " + std::to_string(tamber_frame_id(&f)) + " where " +
                                std::to_string(expected) + " was due";
            }
            ++expected;
        }
        if (!result->fault.empty()) abort_run = true;
    }
}

// Sends kFrames numbered frames, with a time-stamp and a termination request
// in between, never letting either adapter's IN queue grow near its limit.
void send_side(const Side& self, const Side& other, std::string* fault) {
    for (uint32_t sequence = 0; sequence < kFrames && !abort_run; ++sequence) {
        const auto start = Clock::now();
        while (tamber_emu_queued(self.adapter) > kQueueLimit ||
               tamber_emu_queued(other.adapter) > kQueueLimit) {
            if (abort_run) return;
            if (Clock::now() - start > kStall) {
                *fault = "the readers stopped taking frames";
                abort_run = true;
                return;
            }
            std::this_thread::yield();
        }
        tamber_frame f{};
        f.can_id = self.can_id;
        f.can_dlc = 8;
        std::memcpy(f.data, &sequence, sizeof sequence);
        if (!tamber_frame_send(self.device.get(), 0, &f))
            *fault = "send " + std::to_string(sequence) + " failed";
        if (sequence % 16 == 0) {
            uint32_t now = 0;
            if (!tamber_dev_get_timestamp_us(self.device.get(), &now)) *fault = "time stamp failed";
            if (!tamber_channel_set_termination(self.device.get(), 0, 1)) {
                *fault = "termination request failed";
            }
        }
        if (!fault->empty()) abort_run = true;
    }
}

TEST(Concurrency, ReaderAndSenderShareEachRecord) {
    tamber_emu_reset();
    abort_run = false;
    Side sides[2];
    for (int i = 0; i < 2; ++i) {
        const std::string path = "\\\\?\\usb#concurrency-" + std::to_string(i);
        sides[i].adapter = tamber_emu_attach(path.c_str(), 1);
        sides[i].device = tamber_test::new_device(path);
        sides[i].can_id = 0x100u * (i + 1);
        ASSERT_EQ(tamber_dev_open(sides[i].device.get()), 1);
        ASSERT_TRUE(tamber_channel_start(sides[i].device.get(), 0, 0)) << "channel 0 started";
    }

    ReaderResult readers[2];
    std::string senders[2];
    {
        std::thread threads[4];
        for (int i = 0; i < 2; ++i) {
            threads[i] = std::thread(read_side, std::cref(sides[i]), sides[1 - i].can_id, &readers[i]);
            threads[2 + i] =
                std::thread(send_side, std::cref(sides[i]), std::cref(sides[1 - i]), &senders[i]);
        }
        for (auto& t : threads) t.join();
    }

    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(senders[i], "") << "side " << i;
        EXPECT_EQ(readers[i].fault, "") << "side " << i;
        EXPECT_EQ(readers[i].echoes, kFrames) << "side " << i;
        EXPECT_EQ(readers[i].received, kFrames) << "side " << i;
        EXPECT_EQ(tamber_emu_dropped(sides[i].adapter), 0u) << "side " << i;
        tamber_frame extra;
        EXPECT_EQ(tamber_frame_read(sides[i].device.get(), &extra, 0), 0) << "nothing beyond what was sent";
        EXPECT_EQ(tamber_dev_last_error(sides[i].device.get()), TAMBER_ERR_READ_TIMEOUT);
        EXPECT_EQ(tamber_emu_outstanding_reads(sides[i].adapter), TAMBER_RX_SLOTS);
        tamber_dev_close(sides[i].device.get());
    }
    tamber_emu_reset();
}

}  // namespace

namespace {

// A record a caller placed at an odd address: its last_error cannot be
// accessed atomically as it stands, yet the reader and the thread making
// requests still share it.
TEST(Concurrency, UnalignedRecordSharedByTwoThreads) {
    tamber_emu_reset();
    tamber_emu_adapter* adapter = tamber_emu_attach("\\\\?\\usb#unaligned", 0);
    auto storage = std::make_unique<unsigned char[]>(sizeof(tamber_device) + 1);
    auto* record = new (storage.get() + 1) tamber_device{};
    tamber_test::set_path(record, "\\\\?\\usb#unaligned");
    ASSERT_EQ(tamber_dev_open(record), 1);
    ASSERT_EQ(tamber_channel_start(record, 0, TAMBER_MODE_LOOP_BACK), 1);

    constexpr int kRounds = 2000;
    std::atomic<int> delivered{0};
    std::thread reader([&] {
        tamber_frame frames[TAMBER_RX_MAX_FRAMES];
        for (int i = 0; i < 8 * kRounds && delivered < kRounds; ++i) {
            uint8_t count = 0;
            tamber_frame_read_many(record, frames, &count, 10);
            for (uint8_t k = 0; k < count; ++k) {
                if (tamber_frame_type(&frames[k]) == TAMBER_FRAMETYPE_RECEIVE) ++delivered;
            }
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        uint32_t now = 0;
        EXPECT_EQ(tamber_dev_get_timestamp_us(record, &now), 1);
        tamber_frame frame{};
        frame.can_id = 0x100;
        EXPECT_EQ(tamber_frame_send(record, 0, &frame), 1);
        while (tamber_emu_queued(adapter) > 1024) std::this_thread::yield();
    }
    reader.join();
    EXPECT_EQ(delivered.load(), kRounds);
    EXPECT_EQ(tamber_emu_dropped(adapter), 0u);
    tamber_dev_close(record);
    EXPECT_EQ(tamber_dev_last_error(record), TAMBER_ERR_OK);
    tamber_emu_reset();
}

}  // namespace

namespace {

// A listener thread reads one record, taking transfers of several records
// apart one record per call, while the application's thread opens and
// closes other records: their entries in the library's per-record table
// come and go beside the reader's, which must lose and reorder nothing.
TEST(Concurrency, ReaderKeepsItsTransfersWhileOtherRecordsOpenAndClose) {
    constexpr uint32_t kTransfers = 1000;
    constexpr uint32_t kPerTransfer = 3;
    constexpr int kOthers = 4;
    tamber_emu_reset();
    abort_run = false;
    const std::string path = "\\\\?\\usb#listened";
    tamber_emu_adapter* adapter = tamber_emu_attach(path.c_str(), 0);
    auto device = tamber_test::new_device(path);
    ASSERT_EQ(tamber_dev_open(device.get()), 1);
    Side others[kOthers];
    for (int i = 0; i < kOthers; ++i) {
        const std::string other_path = "\\\\?\\usb#opened-and-closed-" + std::to_string(i);
        others[i].adapter = tamber_emu_attach(other_path.c_str(), 1);
        others[i].device = tamber_test::new_device(other_path);
    }

    std::string fault;
    uint32_t received = 0;
    std::thread reader([&] {
        auto last_progress = Clock::now();
        while (!abort_run && received < kTransfers * kPerTransfer) {
            tamber_frame f;
            if (!tamber_frame_read(device.get(), &f, 10)) {
                if (tamber_dev_last_error(device.get()) != TAMBER_ERR_READ_TIMEOUT) {
                    fault = "read failed with " + std::to_string(tamber_dev_last_error(device.get()));
                } else if (Clock::now() - last_progress > kStall) {
                    fault = "no frame for a minute";
                }
                if (!fault.empty()) abort_run = true;
                continue;
            }
            last_progress = Clock::now();
            if (sequence_of(f) != received) {
                fault = "record " + std::to_string(sequence_of(f)) + " where " + std::to_string(received) +
                        " was due";
                abort_run = true;
            }
            ++received;
        }
    });
    std::string opener_fault;
    for (uint32_t t = 0; t < kTransfers && !abort_run; ++t) {
        Side& other = others[t % kOthers];
        if (!tamber_dev_open(other.device.get())) opener_fault = "open " + std::to_string(t) + " failed";
        tamber_frame records[kPerTransfer] = {};
        for (uint32_t i = 0; i < kPerTransfer; ++i) {
            const uint32_t sequence = t * kPerTransfer + i;
            std::memcpy(records[i].data, &sequence, sizeof sequence);
        }
        // No read is outstanding while the reader is a ring behind.
        while (!abort_run && !tamber_emu_deliver(adapter, records, sizeof records)) std::this_thread::yield();
        tamber_dev_close(other.device.get());
        if (!opener_fault.empty()) abort_run = true;
    }
    reader.join();

    EXPECT_EQ(opener_fault, "");
    EXPECT_EQ(fault, "");
    EXPECT_EQ(received, kTransfers * kPerTransfer);
    tamber_dev_close(device.get());
    tamber_emu_reset();
}

}  // namespace

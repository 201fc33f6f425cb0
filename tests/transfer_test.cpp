// Frame send and receive on an open record of an emulated adapter: what each
// transfer length delivers, the order of a backlog, and every failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "emulated_device.h"
#include "receive_ring.h"
#include "tamber.h"
#include "tamber_emulator.h"
#include "transfer_parse.h"
#include "usb/common/events.h"
#include "usb/usb.h"

namespace {

using tamber_test::new_device;

const std::string kPath = "\\\\?\\usb#vid_1d50&pid_606f#transfer-test#{c15b4308-0d88-11e6-b3ea-6057189e6443}";
constexpr uint32_t kWait = 5000;  // ms; only a guard against a hang

// A record every byte of which tells where it came from.
tamber_frame numbered(uint32_t sequence) {
    tamber_frame f;
    auto* bytes = reinterpret_cast<uint8_t*>(&f);
    for (size_t i = 0; i < sizeof f; ++i) bytes[i] = static_cast<uint8_t>(sequence * 7 + i);
    std::memcpy(&f.can_id, &sequence, sizeof sequence);
    return f;
}

uint32_t sequence_of(const tamber_frame& f) { return f.can_id; }

bool same(const tamber_frame& a, const tamber_frame& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

tamber_frame guard_record() {
    tamber_frame g;
    std::memset(&g, 0xC3, sizeof g);
    return g;
}

// The caller's array of six records with a guard record on each side.
struct Destination {
    tamber_frame records[TAMBER_RX_MAX_FRAMES + 2];
    Destination() {
        for (auto& r : records) r = guard_record();
    }
    tamber_frame* frames() { return records + 1; }
    bool guards_intact() const {
        const tamber_frame g = guard_record();
        return same(records[0], g) && same(records[TAMBER_RX_MAX_FRAMES + 1], g);
    }
};

// One transfer of `count` consecutive records from `first`, cut to `bytes`.
void deliver_to(tamber_emu_adapter* adapter, uint32_t first, uint32_t count, uint32_t bytes) {
    std::vector<tamber_frame> records;
    for (uint32_t i = 0; i < count; ++i) records.push_back(numbered(first + i));
    ASSERT_LE(bytes, records.size() * sizeof(tamber_frame));
    ASSERT_EQ(tamber_emu_deliver(adapter, records.data(), bytes), 1);
}

// Collects 25 transfers one by one, so the rotation moves on, then lets ten
// transfers of two records pile up across slot 29 -> slot 0 before reading.
::testing::AssertionResult wrap_backlog_in_order(tamber_emu_adapter* adapter, tamber_device* device) {
    uint32_t sequence = 0;
    for (int i = 0; i < 25; ++i, ++sequence) {
        deliver_to(adapter, sequence, 1, TAMBER_FRAME_SIZE);
        tamber_frame got;
        if (!tamber_frame_read(device, &got, kWait) || sequence_of(got) != sequence) {
            return ::testing::AssertionFailure() << "single transfer " << sequence;
        }
    }
    const uint32_t backlog = sequence;
    for (uint32_t i = 0; i < 10; ++i) deliver_to(adapter, backlog + 2 * i, 2, 2 * TAMBER_FRAME_SIZE);
    for (uint32_t i = 0; i < 10; ++i) {
        Destination out;
        uint8_t count = 0;
        if (!tamber_frame_read_many(device, out.frames(), &count, kWait) || count != 2) {
            return ::testing::AssertionFailure() << "backlog transfer " << i << " not read whole";
        }
        if (sequence_of(out.frames()[0]) != backlog + 2 * i ||
            sequence_of(out.frames()[1]) != backlog + 2 * i + 1) {
            return ::testing::AssertionFailure()
                   << "backlog transfer " << i << " came as " << sequence_of(out.frames()[0]) << ", expected "
                   << backlog + 2 * i;
        }
    }
    tamber_frame extra;
    if (tamber_frame_read(device, &extra, 0) || tamber_dev_last_error(device) != TAMBER_ERR_READ_TIMEOUT) {
        return ::testing::AssertionFailure() << "more than the backlog";
    }
    return ::testing::AssertionSuccess();
}

class Transfer : public tamber_test::OneRecord {
  protected:
    Transfer() : OneRecord(kPath) {}
    void SetUp() override {
        OneRecord::SetUp();
        ASSERT_EQ(tamber_dev_open(device.get()), 1);
    }

    void deliver(uint32_t first, uint32_t count, uint32_t bytes) { deliver_to(adapter, first, count, bytes); }
    void deliver(uint32_t first, uint32_t count = 1) { deliver(first, count, count * TAMBER_FRAME_SIZE); }
};

TEST_F(Transfer, ReadManyTakesTheWholeRecordsOfATransfer) {
    struct Case {
        uint32_t bytes;
        uint8_t records;
    } cases[] = {{0, 0}, {79, 0}, {80, 1}, {159, 1}, {240, 3}, {480, 6}, {512, 6}};
    uint32_t sequence = 0;
    for (const Case& c : cases) {
        // Seven records' worth of bytes, so 512 is a real 512-byte transfer.
        deliver(sequence, 7, c.bytes);
        Destination out;
        uint8_t count = 0xEE;
        EXPECT_EQ(tamber_frame_read_many(device.get(), out.frames(), &count, kWait), 1) << c.bytes;
        EXPECT_EQ(tamber_dev_last_error(device.get()), TAMBER_ERR_OK) << c.bytes;
        ASSERT_EQ(count, c.records) << c.bytes;
        for (uint8_t i = 0; i < count; ++i)
            EXPECT_TRUE(same(out.frames()[i], numbered(sequence + i))) << c.bytes;
        const tamber_frame g = guard_record();
        for (uint8_t i = count; i < TAMBER_RX_MAX_FRAMES; ++i) {
            EXPECT_TRUE(same(out.frames()[i], g)) << c.bytes << ": record " << int{i} << " written";
        }
        EXPECT_TRUE(out.guards_intact()) << c.bytes;
        EXPECT_EQ(tamber_emu_outstanding_reads(adapter), TAMBER_RX_SLOTS) << "re-posted";
        sequence += 7;
    }
}

// Every whole record of a transfer comes out, one per call, and nothing else.
TEST_F(Transfer, ReadDeliversEveryWholeRecordOfATransferOneByOne) {
    struct Case {
        uint32_t bytes;
        uint32_t records;
    } cases[] = {{80, 1}, {159, 1}, {160, 2}, {399, 4}, {480, 6}, {512, 6}};
    uint32_t sequence = 0;
    for (const Case& c : cases) {
        deliver(sequence, 7, c.bytes);
        for (uint32_t i = 0; i < c.records; ++i) {
            tamber_frame got[3] = {guard_record(), guard_record(), guard_record()};
            ASSERT_EQ(tamber_frame_read(device.get(), &got[1], kWait), 1) << c.bytes << ": record " << i;
            EXPECT_EQ(tamber_dev_last_error(device.get()), TAMBER_ERR_OK) << c.bytes;
            EXPECT_TRUE(same(got[1], numbered(sequence + i))) << c.bytes << ": record " << i;
            EXPECT_TRUE(same(got[0], guard_record()) && same(got[2], guard_record()))
                << "only 80 bytes written";
        }
        tamber_frame extra;
        EXPECT_EQ(tamber_frame_read(device.get(), &extra, 0), 0) << c.bytes << ": no part of a record";
        EXPECT_EQ(tamber_dev_last_error(device.get()), TAMBER_ERR_READ_TIMEOUT) << c.bytes;
        EXPECT_EQ(tamber_emu_outstanding_reads(adapter), TAMBER_RX_SLOTS) << c.bytes;
        sequence += 7;
    }
}

// What a read kept goes out before newer transfers; tamber_frame_read_many
// hands it over alone and without waiting for a transfer.
TEST_F(Transfer, KeptRecordsComeBeforeNewerTransfers) {
    deliver(10, 4);
    tamber_frame got;
    ASSERT_EQ(tamber_frame_read(device.get(), &got, kWait), 1);
    EXPECT_EQ(sequence_of(got), 10u);
    Destination out;
    uint8_t count = 0;
    // No transfer is pending: a call that waited would time out.
    ASSERT_EQ(tamber_frame_read_many(device.get(), out.frames(), &count, kWait), 1);
    EXPECT_EQ(tamber_dev_last_error(device.get()), TAMBER_ERR_OK);
    ASSERT_EQ(count, 3);
    for (uint8_t i = 0; i < count; ++i) EXPECT_TRUE(same(out.frames()[i], numbered(11 + i)));
    EXPECT_TRUE(same(out.frames()[3], guard_record()) && out.guards_intact());

    deliver(20, 3);
    deliver(30, 2);
    const uint32_t expected[] = {20, 21};
    for (const uint32_t sequence : expected) {
        ASSERT_EQ(tamber_frame_read(device.get(), &got, kWait), 1);
        EXPECT_EQ(sequence_of(got), sequence);
    }
    Destination rest;
    ASSERT_EQ(tamber_frame_read_many(device.get(), rest.frames(), &count, kWait), 1);
    ASSERT_EQ(count, 1) << "the kept record alone, not the newer transfer with it";
    EXPECT_TRUE(same(rest.frames()[0], numbered(22)));
    Destination newer;
    ASSERT_EQ(tamber_frame_read_many(device.get(), newer.frames(), &count, kWait), 1);
    ASSERT_EQ(count, 2);
    EXPECT_TRUE(same(newer.frames()[0], numbered(30)) && same(newer.frames()[1], numbered(31)));
    EXPECT_EQ(tamber_frame_read_many(device.get(), newer.frames(), &count, 0), 0);
    EXPECT_EQ(tamber_dev_last_error(device.get()), TAMBER_ERR_READ_TIMEOUT);
}

// Frames sent while the reader stalls pile up several to a transfer; read
// one at a time, every one of them still arrives, in the order sent.
TEST_F(Transfer, ReadAfterAStallDeliversEveryFrameSent) {
    constexpr uint32_t kSent = 100;
    ASSERT_EQ(tamber_channel_start(device.get(), 0, 0), 1);
    for (uint32_t i = 0; i < kSent; ++i) {
        tamber_frame f{};
        f.can_id = i;
        ASSERT_EQ(tamber_frame_send(device.get(), 0, &f), 1) << i;
    }
    // The echoes come as they would from hardware: after the sends returned.
    uint32_t received = 0;
    tamber_frame got;
    while (received < kSent && tamber_frame_read(device.get(), &got, kWait)) {
        EXPECT_EQ(tamber_frame_id(&got), received) << "in the order sent";
        ++received;
    }
    EXPECT_EQ(received, kSent);
    EXPECT_EQ(tamber_frame_read(device.get(), &got, 0), 0) << "nothing more";
    EXPECT_EQ(tamber_dev_last_error(device.get()), TAMBER_ERR_READ_TIMEOUT);
}

TEST_F(Transfer, CloseDropsKeptRecords) {
    deliver(10, 3);
    tamber_frame got;
    ASSERT_EQ(tamber_frame_read(device.get(), &got, kWait), 1);
    tamber_dev_close(device.get());
    ASSERT_EQ(tamber_dev_open(device.get()), 1);
    EXPECT_EQ(tamber_frame_read(device.get(), &got, 0), 0);
    EXPECT_EQ(tamber_dev_last_error(device.get()), TAMBER_ERR_READ_TIMEOUT);
    deliver(20, 1);
    ASSERT_EQ(tamber_frame_read(device.get(), &got, kWait), 1);
    EXPECT_EQ(sequence_of(got), 20u);
}

TEST_F(Transfer, ReadOfAShortTransferDeliversWhatTheSlotHeld) {
    // A fresh slot: the bytes past the transfer are the open's zeros.
    const tamber_frame first = numbered(1);
    ASSERT_EQ(tamber_emu_deliver(adapter, &first, 40), 1);
    tamber_frame got;
    ASSERT_EQ(tamber_frame_read(device.get(), &got, kWait), 1);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&got);
    EXPECT_EQ(std::memcmp(bytes, &first, 40), 0);
    for (size_t i = 40; i < sizeof got; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;

    // Round the ring once and fill slot 0 with a whole record, then once
    // more: the next short transfer lands in slot 0 over that record's tail.
    const auto round_the_ring = [&](uint32_t first) {
        for (uint32_t i = 0; i < TAMBER_RX_SLOTS - 1; ++i) {
            deliver(first + i);
            ASSERT_EQ(tamber_frame_read(device.get(), &got, kWait), 1);
            ASSERT_EQ(sequence_of(got), first + i);
        }
    };
    round_the_ring(100);
    deliver(200);
    ASSERT_EQ(tamber_frame_read(device.get(), &got, kWait), 1);
    EXPECT_TRUE(same(got, numbered(200)));
    round_the_ring(300);
    const tamber_frame short_one = numbered(400);
    ASSERT_EQ(tamber_emu_deliver(adapter, &short_one, 8), 1);
    ASSERT_EQ(tamber_frame_read(device.get(), &got, kWait), 1);
    tamber_frame expected = numbered(200);  // what this slot carried last
    std::memcpy(&expected, &short_one, 8);
    EXPECT_TRUE(same(got, expected));
}

// Collecting moves the rotation on; a backlog that then straddles slot 29 ->
// slot 0 must still come out in the order it arrived.
TEST_F(Transfer, BacklogAcrossTheSlotWrapComesOutInArrivalOrder) {
    EXPECT_TRUE(wrap_backlog_in_order(adapter, device.get()));
}

// Every slot full at once, at every position of the rotation.
TEST_F(Transfer, FullBacklogAtEveryRotation) {
    uint32_t sequence = 0;
    for (uint32_t shift = 0; shift < TAMBER_RX_SLOTS; ++shift) {
        for (uint32_t i = 0; i < TAMBER_RX_SLOTS; ++i) deliver(sequence + i);
        for (uint32_t i = 0; i < TAMBER_RX_SLOTS; ++i) {
            tamber_frame got;
            ASSERT_EQ(tamber_frame_read(device.get(), &got, kWait), 1);
            ASSERT_EQ(sequence_of(got), sequence + i) << "shift " << shift;
        }
        sequence += TAMBER_RX_SLOTS;
        // One more collected alone moves the rotation by one.
        deliver(sequence);
        tamber_frame got;
        ASSERT_EQ(tamber_frame_read(device.get(), &got, kWait), 1);
        ASSERT_EQ(sequence_of(got), sequence);
        ++sequence;
    }
}

// Each read that ended in failure is reported; after the last of them no read
// can be posted, and every call says so at once instead of waiting out its
// limit as on an idle bus.
TEST_F(Transfer, UnplugWhileReadsAreOutstanding) {
    tamber_emu_unplug(adapter);
    for (uint32_t i = 0; i < TAMBER_RX_SLOTS; ++i) {
        Destination out;
        uint8_t count = 0xEE;
        EXPECT_EQ(tamber_frame_read_many(device.get(), out.frames(), &count, kWait), 0) << i;
        EXPECT_EQ(tamber_dev_last_error(device.get()), TAMBER_ERR_READ_RESULT) << i;
        EXPECT_EQ(count, 0) << i;
        for (const auto& r : out.records) EXPECT_TRUE(same(r, guard_record())) << "nothing delivered";
    }
    for (int call = 0; call < 2; ++call) {
        Destination out;
        uint8_t count = 0xEE;
        EXPECT_EQ(tamber_frame_read_many(device.get(), out.frames(), &count, kWait), 0) << call;
        EXPECT_EQ(tamber_dev_last_error(device.get()), TAMBER_ERR_SUBMIT_READ) << call;
        EXPECT_EQ(count, 0) << call;
        tamber_frame got = guard_record();
        EXPECT_EQ(tamber_frame_read(device.get(), &got, kWait), 0) << call;
        EXPECT_EQ(tamber_dev_last_error(device.get()), TAMBER_ERR_SUBMIT_READ) << call;
        EXPECT_TRUE(same(got, guard_record())) << call;
    }
}

TEST_F(Transfer, AFailedReadIsReportedAndItsSlotPostedAgain) {
    ASSERT_EQ(tamber_emu_deliver_failed(adapter), 1);
    deliver(5);
    tamber_frame got = guard_record();
    EXPECT_EQ(tamber_frame_read(device.get(), &got, kWait), 0);
    EXPECT_EQ(tamber_dev_last_error(device.get()), TAMBER_ERR_READ_RESULT);
    EXPECT_TRUE(same(got, guard_record()));
    EXPECT_EQ(tamber_emu_outstanding_reads(adapter), TAMBER_RX_SLOTS - 1) << "the good transfer waits";
    ASSERT_EQ(tamber_frame_read(device.get(), &got, kWait), 1);
    EXPECT_TRUE(same(got, numbered(5)));
    EXPECT_EQ(tamber_emu_outstanding_reads(adapter), TAMBER_RX_SLOTS);
}

// While posts fail, the slots that still have reads keep delivering; once
// the fault clears, the next call posts the others again.
TEST_F(Transfer, AFailedRepostStillDeliversAndTheSlotHealsOnceTheFaultClears) {
    tamber_emu_fail(adapter, TAMBER_EMU_FAIL_POST_READ, 0);  // every post from now on
    deliver(40, 2);
    Destination out;
    uint8_t count = 0;
    EXPECT_EQ(tamber_frame_read_many(device.get(), out.frames(), &count, kWait), 0);
    EXPECT_EQ(tamber_dev_last_error(device.get()), TAMBER_ERR_SUBMIT_READ);
    ASSERT_EQ(count, 2);
    EXPECT_TRUE(same(out.frames()[0], numbered(40)));
    EXPECT_TRUE(same(out.frames()[1], numbered(41)));
    EXPECT_TRUE(out.guards_intact());

    deliver(50);
    tamber_frame got;
    EXPECT_EQ(tamber_frame_read(device.get(), &got, kWait), 0) << "re-posts still fail";
    EXPECT_EQ(tamber_dev_last_error(device.get()), TAMBER_ERR_SUBMIT_READ);
    EXPECT_TRUE(same(got, numbered(50)));
    EXPECT_EQ(tamber_frame_read(device.get(), &got, 0), 0);
    EXPECT_EQ(tamber_dev_last_error(device.get()), TAMBER_ERR_READ_TIMEOUT) << "the live slots are waited on";
    EXPECT_EQ(tamber_emu_outstanding_reads(adapter), TAMBER_RX_SLOTS - 2);

    tamber_emu_clear_faults(adapter);
    EXPECT_EQ(tamber_frame_read(device.get(), &got, 0), 0);
    EXPECT_EQ(tamber_dev_last_error(device.get()), TAMBER_ERR_READ_TIMEOUT);
    EXPECT_EQ(tamber_emu_outstanding_reads(adapter), TAMBER_RX_SLOTS) << "both slots posted again";
    // The healed slots were posted last; round the ring twice, in order.
    uint32_t sequence = 60;
    for (int round = 0; round < 2; ++round) {
        for (uint32_t i = 0; i < TAMBER_RX_SLOTS; ++i) deliver(sequence + i);
        for (uint32_t i = 0; i < TAMBER_RX_SLOTS; ++i) {
            ASSERT_EQ(tamber_frame_read(device.get(), &got, kWait), 1);
            ASSERT_EQ(sequence_of(got), sequence + i);
        }
        sequence += TAMBER_RX_SLOTS;
    }
    EXPECT_EQ(tamber_frame_read(device.get(), &got, 0), 0);
    EXPECT_EQ(tamber_dev_last_error(device.get()), TAMBER_ERR_READ_TIMEOUT);
}

// Every slot's post failed: the record fails at once rather than wait for a
// read that cannot come, and heals when posting works again.
TEST_F(Transfer, NoReadLeftFailsAtOnceUntilPostsWorkAgain) {
    tamber_emu_fail(adapter, TAMBER_EMU_FAIL_POST_READ, 0);
    for (uint32_t i = 0; i < TAMBER_RX_SLOTS; ++i) {
        deliver(i);
        tamber_frame got;
        ASSERT_EQ(tamber_frame_read(device.get(), &got, kWait), 0) << i;
        EXPECT_EQ(tamber_dev_last_error(device.get()), TAMBER_ERR_SUBMIT_READ) << i;
        EXPECT_EQ(sequence_of(got), i) << "delivered all the same";
    }
    ASSERT_EQ(tamber_emu_outstanding_reads(adapter), 0u);
    Destination out;
    uint8_t count = 0xEE;
    EXPECT_EQ(tamber_frame_read_many(device.get(), out.frames(), &count, kWait), 0);
    EXPECT_EQ(tamber_dev_last_error(device.get()), TAMBER_ERR_SUBMIT_READ);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(out.guards_intact() && same(out.frames()[0], guard_record()));

    tamber_emu_clear_faults(adapter);
    EXPECT_EQ(tamber_frame_read_many(device.get(), out.frames(), &count, 0), 0);
    EXPECT_EQ(tamber_dev_last_error(device.get()), TAMBER_ERR_READ_TIMEOUT);
    EXPECT_EQ(tamber_emu_outstanding_reads(adapter), TAMBER_RX_SLOTS);
    EXPECT_TRUE(wrap_backlog_in_order(adapter, device.get()));
}

TEST_F(Transfer, TimeoutZeroLooksWithoutWaiting) {
    Destination out;
    uint8_t count = 0xEE;
    EXPECT_EQ(tamber_frame_read_many(device.get(), out.frames(), &count, 0), 0);
    EXPECT_EQ(tamber_dev_last_error(device.get()), TAMBER_ERR_READ_TIMEOUT);
    EXPECT_EQ(count, 0);
    tamber_frame got = guard_record();
    EXPECT_EQ(tamber_frame_read(device.get(), &got, 0), 0);
    EXPECT_EQ(tamber_dev_last_error(device.get()), TAMBER_ERR_READ_TIMEOUT);
    EXPECT_TRUE(same(got, guard_record()));
    EXPECT_EQ(tamber_emu_outstanding_reads(adapter), TAMBER_RX_SLOTS);

    deliver(3);
    ASSERT_TRUE(tamber_test::await_completed(device.get(), 1));
    EXPECT_EQ(tamber_frame_read(device.get(), &got, 0), 1) << "a completed read is seen at once";
    EXPECT_TRUE(same(got, numbered(3)));
}

// An interrupt ends a read waiting without a limit on another thread, or,
// given first, the next read that finds nothing; a completed transfer still
// comes before it, and one interrupt ends one read however often it was
// given. last_error stays the readers' own.
TEST_F(Transfer, AnInterruptEndsAWaitingReadOrTheNextOneThatFindsNothing) {
    tamber_frame got;
    ASSERT_EQ(tamber_frame_read(device.get(), &got, 0), 0);
    ASSERT_EQ(tamber_dev_last_error(device.get()), TAMBER_ERR_READ_TIMEOUT);

    struct Outcome {
        tamber_bool result;
        tamber_err error;
        uint8_t count;
    };
    Outcome waiting{};
    std::thread reader([&] {
        Destination out;
        uint8_t count = 0xEE;
        const tamber_bool result =
            tamber_frame_read_many(device.get(), out.frames(), &count, tamber::usb::wait_infinite);
        waiting = {result, tamber_dev_last_error(device.get()), count};
    });
    ASSERT_EQ(tamber_frame_read_interrupt(device.get()), 1);
    reader.join();
    EXPECT_EQ(waiting.result, 0);
    EXPECT_EQ(waiting.error, TAMBER_ERR_READ_TIMEOUT);
    EXPECT_EQ(waiting.count, 0);

    // Given twice before any read, with a transfer completed meanwhile.
    ASSERT_EQ(tamber_frame_read_interrupt(device.get()), 1);
    ASSERT_EQ(tamber_frame_read_interrupt(device.get()), 1);
    EXPECT_EQ(tamber_dev_last_error(device.get()), TAMBER_ERR_READ_TIMEOUT) << "left alone";
    deliver(7);
    ASSERT_TRUE(tamber_test::await_completed(device.get(), 1));
    ASSERT_EQ(tamber_frame_read(device.get(), &got, tamber::usb::wait_infinite), 1) << "the transfer first";
    EXPECT_EQ(sequence_of(got), 7u);
    EXPECT_EQ(tamber_frame_read(device.get(), &got, tamber::usb::wait_infinite), 0) << "then the interrupt";
    EXPECT_EQ(tamber_dev_last_error(device.get()), TAMBER_ERR_READ_TIMEOUT);
    deliver(8);
    ASSERT_EQ(tamber_frame_read(device.get(), &got, tamber::usb::wait_infinite), 1) << "one read ended";
    EXPECT_EQ(sequence_of(got), 8u);
    EXPECT_EQ(tamber_emu_outstanding_reads(adapter), TAMBER_RX_SLOTS);

    tamber_dev_close(device.get());
    EXPECT_EQ(tamber_frame_read_interrupt(device.get()), 0) << "closed";
    auto never_opened = new_device(kPath);
    EXPECT_EQ(tamber_frame_read_interrupt(never_opened.get()), 0);
}

// One transfer of consecutive records from `first`, one per letter of
// `kinds`: 'E' an echo of a frame sent, 'R' a frame received.
void deliver_kinds(tamber_emu_adapter* adapter, uint32_t first, const std::string& kinds) {
    std::vector<tamber_frame> records;
    for (char kind : kinds) {
        records.push_back(numbered(first + static_cast<uint32_t>(records.size())));
        records.back().echo_id = kind == 'R' ? TAMBER_ECHO_ID_RECEIVED : 3;
    }
    ASSERT_EQ(tamber_emu_deliver(adapter, records.data(),
                                 static_cast<uint32_t>(records.size() * TAMBER_FRAME_SIZE)),
              1);
}

// Reads `count` records one by one and checks they come as sequence `first`
// onwards, then that nothing else has completed.
::testing::AssertionResult reads_in_order(tamber_device* device, uint32_t first, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        tamber_frame got;
        if (!tamber_frame_read(device, &got, kWait)) return ::testing::AssertionFailure() << "read " << i;
        if (sequence_of(got) != first + i) {
            return ::testing::AssertionFailure() << "read " << i << " came as " << sequence_of(got);
        }
    }
    tamber_frame extra;
    if (tamber_frame_read(device, &extra, 0) || tamber_dev_last_error(device) != TAMBER_ERR_READ_TIMEOUT) {
        return ::testing::AssertionFailure() << "more than was delivered";
    }
    return ::testing::AssertionSuccess();
}

// With echo wake off, a completion of echoes only wakes no one; a frame
// received among them, a failed read, or a record that kept the default
// wakes as before, and every record still comes out in arrival order.
TEST_F(Transfer, EchoWakeOffLeavesEchoesQuietAndDeliversEverything) {
    if (!tamber_test::echoes_can_be_quiet)
        GTEST_SKIP() << "WinUSB signals a completed read itself, so no echo completes quietly";
    struct Case {
        uint8_t wake;
        uint64_t quiet;  // of the transfers below
    };
    for (const Case c : {Case{1, 0}, Case{0, 3}}) {
        SCOPED_TRACE(int{c.wake});
        attach();
        ASSERT_EQ(tamber_dev_open(device.get()), 1);
        ASSERT_EQ(tamber_dev_set_echo_wake(device.get(), c.wake), 1);
        const uint64_t before = tamber_emu_quiet_completions();
        uint32_t next = 0;
        uint32_t transfers = 0;
        for (const char* kinds : {"E", "R", "EE", "ER", "RE", "EEEEEE"}) {
            deliver_kinds(adapter, next, kinds);
            next += static_cast<uint32_t>(std::strlen(kinds));
            ++transfers;
        }
        ASSERT_TRUE(tamber_test::await_completed(device.get(), transfers));
        EXPECT_EQ(tamber_emu_quiet_completions() - before, c.quiet);
        EXPECT_TRUE(reads_in_order(device.get(), 0, next));

        ASSERT_EQ(tamber_emu_deliver_failed(adapter), 1);
        tamber_frame got;
        EXPECT_EQ(tamber_frame_read(device.get(), &got, kWait), 0);
        EXPECT_EQ(tamber_dev_last_error(device.get()), TAMBER_ERR_READ_RESULT);
        EXPECT_EQ(tamber_emu_quiet_completions() - before, c.quiet) << "a failed read wakes";
    }
    // Each open starts from the default.
    tamber_dev_close(device.get());
    ASSERT_EQ(tamber_dev_open(device.get()), 1);
    const uint64_t before = tamber_emu_quiet_completions();
    deliver_kinds(adapter, 0, "E");
    ASSERT_TRUE(tamber_test::await_completed(device.get(), 1));
    EXPECT_EQ(tamber_emu_quiet_completions(), before) << "reopened";
    EXPECT_TRUE(reads_in_order(device.get(), 0, 1));

    tamber_dev_close(device.get());
    EXPECT_EQ(tamber_dev_set_echo_wake(device.get(), 0), 0) << "closed";
    auto never_opened = new_device(kPath);
    EXPECT_EQ(tamber_dev_set_echo_wake(never_opened.get(), 0), 0);
}

// Echoes never fill more than half the slots unseen: the one that would
// leave only half of them posted wakes the reader; once it has collected
// them, echoes are quiet again.
TEST_F(Transfer, EchoesWakeTheReaderOnceHalfTheSlotsHoldThem) {
    if (!tamber_test::echoes_can_be_quiet)
        GTEST_SKIP() << "WinUSB signals a completed read itself, so no echo completes quietly";
    ASSERT_EQ(tamber_dev_set_echo_wake(device.get(), 0), 1);
    const uint64_t before = tamber_emu_quiet_completions();
    constexpr uint32_t half = TAMBER_RX_SLOTS / 2;
    for (uint32_t i = 0; i + 1 < half; ++i) deliver_kinds(adapter, i, "E");
    ASSERT_TRUE(tamber_test::await_completed(device.get(), half - 1));
    EXPECT_EQ(tamber_emu_quiet_completions() - before, half - 1);
    deliver_kinds(adapter, half - 1, "E");
    ASSERT_TRUE(tamber_test::await_completed(device.get(), half));
    EXPECT_EQ(tamber_emu_quiet_completions() - before, half - 1) << "the bound wakes";
    deliver_kinds(adapter, half, "E");
    ASSERT_TRUE(tamber_test::await_completed(device.get(), half + 1));
    EXPECT_EQ(tamber_emu_quiet_completions() - before, half - 1) << "and so does every one past it";
    EXPECT_TRUE(reads_in_order(device.get(), 0, half + 1));
    EXPECT_EQ(tamber_emu_outstanding_reads(adapter), TAMBER_RX_SLOTS);
    deliver_kinds(adapter, 0, "E");
    ASSERT_TRUE(tamber_test::await_completed(device.get(), 1));
    EXPECT_EQ(tamber_emu_quiet_completions() - before, half) << "quiet again";
}

// A reader waiting without a limit while an echo completes quietly is still
// ended by the interrupt: the echo first, as for any completion, then the
// interrupt's timeout on the next read.
TEST_F(Transfer, AnInterruptEndsAReadThatQuietEchoesLeftWaiting) {
    ASSERT_EQ(tamber_dev_set_echo_wake(device.get(), 0), 1);
    tamber_bool result = 0;
    uint8_t count = 0;
    tamber_frame frames[TAMBER_RX_MAX_FRAMES];
    std::atomic<bool> returned{false};
    std::thread reader([&] {
        result = tamber_frame_read_many(device.get(), frames, &count, tamber::usb::wait_infinite);
        returned = true;
    });
    deliver_kinds(adapter, 5, "E");
    // The reader may take the echo in its last look before it sleeps.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!returned && !tamber_test::await_completed(device.get(), 1, 1))
        ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the echo never completed";
    ASSERT_EQ(tamber_frame_read_interrupt(device.get()), 1);
    reader.join();
    EXPECT_EQ(result, 1);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(sequence_of(frames[0]), 5u);
    tamber_frame got;
    EXPECT_EQ(tamber_frame_read(device.get(), &got, tamber::usb::wait_infinite), 0);
    EXPECT_EQ(tamber_dev_last_error(device.get()), TAMBER_ERR_READ_TIMEOUT);
}

TEST_F(Transfer, ReadOnARecordThatIsNotOpen) {
    auto never_opened = new_device(kPath);
    tamber_dev_close(device.get());
    for (tamber_device* record : {never_opened.get(), device.get()}) {
        Destination out;
        uint8_t count = 0xEE;
        EXPECT_EQ(tamber_frame_read_many(record, out.frames(), &count, 10), 0);
        EXPECT_EQ(tamber_dev_last_error(record), TAMBER_ERR_READ_WAIT);
        EXPECT_EQ(count, 0);
        tamber_frame got = guard_record();
        EXPECT_EQ(tamber_frame_read(record, &got, 10), 0);
        EXPECT_EQ(tamber_dev_last_error(record), TAMBER_ERR_READ_WAIT);
        EXPECT_TRUE(same(got, guard_record()));
    }
}

TEST_F(Transfer, Send) {
    tamber_frame frame = numbered(77);
    frame.echo_id = 0x12345678;
    frame.channel = 9;
    tamber_frame expected = frame;
    expected.echo_id = 0;
    expected.channel = 0;
    ASSERT_EQ(tamber_frame_send(device.get(), 0, &frame), 1);
    EXPECT_EQ(tamber_dev_last_error(device.get()), TAMBER_ERR_OK);
    EXPECT_TRUE(same(frame, expected)) << "channel and echo id written into the caller's record";
    tamber_frame sent[2];
    ASSERT_EQ(tamber_emu_sent_frames(adapter, sent, 2), 1u);
    EXPECT_TRUE(same(sent[0], expected)) << "the record went out as it lies in memory";

    // The channel is sent as given, even one the adapter does not have.
    frame.echo_id = 0xFFFFFFFF;
    ASSERT_EQ(tamber_frame_send(device.get(), 200, &frame), 1);
    EXPECT_EQ(frame.channel, 200);
    EXPECT_EQ(frame.echo_id, 0u);

    tamber_emu_fail(adapter, TAMBER_EMU_FAIL_WRITE, 0);
    frame.channel = 1;
    EXPECT_EQ(tamber_frame_send(device.get(), 2, &frame), 0);
    EXPECT_EQ(tamber_dev_last_error(device.get()), TAMBER_ERR_SEND_FRAME);
    EXPECT_EQ(frame.channel, 2) << "written before the send failed";
    tamber_emu_clear_faults(adapter);

    tamber_dev_close(device.get());
    frame.echo_id = 5;
    EXPECT_EQ(tamber_frame_send(device.get(), 3, &frame), 0);
    EXPECT_EQ(tamber_dev_last_error(device.get()), TAMBER_ERR_SEND_FRAME);
    EXPECT_EQ(frame.channel, 3);
    EXPECT_EQ(frame.echo_id, 0u);
}

// However many records are open, each keeps its own ring state: twice the
// 64 a fixed table once held, and more, read a backlog across the slot wrap
// in arrival order, take every record of a transfer, and after an unplug
// report the lost posts rather than waiting as if the bus were idle.
TEST(RingTable, EveryOpenRecordReadsAlikeHoweverManyAreOpen) {
    constexpr uint32_t kRecords = 130;
    if (kRecords > tamber_test::max_open_adapters) {
        GTEST_SKIP() << "more adapters open at once than the testbed can hold";
    }
    tamber_emu_reset();
    struct Open {
        tamber_emu_adapter* adapter;
        std::unique_ptr<tamber_device> device;
    };
    std::vector<Open> opened;
    for (uint32_t i = 0; i < kRecords; ++i) {
        const std::string path = "\\\\?\\usb#many-" + std::to_string(i);
        opened.push_back({tamber_emu_attach(path.c_str(), 2), new_device(path)});
        ASSERT_EQ(tamber_dev_open(opened.back().device.get()), 1) << "record " << i;
    }
    for (uint32_t i : {0u, 63u, 64u, 65u, kRecords - 1}) {
        const Open& o = opened[i];
        EXPECT_TRUE(wrap_backlog_in_order(o.adapter, o.device.get())) << "record " << i;
        deliver_to(o.adapter, 0, 2, 2 * TAMBER_FRAME_SIZE);
        uint32_t reads = 0;
        tamber_frame got;
        while (tamber_frame_read(o.device.get(), &got, 0)) ++reads;
        EXPECT_EQ(reads, 2u) << "record " << i << ": both records of one transfer";
    }

    const Open& last = opened.back();
    tamber_emu_unplug(last.adapter);
    tamber_frame got;
    uint32_t failed_reads = 0;
    while (!tamber_frame_read(last.device.get(), &got, kWait) &&
           tamber_dev_last_error(last.device.get()) == TAMBER_ERR_READ_RESULT &&
           failed_reads <= TAMBER_RX_SLOTS)
        ++failed_reads;
    EXPECT_EQ(failed_reads, TAMBER_RX_SLOTS) << "each outstanding read fails once";
    EXPECT_EQ(tamber_dev_last_error(last.device.get()), TAMBER_ERR_SUBMIT_READ) << "then no read is left";
    for (Open& o : opened) tamber_dev_close(o.device.get());
    tamber_emu_reset();
}

// A record freed while open leaves its state behind; a record opened at the
// same address afterwards starts from a fresh one and reads in order.
TEST(RingTable, ARecordOpenedWhereAnOpenOneWasAbandonedStartsFresh) {
    tamber_emu_reset();
    const std::string path = "\\\\?\\usb#abandoned";
    tamber_emu_adapter* adapter = tamber_emu_attach(path.c_str(), 2);
    auto device = new_device(path);
    ASSERT_EQ(tamber_dev_open(device.get()), 1);
    // Half a transfer kept and the rotation moved on: state a fresh open
    // must not inherit.
    deliver_to(adapter, 900, 3, 3 * TAMBER_FRAME_SIZE);
    tamber_frame got;
    ASSERT_EQ(tamber_frame_read(device.get(), &got, kWait), 1);
    // Abandoned: the emulator takes the adapter back without the close, and
    // the zeroed record at the same address is opened anew.
    tamber_emu_reset();
    adapter = tamber_emu_attach(path.c_str(), 2);
    *device = tamber_device{};
    tamber_test::set_path(device.get(), path);
    ASSERT_EQ(tamber_dev_open(device.get()), 1);
    EXPECT_TRUE(wrap_backlog_in_order(adapter, device.get()));
    tamber_dev_close(device.get());
    tamber_emu_reset();
}

// The parsing of a completed transfer never trusts the reported count: every
// count, however large, reads inside the slot and writes inside the array.
TEST(TransferParse, AnyReportedCountStaysInsideSlotAndArray) {
    tamber::transfer::SlotBuffer buffer;
    for (size_t i = 0; i < sizeof buffer; ++i) buffer[i] = static_cast<uint8_t>(i * 13 + 1);
    const uint32_t counts[] = {0,   1,   79,  80,   81,       159,         160,         239,
                               240, 400, 479, 480,  481,      511,         512,         513,
                               559, 560, 640, 1024, 0x10000u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu};
    for (const uint32_t n : counts) {
        const auto expected = static_cast<uint8_t>(std::min<uint32_t>(std::min<uint32_t>(n, 512) / 80, 6));
        EXPECT_EQ(tamber::transfer::whole_records(n), expected) << n;
        Destination out;
        EXPECT_EQ(tamber::transfer::copy_records(buffer, n, out.frames()), expected) << n;
        EXPECT_EQ(std::memcmp(out.frames(), buffer, size_t{expected} * 80), 0) << n;
        EXPECT_TRUE(out.guards_intact()) << n;
        Destination rest;
        const uint8_t after_first = expected > 1 ? static_cast<uint8_t>(expected - 1) : 0;
        EXPECT_EQ(tamber::transfer::copy_after_first(buffer, n, rest.frames()), after_first) << n;
        EXPECT_EQ(std::memcmp(rest.frames(), buffer + 80, size_t{after_first} * 80), 0) << n;
        EXPECT_TRUE(same(rest.frames()[TAMBER_RX_MAX_FRAMES - 1], guard_record()) && rest.guards_intact())
            << n;
    }
    tamber_frame around[3] = {guard_record(), guard_record(), guard_record()};
    tamber::transfer::copy_first(buffer, &around[1]);
    EXPECT_EQ(std::memcmp(&around[1], buffer, 80), 0);
    EXPECT_TRUE(same(around[0], guard_record()) && same(around[2], guard_record()));
}

}  // namespace

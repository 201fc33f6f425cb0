// Frames sent back to back with several bulk OUT transfers in flight, over
// the emulated adapters' high-speed USB link: the order on the wire across
// many batches, a transfer that fails in the middle of a batch, an unplug
// and a close with transfers in flight, and the link's own microframe grid.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "emulated_device.h"
#include "tamber.h"
#include "tamber_emulator.h"
#include "usb/usb.h"
#ifndef TAMBER_TESTBED_SUITE
#include "usb_link.h"
#endif

namespace {

const std::string kPath =
    "\\\\?\\usb#vid_1d50&pid_606f#send-many-test#{c15b4308-0d88-11e6-b3ea-6057189e6443}";

// Every byte tells which record it is; the channel and echo id say whether
// the send wrote them.
tamber_frame numbered(uint32_t sequence) {
    tamber_frame f;
    auto* bytes = reinterpret_cast<uint8_t*>(&f);
    for (size_t i = 0; i < sizeof f; ++i) bytes[i] = static_cast<uint8_t>(sequence * 13 + i);
    f.can_id = sequence;
    f.channel = 9;
    f.echo_id = 0xABCD0000u + sequence;
    return f;
}

std::vector<tamber_frame> numbered_run(uint32_t first, uint32_t count) {
    std::vector<tamber_frame> frames;
    for (uint32_t i = 0; i < count; ++i) frames.push_back(numbered(first + i));
    return frames;
}

std::vector<tamber_frame> sent_log(const tamber_emu_adapter* adapter) {
    std::vector<tamber_frame> log(TAMBER_EMU_SENT_LOG_KEPT);
    const uint32_t total = tamber_emu_sent_frames(adapter, log.data(), TAMBER_EMU_SENT_LOG_KEPT);
    log.resize(std::min<uint32_t>(total, TAMBER_EMU_SENT_LOG_KEPT));
    return log;
}

// What a failed batch reported agrees with the wire: the adapter received
// exactly the records marked as gone, in array order, *sent counts the
// unbroken run of them from the start, and a record marked as gone was
// posted (its channel and echo id written).
::testing::AssertionResult report_matches_wire(const std::vector<tamber_frame>& frames, uint32_t sent,
                                               const std::vector<uint8_t>& went,
                                               const std::vector<tamber_frame>& wire) {
    std::vector<uint32_t> gone;
    for (uint32_t i = 0; i < frames.size(); ++i) {
        if (went[i]) gone.push_back(i);
    }
    uint32_t run = 0;
    while (run < went.size() && went[run]) ++run;
    if (run != sent)
        return ::testing::AssertionFailure() << "*sent " << sent << ", went[] starts with " << run;
    if (wire.size() != gone.size()) {
        return ::testing::AssertionFailure()
               << wire.size() << " records on the wire, " << gone.size() << " reported";
    }
    for (size_t k = 0; k < gone.size(); ++k) {
        const tamber_frame& f = frames[gone[k]];
        if (std::memcmp(&wire[k], &f, sizeof f) != 0) {
            return ::testing::AssertionFailure() << "wire record " << k << " is not record " << gone[k];
        }
        if (f.channel != 0 || f.echo_id != 0) {
            return ::testing::AssertionFailure() << "record " << gone[k] << " went without being posted";
        }
    }
    return ::testing::AssertionSuccess();
}

class SendMany : public tamber_test::OneRecord {
  protected:
    SendMany() : OneRecord(kPath) {}
    void SetUp() override {
        OneRecord::SetUp();
        // A testbed's link is the real layer's own, which the model leaves alone.
        modelled = tamber_emu_set_usb_link(TAMBER_EMU_USB_LINK_HIGHSPEED) == 1;
        ASSERT_EQ(tamber_emu_set_bus_timing(0, TAMBER_EMU_BUS_UNPACED), 1);
        // A process under wine holds kernel handles of its own besides the record's.
        live_before = tamber_emu_live_handles();
        ASSERT_EQ(tamber_dev_open(device.get()), 1);
    }
    void TearDown() override {
        tamber_emu_set_usb_link(TAMBER_EMU_USB_LINK_INSTANT);
        OneRecord::TearDown();
    }

    bool modelled = false;
    uint32_t live_before = 0;
};

#define SKIP_UNLESS_MODELLED() \
    if (!modelled) GTEST_SKIP() << "needs the emulated adapters' high-speed link"

TEST_F(SendMany, ManyBatchesReachTheWireInOrderEachRecordAsSent) {
    // Batch sizes around the window: one, a part of it, exactly it, one
    // past it, and long runs that refill it many times.
    const uint32_t sizes[] = {1, 3, TAMBER_TX_IN_FLIGHT, TAMBER_TX_IN_FLIGHT + 1, 2, 100, 37, 250, 5, 16};
    std::vector<tamber_frame> expected;
    uint32_t next = 0;
    for (int round = 0; round < 3; ++round) {
        for (uint32_t size : sizes) {
            std::vector<tamber_frame> batch = numbered_run(next, size);
            next += size;
            std::vector<uint8_t> went(size, 0);
            uint32_t sent = 0;
            ASSERT_EQ(tamber_frame_send_many(device.get(), 0, batch.data(), size, &sent, went.data()), 1);
            EXPECT_EQ(tamber_dev_last_error(device.get()), TAMBER_ERR_OK);
            EXPECT_EQ(sent, size);
            EXPECT_EQ(std::count(went.begin(), went.end(), 1), static_cast<long>(size));
            for (const tamber_frame& f : batch) {
                EXPECT_EQ(f.channel, 0) << "record " << f.can_id;
                EXPECT_EQ(f.echo_id, 0u) << "record " << f.can_id;
            }
            expected.insert(expected.end(), batch.begin(), batch.end());
        }
    }
    const std::vector<tamber_frame> wire = sent_log(adapter);
    ASSERT_EQ(wire.size(), expected.size());
    for (size_t i = 0; i < wire.size(); ++i) {
        ASSERT_EQ(std::memcmp(&wire[i], &expected[i], sizeof(tamber_frame)), 0) << "record " << i;
    }
}

TEST_F(SendMany, EmptyBatchesBadArgumentsAndAClosedRecord) {
    uint32_t sent = 77;
    EXPECT_EQ(tamber_frame_send_many(device.get(), 0, nullptr, 0, &sent, nullptr), 1);
    EXPECT_EQ(sent, 0u);
    EXPECT_EQ(tamber_dev_last_error(device.get()), TAMBER_ERR_OK);
    EXPECT_EQ(tamber_frame_send_many(device.get(), 0, nullptr, 3, &sent, nullptr), 0);
    EXPECT_EQ(tamber_dev_last_error(device.get()), TAMBER_ERR_SEND_FRAME);
    std::vector<tamber_frame> batch = numbered_run(0, 4);
    EXPECT_EQ(tamber_frame_send_many(device.get(), 0, batch.data(), 4, nullptr, nullptr), 1)
        << "outputs optional";
    EXPECT_EQ(sent_log(adapter).size(), 4u);

    tamber_dev_close(device.get());
    std::vector<uint8_t> went(4, 7);
    EXPECT_EQ(tamber_frame_send_many(device.get(), 0, batch.data(), 4, &sent, went.data()), 0) << "not open";
    EXPECT_EQ(tamber_dev_last_error(device.get()), TAMBER_ERR_SEND_FRAME);
    EXPECT_EQ(sent, 0u);
    EXPECT_EQ(std::count(went.begin(), went.end(), 0), 4);
    EXPECT_EQ(sent_log(adapter).size(), 4u);
}

TEST_F(SendMany, AFailedTransferInTheMiddleSaysWhichRecordsWent) {
    TAMBER_SKIP_UNLESS_INJECTABLE(TAMBER_EMU_FAIL_WRITE_ONE);
    constexpr uint32_t count = 40;
    // Failing at the first record, inside the first window, and past it; on
    // the high-speed link, and on the instant one, where the transfers in
    // flight reach the adapter together and the failure lands inside them.
    for (const int link : {TAMBER_EMU_USB_LINK_HIGHSPEED, TAMBER_EMU_USB_LINK_INSTANT})
        for (uint32_t failing : {0u, 5u, 21u}) {
            SCOPED_TRACE(link == TAMBER_EMU_USB_LINK_INSTANT ? "instant link" : "high-speed link");
            tamber_emu_set_usb_link(link);
            tamber_emu_clear_logs(adapter);
            std::vector<tamber_frame> batch = numbered_run(1000 * failing, count);
            tamber_emu_fail(adapter, TAMBER_EMU_FAIL_WRITE_ONE, failing);
            std::vector<uint8_t> went(count, 7);
            uint32_t sent = 99;
            EXPECT_EQ(tamber_frame_send_many(device.get(), 0, batch.data(), count, &sent, went.data()), 0);
            EXPECT_EQ(tamber_dev_last_error(device.get()), TAMBER_ERR_SEND_FRAME);
            EXPECT_EQ(sent, failing);
            EXPECT_EQ(went[failing], 0);
            EXPECT_TRUE(report_matches_wire(batch, sent, went, sent_log(adapter))) << "failing " << failing;
            // Nothing is posted after the failure: beyond one window past it,
            // every record is as the caller left it.
            for (uint32_t i = failing + TAMBER_TX_IN_FLIGHT; i < count; ++i) {
                EXPECT_EQ(went[i], 0) << "record " << i;
                EXPECT_EQ(batch[i].channel, 9) << "record " << i << " was posted";
            }
            // The fault was one transfer's: the next batch goes whole.
            std::vector<tamber_frame> after = numbered_run(5000, 3);
            EXPECT_EQ(tamber_frame_send_many(device.get(), 0, after.data(), 3, &sent, nullptr), 1);
            EXPECT_EQ(sent, 3u);
        }
}

TEST_F(SendMany, TransfersInFlightTogetherComeBackInSharedReadsOnTheInstantLink) {
    SKIP_UNLESS_MODELLED();
    ASSERT_EQ(tamber_emu_set_usb_link(TAMBER_EMU_USB_LINK_INSTANT), 1);
    ASSERT_EQ(tamber_channel_start(device.get(), 0, 0), 1);
    // Two windows' worth: the first run, then the transfers begun while it
    // was collected. Their echoes are queued before any read completes, so
    // the reads come back full, not a record each.
    constexpr uint32_t count = 2 * TAMBER_TX_IN_FLIGHT;
    std::vector<tamber_frame> batch = numbered_run(0, count);
    for (tamber_frame& f : batch) {
        f.can_dlc = 8;
        f.flags = 0;
        f.can_id &= TAMBER_ID_MASK;
    }
    ASSERT_EQ(tamber_frame_send_many(device.get(), 0, batch.data(), count, nullptr, nullptr), 1);
    std::vector<uint8_t> sizes;
    uint32_t echoed = 0;
    tamber_frame frames[TAMBER_RX_MAX_FRAMES];
    uint8_t got = 0;
    while (echoed < count && tamber_frame_read_many(device.get(), frames, &got, 1000)) {
        sizes.push_back(got);
        for (uint8_t i = 0; i < got; ++i, ++echoed) {
            EXPECT_EQ(tamber_frame_type(&frames[i]), TAMBER_FRAMETYPE_ECHO);
            EXPECT_EQ(frames[i].can_id, echoed) << "in the order sent";
        }
    }
    EXPECT_EQ(echoed, count);
    ASSERT_FALSE(sizes.empty());
    EXPECT_EQ(sizes.front(), TAMBER_RX_MAX_FRAMES) << "the first run's echoes fill a read";
    EXPECT_LT(sizes.size(), count / 2) << "reads of a record or two each";
}

TEST_F(SendMany, UnplugWithTransfersInFlight) {
    SKIP_UNLESS_MODELLED();           // elsewhere the batch may end before the unplug
    constexpr uint32_t count = 3000;  // some 50 ms over the link: the unplug lands inside
    std::vector<tamber_frame> batch = numbered_run(0, count);
    std::vector<uint8_t> went(count, 7);
    uint32_t sent = 0;
    std::atomic<bool> done{false};
    tamber_bool result = 1;
    std::thread sender([&] {
        result = tamber_frame_send_many(device.get(), 0, batch.data(), count, &sent, went.data());
        done = true;
    });
    while (!done && tamber_emu_sent_frames(adapter, nullptr, 0) < 100) std::this_thread::yield();
    tamber_emu_unplug(adapter);
    sender.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(tamber_dev_last_error(device.get()), TAMBER_ERR_SEND_FRAME);
    EXPECT_GE(sent, 100u);
    EXPECT_LT(sent, count);
    EXPECT_TRUE(report_matches_wire(batch, sent, went, sent_log(adapter)));
    // The record is closed as after any unplug, with nothing left behind.
    EXPECT_EQ(tamber_dev_close(device.get()), 1);
    EXPECT_EQ(tamber_emu_live_handles(), live_before);
}

TEST_F(SendMany, TransfersTakeTheirMicroframes) {
    SKIP_UNLESS_MODELLED();
    // One synchronous transfer at a time: each bulk OUT ends no earlier than
    // the end of the microframe after the one it was submitted in, each
    // control transfer no earlier than three microframes on.
    constexpr int sends = 40;
    tamber_frame frame = numbered(1);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < sends; ++i) ASSERT_EQ(tamber_frame_send(device.get(), 0, &frame), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(125) * sends);
    constexpr int requests = 10;
    start = std::chrono::steady_clock::now();
    uint32_t counter = 0;
    for (int i = 0; i < requests; ++i) ASSERT_EQ(tamber_dev_get_timestamp_us(device.get(), &counter), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(3 * 125) * requests);
}

TEST_F(SendMany, EchoesComeBackInOrderAtTheMicroframeBoundaries) {
    // Each completed read is signalled at a boundary by the link's thread;
    // a reader still gets every echo, in the order sent.
    ASSERT_EQ(tamber_channel_start(device.get(), 0, 0), 1);
    constexpr uint32_t count = 300;
    std::vector<tamber_frame> batch = numbered_run(0, count);
    for (tamber_frame& f : batch) {
        f.can_dlc = 8;
        f.flags = 0;
        f.can_id &= TAMBER_ID_MASK;
    }
    uint32_t sent = 0;
    ASSERT_EQ(tamber_frame_send_many(device.get(), 0, batch.data(), count, &sent, nullptr), 1);
    uint32_t echoed = 0;
    tamber_frame frames[TAMBER_RX_MAX_FRAMES];
    while (echoed < count) {
        uint8_t got = 0;
        if (!tamber_frame_read_many(device.get(), frames, &got, 5000)) break;
        for (uint8_t i = 0; i < got; ++i, ++echoed) {
            EXPECT_EQ(tamber_frame_type(&frames[i]), TAMBER_FRAMETYPE_ECHO);
            EXPECT_EQ(frames[i].can_id, echoed) << "in the order sent";
        }
    }
    EXPECT_EQ(echoed, count);
}

TEST_F(SendMany, CloseEndsTransfersInFlightBeforeReleasingTheHandles) {
    // The layer's own transfers, begun and not collected, as a batch on
    // another thread would hold them: the close must leave none to complete
    // into released handles, and none reaches the adapter afterwards.
    namespace usb = tamber::usb;
    const tamber_winusb_handle handle = tamber_test::winusb_handle(device.get());
    const uint8_t pipe = tamber_test::field<uint8_t>(device.get(), offsetof(tamber_device, bulk_out_pipe));
    std::vector<tamber_frame> batch = numbered_run(0, TAMBER_TX_IN_FLIGHT);
    usb::WriteSlot slots[TAMBER_TX_IN_FLIGHT];
    ASSERT_TRUE(usb::prepare_writes(handle, slots, TAMBER_TX_IN_FLIGHT));
    for (uint32_t i = 0; i < TAMBER_TX_IN_FLIGHT; ++i) {
        ASSERT_TRUE(usb::begin_write(handle, pipe, &batch[i], TAMBER_FRAME_SIZE, &slots[i]));
    }
    // On the link model a transfer reaches the adapter at the end of its
    // microframe, so none has yet; a testbed's platform may have carried some.
    const uint32_t before = tamber_emu_sent_frames(adapter, nullptr, 0);
    if (modelled) {
        EXPECT_EQ(before, 0u);
    }
    EXPECT_EQ(tamber_dev_close(device.get()), 1);
    for (uint32_t i = 0; i < TAMBER_TX_IN_FLIGHT; ++i) {
        uint32_t transferred = 0;
        const bool ok = usb::end_write(handle, &slots[i], &transferred);
        if (modelled) {
            EXPECT_FALSE(ok) << "transfer " << i << " completed after the close";
        }
    }
    usb::release_writes(handle, slots, TAMBER_TX_IN_FLIGHT);
    if (modelled) {
        EXPECT_EQ(tamber_emu_sent_frames(adapter, nullptr, 0), 0u) << "reached the adapter after the close";
    }
    EXPECT_EQ(tamber_emu_live_handles(), live_before);
}

#ifndef TAMBER_TESTBED_SUITE
// The grid itself: transfers in flight together share a microframe up to
// what it carries, and the next spill into the following one.
TEST(UsbLink, AMicroframeCarriesThirteenTransfersOfOneAdapter) {
    namespace link = tamber::emu::link;
    ASSERT_EQ(tamber_emu_set_usb_link(TAMBER_EMU_USB_LINK_HIGHSPEED), 1);
    const auto microframe = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
                   .count() /
               link::microframe_ns;
    };
    bool measured = false;
    // A run that crosses a boundary while it is scheduled is taken again.
    for (int attempt = 0; attempt < 20 && !measured; ++attempt) {
        link::OutSchedule schedule;
        int64_t due[2 * link::out_per_microframe + 1];
        const int64_t first = microframe();
        for (int64_t& d : due) d = link::out_due(schedule);
        if (microframe() != first) continue;
        measured = true;
        for (uint32_t i = 0; i < link::out_per_microframe; ++i) {
            EXPECT_EQ(due[i], (first + 2) * link::microframe_ns) << "transfer " << i;
            EXPECT_EQ(due[link::out_per_microframe + i], (first + 3) * link::microframe_ns)
                << "transfer " << i;
        }
        EXPECT_EQ(due[2 * link::out_per_microframe], (first + 4) * link::microframe_ns);
    }
    EXPECT_TRUE(measured);
    ASSERT_EQ(tamber_emu_set_usb_link(TAMBER_EMU_USB_LINK_INSTANT), 1);
    link::OutSchedule schedule;
    EXPECT_EQ(link::out_due(schedule), 0) << "the instant link completes at once";
    EXPECT_EQ(tamber_emu_set_usb_link(7), 0);
}
#endif

}  // namespace

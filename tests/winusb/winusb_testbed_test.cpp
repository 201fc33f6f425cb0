// What only Windows does, on the WinUSB testbed: reads that complete at once,
// an adapter in use refused at the interface step, an unplug and a replug.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "emulated_device.h"
#include "tamber.h"
#include "tamber_emulator.h"

extern "C" {
void tamber_testbed_complete_at_once(int at_once);
uint32_t tamber_testbed_completed_at_once(void);
uint32_t tamber_testbed_aborted_reads(void);
uint32_t tamber_testbed_late_completions(void);
}

namespace {

using tamber_test::new_device;

constexpr uint32_t kWait = 5000;

std::string device_path(const std::string& serial) {
    return "\\\\?\\usb#vid_1209&pid_0001#" + serial + "#" TAMBER_DEVICE_INTERFACE_GUID;
}

int32_t record_state(const tamber_device& d) {
    return tamber_test::field<int32_t>(&d, offsetof(tamber_device, state));
}

class WinusbTestbed : public ::testing::Test {
  protected:
    void SetUp() override {
        tamber_emu_reset();
        live_before = tamber_emu_live_handles();
    }
    void TearDown() override {
        tamber_testbed_complete_at_once(0);
        tamber_emu_reset();
    }
    uint32_t live_before = 0;
};

// Windows may complete a read at once when a transfer is waiting; either
// way every frame arrives, in order, and each read reports success.
TEST_F(WinusbTestbed, ReadsCompleteQueuedOrAtOnce) {
    for (const bool at_once : {false, true}) {
        SCOPED_TRACE(at_once ? "completed at once" : "queued");
        tamber_emu_reset();
        tamber_testbed_complete_at_once(at_once ? 1 : 0);
        tamber_emu_attach(device_path("sender").c_str(), 0);
        tamber_emu_attach(device_path("receiver").c_str(), 0);
        auto sender = new_device(device_path("sender"));
        auto receiver = new_device(device_path("receiver"));
        ASSERT_EQ(tamber_dev_open(sender.get()), 1);
        ASSERT_EQ(tamber_dev_open(receiver.get()), 1);
        ASSERT_EQ(tamber_channel_start(sender.get(), 0, 0), 1);
        ASSERT_EQ(tamber_channel_start(receiver.get(), 0, 0), 1);

        // More than the thirty posted reads take, so re-posts find records
        // waiting.
        constexpr uint32_t frames = 40 * TAMBER_RX_MAX_FRAMES;
        for (uint32_t i = 0; i < frames; ++i) {
            tamber_frame f{};
            f.can_id = i;
            f.can_dlc = 1;
            ASSERT_EQ(tamber_frame_send(sender.get(), 0, &f), 1) << i;
        }
        const uint32_t at_once_before = tamber_testbed_completed_at_once();
        for (uint32_t i = 0; i < frames; ++i) {
            tamber_frame got{};
            ASSERT_EQ(tamber_frame_read(receiver.get(), &got, kWait), 1) << i;
            ASSERT_EQ(tamber_dev_last_error(receiver.get()), TAMBER_ERR_OK) << i;
            ASSERT_EQ(got.can_id, i);
        }
        const uint32_t completed_at_once = tamber_testbed_completed_at_once() - at_once_before;
        if (at_once) {
            EXPECT_GT(completed_at_once, 0u);
        } else {
            EXPECT_EQ(completed_at_once, 0u);
        }
        tamber_dev_close(sender.get());
        tamber_dev_close(receiver.get());
        EXPECT_EQ(tamber_emu_live_handles(), live_before);
    }
}

// Close ends the record's thirty reads (aborted) and waits for each before
// it releases any handle: no completion finds its event closed. The other
// adapter's reads go on.
TEST_F(WinusbTestbed, CloseAbortsTheReadsAndWaitsForThemFirst) {
    tamber_emu_adapter* closing = tamber_emu_attach(device_path("closing").c_str(), 0);
    tamber_emu_adapter* staying = tamber_emu_attach(device_path("staying").c_str(), 0);
    auto first = new_device(device_path("closing"));
    auto second = new_device(device_path("staying"));
    ASSERT_EQ(tamber_dev_open(first.get()), 1);
    ASSERT_EQ(tamber_dev_open(second.get()), 1);
    ASSERT_EQ(tamber_emu_outstanding_reads(closing), TAMBER_RX_SLOTS);

    const uint32_t aborted_before = tamber_testbed_aborted_reads();
    const uint32_t late_before = tamber_testbed_late_completions();
    tamber_dev_close(first.get());
    EXPECT_EQ(tamber_testbed_aborted_reads() - aborted_before, TAMBER_RX_SLOTS);
    EXPECT_EQ(tamber_testbed_late_completions() - late_before, 0u);
    EXPECT_FALSE(tamber_emu_is_open(closing));

    EXPECT_EQ(tamber_emu_outstanding_reads(staying), TAMBER_RX_SLOTS);
    tamber_frame sent{};
    sent.can_id = 0x55;
    ASSERT_EQ(tamber_emu_deliver(staying, &sent, sizeof sent), 1);
    tamber_frame got{};
    ASSERT_EQ(tamber_frame_read(second.get(), &got, kWait), 1);
    EXPECT_EQ(got.can_id, 0x55u);
    tamber_dev_close(second.get());
    EXPECT_EQ(tamber_emu_live_handles(), live_before);
}

// Wine opens a held adapter's path a second time, so the refusal comes at
// WinUsb_Initialize; the scan still lists the adapter as in use.
TEST_F(WinusbTestbed, AnAdapterInUseIsRefusedAtTheInterfaceStep) {
    tamber_emu_adapter* adapter = tamber_emu_attach(device_path("held").c_str(), 0);
    auto holder = new_device(device_path("held"));
    ASSERT_EQ(tamber_dev_open(holder.get()), 1);
    const uint32_t live_open = tamber_emu_live_handles();

    auto second = new_device(device_path("held"));
    EXPECT_EQ(tamber_dev_open(second.get()), 0);
    EXPECT_EQ(tamber_dev_last_error(second.get()), TAMBER_ERR_WINUSB_INIT);
    EXPECT_EQ(tamber_emu_live_handles(), live_open) << "the refused open left nothing open";

    tamber_list* list = nullptr;
    ASSERT_EQ(tamber_list_scan(&list), 1);
    ASSERT_EQ(list->count, 1);
    EXPECT_EQ(record_state(list->devices[0]), TAMBER_DEVSTATE_INUSE);
    tamber_list_free(list);

    tamber_dev_close(holder.get());
    EXPECT_FALSE(tamber_emu_is_open(adapter));
    EXPECT_EQ(tamber_emu_live_handles(), live_before);
}

// Unplugged, the adapter is gone from the scan, its record's send and
// counter fail and a new open fails at CreateFileW; plugged in again, it is
// listed and works.
TEST_F(WinusbTestbed, UnplugThenReplug) {
    const std::string path = device_path("replugged");
    tamber_emu_adapter* adapter = tamber_emu_attach(path.c_str(), 0);
    auto device = new_device(path);
    ASSERT_EQ(tamber_dev_open(device.get()), 1);
    tamber_emu_unplug(adapter);

    tamber_frame f{};
    EXPECT_EQ(tamber_frame_send(device.get(), 0, &f), 0);
    EXPECT_EQ(tamber_dev_last_error(device.get()), TAMBER_ERR_SEND_FRAME);
    uint32_t now = 0;
    EXPECT_EQ(tamber_dev_get_timestamp_us(device.get(), &now), 0);
    EXPECT_EQ(tamber_dev_last_error(device.get()), TAMBER_ERR_GET_TIMESTAMP);
    tamber_list* list = nullptr;
    ASSERT_EQ(tamber_list_scan(&list), 1);
    EXPECT_EQ(list->count, 0);
    tamber_list_free(list);
    auto again = new_device(path);
    EXPECT_EQ(tamber_dev_open(again.get()), 0);
    EXPECT_EQ(tamber_dev_last_error(again.get()), TAMBER_ERR_CREATE_FILE);
    tamber_dev_close(device.get());
    EXPECT_EQ(tamber_emu_live_handles(), live_before);

    tamber_emu_attach(path.c_str(), 0);
    list = nullptr;
    ASSERT_EQ(tamber_list_scan(&list), 1);
    ASSERT_EQ(list->count, 1);
    EXPECT_EQ(record_state(list->devices[0]), TAMBER_DEVSTATE_AVAILABLE);
    tamber_list_free(list);
    ASSERT_EQ(tamber_dev_open(again.get()), 1);
    ASSERT_EQ(tamber_channel_start(again.get(), 0, 0), 1);
    EXPECT_EQ(tamber_frame_send(again.get(), 0, &f), 1);
    EXPECT_EQ(tamber_dev_get_timestamp_us(again.get(), &now), 1);
    tamber_dev_close(again.get());
    EXPECT_EQ(tamber_emu_live_handles(), live_before);
}

}  // namespace

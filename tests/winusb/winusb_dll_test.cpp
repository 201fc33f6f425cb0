// The WinUSB DLL driven through its exports, on the platform's own SetupAPI
// and kernel, with no adapter attached: what a program sees before any
// adapter answers.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "tamber.h"

namespace {

// The interface path an adapter would have, of one that is not attached.
constexpr char absent_path[] =
    "\\\\?\\usb#vid_0000&pid_0000#tamber-absent#{c15b4308-0d88-11e6-b3ea-6057189e6443}";

std::unique_ptr<tamber_device> record_for(const char* path) {
    auto device = std::make_unique<tamber_device>();
    for (size_t i = 0; path[i] != '\0' && i + 1 < TAMBER_PATH_LENGTH; ++i) {
        device->path[i] = static_cast<tamber_wchar>(path[i]);
    }
    return device;
}

// A record that is not open holds no handle at all.
void expect_no_handles(const tamber_device& device) {
    const tamber_handle file = device.device_handle;
    const tamber_winusb_handle usb = device.winusb_handle;
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(usb, nullptr);
    for (size_t i = 0; i < TAMBER_RX_SLOTS; ++i) {
        const tamber_handle event = device.rx_events[i];
        EXPECT_EQ(event, nullptr) << "rx_events[" << i << "]";
    }
}

TEST(WinusbDll, ScanWithNoAdapterAttachedFindsNone) {
    tamber_list* list = nullptr;
    ASSERT_EQ(tamber_list_scan(&list), 1);
    ASSERT_NE(list, nullptr);
    uint8_t count = 0xFF;
    EXPECT_EQ(tamber_list_length(list, &count), 1);
    EXPECT_EQ(count, 0);
    const int32_t error = list->last_error;
    EXPECT_EQ(error, TAMBER_ERR_OK);
    EXPECT_EQ(tamber_list_free(list), 1);
}

TEST(WinusbDll, OpenOfAnAbsentAdapterFailsAtCreateFileAndHoldsNoHandles) {
    auto device = record_for(absent_path);
    // Left-overs of an earlier connection: the open clears every slot first.
    std::memset(device->rx_slots, 0xA5, sizeof device->rx_slots);

    EXPECT_EQ(tamber_dev_open(device.get()), 0);
    EXPECT_EQ(tamber_dev_last_error(device.get()), TAMBER_ERR_CREATE_FILE);
    expect_no_handles(*device);
    const tamber_rx_slot cleared{};
    for (size_t i = 0; i < TAMBER_RX_SLOTS; ++i) {
        EXPECT_EQ(std::memcmp(&device->rx_slots[i], &cleared, sizeof cleared), 0) << "slot " << i;
    }

    // Closing what never opened releases nothing, as often as it is asked.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(tamber_dev_close(device.get()), 1);
        EXPECT_EQ(tamber_dev_last_error(device.get()), TAMBER_ERR_OK);
        expect_no_handles(*device);
    }
}

// The wait covers the record's events, all null while it is not open: it
// fails at once whatever the time limit, INFINITE included.
TEST(WinusbDll, ReadOnARecordThatIsNotOpenFailsTheWait) {
    auto device = record_for(absent_path);
    ASSERT_EQ(tamber_dev_open(device.get()), 0);  // leaves it not open

    for (const uint32_t timeout_ms : {0u, 10u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(timeout_ms);
        tamber_frame frame;
        std::memset(&frame, 0x5A, sizeof frame);
        const tamber_frame untouched = frame;
        EXPECT_EQ(tamber_frame_read(device.get(), &frame, timeout_ms), 0);
        EXPECT_EQ(tamber_dev_last_error(device.get()), TAMBER_ERR_READ_WAIT);
        EXPECT_EQ(std::memcmp(&frame, &untouched, sizeof frame), 0);

        tamber_frame frames[TAMBER_RX_MAX_FRAMES];
        uint8_t frame_count = 0xEE;
        EXPECT_EQ(tamber_frame_read_many(device.get(), frames, &frame_count, timeout_ms), 0);
        EXPECT_EQ(tamber_dev_last_error(device.get()), TAMBER_ERR_READ_WAIT);
        EXPECT_EQ(frame_count, 0);
    }
    expect_no_handles(*device);
}

}  // namespace

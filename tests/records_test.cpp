// Getters, copy and release of list and device records built in memory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "emulated_device.h"
#include "tamber.h"
#include "tamber_emulator.h"

namespace {

using tamber_test::list_error;

// Writes the field by its offset with a byte copy, so the value has to be as wide as the field.
void set_list_error(tamber_list* l, int32_t value) {
    std::memcpy(reinterpret_cast<unsigned char*>(l) + offsetof(tamber_list, last_error), &value,
                sizeof value);
}

// Pairs with the calloc in SetUp; the list under test is not allocated by the library.
struct ListDeleter {
    void operator()(tamber_list* l) const { std::free(l); }
};

class Records : public ::testing::Test {
  protected:
    void SetUp() override {
        tamber_emu_clear_faults(nullptr);
        // The zeroed memory matters: the tests read slots that are never filled in and expect them
        // to be blank.
        list.reset(static_cast<tamber_list*>(std::calloc(1, sizeof(tamber_list))));
        list->count = 2;
        tamber_device first{};
        const char16_t name[] = u"\\\\?\\usb#one";
        // sizeof takes in the closing zero, so the stored path is terminated.
        std::memcpy(first.path, name, sizeof name);
        first.state = TAMBER_DEVSTATE_INUSE;
        // Set to an error so that a test can see the copy's code being reset.
        first.last_error = TAMBER_ERR_SUBMIT_READ;
        first.config.max_channel_index = 1;
        // The two clocks differ, which shows from which of the two limits a getter answered.
        first.capability.clock_hz = 80000000;
        first.data_capability.clock_hz = 40000000;
        std::memcpy(&list->devices[0], &first, sizeof first);
    }
    // Disarms a fault that a test set, so that it cannot reach tests outside this fixture.
    void TearDown() override { tamber_emu_clear_faults(nullptr); }
    std::unique_ptr<tamber_list, ListDeleter> list;
};

TEST_F(Records, CopyIsWholeAndOwnedByTheCaller) {
    // An old error is planted first, to show that a successful call overwrites it.
    set_list_error(list.get(), TAMBER_ERR_INDEX);
    tamber_device* copy = nullptr;
    ASSERT_EQ(tamber_dev_get(list.get(), 0, &copy), 1);
    EXPECT_EQ(list_error(list.get()), TAMBER_ERR_OK);
    EXPECT_EQ(tamber_dev_last_error(copy), TAMBER_ERR_OK)
        << "the copy's code is reset whatever the list held";
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(tamber_dev_get_path(copy))),
              u"\\\\?\\usb#one");
    tamber_devstate state = TAMBER_DEVSTATE_AVAILABLE;
    ASSERT_EQ(tamber_dev_get_state(copy, &state), 1);
    EXPECT_EQ(state, TAMBER_DEVSTATE_INUSE);
    uint8_t channels = 0;
    EXPECT_EQ(tamber_channel_count(copy, &channels), 1);
    EXPECT_EQ(channels, 2);
    tamber_capability limits{};
    EXPECT_EQ(tamber_channel_get_capabilities(copy, 1, &limits), 1);  // channel 1 gives channel 0's limits
    EXPECT_EQ(limits.clock_hz, 80000000u);
    // Channel 7 is beyond the two that the record reports, yet the call succeeds and gives the
    // same data limits.
    EXPECT_EQ(tamber_channel_get_data_capabilities(copy, 7, &limits), 1);
    EXPECT_EQ(limits.clock_hz, 40000000u);

    list.reset();  // the copy outlives its list
    EXPECT_EQ(tamber_dev_get_path(copy)[0], u'\\');
    EXPECT_EQ(tamber_dev_free(copy), 1);
}

TEST_F(Records, IndexIsComparedWith32Only) {
    tamber_device* copy = nullptr;
    // The list says it holds 2 records, but 31 is accepted, as the last slot below the fixed limit
    // of 32.
    ASSERT_EQ(tamber_dev_get(list.get(), 31, &copy), 1);  // past count: an all-zero record
    EXPECT_EQ(tamber_dev_get_path(copy)[0], 0);
    tamber_devstate state = TAMBER_DEVSTATE_INUSE;
    tamber_dev_get_state(copy, &state);
    EXPECT_EQ(state, TAMBER_DEVSTATE_AVAILABLE);
    tamber_dev_free(copy);

    for (uint8_t index : {32, 255}) {
        // A made-up address that is only compared and never followed. It shows that a refused
        // index leaves the output pointer as it was.
        tamber_device* untouched = reinterpret_cast<tamber_device*>(0x1);
        EXPECT_EQ(tamber_dev_get(list.get(), index, &untouched), 0);
        EXPECT_EQ(list_error(list.get()), TAMBER_ERR_INDEX);
        EXPECT_EQ(untouched, reinterpret_cast<tamber_device*>(0x1));
    }
}

TEST_F(Records, FailedAllocation) {
    TAMBER_SKIP_UNLESS_INJECTABLE(TAMBER_EMU_FAIL_ALLOC_RECORD);
    tamber_emu_fail(nullptr, TAMBER_EMU_FAIL_ALLOC_RECORD, 0);
    tamber_device* copy = reinterpret_cast<tamber_device*>(0x1);
    EXPECT_EQ(tamber_dev_get(list.get(), 0, &copy), 0);
    // Unlike a refused index, a failed allocation sets the output pointer to null.
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(list_error(list.get()), TAMBER_ERR_NO_MEMORY);
}

TEST_F(Records, NullArguments) {
    tamber_device* copy = reinterpret_cast<tamber_device*>(0x1);
    // Without a list the call fails and leaves the output alone, while freeing null, further down,
    // counts as success.
    EXPECT_EQ(tamber_dev_get(nullptr, 0, &copy), 0);
    EXPECT_EQ(copy, reinterpret_cast<tamber_device*>(0x1));
    tamber_devstate state = TAMBER_DEVSTATE_INUSE;
    EXPECT_EQ(tamber_dev_get_state(nullptr, &state), 0);
    EXPECT_EQ(state, TAMBER_DEVSTATE_INUSE);
    EXPECT_EQ(tamber_dev_get_path(nullptr), nullptr);
    EXPECT_EQ(tamber_list_free(nullptr), 1);
    EXPECT_EQ(tamber_dev_free(nullptr), 1);
}

TEST_F(Records, ChannelCountIsEightBit) {
    tamber_device record{};
    uint8_t count = 0;
    tamber_channel_count(&record, &count);
    EXPECT_EQ(count, 1);
    // The count is the highest index plus one, kept in 8 bits: 255 + 1 = 256 wraps to 0, so 0 here
    // stands for 256 channels.
    record.config.max_channel_index = 255;
    tamber_channel_count(&record, &count);
    EXPECT_EQ(count, 0);
    uint8_t length = 0;
    EXPECT_EQ(tamber_list_length(list.get(), &length), 1);
    EXPECT_EQ(length, 2);
}

}  // namespace

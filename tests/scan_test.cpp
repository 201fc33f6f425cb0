// Discovery on the emulated adapters: what the list and its records hold
// after every way a scan can end.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "emulated_device.h"
#include "tamber.h"
#include "tamber_emulator.h"

namespace {

using tamber_test::list_error;

// List records sit unaligned (the list's header is 5 bytes), so their fields
// are read byte-wise.
template <typename T>
T field(const tamber_device& device, size_t offset) {
    // The offset counts bytes from the start of the record. T has to match the field's real width,
    // as nothing here checks it.
    return tamber_test::field<T>(&device, offset);
}
int32_t record_error(const tamber_device& d) {
    return field<int32_t>(d, offsetof(tamber_device, last_error));
}
int32_t record_state(const tamber_device& d) { return field<int32_t>(d, offsetof(tamber_device, state)); }
// Reads the path as 16-bit units, unit 3 at byte 6 of the field, and narrows each to a char, which
// keeps ASCII paths intact. If no zero unit turns up within TAMBER_PATH_LENGTH, the marker is
// appended, so a missing terminator fails the comparison instead of reading on into the next
// field.
std::string record_path(const tamber_device& d) {
    std::string text;
    for (size_t i = 0; i < TAMBER_PATH_LENGTH; ++i) {
        const auto c = field<uint16_t>(d, offsetof(tamber_device, path) + 2 * i);
        if (c == 0) return text;
        text.push_back(static_cast<char>(c));
    }
    return text + "<unterminated>";
}

// A device path of the form Windows gives an adapter's interface, which
// every platform's discovery can list as it is.
std::string device_path(const std::string& serial) {
    return "\\\\?\\usb#vid_1209&pid_0001#" + serial + "#" TAMBER_DEVICE_INTERFACE_GUID;
}

// Tests that keep their result in the shared list get it freed in TearDown, even when an ASSERT
// ends them early. A test that scans again into it must free the first list before, or that one
// leaks.
class Scan : public ::testing::Test {
  protected:
    void SetUp() override {
        tamber_emu_reset();
        // Taken after the reset, so that later comparisons show only what the scan itself left
        // open.
        live_before = tamber_emu_live_handles();
        tamber_emu_clear_logs(nullptr);
    }
    void TearDown() override {
        tamber_list_free(list);
        tamber_emu_reset();
    }
    tamber_emu_adapter* attach(const std::string& path) { return tamber_emu_attach(path.c_str(), 0); }
    tamber_list* list = nullptr;
    uint32_t live_before = 0;
};

// No adapters is a success: the return value is 1 and the list exists. Failed scans report a count
// of 0 as well, so the count alone does not tell the two apart.
TEST_F(Scan, NoAdapter) {
    EXPECT_EQ(tamber_list_scan(&list), 1);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->count, 0);
    EXPECT_EQ(list_error(list), TAMBER_ERR_OK);
}

TEST_F(Scan, ListsAdaptersInOrderAndProbesEach) {
    attach(device_path("first"));
    tamber_emu_adapter* second = attach(device_path("second"));
    // The fault is tied to the second adapter, so the first one's probe still succeeds.
    tamber_emu_fail(second, TAMBER_EMU_FAIL_REQUEST, TAMBER_REQ_DATA_CAPABILITIES);

    ASSERT_EQ(tamber_list_scan(&list), 1);
    ASSERT_EQ(list->count, 2);
    EXPECT_EQ(record_path(list->devices[0]), device_path("first"));
    EXPECT_EQ(record_path(list->devices[1]), device_path("second"));
    EXPECT_EQ(record_state(list->devices[0]), TAMBER_DEVSTATE_AVAILABLE);
    EXPECT_EQ(record_state(list->devices[1]), TAMBER_DEVSTATE_INUSE);  // its probe failed
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(record_error(list->devices[i]), TAMBER_ERR_OK) << "a probe's reason is not kept";
        EXPECT_EQ(field<void*>(list->devices[i], offsetof(tamber_device, device_handle)), nullptr);
        EXPECT_EQ(field<void*>(list->devices[i], offsetof(tamber_device, winusb_handle)), nullptr);
    }
    // The probe of the available adapter read its limits; the records hold them.
    EXPECT_EQ(field<uint32_t>(list->devices[0], offsetof(tamber_device, capability) + 4), 48000000u);
    EXPECT_EQ(field<uint8_t>(list->devices[0], offsetof(tamber_device, bulk_in_pipe)), 0x81);
    EXPECT_FALSE(tamber_emu_is_open(second));
    // The first probe's close (the record's interrupt event, then its slots'),
    // the second's failed open, then the device set.
    if (tamber_test::releases_logged) {
        // The whole string is compared, so the order of release matters too. The failed open adds
        // only its "if" and no event.
        EXPECT_EQ(tamber_test::released_kinds(), std::string(1 + TAMBER_RX_SLOTS, 'e') + "if" + "if" + "s");
    }
    // Checked while the list is still alive: its records keep no handles from the probes.
    EXPECT_EQ(tamber_emu_live_handles(), live_before);
}

TEST_F(Scan, AnAdapterHeldOpenIsInUseAndACopyOpensLikeAnyRecord) {
    attach(device_path("a"));
    tamber_emu_adapter* b = attach(device_path("b"));
    ASSERT_EQ(tamber_list_scan(&list), 1);
    tamber_device* held = nullptr;
    ASSERT_EQ(tamber_dev_get(list, 1, &held), 1);
    ASSERT_EQ(tamber_dev_open(held), 1);
    // The copy is still open here and is closed and freed on its own below, so it must not depend
    // on the list's memory.
    tamber_list_free(list);
    list = nullptr;

    ASSERT_EQ(tamber_list_scan(&list), 1);
    ASSERT_EQ(list->count, 2);
    EXPECT_EQ(record_state(list->devices[0]), TAMBER_DEVSTATE_AVAILABLE);
    EXPECT_EQ(record_state(list->devices[1]), TAMBER_DEVSTATE_INUSE);
    EXPECT_EQ(record_error(list->devices[1]), TAMBER_ERR_OK);
    EXPECT_TRUE(tamber_emu_is_open(b)) << "the scan must not touch the holder's adapter";
    // The holder's reads are all still pending, so the second scan's probe cancelled none of them.
    EXPECT_EQ(tamber_emu_outstanding_reads(b), TAMBER_RX_SLOTS);

    tamber_dev_close(held);
    tamber_dev_free(held);
}

// Per-interface faults strike at index 1, so record 0 is already filled and record 1 is the one in
// progress. The count must still be 0, which is why the checks read records beyond it.
TEST_F(Scan, Failures) {
    // Every one of these faults is of discovery, which never reaches usbfs.
    TAMBER_SKIP_UNLESS_INJECTABLE(TAMBER_EMU_FAIL_GUID);
    struct Case {
        const char* what;
        int fault;
        uint32_t at;  // interface index for the per-interface faults
        tamber_err list_code;
        bool in_record;  // the code is also stored in the record being filled
    } cases[] = {
        {"guid", TAMBER_EMU_FAIL_GUID, 0, TAMBER_ERR_GUID, false},
        {"class set", TAMBER_EMU_FAIL_CLASS_DEVS, 0, TAMBER_ERR_CLASS_DEVS, false},
        {"enumeration", TAMBER_EMU_FAIL_ENUM, 1, TAMBER_ERR_ENUM_INTERFACES, false},
        {"detail size", TAMBER_EMU_FAIL_DETAIL_SIZE, 1, TAMBER_ERR_DETAIL_SIZE, true},
        {"detail block", TAMBER_EMU_FAIL_DETAIL_ALLOC, 1, TAMBER_ERR_NO_MEMORY, true},
        {"detail query", TAMBER_EMU_FAIL_DETAIL_QUERY, 1, TAMBER_ERR_DETAIL_QUERY, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tamber_emu_reset();
        attach(device_path("zero"));
        attach(device_path("one"));
        tamber_emu_fail(nullptr, c.fault, c.at);

        tamber_list* failed = nullptr;
        EXPECT_EQ(tamber_list_scan(&failed), 0);
        ASSERT_NE(failed, nullptr) << "the list is handed back whenever it was allocated";
        EXPECT_EQ(failed->count, 0);
        EXPECT_EQ(list_error(failed), c.list_code);
        EXPECT_EQ(record_error(failed->devices[1]), c.in_record ? c.list_code : TAMBER_ERR_OK);
        // These two faults end the scan before any interface is enumerated, so record 0 has no
        // path to check.
        if (c.fault != TAMBER_EMU_FAIL_GUID && c.fault != TAMBER_EMU_FAIL_CLASS_DEVS) {
            // The record filled before the failure keeps its path and state.
            EXPECT_EQ(record_path(failed->devices[0]), device_path("zero"));
        }
        EXPECT_EQ(tamber_emu_live_handles(), live_before) << "the device set destroyed, every probe closed";
        tamber_list_free(failed);
        tamber_emu_clear_faults(nullptr);
    }
}

// The serial pads the path to an exact length: if the fixed part took 70 characters, 185 more
// would give 255, which fits, and 186 would give 256, which does not.
TEST_F(Scan, PathLengthLimit) {
    const size_t around = device_path("").size();
    const std::string fits = device_path(std::string(255 - around, 'x'));
    const std::string too_long = device_path(std::string(256 - around, 'y'));

    attach(fits);
    ASSERT_EQ(tamber_list_scan(&list), 1);
    EXPECT_EQ(record_path(list->devices[0]), fits);
    tamber_list_free(list);
    list = nullptr;

    // The fitting adapter stays attached and fills record 0, so the failure falls on record 1.
    // That record keeps the first 255 characters, terminated.
    attach(too_long);
    EXPECT_EQ(tamber_list_scan(&list), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list_error(list), TAMBER_ERR_PATH_TOO_LONG);
    EXPECT_EQ(record_error(list->devices[1]), TAMBER_ERR_PATH_TOO_LONG);
    EXPECT_EQ(record_path(list->devices[1]), too_long.substr(0, 255));
    EXPECT_EQ(list->count, 0);
}

// A full list returns 0 with a count of 0 and no error code, although all 32 records are filled.
// The fault armed at index 32 acts as a tripwire: one more enumeration step would leave
// TAMBER_ERR_ENUM_INTERFACES in the list instead of TAMBER_ERR_OK.
TEST_F(Scan, ThirtyTwoAdaptersFillTheListAndEndTheScan) {
    for (int extra : {0, 1}) {
        SCOPED_TRACE(extra ? "33 adapters" : "32 adapters");
        tamber_emu_reset();
        for (int i = 0; i < 32 + extra; ++i) attach(device_path(std::to_string(i)));
        // Asking for a 33rd interface would now fail the enumeration.
        tamber_emu_fail(nullptr, TAMBER_EMU_FAIL_ENUM, 32);

        tamber_list* full = nullptr;
        EXPECT_EQ(tamber_list_scan(&full), 0);
        ASSERT_NE(full, nullptr);
        EXPECT_EQ(full->count, 0);
        EXPECT_EQ(list_error(full), TAMBER_ERR_OK);
        for (int i = 0; i < 32; ++i) {
            EXPECT_EQ(record_path(full->devices[i]), device_path(std::to_string(i)));
            EXPECT_EQ(record_state(full->devices[i]), TAMBER_DEVSTATE_AVAILABLE);
        }
        tamber_list_free(full);
        tamber_emu_clear_faults(nullptr);
    }
}

// The error code lives in the list, so with no place to return one, or no memory for it, the
// return value of 0 is the only sign of failure.
TEST_F(Scan, NoListNoCode) {
    TAMBER_SKIP_UNLESS_INJECTABLE(TAMBER_EMU_FAIL_ALLOC_RECORD);
    EXPECT_EQ(tamber_list_scan(nullptr), 0);
    attach(device_path("a"));
    tamber_emu_fail(nullptr, TAMBER_EMU_FAIL_ALLOC_RECORD, 0);
    list = reinterpret_cast<tamber_list*>(&list);  // must be overwritten
    EXPECT_EQ(tamber_list_scan(&list), 0);
    // TearDown passes this pointer to tamber_list_free, so a leftover start value would be freed
    // as if it were a list.
    EXPECT_EQ(list, nullptr);
}

// The unplugged adapter was attached first, so the remaining one must move up to record 0 without
// leaving a gap.
TEST_F(Scan, UnpluggedAdaptersAreNotListed) {
    tamber_emu_adapter* gone = attach(device_path("gone"));
    attach(device_path("here"));
    tamber_emu_unplug(gone);
    ASSERT_EQ(tamber_list_scan(&list), 1);
    ASSERT_EQ(list->count, 1);
    EXPECT_EQ(record_path(list->devices[0]), device_path("here"));
}

}  // namespace

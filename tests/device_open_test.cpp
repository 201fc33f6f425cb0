// Opening and closing records on emulated adapters: what every way an open
// can end leaves in the record and on the adapter, the requests it sends,
// and close, reopen and the time stamp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "emulated_device.h"
#include "tamber.h"
#include "tamber_emulator.h"

namespace {

using tamber_test::device_handle;
using tamber_test::events_set;
using tamber_test::field;
using tamber_test::new_device;
using tamber_test::released_kinds;
using tamber_test::rx_event;
using tamber_test::winusb_handle;

// Shared by the fixture and UnalignedRecord, whose hand-placed record must name the adapter the
// fixture attached.
const std::string kPath = "\\\\?\\usb#vid_1d50&pid_606f#open-test#{c15b4308-0d88-11e6-b3ea-6057189e6443}";

// Adds two end-state checks and a handle baseline to the one-record fixture. Each check looks from
// both sides, at the handles in the record and at what the emulated adapter sees, so a field
// cleared without its handle being released shows up, and so does the reverse.
class DeviceOpen : public tamber_test::OneRecord {
  protected:
    DeviceOpen() : OneRecord(kPath) {}

    // A failed open, whatever step it failed at, leaves nothing behind.
    void expect_closed(const char* what) {
        // Compared with a baseline rather than with 0. The count is not tied to an adapter, so a
        // second record still open would make this fail.
        EXPECT_EQ(tamber_emu_live_handles(), live_before) << what << ": no handle left open";
        EXPECT_EQ(device_handle(device.get()), nullptr) << what;
        EXPECT_EQ(winusb_handle(device.get()), nullptr) << what;
        EXPECT_EQ(events_set(device.get()), 0u) << what;
        EXPECT_EQ(tamber_emu_outstanding_reads(adapter), 0u) << what;
        EXPECT_EQ(tamber_emu_is_open(adapter), 0) << what;
    }

    // Call it straight after the open: the first check reads the last error, which a later library
    // call may replace.
    void expect_open(const char* what) {
        EXPECT_EQ(tamber_dev_last_error(device.get()), TAMBER_ERR_OK) << what;
        EXPECT_NE(device_handle(device.get()), nullptr) << what;
        EXPECT_NE(winusb_handle(device.get()), nullptr) << what;
        EXPECT_EQ(events_set(device.get()), TAMBER_RX_SLOTS) << what;
        EXPECT_EQ(tamber_emu_outstanding_reads(adapter), TAMBER_RX_SLOTS) << what;
        EXPECT_EQ(tamber_emu_is_open(adapter), 1) << what;
    }

    // Taken while the fixture is constructed, before the test body opens anything. GoogleTest
    // builds a new fixture for each test, so the baseline does not carry over from one test to the
    // next.
    const uint32_t live_before = tamber_emu_live_handles();
};

// Released by a failed open or a close: `events` events, the interface, the file.
std::string release_of(size_t events) { return std::string(events, 'e') + "if"; }

// The basic success case. The failing-step table relies on the same slot count: its last read post
// is number 29, counted from 0.
TEST_F(DeviceOpen, SucceedsWithThirtyReadsOutstanding) {
    ASSERT_EQ(tamber_dev_open(device.get()), 1);
    expect_open("fresh open");
    // Compares each pair of slots once. The count in expect_open would also be met by one event
    // stored in every slot, so distinctness needs its own check.
    for (size_t slot = 0; slot < TAMBER_RX_SLOTS; ++slot) {
        for (size_t other = slot + 1; other < TAMBER_RX_SLOTS; ++other) {
            EXPECT_NE(rx_event(device.get(), slot), rx_event(device.get(), other)) << "one event per slot";
        }
    }
    // In a USB endpoint address the top bit gives the direction: 0x81 is endpoint 1 IN, 0x02 is
    // endpoint 2 OUT.
    EXPECT_EQ(device->bulk_in_pipe, 0x81);
    EXPECT_EQ(device->bulk_out_pipe, 0x02);
}

// Each row makes one step fail; the open must stop there with the step's code,
// having sent only the requests before it, and release everything.
TEST_F(DeviceOpen, EveryFailingStepLeavesItsCodeAndReleasesAll) {
    // One table row: the fault to inject and the state the open must leave behind. Rows stand in
    // the order of the open's steps, so requests_sent never falls from one row to the next.
    struct Case {
        const char* what;
        int fault;
        // Read according to the fault: the index of the pipe query, the code of the request, or
        // the index of the read post, both indexes counted from 0.
        uint32_t arg;
        tamber_err code;
        // Counts the refused request as well: a refused byte order gives 1, refused data
        // capabilities give 4. Read posts are not control requests, so rows failing there stay at
        // 4.
        size_t requests_sent;
        // One letter for each release: e for an event, i for the interface, f for the file. A post
        // failing at index 17 leaves slots 0 to 17 with events, hence 18 times e, then "if". With
        // the interface refused there is just the file to release.
        std::string released;  // in this order
    } cases[] = {
        {"path cannot be opened", TAMBER_EMU_FAIL_OPEN, 0, TAMBER_ERR_CREATE_FILE, 0, ""},
        {"path may not be opened", TAMBER_EMU_FAIL_OPEN_DENIED, 0, TAMBER_ERR_NO_PERMISSION, 0, ""},
        {"interface handle refused", TAMBER_EMU_FAIL_INIT, 0, TAMBER_ERR_WINUSB_INIT, 0, "f"},
        {"interface descriptor", TAMBER_EMU_FAIL_QUERY_INTERFACE, 0, TAMBER_ERR_QUERY_INTERFACE, 0,
         release_of(0)},
        {"first pipe query", TAMBER_EMU_FAIL_QUERY_PIPE, 0, TAMBER_ERR_QUERY_PIPE, 0, release_of(0)},
        {"second pipe query", TAMBER_EMU_FAIL_QUERY_PIPE, 1, TAMBER_ERR_QUERY_PIPE, 0, release_of(0)},
        {"byte order", TAMBER_EMU_FAIL_REQUEST, TAMBER_REQ_BYTE_ORDER, TAMBER_ERR_SET_BYTE_ORDER, 1,
         release_of(0)},
        {"device config", TAMBER_EMU_FAIL_REQUEST, TAMBER_REQ_DEVICE_CONFIG, TAMBER_ERR_GET_DEVICE_CONFIG, 2,
         release_of(0)},
        {"capabilities", TAMBER_EMU_FAIL_REQUEST, TAMBER_REQ_CAPABILITIES, TAMBER_ERR_GET_CAPABILITIES, 3,
         release_of(0)},
        {"data capabilities", TAMBER_EMU_FAIL_REQUEST, TAMBER_REQ_DATA_CAPABILITIES,
         TAMBER_ERR_GET_DATA_CAPABILITIES, 4, release_of(0)},
        // The slot whose post fails already has its event.
        {"first read post", TAMBER_EMU_FAIL_POST_READ, 0, TAMBER_ERR_SUBMIT_READ, 4, release_of(1)},
        {"a middle read post", TAMBER_EMU_FAIL_POST_READ, 17, TAMBER_ERR_SUBMIT_READ, 4, release_of(18)},
        {"the last read post", TAMBER_EMU_FAIL_POST_READ, 29, TAMBER_ERR_SUBMIT_READ, 4, release_of(30)},
    };
    // All rows share one record and one adapter, so each row must end closed and without a pending
    // fault, or the next row would not fail at the step it names.
    for (const Case& c : cases) {
        // A row whose fault cannot be injected is skipped, since its open would succeed and every
        // expectation below would be wrong.
        if (!tamber_test::injectable(c.fault)) continue;
        tamber_emu_clear_faults(adapter);
        // The previous row's reopen sent all four requests; left in the log, they would be added
        // to this row's count.
        tamber_emu_clear_logs(adapter);
        tamber_emu_fail(adapter, c.fault, c.arg);
        // The previous row's close released a full set of handles. Those entries must go before
        // the open, or released_kinds() would list them ahead of this row's.
        tamber_emu_clear_logs(nullptr);
        EXPECT_EQ(tamber_dev_open(device.get()), 0) << c.what;
        EXPECT_EQ(tamber_dev_last_error(device.get()), c.code) << c.what;
        expect_closed(c.what);
        // The order of release can be checked only where releases are logged; the handle count in
        // expect_closed covers the other case.
        if (tamber_test::releases_logged) {
            EXPECT_EQ(released_kinds(), c.released) << c.what;
        }
        // Must come before the reopen below, which sends four more requests.
        EXPECT_EQ(control_log().size(), c.requests_sent) << c.what;

        // Nothing is left that would stand in the way of the next open.
        tamber_emu_clear_faults(adapter);
        // Reuses the very record that just failed, so a leftover handle or stale slot state from
        // the failed open would show here.
        ASSERT_EQ(tamber_dev_open(device.get()), 1) << c.what;
        expect_open(c.what);
        // Brings the live handle count back to the baseline, which the next row's expect_closed
        // compares against.
        EXPECT_EQ(tamber_dev_close(device.get()), 1);
    }
}

// The accepted layout is exactly two bulk pipes, whatever their directions. Ids are stored as the
// pipes are queried, before the count is checked, so a refused layout can still leave new ids in
// the record.
TEST_F(DeviceOpen, PipeLayouts) {
    // Pipe type numbers as WinUSB reports them.
    constexpr uint8_t bulk = 2, interrupt = 3, isochronous = 1;
    // No row uses this value as a pipe id, so finding it after the open proves that the field was
    // not written. Its top bit is clear, so it is not an IN address either, which is why the last
    // row fails at posting a read.
    constexpr uint8_t untouched = 0x5A;  // what the record held before the open
    // Lies above every pipe index used in the table, so it cannot be mistaken for a query to fail.
    constexpr uint32_t none = 0xFF;
    struct Case {
        const char* what;
        std::vector<uint8_t> types;
        std::vector<uint8_t> ids;
        uint32_t failing_query;  // a pipe whose query fails, or none
        tamber_err code;
        // Expected after failed opens too. For 0x81, 0x02, 0x83 the in pipe becomes 0x81, the out
        // pipe 0x02, then the in pipe 0x83, and after that the count of three is refused. If the
        // third query fails, the in pipe is still 0x81.
        uint8_t in_pipe, out_pipe;
    } cases[] = {
        {"no endpoints", {}, {}, none, TAMBER_ERR_PIPE_LAYOUT, untouched, untouched},
        {"one bulk pipe", {bulk}, {0x81}, none, TAMBER_ERR_PIPE_LAYOUT, 0x81, untouched},
        {"three bulk pipes",
         {bulk, bulk, bulk},
         {0x81, 0x02, 0x83},
         none,
         TAMBER_ERR_PIPE_LAYOUT,
         0x83,
         0x02},
        // The count is checked only after the last pipe: a failing third
        // query shows that all three are queried first.
        {"three bulk pipes, third query fails",
         {bulk, bulk, bulk},
         {0x81, 0x02, 0x83},
         2,
         TAMBER_ERR_QUERY_PIPE,
         0x81,
         0x02},
        {"first pipe interrupt",
         {interrupt, bulk},
         {0x81, 0x02},
         none,
         TAMBER_ERR_PIPE_LAYOUT,
         untouched,
         untouched},
        // A failing second query would show if the second pipe were queried.
        {"first pipe interrupt, second never queried",
         {interrupt, bulk},
         {0x81, 0x02},
         1,
         TAMBER_ERR_PIPE_LAYOUT,
         untouched,
         untouched},
        {"second pipe isochronous",
         {bulk, isochronous},
         {0x81, 0x02},
         none,
         TAMBER_ERR_PIPE_LAYOUT,
         0x81,
         untouched},
        {"in and out", {bulk, bulk}, {0x81, 0x02}, none, TAMBER_ERR_OK, 0x81, 0x02},
        {"out first", {bulk, bulk}, {0x03, 0x84}, none, TAMBER_ERR_OK, 0x84, 0x03},
        {"two in: the later wins, out keeps its value",
         {bulk, bulk},
         {0x81, 0x83},
         none,
         TAMBER_ERR_OK,
         0x83,
         untouched},
        // The check passes, but no read can be posted on the in pipe the
        // record kept.
        {"two out: the later wins, in keeps its value",
         {bulk, bulk},
         {0x01, 0x02},
         none,
         TAMBER_ERR_SUBMIT_READ,
         untouched,
         0x02},
    };
    for (const Case& c : cases) {
        if (c.failing_query != none && !tamber_test::injectable(TAMBER_EMU_FAIL_QUERY_PIPE)) continue;
        // Without this, a query fault set for an earlier row would also fail the rows after it.
        tamber_emu_clear_faults(adapter);
        tamber_emu_set_pipes(adapter, static_cast<uint8_t>(c.types.size()), c.types.data(), c.ids.data());
        if (c.failing_query != none) tamber_emu_fail(adapter, TAMBER_EMU_FAIL_QUERY_PIPE, c.failing_query);
        // Set again for each row because the ids outlive a close. After the "out first" row the
        // out pipe would still be 0x03, and the "two in" row could not show that its open left the
        // field alone.
        device->bulk_in_pipe = untouched;
        device->bulk_out_pipe = untouched;

        EXPECT_EQ(tamber_dev_open(device.get()), c.code == TAMBER_ERR_OK ? 1 : 0) << c.what;
        EXPECT_EQ(tamber_dev_last_error(device.get()), c.code) << c.what;
        EXPECT_EQ(device->bulk_in_pipe, c.in_pipe) << c.what;
        EXPECT_EQ(device->bulk_out_pipe, c.out_pipe) << c.what;
        if (c.code == TAMBER_ERR_OK) {
            expect_open(c.what);
        } else {
            expect_closed(c.what);
        }
        // Runs after failed rows too, where there is nothing to release and close still succeeds.
        // After a successful row it restores the handle baseline for the next one.
        tamber_dev_close(device.get());
    }
}

// Unlike PipeLayouts, nothing is preset here: an out pipe of 0 after a successful open means that
// no OUT pipe was found.
TEST_F(DeviceOpen, TwoInPipesOnANeverOpenedRecordLeaveOutZero) {
    const uint8_t types[] = {2, 2}, ids[] = {0x81, 0x82};
    tamber_emu_set_pipes(adapter, 2, types, ids);
    ASSERT_EQ(tamber_dev_open(device.get()), 1);
    EXPECT_EQ(device->bulk_in_pipe, 0x82);
    EXPECT_EQ(device->bulk_out_pipe, 0);
}

// Fills a capability block with ten consecutive numbers: limits(1000) holds 1000 to 1009. Distinct
// values make a swapped or shifted field fail the memcmp. The ten fields make 40 bytes, the length
// the capability requests ask for; a larger block would make the memcpy read past the array.
tamber_capability limits(uint32_t base) {
    tamber_capability c;
    uint32_t fields[10];
    for (uint32_t i = 0; i < 10; ++i) fields[i] = base + i;
    std::memcpy(&c, fields, sizeof c);
    return c;
}

TEST_F(DeviceOpen, RefusedDataCapabilitiesKeepTheNominalOnes) {
    // Three ranges that do not overlap, so a mismatch cannot be hidden by one block having been
    // copied in place of another.
    const tamber_capability nominal = limits(1000), data = limits(2000), before = limits(7);
    tamber_emu_set_limits(adapter, &nominal, &data);
    // Planted before the open and equal to neither reported block: if it survives, the refused
    // request neither filled nor cleared the field.
    std::memcpy(&device->data_capability, &before, sizeof before);
    tamber_emu_fail(adapter, TAMBER_EMU_FAIL_REQUEST, TAMBER_REQ_DATA_CAPABILITIES);

    EXPECT_EQ(tamber_dev_open(device.get()), 0);
    EXPECT_EQ(tamber_dev_last_error(device.get()), TAMBER_ERR_GET_DATA_CAPABILITIES);
    expect_closed("data capabilities refused");
    EXPECT_EQ(std::memcmp(&device->capability, &nominal, sizeof nominal), 0) << "already filled";
    EXPECT_EQ(std::memcmp(&device->data_capability, &before, sizeof before), 0) << "not cleared";
}

TEST_F(DeviceOpen, RecordHoldsWhatTheAdapterReported) {
    const tamber_capability nominal = limits(100), data = limits(200);
    tamber_emu_set_limits(adapter, &nominal, &data);
    tamber_device_config config;
    // Gives each byte its own value, 0x30 for byte 0, 0x31 for byte 1 and so on, so that a
    // misplaced byte is noticed.
    for (uint8_t i = 0; i < sizeof config; ++i) reinterpret_cast<uint8_t*>(&config)[i] = 0x30 + i;
    tamber_emu_set_config(adapter, &config);
    tamber_emu_set_interface_number(adapter, 3);

    ASSERT_EQ(tamber_dev_open(device.get()), 1);
    EXPECT_EQ(device->interface_number, 3);
    EXPECT_EQ(std::memcmp(&device->config, &config, sizeof config), 0);
    EXPECT_EQ(std::memcmp(&device->capability, &nominal, sizeof nominal), 0);
    EXPECT_EQ(std::memcmp(&device->data_capability, &data, sizeof data), 0);
    // Starts at 0 so that a call which wrote nothing would fail the check below.
    uint8_t channels = 0;
    tamber_channel_count(device.get(), &channels);
    // Byte 3 of the pattern is 0x33. The configuration holds the number of channels less one, so
    // 0x34, or 52, is expected.
    EXPECT_EQ(channels, 0x33 + 1);

    // Close keeps everything the open learnt.
    ASSERT_EQ(tamber_dev_close(device.get()), 1);
    EXPECT_EQ(device->interface_number, 3);
    EXPECT_EQ(device->bulk_in_pipe, 0x81);
    EXPECT_EQ(device->bulk_out_pipe, 0x02);
    EXPECT_EQ(std::memcmp(&device->config, &config, sizeof config), 0);
    EXPECT_EQ(std::memcmp(&device->capability, &nominal, sizeof nominal), 0);
    EXPECT_EQ(std::memcmp(&device->data_capability, &data, sizeof data), 0);
}

TEST_F(DeviceOpen, SendsTheFourRequestsByteForByte) {
    // A value that is easy to find in the setup bytes: the first two requests carry it as their
    // index, the two capability requests carry 0 there.
    tamber_emu_set_interface_number(adapter, 0x07);
    ASSERT_EQ(tamber_dev_open(device.get()), 1);
    const std::vector<tamber_emu_control> log = control_log();
    struct Expected {
        // The USB setup packet: request type, request, then value, index and length as
        // little-endian 16-bit numbers. Type 0x41 is a vendor request to an interface with data
        // going out, 0xC1 the same with data coming in. 0x0C, 0x00 at the end asks for 12 bytes.
        uint8_t setup[8];
        // The byte order request sends 0x0000BEEF, low byte first. An empty payload means that the
        // data is not compared.
        std::vector<uint8_t> payload;  // OUT only
        uint16_t length;
    } expected[] = {
        {{0x41, 0x00, 0x01, 0x00, 0x07, 0x00, 0x04, 0x00}, {0xEF, 0xBE, 0x00, 0x00}, 4},
        {{0xC1, 0x05, 0x01, 0x00, 0x07, 0x00, 0x0C, 0x00}, {}, 12},
        {{0xC1, 0x04, 0x00, 0x00, 0x00, 0x00, 0x28, 0x00}, {}, 40},
        {{0xC1, 0x09, 0x00, 0x00, 0x00, 0x00, 0x28, 0x00}, {}, 40},
    };
    // Stops the test on a different count, because the loop runs over the log and would index past
    // the expected rows if there were more requests.
    ASSERT_EQ(log.size(), std::size(expected));
    for (size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(std::memcmp(log[i].setup, expected[i].setup, 8), 0) << "request " << i;
        EXPECT_EQ(log[i].length, expected[i].length) << "request " << i;
        if (!expected[i].payload.empty()) {
            EXPECT_EQ(std::memcmp(log[i].data, expected[i].payload.data(), expected[i].payload.size()), 0);
        }
    }
}

// A control request that succeeds with fewer bytes than asked for does not fail the open. The
// bytes that came are stored and the rest of the field keeps its old content, so callers cannot
// take a successful open as proof of complete data.
TEST_F(DeviceOpen, ShortRepliesCountAsSuccess) {
    const tamber_capability nominal = limits(500);
    tamber_emu_set_limits(adapter, &nominal, nullptr);
    tamber_emu_short_reply(adapter, TAMBER_REQ_CAPABILITIES, 8);
    tamber_emu_short_reply(adapter, TAMBER_REQ_DEVICE_CONFIG, 0);
    // Fill patterns that make unwritten bytes recognisable. Of the 40 capability bytes the first 8
    // must become the fields 500 and 501, and the other 32 must stay 0xEE.
    std::memset(&device->capability, 0xEE, sizeof device->capability);
    std::memset(&device->config, 0xDD, sizeof device->config);

    ASSERT_EQ(tamber_dev_open(device.get()), 1);
    expect_open("short replies");
    const auto* got = reinterpret_cast<const uint8_t*>(&device->capability);
    EXPECT_EQ(std::memcmp(got, &nominal, 8), 0) << "the bytes that came";
    for (size_t i = 8; i < sizeof(tamber_capability); ++i) EXPECT_EQ(got[i], 0xEE) << "byte " << i;
    const auto* config = reinterpret_cast<const uint8_t*>(&device->config);
    for (size_t i = 0; i < sizeof(tamber_device_config); ++i) EXPECT_EQ(config[i], 0xDD) << "byte " << i;
}

TEST_F(DeviceOpen, Timestamp) {
    tamber_emu_set_interface_number(adapter, 3);
    ASSERT_EQ(tamber_dev_open(device.get()), 1);
    tamber_emu_set_counter(adapter, 0x40000000);
    // Drops the four requests of the open, so that the log holds just the time stamp request.
    tamber_emu_clear_logs(adapter);
    uint32_t now = 0;
    ASSERT_EQ(tamber_dev_get_timestamp_us(device.get(), &now), 1);
    EXPECT_EQ(tamber_dev_last_error(device.get()), TAMBER_ERR_OK);
    const std::vector<tamber_emu_control> log = control_log();
    ASSERT_EQ(log.size(), 1u);
    const uint8_t setup[8] = {0xC1, 0x06, 0x01, 0x00, 0x03, 0x00, 0x04, 0x00};
    EXPECT_EQ(std::memcmp(log[0].setup, setup, sizeof setup), 0);
    EXPECT_EQ(log[0].length, 4);
    EXPECT_GE(now, 0x40000000u);
    // The counter runs on, so the test allows a window of 600 seconds in microseconds. The upper
    // bound, 1,673,741,824, still fits in 32 bits, so the sum does not wrap.
    EXPECT_LT(now, 0x40000000u + 600u * 1000000u) << "counts on from where it was set";

    // Two bytes of reply: the low half is the counter's, the high half stays.
    tamber_emu_short_reply(adapter, TAMBER_REQ_TIMESTAMP, 2);
    // A known pattern to tell the halves apart: on a little-endian host the two bytes received
    // replace the low half. That half depends on the running counter, so only the high one is
    // compared.
    uint32_t partial = 0xA5A5A5A5;
    ASSERT_EQ(tamber_dev_get_timestamp_us(device.get(), &partial), 1);
    EXPECT_EQ(tamber_dev_last_error(device.get()), TAMBER_ERR_OK);
    EXPECT_EQ(partial >> 16, 0xA5A5u);

    tamber_emu_fail(adapter, TAMBER_EMU_FAIL_REQUEST, TAMBER_REQ_TIMESTAMP);
    EXPECT_EQ(tamber_dev_get_timestamp_us(device.get(), &now), 0);
    EXPECT_EQ(tamber_dev_last_error(device.get()), TAMBER_ERR_GET_TIMESTAMP);

    // Removes the injected fault first, so that the next failure can come only from the record
    // being closed.
    tamber_emu_clear_faults(adapter);
    tamber_dev_close(device.get());
    EXPECT_EQ(tamber_dev_get_timestamp_us(device.get(), &now), 0) << "not open";
    EXPECT_EQ(tamber_dev_last_error(device.get()), TAMBER_ERR_GET_TIMESTAMP);
}

TEST_F(DeviceOpen, CloseIsAlwaysTrueAndRepeatable) {
    // Never opened.
    EXPECT_EQ(tamber_dev_close(device.get()), 1);
    EXPECT_EQ(tamber_dev_last_error(device.get()), TAMBER_ERR_OK);
    expect_closed("never opened");

    // After a failed open.
    tamber_emu_fail(adapter, TAMBER_EMU_FAIL_REQUEST, TAMBER_REQ_CAPABILITIES);
    ASSERT_EQ(tamber_dev_open(device.get()), 0);
    EXPECT_EQ(tamber_dev_close(device.get()), 1);
    // Close replaces the code the failed open left, so a caller who wants the reason must read it
    // before closing.
    EXPECT_EQ(tamber_dev_last_error(device.get()), TAMBER_ERR_OK);
    expect_closed("after a failed open");
    tamber_emu_clear_faults(adapter);

    // Open, then closed twice: the first close releases in reverse order of
    // acquisition the record's interrupt event (made once the slots were
    // posted), every slot's event in slot order, the interface, the file;
    // the second close nothing.
    ASSERT_EQ(tamber_dev_open(device.get()), 1);
    // Collected while the record is open, since close clears these fields. The order of the pushes
    // is the order of release expected after the first entry.
    std::vector<void*> order;
    for (size_t slot = 0; slot < TAMBER_RX_SLOTS; ++slot) order.push_back(rx_event(device.get(), slot));
    order.push_back(winusb_handle(device.get()));
    order.push_back(device_handle(device.get()));
    tamber_emu_clear_logs(nullptr);
    // The log is examined once, after both rounds: a total equal to one close's releases shows
    // that the second round released nothing.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(tamber_dev_close(device.get()), 1);
        EXPECT_EQ(tamber_dev_last_error(device.get()), TAMBER_ERR_OK);
        expect_closed(round == 0 ? "first close" : "second close");
    }
    if (!tamber_test::releases_logged) return;
    // 31 events, then the interface and the file, 33 releases in all.
    EXPECT_EQ(released_kinds(), release_of(1 + TAMBER_RX_SLOTS));
    // The order list has 32 handles and 33 releases are expected. Room for 34 lets one release too
    // many show in the count.
    std::vector<tamber_emu_release> log(order.size() + 2);
    ASSERT_EQ(tamber_emu_release_log(log.data(), uint32_t(log.size())), 1 + order.size());
    // The first release is the interrupt event. Its handle was not collected above, so the check
    // is that it matches none of those that were.
    EXPECT_EQ(std::find(order.begin(), order.end(), log[0].handle), order.end()) << "no slot's event";
    for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(log[1 + i].handle, order[i]) << "release " << i;
}

TEST_F(DeviceOpen, OpenAfterCloseWorksAgain) {
    // Passing a frame in each round shows that the reads posted by a reopen really complete, which
    // the counts in expect_open cannot tell.
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(tamber_dev_open(device.get()), 1) << "round " << round;
        expect_open("reopened");
        tamber_frame sent{};
        // A different id in each round, 0x100, 0x101, 0x102, so a frame left over from an earlier
        // round would be noticed.
        sent.can_id = 0x100 + round;
        ASSERT_EQ(tamber_emu_deliver(adapter, &sent, sizeof sent), 1);
        tamber_frame got{};
        ASSERT_EQ(tamber_frame_read(device.get(), &got, 1000), 1) << "round " << round;
        EXPECT_EQ(got.can_id, sent.can_id);
        ASSERT_EQ(tamber_dev_close(device.get()), 1);
        expect_closed("closed");
    }
}

// An unplugged adapter and a path nobody attached give the same code, so a caller cannot tell the
// two apart by it.
TEST_F(DeviceOpen, DetachedAdapterCannotBeOpened) {
    tamber_emu_unplug(adapter);
    EXPECT_EQ(tamber_dev_open(device.get()), 0);
    EXPECT_EQ(tamber_dev_last_error(device.get()), TAMBER_ERR_CREATE_FILE);
    expect_closed("unplugged");

    auto stranger = new_device("\\\\?\\usb#nobody-here");
    EXPECT_EQ(tamber_dev_open(stranger.get()), 0);
    EXPECT_EQ(tamber_dev_last_error(stranger.get()), TAMBER_ERR_CREATE_FILE);
    EXPECT_EQ(device_handle(stranger.get()), nullptr);
}

// A pointer kept from before a reset names no adapter: nothing done through
// it reaches the adapter attached after the reset, and it reads 0.
TEST_F(DeviceOpen, AnAdapterPointerFromBeforeAResetIsIgnored) {
    // Must be copied before attach(), which makes the fixture's pointer name the new adapter.
    tamber_emu_adapter* const stale = adapter;
    attach();  // a reset, then the same path attached again
    // This and the fault below would each make the open fail if they reached the new adapter, so
    // the open succeeding proves that neither did.
    tamber_emu_unplug(stale);
    tamber_emu_fail(stale, TAMBER_EMU_FAIL_OPEN, 0);
    ASSERT_EQ(tamber_dev_open(device.get()), 1) << "the new adapter was touched through the stale pointer";
    EXPECT_EQ(tamber_emu_is_open(adapter), 1);
    // Read while the new adapter is open with its reads posted, so a 0 here cannot be the new
    // adapter's own state.
    EXPECT_EQ(tamber_emu_is_open(stale), 0);
    EXPECT_EQ(tamber_emu_outstanding_reads(stale), 0u);
}

// A record inside a list sits at an odd address; the open and close work on
// it all the same (run under the alignment sanitizer to mean something).
TEST_F(DeviceOpen, UnalignedRecord) {
    // One spare byte lets the record start at offset 1 of an aligned block, which is an odd
    // address. The zero fill stands for a record that was never opened.
    std::vector<unsigned char> block(sizeof(tamber_device) + 1, 0);
    auto* odd = reinterpret_cast<tamber_device*>(block.data() + 1);
    tamber_test::set_path(odd, kPath);
    ASSERT_EQ(tamber_dev_open(odd), 1);
    EXPECT_EQ(tamber_emu_outstanding_reads(adapter), TAMBER_RX_SLOTS);
    tamber_frame sent{};
    sent.can_id = 0x2A;
    ASSERT_EQ(tamber_emu_deliver(adapter, &sent, sizeof sent), 1);
    // Sized for the most frames one read can hand over, as the call is not told how large the
    // array is.
    tamber_frame got[TAMBER_RX_MAX_FRAMES];
    uint8_t count = 0;
    EXPECT_EQ(tamber_frame_read_many(odd, got, &count, 1000), 1);
    // Ends the test if no frame came, before the first array entry is looked at.
    ASSERT_EQ(count, 1);
    EXPECT_EQ(got[0].can_id, 0x2Au);
    EXPECT_EQ(tamber_dev_close(odd), 1);
    EXPECT_EQ(device_handle(odd), nullptr);
    EXPECT_EQ(tamber_emu_is_open(adapter), 0);
}

// A path field without a terminator names no adapter: nothing is opened, and
// nothing past the field reaches the platform.
TEST_F(DeviceOpen, UnterminatedPathOpensNothing) {
    // Cut at the field, the path would name this other adapter.
    const std::string long_path(TAMBER_PATH_LENGTH - 1, 'p');
    tamber_emu_adapter* shorter = tamber_emu_attach(long_path.c_str(), 0);
    // The path first goes in properly terminated and fills the field: its last character is
    // followed by the terminator in the last place.
    auto record = new_device(long_path);
    const uint16_t extra = 'q';
    // Overwrites that terminator. Characters are two bytes wide, so the last one starts 2 *
    // (TAMBER_PATH_LENGTH - 1) bytes into the field.
    std::memcpy(reinterpret_cast<unsigned char*>(record.get()) + offsetof(tamber_device, path) +
                    2 * (TAMBER_PATH_LENGTH - 1),
                &extra, sizeof extra);
    EXPECT_EQ(tamber_dev_open(record.get()), 0);
    EXPECT_EQ(tamber_dev_last_error(record.get()), TAMBER_ERR_CREATE_FILE);
    // Tells a refused path from one that was cut short: a cut path would have opened this adapter.
    EXPECT_FALSE(tamber_emu_is_open(shorter));
    EXPECT_EQ(record->device_handle, nullptr);
}

}  // namespace

// Channel control and the automatic bitrates through the exported interface,
// on an emulated adapter: what reaches the adapter is read back from its
// control log, byte for byte.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "emulated_device.h"
#include "tamber.h"
#include "tamber_emulator.h"
#include "timing_limits.h"

namespace {

using tamber_test::limits;

const std::string kPath = "\\\\?\\usb#vid_1d50&pid_606f#channel-test#{c15b4308-0d88-11e6-b3ea-6057189e6443}";

using Bytes = std::vector<uint8_t>;
using SetupBytes = std::array<uint8_t, 8>;

// Splits each word into four bytes, least significant first, which is how the expected payloads
// are spelt: le32({1, 0xF00DBEEF}) gives 01 00 00 00 EF BE 0D F0.
Bytes le32(std::initializer_list<uint32_t> words) {
    Bytes out;
    for (uint32_t w : words) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
    }
    return out;
}

// The reverse of le32 for one word: it starts at the top byte and shifts down, so the bytes 2C 01
// 00 00 give 300. It does not look at c.length, so index must stay within what was sent, 0 to 4
// for a 20-byte timing.
uint32_t word(const tamber_emu_control& c, int index) {
    uint32_t w = 0;
    for (int i = 3; i >= 0; --i) w = (w << 8) | c.data[4 * index + i];
    return w;
}

// Copied into a std::array because == on plain arrays would compare addresses, not bytes. The copy
// runs for the length of c.setup, which therefore must not exceed 8 bytes.
SetupBytes setup_of(const tamber_emu_control& c) {
    SetupBytes s;
    std::copy(std::begin(c.setup), std::end(c.setup), s.begin());
    return s;
}
// At most 64 bytes are taken whatever length was logged, so a longer payload would be compared by
// its first 64 only. The longest expected here is 20.
Bytes payload_of(const tamber_emu_control& c) { return Bytes(c.data, c.data + std::min<int>(c.length, 64)); }

// The arguments are the clock, the minimum and maximum of the segment before the sample point
// (prop_seg plus phase_seg1), the same pair for phase_seg2, then the prescaler's minimum, maximum
// and step. The rows of UnreachableTimingsSendNothing rely on the same order.
const tamber_capability kLimitsA = limits(60000000, 2, 256, 2, 128, 1, 512, 1);
// The data-phase limits carry a clock of their own that must not be used.
const tamber_capability kLimitsB = limits(12345, 1, 32, 1, 16, 1, 32, 1);
// A step of 2 from a minimum of 2 leaves only even prescalers, and the short segments allow at
// most 1 + 16 + 8 = 25 quanta, so 500000 bit/s cannot be had with a prescaler of 1 or 2 here.
const tamber_capability kLimitsC = limits(48000000, 2, 16, 1, 8, 2, 64, 2);
// The default clock has to be 48 MHz: tamber_channel_set_bitrate refuses any other, so the tests
// of its table open with these limits.
const tamber_capability kDefaultNominal = limits(48000000, 1, 256, 1, 128, 1, 512, 1);
const tamber_capability kDefaultData = limits(48000000, 1, 32, 1, 16, 1, 32, 1);

// In the usual USB order: request type, request number, then value, index and length as 16-bit
// numbers, low byte first. Here that is request 1 with value 0 for channel 0, index 0 and 0x14 =
// 20 data bytes, the five words of a timing.
const SetupBytes kTimingSetup{0x41, 0x01, 0x00, 0x00, 0x00, 0x00, 0x14, 0x00};
const SetupBytes kDataTimingSetup{0x41, 0x08, 0x00, 0x00, 0x00, 0x00, 0x14, 0x00};

// One adapter with channels 0 to 7, opened with the given limits and
// interface number; the open's own requests are cleared from the log.
class Channel : public tamber_test::OneRecord {
  protected:
    Channel() : OneRecord(kPath) {}

    // May be called repeatedly within one test; the table-driven tests do so once per row to have
    // the row's limits read afresh.
    void open(const tamber_capability& nominal = kDefaultNominal,
              const tamber_capability& data = kDefaultData, uint8_t interface_number = 0) {
        attach();
        // A fatal assertion inside attach leaves only attach itself, so without this check the
        // setup would go on with an adapter that may not exist.
        if (HasFatalFailure()) return;
        tamber_device_config config{};
        config.max_channel_index = 7;
        tamber_emu_set_config(adapter, &config);
        // Limits are put in place before the open because the open is what reads them; the
        // automatic bitrates are later computed from that reading.
        tamber_emu_set_limits(adapter, &nominal, &data);
        tamber_emu_set_interface_number(adapter, interface_number);
        ASSERT_EQ(tamber_dev_open(device.get()), 1);
        tamber_emu_clear_logs(adapter);
    }

    tamber_err last_error() const { return tamber_dev_last_error(device.get()); }
};

// --- One request per operation ----------------------------------------------

// Each operation sends exactly one request with the setup bytes and payload of
// its row; stalled, it fails with its own code; a later success clears it.
TEST_F(Channel, EachOperationSendsItsRequestAndFailsWithItsOwnCode) {
    // The first and last words have four different bytes each and the middle ones differ from one
    // another, so a swapped byte order or exchanged fields would show in the payload.
    const tamber_timing timing{0x01020304, 2, 3, 4, 0xA0B0C0D0};
    const Bytes timing_bytes{0x04, 0x03, 0x02, 0x01, 2, 0, 0,    0,    3,    0,
                             0,    0,    4,    0,    0, 0, 0xD0, 0xC0, 0xB0, 0xA0};
    struct Row {
        const char* what;
        // A value of 5 separates two kinds of request: start, stop and the single wire requests
        // carry it in the index bytes (setup[4]), while the timings, termination and clock source
        // keep index 0 whatever the interface.
        uint8_t interface_number;
        std::function<tamber_bool(tamber_device*)> call;
        SetupBytes setup;
        Bytes payload;
        tamber_err stalled;
    };
    // Start sends two words, 1 and the caller's flags; stop sends two zero words. Termination
    // treats its argument as a switch: 1 and 255 both go out as 0x78, and 0 as 0x00. The first
    // argument of tamber_channel0_swcan travels in the setup value and only the other two are
    // payload.
    const Row rows[] = {
        {"set_timing",
         0,
         [&](tamber_device* d) { return tamber_channel_set_timing(d, 2, &timing); },
         {0x41, 0x01, 0x02, 0x00, 0x00, 0x00, 0x14, 0x00},
         timing_bytes,
         TAMBER_ERR_SET_TIMING},
        {"set_data_timing",
         5,
         [&](tamber_device* d) { return tamber_channel_set_data_timing(d, 2, &timing); },
         {0x41, 0x08, 0x02, 0x00, 0x00, 0x00, 0x14, 0x00},
         timing_bytes,
         TAMBER_ERR_SET_DATA_TIMING},
        {"set_bitrate",
         5,
         [](tamber_device* d) { return tamber_channel_set_bitrate(d, 1, 500000); },
         {0x41, 0x01, 0x01, 0x00, 0x00, 0x00, 0x14, 0x00},
         le32({1, 12, 2, 1, 6}),
         TAMBER_ERR_SET_TIMING},
        {"start loop-back and FD",
         0,
         [](tamber_device* d) { return tamber_channel_start(d, 0, TAMBER_MODE_LOOP_BACK | TAMBER_MODE_FD); },
         {0x41, 0x02, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00},
         {0x01, 0, 0, 0, 0x02, 0x01, 0, 0},
         TAMBER_ERR_SET_MODE},
        {"start, flags passed through",
         5,
         [](tamber_device* d) { return tamber_channel_start(d, 3, 0xF00DBEEF); },
         {0x41, 0x02, 0x03, 0x00, 0x05, 0x00, 0x08, 0x00},
         le32({1, 0xF00DBEEF}),
         TAMBER_ERR_SET_MODE},
        {"stop",
         5,
         [](tamber_device* d) { return tamber_channel_stop(d, 1); },
         {0x41, 0x02, 0x01, 0x00, 0x05, 0x00, 0x08, 0x00},
         Bytes(8, 0),
         TAMBER_ERR_SET_MODE},
        {"termination 1",
         5,
         [](tamber_device* d) { return tamber_channel_set_termination(d, 1, 1); },
         {0x41, 0x0B, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00},
         {0x78},
         TAMBER_ERR_SET_TERMINATION},
        {"termination 255",
         0,
         [](tamber_device* d) { return tamber_channel_set_termination(d, 1, 255); },
         {0x41, 0x0B, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00},
         {0x78},
         TAMBER_ERR_SET_TERMINATION},
        {"termination 0",
         0,
         [](tamber_device* d) { return tamber_channel_set_termination(d, 1, 0); },
         {0x41, 0x0B, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00},
         {0x00},
         TAMBER_ERR_SET_TERMINATION},
        {"clock source",
         5,
         [](tamber_device* d) { return tamber_set_clksrc(d, 6, 0xA5); },
         {0x41, 0x0C, 0x06, 0x00, 0x00, 0x00, 0x01, 0x00},
         {0xA5},
         TAMBER_ERR_SET_CLKSRC},
        {"single wire",
         0,
         [](tamber_device* d) { return tamber_channel0_swcan(d, 3, 1, 2); },
         {0x41, 0x0A, 0x03, 0x00, 0x00, 0x00, 0x02, 0x00},
         {0x01, 0x02},
         TAMBER_ERR_SET_SWCAN},
        {"single wire, interface 5",
         5,
         [](tamber_device* d) { return tamber_channel0_swcan(d, 0xFF, 0x80, 0x7F); },
         {0x41, 0x0A, 0xFF, 0x00, 0x05, 0x00, 0x02, 0x00},
         {0x80, 0x7F},
         TAMBER_ERR_SET_SWCAN},
        {"single wire DM",
         5,
         [](tamber_device* d) { return tamber_channel0_swcan_dm(d, 0x37); },
         {0x41, 0x0D, 0x00, 0x00, 0x05, 0x00, 0x01, 0x00},
         {0x37},
         TAMBER_ERR_SET_SWCAN},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        open(kDefaultNominal, kDefaultData, row.interface_number);
        ASSERT_EQ(row.call(device.get()), 1);
        EXPECT_EQ(last_error(), TAMBER_ERR_OK);
        std::vector<tamber_emu_control> entries = control_log();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(setup_of(entries[0]), row.setup);
        EXPECT_EQ(payload_of(entries[0]), row.payload);

        // setup[1] is the request number, so the fault hits exactly the request this row sends.
        tamber_emu_fail(adapter, TAMBER_EMU_FAIL_REQUEST, row.setup[1]);
        EXPECT_EQ(row.call(device.get()), 0);
        EXPECT_EQ(last_error(), row.stalled);
        tamber_emu_clear_faults(adapter);
        // The same call is repeated after the stall to show that the failure leaves nothing
        // behind: it succeeds and its success resets the error code.
        EXPECT_EQ(row.call(device.get()), 1);
        EXPECT_EQ(last_error(), TAMBER_ERR_OK);
        EXPECT_EQ(control_log().size(), 3u) << "one request per call, the stalled one included";
    }
}

TEST_F(Channel, StopSendsZeroFlagsWhateverTheChannelStartedWith) {
    open();
    // All 32 flag bits are set so that a stop which repeated any of the start's flags would be
    // caught by the payload check below.
    ASSERT_EQ(tamber_channel_start(device.get(), 0, 0xFFFFFFFFu), 1);
    uint32_t flags = 0;
    EXPECT_EQ(tamber_emu_channel_started(adapter, 0, &flags), 1);
    EXPECT_EQ(flags, 0xFFFFFFFFu);
    ASSERT_EQ(tamber_channel_stop(device.get(), 0), 1);
    EXPECT_EQ(tamber_emu_channel_started(adapter, 0, nullptr), 0);
    const std::vector<tamber_emu_control> entries = control_log();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(payload_of(entries[1]), Bytes(8, 0));
}

// --- Tabled bitrates -----------------------------------------------------------

TEST_F(Channel, SetBitrateSendsTheTableRowOfEachListedBitrate) {
    // Only brp and phase_seg1 vary; prop_seg 1, phase_seg2 2 and sjw 1 are fixed. With phase_seg1
    // 12 a bit has 1 + 1 + 12 + 2 = 16 quanta, so 500000 needs 48000000 / (16 * 500000) = 6. The
    // 800000 row has 15 quanta and a prescaler of 4, because 48 MHz gives it 60 clocks per bit,
    // which 16 does not divide.
    const struct {
        uint32_t bitrate, brp, phase_seg1;
    } rows[] = {{10000, 300, 12}, {20000, 150, 12}, {50000, 60, 12}, {83333, 36, 12}, {100000, 30, 12},
                {125000, 24, 12}, {250000, 12, 12}, {500000, 6, 12}, {800000, 4, 11}, {1000000, 3, 12}};
    open();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.bitrate);
        // The adapter is opened once for all rows, so the log is emptied here to keep the count of
        // one request per row meaningful.
        tamber_emu_clear_logs(adapter);
        ASSERT_EQ(tamber_channel_set_bitrate(device.get(), 4, row.bitrate), 1);
        EXPECT_EQ(last_error(), TAMBER_ERR_OK);
        const std::vector<tamber_emu_control> entries = control_log();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(setup_of(entries[0]), (SetupBytes{0x41, 0x01, 0x04, 0x00, 0x00, 0x00, 0x14, 0x00}));
        EXPECT_EQ(payload_of(entries[0]), le32({1, row.phase_seg1, 2, 1, row.brp}));
        // The row really gives its bitrate at 48 MHz (83333 1/3 truncates).
        const uint32_t quanta = 1 + word(entries[0], 0) + word(entries[0], 1) + word(entries[0], 2);
        EXPECT_EQ(48000000u / (word(entries[0], 4) * quanta), row.bitrate);
    }
}

TEST_F(Channel, SetBitrateRefusesUnlistedBitratesWithoutSending) {
    open();
    // The match is exact, so direct neighbours of listed bitrates fail. 200000 is refused although
    // 48 MHz would reach it exactly with 16 quanta and a prescaler of 15: this operation looks up
    // its table and does not search.
    for (uint32_t bitrate : {10001u, 9999u, 83334u, 200000u, 500001u, 1000001u, 0u, 0xFFFFFFFFu}) {
        EXPECT_EQ(tamber_channel_set_bitrate(device.get(), 0, bitrate), 0) << bitrate;
        EXPECT_EQ(last_error(), TAMBER_ERR_BITRATE_UNSUPPORTED) << bitrate;
    }
    EXPECT_TRUE(control_log().empty());
}

// The clock is tested before the bitrate: an unlisted bitrate on another
// clock reports the clock.
TEST_F(Channel, SetBitrateRefusesAnotherClockFirst) {
    // One hertz to either side of 48 MHz is already refused, so the clock is compared exactly and
    // not within a tolerance.
    for (uint32_t clock_hz : {60000000u, 47999999u, 48000001u, 0u}) {
        tamber_capability nominal = kDefaultNominal;
        nominal.clock_hz = clock_hz;
        open(nominal);
        // 500000 is in the table and the other two are not; the same code for all three shows
        // which test comes first.
        for (uint32_t bitrate : {500000u, 200000u, 0u}) {
            EXPECT_EQ(tamber_channel_set_bitrate(device.get(), 0, bitrate), 0) << clock_hz << " " << bitrate;
            EXPECT_EQ(last_error(), TAMBER_ERR_CLOCK_UNSUPPORTED) << clock_hz << " " << bitrate;
        }
        EXPECT_TRUE(control_log().empty()) << clock_hz;
    }
}

// --- Automatic bitrates ----------------------------------------------------------

// The worked examples, through the exported operations: the nominal rows by
// tamber_channel_auto_set_bitrate, the data-phase rows as the data bitrate of
// tamber_channel_auto_set_fd_bitrate (nominal 1 Mbit/s on limits A, whose
// 60 MHz clock the data phase runs on). Checked is what the adapter received.
TEST_F(Channel, WorkedExamplesReachTheAdapter) {
    struct Row {
        const char* what;
        const tamber_capability* limits;
        bool data_phase;
        uint32_t request;
        bool found;
        uint32_t brp, prop_seg, phase_seg1, phase_seg2, sjw;
        uint32_t quanta, reached, sample_point;
    };
    // Limits B used as nominal limits need a real clock, since the nominal clock is the one that
    // counts; their own 12345 Hz would make the row fail for the wrong reason.
    const tamber_capability limits_b_nominal = [] {
        tamber_capability l = kLimitsB;
        l.clock_hz = 60000000;
        return l;
    }();
    // Bitrates need not be exact: 900000 at 60 MHz is 66.67 clocks per bit, and 67 quanta giving
    // 895522 are accepted. 8000000 is 7.5 clocks per bit; 7 or 8 quanta would give 8571428 or
    // 7500000, and such a miss is refused.
    const Row rows[] = {
        {"500000, A", &kLimitsA, false, 500000, true, 1, 52, 52, 15, 1, 120, 500000, 875},
        {"1000000, A", &kLimitsA, false, 1000000, true, 1, 22, 22, 15, 1, 60, 1000000, 750},
        {"900000, A", &kLimitsA, false, 900000, true, 1, 24, 25, 17, 1, 67, 895522, 746},
        {"500000, C", &kLimitsC, false, 500000, true, 6, 6, 7, 2, 1, 16, 500000, 875},
        {"2000000, B", &kLimitsB, true, 2000000, true, 2, 5, 5, 4, 1, 15, 2000000, 733},
        {"5000000, B", &kLimitsB, true, 5000000, true, 1, 4, 4, 3, 1, 12, 5000000, 750},
        {"8000000, B", &kLimitsB, true, 8000000, false, 0, 0, 0, 0, 0, 0, 0, 0},
        {"8000000, B as nominal limits", &limits_b_nominal, false, 8000000, false, 0, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.data_phase) {
            open(kLimitsA, *row.limits);
        } else {
            open(*row.limits);
        }
        // Data-phase rows are checked against the clock of limits A. For 2000000 on limits B that
        // is 60000000 / (2 * 15) = 2000000, whereas the 12345 Hz in limits B would give 411.
        const uint32_t clock_hz = row.data_phase ? kLimitsA.clock_hz : row.limits->clock_hz;
        const tamber_bool ok = row.data_phase
                                   ? tamber_channel_auto_set_fd_bitrate(device.get(), 0, 1000000, row.request)
                                   : tamber_channel_auto_set_bitrate(device.get(), 0, row.request);
        const std::vector<tamber_emu_control> entries = control_log();
        if (!row.found) {
            EXPECT_EQ(ok, 0);
            EXPECT_EQ(last_error(), TAMBER_ERR_BITRATE_UNSUPPORTED);
            EXPECT_TRUE(entries.empty()) << "nothing may be sent";
            // The checks below must be skipped here, as calling back() on an empty log is
            // undefined.
            continue;
        }
        ASSERT_EQ(ok, 1);
        EXPECT_EQ(last_error(), TAMBER_ERR_OK);
        // A CAN FD call sends the nominal timing first and the data timing second, so the request
        // under test is the last entry in both cases. The assertion is fatal because entries are
        // indexed next.
        ASSERT_EQ(entries.size(), row.data_phase ? 2u : 1u);
        if (row.data_phase) {
            EXPECT_EQ(setup_of(entries[0]), kTimingSetup);
            EXPECT_EQ(payload_of(entries[0]), le32({22, 22, 15, 1, 1})) << "nominal 1000000 on limits A";
        }
        const tamber_emu_control& sent = entries.back();
        EXPECT_EQ(setup_of(sent), row.data_phase ? kDataTimingSetup : kTimingSetup);
        // Fatal because word() reads all five words without checking the length itself.
        ASSERT_EQ(sent.length, 20u);
        EXPECT_EQ(word(sent, 0), row.prop_seg);
        EXPECT_EQ(word(sent, 1), row.phase_seg1);
        EXPECT_EQ(word(sent, 2), row.phase_seg2);
        EXPECT_EQ(word(sent, 3), row.sjw);
        EXPECT_EQ(word(sent, 4), row.brp);
        const uint32_t quanta = 1 + word(sent, 0) + word(sent, 1) + word(sent, 2);
        EXPECT_EQ(quanta, row.quanta);
        EXPECT_EQ(clock_hz / (word(sent, 4) * quanta), row.reached);
        // The sample point is the share of the bit before phase_seg2, in thousandths and
        // truncated. Multiplying first matters in integers: (67 - 17) * 1000 / 67 = 746, while
        // dividing first would give 0.
        EXPECT_EQ((quanta - word(sent, 2)) * 1000 / quanta, row.sample_point);
    }
}

// The request goes out on the caller's channel, computed from the limits the
// open read for channel 0 (limits C give brp 6 for 500000 bit/s).
TEST_F(Channel, OtherChannelIsSentAsValueWithChannelZerosLimits) {
    open(kLimitsC, kDefaultData);
    ASSERT_EQ(tamber_channel_auto_set_bitrate(device.get(), 5, 500000), 1);
    ASSERT_EQ(tamber_channel_auto_set_fd_bitrate(device.get(), 3, 500000, 2000000), 1);
    const std::vector<tamber_emu_control> entries = control_log();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(setup_of(entries[0]), (SetupBytes{0x41, 0x01, 0x05, 0x00, 0x00, 0x00, 0x14, 0x00}));
    // 500000 at 48 MHz is 96 clocks per bit. A prescaler of 4 would need 24 quanta, with at most
    // 17 of them before the sample point (708), while 6 gives 16 quanta with 14 before it, exactly
    // 875.
    EXPECT_EQ(payload_of(entries[0]), le32({6, 7, 2, 1, 6}));
    EXPECT_EQ(setup_of(entries[1]), (SetupBytes{0x41, 0x01, 0x03, 0x00, 0x00, 0x00, 0x14, 0x00}));
    EXPECT_EQ(payload_of(entries[1]), le32({6, 7, 2, 1, 6}));
    EXPECT_EQ(setup_of(entries[2]), (SetupBytes{0x41, 0x08, 0x03, 0x00, 0x00, 0x00, 0x14, 0x00}));
    // 2 Mbit/s at 48 MHz within the default data limits: 24 quanta, 750.
    const uint32_t quanta = 1 + word(entries[2], 0) + word(entries[2], 1) + word(entries[2], 2);
    EXPECT_EQ(48000000u / (word(entries[2], 4) * quanta), 2000000u);
    EXPECT_EQ((quanta - word(entries[2], 2)) * 1000 / quanta, 750u);
    // The log shows what was sent; this asks the emulated adapter what it stored for channel 3, so
    // a timing applied to the wrong channel would be noticed.
    tamber_timing nominal{}, data{};
    tamber_emu_channel_timing(adapter, 3, &nominal, &data);
    EXPECT_EQ(nominal.brp, 6u);
    EXPECT_EQ(data.brp, word(entries[2], 4));
}

TEST_F(Channel, FailingNominalRequestSendsNoDataTiming) {
    open(kLimitsA, kLimitsB);
    tamber_emu_fail(adapter, TAMBER_EMU_FAIL_REQUEST, TAMBER_REQ_TIMING);
    EXPECT_EQ(tamber_channel_auto_set_fd_bitrate(device.get(), 0, 1000000, 2000000), 0);
    EXPECT_EQ(last_error(), TAMBER_ERR_SET_TIMING);
    const std::vector<tamber_emu_control> entries = control_log();
    // A stalled request is logged too, so one entry means that the nominal request went out and
    // the data request did not follow.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].setup[1], TAMBER_REQ_TIMING);

    // The fault is still set, so the operation without a data phase must report the same code for
    // the same failing request.
    EXPECT_EQ(tamber_channel_auto_set_bitrate(device.get(), 0, 1000000), 0);
    EXPECT_EQ(last_error(), TAMBER_ERR_SET_TIMING);
}

TEST_F(Channel, FailingDataRequestAfterAGoodNominalOne) {
    open(kLimitsA, kLimitsB);
    tamber_emu_fail(adapter, TAMBER_EMU_FAIL_REQUEST, TAMBER_REQ_DATA_TIMING);
    EXPECT_EQ(tamber_channel_auto_set_fd_bitrate(device.get(), 0, 1000000, 2000000), 0);
    EXPECT_EQ(last_error(), TAMBER_ERR_SET_DATA_TIMING);
    const std::vector<tamber_emu_control> entries = control_log();
    // Two requests and no third: after the data request fails, nothing is sent to undo the nominal
    // timing.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(setup_of(entries[0]), kTimingSetup);
    EXPECT_EQ(payload_of(entries[0]), le32({22, 22, 15, 1, 1}));
    EXPECT_EQ(setup_of(entries[1]), kDataTimingSetup);
    tamber_timing nominal{};
    tamber_emu_channel_timing(adapter, 0, &nominal, nullptr);
    EXPECT_EQ(nominal.brp, 1u) << "the nominal timing stays sent";
    EXPECT_EQ(nominal.phase_seg2, 15u);
}

// Every search runs before anything is sent: whichever of them fails, the
// adapter sees nothing and the code is BITRATE_UNSUPPORTED.
TEST_F(Channel, UnreachableTimingsSendNothing) {
    struct Row {
        const char* what;
        tamber_capability nominal, data;
        bool fd;
        uint32_t bitrate, data_bitrate;
    };
    // Rows with fd set fail through either search, nominal or data, while the other could succeed.
    // With a brp_min of 200 the 48 MHz clock leaves 240000 quanta per second, less than one per
    // bit at 500000, and 0xFFFFFFFF bit/s exceeds the clock itself.
    const Row rows[] = {
        {"bitrate 0", kDefaultNominal, kDefaultData, false, 0, 0},
        {"nominal bitrate 0, CAN FD", kDefaultNominal, kDefaultData, true, 0, 2000000},
        {"data bitrate 0", kDefaultNominal, kDefaultData, true, 500000, 0},
        {"brp_inc 0", limits(48000000, 1, 256, 1, 128, 1, 512, 0), kDefaultData, false, 500000, 0},
        {"data brp_inc 0", kDefaultNominal, limits(48000000, 1, 32, 1, 16, 1, 32, 0), true, 500000, 2000000},
        {"data limits all zero", kDefaultNominal, tamber_capability{}, true, 500000, 2000000},
        {"bounds cross", limits(48000000, 300, 256, 200, 128, 1, 512, 1), kDefaultData, false, 500000, 0},
        {"brp_min above every prescaler", limits(48000000, 1, 256, 1, 128, 200, 512, 1), kDefaultData, false,
         500000, 0},
        // Exact at 16 and 12 quanta, but one quantum of phase 2 puts every
        // total from 11 up above 875 per mille: no total has a split.
        {"no total has a split", limits(48000000, 10, 20, 1, 1, 1, 64, 1), kDefaultData, false, 500000, 0},
        {"nominal unreachable, data fine", limits(48000000, 10, 20, 1, 1, 1, 64, 1), kDefaultData, true,
         500000, 2000000},
        {"beyond the clock", kDefaultNominal, kDefaultData, false, 0xFFFFFFFFu, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        open(row.nominal, row.data);
        const tamber_bool ok =
            row.fd ? tamber_channel_auto_set_fd_bitrate(device.get(), 0, row.bitrate, row.data_bitrate)
                   : tamber_channel_auto_set_bitrate(device.get(), 0, row.bitrate);
        EXPECT_EQ(ok, 0);
        EXPECT_EQ(last_error(), TAMBER_ERR_BITRATE_UNSUPPORTED);
        EXPECT_TRUE(control_log().empty());
    }
}

// Limits near 2^32, as a faulty adapter may report them, still give the
// timing at once.
TEST_F(Channel, LimitsNear2To32StillGiveATiming) {
    // Adding both segment maxima in 32 bits would wrap, and trying every prescaler up to the
    // maximum would take billions of steps; the search has to cope with both.
    const tamber_capability wide = limits(48000000, 1, 0xFFFFFFFFu, 1, 0xFFFFFFFFu, 1, 0xFFFFFFFFu, 1);
    open(wide, wide);
    ASSERT_EQ(tamber_channel_auto_set_fd_bitrate(device.get(), 0, 500000, 2000000), 1);
    const std::vector<tamber_emu_control> entries = control_log();
    ASSERT_EQ(entries.size(), 2u);
    // The first steps exact in both from the top: 96 quanta (12 after the
    // sample point) and 24 quanta (6 after it), each at a prescaler of 1.
    EXPECT_EQ(payload_of(entries[0]), le32({41, 42, 12, 1, 1}));
    EXPECT_EQ(payload_of(entries[1]), le32({8, 9, 6, 1, 1}));
}

}  // namespace

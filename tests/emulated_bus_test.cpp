// The emulated bus as a real one behaves: what one adapter reads comes in
// the order it happened, a frame reaches only channels that could have heard
// it, and a paced bus holds each frame for its length in bits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bus_timing.h"
#include "emulated_device.h"
#include "tamber.h"
#include "tamber_emulator.h"

namespace {

using tamber::emu::ChannelRates;
using tamber::emu::FrameBits;

using Clock = std::chrono::steady_clock;

struct Node {
    tamber_emu_adapter* adapter = nullptr;
    std::unique_ptr<tamber_device> device;
};

// An adapter attached and opened on `bus`, channel 0 at `bitrate` (0: no
// timing stored) and started with `mode`.
Node open_node(const std::string& name, uint8_t bus, uint32_t bitrate, uint32_t mode,
               uint32_t data_bitrate = 0) {
    Node node;
    const std::string path = "\\\\?\\usb#bus-test-" + name;
    node.adapter = tamber_emu_attach(path.c_str(), bus);
    node.device = tamber_test::new_device(path);
    EXPECT_EQ(tamber_dev_open(node.device.get()), 1) << name;
    if (data_bitrate != 0) {
        EXPECT_TRUE(tamber_channel_auto_set_fd_bitrate(node.device.get(), 0, bitrate, data_bitrate)) << name;
    } else if (bitrate != 0) {
        EXPECT_TRUE(tamber_channel_set_bitrate(node.device.get(), 0, bitrate)) << name;
    }
    EXPECT_TRUE(tamber_channel_start(node.device.get(), 0, mode)) << name;
    return node;
}

class EmulatedBus : public ::testing::Test {
  protected:
    void SetUp() override { tamber_emu_reset(); }
    void TearDown() override {
        for (Node* node : {&a, &b, &c}) {
            if (node->device) tamber_dev_close(node->device.get());
        }
        tamber_emu_reset();
    }
    Node a, b, c;
};

// The adapter that reads also sends, and a second adapter sends to it: its
// own echoes and the other's frames complete under its lock in one order,
// and must be signalled in that order, or the reader takes a later transfer
// before an earlier one and its time stamps run backwards.
TEST_F(EmulatedBus, EchoesAndReceptionsArriveInTheOrderTheyCompleted) {
    tamber_emu_set_bus_timing(3, TAMBER_EMU_BUS_UNPACED);
    a = open_node("reader", 3, 0, 0);
    b = open_node("other", 3, 0, 0);
    constexpr uint32_t kFrames = 1000000;  // per sender
    std::atomic<bool> stop{false};
    auto sender = [&](const Node& node, uint32_t id) {
        tamber_frame f{};
        f.can_id = id;
        f.can_dlc = 1;
        for (uint32_t i = 0; i < kFrames && !stop; ++i) {
            while (tamber_emu_queued(a.adapter) > 2048 && !stop) std::this_thread::yield();
            if (!tamber_frame_send(node.device.get(), 0, &f)) stop = true;
        }
    };
    std::thread own(sender, std::cref(a), 0x100u);
    std::thread other(sender, std::cref(b), 0x200u);

    uint32_t read = 0, inversions = 0, echoes = 0, received = 0, switches = 0;
    uint32_t last = 0;
    bool last_echo = false;
    const auto deadline = Clock::now() + std::chrono::seconds(60);  // hang guard only
    tamber_frame frames[TAMBER_RX_MAX_FRAMES];
    while (read < 2 * kFrames && Clock::now() < deadline) {
        uint8_t count = 0;
        if (!tamber_frame_read_many(a.device.get(), frames, &count, 0)) continue;
        for (uint8_t i = 0; i < count; ++i) {
            // Counter differences wrap as the counter does.
            if (read > 0 && static_cast<int32_t>(frames[i].timestamp_us - last) < 0) ++inversions;
            last = frames[i].timestamp_us;
            const bool echo = tamber_frame_type(&frames[i]) == TAMBER_FRAMETYPE_ECHO;
            if (read > 0 && echo != last_echo) ++switches;
            last_echo = echo;
            ++(echo ? echoes : received);
            ++read;
        }
    }
    stop = true;
    own.join();
    other.join();
    EXPECT_EQ(inversions, 0u);
    // The two kinds must have interleaved for the race to have had a chance.
    // How often depends on the scheduler (thousands on a busy 2-core machine,
    // hundreds of thousands on an idle one), so only none at all fails; the
    // count is kept with the test's results.
    RecordProperty("switches", static_cast<int>(switches));
    EXPECT_GT(switches, 0u);
    EXPECT_EQ(echoes, kFrames);
    EXPECT_EQ(received, kFrames);
    EXPECT_EQ(tamber_emu_dropped(a.adapter), 0u);
}

tamber_frame make_frame(uint32_t can_id, uint8_t dlc, uint8_t flags = 0) {
    tamber_frame f{};
    f.can_id = can_id;
    f.can_dlc = dlc;
    f.flags = flags;
    return f;
}

constexpr uint8_t fd = TAMBER_FLAG_FD;
constexpr uint8_t brs = TAMBER_FLAG_FD | TAMBER_FLAG_BRS;

// Bits at the nominal rate and in the switched data phase, counted by hand
// from the frame formats: fixed fields, payload, CRC (with the fixed stuff
// bits of an FD CRC field), delimiter, ACK, EOF and interframe space.
TEST(BusTiming, FrameBitsFollowTheFrameFormats) {
    const struct {
        tamber_frame frame;
        FrameBits bits;
        const char* what;
    } cases[] = {
        {make_frame(0x123, 0), {47, 0}, "classic, 11-bit, no data"},
        {make_frame(0x123, 8), {111, 0}, "classic, 11-bit, 8 bytes"},
        {make_frame(0x123 | TAMBER_ID_EXTENDED, 8), {131, 0}, "classic, 29-bit, 8 bytes"},
        {make_frame(0x123 | TAMBER_ID_RTR, 8), {47, 0}, "remote: no data field whatever the DLC"},
        {make_frame(0x123, 15), {111, 0}, "a classic DLC above 8 still carries 8 bytes"},
        {make_frame(0x123, 8, fd), {17 + 5 + 64 + 4 + 23 + 13, 0}, "FD without BRS: all nominal"},
        {make_frame(0x123, 10, brs), {30, 5 + 128 + 4 + 23}, "FD, BRS, 16 bytes: CRC-17"},
        {make_frame(0x123, 11, brs), {30, 5 + 160 + 4 + 28}, "FD, BRS, 20 bytes: CRC-21"},
        {make_frame(0x123, 15, brs), {30, 549}, "FD, BRS, 64 bytes"},
        {make_frame(0x123 | TAMBER_ID_EXTENDED, 15, brs), {49, 549}, "FD, BRS, 29-bit, 64 bytes"},
    };
    for (const auto& c : cases) {
        const FrameBits bits = tamber::emu::frame_bits(c.frame);
        EXPECT_EQ(bits.nominal, c.bits.nominal) << c.what;
        EXPECT_EQ(bits.data, c.bits.data) << c.what;
    }
    // 111 bits at 1 Mbit/s; 30 bits at 500 kbit/s and 549 at 2 Mbit/s.
    EXPECT_EQ(tamber::emu::frame_duration_ns(make_frame(0x123, 8), ChannelRates{1e6, 0, false}), 111000);
    EXPECT_EQ(tamber::emu::frame_duration_ns(make_frame(0x123, 15, brs), ChannelRates{5e5, 2e6, true}),
              60000 + 274500);
    EXPECT_EQ(tamber::emu::frame_duration_ns(make_frame(0x123, 8), ChannelRates{}), 0) << "no timing stored";
    // A rate from an absurd timing: no frame holds the bus longer than the cap.
    for (const double rate : {1e-300, 1e-3, 100.0}) {
        EXPECT_EQ(tamber::emu::frame_duration_ns(make_frame(0x123, 8), ChannelRates{rate, 0, false}),
                  tamber::emu::max_frame_ns)
            << rate;
    }
}

// The bus on a made-up clock: senders whose frames are all waiting take
// turns lowest identifier first, back to back, each for its time; a frame
// that comes while the bus is busy waits for it, whatever its identifier.
TEST(BusTiming, WaitingFramesTakeTurnsLowestIdentifierFirst) {
    using tamber::emu::arbitration_key;
    EXPECT_LT(arbitration_key(make_frame(0x100, 0)), arbitration_key(make_frame(0x101, 0)));
    EXPECT_LT(arbitration_key(make_frame(0x100, 0)), arbitration_key(make_frame(0x100 | TAMBER_ID_RTR, 0)))
        << "a data frame beats a remote one";
    EXPECT_LT(arbitration_key(make_frame(0x100 | TAMBER_ID_RTR, 0)),
              arbitration_key(make_frame((0x100u << 18) | TAMBER_ID_EXTENDED, 0)))
        << "an 11-bit identifier beats a 29-bit one of the same base";
    EXPECT_LT(arbitration_key(make_frame((0x0FFu << 18) | 0x3FFFF | TAMBER_ID_EXTENDED, 0)),
              arbitration_key(make_frame(0x100, 0)))
        << "the base identifier comes first";

    // Three senders with 20 frames each, all queued at time 1000: the bus
    // serves them in key order, and the last frame ends after exactly the
    // sum of the frames' times.
    const ChannelRates rates{1e6, 0, false};
    std::vector<std::vector<tamber_frame>> queues(3);
    for (uint32_t i = 0; i < 20; ++i) {
        queues[0].push_back(make_frame(0x300, 8));
        queues[1].push_back(make_frame(0x100, 0));
        queues[2].push_back(make_frame(0x200, 4));
    }
    int64_t free_ns = 0, expected_end = 1000;
    std::vector<uint32_t> order;
    for (;;) {
        std::vector<tamber::emu::Waiting> heads;
        std::vector<size_t> owner;
        for (size_t q = 0; q < queues.size(); ++q) {
            if (queues[q].empty()) continue;
            heads.push_back({1000, arbitration_key(queues[q].front())});
            owner.push_back(q);
        }
        if (heads.empty()) break;
        const tamber::emu::Turn turn = tamber::emu::next_turn(heads, free_ns);
        const tamber_frame frame = queues[owner[turn.index]].front();
        queues[owner[turn.index]].erase(queues[owner[turn.index]].begin());
        EXPECT_EQ(turn.start_ns, expected_end) << "back to back";
        free_ns = turn.start_ns + tamber::emu::frame_duration_ns(frame, rates);
        expected_end += tamber::emu::frame_duration_ns(frame, rates);
        order.push_back(frame.can_id);
    }
    ASSERT_EQ(order.size(), 60u);
    EXPECT_EQ(order[0], 0x100u);
    EXPECT_EQ(order[19], 0x100u);
    EXPECT_EQ(order[20], 0x200u);
    EXPECT_EQ(order[40], 0x300u);
    EXPECT_EQ(free_ns, 1000 + 20 * (47000 + 79000 + 111000));

    // The bus busy until 5000: a frame ready at 4000 with a high identifier
    // goes first when the low one comes only at 6000; an idle bus starts a
    // frame when it comes.
    const std::vector<tamber::emu::Waiting> late{{6000, 1}, {4000, 99}};
    EXPECT_EQ(tamber::emu::next_turn(late, 5000).index, 1u);
    EXPECT_EQ(tamber::emu::next_turn(late, 5000).start_ns, 5000);
    EXPECT_EQ(tamber::emu::next_turn({{9000, 5}}, 5000).start_ns, 9000);
}

// Who hears a frame from a sender at 500 kbit/s (2 Mbit/s data phase, CAN FD),
// and who counts it as a bus error instead. Refusing adapters are attached
// before the one that reads, so by the time the reader has the frame the bus
// has been past them.
TEST_F(EmulatedBus, AFrameReachesOnlyChannelsThatCouldHearIt) {
    const struct {
        int timing;
        uint8_t flags;     // of the frame
        uint32_t bitrate;  // the listener's; 0: its channel is never started
        uint32_t data_bitrate;
        uint32_t mode;
        bool heard;
        const char* what;
    } cases[] = {
        {TAMBER_EMU_BUS_REALTIME, 0, 500000, 0, 0, true, "same bitrate"},
        {TAMBER_EMU_BUS_REALTIME, 0, 250000, 0, 0, false, "another nominal bitrate"},
        {TAMBER_EMU_BUS_REALTIME, 0, 0, 0, 0, false, "a channel never started"},
        {TAMBER_EMU_BUS_REALTIME, brs, 500000, 2000000, TAMBER_MODE_FD, true, "FD at the same rates"},
        {TAMBER_EMU_BUS_REALTIME, brs, 500000, 4000000, TAMBER_MODE_FD, false, "FD, another data bitrate"},
        {TAMBER_EMU_BUS_REALTIME, 0, 500000, 4000000, TAMBER_MODE_FD, true,
         "a classic frame ignores the data bitrate"},
        {TAMBER_EMU_BUS_REALTIME, fd, 500000, 0, 0, false, "FD on a channel started without CAN FD"},
        {TAMBER_EMU_BUS_UNPACED, 0, 250000, 0, 0, true, "unpaced: bitrates are not compared"},
        {TAMBER_EMU_BUS_UNPACED, fd, 500000, 0, 0, false, "unpaced: FD still needs CAN FD"},
        {TAMBER_EMU_BUS_UNPACED, 0, 0, 0, 0, false, "unpaced: a channel never started"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        tamber_emu_reset();
        ASSERT_EQ(tamber_emu_set_bus_timing(4, row.timing), 1);
        if (row.bitrate == 0) {
            const std::string path = "\\\\?\\usb#bus-test-stopped";
            c.adapter = tamber_emu_attach(path.c_str(), 4);
            c.device = tamber_test::new_device(path);
            ASSERT_EQ(tamber_dev_open(c.device.get()), 1);
        } else {
            c = open_node("listener", 4, row.bitrate, row.mode, row.data_bitrate);
        }
        b = open_node("reader", 4, 500000, TAMBER_MODE_FD, 2000000);
        a = open_node("sender", 4, 500000, TAMBER_MODE_FD, 2000000);
        tamber_frame f = make_frame(0x321, row.flags != 0 ? 15 : 8, row.flags);
        ASSERT_TRUE(tamber_frame_send(a.device.get(), 0, &f));
        tamber_frame got;
        ASSERT_TRUE(tamber_frame_read(b.device.get(), &got, 5000)) << "the reader at the sender's rates";
        EXPECT_EQ(tamber_frame_id(&got), 0x321u);
        tamber_frame heard;
        EXPECT_EQ(tamber_frame_read(c.device.get(), &heard, 0), row.heard ? 1 : 0);
        EXPECT_EQ(tamber_emu_bus_errors(c.adapter), row.heard ? 0u : 1u);
        EXPECT_EQ(tamber_emu_bus_errors(b.adapter), 0u);
        for (Node* node : {&a, &b, &c}) {
            tamber_dev_close(node->device.get());
            node->device.reset();
        }
    }
}

// Two senders on a realtime bus: every frame reaches the reader once, each
// sender's in the order sent, each sender gets all its echoes, and a channel
// in loop-back gets its own frame back while nothing of it goes on the bus.
TEST_F(EmulatedBus, RealtimeBusCarriesEverySendersFramesInOrder) {
    ASSERT_EQ(tamber_emu_set_bus_timing(5, TAMBER_EMU_BUS_REALTIME), 1);
    c = open_node("reader", 5, 1000000, 0);
    a = open_node("first", 5, 1000000, 0);
    b = open_node("second", 5, 1000000, 0);
    constexpr uint32_t kFrames = 200;  // per sender: 40 ms of bus time in all
    auto sender = [](const Node& node, uint32_t id) {
        for (uint32_t i = 0; i < kFrames; ++i) {
            tamber_frame f = make_frame(id, 4);
            std::memcpy(f.data, &i, sizeof i);
            if (!tamber_frame_send(node.device.get(), 0, &f)) return;
        }
    };
    std::thread first(sender, std::cref(a), 0x200u);
    std::thread second(sender, std::cref(b), 0x100u);
    uint32_t next[2] = {0, 0}, out_of_order = 0;
    tamber_frame got;
    for (uint32_t n = 0; n < 2 * kFrames && tamber_frame_read(c.device.get(), &got, 5000); ++n) {
        uint32_t sequence;
        std::memcpy(&sequence, got.data, sizeof sequence);
        uint32_t& expected = next[tamber_frame_id(&got) == 0x100u];
        if (sequence != expected && out_of_order++ < 5) {
            ADD_FAILURE() << "frame " << sequence << " of " << std::hex << tamber_frame_id(&got) << std::dec
                          << " where " << expected << " was due";
        }
        expected = sequence + 1;
    }
    first.join();
    second.join();
    EXPECT_EQ(next[0], kFrames);
    EXPECT_EQ(next[1], kFrames);
    EXPECT_EQ(out_of_order, 0u);
    for (const Node* node : {&a, &b}) {
        uint32_t echoes = 0;
        while (echoes < kFrames && tamber_frame_read(node->device.get(), &got, 5000)) {
            if (tamber_frame_type(&got) != TAMBER_FRAMETYPE_ECHO) continue;  // the other sender's
            uint32_t sequence;
            std::memcpy(&sequence, got.data, sizeof sequence);
            EXPECT_EQ(sequence, echoes++);
        }
        EXPECT_EQ(echoes, kFrames);
    }

    tamber_dev_close(b.device.get());
    b = open_node("looped", 5, 1000000, TAMBER_MODE_LOOP_BACK);
    tamber_frame f = make_frame(0x7FF, 1);
    ASSERT_TRUE(tamber_frame_send(b.device.get(), 0, &f));
    ASSERT_TRUE(tamber_frame_read(b.device.get(), &got, 5000));
    EXPECT_EQ(tamber_frame_type(&got), TAMBER_FRAMETYPE_ECHO);
    ASSERT_TRUE(tamber_frame_read(b.device.get(), &got, 5000));
    EXPECT_EQ(tamber_frame_type(&got), TAMBER_FRAMETYPE_RECEIVE) << "looped back";
    // A frame on the bus after it shows the looped one never went there.
    f = make_frame(0x010, 1);
    ASSERT_TRUE(tamber_frame_send(a.device.get(), 0, &f));
    ASSERT_TRUE(tamber_frame_read(c.device.get(), &got, 5000));
    EXPECT_EQ(tamber_frame_id(&got), 0x010u);
    EXPECT_EQ(tamber_emu_dropped(c.adapter), 0u);
}

// A sender whose TX queue is full waits in its bulk OUT: when its k-th send
// returns, all but the queue's depth and the frame on the bus have gone out
// and been echoed. Without the wait the sends would all return at once, long
// before a 125 kbit/s bus carried the first few.
TEST_F(EmulatedBus, AFullTxQueueHoldsTheSender) {
    ASSERT_EQ(tamber_emu_set_bus_timing(6, TAMBER_EMU_BUS_REALTIME), 1);
    a = open_node("sender", 6, 125000, 0);
    b = open_node("listener", 6, 125000, 0);
    uint32_t echoes = 0, short_of = 0;
    tamber_frame got;
    for (uint32_t k = 1; k <= TAMBER_EMU_TX_QUEUE + 16; ++k) {
        tamber_frame f = make_frame(0x123, 0);
        ASSERT_TRUE(tamber_frame_send(a.device.get(), 0, &f));
        while (tamber_frame_read(a.device.get(), &got, 0)) ++echoes;
        if (k > TAMBER_EMU_TX_QUEUE + 1 && echoes < k - TAMBER_EMU_TX_QUEUE - 1) ++short_of;
    }
    EXPECT_EQ(short_of, 0u);
    EXPECT_GT(echoes, 0u);
    while (echoes < TAMBER_EMU_TX_QUEUE + 16 && tamber_frame_read(a.device.get(), &got, 5000)) ++echoes;
    EXPECT_EQ(echoes, TAMBER_EMU_TX_QUEUE + 16u);
}

// A frame holding a slow paced bus when its sender is removed never goes
// out: the next test's adapters on that bus must not hear the last test's
// frames. A frame sent after it on the same bus shows the bus is past it.
TEST_F(EmulatedBus, AFrameWhoseSenderIsRemovedMeanwhileNeverArrives) {
    ASSERT_EQ(tamber_emu_set_bus_timing(7, TAMBER_EMU_BUS_REALTIME), 1);
    a = open_node("removed", 7, 10000, 0);
    tamber_frame f = make_frame(0x110, 0);
    ASSERT_TRUE(tamber_frame_send(a.device.get(), 0, &f));
    f = make_frame(0x111 | TAMBER_ID_EXTENDED, 8);  // 13 ms on the bus
    ASSERT_TRUE(tamber_frame_send(a.device.get(), 0, &f));
    // Once the first frame's echo is back, the bus has taken up the second.
    tamber_frame got;
    ASSERT_TRUE(tamber_frame_read(a.device.get(), &got, 5000));
    tamber_emu_reset();  // the record is closed at the end, as a test's would be
    b = open_node("listener", 7, 10000, 0);
    c = open_node("next", 7, 10000, 0);
    f = make_frame(0x222, 0);
    ASSERT_TRUE(tamber_frame_send(c.device.get(), 0, &f));
    ASSERT_TRUE(tamber_frame_read(b.device.get(), &got, 5000));
    EXPECT_EQ(tamber_frame_id(&got), 0x222u);
}

// A send waiting for room in its TX queue keeps its frame when another
// adapter is unplugged or removed meanwhile: every frame sent arrives.
TEST_F(EmulatedBus, AnUnplugOfAnotherAdapterDropsNoWaitingFrame) {
    ASSERT_EQ(tamber_emu_set_bus_timing(9, TAMBER_EMU_BUS_REALTIME), 1);
    a = open_node("sender", 9, 500000, 0);
    b = open_node("listener", 9, 500000, 0);
    std::vector<tamber_emu_adapter*> others;
    for (int i = 0; i < 4; ++i) {
        others.push_back(
            tamber_emu_attach(("\\\\?\\usb#bus-test-unplugged-" + std::to_string(i)).c_str(), 9));
    }
    constexpr uint32_t kFrames = TAMBER_EMU_TX_QUEUE + 100;
    uint32_t sent = 0;
    std::thread sending([&] {
        for (uint32_t i = 0; i < kFrames; ++i) {
            tamber_frame f = make_frame(0x123, 8);
            std::memcpy(f.data, &i, sizeof i);
            sent += tamber_frame_send(a.device.get(), 0, &f);
        }
    });
    // Once the sends wait for room, each for a frame's time:
    while (tamber_emu_sent_frames(a.adapter, nullptr, 0) < TAMBER_EMU_TX_QUEUE + 2) std::this_thread::yield();
    for (tamber_emu_adapter* other : others) {
        tamber_emu_unplug(other);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    sending.join();
    EXPECT_EQ(sent, kFrames);
    uint32_t received = 0, echoes = 0;
    tamber_frame got;
    while (received < kFrames && tamber_frame_read(b.device.get(), &got, 5000)) ++received;
    while (echoes < kFrames && tamber_frame_read(a.device.get(), &got, 5000)) ++echoes;
    EXPECT_EQ(received, kFrames);
    EXPECT_EQ(echoes, kFrames);
}

// A reset ends a read that waits on a removed adapter, as an unplug does,
// rather than leaving it to its limit.
TEST_F(EmulatedBus, AResetEndsAWaitingRead) {
    a = open_node("reader", 10, 500000, 0);
    std::atomic<bool> returned{false};
    std::thread reading([&] {
        tamber_frame got;
        tamber_frame_read(a.device.get(), &got, 20000);
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    tamber_emu_reset();
    const Clock::time_point start = Clock::now();
    while (!returned && Clock::now() - start < std::chrono::seconds(5)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(returned) << "still waiting 5 s after the reset";
    reading.join();
}

// Frames an adapter still held for its host when the host closed it are
// not the next opener's: stamped before that open, they would read as hours
// ahead of it.
TEST_F(EmulatedBus, FramesLeftUnreadAtCloseAreNotTheNextOpenersAfterReopen) {
    ASSERT_EQ(tamber_emu_set_bus_timing(11, TAMBER_EMU_BUS_UNPACED), 1);
    a = open_node("reader", 11, 500000, 0);
    const tamber_frame f = make_frame(0x155, 8);
    for (int i = 0; i < 2000; ++i) tamber_emu_bus_send(11, &f);
    tamber_dev_close(a.device.get());
    EXPECT_EQ(tamber_emu_queued(a.adapter), 0u);
    ASSERT_EQ(tamber_dev_open(a.device.get()), 1);
    ASSERT_TRUE(tamber_channel_set_bitrate(a.device.get(), 0, 500000));
    ASSERT_TRUE(tamber_channel_start(a.device.get(), 0, 0));
    tamber_frame got;
    EXPECT_FALSE(tamber_frame_read(a.device.get(), &got, 200));
}

}  // namespace

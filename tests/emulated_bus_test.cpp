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

#include "emulated_device.h"
#include "tamber.h"
#include "tamber_emulator.h"

namespace {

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

    uint32_t read = 0, inversions = 0, echoes = 0, received = 0;
    uint32_t last = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(60);  // hang guard only
    tamber_frame frames[TAMBER_RX_MAX_FRAMES];
    while (read < 2 * kFrames && Clock::now() < deadline) {
        uint8_t count = 0;
        if (!tamber_frame_read_many(a.device.get(), frames, &count, 0)) continue;
        for (uint8_t i = 0; i < count; ++i) {
            // Counter differences wrap as the counter does.
            if (read > 0 && static_cast<int32_t>(frames[i].timestamp_us - last) < 0) ++inversions;
            last = frames[i].timestamp_us;
            ++(tamber_frame_type(&frames[i]) == TAMBER_FRAMETYPE_ECHO ? echoes : received);
            ++read;
        }
    }
    stop = true;
    own.join();
    other.join();
    EXPECT_EQ(inversions, 0u);
    // Both kinds interleaved throughout, so the race had its chances.
    EXPECT_EQ(echoes, kFrames);
    EXPECT_EQ(received, kFrames);
    EXPECT_EQ(tamber_emu_dropped(a.adapter), 0u);
}

}  // namespace

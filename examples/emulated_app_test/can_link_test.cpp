// Tests of the application's CanLink without hardware: the emulated plug-in
// stands in for the adapters, and the test drives its emulator through
// tamber_emulator_loader.h, which reaches the copy inside the plug-in file
// that QCanBus loads. Run with QT_PLUGIN_PATH set to the folder above
// canbus/libqttamberfdcanbus.so.
#include "can_link.h"

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>
#include <functional>
#include <vector>

#include "tamber_emulator_loader.h"

namespace {

// A hang guard, not a timing assumption: each wait ends as soon as its
// condition holds.
bool waitUntil(const std::function<bool()>& condition) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > 20000) return false;
        QCoreApplication::processEvents();
        QThread::usleep(200);
    }
    return true;
}

class EmulatedAdapters : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(tamber_emu_load(&emu, nullptr)) << emu.error; }
    static void TearDownTestSuite() { tamber_emu_unload(&emu); }

    // Every test starts from two fresh adapters on bus 0: canfd0 and canfd1.
    void SetUp() override {
        ASSERT_NE(emu.library, nullptr);
        emu.reset();
        first = emu.attach(nullptr, 0);
        second = emu.attach(nullptr, 0);
    }
    void TearDown() override {
        if (emu.library != nullptr) emu.reset();
    }

    // What the application put on the wire through `adapter`.
    static std::vector<tamber_frame> sentBy(const tamber_emu_adapter* adapter) {
        std::vector<tamber_frame> frames(emu.sent_frames(adapter, nullptr, 0));
        frames.resize(emu.sent_frames(adapter, frames.data(), uint32_t(frames.size())));
        return frames;
    }

    static tamber_emu_loader emu;
    tamber_emu_adapter* first = nullptr;
    tamber_emu_adapter* second = nullptr;
};

tamber_emu_loader EmulatedAdapters::emu;

TEST_F(EmulatedAdapters, WhatTheApplicationSendsIsReadBackFromTheAdapter) {
    CanLink link;
    ASSERT_TRUE(link.open(QStringLiteral("canfd0"), 500000)) << link.lastError().toStdString();
    ASSERT_TRUE(link.send(0x123, QByteArray::fromHex("CAFE")));

    const std::vector<tamber_frame> sent = sentBy(first);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].can_id, 0x123u);
    EXPECT_EQ(sent[0].can_dlc, 2);
    EXPECT_EQ(sent[0].data[0], 0xCA);
    EXPECT_EQ(sent[0].data[1], 0xFE);
    EXPECT_TRUE(sentBy(second).empty());
    uint32_t flags = 0;
    EXPECT_EQ(emu.channel_started(first, 0, &flags), 1);
}

TEST_F(EmulatedAdapters, FramesFromTheBusReachTheApplication) {
    CanLink receiver, sender;
    ASSERT_TRUE(receiver.open(QStringLiteral("canfd1"), 500000)) << receiver.lastError().toStdString();

    // Another node on the bus, played by the test...
    tamber_frame node{};
    node.can_id = 0x7E8;
    node.can_dlc = 3;
    node.data[0] = 0x02;
    node.data[1] = 0x41;
    node.data[2] = 0x0C;
    emu.bus_send(0, &node);
    // ...and one played by the application itself, on the other adapter.
    ASSERT_TRUE(sender.open(QStringLiteral("canfd0"), 500000)) << sender.lastError().toStdString();
    ASSERT_TRUE(sender.send(0x123, QByteArray::fromHex("0102")));

    ASSERT_TRUE(waitUntil([&] { return receiver.frames().size() >= 2; }));
    EXPECT_EQ(receiver.frames()[0].frameId(), 0x7E8u);
    EXPECT_EQ(receiver.frames()[0].payload(), QByteArray::fromHex("02410C"));
    EXPECT_EQ(receiver.frames()[1].frameId(), 0x123u);
    EXPECT_EQ(receiver.frames()[1].payload(), QByteArray::fromHex("0102"));
}

TEST_F(EmulatedAdapters, AFailedRequestFailsTheConnectAndClearingItRecovers) {
    struct Case {
        const char* what;
        int fault;
        uint32_t arg;
    };
    const Case cases[] = {
        {"the adapter cannot be opened", TAMBER_EMU_FAIL_OPEN, 0},
        {"the timing request stalls", TAMBER_EMU_FAIL_REQUEST, TAMBER_REQ_TIMING},
        {"the start request stalls", TAMBER_EMU_FAIL_REQUEST, TAMBER_REQ_MODE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        emu.fail(first, c.fault, c.arg);
        CanLink link;
        EXPECT_FALSE(link.open(QStringLiteral("canfd0"), 500000));
        EXPECT_FALSE(link.lastError().isEmpty());
        EXPECT_EQ(emu.channel_started(first, 0, nullptr), 0);

        emu.clear_faults(first);
        EXPECT_TRUE(link.open(QStringLiteral("canfd0"), 500000)) << link.lastError().toStdString();
    }
}

TEST_F(EmulatedAdapters, AnUnpluggedAdapterTakesNoMoreFrames) {
    CanLink link;
    ASSERT_TRUE(link.open(QStringLiteral("canfd0"), 500000)) << link.lastError().toStdString();
    ASSERT_TRUE(link.send(0x100, QByteArray("a")));

    emu.unplug(first);
    EXPECT_FALSE(link.send(0x101, QByteArray("b")));
    EXPECT_EQ(sentBy(first).size(), 1u);
    // Interface names follow the scan: the adapter that is left is canfd0 now.
    QString error;
    EXPECT_EQ(QCanBus::instance()->availableDevices(QStringLiteral("zizaridaveraruZI"), &error).size(), 1);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

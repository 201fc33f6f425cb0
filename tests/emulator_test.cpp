// The emulated platform and adapter: the semantics that the library's logic
// relies on, driven through the USB layer directly.
#include <gtest/gtest.h>

#include <algorithm>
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

namespace usb = tamber::usb;

namespace {

// Widens each byte to one 16-bit unit, which is right for ASCII only; the paths in these tests are
// all ASCII.
std::u16string wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Borrows the string's own storage, so the text has to outlive every use of the pointer.
const tamber_wchar* units(const std::u16string& text) {
    return reinterpret_cast<const tamber_wchar*>(text.c_str());
}

// One receive slot as the library lays it out: overlapped record, buffer and
// the overlapped record's event.
struct Slot {
    tamber_overlapped overlapped{};
    uint8_t buffer[TAMBER_RX_BUFFER_SIZE] = {};
    tamber_handle event = nullptr;
};

// An adapter opened through the layer, with its file and interface handles.
struct Opened {
    tamber_handle file = nullptr;
    tamber_winusb_handle usb = nullptr;

    // The file comes first, as the interface is made from its handle. When initialize fails, the
    // file handle is already held, so close() is due after a failed open too. Opening again
    // without close() would overwrite handles still in use.
    bool open(const std::string& path) {
        const std::u16string name = wide(path);
        return usb::open_file(units(name), &file) && usb::initialize(file, &usb);
    }
    // Releases in the reverse order of open(). The null checks let it run after an open that
    // failed at either step, and clearing both handles makes a second call do nothing.
    void close() {
        if (usb != nullptr) usb::free_interface(usb);
        if (file != nullptr) usb::close_handle(file);
        usb = file = nullptr;
    }
};

class Emulator : public ::testing::Test {
  protected:
    // The emulator's state is shared by the whole process, so each test starts from no adapters
    // and leaves none behind.
    void SetUp() override { tamber_emu_reset(); }
    void TearDown() override {
        // The events belong to the slots and not to an adapter, so closing an Opened does not
        // release them.
        for (Slot& slot : slots_) usb::close_handle(slot.event);
        tamber_emu_reset();
    }

    tamber_emu_adapter* attach(const std::string& path, uint8_t bus = 0) {
        return tamber_emu_attach(path.c_str(), bus);
    }

    // `count` slots with fresh events; none posted yet.
    std::vector<Slot>& make_slots(size_t count) {
        // Sized before any read is posted: a queued read keeps the addresses of its slot's buffer
        // and overlapped record, and growing the vector later would move them. Call it once per
        // test, as a second call would replace the events without closing them.
        slots_.resize(count);
        for (Slot& slot : slots_) {
            slot.event = usb::create_event();
            // Ties the event to the overlapped record, so that a read's completion signals it and
            // a new post clears it.
            usb::set_overlapped_event(&slot.overlapped, slot.event);
        }
        return slots_;
    }
    // `count` slots, each with a read posted; false when a post was refused.
    bool post_slots(const Opened& o, size_t count) {
        // Stops at the first refusal, with the reads of the earlier slots still queued.
        for (Slot& slot : make_slots(count)) {
            if (post(o, slot) != usb::PostResult::queued) return false;
        }
        return true;
    }
    std::vector<tamber_handle> events() const {
        // Kept in slot order, so that the index a wait returns is the slot's own index.
        std::vector<tamber_handle> handles;
        for (const Slot& slot : slots_) handles.push_back(slot.event);
        return handles;
    }
    // Gives the index of the lowest signalled slot, or wait_timeout or wait_failed. The default
    // limit of 0 only polls, which is enough where the completion has already happened on the
    // test's own thread.
    uint32_t wait(uint32_t timeout_ms = 0) const {
        const std::vector<tamber_handle> handles = events();
        return usb::wait_any(static_cast<uint32_t>(handles.size()), handles.data(), timeout_ms);
    }
    static usb::PostResult post(const Opened& o, Slot& slot) {
        // 0x81 is the pipe that carries records in from the adapter; bit 7 of a USB endpoint
        // address marks the IN direction. The whole buffer is offered, so one read can take
        // several records.
        return usb::read_pipe(o.usb, 0x81, slot.buffer, sizeof slot.buffer, &slot.overlapped);
    }

    std::vector<Slot> slots_;
};

bool control(const Opened& o, uint8_t type, uint8_t request, uint16_t value, void* data, uint16_t length,
             uint32_t* transferred = nullptr) {
    // Takes the byte count when the caller has no use for it. The setup packet's index is always 0
    // here, and its value carries the channel for the requests that have one.
    uint32_t ignored = 0;
    return usb::control_transfer(o.usb, usb::SetupPacket{type, request, value, 0, length}, data, length,
                                 transferred != nullptr ? transferred : &ignored);
}

bool set_mode(const Opened& o, uint8_t channel, uint32_t mode, uint32_t flags) {
    // Two 32-bit words, 8 bytes in all: mode 1 starts the channel and 0 stops it, and the flags
    // choose options such as loop-back.
    uint32_t payload[2] = {mode, flags};
    return control(o, TAMBER_REQTYPE_OUT, TAMBER_REQ_MODE, channel, payload, sizeof payload);
}

bool send(const Opened& o, uint32_t id, uint8_t channel = 0) {
    // Zeroed, so echo_id is 0 and the echo that comes back can be told from a received frame,
    // which carries TAMBER_ECHO_ID_RECEIVED.
    tamber_frame frame{};
    frame.can_id = id;
    frame.channel = channel;
    frame.can_dlc = 1;
    frame.data[0] = static_cast<uint8_t>(id);
    uint32_t transferred = 0;
    return usb::write_pipe(o.usb, 0x02, &frame, sizeof frame, &transferred);
}

// The records a completed slot carries.
std::vector<tamber_frame> records(const Opened& o, Slot& slot) {
    uint32_t bytes = 0;
    // A read that is still pending and one that failed both give an empty result, so callers that
    // need to tell them apart ask overlapped_result themselves.
    if (!usb::overlapped_result(o.usb, &slot.overlapped, &bytes)) return {};
    // Counts whole records only: a transfer of 1 byte gives none. The records are copied out, so
    // they stay valid when the slot is posted again.
    std::vector<tamber_frame> out(bytes / TAMBER_FRAME_SIZE);
    if (!out.empty()) std::memcpy(out.data(), slot.buffer, out.size() * TAMBER_FRAME_SIZE);
    return out;
}

// Not a test on the Emulator fixture, whose SetUp resets the emulator and would remove the two
// adapters a fresh process starts with.
TEST(EmulatorFreshProcess, StartsWithTwoAdaptersOnBusZero) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a re-executed, untouched process
    // The block runs in a child process, where a failed EXPECT would not reach this one, so the
    // outcome travels in the exit code. Indexes start at 0: finding index 1 and no index 2 means
    // exactly two adapters.
    EXPECT_EXIT(
        {
            usb::Guid guid{};
            usb::DeviceSet set{};
            usb::InterfaceData data{};
            bool ok =
                usb::guid_from_string(TAMBER_DEVICE_INTERFACE_GUID, &guid) && usb::class_devices(guid, &set);
            ok = ok && usb::enum_interface(set, guid, 1, &data) == usb::EnumResult::found &&
                 usb::enum_interface(set, guid, 2, &data) == usb::EnumResult::no_more_items;
            Opened a;
            ok = ok && a.open("\\\\?\\usb#emulated#1#" TAMBER_DEVICE_INTERFACE_GUID);
            a.close();
            usb::destroy_device_set(set);
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(Emulator, OpenIsExclusiveAndNeedsAnAttachedAdapter) {
    tamber_emu_adapter* a = attach("\\\\?\\a");
    tamber_emu_adapter* gone = attach("\\\\?\\gone");
    attach("\\\\?\\refusing");
    // The fault is set on this adapter alone. Its neighbour "refusing", whose path is a prefix of
    // this one, must still open.
    tamber_emu_fail(tamber_emu_attach("\\\\?\\refusing2", 0), TAMBER_EMU_FAIL_OPEN, 0);
    tamber_emu_unplug(gone);

    // Paths have to match exactly: another case, a trailing space or a bare prefix finds nothing.
    // An attached path still fails when its adapter is unplugged or has the open fault.
    struct Case {
        const char* path;
        bool opens;
    } cases[] = {
        {"\\\\?\\a", true},     {"\\\\?\\A", false},         {"\\\\?\\a ", false},      {"\\\\?\\", false},
        {"\\\\?\\gone", false}, {"\\\\?\\refusing2", false}, {"\\\\?\\refusing", true},
    };
    for (const Case& c : cases) {
        Opened o;
        EXPECT_EQ(o.open(c.path), c.opens) << c.path;
        // Needed after a success, or the adapter would stay held for the rest of the test; after a
        // failure it releases whatever was obtained.
        o.close();
    }

    // Two handles compete for one adapter: the second open must fail while the first file handle
    // lives, and succeed once it is closed.
    Opened first, second;
    ASSERT_TRUE(first.open("\\\\?\\a"));
    EXPECT_EQ(tamber_emu_is_open(a), 1);
    EXPECT_FALSE(second.open("\\\\?\\a")) << "held by the first handle";
    first.close();
    EXPECT_EQ(tamber_emu_is_open(a), 0);
    EXPECT_TRUE(second.open("\\\\?\\a")) << "free again after close";
    second.close();
}

TEST_F(Emulator, GeneratedAndLongPaths) {
    attach("\\\\?\\named");
    // With no path given the emulator makes one up. Its number counts named attaches too: "named"
    // took 0, so this adapter is number 1.
    tamber_emu_attach(nullptr, 0);
    // Longer than the 260 characters of Windows' MAX_PATH, so a name cut to that length would not
    // be found.
    const std::string long_path(300, 'x');
    attach(long_path);
    Opened o;
    EXPECT_TRUE(o.open("\\\\?\\usb#emulated#1#" TAMBER_DEVICE_INTERFACE_GUID)) << "n counts every attach";
    o.close();
    EXPECT_TRUE(o.open(long_path));
    o.close();
}

// Attaches `path` on `bus` and opens it through the layer.
tamber_emu_adapter* attach_open(Opened& o, const std::string& path, uint8_t bus = 0) {
    tamber_emu_adapter* adapter = tamber_emu_attach(path.c_str(), bus);
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value. After a
    // failure the caller goes on with null handles, and its own checks fail in turn.
    EXPECT_TRUE(o.open(path)) << path;
    return adapter;
}

TEST_F(Emulator, WaitReportsTheLowestSignalledSlotAndReadsCompleteInPostOrder) {
    Opened o;
    tamber_emu_adapter* a = attach_open(o, "\\\\?\\a");
    auto& slots = make_slots(3);
    // Posted in an order that differs from the slots' own, so the test can tell the two rules
    // apart: data fills reads in post order, while a wait reports by slot index.
    for (size_t i : {2, 0, 1}) ASSERT_EQ(post(o, slots[i]), usb::PostResult::queued);
    EXPECT_EQ(tamber_emu_outstanding_reads(a), 3u);
    EXPECT_EQ(wait(), usb::wait_timeout);

    const uint8_t first[3] = {1, 2, 3}, second[5] = {4, 5, 6, 7, 8};
    ASSERT_EQ(tamber_emu_deliver(a, first, sizeof first), 1);
    EXPECT_EQ(wait(), 2u) << "the oldest read was slot 2's";
    ASSERT_EQ(tamber_emu_deliver(a, second, sizeof second), 1);
    EXPECT_EQ(wait(), 0u) << "the lowest signalled slot, though slot 2 completed first";
    EXPECT_EQ(wait(), 0u) << "manual reset: still signalled";

    uint32_t bytes = 0;
    ASSERT_TRUE(usb::overlapped_result(o.usb, &slots[2].overlapped, &bytes));
    EXPECT_EQ(bytes, 3u);
    EXPECT_EQ(std::memcmp(slots[2].buffer, first, sizeof first), 0);
    ASSERT_TRUE(usb::overlapped_result(o.usb, &slots[0].overlapped, &bytes));
    EXPECT_EQ(bytes, 5u);
    EXPECT_EQ(std::memcmp(slots[0].buffer, second, sizeof second), 0);
    // Slot 1 was posted last and only two transfers came, so its read has no result yet.
    EXPECT_FALSE(usb::overlapped_result(o.usb, &slots[1].overlapped, &bytes)) << "still pending";

    // Slot 0's event is still set from its completion. If the post did not clear it, the next wait
    // would report slot 0 again although its new read is pending.
    ASSERT_EQ(post(o, slots[0]), usb::PostResult::queued);
    EXPECT_EQ(wait(), 2u) << "posting cleared slot 0";
    ASSERT_EQ(post(o, slots[2]), usb::PostResult::queued);
    EXPECT_EQ(wait(), usb::wait_timeout);
    // Slot 1's first read never completed, so it counts beside the two posted again.
    EXPECT_EQ(tamber_emu_outstanding_reads(a), 3u);
    o.close();
}

TEST_F(Emulator, FailedPostLeavesTheEventClear) {
    Opened o;
    tamber_emu_adapter* a = attach_open(o, "\\\\?\\a");
    ASSERT_TRUE(post_slots(o, 2));
    auto& slots = slots_;
    // Empty transfers complete both reads, which leaves both events signalled for the posts below
    // to clear.
    for (int i = 0; i < 2; ++i) ASSERT_EQ(tamber_emu_deliver(a, nullptr, 0), 1);
    ASSERT_EQ(wait(), 0u);

    // The last argument is the number of posts that still succeed: with 1, slot 0's post is queued
    // and slot 1's is refused.
    tamber_emu_fail(a, TAMBER_EMU_FAIL_POST_READ, 1);  // one more post succeeds
    EXPECT_EQ(post(o, slots[0]), usb::PostResult::queued);
    EXPECT_EQ(wait(), 1u);
    EXPECT_EQ(post(o, slots[1]), usb::PostResult::failed);
    EXPECT_EQ(wait(), usb::wait_timeout) << "the failed post left slot 1 clear";
    EXPECT_EQ(post(o, slots[1]), usb::PostResult::failed) << "the fault holds";
    // Only slot 0's read is queued; the two refused posts left nothing behind.
    EXPECT_EQ(tamber_emu_outstanding_reads(a), 1u);

    tamber_emu_clear_faults(a);
    ASSERT_EQ(tamber_emu_deliver(a, nullptr, 0), 1);
    ASSERT_EQ(wait(), 0u);
    // Posts that cannot be queued clear the event all the same.
    struct Case {
        const char* what;
        tamber_winusb_handle usb;
        uint8_t pipe;
    } cases[] = {{"OUT pipe", o.usb, 0x02}, {"unknown pipe", o.usb, 0x83}, {"null handle", nullptr, 0x81}};
    for (const Case& c : cases) {
        // Also shows that the failed post of the round before queued nothing: had it done so, this
        // delivery would have found a read to complete.
        ASSERT_EQ(tamber_emu_deliver(a, nullptr, 0), 0) << "nothing outstanding";
        // A good post and a delivery set the event again, so that the bad post that follows has
        // something to clear.
        ASSERT_EQ(post(o, slots[0]), usb::PostResult::queued);
        ASSERT_EQ(tamber_emu_deliver(a, nullptr, 0), 1);
        ASSERT_EQ(wait(), 0u);
        EXPECT_EQ(usb::read_pipe(c.usb, c.pipe, slots[0].buffer, 512, &slots[0].overlapped),
                  usb::PostResult::failed)
            << c.what;
        EXPECT_EQ(wait(), usb::wait_timeout) << c.what;
    }
    o.close();
}

TEST_F(Emulator, WaitTimesOutAndFailsOnHandlesThatAreNoEvents) {
    Opened o;
    attach_open(o, "\\\\?\\a");
    auto& slots = make_slots(2);
    EXPECT_EQ(wait(0), usb::wait_timeout);
    EXPECT_EQ(wait(20), usb::wait_timeout);

    tamber_handle closed = usb::create_event();
    usb::close_handle(closed);
    // Nothing here is a live event: null, an event already closed, handles of two other kinds, and
    // a number that was never handed out.
    const tamber_handle bad[] = {nullptr, closed, o.file, o.usb, reinterpret_cast<tamber_handle>(0x1234567)};
    for (tamber_handle handle : bad) {
        // The valid event comes first and is not signalled, so the failure can only come from the
        // second handle. Both limits are tried because a poll and a real wait must each notice it.
        const tamber_handle pair[2] = {slots[0].event, handle};
        EXPECT_EQ(usb::wait_any(2, pair, 0), usb::wait_failed) << handle;
        EXPECT_EQ(usb::wait_any(2, pair, 20), usb::wait_failed) << handle;
    }
    // Waiting on no handles is a failure and not a timeout.
    EXPECT_EQ(usb::wait_any(0, nullptr, 0), usb::wait_failed);
    o.close();
}

TEST_F(Emulator, WaitWakesWhenAnotherThreadCompletesARead) {
    Opened o;
    tamber_emu_adapter* a = attach_open(o, "\\\\?\\a");
    auto& slots = make_slots(1);
    ASSERT_EQ(post(o, slots[0]), usb::PostResult::queued);
    // Started after the read is posted, so there is a read to complete. The delivery may come
    // before or after the wait begins; either way the wait returns, because the event stays
    // signalled until the next post.
    std::thread deliverer([a] {
        const uint8_t byte = 7;
        tamber_emu_deliver(a, &byte, 1);
    });
    EXPECT_EQ(wait(usb::wait_infinite), 0u);
    deliverer.join();
    // One byte is less than a record, so records() is empty and the byte is checked in the buffer
    // itself.
    EXPECT_EQ(records(o, slots[0]).size(), 0u);
    EXPECT_EQ(slots[0].buffer[0], 7);
    o.close();
}

TEST_F(Emulator, UnplugFailsOutstandingReadsAndEverythingAfter) {
    Opened o;
    tamber_emu_adapter* a = attach_open(o, "\\\\?\\a");
    ASSERT_TRUE(post_slots(o, 2));
    auto& slots = slots_;

    tamber_emu_unplug(a);
    // Unplugging completes the reads instead of dropping them: none is outstanding, every event is
    // signalled, and each result is a failure. That is how a waiting reader learns that the
    // adapter is gone.
    EXPECT_EQ(tamber_emu_outstanding_reads(a), 0u);
    uint32_t bytes = 0;
    for (Slot& slot : slots) {
        // Each event is waited on alone, as a wait over both would report slot 0 and say nothing
        // of slot 1.
        const tamber_handle one[1] = {slot.event};
        EXPECT_EQ(usb::wait_any(1, one, 0), 0u) << "completed, in failure";
        EXPECT_FALSE(usb::overlapped_result(o.usb, &slot.overlapped, &bytes));
    }
    EXPECT_EQ(post(o, slots[0]), usb::PostResult::failed);
    EXPECT_EQ(wait(), 1u) << "slot 0 cleared by the failed post";
    EXPECT_FALSE(send(o, 1));
    uint32_t word = 0;
    EXPECT_FALSE(control(o, TAMBER_REQTYPE_IN, TAMBER_REQ_TIMESTAMP, 1, &word, 4));
    usb::InterfaceInfo info{};
    EXPECT_FALSE(usb::query_interface(o.usb, &info));
    // The handles outlive the adapter and still have to be released; after that its path no longer
    // opens.
    o.close();
    EXPECT_FALSE(o.open("\\\\?\\a"));
}

TEST_F(Emulator, ReleaseEndsReadsWithoutCompletingThem) {
    enum class Release { interface_then_file, file_alone };
    // One slot serves both rounds, so its event must still be clear at the end of the first for
    // the second to mean anything.
    auto& slots = make_slots(1);
    int n = 0;
    for (Release release : {Release::interface_then_file, Release::file_alone}) {
        // A new adapter for each round, "r0" and then "r1", so no queue or handle is carried over.
        const std::string path = "\\\\?\\r" + std::to_string(n++);
        Opened o;
        tamber_emu_adapter* a = attach_open(o, path);
        // The channel must be started, or the frame sent on the bus below would be dropped and the
        // queue would stay empty.
        ASSERT_TRUE(set_mode(o, 0, 1, 0));
        ASSERT_EQ(post(o, slots[0]), usb::PostResult::queued);

        if (release == Release::interface_then_file) {
            usb::free_interface(o.usb);
            EXPECT_EQ(tamber_emu_outstanding_reads(a), 0u);
            EXPECT_EQ(tamber_emu_is_open(a), 1) << "the file handle still holds it";
        }
        // In the second round this is the only release, and it has to end the interface and its
        // read as well.
        usb::close_handle(o.file);
        EXPECT_EQ(tamber_emu_outstanding_reads(a), 0u);
        EXPECT_EQ(tamber_emu_is_open(a), 0);
        EXPECT_FALSE(send(o, 1)) << "the interface handle died with its file";

        tamber_frame frame{};
        tamber_emu_bus_send(0, &frame);
        EXPECT_EQ(tamber_emu_queued(a), 1u) << "the frame waits for a read that is gone";
        EXPECT_EQ(tamber_emu_deliver(a, nullptr, 0), 0);
        // Unlike an unplug, a release leaves the event clear. A limit of 20 ms rather than 0 gives
        // a late completion time to show up.
        EXPECT_EQ(wait(20), usb::wait_timeout) << "nothing completed into the slot";
        o.usb = o.file = nullptr;
    }
}

// Records waiting on the adapter, collected through one read.
std::vector<tamber_frame> collect(const Opened& o, tamber_emu_adapter* a, Slot& slot) {
    // A read posted on an empty queue would stay outstanding and swallow a later frame, so nothing
    // is posted then.
    if (tamber_emu_queued(a) == 0) return {};
    EXPECT_EQ(usb::read_pipe(o.usb, 0x81, slot.buffer, sizeof slot.buffer, &slot.overlapped),
              usb::PostResult::queued);
    // No wait is needed: with records queued, the read completes inside the post. One read takes
    // no more than one buffer's worth, which is ample for the one or two records these cases make.
    return records(o, slot);
}

TEST_F(Emulator, FramesGoToStartedAdaptersOnTheSameBusOrLoopBack) {
    Opened sender, peer, distant, idle;
    tamber_emu_adapter* s = attach_open(sender, "\\\\?\\sender", 0);
    tamber_emu_adapter* p = attach_open(peer, "\\\\?\\peer", 0);
    tamber_emu_adapter* f = attach_open(distant, "\\\\?\\far", 1);
    tamber_emu_adapter* i = attach_open(idle, "\\\\?\\idle", 0);  // channel never started
    for (const Opened* o : {&sender, &peer, &distant}) ASSERT_TRUE(set_mode(*o, 0, 1, 0));
    // The two counters start 499 seconds apart, so a timestamp shows which adapter's counter made
    // it.
    tamber_emu_set_counter(s, 1000000);
    tamber_emu_set_counter(p, 500000000);
    auto& slots = make_slots(1);
    // One hour in microseconds, 3,600,000,000. Added to the higher start of 500,000,000 it gives
    // 4,100,000,000, which still fits in 32 bits, so the upper bounds do not wrap.
    constexpr uint32_t hours = 3600u * 1000000u;  // hang guard on the counters, not a timing check

    struct Case {
        const char* what;
        uint32_t flags;
        size_t at_sender, at_peer;
    } cases[] = {{"on the bus", 0, 1, 1}, {"loop-back", TAMBER_MODE_LOOP_BACK, 2, 0}};
    // On the bus the sender gets its echo and the peer gets the frame. In loop-back the sender
    // gets the echo and then a received copy, and the peer gets nothing. The adapter on the other
    // bus and the one never started stay empty in both.
    for (const Case& c : cases) {
        ASSERT_TRUE(set_mode(sender, 0, 1, c.flags));
        ASSERT_TRUE(send(sender, 0x123));
        EXPECT_EQ(tamber_emu_queued(f), 0u) << c.what;
        EXPECT_EQ(tamber_emu_queued(i), 0u) << c.what;

        const std::vector<tamber_frame> own = collect(sender, s, slots[0]);
        ASSERT_EQ(own.size(), c.at_sender) << c.what;
        EXPECT_NE(own[0].echo_id, TAMBER_ECHO_ID_RECEIVED) << c.what << ": the echo";
        EXPECT_GE(own[0].timestamp_us, 1000000u);
        EXPECT_LT(own[0].timestamp_us, 1000000u + hours);
        for (const tamber_frame& frame : own) EXPECT_EQ(frame.can_id, 0x123u);
        if (c.at_sender == 2) {
            EXPECT_EQ(own[1].echo_id, TAMBER_ECHO_ID_RECEIVED) << c.what << ": handed back as received";
            // The echo and the copy stand for the same moment on the wire, so they share one
            // timestamp.
            EXPECT_EQ(own[1].timestamp_us, own[0].timestamp_us);
        }

        const std::vector<tamber_frame> heard = collect(peer, p, slots[0]);
        ASSERT_EQ(heard.size(), c.at_peer) << c.what;
        if (c.at_peer == 1) {
            EXPECT_EQ(heard[0].echo_id, TAMBER_ECHO_ID_RECEIVED);
            EXPECT_EQ(heard[0].can_id, 0x123u);
            EXPECT_GE(heard[0].timestamp_us, 500000000u) << "stamped with the receiver's own counter";
            EXPECT_LT(heard[0].timestamp_us, 500000000u + hours);
        }
    }

    // tamber_emu_bus_send plays a node that is no adapter; its first argument is the bus. The
    // frame for bus 1 may reach only the far adapter, as the sum over the other three shows.
    tamber_frame frame{};
    frame.can_id = 0x7FF;
    tamber_emu_bus_send(1, &frame);
    EXPECT_EQ(tamber_emu_queued(f), 1u);
    EXPECT_EQ(tamber_emu_queued(s) + tamber_emu_queued(p) + tamber_emu_queued(i), 0u);
    // The sender is still in loop-back mode from the last case. That mode keeps its own frames off
    // the bus but does not stop it from hearing others.
    tamber_emu_bus_send(0, &frame);
    EXPECT_EQ(tamber_emu_queued(s), 1u) << "a node on the bus reaches loop-back adapters too";
    EXPECT_EQ(tamber_emu_queued(p), 1u);
    EXPECT_EQ(tamber_emu_queued(i), 0u);
    for (Opened* o : {&sender, &peer, &distant, &idle}) o->close();
}

TEST_F(Emulator, FramesOnStoppedOrMissingChannelsAreDroppedButLogged) {
    tamber_emu_adapter* a = tamber_emu_attach("\\\\?\\a", 0);
    tamber_device_config config{};
    // This is the last channel's index and not a count: 1 gives channels 0 and 1.
    config.max_channel_index = 1;
    tamber_emu_set_config(a, &config);
    Opened o;
    ASSERT_TRUE(o.open("\\\\?\\a"));
    ASSERT_TRUE(set_mode(o, 0, 1, 0));

    struct Case {
        uint8_t channel;
        // A running total over the cases: channel 1 exists but is not started and adds nothing,
        // channel 0 adds its echo, and channel 5 does not exist, so the total stays 1.
        uint32_t queued_after;
    } cases[] = {{1, 0}, {0, 1}, {5, 1}};
    for (const Case& c : cases) {
        EXPECT_TRUE(send(o, c.channel, c.channel)) << "the transfer itself succeeds";
        EXPECT_EQ(tamber_emu_queued(a), c.queued_after) << int(c.channel);
    }
    // Stopping the channel keeps what is already queued, so the total is still 1 after the next
    // send: the old echo and nothing new.
    ASSERT_TRUE(set_mode(o, 0, 0, 0));
    EXPECT_TRUE(send(o, 9, 0));
    EXPECT_EQ(tamber_emu_queued(a), 1u) << "stopped again";

    tamber_frame sent[8];
    // All four sends are logged, the three dropped ones included, because the log records
    // transfers and not what became of the frames.
    ASSERT_EQ(tamber_emu_sent_frames(a, sent, 8), 4u);
    const uint8_t channels[] = {1, 0, 5, 0};
    for (size_t k = 0; k < 4; ++k) EXPECT_EQ(sent[k].channel, channels[k]);
    EXPECT_EQ(tamber_emu_sent_frames(a, sent, 2), 4u) << "total, whatever was copied";
    tamber_emu_clear_logs(a);
    EXPECT_EQ(tamber_emu_sent_frames(a, nullptr, 0), 0u);
    o.close();
}

// An application that runs for hours on emulated adapters stays flat: each
// log keeps its newest entries and still counts every one.
TEST_F(Emulator, LogsKeepTheirNewestEntriesAndCountAll) {
    Opened o;
    tamber_emu_adapter* a = attach_open(o, "\\\\?\\a");
    constexpr uint32_t extra = 5;
    uint32_t word = 0;
    for (uint32_t k = 0; k < TAMBER_EMU_CONTROL_LOG_KEPT + extra; ++k) {
        // Each payload carries its own sequence number, which shows later which entries were kept.
        word = k;
        ASSERT_TRUE(control(o, TAMBER_REQTYPE_OUT, TAMBER_REQ_BYTE_ORDER, 0, &word, 4));
    }
    // The channel was never started, so these frames are logged without filling the receive queue.
    for (uint32_t k = 0; k < TAMBER_EMU_SENT_LOG_KEPT + extra; ++k) ASSERT_TRUE(send(o, k));

    // Room for one entry more than is kept, so that copying too many would show in the last
    // element.
    std::vector<tamber_emu_control> controls(TAMBER_EMU_CONTROL_LOG_KEPT + 1);
    EXPECT_EQ(tamber_emu_control_log(a, controls.data(), uint32_t(controls.size())),
              TAMBER_EMU_CONTROL_LOG_KEPT + extra);
    std::vector<tamber_frame> frames(TAMBER_EMU_SENT_LOG_KEPT + 1, tamber_frame{});
    EXPECT_EQ(tamber_emu_sent_frames(a, frames.data(), uint32_t(frames.size())),
              TAMBER_EMU_SENT_LOG_KEPT + extra);
    for (uint32_t i = 0; i < TAMBER_EMU_CONTROL_LOG_KEPT; ++i) {
        uint32_t logged = 0;
        std::memcpy(&logged, controls[i].data, 4);
        // With 5 requests too many, numbers 0 to 4 have been pushed out: entry 0 holds 5, entry 1
        // holds 6 and so on.
        ASSERT_EQ(logged, extra + i) << "the newest, oldest first";
    }
    for (uint32_t i = 0; i < TAMBER_EMU_SENT_LOG_KEPT; ++i) ASSERT_EQ(frames[i].can_id, extra + i);
    EXPECT_EQ(frames[TAMBER_EMU_SENT_LOG_KEPT].can_id, 0u) << "no more than were kept";
    o.close();
}

TEST_F(Emulator, ChannelRequestsBeyondTheLastChannelStall) {
    tamber_emu_adapter* a = tamber_emu_attach("\\\\?\\a", 0);
    tamber_device_config config{};
    config.max_channel_index = 1;
    tamber_emu_set_config(a, &config);
    Opened o;
    ASSERT_TRUE(o.open("\\\\?\\a"));

    struct Case {
        uint8_t request, type;
        uint16_t length;
        // True where the setup packet's value names a channel. The other requests ignore it, so a
        // value of 2 must not make them fail.
        bool per_channel;
    } cases[] = {
        {TAMBER_REQ_TIMING, TAMBER_REQTYPE_OUT, 20, true},
        {TAMBER_REQ_MODE, TAMBER_REQTYPE_OUT, 8, true},
        {TAMBER_REQ_CAPABILITIES, TAMBER_REQTYPE_IN, 40, true},
        {TAMBER_REQ_DATA_TIMING, TAMBER_REQTYPE_OUT, 20, true},
        {TAMBER_REQ_DATA_CAPABILITIES, TAMBER_REQTYPE_IN, 40, true},
        {TAMBER_REQ_TERMINATION, TAMBER_REQTYPE_OUT, 1, true},
        {TAMBER_REQ_CLKSRC, TAMBER_REQTYPE_OUT, 1, true},
        {TAMBER_REQ_BYTE_ORDER, TAMBER_REQTYPE_OUT, 4, false},
        {TAMBER_REQ_DEVICE_CONFIG, TAMBER_REQTYPE_IN, 12, false},
        {TAMBER_REQ_TIMESTAMP, TAMBER_REQTYPE_IN, 4, false},
        {TAMBER_REQ_SWCAN, TAMBER_REQTYPE_OUT, 2, false},
        {TAMBER_REQ_SWCAN_DM, TAMBER_REQTYPE_OUT, 1, false},
    };
    for (const Case& c : cases) {
        uint8_t buffer[64] = {};
        // Value 1 is the last channel, so every request in the table must be accepted here; value
        // 2, just past it, is tried next.
        EXPECT_TRUE(control(o, c.type, c.request, 1, buffer, c.length)) << int(c.request);
        // Leaves only the next request in the log, so its entry can be read as the first.
        tamber_emu_clear_logs(a);
        EXPECT_EQ(control(o, c.type, c.request, 2, buffer, c.length), !c.per_channel) << int(c.request);
        tamber_emu_control entry{};
        ASSERT_EQ(tamber_emu_control_log(a, &entry, 1), 1u) << "a stalled request is logged too";
        EXPECT_EQ(entry.setup[1], c.request);
        // The length logged is what was really moved: a stalled OUT request had its payload sent,
        // while a stalled IN request brought nothing back.
        const uint16_t logged = c.per_channel && c.type == TAMBER_REQTYPE_IN ? 0 : c.length;
        EXPECT_EQ(entry.length, logged) << int(c.request) << ": no reply from a stalled IN request";
    }
    uint8_t buffer[8] = {};
    // Numbers that the adapter does not know are refused in both directions.
    for (uint8_t unknown : {3, 7, 14, 255}) {
        EXPECT_FALSE(control(o, TAMBER_REQTYPE_IN, unknown, 0, buffer, 8)) << int(unknown);
        EXPECT_FALSE(control(o, TAMBER_REQTYPE_OUT, unknown, 0, buffer, 8)) << int(unknown);
    }
    EXPECT_FALSE(control(o, TAMBER_REQTYPE_IN, TAMBER_REQ_MODE, 0, buffer, 8)) << "wrong direction";
    o.close();
}

TEST_F(Emulator, ControlRepliesLogsAndFaults) {
    Opened o;
    tamber_emu_adapter* a = attach_open(o, "\\\\?\\a");
    // The totals checked below count from here.
    tamber_emu_clear_logs(a);
    uint8_t word[4] = {0xEF, 0xBE, 0, 0};
    ASSERT_TRUE(control(o, TAMBER_REQTYPE_OUT, TAMBER_REQ_BYTE_ORDER, 1, word, 4));
    tamber_emu_control entry{};
    ASSERT_EQ(tamber_emu_control_log(a, &entry, 1), 1u);
    // The USB setup packet byte by byte: request type 0x41, request 0, then value 1, index 0 and
    // length 4, each as 16 bits with the low byte first.
    const uint8_t setup[8] = {0x41, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04, 0x00};
    EXPECT_EQ(std::memcmp(entry.setup, setup, 8), 0);
    EXPECT_EQ(entry.length, 4);
    EXPECT_EQ(std::memcmp(entry.data, word, 4), 0);

    // Compared as 40 raw bytes, so both the values and their order in the reply are checked.
    const tamber_capability nominal{0, 48000000, 1, 256, 1, 128, 128, 1, 512, 1};
    const tamber_capability data{0, 48000000, 1, 32, 1, 16, 16, 1, 32, 1};
    struct Case {
        uint8_t request;
        const tamber_capability* expected;
    } limits[] = {{TAMBER_REQ_CAPABILITIES, &nominal}, {TAMBER_REQ_DATA_CAPABILITIES, &data}};
    for (const Case& c : limits) {
        tamber_capability reply{};
        uint32_t transferred = 0;
        ASSERT_TRUE(control(o, TAMBER_REQTYPE_IN, c.request, 0, &reply, 40, &transferred));
        EXPECT_EQ(transferred, 40u);
        EXPECT_EQ(std::memcmp(&reply, c.expected, 40), 0) << "the defaults";
    }

    // Cuts the replies to this request to 10 bytes. The transfer still succeeds, so a caller can
    // notice only by the count.
    tamber_emu_short_reply(a, TAMBER_REQ_CAPABILITIES, 10);
    uint8_t reply[40];
    // A fill that the reply must not touch: byte 10 is the first one past the shortened reply.
    std::memset(reply, 0xAA, sizeof reply);
    uint32_t transferred = 0;
    ASSERT_TRUE(control(o, TAMBER_REQTYPE_IN, TAMBER_REQ_CAPABILITIES, 0, reply, 40, &transferred));
    EXPECT_EQ(transferred, 10u);
    EXPECT_EQ(reply[10], 0xAA) << "the rest untouched";
    tamber_emu_control log[8];
    const uint32_t total = tamber_emu_control_log(a, log, 8);
    // The byte order request, the two default limits and the short reply make four. The last
    // entry's length is the 10 bytes moved and not the 40 asked for.
    ASSERT_EQ(total, 4u);
    EXPECT_EQ(log[3].length, 10);

    // For this fault the last argument is the request that stalls, and it goes on stalling until
    // the faults are cleared.
    tamber_emu_fail(a, TAMBER_EMU_FAIL_REQUEST, TAMBER_REQ_DEVICE_CONFIG);
    tamber_device_config config{};
    EXPECT_FALSE(control(o, TAMBER_REQTYPE_IN, TAMBER_REQ_DEVICE_CONFIG, 1, &config, 12));
    EXPECT_FALSE(control(o, TAMBER_REQTYPE_IN, TAMBER_REQ_DEVICE_CONFIG, 1, &config, 12)) << "until cleared";
    tamber_emu_clear_faults(a);
    EXPECT_TRUE(control(o, TAMBER_REQTYPE_IN, TAMBER_REQ_DEVICE_CONFIG, 1, &config, 12));
    ASSERT_TRUE(control(o, TAMBER_REQTYPE_IN, TAMBER_REQ_CAPABILITIES, 0, reply, 40, &transferred));
    EXPECT_EQ(transferred, 40u) << "short reply cleared too";

    // 256 microseconds before the 32-bit counter wraps, so the reading may fall on either side.
    // After a wrap it must be below 0x40000000, about 18 minutes, which leaves room for a slow
    // machine.
    tamber_emu_set_counter(a, 0xFFFFFF00u);
    uint32_t now = 0;
    ASSERT_TRUE(control(o, TAMBER_REQTYPE_IN, TAMBER_REQ_TIMESTAMP, 1, &now, 4));
    EXPECT_TRUE(now >= 0xFFFFFF00u || now < 0x40000000u) << now << ": counts on from the value set, wrapping";

    tamber_timing timing{1, 2, 3, 4, 5}, stored{};
    ASSERT_TRUE(control(o, TAMBER_REQTYPE_OUT, TAMBER_REQ_DATA_TIMING, 0, &timing, 20));
    // The pointer for the other timing is null, as only the data timing was set and is wanted.
    tamber_emu_channel_timing(a, 0, nullptr, &stored);
    EXPECT_EQ(std::memcmp(&timing, &stored, 20), 0);
    ASSERT_TRUE(set_mode(o, 0, 1, TAMBER_MODE_FD));
    uint32_t flags = 0;
    EXPECT_EQ(tamber_emu_channel_started(a, 0, &flags), 1);
    EXPECT_EQ(flags, TAMBER_MODE_FD);
    o.close();
}

TEST_F(Emulator, SetRepliesAnswerExactlyTheirBytesUntilCleared) {
    Opened o;
    tamber_emu_adapter* a = attach_open(o, "\\\\?\\a");
    // Longer than the most a set reply can hold, for the case that goes past the maximum.
    uint8_t bytes[TAMBER_EMU_REPLY_MAX + 16];
    for (size_t k = 0; k < sizeof bytes; ++k) bytes[k] = static_cast<uint8_t>(0x30 + k);

    // The expected count is the smallest of the bytes set, the bytes asked for and the maximum
    // kept: 3 set and 40 asked gives 3, while 40 set and 12 asked gives 12. The last case asks for
    // 255 so that the maximum is what cuts it.
    struct Case {
        const char* what;
        uint8_t request;
        uint16_t reply, asked;
        uint32_t expected;
    } cases[] = {
        {"shorter than asked", TAMBER_REQ_CAPABILITIES, 3, 40, 3},
        {"longer than asked: cut", TAMBER_REQ_DEVICE_CONFIG, 40, 12, 12},
        {"empty", TAMBER_REQ_TIMESTAMP, 0, 4, 0},
        {"a request the adapter does not know", 14, 5, 8, 5},
        {"past the maximum: the maximum kept", TAMBER_REQ_DATA_CAPABILITIES, sizeof bytes, 255,
         TAMBER_EMU_REPLY_MAX},
    };
    for (const Case& c : cases) {
        tamber_emu_set_reply(a, c.request, bytes, c.reply);
        uint8_t reply[255];
        // A fill that shows where the reply ended: the byte just past it must be unchanged.
        std::memset(reply, 0xEE, sizeof reply);
        uint32_t transferred = 0;
        ASSERT_TRUE(control(o, TAMBER_REQTYPE_IN, c.request, 0, reply, c.asked, &transferred)) << c.what;
        EXPECT_EQ(transferred, c.expected) << c.what;
        EXPECT_EQ(std::memcmp(reply, bytes, c.expected), 0) << c.what;
        EXPECT_EQ(reply[c.expected], 0xEE) << c.what << ": nothing past the reply";
    }

    uint8_t payload[4] = {1, 0, 0, 0};
    EXPECT_TRUE(control(o, TAMBER_REQTYPE_OUT, TAMBER_REQ_BYTE_ORDER, 0, payload, 4)) << "OUT untouched";
    tamber_emu_set_reply(a, TAMBER_REQ_BYTE_ORDER, bytes, 4);
    // Request 14 was given a reply above and answered as an IN request, yet as an OUT request it
    // is still unknown.
    EXPECT_FALSE(control(o, TAMBER_REQTYPE_OUT, 14, 0, payload, 4)) << "only IN requests are answered";
    // The reply set for this request in the table holds 3 bytes; the short reply brings it down to
    // 2.
    tamber_emu_short_reply(a, TAMBER_REQ_CAPABILITIES, 2);
    uint32_t transferred = 0;
    uint8_t reply[40];
    ASSERT_TRUE(control(o, TAMBER_REQTYPE_IN, TAMBER_REQ_CAPABILITIES, 0, reply, 40, &transferred));
    EXPECT_EQ(transferred, 2u) << "a short reply cuts a set reply too";
    tamber_emu_fail(a, TAMBER_EMU_FAIL_REQUEST, TAMBER_REQ_DEVICE_CONFIG);
    EXPECT_FALSE(control(o, TAMBER_REQTYPE_IN, TAMBER_REQ_DEVICE_CONFIG, 0, reply, 12)) << "a stall wins";
    tamber_emu_set_reply(a, TAMBER_REQ_TIMESTAMP, nullptr, 4);  // ignored: no bytes
    ASSERT_TRUE(control(o, TAMBER_REQTYPE_IN, TAMBER_REQ_TIMESTAMP, 0, reply, 4, &transferred));
    EXPECT_EQ(transferred, 0u) << "the earlier empty reply holds";

    // Clearing the faults removes the set replies too, so the adapter's own answers return and
    // request 14 is unknown again.
    tamber_emu_clear_faults(a);
    ASSERT_TRUE(control(o, TAMBER_REQTYPE_IN, TAMBER_REQ_CAPABILITIES, 0, reply, 40, &transferred));
    EXPECT_EQ(transferred, 40u);
    const tamber_capability own{0, 48000000, 1, 256, 1, 128, 128, 1, 512, 1};
    EXPECT_EQ(std::memcmp(reply, &own, sizeof own), 0) << "the adapter's own limits again";
    EXPECT_FALSE(control(o, TAMBER_REQTYPE_IN, 14, 0, reply, 8)) << "unknown again";
    o.close();
}

// The record's releases as the emulator logged them.
std::vector<tamber_emu_release> releases() {
    std::vector<tamber_emu_release> log(TAMBER_EMU_RELEASE_LOG_KEPT);
    // The call returns the number of all releases, which may be more than it copied, so the result
    // is cut to the entries that were filled in.
    log.resize(std::min<uint32_t>(tamber_emu_release_log(log.data(), TAMBER_EMU_RELEASE_LOG_KEPT),
                                  TAMBER_EMU_RELEASE_LOG_KEPT));
    return log;
}

TEST_F(Emulator, LiveHandlesAndReleasesAreCountedInOrder) {
    tamber_emu_attach("\\\\?\\a", 0);
    // A baseline, so that only the handles made below are counted: file, interface and event make
    // three.
    const uint32_t before = tamber_emu_live_handles();
    struct Case {
        const char* what;
        bool free_interface_first;
        uint32_t kinds[3];  // released, in order
    } cases[] = {
        {"interface, then file",
         true,
         {TAMBER_EMU_HANDLE_EVENT, TAMBER_EMU_HANDLE_INTERFACE, TAMBER_EMU_HANDLE_FILE}},
        {"file alone ends its interface after it",
         false,
         {TAMBER_EMU_HANDLE_EVENT, TAMBER_EMU_HANDLE_FILE, TAMBER_EMU_HANDLE_INTERFACE}},
    };
    for (const Case& c : cases) {
        Opened o;
        ASSERT_TRUE(o.open("\\\\?\\a"));
        tamber_handle event = usb::create_event();
        EXPECT_EQ(tamber_emu_live_handles(), before + 3) << c.what;
        // With no adapter given this clears the logs that belong to the whole emulator, here the
        // releases, so each round starts with an empty one.
        tamber_emu_clear_logs(nullptr);
        usb::close_handle(event);
        // Where this is skipped, closing the file must end the interface as well, and the log then
        // shows the file first.
        if (c.free_interface_first) usb::free_interface(o.usb);
        usb::close_handle(o.file);
        // Both handles are already gone in either round; releasing them again must change neither
        // the live count nor the log.
        usb::free_interface(o.usb);  // nothing left to free
        usb::close_handle(o.file);
        EXPECT_EQ(tamber_emu_live_handles(), before) << c.what;

        const std::vector<tamber_emu_release> log = releases();
        ASSERT_EQ(log.size(), 3u) << c.what << ": each released once";
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(log[i].kind, c.kinds[i]) << c.what << ", release " << i;
            // The handles are released directly and not through close(), which would have set them
            // to null, so their values can still be compared with the log.
            const void* handle = c.kinds[i] == TAMBER_EMU_HANDLE_EVENT       ? event
                                 : c.kinds[i] == TAMBER_EMU_HANDLE_INTERFACE ? o.usb
                                                                             : o.file;
            EXPECT_EQ(log[i].handle, handle) << c.what << ", release " << i;
        }
    }
}

// The limits given to the frame reads' waits, and what each wait gave back.
TEST_F(Emulator, WaitLogShowsEachReadsLimitAndOutcome) {
    tamber_emu_adapter* a = tamber_emu_attach("\\\\?\\a", 0);
    const auto device = tamber_test::new_device("\\\\?\\a");
    ASSERT_EQ(tamber_dev_open(device.get()), 1);
    // Only waits made after the open are to be counted.
    tamber_emu_clear_logs(nullptr);

    tamber_frame frames[TAMBER_RX_MAX_FRAMES];
    uint8_t count = 0;
    // Nothing has arrived, so the reads with limits 0 and 1 both time out, and each logs its own
    // limit.
    EXPECT_EQ(tamber_frame_read_many(device.get(), frames, &count, 0), 0);
    EXPECT_EQ(tamber_frame_read_many(device.get(), frames, &count, 1), 0);
    const tamber_frame record{};
    // Completes the oldest read, which is slot 0's; the third logged wait therefore has the result
    // 0, a slot index.
    ASSERT_EQ(tamber_emu_deliver(a, &record, sizeof record), 1);
    EXPECT_EQ(tamber_frame_read_many(device.get(), frames, &count, 10), 1);
    EXPECT_EQ(count, 1);
    tamber_dev_close(device.get());
    // Closed: no ring is left to wait on, so the read fails without a wait.
    EXPECT_EQ(tamber_frame_read_many(device.get(), frames, &count, 10), 0);
    EXPECT_EQ(tamber_dev_last_error(device.get()), TAMBER_ERR_READ_WAIT);
    // A wait over handles that are no events fails.
    const tamber_handle none[1] = {nullptr};
    EXPECT_EQ(usb::wait_any(1, none, 10), usb::wait_failed);

    tamber_emu_wait log[8];
    // Two timeouts, one hit and the failed wait on a null handle make four. The read after the
    // close ended before any wait and is not among them.
    ASSERT_EQ(tamber_emu_wait_log(log, 8), 4u);
    const tamber_emu_wait expected[] = {
        {0, TAMBER_EMU_WAIT_TIMEOUT}, {1, TAMBER_EMU_WAIT_TIMEOUT}, {10, 0}, {10, TAMBER_EMU_WAIT_FAILED}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(log[i].timeout_ms, expected[i].timeout_ms) << i;
        EXPECT_EQ(log[i].result, expected[i].result) << i;
    }
    tamber_emu_clear_logs(nullptr);
    EXPECT_EQ(tamber_emu_wait_log(nullptr, 0), 0u);
}

TEST_F(Emulator, DeliverHandsOverUpToOneBufferAsOneTransfer) {
    Opened o;
    tamber_emu_adapter* a = attach_open(o, "\\\\?\\a");
    auto& slots = make_slots(1);
    std::vector<uint8_t> bytes(600);
    // The step of 7 makes the pattern repeat only after 256 bytes, so data shifted by a few bytes
    // would not pass the comparison.
    for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<uint8_t>(k * 7);

    // The empty transfer, one byte less than a record, one record, six records and the full
    // buffer: raw deliveries need not hold whole records.
    for (uint32_t length : {0u, 79u, 80u, 480u, 512u}) {
        ASSERT_EQ(post(o, slots[0]), usb::PostResult::queued);
        ASSERT_EQ(tamber_emu_deliver(a, bytes.data(), length), 1) << length;
        uint32_t got = 0;
        // No wait comes first, because the delivery completes the read before it returns.
        ASSERT_TRUE(usb::overlapped_result(o.usb, &slots[0].overlapped, &got));
        EXPECT_EQ(got, length);
        EXPECT_EQ(std::memcmp(slots[0].buffer, bytes.data(), length), 0) << length;
    }
    ASSERT_EQ(post(o, slots[0]), usb::PostResult::queued);
    // The refused delivery must leave the read as it was, still outstanding and not signalled, so
    // the failed delivery below has one to complete.
    EXPECT_EQ(tamber_emu_deliver(a, bytes.data(), 513), 0) << "above 512 is refused";
    EXPECT_EQ(tamber_emu_outstanding_reads(a), 1u);
    EXPECT_EQ(wait(), usb::wait_timeout);
    EXPECT_EQ(tamber_emu_deliver_failed(a), 1);
    EXPECT_EQ(wait(), 0u);
    uint32_t got = 0;
    EXPECT_FALSE(usb::overlapped_result(o.usb, &slots[0].overlapped, &got));
    EXPECT_EQ(tamber_emu_deliver(a, bytes.data(), 1), 0) << "no read outstanding";
    EXPECT_EQ(tamber_emu_deliver_failed(a), 0);
    o.close();
}

TEST_F(Emulator, QueueFeedsReadsInPostOrderSixRecordsAtATimeAndCountsOverflow) {
    Opened o;
    tamber_emu_adapter* a = attach_open(o, "\\\\?\\a");
    ASSERT_TRUE(set_mode(o, 0, 1, 0));
    auto& slots = make_slots(2);
    tamber_frame frame{};
    const auto from_bus = [&](uint32_t id) {
        frame.can_id = id;
        tamber_emu_bus_send(0, &frame);
    };

    // Slot 1 is posted first, so the first frame must go there and not to the lower slot.
    ASSERT_EQ(post(o, slots[1]), usb::PostResult::queued);
    ASSERT_EQ(post(o, slots[0]), usb::PostResult::queued);
    from_bus(0);
    EXPECT_EQ(wait(), 1u) << "the read posted first takes the first record";
    from_bus(1);
    ASSERT_EQ(records(o, slots[1]).size(), 1u);
    ASSERT_EQ(records(o, slots[0]).size(), 1u);
    EXPECT_EQ(records(o, slots[1])[0].can_id, 0u);
    EXPECT_EQ(records(o, slots[0])[0].can_id, 1u);

    constexpr uint32_t capacity = 8192, extra = 5;
    // Sends ids 2 to 8198, with no read outstanding. The queue holds 8192, ids 2 to 8193, and the
    // five that come after it is full are dropped; what is already queued is never pushed out.
    for (uint32_t k = 2; k < 2 + capacity + extra; ++k) from_bus(k);
    EXPECT_EQ(tamber_emu_queued(a), capacity);
    EXPECT_EQ(tamber_emu_dropped(a), extra);

    // Each post finds records waiting and completes at once with six of them: slot 0 takes ids 2
    // to 7 and slot 1 takes 8 to 13.
    for (Slot& slot : slots) ASSERT_EQ(post(o, slot), usb::PostResult::queued);
    const std::vector<tamber_frame> first = records(o, slots[0]), second = records(o, slots[1]);
    ASSERT_EQ(first.size(), 6u);
    ASSERT_EQ(second.size(), 6u);
    for (uint32_t k = 0; k < 6; ++k) {
        EXPECT_EQ(first[k].can_id, 2 + k) << "oldest first";
        EXPECT_EQ(second[k].can_id, 8 + k);
    }
    EXPECT_EQ(tamber_emu_queued(a), capacity - 12);
    o.close();
}

// The detail block the layer fills for interface `index` of `set`.
std::u16string detail_path(usb::DeviceSet set, const usb::Guid& guid, uint32_t index, uint32_t* size) {
    usb::InterfaceData data{};
    // Every step that can fail returns its own text in angle brackets, so a test can see from the
    // result which step it was.
    if (usb::enum_interface(set, guid, index, &data) != usb::EnumResult::found) return u"<none>";
    if (!usb::detail_size(set, &data, size)) return u"<no size>";
    void* block = usb::alloc_detail(*size);
    const tamber_wchar* path = nullptr;
    std::u16string text = u"<no detail>";
    if (usb::detail(set, &data, block, *size, &path)) {
        uint32_t header = 0;
        std::memcpy(&header, block, 4);
        // The layout Windows uses on 64-bit: the size field says 8, yet the path starts at offset
        // 4, right after that field. The text is copied out before the block is freed.
        text = header == 8 && reinterpret_cast<const char*>(path) == static_cast<char*>(block) + 4
                   ? std::u16string(reinterpret_cast<const char16_t*>(path))
                   : u"<bad layout>";
    }
    usb::free_detail(block);
    return text;
}

TEST_F(Emulator, DiscoveryListsASnapshotOfAttachedAdaptersInOrder) {
    attach("\\\\?\\first");
    tamber_emu_adapter* unplugged = attach("\\\\?\\unplugged");
    tamber_emu_adapter* later = attach("\\\\?\\later", 1);
    // An empty path is listed like the others and gives the shortest detail block.
    attach("");
    tamber_emu_unplug(unplugged);

    usb::Guid guid{};
    ASSERT_TRUE(usb::guid_from_string(TAMBER_DEVICE_INTERFACE_GUID, &guid));
    // A GUID's first three fields are stored with the low byte first, so c15b4308 becomes 08 43 5b
    // c1 and 0d88 becomes 88 0d. The last eight bytes keep the order in which they are written.
    const uint8_t start[8] = {0x08, 0x43, 0x5b, 0xc1, 0x88, 0x0d, 0xe6, 0x11};
    const uint8_t end[8] = {0xb3, 0xea, 0x60, 0x57, 0x18, 0x9e, 0x64, 0x43};
    EXPECT_EQ(std::memcmp(guid.bytes, start, 8), 0);
    EXPECT_EQ(std::memcmp(guid.bytes + 8, end, 8), 0);
    usb::DeviceSet set{};
    ASSERT_TRUE(usb::class_devices(guid, &set));
    tamber_emu_unplug(later);  // after the snapshot: still listed

    const std::u16string expected[] = {u"\\\\?\\first", u"\\\\?\\later", u""};
    for (uint32_t index = 0; index < 3; ++index) {
        uint32_t size = 0;
        EXPECT_EQ(detail_path(set, guid, index, &size), expected[index]) << index;
        // Four bytes of header, then two for each unit and the final zero, but at least 8. "first"
        // with its four-character prefix has 9 units, so 4 + 20 = 24; the empty path would need 6
        // and gets 8.
        EXPECT_EQ(size, std::max<uint32_t>(8, 4 + 2 * (expected[index].size() + 1))) << index;
    }
    usb::InterfaceData data{};
    EXPECT_EQ(usb::enum_interface(set, guid, 3, &data), usb::EnumResult::no_more_items);
    Opened o;
    EXPECT_FALSE(o.open("\\\\?\\later")) << "listed, yet unplugged";
    usb::destroy_device_set(set);

    usb::Guid other = guid;
    // One changed bit makes it another interface class: asking for it succeeds, but the set is
    // empty.
    other.bytes[15] ^= 1;
    ASSERT_TRUE(usb::class_devices(other, &set));
    EXPECT_EQ(usb::enum_interface(set, other, 0, &data), usb::EnumResult::no_more_items);
    usb::destroy_device_set(set);
    // A destroyed set is an error, which must not look like the normal end of a list.
    EXPECT_EQ(usb::enum_interface(set, guid, 0, &data), usb::EnumResult::failed) << "destroyed set";

    // One defect each: nothing at all, no braces, a digit too few, a digit too many, a wrong
    // separator, a dash out of place, a digit that is not hexadecimal, and round brackets.
    const char* malformed[] = {
        "",
        "c15b4308-0d88-11e6-b3ea-6057189e6443",
        "{c15b4308-0d88-11e6-b3ea-6057189e644}",
        "{c15b4308-0d88-11e6-b3ea-6057189e64433}",
        "{c15b4308_0d88-11e6-b3ea-6057189e6443}",
        "{c15b4308-0d88-11e6-b3ea6-057189e6443}",
        "{g15b4308-0d88-11e6-b3ea-6057189e6443}",
        "(c15b4308-0d88-11e6-b3ea-6057189e6443)",
    };
    for (const char* text : malformed) EXPECT_FALSE(usb::guid_from_string(text, &other)) << text;
    // Upper-case digits are accepted and give the same bytes.
    EXPECT_TRUE(usb::guid_from_string("{C15B4308-0D88-11E6-B3EA-6057189E6443}", &other));
    EXPECT_EQ(std::memcmp(other.bytes, guid.bytes, 16), 0);
}

TEST_F(Emulator, DiscoveryFaultsHitTheirIndexUntilCleared) {
    attach("\\\\?\\zero");
    attach("\\\\?\\one");
    usb::Guid guid{};
    ASSERT_TRUE(usb::guid_from_string(TAMBER_DEVICE_INTERFACE_GUID, &guid));

    struct Case {
        int fault;
        uint32_t index;
        const char* expected[2];
    } cases[] = {
        {TAMBER_EMU_FAIL_ENUM, 1, {"zero", "<none>"}},
        {TAMBER_EMU_FAIL_DETAIL_SIZE, 0, {"<no size>", "one"}},
        {TAMBER_EMU_FAIL_DETAIL_QUERY, 1, {"zero", "<no detail>"}},
    };
    for (const Case& c : cases) {
        // For these faults the last argument is the index of the interface that fails; the other
        // one must still be read as usual.
        tamber_emu_fail(nullptr, c.fault, c.index);
        usb::DeviceSet set{};
        ASSERT_TRUE(usb::class_devices(guid, &set));
        for (uint32_t index = 0; index < 2; ++index) {
            uint32_t size = 0;
            const std::string name = c.expected[index];
            // A text that starts with '<' is one of detail_path's failure marks and is compared as
            // it stands; any other is a name that still lacks its prefix.
            const std::u16string want = name[0] == '<' ? wide(name) : wide("\\\\?\\" + name);
            EXPECT_EQ(detail_path(set, guid, index, &size), want) << c.fault << " at " << index;
        }
        usb::destroy_device_set(set);
        tamber_emu_clear_faults(nullptr);
    }

    usb::DeviceSet set{};
    ASSERT_TRUE(usb::class_devices(guid, &set));
    // Each pass allocates one block, so the second allocation is the one made for index 1.
    tamber_emu_fail(nullptr, TAMBER_EMU_FAIL_DETAIL_ALLOC, 1);
    for (uint32_t index = 0; index < 2; ++index) {
        usb::InterfaceData data{};
        uint32_t size = 0;
        ASSERT_EQ(usb::enum_interface(set, guid, index, &data), usb::EnumResult::found);
        ASSERT_TRUE(usb::detail_size(set, &data, &size));
        void* block = usb::alloc_detail(size);
        EXPECT_EQ(block == nullptr, index == 1) << index;
        usb::free_detail(block);
    }
    usb::destroy_device_set(set);

    // Two different faults hold at the same time, each failing its own call.
    tamber_emu_fail(nullptr, TAMBER_EMU_FAIL_GUID, 0);
    tamber_emu_fail(nullptr, TAMBER_EMU_FAIL_CLASS_DEVS, 0);
    EXPECT_FALSE(usb::guid_from_string(TAMBER_DEVICE_INTERFACE_GUID, &guid));
    EXPECT_FALSE(usb::class_devices(guid, &set));
    tamber_emu_reset();
    EXPECT_TRUE(usb::guid_from_string(TAMBER_DEVICE_INTERFACE_GUID, &guid)) << "reset clears every fault";
    ASSERT_TRUE(usb::class_devices(guid, &set));
    usb::destroy_device_set(set);
}

TEST_F(Emulator, RecordAllocationFailsAfterItsCountdown) {
    // The last argument is the number of allocations that still succeed: with 2, the third fails
    // and so does every one after it until the faults are cleared.
    tamber_emu_fail(nullptr, TAMBER_EMU_FAIL_ALLOC_RECORD, 2);
    void* blocks[4];
    for (void*& block : blocks) block = usb::alloc_record(64);
    ASSERT_NE(blocks[0], nullptr);
    ASSERT_NE(blocks[1], nullptr);
    EXPECT_EQ(blocks[2], nullptr);
    EXPECT_EQ(blocks[3], nullptr);
    const uint8_t zero[64] = {};
    EXPECT_EQ(std::memcmp(blocks[0], zero, 64), 0) << "zero-filled";
    tamber_emu_clear_faults(nullptr);
    void* after = usb::alloc_record(64);
    EXPECT_NE(after, nullptr);
    for (void* block : {blocks[0], blocks[1], after}) usb::free_record(block);
}

// One thread waits, collects and re-posts while another sends and makes
// control requests on the same adapter.
TEST_F(Emulator, ReaderAndSenderThreadsShareOneAdapter) {
    Opened o;
    tamber_emu_adapter* a = attach_open(o, "\\\\?\\a");
    // In loop-back each frame sent comes back twice, as an echo and as a received copy, so 2000
    // frames make 4000 records.
    ASSERT_TRUE(set_mode(o, 0, 1, TAMBER_MODE_LOOP_BACK));
    // Every slot has its read queued before the reader starts, so the reader's first wait already
    // has something that can complete.
    ASSERT_TRUE(post_slots(o, TAMBER_RX_SLOTS));
    auto& slots = slots_;
    constexpr uint32_t frames = 2000;

    std::atomic<uint32_t> echoes{0}, received{0};
    std::thread reader([&] {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);  // hang guard
        while (echoes + received < 2 * frames && std::chrono::steady_clock::now() < give_up) {
            const uint32_t index = wait(10000);  // hang guard
            // One test covers both a timeout and a failure, since neither value is a slot index.
            if (index >= slots.size()) return;
            // The records are taken before the slot is posted again, because the post hands the
            // buffer back and clears the event. Slots are served by index and not by age, so only
            // totals are counted, not the order.
            for (const tamber_frame& frame : records(o, slots[index])) {
                ++(frame.echo_id == TAMBER_ECHO_ID_RECEIVED ? received : echoes);
            }
            if (post(o, slots[index]) != usb::PostResult::queued) return;
        }
    });
    for (uint32_t k = 0; k < frames; ++k) {
        ASSERT_TRUE(send(o, k));
        // A control request now and then, made while the other thread may be waiting or posting on
        // the same interface.
        if (k % 100 == 0) {
            uint32_t now = 0;
            EXPECT_TRUE(control(o, TAMBER_REQTYPE_IN, TAMBER_REQ_TIMESTAMP, 1, &now, 4));
        }
    }
    // The counters are final only once the reader has ended.
    reader.join();
    EXPECT_EQ(echoes, frames);
    EXPECT_EQ(received, frames);
    // No frame may be lost even if the reader falls far behind: all 4000 records together fit in
    // the queue of 8192.
    EXPECT_EQ(tamber_emu_dropped(a), 0u);
    o.close();
}

}  // namespace

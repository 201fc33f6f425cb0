// The handle, event and wait machinery that host-side USB layers share,
// driven directly, with no adapter behind it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "usb/common/events.h"
#include "usb/common/handle_table.h"
#include "usb/usb.h"

namespace handles = tamber::usb::handles;
namespace events = tamber::usb::events;
using handles::Kind;

namespace {

int object_a = 0, object_b = 0;

TEST(HandleTable, ALiveHandleIsFoundOnlyUnderItsKindAndNeverAfterClose) {
    const uint32_t before = handles::live();
    void* file = handles::open(Kind::file, &object_a);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(handles::object(file, Kind::file), &object_a);
    EXPECT_EQ(handles::live(), before + 1);
    for (Kind other : {Kind::usb_interface, Kind::event, Kind::device_set}) {
        EXPECT_EQ(handles::object(file, other), nullptr) << int(other);
        EXPECT_EQ(handles::index(file, other), handles::no_index) << int(other);
        EXPECT_FALSE(handles::close(file, other)) << int(other);
    }

    const uint32_t index = handles::index(file, Kind::file);
    ASSERT_TRUE(handles::close(file, Kind::file));
    EXPECT_FALSE(handles::close(file, Kind::file)) << "closed twice";
    // The freed entry is taken again at once; the stale value must not name it.
    void* again = handles::open(Kind::file, &object_b);
    ASSERT_EQ(handles::index(again, Kind::file), index) << "the same entry, reused";
    EXPECT_NE(again, file);
    EXPECT_EQ(handles::object(file, Kind::file), nullptr);
    EXPECT_EQ(handles::object(again, Kind::file), &object_b);

    const void* foreign[] = {nullptr, &object_a, reinterpret_cast<void*>(0x1234567),
                             reinterpret_cast<void*>(~0ull)};
    for (const void* value : foreign)
        EXPECT_EQ(handles::index(value, Kind::file), handles::no_index) << value;
    handles::close(again, Kind::file);
    EXPECT_EQ(handles::live(), before);
}

TEST(HandleTable, ReleasesAreCountedAndLoggedInOrder) {
    handles::clear_release_log();
    std::vector<void*> opened;
    const Kind kinds[] = {Kind::event, Kind::usb_interface, Kind::file, Kind::device_set};
    for (Kind kind : kinds) opened.push_back(handles::open(kind, nullptr));
    for (Kind kind : kinds) EXPECT_GE(handles::live(kind), 1u) << int(kind);
    for (size_t i = 0; i < opened.size(); ++i) handles::close(opened[i], kinds[i]);

    handles::Release log[8];
    uint32_t copied = 0;
    ASSERT_EQ(handles::release_log(log, 8, &copied), 4u);
    ASSERT_EQ(copied, 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(log[i].kind, kinds[i]) << i;
        EXPECT_EQ(log[i].handle, opened[i]) << i;
    }

    // Past its bound the log keeps the newest and still counts them all.
    const uint32_t extra = handles::release_log_bound + 3;
    void* last = nullptr;
    for (uint32_t i = 0; i < extra; ++i) {
        last = handles::open(Kind::event, nullptr);
        handles::close(last, Kind::event);
    }
    std::vector<handles::Release> all(handles::release_log_bound + 1);
    EXPECT_EQ(handles::release_log(all.data(), static_cast<uint32_t>(all.size()), &copied), 4u + extra);
    ASSERT_EQ(copied, handles::release_log_bound);
    EXPECT_EQ(all[copied - 1].handle, last) << "newest last";
}

TEST(Events, ManualResetAndTheLowestSignalledEntry) {
    tamber_handle e[3];
    for (tamber_handle& h : e) h = events::create();
    EXPECT_EQ(events::wait_any(3, e, 0), tamber::usb::wait_timeout);
    ASSERT_TRUE(events::signal(e[2]));
    ASSERT_TRUE(events::signal(e[1]));
    EXPECT_EQ(events::wait_any(3, e, 0), 1u) << "lowest-numbered, not first signalled";
    EXPECT_EQ(events::wait_any(3, e, tamber::usb::wait_infinite), 1u) << "stays set";
    ASSERT_TRUE(events::reset(e[1]));
    EXPECT_EQ(events::wait_any(3, e, 0), 2u);
    for (tamber_handle h : e) ASSERT_TRUE(events::close(h));
    EXPECT_FALSE(events::signal(e[0])) << "closed";
    EXPECT_FALSE(events::reset(e[0]));
    EXPECT_EQ(events::wait_any(1, e, 0), tamber::usb::wait_failed);
}

// Waiters block without a limit; only the signal or the close ends the
// wait, so no outcome depends on how the threads are scheduled.
TEST(Events, SignalsAndClosesFromOtherThreadsEndWaits) {
    struct Case {
        const char* what;
        int waiters;
        bool close;
        uint32_t expected;
    } cases[] = {
        {"one waiter, signalled", 1, false, 1},
        {"three waiters on one event, signalled", 3, false, 1},
        {"closed under a waiter", 1, true, tamber::usb::wait_failed},
    };
    for (const Case& c : cases) {
        tamber_handle pair[2] = {events::create(), events::create()};
        std::vector<uint32_t> results(c.waiters, 0);
        std::vector<std::thread> threads;
        for (int w = 0; w < c.waiters; ++w) {
            threads.emplace_back(
                [&, w] { results[w] = events::wait_any(2, pair, tamber::usb::wait_infinite); });
        }
        std::thread([&] { c.close ? events::close(pair[1]) : events::signal(pair[1]); }).join();
        for (std::thread& t : threads) t.join();
        for (int w = 0; w < c.waiters; ++w) EXPECT_EQ(results[w], c.expected) << c.what << ", waiter " << w;
        events::close(pair[0]);
        events::close(pair[1]);
    }
}

// A thread's sleeping wait must leave nothing behind that outlives the
// thread: threads that slept in a wait and ended are followed by others
// whose waits must still sleep and wake. (MinGW's emulated thread-local
// storage may be freed at a thread's exit before the destructors of its
// thread_local objects run: a per-thread waiter handed back from one was
// read from freed memory, and the waits that came after crashed.)
TEST(Events, WaitsStillSleepAndWakeAfterThreadsThatSleptHaveEnded) {
    tamber_handle never = events::create();
    for (int round = 0; round < 64; ++round) {
        uint32_t result = 0;
        std::thread([&] { result = events::wait_any(1, &never, 1); }).join();
        ASSERT_EQ(result, tamber::usb::wait_timeout) << "round " << round;
    }
    tamber_handle pair[2] = {events::create(), events::create()};
    std::vector<uint32_t> results(4, 0);
    std::vector<std::thread> waiters;
    for (uint32_t& r : results)
        waiters.emplace_back([&pair, &r] { r = events::wait_any(2, pair, tamber::usb::wait_infinite); });
    events::signal(pair[1]);
    for (std::thread& t : waiters) t.join();
    for (uint32_t r : results) EXPECT_EQ(r, 1u);
    for (tamber_handle h : {never, pair[0], pair[1]}) events::close(h);
}

// Completions come in order: while slot 0's event is set before slot 1's,
// and so on, a wait must never report a later entry while an earlier one is
// set. Each round the signaller sets all of them in order while the waiter
// looks again and again; the waiter then clears them and starts the next
// round.
TEST(Events, AWaitRacingOrderedSignalsReportsTheLowestSet) {
    constexpr uint32_t kEvents = 30, kRounds = 20000;
    tamber_handle e[kEvents];
    for (tamber_handle& h : e) h = events::create();
    tamber_handle go = events::create();
    std::atomic<bool> stop{false};
    std::thread signaller([&] {
        while (events::wait_any(1, &go, tamber::usb::wait_infinite) == 0 && !stop.load()) {
            events::reset(go);
            for (tamber_handle h : e) events::signal(h);
        }
    });
    uint32_t wrong = 0;
    for (uint32_t round = 0; round < kRounds; ++round) {
        events::signal(go);
        // Looking without waiting, so the looks overlap the signals.
        uint32_t first = tamber::usb::wait_timeout;
        while (first == tamber::usb::wait_timeout) first = events::wait_any(kEvents, e, 0);
        wrong += first != 0;
        // The last one set ends the signaller's round.
        events::wait_any(1, &e[kEvents - 1], tamber::usb::wait_infinite);
        for (tamber_handle h : e) events::reset(h);
    }
    stop.store(true);
    events::signal(go);
    signaller.join();
    EXPECT_EQ(wrong, 0u) << "rounds in which a later entry was reported";
    for (tamber_handle h : e) events::close(h);
    events::close(go);
}

// A signal given through a handle that is closed while the call runs must
// never land on the event that takes the freed table entry next (entries
// are reused last-in-first-out). Signallers keep signalling the handle they
// last saw while the main thread closes it and creates its successor. The
// successor is handed to them only once every signaller has made a whole
// call since its create, so until then any signal it shows came through the
// stale handle. `straddling` counts the signals that began before a close
// and ended after the next create: the race was reachable.
TEST(Events, ASignalThroughAStaleHandleNeverReachesTheNextEvent) {
    constexpr int kSignallers = 6;
    constexpr uint32_t kRounds = 100000;
    std::atomic<tamber_handle> current{events::create()};
    std::atomic<uint64_t> generation{0};  // odd from a close until the next create
    std::atomic<uint64_t> straddling{0};
    std::atomic<uint64_t> calls[kSignallers] = {};
    std::atomic<bool> stop{false};
    std::vector<std::thread> signallers;
    for (int s = 0; s < kSignallers; ++s) {
        signallers.emplace_back([&, s] {
            while (!stop.load(std::memory_order_relaxed)) {
                const uint64_t before = generation.load();
                events::signal(current.load());
                const uint64_t after = generation.load();
                if (before % 2 == 0 && after >= before + 2)
                    straddling.fetch_add(1, std::memory_order_relaxed);
                calls[s].fetch_add(1);
                // On fewer cores than threads, the main thread and the other
                // signallers get their turn without waiting out a time slice.
                std::this_thread::yield();
            }
        });
    }
    uint32_t wrong = 0;
    for (uint32_t round = 0; round < kRounds; ++round) {
        const tamber_handle stale = current.load();
        generation.fetch_add(1);
        ASSERT_TRUE(events::close(stale));
        const tamber_handle unseen = events::create();
        generation.fetch_add(1);
        ASSERT_NE(unseen, nullptr);
        uint64_t seen[kSignallers];
        for (int s = 0; s < kSignallers; ++s) seen[s] = calls[s].load();
        for (int s = 0; s < kSignallers; ++s) {
            while (calls[s].load() < seen[s] + 2) std::this_thread::yield();
        }
        wrong += events::is_signalled(unseen);
        events::reset(unseen);
        current.store(unseen);
    }
    stop.store(true);
    for (std::thread& t : signallers) t.join();
    events::close(current.load());
    EXPECT_EQ(wrong, 0u) << "new events signalled through a stale handle, of " << kRounds << " rounds";
    EXPECT_GT(straddling.load(), 0u) << "no signal straddled a close and create: the race was not reached";
}

// A quiet signal sets the event like any other: a wait that looks finds it,
// one parked on it finds it when its limit passes, and only a signal that
// changed the event counts. A reset clears it for the next one.
TEST(Events, AQuietSignalIsFoundByTheNextLookOrTheLimit) {
    tamber_handle e[2] = {events::create(), events::create()};
    const uint64_t before = events::quiet_signals();
    uint32_t found_at_limit = 0;
    std::thread waiter([&] { found_at_limit = events::wait_any(2, e, 20); });
    ASSERT_TRUE(events::signal_quiet(e[1]));
    waiter.join();
    EXPECT_EQ(found_at_limit, 1u);
    EXPECT_TRUE(events::is_signalled(e[1]));
    EXPECT_FALSE(events::is_signalled(e[0]));
    EXPECT_TRUE(events::signal_quiet(e[1])) << "already set";
    EXPECT_EQ(events::quiet_signals() - before, 1u);
    EXPECT_EQ(events::wait_any(2, e, 0), 1u);
    ASSERT_TRUE(events::reset(e[1]));
    EXPECT_EQ(events::wait_any(2, e, 0), tamber::usb::wait_timeout);
    events::close(e[0]);
    EXPECT_FALSE(events::signal_quiet(e[0])) << "closed";
    events::close(e[1]);
}

TEST(Events, EveryWaitIsLoggedWithItsLimitAndResult) {
    tamber_handle e = events::create();
    events::clear_wait_log();
    events::wait_any(1, &e, 0);
    events::wait_any(1, &e, 10);
    events::signal(e);
    events::wait_any(1, &e, 1000);
    events::wait_any(0, nullptr, 5);

    events::WaitRecord log[8];
    uint32_t copied = 0;
    ASSERT_EQ(events::wait_log(log, 8, &copied), 4u);
    ASSERT_EQ(copied, 4u);
    const events::WaitRecord expected[] = {{0, tamber::usb::wait_timeout},
                                           {10, tamber::usb::wait_timeout},
                                           {1000, 0},
                                           {5, tamber::usb::wait_failed}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(log[i].timeout_ms, expected[i].timeout_ms) << i;
        EXPECT_EQ(log[i].result, expected[i].result) << i;
    }
    events::clear_wait_log();
    EXPECT_EQ(events::wait_log(nullptr, 0, &copied), 0u);
    events::close(e);
}

}  // namespace

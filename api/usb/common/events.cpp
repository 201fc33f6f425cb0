#include "usb/common/events.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "usb/common/bounded_log.h"
#include "usb/common/handle_table.h"
#include "usb/usb.h"

namespace tamber::usb {
namespace events {
namespace {

using handles::Kind;

constexpr uint32_t max_wait_count = 64;  // as many as the platform's wait takes

// Where one waiting thread sleeps. Waiters are never freed: a signaller may
// still hold a pointer to one that has stopped waiting, and waking it then
// is only a spurious wake-up.
struct Waiter {
    std::mutex mutex;
    std::condition_variable wake;
    bool woken = false;
    Waiter* next_free = nullptr;

    void notify() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            woken = true;
        }
        wake.notify_one();
    }
};

// An event's state, at the handle's table index. One waiter parks on the
// event itself; any further one (two threads waiting for the same event)
// joins the crowd, which sleeps on one shared spot.
struct State {
    std::atomic<bool> signalled{false};
    std::atomic<Waiter*> parked{nullptr};
    std::atomic<uint32_t> crowd{0};
};

struct Events {
    State states[handles::capacity];

    std::mutex crowd_mutex;
    std::condition_variable crowd_wake;
    std::atomic<uint64_t> crowd_round{0};

    std::mutex pool_mutex;
    Waiter* free_waiters = nullptr;

    std::mutex log_mutex;
    BoundedLog<WaitRecord, wait_log_bound> log;
};

// Never destroyed, like the handle table.
Events& all() {
    static Events* const instance = new Events();
    return *instance;
}

Waiter* take_waiter() {
    Events& e = all();
    std::lock_guard<std::mutex> lock(e.pool_mutex);
    Waiter* w = e.free_waiters;
    if (w == nullptr) return new Waiter();
    e.free_waiters = w->next_free;
    return w;
}

void give_back(Waiter* w) {
    Events& e = all();
    std::lock_guard<std::mutex> lock(e.pool_mutex);
    w->next_free = e.free_waiters;
    e.free_waiters = w;
}

// One waiter per thread, taken on its first wait and returned at its exit.
struct ThreadWaiter {
    Waiter* waiter = take_waiter();
    ~ThreadWaiter() { give_back(waiter); }
};

Waiter& this_thread_waiter() {
    thread_local ThreadWaiter mine;
    return *mine.waiter;
}

void wake_crowd() {
    Events& e = all();
    {
        std::lock_guard<std::mutex> lock(e.crowd_mutex);
        e.crowd_round.fetch_add(1);
    }
    e.crowd_wake.notify_all();
}

// After the state changed: whoever is parked on it looks again. The
// signaller's store and the waiter's parking are both sequentially
// consistent, so either the waiter sees the new state or the signaller sees
// the waiter.
void wake_parked(State& s) {
    if (Waiter* w = s.parked.load()) w->notify();
    if (s.crowd.load() != 0) wake_crowd();
}

State* state_of(tamber_handle event) {
    const uint32_t i = handles::index(event, Kind::event);
    return i != handles::no_index ? &all().states[i] : nullptr;
}

// The table indices of all entries; false when one is not a live event.
bool resolve(uint32_t count, const tamber_handle* events, uint32_t* at) {
    for (uint32_t i = 0; i < count; ++i) {
        at[i] = handles::index(events[i], Kind::event);
        if (at[i] == handles::no_index) return false;
    }
    return true;
}

// Still the same live events (none closed meanwhile)?
bool still_live(uint32_t count, const tamber_handle* events, const uint32_t* at) {
    for (uint32_t i = 0; i < count; ++i) {
        if (handles::index(events[i], Kind::event) != at[i]) return false;
    }
    return true;
}

// The scan takes no lock, so an entry may be signalled just after it was
// looked at while a later one is seen set. Completions come in order (the
// adapter finishes reads in the order they were posted), so the entries
// before the one found are looked at again until none of them has become
// set: the answer is then the lowest entry set at one moment, as the
// platform's wait gives it.
uint32_t lowest_signalled(uint32_t count, const uint32_t* at) {
    State* states = all().states;
    uint32_t found = 0;
    while (found < count && !states[at[found]].signalled.load()) ++found;
    for (uint32_t below = found; below > 0;) {
        uint32_t i = 0;
        while (i < below && !states[at[i]].signalled.load()) ++i;
        if (i == below) break;
        found = below = i;
    }
    return found;
}

// Parks `w` on every entry, or, when another waiter holds one of them, puts
// it in the crowd of all of them. Returns whether it is in the crowd.
bool park(Waiter& w, uint32_t count, const uint32_t* at) {
    State* states = all().states;
    for (uint32_t i = 0; i < count; ++i) {
        Waiter* expected = nullptr;
        if (states[at[i]].parked.compare_exchange_strong(expected, &w) || expected == &w) continue;
        for (uint32_t j = 0; j < i; ++j) {
            Waiter* mine = &w;
            states[at[j]].parked.compare_exchange_strong(mine, nullptr);
        }
        for (uint32_t j = 0; j < count; ++j) states[at[j]].crowd.fetch_add(1);
        return true;
    }
    return false;
}

void unpark(Waiter& w, bool crowded, uint32_t count, const uint32_t* at) {
    State* states = all().states;
    for (uint32_t i = 0; i < count; ++i) {
        if (crowded) {
            states[at[i]].crowd.fetch_sub(1);
        } else {
            Waiter* mine = &w;
            states[at[i]].parked.compare_exchange_strong(mine, nullptr);
        }
    }
}

using Clock = std::chrono::steady_clock;

// Sleeps until woken or until the deadline; false when the deadline passed.
bool sleep(Waiter& w, bool crowded, uint64_t round, bool forever, Clock::time_point deadline) {
    if (crowded) {
        Events& e = all();
        std::unique_lock<std::mutex> lock(e.crowd_mutex);
        const auto woken = [&] { return e.crowd_round.load() != round; };
        if (forever) {
            e.crowd_wake.wait(lock, woken);
            return true;
        }
        return e.crowd_wake.wait_until(lock, deadline, woken);
    }
    std::unique_lock<std::mutex> lock(w.mutex);
    const auto woken = [&] { return w.woken; };
    const bool in_time =
        forever ? (w.wake.wait(lock, woken), true) : w.wake.wait_until(lock, deadline, woken);
    w.woken = false;
    return in_time;
}

uint32_t wait_parked(uint32_t count, const tamber_handle* events, const uint32_t* at, uint32_t timeout_ms) {
    const bool forever = timeout_ms == wait_infinite;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : timeout_ms);
    Waiter& w = this_thread_waiter();
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        w.woken = false;
    }
    const bool crowded = park(w, count, at);
    uint32_t result = wait_timeout;
    for (;;) {
        const uint64_t round = all().crowd_round.load();
        if (!still_live(count, events, at)) {
            result = wait_failed;
            break;
        }
        const uint32_t found = lowest_signalled(count, at);
        if (found != count) {
            result = found;
            break;
        }
        if (!sleep(w, crowded, round, forever, deadline)) {
            const uint32_t last = still_live(count, events, at) ? lowest_signalled(count, at) : count;
            result = last != count ? last : wait_timeout;
            break;
        }
    }
    unpark(w, crowded, count, at);
    return result;
}

uint32_t wait(uint32_t count, const tamber_handle* events, uint32_t timeout_ms) {
    uint32_t at[max_wait_count];
    if (count == 0 || count > max_wait_count || events == nullptr || !resolve(count, events, at)) {
        return wait_failed;
    }
    const uint32_t found = lowest_signalled(count, at);
    if (found != count) return found;
    if (timeout_ms == 0) return wait_timeout;
    return wait_parked(count, events, at, timeout_ms);
}

}  // namespace

tamber_handle create() {
    tamber_handle event = handles::open(Kind::event, nullptr);
    if (State* s = state_of(event)) s->signalled.store(false);
    return event;
}

bool signal(tamber_handle event) {
    State* s = state_of(event);
    if (s == nullptr) return false;
    // Already set: anyone parked since has seen it set.
    if (!s->signalled.exchange(true)) wake_parked(*s);
    return true;
}

bool reset(tamber_handle event) {
    State* s = state_of(event);
    if (s == nullptr) return false;
    s->signalled.store(false);
    return true;
}

bool is_signalled(tamber_handle event) {
    const State* s = state_of(event);
    return s != nullptr && s->signalled.load();
}

bool close(tamber_handle event) {
    State* s = state_of(event);
    if (s == nullptr || !handles::close(event, Kind::event)) return false;
    wake_parked(*s);
    return true;
}

uint32_t wait_any(uint32_t count, const tamber_handle* events, uint32_t timeout_ms) {
    const uint32_t result = wait(count, events, timeout_ms);
    Events& e = all();
    std::lock_guard<std::mutex> lock(e.log_mutex);
    e.log.push({timeout_ms, result});
    return result;
}

uint64_t wait_log(WaitRecord* out, uint32_t max, uint32_t* copied) {
    Events& e = all();
    std::lock_guard<std::mutex> lock(e.log_mutex);
    const uint32_t n = e.log.copy(out, max);
    if (copied != nullptr) *copied = n;
    return e.log.total();
}

void clear_wait_log() {
    Events& e = all();
    std::lock_guard<std::mutex> lock(e.log_mutex);
    e.log.clear();
}

}  // namespace events

tamber_handle create_event() { return events::create(); }

uint32_t wait_any(uint32_t count, const tamber_handle* handles, uint32_t timeout_ms) {
    return events::wait_any(count, handles, timeout_ms);
}

}  // namespace tamber::usb

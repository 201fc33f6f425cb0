#include "usb/common/events.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "usb/common/handle_table.h"
#include "usb/usb.h"

namespace tamber::usb {
namespace events {
namespace {

using handles::Kind;

constexpr uint32_t max_wait_count = 64;  // as many as the platform's wait takes
// How long a wait looks again before it sleeps, in looks over its entries:
// adapted to how the last waits of the thread went, between none and the
// most that a flood's reader was seen to need.
constexpr uint32_t max_spin_looks = 256;
constexpr uint32_t first_spin_looks = 16;

void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Where one waiting thread sleeps. Waiters are never freed: a signaller may
// still hold a pointer to one that has stopped waiting, and waking it then
// is only a spurious wake-up.
struct Waiter {
    std::atomic<bool> woken{false};
    std::atomic<bool> sleeping{false};
    std::mutex mutex;
    std::condition_variable wake;
    Waiter* next_free = nullptr;

    // The signaller's store of `woken` and the sleeper's store of `sleeping`
    // are both sequentially consistent: either the sleeper sees it woken and
    // does not sleep, or the signaller sees it asleep and wakes it. The lock
    // only orders the wake-up after the sleeper has begun to wait; the
    // notification itself comes after unlocking.
    void notify() {
        woken.store(true);
        if (!sleeping.load()) return;
        { std::lock_guard<std::mutex> lock(mutex); }
        wake.notify_one();
    }
};

// An event's state, at the handle's table index. Its word carries the
// serial of the handle that owns it beside the signalled bit, and a signal,
// reset or close changes it only while it still names that handle: a call
// through a handle closed meanwhile, whose index a newer event has taken,
// finds another serial and leaves the newer event alone. One waiter parks on the
// event itself; any further one (two threads waiting for the same event)
// joins the crowd, which sleeps on one shared spot. Each state has a cache
// line of its own: readers polling their own events never share a line with
// another reader's, nor take one from the thread that signals the other.
struct alignas(64) State {
    std::atomic<uint64_t> word{0};  // serial << 1 | signalled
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

    // The wait log without a lock: each wait takes a ticket and writes its
    // entry there, one word, so readers on different records never wait for
    // each other to log.
    std::atomic<uint64_t> log_total{0};
    std::atomic<uint64_t> log_entries[wait_log_bound] = {};

    std::atomic<uint64_t> quiet_total{0};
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

// A waiter is held for one sleeping wait only, never for a thread's life:
// MinGW's emulated thread-local storage may free a thread's variables
// before their destructors run at its exit, so a thread_local holder would
// hand back a pointer read from freed memory. The pool's lock is taken only
// on the way to sleep, where it costs little beside the sleep itself.
struct HeldWaiter {
    Waiter& w = *take_waiter();
    HeldWaiter() = default;
    HeldWaiter(const HeldWaiter&) = delete;
    HeldWaiter& operator=(const HeldWaiter&) = delete;
    ~HeldWaiter() { give_back(&w); }
};

// How long this thread's waits look again before they sleep (see wait()): a
// plain number, so nothing of it runs at the thread's exit. In the static
// block, where a loaded library's dynamic block would cost a call per wait
// (and clang 14's leak checker misreads those blocks on threads the library
// itself starts, and crashes).
#if defined(__ELF__)
#define TAMBER_STATIC_TLS __attribute__((tls_model("initial-exec")))
#else
#define TAMBER_STATIC_TLS
#endif
uint32_t& this_thread_spin_looks() {
    TAMBER_STATIC_TLS thread_local uint32_t looks = 0;
    return looks;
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

uint64_t clear_word(tamber_handle event) { return handles::serial(event) << 1; }

// Sets the state's word to `to` while it names `event`; false when it names
// another handle (`event` closed meanwhile) or was `to` already.
bool change(State& s, tamber_handle event, uint64_t to) {
    const uint64_t mine = clear_word(event);
    uint64_t seen = s.word.load();
    do {
        if ((seen | 1) != (mine | 1) || seen == to) return false;
    } while (!s.word.compare_exchange_weak(seen, to));
    return true;
}

// Where each entry of a wait keeps its state, and the word that state holds
// while that very event is signalled.
struct Entries {
    uint32_t at[max_wait_count];
    uint64_t set[max_wait_count];
};

// False when an entry is not a live event.
bool resolve(uint32_t count, const tamber_handle* events, Entries& entries) {
    if (!handles::indices(events, count, Kind::event, entries.at)) return false;
    for (uint32_t i = 0; i < count; ++i) entries.set[i] = clear_word(events[i]) | 1;
    return true;
}

// Still the same live events (none closed meanwhile)?
bool still_live(uint32_t count, const tamber_handle* events) {
    uint32_t now[max_wait_count];
    return handles::indices(events, count, Kind::event, now);
}

// The scan takes no lock, so an entry may be signalled just after it was
// looked at while a later one is seen set. Completions come in order (the
// adapter finishes reads in the order they were posted), so the entries
// before the one found are looked at again until none of them has become
// set: the answer is then the lowest entry set at one moment, as the
// platform's wait gives it.
uint32_t lowest_signalled(uint32_t count, const Entries& e) {
    State* states = all().states;
    const auto is_set = [&](uint32_t i) { return states[e.at[i]].word.load() == e.set[i]; };
    uint32_t found = 0;
    while (found < count && !is_set(found)) ++found;
    for (uint32_t below = found; below > 0;) {
        uint32_t i = 0;
        while (i < below && !is_set(i)) ++i;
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
    w.sleeping.store(true);
    const auto woken = [&] { return w.woken.load(); };
    const bool in_time =
        forever ? (w.wake.wait(lock, woken), true) : w.wake.wait_until(lock, deadline, woken);
    w.sleeping.store(false);
    w.woken.store(false);
    return in_time;
}

uint32_t wait_parked(uint32_t count, const tamber_handle* events, const Entries& e, uint32_t timeout_ms) {
    const bool forever = timeout_ms == wait_infinite;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : timeout_ms);
    HeldWaiter held;
    Waiter& w = held.w;
    // A signaller that still held it from its last wait may have woken it.
    w.woken.store(false);
    const bool crowded = park(w, count, e.at);
    uint32_t result = wait_timeout;
    for (;;) {
        const uint64_t round = all().crowd_round.load();
        if (!still_live(count, events)) {
            result = wait_failed;
            break;
        }
        const uint32_t found = lowest_signalled(count, e);
        if (found != count) {
            result = found;
            break;
        }
        if (!sleep(w, crowded, round, forever, deadline)) {
            const uint32_t last = still_live(count, events) ? lowest_signalled(count, e) : count;
            result = last != count ? last : wait_timeout;
            break;
        }
    }
    unpark(w, crowded, count, e.at);
    return result;
}

// A sleep this short was a completion that looking again would have caught.
constexpr auto quick_wake = std::chrono::microseconds(50);

// Whether two or more entries are set: completions came faster than the
// sleeper was woken.
bool several_signalled(uint32_t count, const Entries& e) {
    State* states = all().states;
    uint32_t set = 0;
    for (uint32_t i = 0; i < count && set < 2; ++i) set += states[e.at[i]].word.load() == e.set[i] ? 1 : 0;
    return set >= 2;
}

uint32_t wait(uint32_t count, const tamber_handle* events, uint32_t timeout_ms) {
    Entries e;
    if (count == 0 || count > max_wait_count || events == nullptr || !resolve(count, events, e)) {
        return wait_failed;
    }
    const uint32_t found = lowest_signalled(count, e);
    if (found != count) return found;
    if (timeout_ms == 0) return wait_timeout;
    // A reader that keeps up with a flood finds the next completion a few
    // microseconds away: looking again for that long costs less than
    // sleeping and being woken. Frames one at a time, or none, come later
    // than any look: every look would be spent for nothing. So the thread
    // looks again only as long as its last waits showed it pays: a
    // completion found while looking keeps the length, a sleep that a
    // completion ended within quick_wake, or after which several were
    // found, doubles it, and a longer sleep or a timeout ends looking until
    // a quick wake-up shows it pays again.
    uint32_t& looks = this_thread_spin_looks();
    for (uint32_t look = 0; look < looks; ++look) {
        relax();
        const uint32_t now = lowest_signalled(count, e);
        if (now != count) return now;
    }
    // How long the sleep took is no measure where being woken takes longer
    // than the next completion: on a busy machine a flood's reader would
    // then never learn to look, and run at a fraction of its speed from one
    // run to the next. Completions that piled up while it slept say so too.
    const Clock::time_point slept = Clock::now();
    const uint32_t result = wait_parked(count, events, e, timeout_ms);
    const bool quick = result < count && (Clock::now() - slept < quick_wake || several_signalled(count, e));
    looks = quick ? std::min(max_spin_looks, std::max(first_spin_looks, 2 * looks)) : 0;
    return result;
}

}  // namespace

// Nobody holds the new handle before this returns, so its state is set
// without looking: whatever a stale call left there is overwritten.
tamber_handle create() {
    tamber_handle event = handles::open(Kind::event, nullptr);
    if (State* s = state_of(event)) s->word.store(clear_word(event));
    return event;
}

namespace {

bool set(tamber_handle event, bool wake) {
    State* s = state_of(event);
    if (s == nullptr) return false;
    if (change(*s, event, clear_word(event) | 1)) {
        if (wake) {
            wake_parked(*s);
        } else {
            all().quiet_total.fetch_add(1, std::memory_order_relaxed);
        }
        return true;
    }
    // Already set (anyone parked since has seen it set), or closed meanwhile.
    return s->word.load() == (clear_word(event) | 1);
}

}  // namespace

bool signal(tamber_handle event) { return set(event, true); }
bool signal_quiet(tamber_handle event) { return set(event, false); }

uint64_t quiet_signals() { return all().quiet_total.load(std::memory_order_relaxed); }

bool reset(tamber_handle event) {
    State* s = state_of(event);
    if (s == nullptr) return false;
    return change(*s, event, clear_word(event)) || s->word.load() == clear_word(event);
}

bool is_signalled(tamber_handle event) {
    const State* s = state_of(event);
    return s != nullptr && s->word.load() == (clear_word(event) | 1);
}

// The state is cleared before the handle is freed: once another event can
// take the index, nothing of this one is left to be changed through it.
bool close(tamber_handle event) {
    State* s = state_of(event);
    if (s == nullptr) return false;
    change(*s, event, 0);
    if (!handles::close(event, Kind::event)) return false;
    wake_parked(*s);
    return true;
}

uint32_t wait_any(uint32_t count, const tamber_handle* events, uint32_t timeout_ms) {
    const uint32_t result = wait(count, events, timeout_ms);
    Events& e = all();
    const uint64_t ticket = e.log_total.fetch_add(1, std::memory_order_relaxed);
    e.log_entries[ticket % wait_log_bound].store(uint64_t{timeout_ms} << 32 | result,
                                                 std::memory_order_release);
    return result;
}

uint64_t wait_log(WaitRecord* out, uint32_t max, uint32_t* copied) {
    Events& e = all();
    const uint64_t total = e.log_total.load(std::memory_order_acquire);
    const uint64_t kept = std::min<uint64_t>(total, wait_log_bound);
    const uint32_t n = out == nullptr ? 0 : static_cast<uint32_t>(std::min<uint64_t>(max, kept));
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t entry =
            e.log_entries[(total - kept + i) % wait_log_bound].load(std::memory_order_acquire);
        out[i] = {static_cast<uint32_t>(entry >> 32), static_cast<uint32_t>(entry)};
    }
    if (copied != nullptr) *copied = n;
    return total;
}

void clear_wait_log() { all().log_total.store(0, std::memory_order_release); }

}  // namespace events

tamber_handle create_event() { return events::create(); }

bool set_event(tamber_handle event) { return events::signal(event); }

bool reset_event(tamber_handle event) { return events::reset(event); }

uint32_t wait_any(uint32_t count, const tamber_handle* handles, uint32_t timeout_ms) {
    return events::wait_any(count, handles, timeout_ms);
}

}  // namespace tamber::usb

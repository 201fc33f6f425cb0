// The turns on a shared paced bus: bids, arbitration across processes and
// the order every member sees (shared_bus.h).
#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "paced_bus.h"
#include "shared_bus.h"

#ifndef _WIN32
#include <signal.h>

#include <cerrno>

#include "shared_bus_state.h"
#endif

namespace tamber::emu {

#ifdef _WIN32

void SharedBus::bid(uint8_t, uint64_t) {}
bool SharedBus::take(uint8_t, uint64_t, int64_t start_ns, int64_t, TurnClaim* claim) {
    claim->start_ns = start_ns;
    claim->turn = 0;
    return true;
}
void SharedBus::await_before(uint8_t, uint64_t) {}
void SharedBus::carried(uint8_t, uint64_t) {}
void SharedBus::saw(uint8_t, uint64_t) {}
bool SharedBus::defer_to(uint8_t, size_t, uint64_t, int64_t) { return false; }

#else

using namespace shared_state;

namespace {

constexpr uint64_t bid_key_mask = (uint64_t{1} << 40) - 1;
// Waiting on another member: how often to look again, and how long a bid or
// a turn's holder may keep the bus before it is taken for stopped or gone
// (far past any scheduling delay; a holder's carrying may itself wait a
// second for a full receiver).
constexpr int64_t poll_ns = 20'000;
constexpr int64_t bid_grace_ns = 20'000'000;
constexpr int64_t holder_grace_ns = 1'500'000'000;
constexpr int64_t gone_check_ns = 1'000'000;
// How long a process's own frame waits for the one of the turn before it to
// arrive: that one is in its socket already, unless its sender died.
constexpr int64_t order_wait_ns = 50'000'000;

}  // namespace

namespace shared_state {

bool gone(uint32_t pid) { return pid != 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

size_t claim_slot(SharedBus::State* state, uint32_t pid) {
    for (size_t i = 0; i < SharedBus::State::members; ++i) {
        auto& slot = state->slots[i];
        const uint32_t owner = load(slot.pid);
        if (owner != 0 && owner != pid && !gone(owner)) continue;
        for (uint64_t& b : slot.bids) store(b, uint64_t{0});
        store(slot.pid, pid);
        return i;
    }
    return no_slot;
}

}  // namespace shared_state

void SharedBus::bid(uint8_t bus, uint64_t key) {
    State* state = state_.load(std::memory_order_acquire);
    const size_t slot = slot_.load(std::memory_order_relaxed);
    if (state == nullptr || slot == no_slot) return;
    // Numbered, so that a bid made again for the next frame of the same key
    // is not taken for one that waits unanswered.
    const uint64_t number = ++bid_sequence_[bus] & 0xFFFFFF;
    store(state->slots[slot].bids[bus],
          key == no_bid ? uint64_t{0} : number << 40 | ((key + 1) & bid_key_mask));
}

bool SharedBus::defer_to(uint8_t bus, size_t slot, uint64_t word, int64_t now_ns) {
    auto& passed = passed_[bus];
    const auto it = passed.find(slot);
    if (it != passed.end()) {
        if (it->second == word) return false;
        passed.erase(it);
    }
    Waiting& w = waiting_[bus];
    if (w.slot != slot || w.word != word) {
        w = {slot, word, now_ns};
        return true;
    }
    if (now_ns - w.since_ns < bid_grace_ns) return true;
    // Its owner did not take the bus it had won: stopped, or killed.
    passed[slot] = word;
    State* state = state_.load(std::memory_order_acquire);
    const uint32_t owner = load(state->slots[slot].pid);
    if (gone(owner)) exchange(state->slots[slot].pid, owner, uint32_t{0});
    return false;
}

bool SharedBus::take(uint8_t bus, uint64_t key, int64_t start_ns, int64_t duration_ns, TurnClaim* claim) {
    State* state = state_.load(std::memory_order_acquire);
    if (state == nullptr) {
        claim->start_ns = start_ns;
        claim->turn = 0;
        return true;
    }
    State::Line& line = state->lines[bus];
    const size_t own_slot = slot_.load(std::memory_order_relaxed);
    const int64_t now = steady_ns();
    std::lock_guard<std::mutex> lock(turn_mutex_);
    for (;;) {
        const uint64_t taken = load(line.taken);
        const uint64_t carried = load(line.carried);
        int64_t free_ns = load(line.free_ns);
        // Further ahead than any frame holds the bus: not a time of this run.
        if (free_ns > now + max_frame_ns) free_ns = now;
        claim->free_ns = free_ns;
        if (carried != taken) {
            // A frame holds the bus, and its holder carries it at its end.
            Holder& h = holder_[bus];
            if (h.taken != taken) h = {taken, now};
            const int64_t waited = now - std::max(h.since_ns, free_ns);
            const bool passed =
                waited > holder_grace_ns || (waited > gone_check_ns && gone(load(line.holder)));
            if (!passed) {
                claim->retry_ns = free_ns > now ? free_ns : now + poll_ns;
                return false;
            }
            exchange(line.carried, carried, taken);
            continue;
        }
        if (free_ns > now) {
            claim->retry_ns = free_ns;
            return false;
        }
        // The bus is free: the lowest key of all members goes first (on a
        // tie, the lower slot).
        std::vector<std::pair<uint64_t, size_t> > lower;
        for (size_t i = 0; i < State::members; ++i) {
            if (i == own_slot || load(state->slots[i].pid) == 0) continue;
            const uint64_t word = load(state->slots[i].bids[bus]);
            if (word == 0) continue;
            const uint64_t other = (word & bid_key_mask) - 1;
            if (other < key || (other == key && i < own_slot)) lower.emplace_back(word, i);
        }
        std::sort(lower.begin(), lower.end(), [](const auto& a, const auto& b) {
            return (a.first & bid_key_mask) < (b.first & bid_key_mask);
        });
        for (const auto& [word, slot] : lower) {
            if (defer_to(bus, slot, word, now)) {
                claim->retry_ns = now + poll_ns;
                return false;
            }
        }
        const int64_t start = std::max(free_ns, start_ns);
        if (!exchange(line.taken, taken, taken + 1)) continue;
        store(line.free_ns, start + duration_ns);
        store(line.holder, static_cast<uint32_t>(getpid()));
        claim->start_ns = start;
        claim->turn = taken + 1;
        return true;
    }
}

void SharedBus::saw(uint8_t bus, uint64_t turn) {
    std::lock_guard<std::mutex> lock(seen_mutex_);
    if (turn > seen_[bus]) seen_[bus] = turn;
    seen_changed_.notify_all();
}

void SharedBus::await_before(uint8_t bus, uint64_t turn) {
    if (turn <= 1) return;
    std::unique_lock<std::mutex> lock(seen_mutex_);
    seen_changed_.wait_for(lock, std::chrono::nanoseconds(order_wait_ns),
                           [&] { return seen_[bus] + 1 >= turn; });
}

void SharedBus::carried(uint8_t bus, uint64_t turn) {
    State* state = state_.load(std::memory_order_acquire);
    if (state == nullptr || turn == 0) return;
    saw(bus, turn);
    exchange(state->lines[bus].carried, turn - 1, turn);
}

#endif

}  // namespace tamber::emu

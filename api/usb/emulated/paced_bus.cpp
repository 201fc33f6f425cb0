/*
 * Keeps one queue per sender and puts their frames out one at a time from a single detached
 * thread. submit fills a queue and run takes one head per pass, claims its time on the line,
 * sleeps until the frame's end and carries it. mutex_ guards all the state and is let go for that
 * sleep and the carry, so senders can queue meanwhile. line_'s functions are called with it held
 * and must not call back into the bus.
 */
#include "paced_bus.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace tamber::emu {
namespace {

// A bus whose thread was held up longer than this (a loaded machine) does
// not burst out everything it missed: it gives up the rest of the backlog.
constexpr int64_t max_backlog_ns = 20'000'000;

}  // namespace

// Counts from the steady clock's own epoch, so a time_point can be rebuilt from the value for the
// waits and sleeps below.
int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

PacedBus::PacedBus(Carry carry, Line line) : carry_(std::move(carry)), line_(std::move(line)) {}

void PacedBus::submit(const void* sender, const tamber_frame& frame, const ChannelRates& rates) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The forgotten test comes first, so that the lookup does not make a new queue for a sender
    // that is gone.
    space_.wait(lock,
                [&] { return forgotten_.count(sender) != 0 || queues_[sender].size() < tx_queue_depth; });
    if (forgotten_.count(sender) != 0) return;
    queues_[sender].push_back({frame, rates, steady_ns()});
    // The other processes see at once that a lower key waits here.
    if (arbitration_key(frame) < bid_) publish_bid();
    if (!running_) {
        running_ = true;
        // Never joined: the bus lives as long as the process.
        std::thread([this] { run(); }).detach();
    }
    waiting_.notify_one();
}

// A frame already taken off its queue is still carried, so carry_ may be given a forgotten sender.
void PacedBus::forget(const void* sender) {
    std::lock_guard<std::mutex> lock(mutex_);
    queues_.erase(sender);
    forgotten_.insert(sender);
    publish_bid();
    space_.notify_all();
    idle_.notify_all();
}

void PacedBus::publish_bid() {
    uint64_t lowest = ~uint64_t{0};
    // Only heads compete: with keys 5 and 9 in front and a 3 behind the 9, the bid is 5.
    for (const auto& [sender, queue] : queues_) {
        if (!queue.empty()) lowest = std::min(lowest, arbitration_key(queue.front().frame));
    }
    bid_ = lowest;
    line_.bid(lowest);
}

int64_t PacedBus::queued_ns() {
    std::lock_guard<std::mutex> lock(mutex_);
    int64_t total = 0;
    for (const auto& [sender, queue] : queues_) {
        for (const Entry& entry : queue) total += frame_duration_ns(entry.frame, entry.rates);
    }
    return total;
}

void PacedBus::drain(int64_t deadline_ns) {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline_ns)), [&] {
        // The frame on the bus has left its queue already, so empty queues alone do not mean idle.
        if (carrying_) return false;
        for (const auto& [sender, queue] : queues_) {
            if (!queue.empty()) return false;
        }
        return true;
    });
}

void PacedBus::run() {
#ifdef __linux__
    // Wake-ups as close to each frame's end as the kernel gives.
    prctl(PR_SET_TIMERSLACK, 1UL);
#endif
    std::vector<Waiting> heads;
    std::vector<const void*> senders;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        heads.clear();
        senders.clear();
        for (auto it = queues_.begin(); it != queues_.end();) {
            if (it->second.empty()) {
                it = queues_.erase(it);
                continue;
            }
            // Filled in step with senders, so that turn.index picks from both.
            heads.push_back({it->second.front().ready_ns, arbitration_key(it->second.front().frame)});
            senders.push_back(it->first);
            ++it;
        }
        if (heads.empty()) {
            idle_.notify_all();
            waiting_.wait(lock);
            continue;
        }
        const Turn turn = next_turn(heads, free_ns_);
        const void* sender = senders[turn.index];
        auto& queue = queues_[sender];
        const int64_t now = steady_ns();
        const int64_t duration = frame_duration_ns(queue.front().frame, queue.front().rates);
        // With now at 100 ms, a start of 50 ms is asked for as 80 ms, while one of 90 ms stays and
        // the frame catches up.
        TurnClaim claim;
        if (!line_.take(heads[turn.index].key,
                        turn.start_ns < now - max_backlog_ns ? now - max_backlog_ns : turn.start_ns, duration,
                        &claim)) {
            // Another process's frame goes first: look again then, or when
            // a frame of this process comes that may win.
            free_ns_ = std::max(free_ns_, claim.free_ns);
            waiting_.wait_until(
                lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(claim.retry_ns)));
            continue;
        }
        // Copied, as the entry is popped here and forget may erase the queue during the sleep.
        const Entry entry = queue.front();
        queue.pop_front();
        carrying_ = true;
        publish_bid();
        space_.notify_all();
        // Counted from the granted start, not from now, so a late wake-up does not shift the
        // frames after it.
        const int64_t end = claim.start_ns + duration;
        free_ns_ = end;
        lock.unlock();
        if (end > now) {
            std::this_thread::sleep_until(
                std::chrono::steady_clock::time_point(std::chrono::nanoseconds(end)));
        }
        carry_(sender, entry.frame, entry.rates, claim.turn);
        lock.lock();
        carrying_ = false;
    }
}

}  // namespace tamber::emu

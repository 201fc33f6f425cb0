/*
 * Feeds frames from many senders through one thread that gives each the time it takes on the bus.
 * Callers append to their sender's queue; run() picks one queue head at a time, reserves its time,
 * sleeps until that time ends and hands the frame to the carry callback. One mutex guards the
 * queues and is released for the sleep and the callback, so senders can keep queueing meanwhile.
 */
#include "paced_bus.h"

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

int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

PacedBus::PacedBus(Carry carry, Reserve reserve) : carry_(std::move(carry)), reserve_(std::move(reserve)) {}

void PacedBus::submit(const void* sender, const tamber_frame& frame, const ChannelRates& rates) {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t generation = forgotten_;
    // The queue is looked up anew on each wake-up because run() erases emptied queues, so a
    // reference kept across the wait could dangle.
    space_.wait(lock, [&] { return forgotten_ != generation || queues_[sender].size() < tx_queue_depth; });
    if (forgotten_ != generation) return;
    queues_[sender].push_back({frame, rates, steady_ns()});
    if (!running_) {
        running_ = true;
        // Never joined: the bus lives as long as the process.
        std::thread([this] { run(); }).detach();
    }
    waiting_.notify_one();
}

void PacedBus::forget(const void* sender) {
    std::lock_guard<std::mutex> lock(mutex_);
    queues_.erase(sender);
    ++forgotten_;
    space_.notify_all();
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
            heads.push_back({it->second.front().ready_ns, arbitration_key(it->second.front().frame)});
            senders.push_back(it->first);
            ++it;
        }
        if (heads.empty()) {
            // No wake-up is lost: the lock is held from the scan above until the wait releases it,
            // and a spurious one only repeats the scan.
            waiting_.wait(lock);
            continue;
        }
        const Turn turn = next_turn(heads, free_ns_);
        const void* sender = senders[turn.index];
        auto& queue = queues_[sender];
        const Entry entry = queue.front();
        queue.pop_front();
        space_.notify_all();
        const int64_t now = steady_ns();
        const int64_t duration = frame_duration_ns(entry.frame, entry.rates);
        // With now at 100 ms, a turn due at 50 ms is asked for at 80 ms, while one due at 90 ms
        // keeps its time and so catches up.
        const int64_t start =
            reserve_(turn.start_ns < now - max_backlog_ns ? now - max_backlog_ns : turn.start_ns, duration);
        const int64_t end = start + duration;
        free_ns_ = end;
        lock.unlock();
        if (end > now) {
            std::this_thread::sleep_until(
                std::chrono::steady_clock::time_point(std::chrono::nanoseconds(end)));
        }
        carry_(sender, entry.frame, entry.rates);
        lock.lock();
    }
}

}  // namespace tamber::emu

#include "usb_link.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "usb/common/events.h"

namespace tamber::emu::link {

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

namespace {

std::atomic<Mode> current{Mode::instant};

// Sleeps until `due` has passed. A sleep may end early: MinGW's runtime
// sleeps whole milliseconds, rounding a shorter time down to none.
void sleep_to(int64_t due) {
    for (int64_t now = now_ns(); now < due; now = now_ns()) {
        std::this_thread::sleep_for(std::chrono::nanoseconds(due - now));
    }
}

// The microframe running now, counted on the steady clock.
int64_t microframe_now() { return now_ns() / microframe_ns; }

struct Pending {
    tamber_handle event;
    bool quiet;
};

void raise(const Pending& pending) {
    if (pending.quiet) {
        usb::events::signal_quiet(pending.event);
    } else {
        usb::events::signal(pending.event);
    }
}

// The completions waiting for their boundary, signalled by one thread so
// that they keep the order they were made in. Never destroyed, like the
// emulator: a completion during static destruction still finds it.
class Boundary {
  public:
    void add(const Pending& pending) {
        std::lock_guard<std::mutex> lock(mutex_);
        waiting_.push_back(pending);
        if (!started_) {
            started_ = true;
            std::thread([this] { run(); }).detach();
        }
        if (waiting_.size() == 1) wake_.notify_one();
    }

    void flush() {
        std::lock_guard<std::mutex> lock(mutex_);
        take_all();
    }

  private:
    // Signals under the lock: a flush then never slips between a batch
    // taken here and its signals.
    void take_all() {
        for (const Pending& pending : waiting_) raise(pending);
        waiting_.clear();
    }

    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return !waiting_.empty(); });
            const int64_t boundary = (microframe_now() + 1) * microframe_ns;
            lock.unlock();
            sleep_to(boundary);
            lock.lock();
            take_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Pending> waiting_;
    bool started_ = false;
};

Boundary& boundary() {
    static Boundary* const instance = new Boundary();
    return *instance;
}

}  // namespace

Mode mode() { return current.load(std::memory_order_relaxed); }

void set_mode(Mode mode) {
    current.store(mode, std::memory_order_relaxed);
    boundary().flush();
}

int64_t out_due(OutSchedule& schedule) {
    if (mode() == Mode::instant) return 0;
    int64_t microframe = microframe_now() + 1;
    if (schedule.microframe >= microframe) {
        microframe = schedule.microframe;
        if (schedule.used >= out_per_microframe) ++microframe;
    }
    if (microframe != schedule.microframe) schedule.used = 0;
    schedule.microframe = microframe;
    ++schedule.used;
    return (microframe + 1) * microframe_ns;
}

int64_t control_due() { return mode() == Mode::instant ? 0 : (microframe_now() + 4) * microframe_ns; }

void wait_until(int64_t due) {
    if (due > 0) sleep_to(due);
}

void signal(tamber_handle event, bool quiet) {
    if (mode() == Mode::instant) {
        raise({event, quiet});
        return;
    }
    boundary().add({event, quiet});
}

void flush() { boundary().flush(); }

}  // namespace tamber::emu::link

// The lock of one emulated adapter. What it guards takes well under a
// microsecond (a record copied, a read queued or completed), so a thread that
// finds it taken looks again for a moment instead of sleeping in the kernel
// and being woken, which would cost more than the work it waits for; past
// that moment it yields, so a holder that was preempted gets to run.
#ifndef TAMBER_EMULATED_SPIN_LOCK_H
#define TAMBER_EMULATED_SPIN_LOCK_H

#include <atomic>
#include <thread>

namespace tamber::emu {

class SpinLock {
  public:
    void lock() {
        for (uint32_t tries = 0; locked_.exchange(true, std::memory_order_acquire); ++tries) {
            while (locked_.load(std::memory_order_relaxed)) {
                if (tries < spins_before_yield) {
#if defined(__x86_64__) || defined(__i386__)
                    __builtin_ia32_pause();
#endif
                    ++tries;
                } else {
                    std::this_thread::yield();
                }
            }
        }
    }
    void unlock() { locked_.store(false, std::memory_order_release); }

  private:
    static constexpr uint32_t spins_before_yield = 256;
    std::atomic<bool> locked_{false};
};

}  // namespace tamber::emu

#endif  // TAMBER_EMULATED_SPIN_LOCK_H

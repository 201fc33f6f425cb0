/*
 * Reads microseconds from the steady clock, or from a replacement function whose pointer is
 * atomic, so threads may read the time while it is swapped.
 */
#include "tamberhostclock.h"

#include <atomic>
#include <chrono>

namespace {

std::atomic<qint64 (*)()> replacement{nullptr};

}  // namespace

qint64 tamberHostClockUs() {
    if (qint64(*clock)() = replacement.load()) return clock();
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::microseconds>(now).count();
}

void tamberSetHostClockForTesting(qint64 (*clock)()) { replacement.store(clock); }

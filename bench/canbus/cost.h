// What the process costs over a stretch of a run: its CPU time from
// getrusage, and each thread's CPU time and wake-ups (voluntary context
// switches: every time a thread went to sleep, and so was woken again).
#ifndef TAMBER_BENCH_CANBUS_COST_H
#define TAMBER_BENCH_CANBUS_COST_H

#include <cstdint>
#include <map>
#include <string>

namespace tamber_bench {

struct ThreadCost {
    double cpuMs = 0;
    uint64_t wakeUps = 0;
};

struct Cost {
    double cpuMs = 0;      // the whole process, threads that ended included
    uint64_t wakeUps = 0;  // the whole process
    // By thread name; threads of one name are added up, and a thread that
    // began or ended within the stretch is counted from what is seen of it.
    std::map<std::string, ThreadCost> threads;
};

// Names the calling thread as the costs show it (at most 15 characters).
void nameThisThread(const char* name);

class CostMeter {
  public:
    CostMeter();  // starts measuring
    Cost elapsed() const;

  private:
    static Cost sample();
    Cost start_;
};

}  // namespace tamber_bench

#endif  // TAMBER_BENCH_CANBUS_COST_H

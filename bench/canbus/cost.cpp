#include "cost.h"

#include <dirent.h>
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include <fstream>
#include <string>

namespace tamber_bench {
namespace {

double ms(const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; }

// The CPU clock of any thread of this process by its id, as the kernel
// numbers them: (~tid << 3) | per-thread (4) | scheduler clock (2).
double threadCpuMs(long tid) {
    const clockid_t clock = static_cast<clockid_t>((~tid << 3) | 6);
    timespec t{};
    if (clock_gettime(clock, &t) != 0) return 0;
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

std::string firstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

uint64_t voluntarySwitches(const std::string& status) {
    std::ifstream in(status);
    std::string line;
    const char key[] = "voluntary_ctxt_switches:";
    while (std::getline(in, line)) {
        if (line.compare(0, sizeof key - 1, key) == 0) return std::stoull(line.substr(sizeof key - 1));
    }
    return 0;
}

}  // namespace

void nameThisThread(const char* name) { pthread_setname_np(pthread_self(), name); }

CostMeter::CostMeter() : start_(sample()) {}

Cost CostMeter::sample() {
    Cost cost;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    cost.cpuMs = ms(usage.ru_utime) + ms(usage.ru_stime);
    cost.wakeUps = static_cast<uint64_t>(usage.ru_nvcsw);
    // Each thread under its name and id, so that threads of one name are
    // told apart here and added up only when the difference is taken.
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(tasks)) {
            if (entry->d_name[0] == '.') continue;
            const std::string dir = std::string("/proc/self/task/") + entry->d_name;
            const std::string key = firstLine(dir + "/comm") + "\t" + entry->d_name;
            cost.threads[key] = {threadCpuMs(std::stol(entry->d_name)), voluntarySwitches(dir + "/status")};
        }
        closedir(tasks);
    }
    return cost;
}

Cost CostMeter::elapsed() const {
    const Cost now = sample();
    Cost cost;
    cost.cpuMs = now.cpuMs - start_.cpuMs;
    cost.wakeUps = now.wakeUps - start_.wakeUps;
    for (const auto& [key, thread] : now.threads) {
        const auto before = start_.threads.find(key);
        const ThreadCost base = before != start_.threads.end() ? before->second : ThreadCost{};
        ThreadCost& sum = cost.threads[key.substr(0, key.find('\t'))];
        sum.cpuMs += thread.cpuMs - base.cpuMs;
        sum.wakeUps += thread.wakeUps - base.wakeUps;
    }
    return cost;
}

}  // namespace tamber_bench

// Frames between two processes on a shared emulated bus: this process sends
// on its adapter, a second copy of this program receives on its own and
// reports what arrived. Unpaced, as fast as the sockets carry them; realtime
// at 1 Mbit/s, where the bus's own rate is the goal.
//
// Counters: frames_per_s (received frames over the time from the first send
// to the last reception), lost (never received, or out of order), and for
// the realtime runs share_of_bus_rate (frames_per_s over the rate a bus of
// that bitrate carries back to back).
#include <benchmark/benchmark.h>

#ifndef _WIN32
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "emulated_device.h"
#include "tamber.h"
#include "tamber_emulator.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPeerVariable = "TAMBER_SHARED_BUS_BENCH_PEER";  // "<count> <fd>"
constexpr uint32_t kBitrate = 1000000;
constexpr uint32_t kDataBitrate = 5000000;

std::unique_ptr<tamber_device> open_adapter(const std::string& name, bool fd) {
    const std::string path = "\\\\?\\usb#shared-bench-" + name;
    tamber_emu_reset();
    tamber_emu_attach(path.c_str(), 0);
    auto device = tamber_test::new_device(path);
    if (tamber_dev_open(device.get()) != 1) return nullptr;
    const bool set = fd ? tamber_channel_auto_set_fd_bitrate(device.get(), 0, kBitrate, kDataBitrate)
                        : tamber_channel_set_bitrate(device.get(), 0, kBitrate);
    if (!set || !tamber_channel_start(device.get(), 0, fd ? TAMBER_MODE_FD : 0)) return nullptr;
    return device;
}

// The receiving process: says "ready", then reads until `count` frames came
// or none came for five seconds, and prints "<received> <lost> <ns from the
// first frame to the last>".
int run_peer(const char* spec) {
    unsigned long count = 0;
    int fd = 0;
    if (std::sscanf(spec, "%lu %d", &count, &fd) != 2) return 2;
    auto device = open_adapter("receiver", fd != 0);
    if (!device) return 3;
    std::printf("ready\n");
    std::fflush(stdout);
    uint64_t received = 0, lost = 0, next = 0;
    Clock::time_point first{}, last{};
    tamber_frame frames[TAMBER_RX_MAX_FRAMES];
    uint8_t n = 0;
    while (received < count && tamber_frame_read_many(device.get(), frames, &n, 5000)) {
        last = Clock::now();
        if (received == 0) first = last;
        for (uint8_t i = 0; i < n; ++i) {
            uint32_t sequence;
            std::memcpy(&sequence, frames[i].data, sizeof sequence);
            if (sequence != next) ++lost;
            next = sequence + 1;
            ++received;
        }
    }
    std::printf(
        "%llu %llu %lld\n", static_cast<unsigned long long>(received),
        static_cast<unsigned long long>(lost + (count - received)),
        static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(last - first).count()));
    std::fflush(stdout);
    tamber_dev_close(device.get());
    return 0;
}

// Started again as the peer, before the benchmark library looks at anything.
const int peer_role = [] {
    if (const char* spec = std::getenv(kPeerVariable)) std::exit(run_peer(spec));
    return 0;
}();

const std::string bus_name = "shared-bench-" + std::to_string(getpid());

void shared_bus(benchmark::State& state, bool fd, const char* timing) {
    const uint32_t count = static_cast<uint32_t>(state.range(0));
    if (tamber_emu_share_bus(bus_name.c_str()) != 1) {
        state.SkipWithError("the bus could not be shared");
        return;
    }
    tamber_emu_set_bus_timing(
        0, std::strcmp(timing, "realtime") == 0 ? TAMBER_EMU_BUS_REALTIME : TAMBER_EMU_BUS_UNPACED);
    for (auto _ : state) {
        auto sender = open_adapter("sender", fd);
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::strncmp(*e, "TAMBER_", 7) != 0) env.emplace_back(*e);
        }
        env.push_back("TAMBER_EMU_SHARED_BUS=" + bus_name);
        env.push_back(std::string("TAMBER_EMU_BUS_TIMING=") + timing);
        env.push_back(std::string(kPeerVariable) + "=" + std::to_string(count) + " " + (fd ? "1" : "0"));
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(&e[0]);
        envp.push_back(nullptr);
        char self[4096];
        const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
        if (length <= 0 || !sender) {
            state.SkipWithError("no sender or no program to start");
            return;
        }
        self[length] = 0;
        char* argv[] = {self, nullptr};
        int from_peer[2];
        if (pipe(from_peer) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, from_peer[1], 1);
        posix_spawn_file_actions_addclose(&actions, from_peer[0]);
        pid_t pid = -1;
        posix_spawn(&pid, self, &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(from_peer[1]);
        FILE* out = fdopen(from_peer[0], "r");
        char line[128] = "";
        if (pid <= 0 || std::fgets(line, sizeof line, out) == nullptr || std::strcmp(line, "ready\n") != 0) {
            state.SkipWithError("the receiving process did not start");
            if (out != nullptr) fclose(out);
            return;
        }
        tamber_frame f{};
        f.can_id = 0x123;
        f.can_dlc = fd ? 15 : 8;
        f.flags = fd ? TAMBER_FLAG_FD | TAMBER_FLAG_BRS : 0;
        for (uint32_t i = 0; i < count; ++i) {
            std::memcpy(f.data, &i, sizeof i);
            tamber_frame_send(sender.get(), 0, &f);
        }
        unsigned long long received = 0, lost = count;
        long long ns = 0;
        if (std::fgets(line, sizeof line, out) != nullptr)
            std::sscanf(line, "%llu %llu %lld", &received, &lost, &ns);
        fclose(out);
        waitpid(pid, nullptr, 0);
        tamber_dev_close(sender.get());
        const double rate = ns > 0 ? static_cast<double>(received) * 1e9 / static_cast<double>(ns) : 0;
        state.SetIterationTime(ns / 1e9);
        state.counters["frames_per_s"] = rate;
        state.counters["lost"] = static_cast<double>(lost);
        if (std::strcmp(timing, "realtime") == 0) {
            // Back to back at 1 Mbit/s: 111 bits a classic 8-byte frame.
            state.counters["share_of_bus_rate"] = rate / (kBitrate / 111.0);
        }
    }
    tamber_emu_reset();
}

BENCHMARK_CAPTURE(shared_bus, classic_unpaced, false, "unpaced")->Arg(200000)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(shared_bus, fd_unpaced, true, "unpaced")->Arg(200000)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(shared_bus, classic_realtime_1M, false, "realtime")
    ->Arg(20000)
    ->Iterations(1)
    ->UseManualTime();

}  // namespace

#endif

// Frames between two processes on a shared emulated bus: this process sends
// on its adapter, a second copy of this program receives on its own and
// reports what arrived. Unpaced, as fast as the sockets carry them; realtime
// at 1 Mbit/s, where the bus's own rate is the goal.
//
// Counters: frames_per_s (received frames over the time from the first
// reception to the last), lost (never received, or out of order), and for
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
#include <map>
#include <memory>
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

// Numbered frames of one identifier on `device`.
void send_numbered(tamber_device* device, uint32_t id, uint32_t count, bool fd) {
    tamber_frame f{};
    f.can_id = id;
    f.can_dlc = fd ? 15 : 8;
    f.flags = fd ? TAMBER_FLAG_FD | TAMBER_FLAG_BRS : 0;
    for (uint32_t i = 0; i < count; ++i) {
        std::memcpy(f.data, &i, sizeof i);
        tamber_frame_send(device, 0, &f);
    }
}

// The other process, "<role> <count> <fd>": says "ready", then
//  - receive: reads until `count` frames came or none came for five seconds,
//    and prints "<received> <lost> <ns from the first frame to the last>",
//    each identifier's numbers counting up from 0;
//  - send: sends `count` numbered frames of identifier 0x124 and waits for
//    their echoes.
int run_peer(const char* peer_args) {
    char role[16] = "";
    unsigned long count = 0;
    int fd = 0;
    if (std::sscanf(peer_args, "%15s %lu %d", role, &count, &fd) != 3) return 2;
    auto device = open_adapter(role, fd != 0);
    if (!device) return 3;
    std::printf("ready\n");
    std::fflush(stdout);
    tamber_frame frames[TAMBER_RX_MAX_FRAMES];
    uint8_t n = 0;
    if (std::strcmp(role, "send") == 0) {
        send_numbered(device.get(), 0x124, static_cast<uint32_t>(count), fd != 0);
        for (uint64_t echoes = 0; echoes < count && tamber_frame_read_many(device.get(), frames, &n, 5000);) {
            for (uint8_t i = 0; i < n; ++i) echoes += tamber_frame_type(&frames[i]) == TAMBER_FRAMETYPE_ECHO;
        }
        tamber_dev_close(device.get());
        return 0;
    }
    uint64_t received = 0, lost = 0;
    std::map<uint32_t, uint32_t> next;
    Clock::time_point first{}, last{};
    while (received < count && tamber_frame_read_many(device.get(), frames, &n, 5000)) {
        last = Clock::now();
        if (received == 0) first = last;
        for (uint8_t i = 0; i < n; ++i) {
            uint32_t sequence;
            std::memcpy(&sequence, frames[i].data, sizeof sequence);
            uint32_t& expected = next[tamber_frame_id(&frames[i])];
            if (sequence != expected) ++lost;
            expected = sequence + 1;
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
    if (const char* peer_args = std::getenv(kPeerVariable)) std::exit(run_peer(peer_args));
    return 0;
}();

const std::string bus_name = "shared-bench-" + std::to_string(getpid());

// A copy of this program as the peer `peer_args`, on the shared bus with `timing`,
// its stdout on a pipe; null when it did not say "ready".
struct Peer {
    pid_t pid = -1;
    FILE* out = nullptr;
    Peer(const std::string& peer_args, const char* timing) {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::strncmp(*e, "TAMBER_", 7) != 0) env.emplace_back(*e);
        }
        env.push_back("TAMBER_EMU_SHARED_BUS=" + bus_name);
        env.push_back(std::string("TAMBER_EMU_BUS_TIMING=") + timing);
        env.push_back(std::string(kPeerVariable) + "=" + peer_args);
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(&e[0]);
        envp.push_back(nullptr);
        char self[4096];
        const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
        int from_peer[2];
        if (length <= 0 || pipe(from_peer) != 0) return;
        self[length] = 0;
        char* argv[] = {self, nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, from_peer[1], 1);
        posix_spawn_file_actions_addclose(&actions, from_peer[0]);
        if (posix_spawn(&pid, self, &actions, nullptr, argv, envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(from_peer[1]);
        out = fdopen(from_peer[0], "r");
        if (pid <= 0 || line() != "ready\n") pid = -1;
    }
    ~Peer() {
        if (out != nullptr) fclose(out);
        if (pid > 0) waitpid(pid, nullptr, 0);
    }
    std::string line() {
        char text[128] = "";
        return out != nullptr && std::fgets(text, sizeof text, out) != nullptr ? text : "";
    }
};

// This process sends `count` frames; with `second_sender`, a peer process
// sends as many at the same time. A peer receives them all.
void shared_bus(benchmark::State& state, bool fd, const char* timing, bool second_sender) {
    const uint32_t count = static_cast<uint32_t>(state.range(0));
    const uint32_t total = second_sender ? 2 * count : count;
    if (tamber_emu_share_bus(bus_name.c_str()) != 1) {
        state.SkipWithError("the bus could not be shared");
        return;
    }
    const bool realtime = std::strcmp(timing, "realtime") == 0;
    tamber_emu_set_bus_timing(0, realtime ? TAMBER_EMU_BUS_REALTIME : TAMBER_EMU_BUS_UNPACED);
    for (auto _ : state) {
        auto sender = open_adapter("sender", fd);
        Peer receiver("receive " + std::to_string(total) + (fd ? " 1" : " 0"), timing);
        std::unique_ptr<Peer> other;
        if (second_sender)
            other = std::make_unique<Peer>("send " + std::to_string(count) + (fd ? " 1" : " 0"), timing);
        if (!sender || receiver.pid <= 0 || (other && other->pid <= 0)) {
            state.SkipWithError("a process or an adapter did not start");
            return;
        }
        send_numbered(sender.get(), 0x123, count, fd);
        unsigned long long received = 0, lost = total;
        long long ns = 0;
        std::sscanf(receiver.line().c_str(), "%llu %llu %lld", &received, &lost, &ns);
        tamber_dev_close(sender.get());
        const double rate = ns > 0 ? static_cast<double>(received) * 1e9 / static_cast<double>(ns) : 0;
        state.SetIterationTime(ns > 0 ? ns / 1e9 : 1e-9);
        state.counters["frames_per_s"] = rate;
        state.counters["lost"] = static_cast<double>(lost);
        // Back to back at 1 Mbit/s: 111 bits a classic 8-byte frame.
        if (realtime) state.counters["share_of_bus_rate"] = rate / (kBitrate / 111.0);
    }
    tamber_emu_reset();
}

BENCHMARK_CAPTURE(shared_bus, classic_unpaced, false, "unpaced", false)
    ->Arg(200000)
    ->Iterations(1)
    ->UseManualTime();
BENCHMARK_CAPTURE(shared_bus, fd_unpaced, true, "unpaced", false)
    ->Arg(200000)
    ->Iterations(1)
    ->UseManualTime();
BENCHMARK_CAPTURE(shared_bus, classic_realtime_1M, false, "realtime", false)
    ->Arg(20000)
    ->Iterations(1)
    ->UseManualTime();
// Two processes flooding one realtime bus share its rate: together no more
// than the bus carries.
BENCHMARK_CAPTURE(shared_bus, classic_realtime_1M_two_senders, false, "realtime", true)
    ->Arg(10000)
    ->Iterations(1)
    ->UseManualTime();

}  // namespace

#endif

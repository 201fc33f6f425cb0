// Frames from canfd0 to canfd1 through the C interface on a realtime bus,
// over the emulated adapters' instant link and over the high-speed link
// model in one run: the bus's rate is what a sender should reach on either.
// A sender with transfers in flight (tamber_frame_send_many) is set beside
// one synchronous send at a time (tamber_frame_send), which the high-speed
// link holds to one record per microframe or two. Also the cost of one
// synchronous send, and a 4 KiB ISO-TP block (585 classic frames) sent back
// to back against its time on the bus.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "emulated_device.h"
#include "tamber.h"
#include "tamber_emulator.h"

namespace {

using Clock = std::chrono::steady_clock;

// The bus rows of the measure: frame kind and the channel's rates.
struct Kind {
    const char* name;
    uint8_t length;
    bool fd;
    uint32_t bitrate;
    uint32_t data_bitrate;
};
constexpr Kind kKinds[] = {
    {"classic 8 bytes at 1 Mbit/s", 8, false, 1000000, 0},
    {"FD 8 bytes at 500 kbit/s, 5 Mbit/s data", 8, true, 500000, 5000000},
    {"FD 64 bytes at 1 Mbit/s, 8 Mbit/s data", 64, true, 1000000, 8000000},
};

enum Sender : int64_t { one_at_a_time = 0, in_flight = 1 };

constexpr uint32_t kBatch = 64;  // records a sender hands over at once

struct Adapter {
    std::unique_ptr<tamber_device> record;
};

// Adapters canfd0 and canfd1 on one realtime bus, started at the kind's rates.
class Bus {
  public:
    Bus(const Kind& kind, int link) {
        tamber_emu_reset();
        tamber_emu_set_bus_timing(0, TAMBER_EMU_BUS_REALTIME);
        tamber_emu_set_usb_link(link);
        for (Adapter* adapter : {&a, &b}) {
            const std::string path = adapter == &a ? "\\\\?\\usb#link-a" : "\\\\?\\usb#link-b";
            tamber_emu_attach(path.c_str(), 0);
            adapter->record = tamber_test::new_device(path);
            tamber_device* d = adapter->record.get();
            const bool timed =
                tamber_dev_open(d) &&
                (kind.fd ? tamber_channel_auto_set_fd_bitrate(d, 0, kind.bitrate, kind.data_bitrate)
                         : tamber_channel_auto_set_bitrate(d, 0, kind.bitrate));
            if (!timed || !tamber_channel_start(d, 0, kind.fd ? TAMBER_MODE_FD : 0)) ok_ = false;
        }
    }
    ~Bus() {
        for (Adapter* adapter : {&b, &a}) {
            if (adapter->record) tamber_dev_close(adapter->record.get());
        }
        tamber_emu_reset();
        tamber_emu_set_usb_link(TAMBER_EMU_USB_LINK_INSTANT);
    }
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    bool opened(benchmark::State& state) const {
        if (ok_ && a.record && b.record) return true;
        state.SkipWithError("the emulated adapters did not open");
        return false;
    }

    Adapter a;
    Adapter b;

  private:
    bool ok_ = true;
};

// Counts what a record receives until told to stop; the time of the last.
struct Reader {
    Reader(tamber_device* record, uint64_t expected) : expected_(expected) {
        thread_ = std::thread([this, record] {
            tamber_frame frames[TAMBER_RX_MAX_FRAMES];
            while (!stop_.load(std::memory_order_acquire)) {
                uint8_t count = 0;
                tamber_frame_read_many(record, frames, &count, 10);
                if (count == 0) continue;
                const uint64_t now = records.fetch_add(count) + count;
                if (now >= expected_) last = Clock::now();
            }
        });
    }
    ~Reader() {
        stop_.store(true, std::memory_order_release);
        thread_.join();
    }
    // Waits until every expected record arrived; false after a second of silence.
    bool wait() {
        uint64_t seen = 0;
        for (int quiet_ms = 0; records.load() < expected_ && quiet_ms < 1000; ++quiet_ms) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (records.load() != seen) quiet_ms = 0, seen = records.load();
        }
        return records.load() >= expected_;
    }

    std::atomic<uint64_t> records{0};
    Clock::time_point last;

  private:
    const uint64_t expected_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::vector<tamber_frame> frames_of(const Kind& kind, uint32_t count) {
    std::vector<tamber_frame> frames(count);
    for (uint32_t i = 0; i < count; ++i) {
        tamber_frame& f = frames[i];
        f = tamber_frame{};
        f.can_id = 0x100 + (i & 0x3F);
        f.can_dlc = tamber_len2dlc(kind.length);
        f.flags = kind.fd ? TAMBER_FLAG_FD | TAMBER_FLAG_BRS : 0;
        std::memcpy(f.data, &i, sizeof i);
    }
    return frames;
}

// Sends `frames` as the sender does; false when a send failed.
bool send_all(tamber_device* record, std::vector<tamber_frame>& frames, Sender sender) {
    if (sender == one_at_a_time) {
        for (tamber_frame& f : frames) {
            if (!tamber_frame_send(record, 0, &f)) return false;
        }
        return true;
    }
    for (size_t at = 0; at < frames.size(); at += kBatch) {
        const uint32_t count = static_cast<uint32_t>(std::min<size_t>(kBatch, frames.size() - at));
        if (!tamber_frame_send_many(record, 0, frames.data() + at, count, nullptr, nullptr)) return false;
    }
    return true;
}

// Frames/s from the first send to the last frame canfd1 received.
void bus_rate(benchmark::State& state) {
    const Kind& kind = kKinds[state.range(0)];
    const int link = static_cast<int>(state.range(1));
    const auto sender = static_cast<Sender>(state.range(2));
    constexpr uint32_t kFrames = 4000;
    Bus bus(kind, link);
    if (!bus.opened(state)) return;
    double seconds = 0;
    uint64_t frames = 0;
    for (auto _ : state) {
        std::vector<tamber_frame> batch = frames_of(kind, kFrames);
        Reader echoes(bus.a.record.get(), kFrames);
        Reader received(bus.b.record.get(), kFrames);
        const Clock::time_point start = Clock::now();
        if (!send_all(bus.a.record.get(), batch, sender) || !received.wait() || !echoes.wait()) {
            state.SkipWithError("frames were lost");
            return;
        }
        seconds += std::chrono::duration<double>(received.last - start).count();
        frames += kFrames;
    }
    state.counters["frames_per_s"] = static_cast<double>(frames) / seconds;
    state.SetLabel(kind.name);
}
BENCHMARK(bus_rate)
    ->ArgsProduct({{0, 1, 2},
                   {TAMBER_EMU_USB_LINK_INSTANT, TAMBER_EMU_USB_LINK_HIGHSPEED},
                   {one_at_a_time, in_flight}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// One synchronous send on an unpaced bus: the link's cost alone.
void send_cost(benchmark::State& state) {
    Bus bus(kKinds[0], static_cast<int>(state.range(0)));
    if (!bus.opened(state)) return;
    tamber_emu_set_bus_timing(0, TAMBER_EMU_BUS_UNPACED);
    tamber_frame frame = frames_of(kKinds[0], 1)[0];
    Reader echoes(bus.a.record.get(), UINT64_MAX);
    Reader received(bus.b.record.get(), UINT64_MAX);
    for (auto _ : state) tamber_frame_send(bus.a.record.get(), 0, &frame);
}
BENCHMARK(send_cost)
    ->Arg(TAMBER_EMU_USB_LINK_INSTANT)
    ->Arg(TAMBER_EMU_USB_LINK_HIGHSPEED)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// 585 classic frames back to back, as one 4 KiB ISO-TP block: the time to
// the last frame received, against the block's time on the bus.
void iso_tp_block(benchmark::State& state) {
    constexpr uint32_t kBlock = 585;
    const Kind& kind = kKinds[0];
    const auto sender = static_cast<Sender>(state.range(1));
    Bus bus(kind, static_cast<int>(state.range(0)));
    if (!bus.opened(state)) return;
    double ms = 0;
    int runs = 0;
    std::vector<tamber_frame> block = frames_of(kind, kBlock);
    // A classic 8-byte frame with an 11-bit identifier holds the bus for
    // 47 + 64 bits, interframe space included, without dynamic stuff bits.
    const double bus_ms = kBlock * (47 + 8 * kind.length) / static_cast<double>(kind.bitrate) * 1e3;
    for (auto _ : state) {
        std::vector<tamber_frame> batch = block;
        Reader echoes(bus.a.record.get(), kBlock);
        Reader received(bus.b.record.get(), kBlock);
        const Clock::time_point start = Clock::now();
        if (!send_all(bus.a.record.get(), batch, sender) || !received.wait() || !echoes.wait()) {
            state.SkipWithError("frames were lost");
            return;
        }
        ms += std::chrono::duration<double, std::milli>(received.last - start).count();
        ++runs;
    }
    state.counters["block_ms"] = ms / runs;
    state.counters["bus_ms"] = bus_ms;
}
BENCHMARK(iso_tp_block)
    ->ArgsProduct({{TAMBER_EMU_USB_LINK_INSTANT, TAMBER_EMU_USB_LINK_HIGHSPEED}, {one_at_a_time, in_flight}})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

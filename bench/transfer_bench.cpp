// Frames through the C interface on the emulated bus: adapter A sends on one
// thread, adapter B's record is read on another, and A's echoes are drained on
// a third, as an application with a receive thread per adapter would. Each
// send is one record on bulk OUT; a reader that keeps up collects it as a
// transfer of one record. Counters: frames/s, frames lost (late ones among
// them), records per transfer, and allocations per frame on the send and on
// the read paths.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "counting_allocator.h"
#include "emulated_device.h"
#include "tamber.h"
#include "tamber_emulator.h"

namespace {

constexpr uint32_t kBatch = 4096;   // frames per benchmark iteration
constexpr uint32_t kWindow = 1024;  // frames in flight, far below the adapter's IN queue
// Frames before allocations are counted: past what a thread allocates once
// (at its first wait, say) and the growth of the emulator's bounded logs.
constexpr uint64_t kWarmUp = 8192;

// The calling thread's allocations from its kWarmUp-th frame on.
class SteadyAllocations {
  public:
    void at(uint64_t frames) {
        if (started_ || frames < kWarmUp) return;
        started_ = true;
        before_ = tamber_bench::thread_allocations();
    }
    uint64_t count() const { return started_ ? tamber_bench::thread_allocations() - before_ : 0; }

  private:
    bool started_ = false;
    uint64_t before_ = 0;
};

double per_frame(uint64_t allocations, uint64_t frames) {
    return frames > kWarmUp ? static_cast<double>(allocations) / static_cast<double>(frames - kWarmUp) : 0;
}

struct Adapter {
    tamber_emu_adapter* emulated = nullptr;
    std::unique_ptr<tamber_device> record;
};

// What one reader thread collected, written by it alone.
struct Drain {
    std::atomic<uint64_t> records{0};
    std::atomic<uint64_t> transfers{0};
    std::atomic<uint64_t> allocations{0};
    std::atomic<uint64_t> late{0};  // read after a frame sent later
};

// Reads until told to stop; every record is expected in sending order.
void drain(tamber_device* record, Drain* out, const std::atomic<bool>* stop) {
    tamber_frame frames[TAMBER_RX_MAX_FRAMES];
    SteadyAllocations allocated;
    uint64_t next = 0;
    while (!stop->load(std::memory_order_acquire)) {
        allocated.at(next);
        uint8_t count = 0;
        tamber_frame_read_many(record, frames, &count, 10);
        if (count == 0) continue;
        for (uint8_t i = 0; i < count; ++i) {
            uint64_t sequence;
            std::memcpy(&sequence, frames[i].data, sizeof sequence);
            if (sequence < next) {
                out->late.fetch_add(1, std::memory_order_relaxed);
            } else {
                next = sequence + 1;
            }
        }
        out->transfers.fetch_add(1, std::memory_order_relaxed);
        out->records.fetch_add(count, std::memory_order_release);
    }
    out->allocations = allocated.count();
}

Adapter open_adapter(const std::string& path, uint32_t mode) {
    Adapter adapter;
    adapter.emulated = tamber_emu_attach(path.c_str(), 0);
    adapter.record = tamber_test::new_device(path);
    if (!tamber_dev_open(adapter.record.get()) || !tamber_channel_start(adapter.record.get(), 0, mode)) {
        adapter.record.reset();
    }
    return adapter;
}

// Adapters A and B on one bus, their channels started, alone in the emulator
// while it lives.
struct Bus {
    explicit Bus(uint32_t mode) {
        tamber_emu_reset();
        a = open_adapter("\\\\?\\usb#bench-a", mode);
        b = open_adapter("\\\\?\\usb#bench-b", mode);
    }
    ~Bus() {
        for (Adapter* adapter : {&b, &a}) {
            if (adapter->record) tamber_dev_close(adapter->record.get());
        }
        tamber_emu_reset();
    }
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // False, with the benchmark marked, when either did not open.
    bool opened(benchmark::State& state) const {
        if (a.record && b.record) return true;
        state.SkipWithError("the emulated adapters did not open");
        return false;
    }

    Adapter a;
    Adapter b;
};

void c_send_read(benchmark::State& state) {
    const uint8_t length = static_cast<uint8_t>(state.range(0));
    Bus bus(length > 8 ? TAMBER_MODE_FD : 0);
    if (!bus.opened(state)) return;
    Adapter& a = bus.a;
    Adapter& b = bus.b;

    tamber_frame frame{};
    frame.can_id = 0x123;
    frame.can_dlc = tamber_len2dlc(length);
    frame.flags = length > 8 ? TAMBER_FLAG_FD | TAMBER_FLAG_BRS : 0;

    Drain received;
    Drain echoes;
    std::atomic<bool> stop{false};
    std::thread reader(drain, b.record.get(), &received, &stop);
    std::thread echo_reader(drain, a.record.get(), &echoes, &stop);

    SteadyAllocations allocated;
    uint64_t sent = 0;
    uint64_t failed = 0;
    for (auto _ : state) {
        for (uint32_t i = 0; i < kBatch; ++i) {
            allocated.at(sent);
            while (sent - received.records.load(std::memory_order_acquire) >= kWindow ||
                   sent - echoes.records.load(std::memory_order_acquire) >= kWindow) {
                std::this_thread::yield();
            }
            std::memcpy(frame.data, &sent, sizeof sent);
            failed += tamber_frame_send(a.record.get(), 0, &frame) == 0;
            ++sent;
        }
        while (received.records.load(std::memory_order_acquire) < sent ||
               echoes.records.load(std::memory_order_acquire) < sent) {
            std::this_thread::yield();
        }
    }
    stop.store(true, std::memory_order_release);
    reader.join();
    echo_reader.join();

    const double frames = static_cast<double>(sent);
    state.SetItemsProcessed(static_cast<int64_t>(sent));
    state.counters["frames_per_s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    // Frames never read, dropped by an adapter, refused by the send, or read
    // out of sending order.
    state.counters["lost"] = static_cast<double>(sent - received.records + tamber_emu_dropped(b.emulated) +
                                                 failed + received.late + echoes.late);
    state.counters["late"] = static_cast<double>(received.late + echoes.late);
    state.counters["records_per_transfer"] =
        static_cast<double>(received.records) / static_cast<double>(received.transfers);
    state.counters["allocs_per_frame_send"] = per_frame(allocated.count(), sent);
    state.counters["allocs_per_frame_read"] = per_frame(received.allocations + echoes.allocations, sent);
    state.SetLabel(std::to_string(length) + "-byte frames");
}
BENCHMARK(c_send_read)->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

// Send, read the reception and read the echo, all on one thread: the cost of
// a frame through the library and the emulated layer with no lock contended
// and no thread woken, every transfer one record.
void c_one_thread(benchmark::State& state) {
    Bus bus(0);
    if (!bus.opened(state)) return;
    Adapter& a = bus.a;
    Adapter& b = bus.b;
    tamber_frame frame{};
    frame.can_id = 0x123;
    frame.can_dlc = 8;
    tamber_frame frames[TAMBER_RX_MAX_FRAMES];
    uint64_t sent = 0;
    uint64_t read = 0;
    SteadyAllocations allocated;
    for (auto _ : state) {
        allocated.at(sent);
        std::memcpy(frame.data, &sent, sizeof sent);
        tamber_frame_send(a.record.get(), 0, &frame);
        ++sent;
        for (tamber_device* record : {b.record.get(), a.record.get()}) {
            uint8_t count = 0;
            tamber_frame_read_many(record, frames, &count, 0);
            read += count;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(sent));
    state.counters["frames_per_s"] =
        benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
    state.counters["lost"] = static_cast<double>(2 * sent - read);
    state.counters["allocs_per_frame"] = per_frame(allocated.count(), sent);
}
BENCHMARK(c_one_thread);

double percentile(std::vector<double> values, double fraction) {
    const size_t index = std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()));
    std::nth_element(values.begin(), values.begin() + index, values.end());
    return values[index];
}

// The same three threads at 5,000 frames/s: from the send to the return of
// the read that delivered the frame, the part of the latency through QCanBus
// that the library and the emulated layer account for.
void c_paced_latency(benchmark::State& state) {
    constexpr uint32_t kFrames = 20000;
    constexpr auto kPeriod = std::chrono::microseconds(200);
    Bus bus(0);
    if (!bus.opened(state)) return;
    Adapter& a = bus.a;
    Adapter& b = bus.b;
    using Clock = std::chrono::steady_clock;
    std::vector<Clock::time_point> sent_at(kFrames);
    std::vector<Clock::time_point> read_at(kFrames);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> read_count{0};
    std::thread reader([&] {
        tamber_frame frames[TAMBER_RX_MAX_FRAMES];
        while (!stop.load(std::memory_order_acquire)) {
            uint8_t count = 0;
            tamber_frame_read_many(b.record.get(), frames, &count, 10);
            const Clock::time_point now = Clock::now();
            for (uint8_t i = 0; i < count; ++i) {
                uint64_t sequence;
                std::memcpy(&sequence, frames[i].data, sizeof sequence);
                if (sequence < kFrames) read_at[sequence] = now;
            }
            read_count.fetch_add(count, std::memory_order_release);
        }
    });
    Drain echoes;
    std::thread echo_reader(drain, a.record.get(), &echoes, &stop);

    tamber_frame frame{};
    frame.can_id = 0x123;
    frame.can_dlc = 8;
    for (auto _ : state) {
        Clock::time_point due = Clock::now();
        for (uint64_t n = 0; n < kFrames; ++n) {
            std::this_thread::sleep_until(due);
            std::memcpy(frame.data, &n, sizeof n);
            sent_at[n] = Clock::now();
            tamber_frame_send(a.record.get(), 0, &frame);
            due += kPeriod;
        }
        // Hang guard only: the last frames are read within a wait or two.
        for (int i = 0; i < 1000 && (echoes.records.load() < kFrames || read_count.load() < kFrames); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    stop.store(true, std::memory_order_release);
    reader.join();
    echo_reader.join();

    std::vector<double> us;
    for (uint32_t n = 0; n < kFrames; ++n) {
        if (read_at[n] != Clock::time_point()) {
            us.push_back(std::chrono::duration<double, std::micro>(read_at[n] - sent_at[n]).count());
        }
    }
    state.counters["lost"] = static_cast<double>(kFrames - us.size());
    if (!us.empty()) {
        state.counters["p50_us"] = percentile(us, 0.5);
        state.counters["p99_us"] = percentile(us, 0.99);
        state.counters["p999_us"] = percentile(us, 0.999);
    }
}
BENCHMARK(c_paced_latency)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

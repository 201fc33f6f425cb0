// tamber_list_scan over 2 and 32 emulated adapters: the discovery and the
// trial open and close of every adapter.
#include <benchmark/benchmark.h>

#include "tamber.h"
#include "tamber_emulator.h"

namespace {

void list_scan(benchmark::State& state) {
    const int adapters = static_cast<int>(state.range(0));
    tamber_emu_reset();
    for (int i = 0; i < adapters; ++i) tamber_emu_attach(nullptr, 0);
    int listed = 0;
    for (auto _ : state) {
        tamber_list* list = nullptr;
        tamber_list_scan(&list);
        // A full list is reported as a failed scan with count 0; its records
        // are filled all the same.
        listed = list == nullptr ? 0 : list->count;
        tamber_list_free(list);
    }
    state.counters["listed"] = listed;
    tamber_emu_reset();
}
BENCHMARK(list_scan)->Arg(2)->Arg(32)->Unit(benchmark::kMicrosecond);

}  // namespace

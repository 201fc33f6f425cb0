// QCanBus::availableDevices of our plug-in over a given number of emulated
// adapters.
#ifndef TAMBER_BENCH_CANBUS_ENUMERATION_H
#define TAMBER_BENCH_CANBUS_ENUMERATION_H

namespace tamber_bench {

struct Enumeration {
    double medianUs = 0;
    int listed = 0;  // by the last call
};

// The median of `calls` enumerations. Replaces the emulated adapters.
Enumeration enumerate(int adapters, int calls);

}  // namespace tamber_bench

#endif  // TAMBER_BENCH_CANBUS_ENUMERATION_H

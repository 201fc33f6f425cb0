/*
 * Times repeated listings of one plug-in's devices through QCanBus, after replacing the emulated
 * adapters with the requested number, and keeps the median time and the last count.
 */
#include "enumeration.h"

#include <QtSerialBus/QCanBus>
#include <algorithm>
#include <chrono>
#include <vector>

#include "peer.h"
#include "tamber_emulator.h"

namespace tamber_bench {

Enumeration enumerate(int adapters, int calls) {
    tamber_emu_reset();
    for (int i = 0; i < adapters; ++i) tamber_emu_attach(nullptr, 0);
    const QString plugin = peers().front().plugin;
    Enumeration result;
    std::vector<double> us;
    for (int i = 0; i < calls; ++i) {
        const auto start = std::chrono::steady_clock::now();
        result.listed = QCanBus::instance()->availableDevices(plugin).size();
        us.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    // Of ten calls this takes the sixth smallest time; a few slow calls barely move it.
    std::nth_element(us.begin(), us.begin() + us.size() / 2, us.end());
    result.medianUs = us[us.size() / 2];
    return result;
}

}  // namespace tamber_bench

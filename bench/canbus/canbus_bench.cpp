// Our plug-in and Qt's virtualcan through QCanBus in one process run, each
// measure on both, printed as "<name> <value>" lines for scripts/bench.sh:
// frames/s of classic 8-byte and FD 64-byte frames, the median writeFrame
// call, the latency of a paced run (its samples written for the plot),
// allocations per frame, what the process costs idle with two devices
// connected and paced at 5,000 and 9,000 frames/s (CPU, wake-ups per frame
// by thread, writeFrame one frame at a time), and our enumeration over 2 and
// 32 adapters.
//
//   canbus_bench [--frames N] [--latency-frames N] [--paced-frames N] [--idle-ms N] [--out DIR]
//                [--costs-only 1]   (the idle and paced costs alone)
//   canbus_bench --realtime-frames N   only N frames written at once, ours on its bus timing
//   canbus_bench --burst-frames N [--burst-bitrate B]   only a burst of N frames at B bit/s
//                (125000 unless given), ours on its bus timing: the time inside writeFrame
//   canbus_bench --usb-link-frames N   only ours over the instant and the high-speed USB
//                link, on its bus timing (realtime for this measure): a flood of N frames
//                for each bus row, and the ISO-TP block's time inside writeFrame
#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTextStream>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "enumeration.h"
#include "peer.h"
#include "traffic.h"
#include "usb_link.h"

namespace {

using namespace tamber_bench;

constexpr double kPacedRate = 5000;  // frames/s, a busy bus
// A busy bus, and the most classic frames 1 Mbit/s carries.
constexpr double kCostRates[] = {5000, 9000};

struct Options {
    uint64_t frames = 200000;
    uint64_t latencyFrames = 20000;
    uint64_t pacedFrames = 20000;
    int idleMs = 10000;
    bool costsOnly = false;
    uint64_t realtimeFrames = 0;  // > 0: only the flood on a realtime bus
    uint64_t burstFrames = 0;     // > 0: only the burst
    uint64_t usbLinkFrames = 0;   // > 0: only the two links
    int burstBitRate = 125000;
    QString out = QStringLiteral(".");
};

Options parse(const QStringList& args) {
    Options options;
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--frames")) options.frames = args[i + 1].toULongLong();
        if (args[i] == QLatin1String("--latency-frames")) options.latencyFrames = args[i + 1].toULongLong();
        if (args[i] == QLatin1String("--paced-frames")) options.pacedFrames = args[i + 1].toULongLong();
        if (args[i] == QLatin1String("--idle-ms")) options.idleMs = args[i + 1].toInt();
        if (args[i] == QLatin1String("--costs-only")) options.costsOnly = args[i + 1].toInt() != 0;
        if (args[i] == QLatin1String("--out")) options.out = args[i + 1];
        if (args[i] == QLatin1String("--realtime-frames")) options.realtimeFrames = args[i + 1].toULongLong();
        if (args[i] == QLatin1String("--burst-frames")) options.burstFrames = args[i + 1].toULongLong();
        if (args[i] == QLatin1String("--burst-bitrate")) options.burstBitRate = args[i + 1].toInt();
        if (args[i] == QLatin1String("--usb-link-frames")) options.usbLinkFrames = args[i + 1].toULongLong();
    }
    return options;
}

void print(const std::string& name, double value) {
    std::printf("%s %.6g\n", name.c_str(), value);
    std::fflush(stdout);
}

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    const size_t index = std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()));
    std::nth_element(values.begin(), values.begin() + index, values.end());
    return values[index];
}

bool writeSamples(const QString& path, const std::vector<double>& us) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    QTextStream stream(&file);
    for (double value : us) stream << value << '\n';
    return true;
}

// Thread names as one word each.
std::string word(std::string name) {
    std::replace(name.begin(), name.end(), ' ', '_');
    return name;
}

// The idle and paced costs; false when the devices did not connect.
bool measureCosts(const Peer& peer, const Options& options) {
    const std::string name = peer.name;
    const IdleResult quiet = idle(peer, options.idleMs);
    if (!quiet.connected) return false;
    // Scaled to 10 s, as the goal is put.
    const double toTenSeconds = 10000.0 / options.idleMs;
    print(name + ".idle_cpu_ms", quiet.cost.cpuMs * toTenSeconds);
    print(name + ".idle_wakeups", static_cast<double>(quiet.cost.wakeUps) * toTenSeconds);
    print(name + ".disconnect_ms", quiet.disconnectMs);
    for (const double rate : kCostRates) {
        const PacedCostResult run = pacedCost(peer, options.pacedFrames, rate);
        if (!run.connected) return false;
        const std::string key = name + ".paced" + std::to_string(static_cast<int>(rate));
        const double frames = static_cast<double>(run.frames);
        print(key + ".cpu_ms", run.cost.cpuMs);
        print(key + ".lost", static_cast<double>(run.lost));
        print(key + ".write_median_us", run.writeMedianUs);
        print(key + ".wakeups_per_frame", static_cast<double>(run.cost.wakeUps) / frames);
        for (const auto& [thread, cost] : run.cost.threads) {
            if (cost.wakeUps == 0 && cost.cpuMs < 1) continue;
            print(key + ".thread." + word(thread) + ".wakeups_per_frame",
                  static_cast<double>(cost.wakeUps) / frames);
            print(key + ".thread." + word(thread) + ".cpu_us_per_frame", cost.cpuMs * 1000 / frames);
        }
    }
    return true;
}

// One peer's measures; false when its devices did not connect.
bool measure(const Peer& peer, const Options& options) {
    const std::string name = peer.name;
    for (const bool fd : {false, true}) {
        Pair pair = connectPair(peer, fd);
        if (!pair.sender) return false;
        const std::string kind = fd ? ".fd" : ".classic";
        const FloodResult run = flood(pair, numberedFrames(options.frames, fd ? 64 : 8), false);
        print(name + kind + ".frames_per_s", run.framesPerSecond);
        print(name + kind + ".lost", static_cast<double>(run.lost));
        print(name + kind + ".allocations_sent", run.sendAllocationsPerFrame);
        print(name + kind + ".allocations_received", run.receiveAllocationsPerFrame);
        print(name + kind + ".handovers_per_frame", run.handOversPerFrame);
        if (!fd) {
            const FloodResult timed = flood(pair, numberedFrames(options.latencyFrames, 8), true);
            print(name + ".write_median_us", timed.writeMedianUs);
            print(name + ".write_lost", static_cast<double>(timed.lost));

            const PacedResult latency = paced(pair, numberedFrames(options.latencyFrames, 8), kPacedRate);
            print(name + ".latency_p50_us", percentile(latency.latenciesUs, 0.5));
            print(name + ".latency_p99_us", percentile(latency.latenciesUs, 0.99));
            print(name + ".latency_p999_us", percentile(latency.latenciesUs, 0.999));
            print(name + ".latency_lost", static_cast<double>(latency.lost));
            writeSamples(QDir(options.out).filePath(QStringLiteral("latency_%1.dat").arg(peer.name)),
                         latency.latenciesUs);

            const WrittenResult told = writtenLatency(pair, options.latencyFrames / 4);
            print(name + ".written_p50_us", percentile(told.latenciesUs, 0.5));
            print(name + ".written_p99_us", percentile(told.latenciesUs, 0.99));
            print(name + ".written_missing", static_cast<double>(told.missing));
        }
        disconnectPair(pair);
    }
    return true;
}

// Each bus row and the ISO-TP block over both links, one after the other
// in this run; false when the devices did not connect.
bool measureUsbLinks(uint64_t frames) {
    for (const Link& link : links()) {
        for (const BusRow& row : busRows()) {
            const FloodResult run = linkFlood(row, link, frames);
            if (run.framesPerSecond == 0) return false;
            const std::string key = std::string("ours.usb_link.") + link.key + "." + row.key;
            print(key + ".frames_per_s", run.framesPerSecond);
            print(key + ".lost", static_cast<double>(run.lost));
        }
        const BurstResult block = linkBlock(link);
        if (!block.connected) return false;
        const std::string key = std::string("ours.usb_link.") + link.key + ".block";
        print(key + ".write_ms", block.writeMs);
        print(key + ".received_ms", block.busMs);
        print(key + ".lost", static_cast<double>(block.lost));
    }
    print("ours.usb_link.block.bus_ms", blockBusMs());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const Options options = parse(app.arguments());
    if (options.burstFrames > 0) {
        const BurstResult run = burst(peers().front(), options.burstFrames, options.burstBitRate);
        if (!run.connected) return 1;
        print("ours.burst.write_ms", run.writeMs);
        print("ours.burst.bus_ms", run.busMs);
        print("ours.burst.lost", static_cast<double>(run.lost));
        return 0;
    }
    if (options.usbLinkFrames > 0) return measureUsbLinks(options.usbLinkFrames) ? 0 : 1;
    if (options.realtimeFrames > 0) {
        // Ours alone, on the bus timing the environment gives (realtime for this measure).
        Pair pair = connectPair(peers().front(), false);
        if (!pair.sender) return 1;
        const FloodResult run = floodAtOnce(pair, numberedFrames(options.realtimeFrames, 8));
        print("ours.realtime.frames_per_s", run.framesPerSecond);
        print("ours.realtime.lost", static_cast<double>(run.lost));
        disconnectPair(pair);
        return 0;
    }
    int failures = 0;
    for (const Peer& peer : peers()) {
        if ((!options.costsOnly && !measure(peer, options)) || !measureCosts(peer, options)) {
            std::fprintf(stderr, "%s: the devices did not connect\n", peer.name);
            ++failures;
        }
    }
    for (const int adapters : {2, 32}) {
        if (options.costsOnly) break;
        const Enumeration run = enumerate(adapters, 20);
        print("ours.enumerate_" + std::to_string(adapters) + "_us", run.medianUs);
        print("ours.enumerate_" + std::to_string(adapters) + "_listed", run.listed);
    }
    return failures == 0 ? 0 : 1;
}

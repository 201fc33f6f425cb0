/*
 * Sends numbered frames through a pair of devices and measures throughput, latency, allocations
 * and CPU cost. Receiver sits on the receiving device's framesReceived signal and notes when each
 * number was first read; the measures wait for its count to reach the number sent, or for a stall.
 * Except in pacedCost, which writes from a thread of its own, sending and reading share the
 * calling thread, so frames are read only when that thread runs its event loop. Runs number their
 * frames from 0, so frames left over from one run could be taken for those of the next on the same
 * pair.
 */
#include "traffic.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QObject>
#include <QtCore/QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "counting_allocator.h"

namespace tamber_bench {
namespace {

using Clock = std::chrono::steady_clock;

// The most frames flood has sent but not yet seen read. A lost frame keeps its place in the
// window, so after 1024 losses sending stops and the run ends through the stall guard.
constexpr uint64_t kWindow = 1024;
// Frames read before allocations are counted: past what is allocated once
// (a thread's first wait, the first debug line's category check, the
// growth of the emulator's bounded logs).
constexpr uint64_t kWarmUp = 8192;
constexpr auto kStall = std::chrono::seconds(10);  // hang guard only

// Counts the frames read on the application's thread, with the time each
// was read, and those read after a frame sent later.
class Receiver {
  public:
    // The device is the connection's context object, so read() runs on the device's thread even if
    // the signal is emitted on another. The lambda holds this, which is why the destructor has to
    // disconnect.
    Receiver(QCanBusDevice* device, uint64_t frames) : device(device), readAt(frames) {
        connection = QObject::connect(device, &QCanBusDevice::framesReceived, device, [this] { read(); });
    }
    ~Receiver() { QObject::disconnect(connection); }
    uint64_t received() const { return count; }
    uint64_t disordered() const { return late; }
    Clock::time_point lastProgress() const { return progress; }
    const std::vector<Clock::time_point>& times() const { return readAt; }

  private:
    // Takes one time for the whole batch, so frames read together share it. Order is judged
    // against the highest number read so far: for 0, 2, 1 next becomes 1, then 3, and frame 1 is
    // below 3, so late becomes 1.
    void read() {
        const Clock::time_point now = Clock::now();
        for (const QCanBusFrame& frame : device->readAllFrames()) {
            const uint64_t number = frameNumber(frame);
            // Probes are numbered beyond the range and a repeated frame already has its time, so
            // neither is counted. This keeps count from passing readAt.size(), which the
            // subtractions for the lost frames rely on.
            if (number >= readAt.size() || readAt[number] != Clock::time_point()) continue;
            if (number < next) {
                ++late;
            } else {
                next = number + 1;
            }
            readAt[number] = now;
            ++count;
        }
        progress = now;
    }

    QCanBusDevice* device;
    std::vector<Clock::time_point> readAt;  // zero: not read yet
    uint64_t count = 0;
    uint64_t next = 0;
    uint64_t late = 0;  // read after a frame sent later
    // Starts at construction, so a run in which nothing arrives also stalls after kStall.
    Clock::time_point progress = Clock::now();
    QMetaObject::Connection connection;
};

bool stalled(const Receiver& receiver) { return Clock::now() - receiver.lastProgress() > kStall; }

// Takes its own copy, because nth_element reorders it. With an even count it returns the upper of
// the two middle values: 4, 1, 3, 2 gives 3.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

double microseconds(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

}  // namespace

FloodResult flood(Pair& pair, const std::vector<QCanBusFrame>& frames, bool timeCalls) {
    Receiver receiver(pair.receiver.get(), frames.size());
    std::vector<double> callUs;
    // Reserved up front, because the push_back in the send loop falls between the two readings of
    // thread_allocations() and would otherwise count its own growth as the sender's.
    if (timeCalls) callUs.reserve(frames.size());
    // Wakes the loop now and then, so that a stall is noticed.
    QTimer tick;
    tick.start(50);
    uint64_t sent = 0;
    bool counting = false;
    uint64_t sentCounted = 0;
    uint64_t sendAllocations = 0;
    uint64_t ownBefore = 0;
    uint64_t allBefore = 0;
    uint64_t receivedBefore = 0;
    // Every hand-over to QCanBusDevice emits framesReceived once, on the
    // thread that handed over; towards the application's thread Qt allocates
    // an event for each.
    std::atomic<uint64_t> handOvers{0};
    const QMetaObject::Connection counter = QObject::connect(
        pair.receiver.get(), &QCanBusDevice::framesReceived, pair.receiver.get(),
        [&handOvers] { handOvers.fetch_add(1, std::memory_order_relaxed); }, Qt::DirectConnection);
    uint64_t handOversBefore = 0;
    const Clock::time_point start = Clock::now();
    while (receiver.received() < frames.size() && !stalled(receiver)) {
        // The baselines are taken together, at the first turn of the loop with kWarmUp frames
        // read. A run of 8192 frames or fewer ends before this, and its per-frame allocation and
        // hand-over figures stay 0.
        if (!counting && receiver.received() >= kWarmUp) {
            counting = true;
            ownBefore = thread_allocations();
            allBefore = allocations();
            receivedBefore = receiver.received();
            handOversBefore = handOvers.load(std::memory_order_relaxed);
        }
        while (sent < frames.size() && sent - receiver.received() < kWindow) {
            const uint64_t before = thread_allocations();
            const Clock::time_point called = timeCalls ? Clock::now() : Clock::time_point();
            pair.sender->writeFrame(frames[sent]);
            if (timeCalls) callUs.push_back(microseconds(Clock::now() - called));
            if (counting) {
                sendAllocations += thread_allocations() - before;
                ++sentCounted;
            }
            ++sent;
        }
        // With the window full, sleep until the receiver has read.
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const uint64_t own = counting ? thread_allocations() - ownBefore : 0;
    // What the process allocated less this thread's share: 5000 in all with 3000 here leaves 2000
    // for the other threads. Only those are charged to receiving.
    const uint64_t others = counting ? allocations() - allBefore - own : 0;
    const uint64_t receivedCounted = counting ? receiver.received() - receivedBefore : 0;
    QObject::disconnect(counter);
    const uint64_t handOversCounted =
        counting ? handOvers.load(std::memory_order_relaxed) - handOversBefore : 0;

    FloodResult result;
    const uint64_t received = receiver.received();
    result.framesPerSecond = static_cast<double>(received) / seconds;
    // Missing and disordered frames are added up: of 1000 sent, 990 read with 3 of them late gives
    // 13.
    result.lost = frames.size() - received + receiver.disordered();
    result.writeMedianUs = median(std::move(callUs));
    result.sendAllocationsPerFrame =
        sentCounted == 0 ? 0 : static_cast<double>(sendAllocations) / static_cast<double>(sentCounted);
    result.receiveAllocationsPerFrame =
        receivedCounted == 0 ? 0 : static_cast<double>(others) / static_cast<double>(receivedCounted);
    // Below 1 when frames are handed over in batches: 100 signals for 400 frames give 0.25.
    result.handOversPerFrame =
        receivedCounted == 0 ? 0
                             : static_cast<double>(handOversCounted) / static_cast<double>(receivedCounted);
    return result;
}

// Unlike flood, sends without a window, so the devices have to hold whatever has not been read
// yet.
FloodResult floodAtOnce(Pair& pair, const std::vector<QCanBusFrame>& frames) {
    Receiver receiver(pair.receiver.get(), frames.size());
    const Clock::time_point start = Clock::now();
    for (uint64_t sent = 0; sent < frames.size(); ++sent) {
        pair.sender->writeFrame(frames[sent]);
        // The loop gets a turn after frames 0, 64, 128 and so on, so that reading goes on during
        // the sending.
        if (sent % 64 == 0) QCoreApplication::processEvents();
    }
    while (receiver.received() < frames.size() && !stalled(receiver)) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    FloodResult result;
    const uint64_t received = receiver.received();
    // Ends at the last read rather than now, so that a wait for the stall guard does not lower the
    // rate.
    const Clock::time_point end = received > 0 ? receiver.lastProgress() : Clock::now();
    result.framesPerSecond =
        static_cast<double>(received) / std::chrono::duration<double>(end - start).count();
    result.lost = frames.size() - received + receiver.disordered();
    return result;
}

// Opens devices of its own, since the bit rate is set before connecting. The frames are written
// back to back with no turn of the event loop between them; writeMs adds up the time inside
// writeFrame, while busMs runs from the first write to the last read.
BurstResult burst(const Peer& peer, uint64_t count, int bitRate) {
    BurstResult result;
    std::unique_ptr<QCanBusDevice> sender = connected(peer.plugin, peer.sender, false, bitRate);
    std::unique_ptr<QCanBusDevice> receiver = connected(peer.plugin, peer.receiver, false, bitRate);
    if (!sender || !receiver) return result;
    result.connected = true;
    const std::vector<QCanBusFrame> frames = numberedFrames(count, 8);
    Receiver counting(receiver.get(), count);
    Clock::duration inWrite{};
    const Clock::time_point start = Clock::now();
    for (const QCanBusFrame& frame : frames) {
        const Clock::time_point called = Clock::now();
        sender->writeFrame(frame);
        inWrite += Clock::now() - called;
    }
    while (counting.received() < count && !stalled(counting)) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    const Clock::time_point end = counting.received() > 0 ? counting.lastProgress() : Clock::now();
    result.writeMs = microseconds(inWrite) / 1000;
    result.busMs = microseconds(end - start) / 1000;
    result.lost = count - counting.received() + counting.disordered();
    sender->disconnectDevice();
    receiver->disconnectDevice();
    QCoreApplication::processEvents();
    return result;
}

WrittenResult writtenLatency(Pair& pair, uint64_t count) {
    WrittenResult result;
    result.latenciesUs.reserve(count);
    bool told = false;
    Clock::time_point toldAt;
    const QMetaObject::Connection connection =
        QObject::connect(pair.sender.get(), &QCanBusDevice::framesWritten, pair.sender.get(), [&] {
            told = true;
            toldAt = Clock::now();
        });
    const std::vector<QCanBusFrame> frames = numberedFrames(count, 8);
    for (const QCanBusFrame& frame : frames) {
        // Cleared before the write, so that a signal emitted from within writeFrame still counts.
        told = false;
        const Clock::time_point called = Clock::now();
        pair.sender->writeFrame(frame);
        // Spins in the event loop, as the paced run does, so that the signal
        // is seen as soon as it comes.
        while (!told && Clock::now() - called < kStall) QCoreApplication::processEvents();
        if (!told) {
            // The first frame without a signal ends the run, so missing is 0 or 1 and the frames
            // after it are not sent.
            ++result.missing;
            break;
        }
        result.latenciesUs.push_back(microseconds(toldAt - called));
    }
    // The lambda refers to locals of this function, so it must not outlive the call.
    QObject::disconnect(connection);
    // The receiver's frames of this run, read and dropped.
    QCoreApplication::processEvents();
    // These frames carry numbers from 0 as well; left in the queue, they would pass for frames of
    // a later run on this pair.
    pair.receiver->readAllFrames();
    return result;
}

PacedResult paced(Pair& pair, const std::vector<QCanBusFrame>& frames, double framesPerSecond) {
    Receiver receiver(pair.receiver.get(), frames.size());
    std::vector<Clock::time_point> sentAt(frames.size());
    const auto period =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / framesPerSecond));
    Clock::time_point due = Clock::now();
    for (uint64_t n = 0; n < frames.size() && !stalled(receiver); ++n) {
        // The application's thread spins in its event loop between sends, so
        // a frame is read as soon as its signal arrives.
        while (Clock::now() < due) QCoreApplication::processEvents();
        // Taken before writeFrame, so the latency includes the call itself.
        sentAt[n] = Clock::now();
        pair.sender->writeFrame(frames[n]);
        // Advances from the planned time, not from the actual send, so delays do not add up. At
        // 1000 frames/s a send that is 3 ms late is followed by sends without a pause until the
        // schedule is met again.
        due += period;
    }
    while (receiver.received() < frames.size() && !stalled(receiver)) QCoreApplication::processEvents();

    PacedResult result;
    const uint64_t received = receiver.received();
    result.lost = frames.size() - received + receiver.disordered();
    result.latenciesUs.reserve(received);
    for (uint64_t n = 0; n < frames.size(); ++n) {
        // A frame never read has a zero time; it shows in lost and gives no latency.
        if (receiver.times()[n] != Clock::time_point()) {
            result.latenciesUs.push_back(microseconds(receiver.times()[n] - sentAt[n]));
        }
    }
    return result;
}

// Sends from a second thread while the calling thread receives, so that the costs of the two sides
// show under separate thread names. Flags order the steps: the sender connects and probes, sets
// ready, waits for go, sends at the given rate, then serves its event loop until done.
PacedCostResult pacedCost(const Peer& peer, uint64_t count, double framesPerSecond) {
    PacedCostResult result;
    std::unique_ptr<QCanBusDevice> receiver = connected(peer.plugin, peer.receiver, false);
    if (!receiver) return result;
    const std::vector<QCanBusFrame> frames = numberedFrames(count, 8);
    Receiver counting(receiver.get(), count);
    std::atomic<bool> heard{false}, ready{false}, failed{false}, go{false}, done{false};
    // Direct, so heard is set on the thread that emits the signal, without waiting for this
    // thread's event loop.
    const QMetaObject::Connection probeSeen = QObject::connect(
        receiver.get(), &QCanBusDevice::framesReceived, receiver.get(), [&heard] { heard.store(true); },
        Qt::DirectConnection);
    std::vector<double> callUs;
    callUs.reserve(count);

    std::thread sender([&] {
        nameThisThread("bench sender");
        QEventLoop events;  // this thread's event dispatcher, for virtualcan's socket
        // Created, used and destroyed on this thread, because a QObject and its sockets belong to
        // the event loop of the thread that made them.
        std::unique_ptr<QCanBusDevice> device = connected(peer.plugin, peer.sender, false);
        if (!device) {
            failed.store(true);
            return;
        }
        // virtualcan relays only once its server knows both clients: probes,
        // numbered out of range, until one is heard.
        const QCanBusFrame probe(0x7FF, QByteArray(8, '\xFF'));
        for (int attempt = 0; !heard.load() && attempt < 200; ++attempt) {
            device->writeFrame(probe);
            QElapsedTimer waited;
            waited.start();
            while (!heard.load() && waited.elapsed() < 50) events.processEvents(QEventLoop::AllEvents, 10);
        }
        ready.store(true);
        while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const auto period =
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / framesPerSecond));
        Clock::time_point due = Clock::now();
        for (const QCanBusFrame& frame : frames) {
            // Sleeps between sends where paced spins, because spinning would show up as CPU time
            // in the cost. A due time already past returns at once.
            std::this_thread::sleep_until(due);
            const Clock::time_point called = Clock::now();
            device->writeFrame(frame);
            callUs.push_back(microseconds(Clock::now() - called));
            events.processEvents();  // virtualcan writes its socket from the event loop
            due += period;
        }
        while (!done.load()) events.processEvents(QEventLoop::AllEvents, 10);
        device->disconnectDevice();
        device.reset();
        events.processEvents();
    });

    runUntil([&] { return (heard.load() && ready.load()) || failed.load(); });
    if (!failed.load()) {
        result.connected = true;
        // Wakes the loop now and then, so that a stall is noticed.
        QTimer tick;
        tick.start(100);
        // Started once both sides are connected and before go, so that connecting and probing stay
        // out of the cost.
        const CostMeter meter;
        go.store(true);
        while (counting.received() < count && !stalled(counting)) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
        // Taken before done is set: CostMeter lists only threads that are still alive, so a sender
        // that had ended would be missing from the result.
        result.cost = meter.elapsed();
    }
    // Set again for the case where the branch above was skipped; a sender still waiting for go
    // would otherwise never let join return.
    go.store(true);
    done.store(true);
    sender.join();
    QObject::disconnect(probeSeen);
    result.frames = count;
    result.lost = count - counting.received() + counting.disordered();
    // Read only after the join, since the sender's thread fills callUs without a lock.
    result.writeMedianUs = median(std::move(callUs));
    receiver->disconnectDevice();
    QCoreApplication::processEvents();
    return result;
}

IdleResult idle(const Peer& peer, int ms) {
    IdleResult result;
    Pair pair = connectPair(peer, false);
    // One pointer is enough to test, since connectPair returns both devices or neither.
    if (!pair.sender) return result;
    result.connected = true;
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    // Started after connectPair, so the cost covers just the wait in the event loop, with no
    // frames being written.
    const CostMeter meter;
    loop.exec();
    result.cost = meter.elapsed();
    const Clock::time_point called = Clock::now();
    // The receiver is closed by itself first, so that disconnectMs covers one device and not the
    // clean-up of the pair.
    pair.receiver->disconnectDevice();
    result.disconnectMs = microseconds(Clock::now() - called) / 1000;
    disconnectPair(pair);
    return result;
}

}  // namespace tamber_bench

#include "tamberapiwriter.h"

#include <algorithm>

#include "tamberthreadname.h"

namespace {

constexpr uint8_t channel = 0;
// Half a high-speed USB microframe: a send that took this long waited for
// the link to complete its transfer, not for the processor.
constexpr auto linkBound = std::chrono::microseconds(62);
// How long the writer looks for more frames before it sleeps, once that
// has paid: far less than a frame on the bus, far more than the device's
// thread takes to hand over the next frames in a flood.
constexpr auto lookBound = std::chrono::microseconds(50);

void pauseLook() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

TamberApiWriter::TamberApiWriter(tamber_device* record, const QString& interfaceName,
                                 std::function<void()> moreRoom, std::function<void()> failed)
    : record(record),
      moreRoom(std::move(moreRoom)),
      failed(std::move(failed)),
      threadName(interfaceName + QStringLiteral(" tx")) {}

TamberApiWriter::~TamberApiWriter() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    stopSending.store(true);
    work.notify_all();
    if (thread.joinable()) thread.join();
}

void TamberApiWriter::start() {
    thread = std::thread([this] { runLoop(); });
    tamberNameThread(thread, threadName);
}

int TamberApiWriter::room() {
    std::lock_guard<std::mutex> lock(mutex);
    return capacity - count;
}

int TamberApiWriter::push(const tamber_frame* more, int moreCount) {
    bool wake = false;
    int taken = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        taken = std::min(moreCount, capacity - count);
        for (int i = 0; i < taken; ++i) frames[(head + count + i) % capacity] = more[i];
        wake = count == 0 && !sending && taken > 0;
        count += taken;
        pushes.fetch_add(1, std::memory_order_relaxed);
    }
    if (wake) work.notify_one();
    return taken;
}

bool TamberApiWriter::askRoom() {
    std::lock_guard<std::mutex> lock(mutex);
    if (count < capacity) return false;
    roomWanted = true;
    return true;
}

bool TamberApiWriter::waitForRoom(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex);
    return settled.wait_until(lock, deadline, [this] { return count < capacity; });
}

bool TamberApiWriter::sendNow(tamber_frame* frame, bool* ok) {
    // One slow send may have been the first of a connection, or a stall of
    // this thread: two in a row, each overtaken by the next frame, say the
    // link is slower than the frames come.
    const auto began = std::chrono::steady_clock::now();
    const bool overtaken = ownSendCost >= linkBound && began - ownSendEnded < ownSendCost;
    ownSendsOvertaken = overtaken ? ownSendsOvertaken + 1 : 0;
    if (ownSendsOvertaken > 1) return false;
    if (writerSending.load(std::memory_order_relaxed)) return false;
    int start = 0;
    int held = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (sending || stopping || sent.load() + uint64_t(count) >= echoes.load() + inlineWindow)
            return false;
        sending = true;
        start = head;
        held = count;
    }
    // Frames the writer holds but has not woken for yet go first, in order:
    // a thread that is slow to be scheduled delays no frame.
    int failedHeld = 0;
    for (int i = 0; i < held; ++i) failedHeld += sendRun(&frames[(start + i) % capacity], 1);
    *ok = sendRun(frame, 1) == 0;
    ownSendEnded = std::chrono::steady_clock::now();
    ownSendCost = ownSendEnded - began;
    bool report = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        sending = false;
        head = (head + held) % capacity;
        count -= held;
        handed.store(0);
        failures += uint64_t(failedHeld);
        report = failures > 0 && !failurePosted;
        if (report) failurePosted = true;
    }
    // The writer needs no wake-up: nothing was pushed meanwhile, and what
    // it held has gone out.
    settled.notify_all();
    if (report) failed();
    return true;
}

int TamberApiWriter::sendRun(tamber_frame* run, int runLength) {
    // A stretch of frames at a time, each with several transfers in flight,
    // so that a USB link that completes transfers only at its microframes
    // still carries more than the bus; a stop ends the run between two.
    constexpr int stretch = 2 * int(TAMBER_TX_IN_FLIGHT);
    int failedSends = 0;
    for (int at = 0; at < runLength && !stopSending.load(std::memory_order_relaxed); at += stretch) {
        const int length = std::min(stretch, runLength - at);
        uint8_t went[stretch];
        sent.fetch_add(uint64_t(length));
        handed.fetch_add(length);
        tamber_frame_send_many(record, channel, run + at, uint32_t(length), nullptr, went);
        const int gone = int(std::count(went, went + length, uint8_t{1}));
        sent.fetch_sub(uint64_t(length - gone));
        failedSends += length - gone;
    }
    return failedSends;
}

void TamberApiWriter::waitForWork(std::unique_lock<std::mutex>& lock) {
    // Not while the device's thread sends the frames held itself.
    const auto ready = [this] { return stopping || (count > 0 && !sending); };
    if (ready()) return;
    if (lookBeforeSleep) {
        // The device's thread hands over the next frames while this one
        // looks: it then has no sleeper to wake, which costs it a system
        // call each time.
        const uint64_t seen = pushes.load(std::memory_order_relaxed);
        lock.unlock();
        const auto until = std::chrono::steady_clock::now() + lookBound;
        for (int look = 1;
             pushes.load(std::memory_order_relaxed) == seen && !stopSending.load(std::memory_order_relaxed);
             ++look) {
            pauseLook();
            // Where the device's thread waits for this core, it gets it.
            if (look % 16 == 0) std::this_thread::yield();
            if (look % 64 == 0 && std::chrono::steady_clock::now() > until) break;
        }
        lock.lock();
        if (ready()) return;
    }
    // Looking pays while the frames come again soon after the writer ran
    // out: a sleep that short says so, a longer one ends it.
    const auto slept = std::chrono::steady_clock::now();
    work.wait(lock, ready);
    lookBeforeSleep = std::chrono::steady_clock::now() - slept < lookBound;
}

void TamberApiWriter::runLoop() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        waitForWork(lock);
        if (stopping) break;
        // Up to the end of the ring; the device's thread fills only the
        // places behind the frames held.
        const int runLength = std::min(count, capacity - head);
        sending = true;
        writerSending.store(true, std::memory_order_relaxed);
        lock.unlock();
        const int failedSends = sendRun(&frames[head], runLength);
        lock.lock();
        sending = false;
        writerSending.store(false, std::memory_order_relaxed);
        head = (head + runLength) % capacity;
        count -= runLength;
        handed.store(0);
        failures += uint64_t(failedSends);
        const bool askRoom = roomWanted && count <= capacity / 2;
        if (askRoom) roomWanted = false;
        const bool report = failures > 0 && !failurePosted;
        if (report) failurePosted = true;
        lock.unlock();
        settled.notify_all();
        if (askRoom) moreRoom();
        if (report) failed();
        lock.lock();
    }
}

uint64_t TamberApiWriter::takeFailures(tamber_err* error) {
    std::lock_guard<std::mutex> lock(mutex);
    const uint64_t taken = failures;
    failures = 0;
    failurePosted = false;
    // The send's one failure code: the record's last_error may hold the
    // receive thread's outcome by now.
    *error = TAMBER_ERR_SEND_FRAME;
    return taken;
}

void TamberApiWriter::echoed(uint64_t more) {
    echoes.fetch_add(more);
    // Sequentially consistent with the drain's flag: either it sees this
    // count, or this sees it waiting.
    if (drainWaits.load()) {
        std::lock_guard<std::mutex> lock(mutex);
        settled.notify_all();
    }
}

bool TamberApiWriter::drained() const { return count == 0 && !sending && echoes.load() >= sent.load(); }

bool TamberApiWriter::drain(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex);
    drainWaits.store(true);
    const bool done = settled.wait_until(lock, deadline, [this] { return drained(); });
    drainWaits.store(false);
    return done;
}

int TamberApiWriter::held() {
    std::lock_guard<std::mutex> lock(mutex);
    // The run being sent keeps its places until it ends, but the frames it
    // handed over are counted as sent already: counted twice, they would
    // keep a wait for their echoes from ever ending.
    return count - std::min(count, handed.load());
}

// The sending side of one connected device: a thread that sends the frames
// the device hands it, in order, and the count of frames sent against the
// adapter's echoes of them. Used once: every connect makes a new writer.
//
// Threads: the device's thread hands frames over, may send one itself while
// nothing waits ahead of it, and waits at close; the writer's thread sends;
// the receive thread counts the echoes.
#ifndef TAMBERAPIWRITER_H
#define TAMBERAPIWRITER_H

#include <QtCore/qstring.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "tamber.h"

class TamberApiWriter {
  public:
    // Frames the writer holds: twice what a controller's TX queue takes, so
    // that the bus never waits for the host while more is written, nor the
    // writer for the device's thread to hand over more (it is asked at half,
    // and a busy event loop may take a while to answer). Frames beyond stay
    // in the device's outgoing queue, where framesToWrite counts them.
    static constexpr int capacity = 128;
    // Frames sent but not yet echoed below which the device's thread still
    // sends a frame itself, fewer than a controller's TX queue takes (64 on
    // the emulated adapters), so that this send never waits for the bus.
    // Echoes that wake no one (tamber_dev_set_echo_wake) are counted late,
    // up to half the receive slots (15), and a busy machine may keep the
    // receive thread from counting them for a few frame times more: a
    // sender of frames one at a time stays below this, and never pays a
    // thread hop.
    static constexpr uint64_t inlineWindow = 48;

    // `moreRoom` runs on the writer's thread when half its frames have gone
    // out and the device asked for it; `failed` when a send failed and the
    // failure was not yet taken. Both must only post to the device's thread.
    TamberApiWriter(tamber_device* record, const QString& interfaceName, std::function<void()> moreRoom,
                    std::function<void()> failed);
    // Stops the thread; frames not yet sent are left unsent.
    ~TamberApiWriter();

    void start();

    // The device's thread. Places free for frames.
    int room();
    // Takes as many of `count` frames, built and checked, as there is room
    // for, in order; returns how many.
    int push(const tamber_frame* frames, int count);
    // With no room: asks for moreRoom once half the frames held have gone
    // out, and returns true; false when there is room by now.
    bool askRoom();
    // Waits until there is room, or `deadline` passed; true when there is.
    bool waitForRoom(std::chrono::steady_clock::time_point deadline);
    // Sends the frames held, then `frame`, at once on this thread, when the
    // writer is not sending, they leave fewer than inlineWindow frames
    // waiting for their echoes, and the last sends of this thread did not
    // wait for the USB link or ended at least as long ago as they took: false
    // when it did not try; otherwise true, with the send's result in *sent
    // (the held frames' failures are the writer's, reported through
    // `failed`).
    bool sendNow(tamber_frame* frame, bool* sent);
    // Waits until everything held has been sent and every frame sent has
    // been echoed, or `deadline` passed; true when so.
    bool drain(std::chrono::steady_clock::time_point deadline);
    // Frames held and not yet handed to the layer.
    int held();

    // Failed sends since the last call, and their code.
    uint64_t takeFailures(tamber_err* error);

    // The receive thread: `count` more echoes came in.
    void echoed(uint64_t count);

    // Frames handed to the adapter, and echoes counted, since the connect.
    uint64_t sentCount() const { return sent.load(); }
    uint64_t echoCount() const { return echoes.load(); }

  private:
    Q_DISABLE_COPY(TamberApiWriter)

    void runLoop();
    // The writer's thread, `lock` held: returns once there are frames to
    // send, or a stop.
    void waitForWork(std::unique_lock<std::mutex>& lock);
    // The one step that puts frames on the USB link: a run of `count` frames
    // from `frames`, in order, each frame on its own. Returns how many failed.
    int sendRun(tamber_frame* frames, int count);
    bool drained() const;

    tamber_device* const record;
    const std::function<void()> moreRoom;
    const std::function<void()> failed;
    const QString threadName;
    // Joined, as the receive thread is (TamberApiListener).
    std::thread thread;

    // The device's thread's own: when its last send ended, and how long it
    // took. Where the link makes each send wait (a high-speed link completes
    // a transfer only at the end of a microframe), frames written faster
    // than such sends complete go to the writer, which keeps several
    // transfers in flight; a frame now and then still takes no thread hop.
    std::chrono::steady_clock::time_point ownSendEnded;
    std::chrono::steady_clock::duration ownSendCost{};
    int ownSendsOvertaken = 0;

    std::mutex mutex;
    std::condition_variable work;     // the writer waits for frames or its stop
    std::condition_variable settled;  // the device's thread waits for a drain
    tamber_frame frames[capacity];
    int head = 0;
    int count = 0;
    bool sending = false;
    bool stopping = false;
    bool roomWanted = false;
    bool failurePosted = false;
    uint64_t failures = 0;

    // Raised before a send and lowered again if it failed, so that an echo
    // never counts beyond the frames handed over.
    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> echoes{0};
    std::atomic<bool> drainWaits{false};
    // Ends a run between two frames.
    std::atomic<bool> stopSending{false};
    // Frames of the run in progress handed to the layer so far; one run at
    // a time (`sending`), so it starts from 0 each time.
    std::atomic<int> handed{0};
    // `sending` for the writer's own runs, for the device's thread to see
    // without the lock that it cannot send now. Read late, it only makes
    // that thread take the lock and look again.
    std::atomic<bool> writerSending{false};
    // Hand-overs so far, for the writer to look at without the lock.
    std::atomic<uint64_t> pushes{0};
    // The writer's thread's own: whether it looks for frames a moment
    // before it sleeps.
    bool lookBeforeSleep = false;
};

#endif  // TAMBERAPIWRITER_H

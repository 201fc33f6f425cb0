// A call posted to the thread of a QObject from another thread, as a Qt
// event that the object's customEvent runs. Unlike a queued invokeMethod
// (a slot object and an event, two allocations each time), its storage is
// taken again from the events Qt has deleted: a thread that hands frames
// over allocates nothing for it once a few were posted.
#ifndef TAMBERPOSTEDCALL_H
#define TAMBERPOSTEDCALL_H

#include <QtCore/qcoreevent.h>

#include <atomic>
#include <cstddef>
#include <functional>

class TamberPostedCall final : public QEvent {
  public:
    // `call` should fit std::function's own storage (a pointer and a
    // number do), or building it allocates after all.
    explicit TamberPostedCall(std::function<void()> call);

    static QEvent::Type eventType();
    void run();

    // From the process's list of freed events, which holds as many as were
    // ever pending at once; the heap only when it is empty.
    static void* operator new(std::size_t size);
    static void operator delete(void* storage);

  private:
    std::function<void()> call;
    // Qt's queue of posted events is guarded by a lock of Qt's own: this
    // orders the call's making before its run for tools that cannot see it.
    std::atomic<bool> made{false};
};

#endif  // TAMBERPOSTEDCALL_H

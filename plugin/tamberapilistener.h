// The receive thread of one connected device. Used once: every connect makes
// a new listener.
#ifndef TAMBERAPILISTENER_H
#define TAMBERAPILISTENER_H

#include <QtCore/qobject.h>
#include <QtCore/qstring.h>

#include <atomic>
#include <thread>

class TamberApiDevice;

class TamberApiListener : public QObject {
    Q_OBJECT
  public:
    TamberApiListener(TamberApiDevice* device, const QString& interfaceName);
    ~TamberApiListener() override;

    // Polled by the receive loop before every read.
    bool isRunning() const;

    // Set by the receive loop before it ends because its adapter is gone.
    void setAdapterGone();

    void startThread();
    // Also after the loop ended by itself: the thread is gone, its
    // thread-local clean-up included, when this returns.
    void stopThread();

  signals:
    // Emitted on the receive thread once the loop ended for a gone adapter.
    void adapterGone();

  private:
    Q_DISABLE_COPY(TamberApiListener)

    void run();

    std::atomic<bool> running{false};
    bool gone = false;  // the receive thread's own
    TamberApiDevice* device = nullptr;
    const QString threadName;
    // Joined, not a QThread: Qt's threads are detached, and one that is
    // still ending when the process exits keeps Qt's record of it.
    std::thread thread;
};

#endif  // TAMBERAPILISTENER_H

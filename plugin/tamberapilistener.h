// The receive thread of one connected device. Used once: every connect makes
// a new listener.
#ifndef TAMBERAPILISTENER_H
#define TAMBERAPILISTENER_H

#include <QtCore/qobject.h>

#include <atomic>

class QString;
class QThread;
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

  signals:
    // Emitted on the receive thread once the loop ended for a gone adapter.
    void adapterGone();

  public slots:
    void run();
    void startThread();
    void stopThread();

  private:
    Q_DISABLE_COPY(TamberApiListener)

    std::atomic<bool> running{false};
    std::atomic<bool> loopEnded{false};
    bool gone = false;  // the receive thread's own
    TamberApiDevice* device = nullptr;
    QThread* thread = nullptr;
};

#endif  // TAMBERAPILISTENER_H

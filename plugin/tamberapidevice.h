// The QCanBusDevice of one adapter, on its channel 0.
#ifndef TAMBERAPIDEVICE_H
#define TAMBERAPIDEVICE_H

#include <QtCore/qstring.h>
#include <QtCore/qtimer.h>
#include <QtCore/qvector.h>
#include <QtSerialBus/qcanbusdevice.h>
#include <QtSerialBus/qcanbusframe.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "tamber.h"
#include "tamberframefilter.h"
#include "tamberqtcompat.h"
#include "timing_report.h"

class TamberApiInterface;
class TamberApiListener;
class TamberApiWriter;

class TamberApiDevices : public QCanBusDevice {
  public:
    using QCanBusDevice::QCanBusDevice;
};

class TamberApiDevice : public TamberApiDevices {
  public:
    explicit TamberApiDevice(const QString& name);
    ~TamberApiDevice() override;

    // ReceiveOwnKey, RawFilterKey and ErrorFilterKey apply at once; the
    // others at the next connect.
    void setConfigurationParameter(TamberConfigurationKey key, const QVariant& value) override;
    // Queues the frame for the writer and returns at once; a frame that
    // nothing waits ahead of goes to the adapter on this thread.
    bool writeFrame(const QCanBusFrame& frame) override;
    // Echoes wake the receive thread while it waits, so that framesWritten
    // comes within a frame time.
    bool waitForFramesWritten(int msecs) override;
    QString interpretErrorFrame(const QCanBusFrame& frame) override;
    // The interface as the enumeration described it. resetController,
    // hasBusStatus and busStatus stay QCanBusDevice's: the adapter offers
    // neither a controller reset nor a bus status.
    QCanBusDeviceInfo deviceInfo() const TAMBER_OVERRIDE_SINCE_QT6;

    // The receive loop, run on the listener's thread while it is running.
    void readLoop();
    // Ends the loop's waiting read at once, or its next one.
    void interruptRead();

  protected:
    bool open() override;
    void close() override;
    // Runs the calls posted to this thread (callOnDeviceThread).
    void customEvent(QEvent* event) override;
    // Whether framesWritten has listeners is looked up again only after
    // these, not for every frame written. Qt calls them on whichever thread
    // connects or disconnects, also when a receiver is destroyed.
    void connectNotify(const QMetaMethod& signal) override;
    void disconnectNotify(const QMetaMethod& signal) override;

  private:
    Q_DISABLE_COPY(TamberApiDevice)

    struct Settings {
        bool hasBitRate = false;
        int bitRate = 0;
        int dataBitRate = 0;
        quint32 modeFlags = 0;
    };
    Settings readSettings() const;
    static QString settingsRefusal(const Settings& settings);
    bool setBitTiming(tamber_device* record, const Settings& settings);
    void readTimeBase(tamber_device* record);
    // Each says why, naming the interface, through the device's error
    // interface; a failed connect also in a warning line.
    bool failConnect(const QString& reason);
    bool failWrite(const QString& reason);
    void reportWriteError(const QString& reason);
    // The debug line of the timing sent for one phase.
    void logTiming(const tamber_device* record, tamber_phase phase, int bitRate) const;
    // Appends the received frames, error frames and (when asked for) local
    // echoes among `count` records to `batch`; returns the echoes among them.
    uint64_t appendReceived(tamber_frame* records, uint8_t count, QVector<QCanBusFrame>& batch) const;
    // The receive thread's hand-over: the batch joins those waiting for the
    // device's thread, and one call there is posted unless one is pending.
    void handOver(QVector<QCanBusFrame>& batch, bool echoes);
    // From the receive or the writer thread: `call` runs on the device's
    // thread, after what was posted before it.
    void callOnDeviceThread(std::function<void()> call);
    // On the device's thread: the frames handed over, filtered, and the
    // echoes counted, as framesReceived and framesWritten.
    void deliver();
    void reportWritten();
    // Reports the echoes counted so far; true when they were all there was
    // to wait for.
    bool reportCounted();
    // Moves frames from the outgoing queue to the writer while it has room.
    void feedWriter();
    void writerFailed(quint64 current);
    // Whether echoes must wake the receive thread: someone waits for them.
    void updateEchoWake();
    // The bound on the wait for an echo: reports frames not confirmed.
    void armEchoWatch();
    void echoWatchExpired();
    quint32 drainBoundMs(uint64_t frames) const;
    // Frames accepted and not yet confirmed by their echo, queued or sent.
    uint64_t unconfirmed() const;
    // On the application's thread: the listener of connect number `ended`
    // ended because its adapter is gone.
    void adapterGone(quint64 ended);

    const QString interfaceName;

    // Non-null exactly while this device holds its adapter: from the claim
    // and open of the record until close gives both back.
    TamberApiListener* listener = nullptr;
    // Non-null from the channel's start until close has drained it.
    TamberApiWriter* writer = nullptr;
    // The registry entry of the name, found at construction; never changes.
    TamberApiInterface* apiInterface = nullptr;
    // The time base of received frames: the adapter's counter and a steady
    // host clock, both taken at the last connect whose counter read worked.
    // Counts connects, so that news of a gone adapter from an earlier
    // connection's listener is not taken for the current one.
    quint64 connection = 0;
    quint32 startTimestampUs = 0;
    qint64 startHostUs = 0;
    bool hasHostBase = false;
    // The current connection's channel: CAN FD or not, and its bitrate.
    bool connectedWithFd = false;
    int connectedBitRate = 0;
    // Set once the adapter is gone: a close then waits for no echo.
    bool gone = false;

    // The device's thread's own: filters, frames confirmed so far, whether
    // echoes wake the receive thread, and what waits.
    TamberFrameFilter filter;
    uint64_t confirmed = 0;
    bool echoWake = false;
    bool waitingForWritten = false;
    bool draining = false;
    // The writer was full and will ask for more once it has room: until
    // then, frames written wait in the outgoing queue without a look at it.
    bool roomAsked = false;
    QTimer echoWatch{this};
    uint64_t echoWatchFrom = 0;  // frames confirmed when the watch began

    // Read by the receive thread for every batch: local echoes wanted, and
    // echoes alone worth a call to the device's thread.
    std::atomic<bool> receiveOwn{false};
    std::atomic<bool> echoWakeShared{false};
    // Set by a connect or disconnect of framesWritten (or of everything);
    // the device's thread then looks up its listeners again.
    std::atomic<bool> listenersChanged{true};
    bool writtenListened = false;

    // Frames handed over by the receive thread, waiting for the device's
    // thread; `spare` keeps the storage of the last batch delivered.
    std::mutex inboxMutex;
    QVector<QCanBusFrame> inbox;
    QVector<QCanBusFrame> spare;
    bool inboxPosted = false;
    bool inboxEchoes = false;
    std::mutex postMutex;
};

#endif  // TAMBERAPIDEVICE_H

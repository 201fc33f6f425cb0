// The QCanBusDevice of one adapter, on its channel 0.
#ifndef TAMBERAPIDEVICE_H
#define TAMBERAPIDEVICE_H

#include <QtCore/qstring.h>
#include <QtCore/qvector.h>
#include <QtSerialBus/qcanbusdevice.h>
#include <QtSerialBus/qcanbusframe.h>

#include "tamber.h"
#include "tamberqtcompat.h"
#include "timing_report.h"

class TamberApiInterface;
class TamberApiListener;

class TamberApiDevices : public QCanBusDevice {
  public:
    using QCanBusDevice::QCanBusDevice;
};

class TamberApiDevice : public TamberApiDevices {
  public:
    explicit TamberApiDevice(const QString& name);
    ~TamberApiDevice() override;

    bool writeFrame(const QCanBusFrame& frame) override;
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

  private:
    Q_DISABLE_COPY(TamberApiDevice)

    struct Settings {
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
    // The debug line of the timing sent for one phase.
    void logTiming(const tamber_device* record, tamber_phase phase, int bitRate) const;
    // Appends the received frames among `count` records to `batch`.
    void appendReceived(tamber_frame* records, uint8_t count, QVector<QCanBusFrame>& batch) const;
    // On the application's thread: the listener of connect number `ended`
    // ended because its adapter is gone.
    void adapterGone(quint64 ended);

    const QString interfaceName;

    // Non-null exactly while this device holds its adapter: from the claim
    // and open of the record until close gives both back.
    TamberApiListener* listener = nullptr;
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
    // Whether the current connection's channel was started with CAN FD.
    bool connectedWithFd = false;
};

#endif  // TAMBERAPIDEVICE_H

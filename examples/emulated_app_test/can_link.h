// The application under test: the kind of code a Qt program ships. It knows
// nothing of the emulator; it reaches the adapters through QCanBus alone.
#ifndef CAN_LINK_H
#define CAN_LINK_H

#include <QtCore/QObject>
#include <QtCore/QVariant>
#include <QtCore/QVector>
#include <QtSerialBus/QCanBus>
#include <QtSerialBus/QCanBusDevice>
#include <QtSerialBus/QCanBusFrame>
#include <memory>

class CanLink {
  public:
    // Connects `interface` ("canfd0", ...) at `bitRate`; false with lastError() set.
    bool open(const QString& interface, int bitRate) {
        QString error;
        device.reset(
            QCanBus::instance()->createDevice(QStringLiteral("zizaridaveraruZI"), interface, &error));
        // The plug-in says why: "canfd7: no available adapter has this name (listed: ...)".
        if (device == nullptr)
            return failed(error.isEmpty() ? interface + QStringLiteral(" is not attached or in use") : error);
        QObject::connect(device.get(), &QCanBusDevice::framesReceived,
                         [this] { received += device->readAllFrames(); });
        device->setConfigurationParameter(QCanBusDevice::BitRateKey, bitRate);
        if (!device->connectDevice()) return failed(device->errorString());
        return true;
    }

    bool send(quint32 id, const QByteArray& payload) {
        if (device == nullptr) return failed(QStringLiteral("not open"));
        if (!device->writeFrame(QCanBusFrame(id, payload))) return failed(device->errorString());
        return true;
    }

    void close() {
        if (device != nullptr && device->state() == QCanBusDevice::ConnectedState) device->disconnectDevice();
        device.reset();
    }

    ~CanLink() { close(); }

    const QVector<QCanBusFrame>& frames() const { return received; }
    QString lastError() const { return error; }

  private:
    bool failed(const QString& reason) {
        error = reason;
        return false;
    }

    std::unique_ptr<QCanBusDevice> device;
    QVector<QCanBusFrame> received;
    QString error;
};

#endif  // CAN_LINK_H
